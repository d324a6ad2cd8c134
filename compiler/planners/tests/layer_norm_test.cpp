/*
 * Tests the FP16 affine layer norm planners: converting epsilon to a Q30 integer, the standalone
 * planner that splits rows across tiles, and the appenders that add an exchange phase and a
 * compute phase to an existing schedule. Small builders make allocations, row shards and schedules
 * whose home storage mirrors given shards, so each test can spell out the exact addresses, tensor
 * ids and transfers it expects. In the append tests, the two affine rows go at the top of a data
 * window on one tile and are sent through the exchange window to every other tile holding shards.
 * Each rejected case must leave the schedule equal to what it was before.
 */
#include "vek/compiler/layer_norm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"

namespace vek::compiler {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using testing::IsWellFormed;
using testing::LowersOnK318;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

constexpr std::size_t END = LIVE_TO_END;
// Several different faults below expect this same text, so those cases only pass if the fault is
// reported with exactly this message.
constexpr const char* INCOMPATIBLE =
    "invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";

// Epsilon travels as the raw IEEE-754 bits of a float, so tests write it as a float and convert it
// with bit_cast.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// 1e-6 × 2^30 ≈ 1073.74 rounds to 1074, the epsilon argument the kernel commands below expect.
const std::uint32_t EPSILON = bits(1e-6f);

// Home allocation of `size` bytes, live over the half-open phase range [live_from, live_until); by
// default from phase 0 to the end.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from = 0, std::size_t live_until = END) {
  return Allocation{TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::Home{}};
}

// Staging allocations live only for [phase, phase + 1), the phase whose exchange fills them.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                   std::size_t phase) {
  return Allocation{TensorId{tensor}, tile, address, size, phase, phase + 1, AllocationKind::ExchangeStaging{phase}};
}

// Argument order is tile, first row, row count, columns, tensor, address; every expected shard
// below is written in this order.
RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows, std::uint16_t columns,
                        std::size_t tensor, std::uint32_t address) {
  return RowShardPlacement{tile, row_start, rows, columns, TensorId{tensor}, address};
}

// A schedule of `tile_count` tiles holding `shards` in home storage live for the whole program.
Schedule holding(const std::vector<RowShardPlacement>& shards, std::uint16_t tile_count) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (const RowShardPlacement& placed : shards) {
    // FP16 shards take rows × columns × 2 bytes, for example 4 × 16 takes 128, so each allocation
    // exactly fits its shard.
    schedule.allocations.push_back(
        home(placed.tensor.value, placed.tile, placed.address, std::uint32_t{placed.rows} * placed.columns * 2));
  }
  return schedule;
}

const Phase::Exchange& exchange_at(const Schedule& schedule, std::size_t phase) {
  // Uses at(), so an index past the last phase throws and fails the test instead of reading out of
  // range.
  return *schedule.phases.at(phase).exchange();
}

const Phase::Compute& compute_at(const Schedule& schedule, std::size_t phase) {
  return *schedule.phases.at(phase).compute();
}

TEST(LayerNormEpsilon, RoundsTheScaledValueHalfAwayFromZeroAndSaturates) {
  struct Case {
    float epsilon;
    std::uint32_t q30;
  };
  // Q30 is epsilon × 2^30 rounded half away from zero: 1e-3 gives 1073741.8 → 1073742, 2^-31 gives
  // exactly 0.5 → 1, and 1.5 × 2^-30 gives 1.5 → 2. Zero, negative and NaN give 0. 4.0 gives 2^32,
  // one past the uint32 range, so like infinity it saturates to the maximum.
  const Case cases[] = {
      {1e-6f, 1074},
      {1e-3f, 1073742},
      {0x1p-31f, 1},  // exactly one half
      {0x1.8p-30f, 2},
      {0.0f, 0},
      {-1e-6f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<std::uint32_t>::max()},
      {4.0f, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const Case& c : cases) {
    // Tags each failure with its epsilon so the failing row of the table can be identified.
    SCOPED_TRACE(c.epsilon);
    EXPECT_EQ(layer_norm_epsilon_q30(bits(c.epsilon)), c.q30);
  }
}

// 729 rows of 1152 in 12-row shards: 60 full shards and one of 9 rows, whose tile holds the least
// data and so owns the affine pair at the top of its window.
TEST(PlanAffineLayerNorm, ShardsTheRowsAndPutsThePairOnTheShortShardsTile) {
  // Fields in order are rows, columns, row block, tile count, window base and limit, and epsilon
  // bits. Only ceil(729 / 12) = 61 of the 1472 tiles receive a shard.
  const AffineLayerNormConfig config{729, 1152, 12, 1472, 0xa0000, 0xe8000, EPSILON, true};

  auto plan = plan_affine_layer_norm_f16(config);

  ASSERT_THAT(plan, Succeeds());
  ASSERT_EQ(plan->input.size(), 61u);
  // Adding up the rows of all shards checks that, taken together, they cover the 729 rows.
  const auto rows = std::accumulate(plan->input.begin(), plan->input.end(), 0u,
                                    [](unsigned sum, const RowShardPlacement& placed) { return sum + placed.rows; });
  EXPECT_EQ(rows, 729u);
  // Shard n sits on tile n and uses tensor n, so the short shard is tile 60 starting at row 60 ×
  // 12 = 720.
  EXPECT_EQ(plan->input.back(), shard(60, 720, 9, 1152, 60, 0xa0000));
  // Each affine row takes 1152 × 2 = 2304 = 0x900 bytes, stacked down from the limit: 0xe8000 −
  // 0x900 = 0xe7700 and 0xe7700 − 0x900 = 0xe6e00. Their tensor ids 61 and 62 follow the inputs.
  EXPECT_THAT(plan->affine, ElementsAre(shard(60, 0, 1, 1152, 61, 0xe6e00), shard(60, 1, 1, 1152, 62, 0xe7700)));
  ASSERT_EQ(plan->output.size(), 61u);
  // Outputs take tensors 63..123 and sit right after their input. A full shard is 12 × 1152 × 2 =
  // 0x6c00 bytes, so its output is at 0xa0000 + 0x6c00 = 0xa6c00. The 9-row shard is 0x5100 bytes.
  EXPECT_EQ(plan->output[0], shard(0, 0, 12, 1152, 63, 0xa6c00));
  EXPECT_EQ(plan->output[60], shard(60, 720, 9, 1152, 123, 0xa5100));
  for (const RowShardPlacement& output : plan->output) EXPECT_EQ(output.address % 8, 0u);

  const Schedule& schedule = plan->schedule;
  ASSERT_EQ(schedule.phases.size(), 2u);
  const auto& transfers = exchange_at(schedule, 0).transfers;
  // The 60 tiles other than the owner each receive both rows, which makes 120 transfers. The first
  // two go to tile 0.
  ASSERT_EQ(transfers.size(), 120u);
  EXPECT_EQ(transfers[0], (Transfer{60, 0, TensorId{61}, 2304}));
  EXPECT_EQ(transfers[1], (Transfer{60, 0, TensorId{62}, 2304}));
  const auto& commands = compute_at(schedule, 1).commands;
  ASSERT_EQ(commands.size(), 61u);
  // Arguments are rows, columns and the Q30 epsilon. The inputs are the shard and the first affine
  // tensor.
  EXPECT_EQ(commands[60],
            (KernelCommand{
                .tile = 60,
                .output = TensorId{123},
                .inputs = {TensorId{60}, TensorId{61}},
                .arguments = {9, 1152, 1074},
                .specialization = SpecializationKey{"layer_norm_affine_f16", {9, 1152}, 6, "normalize", 8},
                .metadata = KernelMetadata{{"columns", "1152"}, {"row_start", "720"}, {"rows", "9"}},
            }));
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// The storage of an ended tensor is free again: the output takes its place, while the pair, live
// for the whole program, goes to the top of the window.
TEST(AppendAffineLayerNorm, ReusesTheStorageOfAnEndedTensor) {
  Schedule schedule;
  schedule.tile_count = 1;
  // The existing exchange phase is phase 0, so the appended exchange and compute phases become 1
  // and 2.
  schedule.phases = {Phase::Exchange{}};
  schedule.allocations = {home(0, 0, 0xa0000, 128), home(1, 0, 0xb0000, 128)};
  // Ending tensor 0 frees its 128 bytes at 0xa0000 for later phases.
  ASSERT_THAT(end_tensor_lifetimes(schedule, std::array{TensorId{0}}), Succeeds());
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 16, 1, 0xb0000)};

  // The 192-byte window [0xa0000, 0xa00c0) holds exactly the 128-byte output plus two 32-byte
  // affine rows.
  auto appended = append_affine_layer_norm_f16(schedule, input, {0xa0000, 0xa00c0, EPSILON});

  ASSERT_THAT(appended, Succeeds());
  // The pair fills the top 64 bytes: 0xa00c0 − 0x40 = 0xa0080, with the second row 0x20 higher.
  EXPECT_THAT(appended->affine, ElementsAre(shard(0, 0, 1, 16, 2, 0xa0080), shard(0, 1, 1, 16, 3, 0xa00a0)));
  EXPECT_THAT(appended->output, ElementsAre(shard(0, 0, 4, 16, 4, 0xa0000)));
  ASSERT_EQ(schedule.phases.size(), 3u);
  // With one tile there is no other tile to receive the pair, so the exchange is empty.
  EXPECT_TRUE(exchange_at(schedule, 1).transfers.empty());
  EXPECT_EQ(compute_at(schedule, 2).op, OpId{2});
  EXPECT_EQ(compute_at(schedule, 2).commands.at(0).arguments, (std::vector<std::uint32_t>{4, 16, 1074}));
  // The output lives from compute phase 2 to the end, in the bytes tensor 0 gave up.
  EXPECT_EQ(schedule.allocations.back(), home(4, 0, 0xa0000, 128, 2));
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// Every tile other than the owner gets the pair once, however many shards it holds.
TEST(AppendAffineLayerNorm, SendsThePairOncePerTile) {
  // Tile 0 holds 64 bytes and tile 1 holds 128 in two shards. Tile 2 holds 64 plus the 64-byte
  // tensor 5 added below. Tile 0 therefore holds least and owns the pair.
  const std::vector<RowShardPlacement> input = {shard(0, 0, 2, 16, 1, 0xa0000), shard(1, 2, 2, 16, 2, 0xa0000),
                                                shard(1, 4, 2, 16, 3, 0xa1000), shard(2, 6, 2, 16, 4, 0xa0000)};
  Schedule schedule = holding(input, 3);
  schedule.allocations.push_back(home(5, 2, 0xa2000, 64));

  auto appended = append_affine_layer_norm_f16(schedule, input, {0xa0000, 0xe8000, EPSILON});

  ASSERT_THAT(appended, Succeeds());
  EXPECT_EQ(appended->affine[0].tile, 0);
  // Tile 1 holds two shards but still receives one transfer per affine row.
  EXPECT_THAT(exchange_at(schedule, 0).transfers,
              ElementsAre(Transfer{0, 1, TensorId{6}, 32}, Transfer{0, 1, TensorId{7}, 32},
                          Transfer{0, 2, TensorId{6}, 32}, Transfer{0, 2, TensorId{7}, 32}));
  std::vector<Allocation> staged;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.staging() != nullptr) staged.push_back(allocation);
  }
  // On each receiving tile the two 32-byte rows are staged back to back from 0x50000 in exchange
  // phase 0.
  EXPECT_THAT(staged, ElementsAre(staging(6, 1, 0x50000, 32, 0), staging(7, 1, 0x50020, 32, 0),
                                  staging(6, 2, 0x50000, 32, 0), staging(7, 2, 0x50020, 32, 0)));
  // Tile 1's two outputs must get separate storage even though its inputs share one tile.
  EXPECT_NE(appended->output[1].address, appended->output[2].address);
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// The staged pair fills the exchange window from its base: 8192 columns fill it exactly.
TEST(AppendAffineLayerNorm, TheStagedPairMustFitTheExchangeWindow) {
  // Tile 0 owns the pair, holding 1 row against 2. Two rows of 8192 × 2 bytes take 32768 bytes,
  // exactly the exchange window [0x50000, 0x58000). 8208 columns need 32832 and do not fit.
  for (const std::uint16_t columns : {std::uint16_t{8192}, std::uint16_t{8208}}) {
    SCOPED_TRACE(columns);
    const std::vector<RowShardPlacement> input = {shard(0, 0, 1, columns, 1, 0xa0000),
                                                  shard(1, 1, 2, columns, 2, 0xa0000)};
    Schedule schedule = holding(input, 2);
    auto appended = append_affine_layer_norm_f16(schedule, input, {0xa0000, 0xe8000, EPSILON});
    if (columns > 8192) {
      EXPECT_THAT(
          appended,
          FailsWith("invalid graph: appended FP16 affine layer norm width 8208 does not fit the exchange window"));
      // The rejected append must leave a schedule equal to a freshly built one.
      EXPECT_EQ(schedule, holding(input, 2));
      continue;
    }
    ASSERT_THAT(appended, Succeeds());
    // The second staged row on tile 1 starts at 0x50000 + 16384 and ends exactly at 0x58000.
    EXPECT_EQ(schedule.allocations[6], staging(4, 1, 0x50000 + 16384, 16384, 0));
    EXPECT_TRUE(IsWellFormed(schedule));
    EXPECT_TRUE(LowersOnK318(schedule));
  }
}

// The kernel reads its input in the layer norm's phase even if the caller ended it just before;
// the input is kept live through that phase.
TEST(AppendAffineLayerNorm, NeverPlacesAnOutputOverItsInput) {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases = {Phase::Exchange{}};
  // Tensor 1 lives only in phase 0, which is the schedule's last phase, so the append accepts it
  // as input.
  schedule.allocations = {home(1, 0, 0xa0000, 128, 0, 1)};
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 16, 1, 0xa0000)};

  // The 512-byte window holds the 128-byte input at its base.
  auto appended = append_affine_layer_norm_f16(schedule, input, {0xa0000, 0xa0200, EPSILON});

  ASSERT_THAT(appended, Succeeds());
  // The pair sits at the top of the window: 0xa0200 − 0x40 = 0xa01c0.
  EXPECT_EQ(appended->affine[0].address, 0xa01c0u);
  // The output starts after the input's 128 bytes, not on top of them.
  EXPECT_EQ(appended->output[0].address, 0xa0080u);
  // The input's lifetime grows from [0, 1) to [0, 3) so it covers the appended compute phase 2.
  EXPECT_EQ(schedule.allocations[0], home(1, 0, 0xa0000, 128, 0, 3));
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

// An input ended before the schedule's last phase, or whose bytes another tensor holds from then
// on, may hold other data by the time the kernel reads it.
TEST(AppendAffineLayerNorm, RefusesInputWhoseStorageHasEnded) {
  struct Case {
    const char* name;
    std::vector<Allocation> allocations;
  };
  // With two existing phases, the appended compute phase is 3. In the first case the input ends
  // after phase 0, before the last phase 1. In the second, tensor 5 takes bytes 0xa0040 onward,
  // inside the input's 128 bytes, from phase 2.
  const Case cases[] = {
      {"ended a phase earlier", {home(1, 0, 0xa0000, 128, 0, 1)}},
      {"bytes taken from the end on", {home(1, 0, 0xa0000, 128, 0, 2), home(5, 0, 0xa0040, 64, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule;
    schedule.tile_count = 1;
    schedule.phases = {Phase::Exchange{}, Phase::Exchange{}};
    schedule.allocations = c.allocations;
    const Schedule before = schedule;
    EXPECT_THAT(
        append_affine_layer_norm_f16(schedule, std::array{shard(0, 0, 4, 16, 1, 0xa0000)}, {0xa0000, 0xa0200, EPSILON}),
        FailsWith("invalid graph: tensor 1 on tile 0 is not live at phase 3, where the append reads it"));
    // Both refusals leave the schedule untouched.
    EXPECT_EQ(schedule, before);
  }
}

TEST(AppendAffineLayerNorm, PlacesThePairInItsOwnArenas) {
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 16, 1, 0xa0000)};
  Schedule schedule = holding(input, 1);
  // The pair goes to the top of this arena: 0xc1000 − 0x40 = 0xc0fc0.
  const std::array arenas = {MemoryArena{0xc0000, 0xc1000}};

  auto appended = append_affine_layer_norm_f16_in_arenas(schedule, input, {0xb0000, 0xb1000, EPSILON}, arenas);

  ASSERT_THAT(appended, Succeeds());
  EXPECT_EQ(appended->affine[0].address, 0xc0fc0u);
  // The output still starts at the config window's base, outside the pair's arena.
  EXPECT_EQ(appended->output[0].address, 0xb0000u);
  EXPECT_TRUE(IsWellFormed(schedule));
}

// An allocation naming a tile the schedule does not have takes part in no per-tile measure.
TEST(AppendAffineLayerNorm, LooksPastAllocationsOnTilesOutsideTheSchedule) {
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 16, 1, 0xa0000), shard(1, 4, 4, 16, 2, 0xa0000)};
  Schedule schedule = holding(input, 2);
  // The 4096 bytes on tile 7 would outweigh either real tile. Tiles 0 and 1 hold 128 bytes each,
  // and tile 0 is expected to own the pair.
  schedule.allocations.push_back(home(3, 7, 0xa0000, 4096));

  auto appended = append_affine_layer_norm_f16(schedule, input, {0xa0000, 0xe8000, EPSILON});

  ASSERT_THAT(appended, Succeeds());
  EXPECT_EQ(appended->affine[0].tile, 0);
}

TEST(AppendAffineLayerNorm, AFailedOutputPlacementKeepsThePairButAppendsNoPhase) {
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 16, 1, 0xb0000)};
  Schedule schedule = holding(input, 1);

  // The 64-byte window fits only the pair, two 32-byte rows at 0xa0000 and 0xa0020, so the
  // 128-byte output has nowhere to go.
  EXPECT_THAT(append_affine_layer_norm_f16(schedule, input, {0xa0000, 0xa0040, EPSILON}),
              FailsWith("SRAM allocation failed: no arena can hold a 128-byte SRAM allocation"));

  EXPECT_TRUE(schedule.phases.empty());
  // The pair's home allocations stay after the failure, while the phase list is left empty.
  EXPECT_THAT(schedule.allocations,
              ElementsAre(home(1, 0, 0xb0000, 128), home(2, 0, 0xa0000, 32), home(3, 0, 0xa0020, 32)));
}

TEST(AppendAffineLayerNorm, RejectsIncompatibleShardsWindowsAndEpsilonsWithoutChangingTheSchedule) {
  const RowShardPlacement good = shard(0, 0, 4, 16, 1, 0xa0000);
  const AppendAffineLayerNormConfig window{0xb0000, 0xe8000, EPSILON};
  // Every case starts from a copy of this base: tensor 1 (4 × 16) on tile 0 and tensor 2 (4 × 32)
  // on tile 1.
  Schedule base = holding({good, shard(1, 4, 4, 32, 2, 0xa0000)}, 2);
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> input;
    AppendAffineLayerNormConfig config;
    const char* error;
  };
  // Shard faults: an empty list, zero or non-16-multiple width, mixed widths 16 and 32, tile 2
  // with only 2 tiles, and an unaligned address. 1e-3 converts to Q30 but is still refused. The
  // last three compare against tensor 1's home at 0xa0000 of 128 bytes: 0xa0040 is not that
  // address, 5 rows need 160 bytes, and tile 1 holds tensor 2 only.
  const Case cases[] = {
      {"no shards", {}, window, INCOMPATIBLE},
      {"no columns", {shard(0, 0, 4, 0, 1, 0xa0000)}, window, INCOMPATIBLE},
      {"columns not a multiple of 16", {shard(0, 0, 4, 24, 1, 0xa0000)}, window, INCOMPATIBLE},
      {"mixed widths", {good, shard(1, 4, 4, 32, 2, 0xa0000)}, window, INCOMPATIBLE},
      {"no rows",
       {good, shard(0, 4, 0, 16, 1, 0xa0000)},
       window,
       "invalid graph: appended FP16 affine layer norm shard at row 4 on tile 0 is empty"},
      {"tile outside the schedule", {shard(2, 0, 4, 16, 1, 0xa0000)}, window, INCOMPATIBLE},
      {"misaligned shard", {shard(0, 0, 4, 16, 1, 0xa0004)}, window, INCOMPATIBLE},
      {"misaligned window", {good}, {0xb0004, 0xe8000, EPSILON}, INCOMPATIBLE},
      {"empty window", {good}, {0xb0000, 0xb0000, EPSILON}, INCOMPATIBLE},
      {"zero epsilon", {good}, {0xb0000, 0xe8000, bits(0.0f)}, INCOMPATIBLE},
      {"negative epsilon", {good}, {0xb0000, 0xe8000, bits(-1e-6f)}, INCOMPATIBLE},
      {"infinite epsilon", {good}, {0xb0000, 0xe8000, bits(std::numeric_limits<float>::infinity())}, INCOMPATIBLE},
      {"NaN epsilon", {good}, {0xb0000, 0xe8000, bits(std::numeric_limits<float>::quiet_NaN())}, INCOMPATIBLE},
      {"epsilon of 1e-3", {good}, {0xb0000, 0xe8000, bits(1e-3f)}, INCOMPATIBLE},
      {"window over the exchange window",
       {good},
       {0x50000, 0x60000, EPSILON},
       "invalid graph: FP16 affine layer norm data window overlaps the exchange window"},
      {"shard not at its home address",
       {shard(0, 0, 2, 16, 1, 0xa0040)},
       window,
       "invalid graph: appended FP16 affine layer norm shard of tensor 1 on tile 0 is not at its tensor's home "
       "address"},
      {"shard larger than its allocation",
       {shard(0, 0, 5, 16, 1, 0xa0000)},
       window,
       "invalid graph: appended FP16 affine layer norm shard of tensor 1 on tile 0 does not fit its home allocation"},
      {"shard without home storage",
       {shard(1, 0, 4, 16, 1, 0xa0000)},
       window,
       "invalid graph: appended FP16 affine layer norm shard of tensor 1 has no home allocation on tile 1"},
  };
  // Under a policy of its own the config's window is only checked, so each fault shows alone.
  MemoryPolicy policy;
  policy.resident = {MemoryArena{0xb0000, 0xe8000}};
  // Transient storage gets the same range as resident storage, so neither arena adds a fault of
  // its own.
  policy.transient = policy.resident;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = base;
    EXPECT_THAT(append_affine_layer_norm_f16_with_memory_policy(schedule, c.input, c.config, policy),
                FailsWith(c.error));
    // Equality with the base shows that a rejection changes nothing.
    EXPECT_EQ(schedule, base);
  }
}

// The plain forms make the window the policy's arena, so a window the policy cannot hold (empty,
// or reaching into the exchange window) fails its validation.
TEST(AppendAffineLayerNorm, ValidatesTheMemoryPolicyFirst) {
  const std::vector<RowShardPlacement> input = {shard(0, 0, 4, 16, 1, 0xa0000)};
  Schedule schedule = holding(input, 1);
  MemoryPolicy policy;
  // Only the resident arena is set and transient is left default, while the config window equals
  // the resident arena.
  policy.resident = {MemoryArena{0xb0000, 0xb1000}};
  const char* invalid = "SRAM allocation failed: invalid tile-memory policy";

  EXPECT_THAT(append_affine_layer_norm_f16_with_memory_policy(schedule, input, {0xb0000, 0xb1000, EPSILON}, policy),
              FailsWith(invalid));
  // An empty window gives an empty arena, which fails the same policy validation.
  EXPECT_THAT(append_affine_layer_norm_f16(schedule, input, {0xb0000, 0xb0000, EPSILON}), FailsWith(invalid));
  EXPECT_THAT(
      append_affine_layer_norm_f16(schedule, input, {0x50000, 0x60000, EPSILON}),
      FailsWith("SRAM allocation failed: tile-memory policy resident arena 0 [0x50000, 0x60000) reaches into the "
                "exchange window [0x50000, 0x58000)"));
  // None of the three failures changes the schedule.
  EXPECT_EQ(schedule, holding(input, 1));
}

TEST(PlanAffineLayerNorm, RejectsShapesThatDoNotFit) {
  const AffineLayerNormConfig good{729, 1152, 12, 1472, 0xa0000, 0xe8000, EPSILON};
  const char* dimensions =
      "invalid graph: FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and aligned "
      "SRAM";
  struct Case {
    const char* name;
    AffineLayerNormConfig config;
    const char* error;
  };
  const auto with = [&](auto change) {
    AffineLayerNormConfig config = good;
    change(config);
    return config;
  };
  // 61 shards need 61 tiles, so 60 is too few. A 0x1000 = 4096-byte window cannot hold a 12 × 1152
  // × 2 = 27648-byte shard. One shard of 65535 × 65520 × 2 ≈ 8.6e9 bytes is past 2^32 and is
  // reported as exceeding the limit. Base 0x4f000 puts the window across 0x50000.
  const Case cases[] = {
      {"no rows", with([](auto& c) { c.rows = 0; }), dimensions},
      {"columns not a multiple of 16", with([](auto& c) { c.columns = 1160; }), dimensions},
      {"no row block", with([](auto& c) { c.row_block_dimension = 0; }), dimensions},
      {"no tiles", with([](auto& c) { c.tile_count = 0; }), dimensions},
      {"empty window", with([](auto& c) { c.data_limit = c.data_base; }), dimensions},
      {"misaligned window", with([](auto& c) { c.data_base = 0xa0004; }), dimensions},
      {"window over the exchange window", with([](auto& c) { c.data_base = 0x4f000; }),
       "invalid graph: FP16 affine layer norm data window overlaps the exchange window"},
      {"too few tiles", with([](auto& c) { c.tile_count = 60; }),
       "invalid graph: FP16 affine layer norm needs 61 tiles for its row shards but only 60 are available"},
      {"window smaller than a shard", with([](auto& c) { c.data_limit = 0xa1000; }),
       "SRAM allocation failed: FP16 affine layer norm shard 0 exceeds 0xa1000"},
      {"shard beyond 32 bits",
       {65535, 65520, 65535, 1, 0xa0000, 0xe8000, EPSILON},
       "SRAM allocation failed: FP16 affine layer norm shard 0 exceeds 0xe8000"},
      {"epsilon outside the kernel's range", with([](auto& c) { c.epsilon_bits = bits(1e-3f); }), INCOMPATIBLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(plan_affine_layer_norm_f16(c.config), FailsWith(c.error));
  }
}

}  // namespace
}  // namespace vek::compiler
