/*
 * Tests for the row-sharded in-place f16 add and the two lifetime editors, end_tensor_lifetimes
 * and make_tensors_resident, each run on small hand-built schedules. The helpers build home and
 * staging allocations, bands, and a schedule whose home storage fits the given bands exactly. Each
 * test calls one operation and compares the phases and allocations it leaves, field by field.
 * Several tests pin down what a failed call leaves behind: checks that fail before any change
 * leave the schedule equal to its copy, while failures found partway keep the staging or pinning
 * done so far and append no phase. One test builds the refused add schedules by hand to show that
 * check_schedule rejects them too.
 */
#include "vek/compiler/rowwise.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <ranges>
#include <string>
#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/schedule_check.hpp"

namespace vek::compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IsWellFormed;
using testing::LowersOnK318;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// Shorthand for the live_until of an allocation that has no end.
constexpr std::size_t END = LIVE_TO_END;

// With the default bounds the allocation is live over [0, END), that is, from the first phase
// through the end of the program.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from = 0, std::size_t live_until = END) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::Home{}};
}

// The buffer is live exactly over [phase, phase + 1) and is tagged with the same exchange phase,
// which is the shape the add's staging buffers are expected to take.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                   std::size_t phase) {
  return Allocation{TensorId{tensor}, tile, address, size, phase, phase + 1, AllocationKind::ExchangeStaging{phase}};
}

// Argument order follows RowShardPlacement: tile, first row, row count, column count, tensor,
// address.
RowShardPlacement band(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows, std::uint16_t columns,
                       std::size_t tensor, std::uint32_t address) {
  return RowShardPlacement{tile, row_start, rows, columns, TensorId{tensor}, address};
}

// A schedule of `tile_count` tiles whose allocations are home storage sized exactly for `bands`.
Schedule holding(const std::vector<RowShardPlacement>& bands, std::uint16_t tile_count = 4) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (const RowShardPlacement& placed : bands) {
    // Two bytes per value, computed in 32-bit unsigned arithmetic; a 12 × 64 band gets 12 × 64 × 2
    // = 1536 bytes.
    const std::uint32_t bytes = std::uint32_t{placed.rows} * placed.columns * 2;
    schedule.allocations.push_back(home(placed.tensor.value, placed.tile, placed.address, bytes));
  }
  return schedule;
}

std::vector<Allocation> concat_allocations(std::vector<Allocation> a, const std::vector<Allocation>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<RowShardPlacement> concat(std::vector<RowShardPlacement> a, const std::vector<RowShardPlacement>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// at() throws when the phase index is past the end, so a schedule with too few phases fails the
// test instead of reading out of range.
const Phase::Exchange& exchange_at(const Schedule& schedule, std::size_t phase) {
  return *schedule.phases.at(phase).exchange();
}

const Phase::Compute& compute_at(const Schedule& schedule, std::size_t phase) {
  return *schedule.phases.at(phase).compute();
}

// ---- the row-sharded add ----

TEST(RowShardedAdd, StagesOnlyTheSourceBandOnAnotherTile) {
  // Destination rows 0–11 live on tile 0 as tensor 1, and rows 12–23 live on tile 1 as tensor 2.
  const std::vector<RowShardPlacement> destination = {band(0, 0, 12, 64, 1, 0xa0000), band(1, 12, 12, 64, 2, 0xa0000)};
  // The source for rows 0–11 already sits on tile 0 and is read in place; the source for rows
  // 12–23 sits on tile 2 and has to be sent to tile 1.
  const std::vector<RowShardPlacement> source = {band(0, 0, 12, 64, 3, 0xa1000), band(2, 12, 12, 64, 4, 0xa0000)};
  Schedule schedule = holding(concat(destination, source));

  // Retaining profile metadata is why the command checked below carries a metadata map.
  auto added =
      append_add_f16_row_shards_in_place(schedule, destination, source, AppendOptions{.retain_profile_metadata = true});

  ASSERT_THAT(added, Succeeds());
  // On success the call returns the destination bands, which now hold the sums.
  EXPECT_EQ(*added, destination);
  ASSERT_EQ(schedule.phases.size(), 2u);
  // One transfer, from tile 2 to tile 1, of the 1536-byte tensor 4; the local band adds nothing to
  // the exchange.
  EXPECT_THAT(exchange_at(schedule, 0).transfers, ElementsAre(Transfer{2, 1, TensorId{4}, 1536}));
  const Phase::Compute& compute = compute_at(schedule, 1);
  // With no earlier phases the compute phase lands at index 1 and carries OpId 1.
  EXPECT_EQ(compute.op, OpId{1});
  ASSERT_EQ(compute.commands.size(), 2u);
  EXPECT_EQ(compute.commands[0].tile, 0);
  // The output is the destination tensor itself, listed first among the inputs. The arguments
  // {384, 64, 0} are what six_worker_split(384) returns, and 384 is half of the band's 12 × 64 =
  // 768 values.
  EXPECT_EQ(compute.commands[1],
            (KernelCommand{
                .tile = 1,
                .output = TensorId{2},
                .inputs = {TensorId{2}, TensorId{4}},
                .arguments = {384, 64, 0},
                .specialization = SpecializationKey{"add_f16", {12, 64}, 6, "row-sharded-residual", 4},
                .metadata =
                    KernelMetadata{
                        {"columns", "64"}, {"label", "row-sharded residual add"}, {"row_start", "12"}, {"rows", "12"}},
            }));
  // The staging buffer is on the destination tile 1 and is the first one taken there, so it sits
  // at 0x50000 and is live only for exchange phase 0.
  EXPECT_EQ(schedule.allocations.back(), staging(4, 1, 0x50000, 1536, 0));
  // Four home allocations plus the one staging buffer, since the local source is not staged.
  EXPECT_EQ(schedule.allocations.size(), 5u);
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

TEST(RowShardedAdd, AllLocalSourcesStillAppendAnExchangePhase) {
  const std::vector<RowShardPlacement> destination = {band(0, 0, 12, 64, 1, 0xa0000), band(1, 12, 12, 64, 2, 0xa0000)};
  const std::vector<RowShardPlacement> source = {band(0, 0, 12, 64, 3, 0xa1000), band(1, 12, 12, 64, 4, 0xa1000)};
  Schedule schedule = holding(concat(destination, source));
  // The existing phase shows that the add appends after whatever the schedule already holds.
  schedule.phases.push_back(Phase::Exchange{});

  ASSERT_THAT(append_add_f16_row_shards_in_place(schedule, destination, source), Succeeds());

  ASSERT_EQ(schedule.phases.size(), 3u);
  // An exchange phase is appended even with nothing to send, so the add always adds an exchange
  // phase followed by a compute phase.
  EXPECT_TRUE(exchange_at(schedule, 1).transfers.empty());
  // Here the compute phase sits at index 2 and carries OpId 2, as index 1 carried OpId 1 above.
  EXPECT_EQ(compute_at(schedule, 2).op, OpId{2});
  EXPECT_EQ(compute_at(schedule, 2).commands.size(), 2u);
  EXPECT_EQ(schedule.allocations.size(), 4u);  // nothing staged
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// One remote band is one exchange transfer: 16592 bytes (68 rows of 122 values) is the largest.
TEST(RowShardedAdd, RemoteBandsAreLimitedToOneTransfer) {
  // `staged` marks the cases expected to succeed and leave a staging buffer behind.
  struct Case {
    const char* name;
    std::uint16_t rows;
    std::uint16_t columns;
    bool staged;
  };
  // Sizes: 68 × 122 × 2 = 16592 bytes; 68 × 126 × 2 = 17136, which is 544 more; 128 × 128 × 2 =
  // 32768.
  const Case cases[] = {
      {"exactly one transfer", 68, 122, true},
      {"one transfer and 544 bytes", 68, 126, false},
      {"the whole exchange window", 128, 128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RowShardPlacement> destination = {band(0, 0, c.rows, c.columns, 1, 0xa0000)};
    const std::vector<RowShardPlacement> source = {band(1, 0, c.rows, c.columns, 2, 0xa0000)};
    Schedule schedule = holding(concat(destination, source));
    auto added = append_add_f16_row_shards_in_place(schedule, destination, source);
    // A source that is too large is refused before any phase is appended.
    if (!c.staged) {
      EXPECT_THAT(added, FailsWith("invalid graph: row-sharded add source exceeds one exchange transfer"));
      EXPECT_TRUE(schedule.phases.empty());
      continue;
    }
    ASSERT_THAT(added, Succeeds());
    // The source on tile 1 is staged on the destination tile 0 at the base of its window.
    EXPECT_EQ(schedule.allocations.back(), staging(2, 0, 0x50000, 16592, 0));
    EXPECT_TRUE(IsWellFormed(schedule));
    EXPECT_TRUE(LowersOnK318(schedule));
  }
}

TEST(RowShardedAdd, BandsStagedOnOneTileFollowEachOther) {
  // Both destination bands are on tile 1, so the sources from tiles 2 and 3 are both staged there
  // during the same exchange phase.
  const std::vector<RowShardPlacement> destination = {band(1, 0, 10, 50, 1, 0xa0000), band(1, 10, 10, 50, 2, 0xa1000)};
  const std::vector<RowShardPlacement> source = {band(2, 0, 10, 50, 3, 0xa0000), band(3, 10, 10, 50, 4, 0xa0000)};
  Schedule schedule = holding(concat(destination, source));

  ASSERT_THAT(append_add_f16_row_shards_in_place(schedule, destination, source), Succeeds());

  // Each buffer is 10 × 50 × 2 = 1000 bytes. The cursor advances by 1000 rounded up to 32, that is
  // 1024 = 0x400, so the second buffer starts at 0x50400.
  EXPECT_THAT(std::vector(schedule.allocations.end() - 2, schedule.allocations.end()),
              ElementsAre(staging(3, 1, 0x50000, 1000, 0), staging(4, 1, 0x50400, 1000, 0)));
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

TEST(RowShardedAdd, StagingPastTheExchangeWindowFailsAfterEarlierBandsWereStaged) {
  // Both 16592-byte sources go to tile 1, and their destination bands are kept apart at 0xa0000
  // and 0xa8000.
  const std::vector<RowShardPlacement> destination = {band(1, 0, 68, 122, 1, 0xa0000),
                                                      band(1, 68, 68, 122, 2, 0xa8000)};
  const std::vector<RowShardPlacement> source = {band(2, 0, 68, 122, 3, 0xa0000), band(3, 68, 68, 122, 4, 0xa0000)};
  Schedule schedule = holding(concat(destination, source));
  const std::size_t allocations_before = schedule.allocations.size();

  // The first buffer takes 0x50000 and moves the cursor 16608 bytes (16592 rounded up to 32), so
  // the second would end 16608 + 16592 = 33200 bytes past the base, beyond the window.
  EXPECT_THAT(append_add_f16_row_shards_in_place(schedule, destination, source),
              FailsWith("SRAM allocation failed: row-sharded add staging exhausts tile 1 exchange window"));

  // The buffer staged before the failure stays in the allocations, but no phase is appended.
  EXPECT_TRUE(schedule.phases.empty());
  ASSERT_EQ(schedule.allocations.size(), allocations_before + 1);
  EXPECT_EQ(schedule.allocations.back(), staging(3, 1, 0x50000, 16592, 0));
}

TEST(RowShardedAdd, AMissingSourceLeavesEarlierStagingButAppendsNoPhase) {
  // The second destination band starts at row 12.
  const std::vector<RowShardPlacement> destination = {band(1, 0, 12, 64, 1, 0xa0000), band(0, 12, 12, 64, 2, 0xa0000)};
  // The second source band starts at row 24, so no source matches destination rows 12–23. The
  // first band, sent from tile 2 to tile 1, has already been staged by the time this is found.
  const std::vector<RowShardPlacement> source = {band(2, 0, 12, 64, 3, 0xa0000), band(0, 24, 12, 64, 4, 0xa1000)};
  Schedule schedule = holding(concat(destination, source));

  EXPECT_THAT(append_add_f16_row_shards_in_place(schedule, destination, source),
              FailsWith("invalid graph: row-sharded add source is missing"));

  EXPECT_TRUE(schedule.phases.empty());
  EXPECT_EQ(schedule.allocations.back(), staging(3, 1, 0x50000, 1536, 0));
}

// Bands that lowering would resolve to other bytes than they describe, or that cannot be sent,
// are rejected before the schedule changes.
TEST(RowShardedAdd, RejectsBandsItCannotAddWithoutChangingTheSchedule) {
  // Tensor 4 has home storage on tiles 1, 2 and 3, and tensor 5 shares tile 1 with it.
  Schedule base;
  base.tile_count = 4;
  base.allocations = {home(1, 0, 0xa0000, 1536), home(2, 1, 0xa0000, 1536), home(3, 0, 0xa1000, 1536),
                      home(4, 2, 0xa0000, 1536), home(4, 3, 0xa0000, 1536), home(4, 1, 0xa2000, 1536),
                      home(5, 1, 0xa1000, 1536)};
  const RowShardPlacement first = band(0, 0, 12, 64, 1, 0xa0000);
  const RowShardPlacement local_source = band(0, 0, 12, 64, 3, 0xa1000);
  // In "staged twice", tensor 4 is sent to tile 1 from both tiles 2 and 3. In "staged and read in
  // place", tensor 4 is read from its tile 1 home at 0xa2000 and is also sent to tile 1 from tile
  // 2.
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    const char* error;
  };
  // "Size beyond 32 bits" gives 32777 × 65520 × 2 = 4295098080 bytes, past 2^32 − 1, although each
  // count fits in 16 bits. Thirteen rows need 1664 bytes against the 1536 allocated. An odd
  // 63-column band is refused with the same message as a width mismatch.
  const Case cases[] = {
      {"no bands", {}, {}, "invalid graph: row-sharded add requires matching non-empty inputs"},
      {"more destination than source bands",
       {first},
       {},
       "invalid graph: row-sharded add requires matching non-empty inputs"},
      {"tile outside the schedule",
       {band(4, 0, 12, 64, 1, 0xa0000)},
       {local_source},
       "invalid graph: row-sharded add band on tile 4 is outside the schedule's 4 tiles"},
      {"no rows",
       {band(0, 0, 0, 64, 1, 0xa0000)},
       {band(0, 0, 0, 64, 3, 0xa1000)},
       "invalid graph: row-sharded add band at row 0 on tile 0 is empty"},
      {"no columns",
       {band(0, 0, 12, 0, 1, 0xa0000)},
       {band(0, 0, 12, 0, 3, 0xa1000)},
       "invalid graph: row-sharded add band at row 0 on tile 0 is empty"},
      {"size beyond 32 bits",
       {band(0, 0, 32777, 65520, 1, 0xa0000)},
       {local_source},
       "invalid graph: row-sharded add band at row 0 on tile 0 is larger than tile memory can address"},
      {"not at the home address",
       {band(0, 0, 12, 64, 1, 0xa0040)},
       {local_source},
       "invalid graph: row-sharded add band of tensor 1 on tile 0 is not at its tensor's home address"},
      {"larger than its allocation",
       {band(0, 0, 13, 64, 1, 0xa0000)},
       {band(0, 0, 13, 64, 3, 0xa1000)},
       "invalid graph: row-sharded add band of tensor 1 on tile 0 does not fit its home allocation"},
      {"no home on its tile",
       {band(2, 0, 12, 64, 1, 0xa0000)},
       {local_source},
       "invalid graph: row-sharded add band of tensor 1 has no home allocation on tile 2"},
      {"source not at the home address",
       {first},
       {band(2, 0, 12, 64, 4, 0xa0100)},
       "invalid graph: row-sharded add band of tensor 4 on tile 2 is not at its tensor's home address"},
      {"one tensor staged twice on a tile",
       {band(1, 0, 12, 64, 2, 0xa0000), band(1, 12, 12, 64, 5, 0xa1000)},
       {band(2, 0, 12, 64, 4, 0xa0000), band(3, 12, 12, 64, 4, 0xa0000)},
       "invalid graph: row-sharded add stages tensor 4 twice on tile 1"},
      {"one tensor staged and read in place on a tile",
       {band(1, 0, 12, 64, 2, 0xa0000), band(1, 12, 12, 64, 5, 0xa1000)},
       {band(1, 0, 12, 64, 4, 0xa2000), band(2, 12, 12, 64, 4, 0xa0000)},
       "invalid graph: row-sharded add reads tensor 4 on tile 1 both staged and in place"},
      {"different widths",
       {first},
       {band(0, 0, 12, 32, 3, 0xa1000)},
       "invalid graph: row-sharded add inputs have incompatible columns"},
      {"odd width",
       {band(0, 0, 12, 63, 1, 0xa0000)},
       {band(0, 0, 12, 63, 3, 0xa1000)},
       "invalid graph: row-sharded add inputs have incompatible columns"},
      {"no source for the rows",
       {first},
       {band(0, 12, 12, 64, 3, 0xa1000)},
       "invalid graph: row-sharded add source is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = base;
    EXPECT_THAT(append_add_f16_row_shards_in_place(schedule, c.destination, c.source), FailsWith(c.error));
    // Each of these checks fails before anything is staged, so the schedule stays equal to its
    // copy.
    EXPECT_EQ(schedule, base);
  }
}

// Tensor 3 ended after phase 0 and tensor 6 took its bytes: the add must not read them.
TEST(RowShardedAdd, RefusesBandsWhoseStorageHasEnded) {
  // Two phases already exist, so the appended exchange becomes phase 2 and its compute phase
  // becomes phase 3.
  Schedule base;
  base.tile_count = 2;
  base.phases = {Phase::Exchange{}, Phase::Exchange{}};
  // Tensor 3 is live over [0, 1) and tensor 6 reuses its bytes from phase 1 on; tensor 4 on tile 1
  // ends after phase 0; tensor 5 is live over [0, 2).
  base.allocations = {home(1, 0, 0xa0000, 1536), home(3, 0, 0xa1000, 1536, 0, 1), home(6, 0, 0xa1000, 1536, 1),
                      home(4, 1, 0xa0000, 1536, 0, 1), home(5, 0, 0xa2000, 1536, 0, 2)};
  const RowShardPlacement first = band(0, 0, 12, 64, 1, 0xa0000);
  struct Case {
    const char* name;
    RowShardPlacement destination;
    RowShardPlacement source;
    const char* error;
  };
  // The in-place source is read at compute phase 3 and the remote source is sent at exchange phase
  // 2. Tensor 5's live_until equals the phase count 2, so reading it at phase 3 is already past
  // its end.
  const Case cases[] = {
      {"source on the tile, read in the compute phase", first, band(0, 0, 12, 64, 3, 0xa1000),
       "invalid graph: tensor 3 on tile 0 is not live at phase 3, where the append reads it"},
      {"source on another tile, read in the exchange phase", first, band(1, 0, 12, 64, 4, 0xa0000),
       "invalid graph: tensor 4 on tile 1 is not live at phase 2, where the append reads it"},
      {"destination ended where the schedule ends", band(0, 0, 12, 64, 5, 0xa2000), band(0, 0, 12, 64, 1, 0xa0000),
       "invalid graph: tensor 5 on tile 0 is not live at phase 3, where the append reads it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = base;
    // Fixed-size arrays are accepted as band lists as well as vectors.
    EXPECT_THAT(append_add_f16_row_shards_in_place(schedule, std::array{c.destination}, std::array{c.source}),
                FailsWith(c.error));
    EXPECT_EQ(schedule, base);
  }
}

// The schedules the add refuses to build, built by hand, are refused by the checker too: tensor 3
// (read in place) and tensor 4 (sent from tile 1) ended after phase 0 and tensors 6 and 7 took
// their bytes.
TEST(RowShardedAdd, CheckerRefusesAnAddOfEndedStorage) {
  // Builds the same command the append would emit on tile 0, with only the source tensor varying.
  const auto add = [](std::size_t source) {
    return Phase::Compute{
        OpId{3},
        {KernelCommand{.tile = 0,
                       .output = TensorId{1},
                       .inputs = {TensorId{1}, TensorId{source}},
                       .arguments = {384, 64, 0},
                       .specialization = SpecializationKey{"add_f16", {12, 64}, 6, "row-sharded-residual", 4},
                       .metadata = {}}}};
  };
  struct Case {
    const char* name;
    Phase exchange;
    Phase compute;
    std::vector<Allocation> allocations;
    const char* dead;
  };
  // 0xa1600 is 0xa1000 + 1536 (0x600). In the sent case the staging buffer for exchange phase 2 is
  // live over [2, 3), which is the range a compute at phase 3 reads it through.
  const Case cases[] = {
      {"read in place",
       Phase::Exchange{},
       add(3),
       {home(3, 0, 0xa1000, 1536, 0, 1), home(6, 0, 0xa1000, 1536, 1)},
       "tensor 3 at [0xa1000, 0xa1600) live [0, 1)"},
      {"sent from another tile",
       Phase::Exchange{{Transfer{1, 0, TensorId{4}, 1536}}},
       add(4),
       {home(4, 1, 0xa0000, 1536, 0, 1), home(7, 1, 0xa0000, 1536, 1), staging(4, 0, 0x50000, 1536, 2)},
       "tensor 4 at [0xa0000, 0xa0600) live [0, 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    schedule.tile_count = 2;
    // Two padding phases place the exchange at 2 and the compute at 3, as in the test above.
    schedule.phases = {Phase::Exchange{}, Phase::Exchange{}, c.exchange, c.compute};
    schedule.allocations = concat_allocations({home(1, 0, 0xa0000, 1536)}, c.allocations);
    const auto checked = check_schedule(schedule);
    ASSERT_FALSE(checked.has_value());
    EXPECT_THAT(to_string(checked.error()), HasSubstr(c.dead));
  }
}

// ---- ending lifetimes ----

TEST(EndTensorLifetimes, EndsAResidentTensorAtTheCurrentPhaseCount) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases.push_back(Phase::Exchange{});
  schedule.allocations = {home(1, 0, 0xa0000, 128)};

  // Listing a tensor twice is accepted; its home is ended at the phase count 1.
  ASSERT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{1}, TensorId{1}}), Succeeds());

  EXPECT_EQ(schedule.allocations[0], home(1, 0, 0xa0000, 128, 0, 1));
}

// A live-to-end home allocation wholly inside the ended storage on the same tile ends with it;
// one that only overlaps it, lies on another tile, or already has an end is left alone.
TEST(EndTensorLifetimes, EndsAliasesWhollyInsideTheEndedStorage) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {Phase::Exchange{}, Phase::Exchange{}};
  // Tensor 1 covers [0xa0000, 0xa0100). Tensor 2 lies inside it, tensor 3 runs past its end to
  // 0xa0130, tensor 4 is on tile 1, tensor 5 already ends at 1, and tensor 1's staging buffer is
  // not a home.
  schedule.allocations = {
      home(1, 0, 0xa0000, 256), home(2, 0, 0xa0040, 64, 1),    home(3, 0, 0xa00f0, 64, 1),
      home(4, 1, 0xa0040, 64),  home(5, 0, 0xa0000, 32, 0, 1), staging(1, 1, 0x50000, 256, 0),
  };
  Schedule expected = schedule;
  // Both ended allocations take the phase count 2 as their end.
  expected.allocations[0].live_until = 2;
  expected.allocations[1].live_until = 2;

  ASSERT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{1}}), Succeeds());

  EXPECT_EQ(schedule, expected);
}

TEST(EndTensorLifetimes, AnAliasThatIsNotLiveYetStopsTheWalk) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases = {Phase::Exchange{}};
  // Tensor 2 becomes live at phase 1, the same as the phase count, so an end at 1 would come
  // before the alias starts.
  schedule.allocations = {home(1, 0, 0xa0000, 256), home(2, 0, 0xa0040, 64, 1)};

  EXPECT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{1}}),
              FailsWith("invalid graph: tensor cannot end before an alias becomes live"));

  EXPECT_EQ(schedule.allocations[0].live_until, 1u);  // ended before the walk met the alias
  // The alias that caused the failure is not touched.
  EXPECT_EQ(schedule.allocations[1].live_until, END);
}

// Storage a tensor gave up may have been reused; ending the tensor again must not end the reuse.
TEST(EndTensorLifetimes, EndingATensorTwiceLeavesItsReusedStorageAlone) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases = {Phase::Exchange{}};
  schedule.allocations = {home(1, 0, 0xa0000, 128)};
  // After this the old bytes are free from phase 1 on, and tensor 2 takes them below.
  ASSERT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{1}}), Succeeds());
  schedule.phases.push_back(Phase::Exchange{});
  schedule.allocations.push_back(home(2, 0, 0xa0000, 128, 1));

  ASSERT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{1}}), Succeeds());

  // Tensor 1's home already has an end, so it stays at 1. Tensor 2, though it lies wholly inside
  // the same bytes, keeps running to the end.
  EXPECT_EQ(schedule.allocations[0], home(1, 0, 0xa0000, 128, 0, 1));
  EXPECT_EQ(schedule.allocations[1], home(2, 0, 0xa0000, 128, 1, END));
}

TEST(EndTensorLifetimes, AcceptsIdsMappedOutOfPlacements) {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases = {Phase::Exchange{}};
  // Tensor 3 has only a staging allocation.
  schedule.allocations = {home(1, 0, 0xa0000, 128), home(2, 1, 0xa0000, 128), staging(3, 1, 0x50000, 64, 0)};
  const std::vector<RowShardPlacement> bands = {band(0, 0, 1, 64, 1, 0xa0000), band(1, 1, 1, 64, 2, 0xa0000),
                                                band(1, 0, 1, 32, 3, 0x50000)};

  // Any range of TensorId is accepted, here a projection of the bands. Listing tensor 3 does not
  // fail even though it has no home.
  ASSERT_THAT(end_tensor_lifetimes(schedule, bands | std::views::transform(&RowShardPlacement::tensor)), Succeeds());

  EXPECT_EQ(schedule.allocations[0].live_until, 1u);
  EXPECT_EQ(schedule.allocations[1].live_until, 1u);
}

TEST(EndTensorLifetimes, RejectsUnknownTensorsAndTilesOutsideTheSchedule) {
  Schedule schedule;
  schedule.tile_count = 2;
  // Tensor 2's home is on tile 5, past the schedule's two tiles. The schedule has no phases.
  schedule.allocations = {home(1, 0, 0xa0000, 128), home(2, 5, 0xa0000, 128)};
  const Schedule before = schedule;

  EXPECT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{1}, TensorId{9}}),
              FailsWith("invalid graph: cannot end unknown tensor 9"));
  EXPECT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{1}, TensorId{2}}),
              FailsWith("invalid graph: cannot end tensor 2 on tile 5 outside the schedule's 2 tiles"));
  // Tensor 1 is valid and listed first, yet neither failing call ends it, so these ids are checked
  // before any allocation changes.
  EXPECT_EQ(schedule, before);
}

// ---- making tensors resident ----

TEST(MakeTensorsResident, PinsEveryHomeAllocationForTheWholeProgram) {
  Schedule schedule;
  schedule.tile_count = 2;
  // Home allocations over [1, 2) and [3, END) are both widened to [0, END), while the staging
  // buffer keeps its one-phase range.
  schedule.allocations = {home(1, 0, 0xa0000, 128, 1, 2), staging(1, 1, 0x50000, 128, 0),
                          home(1, 1, 0xa0000, 128, 3, END)};

  ASSERT_THAT(make_tensors_resident(schedule, std::vector{TensorId{1}, TensorId{1}}), Succeeds());

  EXPECT_EQ(schedule.allocations[0], home(1, 0, 0xa0000, 128));
  EXPECT_EQ(schedule.allocations[1], staging(1, 1, 0x50000, 128, 0));
  EXPECT_EQ(schedule.allocations[2], home(1, 1, 0xa0000, 128));
}

TEST(MakeTensorsResident, AnUnknownTensorFailsAfterTheOthersWerePinned) {
  Schedule schedule;
  schedule.tile_count = 2;
  // Tensor 7 has only a staging allocation, which counts as unknown here, unlike in
  // end_tensor_lifetimes above.
  schedule.allocations = {home(1, 0, 0xa0000, 128, 1, 2), staging(7, 1, 0x50000, 128, 0)};

  EXPECT_THAT(make_tensors_resident(schedule, std::array{TensorId{1}, TensorId{7}}),
              FailsWith("invalid graph: cannot retain unknown tensor 7"));

  // Tensor 1, listed before the unknown id, stays pinned after the failure.
  EXPECT_EQ(schedule.allocations[0], home(1, 0, 0xa0000, 128));
}

// Widening a lifetime over storage that something else used outside it would overlap the two.
TEST(MakeTensorsResident, RejectsStorageReusedOutsideTheTensorsLifetime) {
  struct Case {
    const char* name;
    Allocation other;
    const char* error;  // nullptr: pinning succeeds
  };
  // Tensor 1 covers [0xa0000, 0xa0080) over [1, 3) and would be widened to [0, END). The address
  // reported is where the shared bytes start: 0xa0040 in the first case, and 0xa0000 in the
  // second, where 0x9ffc0 + 128 overlaps it up to 0xa0040. "Next to it" starts exactly at tensor
  // 1's end, and "never live" has the empty range [4, 4).
  const Case cases[] = {
      {"reused after the tensor ended", home(2, 0, 0xa0040, 128, 3, END),
       "SRAM allocation failed: cannot retain tensor 1 on tile 0: tensor 2 reuses its storage at 0xa0040"},
      {"used before the tensor began", home(2, 0, 0x9ffc0, 128, 0, 1),
       "SRAM allocation failed: cannot retain tensor 1 on tile 0: tensor 2 reuses its storage at 0xa0000"},
      {"live alongside it", home(2, 0, 0xa0000, 64, 1, 3), nullptr},
      {"on another tile", home(2, 1, 0xa0000, 128, 3, END), nullptr},
      {"next to it", home(2, 0, 0xa0080, 128, 3, END), nullptr},
      {"never live", home(2, 0, 0xa0000, 128, 4, 4), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.phases = {Phase::Exchange{}, Phase::Exchange{}, Phase::Exchange{}, Phase::Exchange{}};
    schedule.allocations = {home(1, 0, 0xa0000, 128, 1, 3), c.other};
    const Schedule before = schedule;
    auto pinned = make_tensors_resident(schedule, std::array{TensorId{1}});
    if (c.error != nullptr) {
      EXPECT_THAT(pinned, FailsWith(c.error));
      EXPECT_EQ(schedule, before);
      continue;
    }
    EXPECT_THAT(pinned, Succeeds());
    EXPECT_TRUE(is_resident(schedule.allocations[0]));
  }
}

}  // namespace
}  // namespace vek::compiler
