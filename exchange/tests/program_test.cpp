/*
 * Checks the cycle arithmetic on single words and the PlanProgramBuilder, which places plan rows
 * for one tile one after another on a single timeline. Each appended row must start with the entry
 * word and end with the return word. Its first timed word, which must be a delay, is shortened by
 * the cycles already used, so each role keeps its absolute timing. finish then pads the program
 * with delay words up to a horizon, which must not fall before the last event. Failed appends must
 * leave the builder unchanged.
 */
#include "vek/exchange/program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exchange_matchers.hpp"
#include "expected_matchers.hpp"
#include "vek/exchange/topology.hpp"

namespace vek::exchange {
namespace {

using testing::FailsWithError;
using testing::hex_words;
using vek::testing::Succeeds;

// Wraps a reason in the Schedule error that the builder and the advance setter return.
ExchangeError schedule(std::string_view reason) { return ExchangeError::Schedule{reason}; }

// ---------------------------------------------------------------------------------------------
// Cycle arithmetic on words

TEST(InstructionAdvance, CountsTheCyclesOfEachKind) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
  };
  // A delay, send or send-off advances by its n plus one, and a PIC or XPIC by its first operand
  // plus one. The entry word, the return word, zero and unknown words advance by 0.
  const Case cases[] = {
      {0x40A0008B, 140},      // delay, n = 139
      {0x40A7FFFF, 0x80000},  // the longest delay
      {0x61180000, 36},       // PIC, a = 35
      {0x61194800, 36},       // the same PIC with its address written
      {0x641C0000, 113},      // XPIC, a = 112
      {0x67FFC640, 4096},     // XPIC, a = 4095
      {0x70000001, 1},        // send-off, n = 0
      {0x766FC001, 4084},     // send-off, n = 4083 split over two fields
      {0x79E00001, 16},       // send, n = 15
      {0x7FE00001, 64},       // send, n = 63
      {ENTRY_WORD, 0},       {RETURN_WORD, 0}, {0, 0},
      {0x40C00000, 0},  // close to the delay pattern but not a delay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.word);
    EXPECT_EQ(instruction_advance(c.word), c.advance);
  }
}

TEST(SetInstructionAdvance, RewritesOnlyTheDelayField) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    std::uint32_t expected;
  };
  // The setter stores the advance minus one, so 17 turns delay(139) into delay(16), 0x40A00010,
  // and 1 turns an XPIC's 4095 into 0. The other fields are kept.
  const Case cases[] = {
      {delay(139), 17, 0x40A00010},
      {delay(0), 0x80000, 0x40A7FFFF},
      {delay_pic(0, 1, 0x3FFFF), 128, delay_pic(127, 1, 0x3FFFF)},
      {delay_xpic(0, 1, 0x1FFF), 4096, delay_xpic(4095, 1, 0x1FFF)},
      {delay_xpic(4095, 0, 1440), 1, delay_xpic(0, 0, 1440)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.word << " to " << std::dec << c.advance);
    std::uint32_t word = c.word;
    ASSERT_THAT(set_instruction_advance(word, c.advance), Succeeds());
    EXPECT_EQ(word, c.expected);
    EXPECT_EQ(instruction_advance(word), c.advance);
  }
}

TEST(SetInstructionAdvance, RejectsAdvancesAWordCannotHold) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    const char* reason;
  };
  // The limits follow from the field widths: 0x80000 for delay, 128 for PIC and 4096 for XPIC. A
  // zero advance is rejected before the word kind is checked.
  const Case cases[] = {
      {delay(5), 0, "zero event advance"},
      {0x79E00001, 0, "zero event advance"},  // checked before the kind
      {delay(0), 0x80001, "delay advance overflow"},
      {delay_pic(0, 0, 0), 129, "PIC delay advance overflow"},
      {delay_xpic(0, 0, 0), 4097, "XPIC delay advance overflow"},
      {0x79E00001, 5, "first scheduled event is not a delay"},  // send
      {0x70000001, 5, "first scheduled event is not a delay"},  // send-off
      {ENTRY_WORD, 5, "first scheduled event is not a delay"},
      {RETURN_WORD, 5, "first scheduled event is not a delay"},
      {0, 5, "first scheduled event is not a delay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::uint32_t word = c.word;
    EXPECT_THAT(set_instruction_advance(word, c.advance), FailsWithError(schedule(c.reason)));
    EXPECT_EQ(word, c.word);
  }
}

TEST(PlanEventCycles, SumsAdvancesAndDetectsOverflow) {
  EXPECT_EQ(plan_event_cycles({}), 0u);
  const Row sender = Topology::k318().point_to_point(0, 1, 16)->sender;
  // The 16-word point sender has a 140-cycle delay and a 16-word send, giving 156.
  EXPECT_EQ(plan_event_cycles(sender), 140u + 16u);

  // 8191 of the longest delays reach 0xFFF80000; one more passes 32 bits.
  std::vector<std::uint32_t> words(8191, delay(0x7FFFF));
  // 8191 delays of 0x80000 cycles total 0x100000000 minus 0x80000, which is 0xFFF80000; one more
  // would pass 2^32.
  EXPECT_EQ(plan_event_cycles(words), 0xFFF80000u);
  words.push_back(delay(0x7FFFF));
  EXPECT_THAT(plan_event_cycles(words), FailsWithError(schedule("plan event horizon overflow")));
}

// ---------------------------------------------------------------------------------------------
// Building one tile's program

// Receiver of a 16-word multicast from logical 0 to [1]: its events end at cycle 74.
const Row RECEIVE_UNTIL_74{0x41800003, 0x64000000, 0x6403C640, 0x61194000, 0x40A00014, 0x43A00000};

// Finishes a copy both ways: the copying form must agree with the consuming one.
[[nodiscard]] std::string finished(PlanProgramBuilder builder, std::uint32_t horizon) {
  // finished works on a copy and leaves builder usable, while finish consumes it; both must give
  // the same result or the same error.
  const auto copied = builder.finished(horizon);
  auto program = std::move(builder).finish(horizon);
  EXPECT_EQ(copied, program);
  return program ? hex_words(*program) : "error: " + to_string(program.error());
}

[[nodiscard]] PlanProgramBuilder builder_with(const Row& row) {
  PlanProgramBuilder builder;
  // Reports a failure here but still returns the builder, so the calling test goes on and shows
  // where the appended row went wrong.
  if (!builder.append_scheduled_row(row)) ADD_FAILURE() << "could not append the first row";
  return builder;
}

TEST(PlanProgramBuilder, FreshBuilderPadsToTheHorizon) {
  // Horizon 0 leaves only the entry and return words; horizon 5 adds delay(4).
  EXPECT_EQ(finished(PlanProgramBuilder{}, 0), "41800003 43A00000");
  EXPECT_EQ(finished(PlanProgramBuilder{}, 5), "41800003 40A00004 43A00000");
}

TEST(PlanProgramBuilder, ResetStartsAFreshProgram) {
  PlanProgramBuilder builder = builder_with(RECEIVE_UNTIL_74);
  builder.reset();
  // reset must restore exactly the default-built state, which equality checks in full.
  EXPECT_EQ(builder, PlanProgramBuilder{});
  EXPECT_EQ(finished(builder, 5), "41800003 40A00004 43A00000");
}

TEST(PlanProgramBuilder, LaysALaterRoleAfterAnEarlierOne) {
  const std::vector<std::uint16_t> tile_1{1};
  const std::vector<std::uint16_t> tile_2{2};
  const Topology board = Topology::k318();
  const Row receiver = board.multicast(0, tile_1, 16, 0)->receivers.at(0);
  ASSERT_EQ(receiver, RECEIVE_UNTIL_74);
  const Row later_sender = board.multicast(1, tile_2, 16, 60)->sender;
  // Offset 60 plus the 31 cycles needed from tile 1 to tile 2 puts the first send at 91, after
  // delay(90).
  ASSERT_EQ(hex_words(later_sender), "41800003 40A0005A 79E00001 43A00000 0 0 0 0 0");  // first send at 91

  PlanProgramBuilder builder;
  ASSERT_THAT(builder.append_scheduled_row(receiver), Succeeds());
  EXPECT_EQ(finished(builder, 74), "41800003 64000000 6403C640 61194000 40A00014 43A00000");
  EXPECT_EQ(finished(builder, 73), "error: exchange schedule is not encodable: plan horizon precedes tile events");

  // The sender's 91-cycle wait shrinks by the 74 cycles already used, so it still sends at 91.
  ASSERT_THAT(builder.append_scheduled_row(later_sender), Succeeds());
  // The 91-cycle wait minus 74 used is 17 cycles, delay(16); the send ends at 91 + 16 = 107, the
  // smallest horizon allowed.
  EXPECT_EQ(finished(builder, 107), "41800003 64000000 6403C640 61194000 40A00014 40A00010 79E00001 43A00000");
  // Horizon 117 is 10 cycles past 107, padded with delay(9).
  EXPECT_EQ(finished(builder, 117),
            "41800003 64000000 6403C640 61194000 40A00014 40A00010 79E00001 40A00009 43A00000");
  EXPECT_EQ(finished(builder, 106), "error: exchange schedule is not encodable: plan horizon precedes tile events");
}

TEST(PlanProgramBuilder, ALaterRoleMustStartAfterTheEarlierOneEnds) {
  const PlanProgramBuilder at_74 = builder_with(RECEIVE_UNTIL_74);

  PlanProgramBuilder builder = at_74;
  const Row ends_at_74{ENTRY_WORD, delay(73), RETURN_WORD};
  // A row whose first event lasts 74 cycles would shrink to zero cycles after the 74 already used,
  // so it is rejected and the builder keeps its state.
  EXPECT_THAT(builder.append_scheduled_row(ends_at_74), FailsWithError(schedule("overlapping tile exchange roles")));
  EXPECT_EQ(builder, at_74);

  // A multicast sender at offset 0 would start at cycle 31, long before 74.
  const std::vector<std::uint16_t> tile_2{2};
  const Row early_sender = Topology::k318().multicast(1, tile_2, 16, 0)->sender;
  EXPECT_THAT(builder.append_scheduled_row(early_sender), FailsWithError(schedule("overlapping tile exchange roles")));
  EXPECT_EQ(builder, at_74);

  const Row ends_at_75{ENTRY_WORD, delay(74), RETURN_WORD};
  ASSERT_THAT(builder.append_scheduled_row(ends_at_75), Succeeds());
  // 75 cycles minus 74 leaves one cycle, written as delay(0).
  EXPECT_EQ(finished(builder, 75), "41800003 64000000 6403C640 61194000 40A00014 40A00000 43A00000");
}

TEST(PlanProgramBuilder, RejectsMalformedRowsAndLeavesItselfUnchanged) {
  const Row ten_cycles{ENTRY_WORD, delay(9), RETURN_WORD};
  // The latest k318 pair sends at once: its row starts with a 16-cycle send word.
  const Row sends_at_once = Topology::k318().point_to_point(780, 0, 16)->sender;
  struct Case {
    const char* name;
    PlanProgramBuilder start;
    Row row;
    const char* reason;
  };
  // Rows are checked in order for the entry word, then the return word, then for any timed word,
  // and the first timed word must be a delay, because only a delay can be shortened.
  const Case cases[] = {
      {"no entry word", PlanProgramBuilder{}, Row{0x12345678, delay(9), RETURN_WORD}, "exchange row entry"},
      {"return word first", builder_with(ten_cycles), Row{RETURN_WORD}, "exchange row entry"},
      {"no return word", PlanProgramBuilder{}, Row{ENTRY_WORD, delay(9)}, "exchange row return"},
      {"no return word later", builder_with(ten_cycles), Row{ENTRY_WORD, delay(99)}, "exchange row return"},
      {"empty row later", builder_with(ten_cycles), Row{ENTRY_WORD, RETURN_WORD}, "exchange row has no timed event"},
      {"only untimed words", builder_with(ten_cycles), Row{ENTRY_WORD, 0x12345678, RETURN_WORD},
       "exchange row has no timed event"},
      {"send first", builder_with(ten_cycles), sends_at_once, "first scheduled event is not a delay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanProgramBuilder builder = c.start;
    EXPECT_THAT(builder.append_scheduled_row(c.row), FailsWithError(schedule(c.reason)));
    EXPECT_EQ(builder, c.start);
  }
}

TEST(PlanProgramBuilder, KeepsUntimedWordsBeforeTheFirstEvent) {
  PlanProgramBuilder builder = builder_with(Row{ENTRY_WORD, delay(9), RETURN_WORD});
  // The untimed word is copied ahead of the shortened delay: 100 cycles minus the 10 already used
  // is 90, delay(89).
  ASSERT_THAT(builder.append_scheduled_row(Row{ENTRY_WORD, 0x12345678, delay(99), RETURN_WORD}), Succeeds());
  EXPECT_EQ(finished(builder, 100), "41800003 40A00009 12345678 40A00059 43A00000");
}

TEST(PlanProgramBuilder, RowsWithoutTimeLeaveTheTimelineAtZero) {
  PlanProgramBuilder builder;
  // A row with no timed words adds no cycles, so the next row's XPIC keeps its own timing
  // unchanged.
  ASSERT_THAT(builder.append_scheduled_row(Row{ENTRY_WORD, RETURN_WORD}), Succeeds());
  ASSERT_THAT(builder.append_scheduled_row(RECEIVE_UNTIL_74), Succeeds());
  EXPECT_EQ(finished(builder, 74), "41800003 64000000 6403C640 61194000 40A00014 43A00000");
}

TEST(PlanProgramBuilder, PadsLongEpochsWithSeveralDelayWords) {
  EXPECT_EQ(finished(PlanProgramBuilder{}, 0x80000), "41800003 40A7FFFF 43A00000");
  // One cycle past the largest delay needs a second delay word, delay(0).
  EXPECT_EQ(finished(PlanProgramBuilder{}, 0x80001), "41800003 40A7FFFF 40A00000 43A00000");
  // After the receiver's 74 cycles, 0x80003 remain: one full delay and then delay(2).
  EXPECT_EQ(finished(builder_with(RECEIVE_UNTIL_74), 74 + 0x80000 + 3),
            "41800003 64000000 6403C640 61194000 40A00014 40A7FFFF 40A00002 43A00000");

  // 0xFFFFFFFF cycles take 8191 full delays plus delay(0x7FFFE), so 8192 delay words lie between
  // the entry and return words.
  const auto longest = PlanProgramBuilder{}.finish(0xFFFFFFFF);
  ASSERT_THAT(longest, Succeeds());
  EXPECT_EQ(longest->size(), 8194u);  // entry, 8192 delays, return
  EXPECT_EQ(longest->front(), ENTRY_WORD);
  EXPECT_EQ(longest->back(), RETURN_WORD);
  EXPECT_EQ(plan_event_cycles(*longest), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace vek::exchange
