/*
 * Checks the exchange word encoders, the route timing between k318 tiles, and the point-to-point
 * and multicast plans built from them, comparing whole rows as upper-case hex strings. Plans come
 * from Topology::k318(), which maps a logical tile to a physical one before any timing is
 * computed. The later sections take a finished point plan and change it in place: finalising the
 * receiver, patching the tile addresses and shifting a row later in time. Each failure case names
 * the exact ExchangeError variant and payload, and several cases also check that a rejected row is
 * left unchanged.
 */
#include "vek/exchange/encoding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "exchange_matchers.hpp"
#include "expected_matchers.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/log/log.hpp"

namespace vek::exchange {
namespace {

using testing::FailsWithError;
using testing::hex_words;
using vek::testing::Succeeds;

// Builds the Schedule error that encoders and planners return when a value does not fit its
// instruction field; equality compares the reason text as well as the variant.
ExchangeError schedule(std::string_view reason) { return ExchangeError::Schedule{reason}; }

// Timing functions take physical tile numbers, so the worked cases convert through the k318 map
// first; std::expected::value throws if the logical tile is out of range.
std::uint16_t physical_of(std::uint16_t logical) { return Topology::k318().physical(logical).value(); }

// ---------------------------------------------------------------------------------------------
// Word encoders

TEST(InstructionWords, EncodeTheirFields) {
  struct Case {
    const char* name;
    std::uint32_t word;
    std::uint32_t expected;
  };
  // Field positions can be read off the expected words: delay keeps n in the low 19 bits (139 is
  // 0x8B), XPIC shifts its first operand left by 14 (112 gives 0x1C0000), and the send-off base
  // sits at bits 3 to 13 (0x7FF gives 0x3FF8).
  const Case cases[] = {
      {"delay 139", delay(139), 0x40A0008B},
      {"longest delay", delay(0x7FFFF), 0x40A7FFFF},
      {"XPIC from tile 0 for 113 cycles", delay_xpic(112, 0, 0), 0x641C0000},
      {"XPIC selecting no sender", delay_xpic(15, 0, NO_SOURCE), 0x6403C640},
      {"XPIC with every field full", delay_xpic(0xFFF, 1, 0x1FFF), 0x67FFFFFF},
      {"PIC", delay_pic(35, 0, 0), 0x61180000},
      {"PIC with every field full", delay_pic(0x7F, 1, 0x3FFFF), 0x63FFFFFF},
      {"send-off of one word", send_off(0, 1, 0), 0x70000001},
      {"send-off splits n across two fields", send_off(4083, 1, 0), 0x766FC001},
      {"send-off base", send_off(0, 0, 0x7FF), 0x70003FF8},
      // Operands wider than their fields are cut, never spilling into a neighbouring field.
      {"delay cut to 19 bits", delay(0x80000), 0x40A00000},
      {"PIC operands cut", delay_pic(0x80, 2, 0x40000), 0x60000000},
      {"XPIC operands cut", delay_xpic(0x1000, 2, 0x2000), 0x64000000},
      {"send-off operands cut", send_off(0x1000, 8, 0x800), 0x70000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.word, c.expected);
  }
}

// encode_send packs n into bits 21 to 26, its middle operand into bits 0 to 2 and its last operand
// into bits 3 to 20, so (63, 7, 0x3FFFF) fills every bit below the opcode. Unlike the cutting
// encoders above, it fails on any operand one past its field.
TEST(InstructionWords, EncodeSendChecksItsOperands) {
  EXPECT_EQ(encode_send(15, 1, 0), 0x79E00001u);
  EXPECT_EQ(encode_send(63, 1, 0), 0x7FE00001u);
  EXPECT_EQ(encode_send(63, 7, 0x3FFFF), 0x7FFFFFFFu);
  EXPECT_THAT(encode_send(64, 1, 0), FailsWithError(schedule("send instruction operand")));
  EXPECT_THAT(encode_send(0, 8, 0), FailsWithError(schedule("send instruction operand")));
  EXPECT_THAT(encode_send(0, 1, 0x40000), FailsWithError(schedule("send instruction operand")));
}

// ---------------------------------------------------------------------------------------------
// Route and timing

TEST(ExchangeTiming, WorkedPairs) {
  struct Case {
    std::uint16_t source_logical;
    std::uint16_t destination_logical;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux_time;
  };
  // The physical numbers follow the snake map: logical 780 is pair 390 in block 16, which is even,
  // so it sits at row 22 and column 32, giving 1440. Logical 90 is pair 45 in odd block 1, so the
  // row climbs back to 0 at column 1.
  const Case cases[] = {
      {0, 1, 2, 1, -28},      // physical 0 to 2
      {0, 2, 1, 1, -31},      // physical 0 to 64
      {780, 0, -47, 2, 112},  // physical 1440 to 0: the latest arrival on the board
      {90, 136, 1, 1, -78},   // physical 1 to 1412: the earliest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source_logical << " to " << c.destination_logical);
    const std::uint16_t source = physical_of(c.source_logical);
    const std::uint16_t destination = physical_of(c.destination_logical);
    EXPECT_EQ(route_displacement(source, destination), c.displacement);
    EXPECT_EQ(direction(source, destination), c.direction);
    EXPECT_EQ(time_to_mux(source, destination), c.mux_time);
  }
}

// Sweeps all 1472 by 1471 ordered pairs, so the two worked extremes above are proven to be the
// board-wide minimum and maximum.
TEST(ExchangeTiming, MuxTimesSpanMinus78To112OverAllK318Pairs) {
  std::int32_t earliest = std::numeric_limits<std::int32_t>::max();
  std::int32_t latest = std::numeric_limits<std::int32_t>::min();
  // Raw indices are passed to time_to_mux unmapped. This still covers every physical tile, because
  // the k318 map fills each of the 23 rows of 64 columns exactly once, so the physical numbers are
  // exactly 0 to 1471.
  for (std::uint32_t source = 0; source < K318_TILE_COUNT; ++source) {
    for (std::uint32_t destination = 0; destination < K318_TILE_COUNT; ++destination) {
      if (source == destination) continue;
      const std::int32_t mux_time = time_to_mux(source, destination);
      earliest = std::min(earliest, mux_time);
      latest = std::max(latest, mux_time);
    }
  }
  EXPECT_EQ(earliest, -78);
  EXPECT_EQ(latest, 112);
}

// ---------------------------------------------------------------------------------------------
// Point-to-point plans

TEST(PointToPointPlan, SixteenWordsBetweenNeighbours) {
  const auto plan = Topology::k318().point_to_point(0, 1, 16);
  ASSERT_THAT(plan, Succeeds());
  // A 140-cycle wait puts the first word at the receiver's multiplexer at cycle 112.
  EXPECT_EQ(hex_words(plan->sender), "41800003 40A0008B 79E00001 43A00000 0 0 0 0 0");
  // Word 0 of the receiver row, here 1, is the patch index of the XPIC word that
  // finalize_point_receiver fills with the source. That XPIC waits 113 cycles, the second XPIC
  // frees the multiplexer for 16 cycles, and the PIC and delay follow. Zero words pad the row to
  // nine words.
  EXPECT_EQ(hex_words(plan->receiver), "1 41800003 641C0000 6403C640 61180000 40A00014 43A00000 0 0");
}

TEST(PointToPointPlan, RowsFollowTheCount) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    std::string sender_row;
    std::string receiver_row;
  };
  // Sender delays follow from putting the first word at the multiplexer at cycle 112. Row 1 has
  // mux time -31, so the sender waits 143 cycles (delay 0x8E). For 780 to 0 the mux time is 112,
  // so no wait word is left.
  const Case cases[] = {
      // One word: the receiver still releases its multiplexer for one cycle.
      {0, 1, 1, "41800003 40A0008B 78000001 43A00000 0 0 0 0 0",
       "1 41800003 641C0000 64000640 61900000 40A00005 43A00000 0 0"},
      // Receiver on row 1 (phase 2); counts 51, 52, 53 select the three receiver layouts.
      {0, 2, 51, "41800003 40A0008E 7E400001 43A00000 0 0 0 0 0",
       "1 41800003 641C0000 640C8640 60100000 40A00037 43A00000 0 0"},
      {0, 2, 52, "41800003 40A0008E 7E600001 43A00000 0 0 0 0 0",
       "1 41800003 641C0000 61A00000 64000640 40A00038 43A00000 0 0"},
      {0, 2, 53, "41800003 40A0008E 7E800001 43A00000 0 0 0 0 0",
       "1 41800003 641C0000 61A80000 64000640 40A00038 43A00000 0 0"},
      // Beyond 64 words a send-off word carries the rest.
      {0, 1, 65, "41800003 40A0008B 7FE00001 70000001 43A00000 0 0 0 0",
       "1 41800003 641C0000 61980000 64030640 40A00038 43A00000 0 0"},
      {0, 1, 4148, "41800003 40A0008B 7FE00001 766FC001 43A00000 0 0 0 0",
       "1 41800003 641C0000 61980000 67FFC640 40A00038 43A00000 0 0"},
      // The latest pair sends at once (sender delay -1); a very short send ends with a delay.
      {780, 0, 16, "41800003 79E00002 43A00000 0 0 0 0 0 0",
       "1 41800003 641C0000 6403C640 61180000 40A00014 43A00000 0 0"},
      {780, 0, 1, "41800003 78000002 40A00004 43A00000 0 0 0 0 0",
       "1 41800003 641C0000 64000640 61900000 40A00005 43A00000 0 0"},
  };
  const Topology board = Topology::k318();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sender << " to " << c.receiver << ", " << c.count << " words");
    // Each case builds a fresh plan from the same board, so one case's rows cannot carry over into
    // the next.
    const auto plan = board.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_THAT(plan, Succeeds());
    EXPECT_EQ(hex_words(plan->sender), c.sender_row);
    EXPECT_EQ(hex_words(plan->receiver), c.receiver_row);
  }
}

TEST(PointToPointPlan, ReportsTheFirstBrokenRule) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  // Case order pins the check order: count first, then distinct endpoints, then the range of the
  // sender and then of the receiver. 4148 is the last good count and 1472 is the first tile past
  // k318.
  const Case cases[] = {
      {0, 1, 0, ExchangeError::Count{0}},
      {0, 1, 4149, ExchangeError::Count{4149}},
      {3, 3, 0, ExchangeError::Count{0}},  // the count is checked before the endpoints
      {3, 3, 16, ExchangeError::DuplicateTile{}},
      {1472, 1472, 16, ExchangeError::DuplicateTile{}},  // before the range
      {1472, 0, 16, ExchangeError::Tile{1472}},
      {0, 1472, 16, ExchangeError::Tile{1472}},
      {1500, 1472, 16, ExchangeError::Tile{1500}},  // the sender before the receiver
  };
  const Topology board = Topology::k318();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sender << " to " << c.receiver << ", " << c.count << " words");
    EXPECT_THAT(board.point_to_point(c.sender, c.receiver, c.count), FailsWithError(c.error));
  }
}

TEST(PointToPointPlan, EmitsADebugEvent) {
  // Only events emitted while the capture is alive are recorded, so it is created before the plan
  // is assembled.
  const log::Capture capture;
  ASSERT_THAT(Topology::k318().point_to_point(0, 1, 16), Succeeds());
  const auto events = capture.with_message("assembled point-to-point exchange");
  ASSERT_EQ(events.size(), 1u);
  const log::RecordedEvent& event = events[0];
  EXPECT_EQ(event.level, log::Level::Debug);
  EXPECT_EQ(event.target, log::EXCHANGE_TARGET);
  using Value = log::FieldValue;
  // The field count is checked first, so that an extra field fails even when the three named ones
  // match.
  ASSERT_EQ(event.fields.size(), 3u);
  EXPECT_EQ(*event.field("sender_logical"), Value(std::uint64_t{0}));
  EXPECT_EQ(*event.field("receiver_logical"), Value(std::uint64_t{1}));
  EXPECT_EQ(*event.field("count"), Value(std::uint64_t{16}));
}

// Accepts only 1 to MAX_TRANSFER_WORDS (4148); 4148 is 64 words from a full send word plus 4084
// from a send-off with n = 4083. The largest 32-bit value is reported unchanged rather than
// wrapped.
TEST(ValidateCount, AcceptsOneToMaxTransferWords) {
  EXPECT_THAT(validate_count(1), Succeeds());
  EXPECT_THAT(validate_count(MAX_TRANSFER_WORDS), Succeeds());
  EXPECT_THAT(validate_count(0), FailsWithError(ExchangeError::Count{0}));
  EXPECT_THAT(validate_count(4149), FailsWithError(ExchangeError::Count{4149}));
  EXPECT_THAT(validate_count(0xFFFFFFFF), FailsWithError(ExchangeError::Count{0xFFFFFFFF}));
}

// ---------------------------------------------------------------------------------------------
// Finishing a point plan: sender, addresses

class PointPlanPatches : public ::testing::Test {
 protected:
  // Every fixture test starts from a fresh 16-word plan from logical 0 to 1, so changes made in
  // place by one test never leak into another.
  void SetUp() override { plan_ = Topology::k318().point_to_point(0, 1, 16).value(); }
  Plan plan_;
};

TEST_F(PointPlanPatches, FinaliseThenPatchBothAddresses) {
  // Finalising drops the leading patch index word, so the XPIC moves to word 1 and one zero is
  // appended, keeping nine words.
  auto receiver = finalize_point_receiver(plan_.receiver, 0);
  ASSERT_THAT(receiver, Succeeds());
  EXPECT_EQ(hex_words(*receiver), "41800003 641C0000 6403C640 61180000 40A00014 43A00000 0 0 0");

  // Address 0x52000 is window word 0x800. The patch also sets flag bits 14 and 16 of the PIC c
  // field, adding 0x14800 in all to 0x61180000.
  ASSERT_THAT(patch_receiver_address(*receiver, 0x52000), Succeeds());
  EXPECT_EQ(hex_words(*receiver), "41800003 641C0000 6403C640 61194800 40A00014 43A00000 0 0 0");

  // The sender's base field holds the address divided by 4: 0x62000 / 4 is 0x18800, shifted left
  // by 3 to 0xC4000 within the send word.
  ASSERT_THAT(patch_sender_address(plan_.sender, 0x62000), Succeeds());
  EXPECT_EQ(hex_words(plan_.sender), "41800003 40A0008B 79EC4001 43A00000 0 0 0 0 0");
}

TEST_F(PointPlanPatches, FinaliseWritesTheSourceIntoTheFirstXpicWord) {
  const auto receiver = finalize_point_receiver(plan_.receiver, 0x1FFF);
  ASSERT_THAT(receiver, Succeeds());
  EXPECT_EQ((*receiver)[1], 0x641C1FFFu);
}

TEST_F(PointPlanPatches, FinaliseRejectsBadSourcesAndPatchIndices) {
  const ExchangeError error = schedule("point receiver patch index");
  // A source wider than the 13-bit field fails with the same reason text as a bad patch index.
  EXPECT_THAT(finalize_point_receiver(plan_.receiver, 0x2000), FailsWithError(error));

  struct Case {
    std::uint32_t patch_index;
    const char* why;
  };
  const Case cases[] = {
      {8, "past the copied words"},
      {0xFFFFFFFF, "far past the row"},
      {0, "the entry word"},
      {3, "a PIC delay word"},
      {5, "the return word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Row patchable = plan_.receiver;
    // Only the index word is changed, so each case isolates one invalid target: an index out of
    // range, the entry word, a PIC, or the return word.
    patchable[0] = c.patch_index;
    EXPECT_THAT(finalize_point_receiver(patchable, 0), FailsWithError(error));
  }
}

TEST(ReceiverAddressPatch, WritesTheWindowWordAndFlagsOnly) {
  // Bits 13, 15 and 17 of the c field and everything above it are left alone.
  Row row{ENTRY_WORD, delay_pic(5, 1, 0x3FFFF), RETURN_WORD};
  // The window starts at 0x50000, so this address writes word index 0 and clears the low 13 bits
  // of the c field, while the flag bits that were already set stay set.
  ASSERT_THAT(patch_receiver_address(row, 0x50000), Succeeds());
  EXPECT_EQ(row[1], delay_pic(5, 1, 0x3E000));

  // 0x57FFC is the last aligned address in the window, index 0x1FFF, which restores every bit of
  // the c field.
  ASSERT_THAT(patch_receiver_address(row, 0x57FFC), Succeeds());
  EXPECT_EQ(row[1], delay_pic(5, 1, 0x3FFFF));
}

TEST(ReceiverAddressPatch, RejectsAddressesOutsideTheWindow) {
  const Row receiver = finalize_point_receiver(Topology::k318().point_to_point(0, 1, 16)->receiver, 0).value();
  // These addresses cover just below the window, a misaligned address, the first byte past the
  // window, a value near the 32-bit top, and zero.
  for (const std::uint32_t address : {0x4FFFCu, 0x50002u, 0x58000u, 0xFFFFFFFCu, 0u}) {
    SCOPED_TRACE(::testing::Message() << std::hex << "0x" << address);
    Row row = receiver;
    EXPECT_THAT(patch_receiver_address(row, address), FailsWithError(ExchangeError::Address{address}));
    // A failed patch must leave the row exactly as it was, so the caller can retry without
    // rebuilding the plan.
    EXPECT_EQ(row, receiver);
  }
}

TEST(ReceiverAddressPatch, NeedsAPicDelayWord) {
  // A sender row has no PIC word to patch, so the address patch fails even with an address that is
  // valid in the window.
  Row sender = Topology::k318().point_to_point(0, 1, 16)->sender;
  const Row before = sender;
  EXPECT_THAT(patch_receiver_address(sender, 0x52000), FailsWithError(ExchangeError::Address{0x52000}));
  EXPECT_EQ(sender, before);
}

TEST(SenderAddressPatch, ReplacesTheBaseOfTheFirstSendWord) {
  // At 100 words the row holds a full 64-word send and then a send-off carrying 36; only the send
  // word's base is patched.
  Row sender = Topology::k318().point_to_point(0, 1, 100)->sender;
  ASSERT_THAT(patch_sender_address(sender, 0xFFFFC), Succeeds());
  // 0xFFFFC / 4 is 0x3FFFF, the widest base, which fills bits 3 to 20 of the send word.
  EXPECT_EQ(hex_words(sender), "41800003 40A0008B 7FFFFFF9 74600001 43A00000 0 0 0 0");
  // A second patch replaces the first address rather than mixing with it.
  ASSERT_THAT(patch_sender_address(sender, 4), Succeeds());
  EXPECT_EQ(hex_words(sender), "41800003 40A0008B 7FE00009 74600001 43A00000 0 0 0 0");
}

TEST(SenderAddressPatch, RejectsUnencodableAddressesAndRowsWithoutASend) {
  const Row sender = Topology::k318().point_to_point(0, 1, 16)->sender;
  // 0x62002 is misaligned, and 0x100000 / 4 needs 19 bits; each is rejected and the row is left
  // unchanged.
  for (const std::uint32_t address : {0x62002u, 0x100000u, 0xFFFFFFFCu}) {
    SCOPED_TRACE(::testing::Message() << std::hex << "0x" << address);
    Row row = sender;
    EXPECT_THAT(patch_sender_address(row, address), FailsWithError(ExchangeError::Address{address}));
    EXPECT_EQ(row, sender);
  }
  // A send-off word is not a send word.
  Row continuation_only{ENTRY_WORD, send_off(5, 1, 0), RETURN_WORD};
  EXPECT_THAT(patch_sender_address(continuation_only, 0x62000), FailsWithError(ExchangeError::Address{0x62000}));
  EXPECT_EQ(continuation_only[1], send_off(5, 1, 0));
}

// ---------------------------------------------------------------------------------------------
// Shifting rows in time

TEST(OffsetPlan, InsertsADelayAfterTheEntryWord) {
  const Row sender = Topology::k318().point_to_point(0, 1, 16)->sender;
  Row row = sender;
  // A shift of zero cycles returns the row as it is, adding no delay word.
  ASSERT_THAT(offset_plan(row, 0), Succeeds());
  EXPECT_EQ(row, sender);

  // The five cycles become delay(4), placed straight after the entry word; the row grows by one
  // word and loses one zero of padding.
  ASSERT_THAT(offset_plan(row, 5), Succeeds());
  EXPECT_EQ(hex_words(row), "41800003 40A00004 40A0008B 79E00001 43A00000 0 0 0 0");

  Row longest = sender;
  // 0x80000 cycles is the most one delay word can hold, encoded as delay(0x7FFFF).
  ASSERT_THAT(offset_plan(longest, 0x80000), Succeeds());
  EXPECT_EQ(longest[1], 0x40A7FFFFu);
}

TEST(OffsetPlan, RejectsRowsItCannotShift) {
  // Nine words with no zero padding, so there is no room to insert a delay word.
  Row full{ENTRY_WORD, delay(1), delay(1), delay(1), delay(1), delay(1), delay(1), delay(1), RETURN_WORD};
  struct Case {
    Row row;
    std::uint32_t cycles;
    const char* reason;
  };
  // The row is checked for an entry word, then for a return word, then for room and range; 0x80001
  // cycles is one more than a delay word can hold.
  const Case cases[] = {
      {Row{0, delay(1), RETURN_WORD}, 5, "plan offset entry"},
      {Row{ENTRY_WORD, delay(1)}, 5, "plan offset return"},
      {full, 5, "plan offset range"},
      {Row{ENTRY_WORD, delay(1), RETURN_WORD}, 0x80001, "plan offset range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Row row = c.row;
    EXPECT_THAT(offset_plan(row, c.cycles), FailsWithError(schedule(c.reason)));
    EXPECT_EQ(row, c.row);
  }
  // Nothing to shift by 0 cycles, whatever the row.
  Row malformed{0, 1, 2};
  // With zero cycles the row is not inspected at all, so even a malformed row succeeds.
  EXPECT_THAT(offset_plan(malformed, 0), Succeeds());
}

// ---------------------------------------------------------------------------------------------
// Multicast plans

TEST(MulticastPlan, ThreeReceiversStartWithTheEarliest) {
  const std::vector<std::uint16_t> receivers{1, 2, 3};
  const auto plan = Topology::k318().multicast(0, receivers, 16, 0);
  ASSERT_THAT(plan, Succeeds());
  // Mux times -28, -31 and -30: the send starts at cycle 31, in both directions.
  EXPECT_EQ(hex_words(plan->sender), "41800003 40A0001E 79E00003 43A00000 0 0 0 0 0");
  ASSERT_EQ(plan->receivers.size(), 3u);
  // Receive cycles 3, 0 and 1; receivers 2 and 3 sit on row 1.
  EXPECT_EQ(hex_words(plan->receivers[0]), "41800003 6400C000 6403C640 61194000 40A00014 43A00000 0 0 0");
  EXPECT_EQ(hex_words(plan->receivers[1]), "41800003 64000000 6403C640 61294000 40A00014 43A00000 0 0 0");
  EXPECT_EQ(hex_words(plan->receivers[2]), "41800003 64004000 6403C640 61294000 40A00014 43A00000 0 0 0");
}

TEST(MulticastPlan, RowsFollowTheCount) {
  struct Case {
    std::uint32_t count;
    std::string sender_row;
    std::string receiver_row;
  };
  // With the single receiver at mux time -28, the sender waits 28 cycles (delay 27) and the
  // receive cycle is 0. Counts 1, 2, 52 and 100 each give a different receiver layout.
  const Case cases[] = {
      {1, "41800003 40A0001B 78000001 43A00000 0 0 0 0 0", "41800003 64000000 61994000 40A00005 43A00000 0 0 0 0"},
      {2, "41800003 40A0001B 78200001 43A00000 0 0 0 0 0",
       "41800003 64000000 64004640 61894000 40A00006 43A00000 0 0 0"},
      {52, "41800003 40A0001B 7E600001 43A00000 0 0 0 0 0",
       "41800003 64000000 61914000 64000640 40A00038 43A00000 0 0 0"},
      // One receiver: the send word aims at it, the send-off word goes both ways.
      {100, "41800003 40A0001B 7FE00001 74600003 43A00000 0 0 0 0",
       "41800003 64000000 61994000 640BC640 40A00038 43A00000 0 0 0"},
  };
  const std::vector<std::uint16_t> receivers{1};
  const Topology board = Topology::k318();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " words");
    const auto plan = board.multicast(0, receivers, c.count, 0);
    ASSERT_THAT(plan, Succeeds());
    EXPECT_EQ(hex_words(plan->sender), c.sender_row);
    ASSERT_EQ(plan->receivers.size(), 1u);
    EXPECT_EQ(hex_words(plan->receivers[0]), c.receiver_row);
  }
}

TEST(MulticastPlan, StartAndReceiveCyclesMayReach4095) {
  const Topology board = Topology::k318();
  const std::vector<std::uint16_t> neighbour{1};
  // Offset 4067 plus the 28 cycles needed for tile 1 puts the start at 4095, the last allowed
  // cycle, encoded as delay(4094).
  const auto latest_start = board.multicast(0, neighbour, 16, 4095 - 28);
  ASSERT_THAT(latest_start, Succeeds());
  EXPECT_EQ(latest_start->sender[1], delay(4094));

  const std::vector<std::uint16_t> far_corner{0};
  // Offset 3983 with a mux time of 112 puts the receive at cycle 4095, and the XPIC carries
  // physical 1440 as its source.
  const auto latest_receive = board.multicast(780, far_corner, 16, 4095 - 112);
  ASSERT_THAT(latest_receive, Succeeds());
  EXPECT_EQ(latest_receive->receivers[0][1], delay_xpic(4095, 0, 1440));
}

TEST(MulticastPlan, ReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  const ExchangeError bad_set = ExchangeError::ReceiverSet{};
  // Case order pins the check order: count, then sender range, then the receiver set (empty,
  // containing the sender, repeated, or out of range), then start and receive cycles. For tile 1,
  // offset 4095 gives start 4123, and offset 4000 from 780 gives receive 4112.
  const Case cases[] = {
      {"zero count", 0, {1}, 0, 0, ExchangeError::Count{0}},
      {"count before receivers", 0, {}, 4149, 0, ExchangeError::Count{4149}},
      {"sender out of range", 1472, {1}, 16, 0, ExchangeError::Tile{1472}},
      {"sender before receivers", 1472, {}, 16, 0, ExchangeError::Tile{1472}},
      {"no receivers", 0, {}, 16, 0, bad_set},
      {"sender among receivers", 0, {1, 0}, 16, 0, bad_set},
      {"repeated receiver", 0, {1, 2, 1}, 16, 0, bad_set},
      {"receiver out of range", 0, {1, 1472}, 16, 0, bad_set},
      {"receiver set before timing", 0, {1, 1}, 16, 0xFFFFFFFF, bad_set},
      {"start past 4095", 0, {1}, 16, 4095, schedule("multicast start cycle")},
      {"start overflows", 0, {1}, 16, 0xFFFFFFFF, schedule("multicast start cycle")},
      {"receive past 4095", 780, {0}, 16, 4000, schedule("multicast receive cycle")},
  };
  const Topology board = Topology::k318();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(board.multicast(c.sender, c.receivers, c.count, c.offset), FailsWithError(c.error));
  }
}

TEST(MulticastPlan, EmitsADebugEvent) {
  const log::Capture capture;
  const std::vector<std::uint16_t> receivers{1, 2, 3};
  ASSERT_THAT(Topology::k318().multicast(0, receivers, 16, 7), Succeeds());
  const auto events = capture.with_message("assembled multicast exchange");
  ASSERT_EQ(events.size(), 1u);
  const log::RecordedEvent& event = events[0];
  EXPECT_EQ(event.level, log::Level::Debug);
  EXPECT_EQ(event.target, log::EXCHANGE_TARGET);
  using Value = log::FieldValue;
  ASSERT_EQ(event.fields.size(), 4u);
  EXPECT_EQ(*event.field("sender_logical"), Value(std::uint64_t{0}));
  // The receiver list is logged as one formatted string, while the numeric fields are logged as
  // unsigned 64-bit values.
  EXPECT_EQ(*event.field("receiver_logical"), Value(std::string("[1, 2, 3]")));
  EXPECT_EQ(*event.field("count"), Value(std::uint64_t{16}));
  EXPECT_EQ(*event.field("schedule_offset"), Value(std::uint64_t{7}));
}

}  // namespace
}  // namespace vek::exchange
