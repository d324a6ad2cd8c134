/*
 * Tests how row-sharded FlashAttention is composed onto an existing schedule: A16 query, key and
 * value bands are packed into per-head slices, the plan's storage is relocated into a data window,
 * and outputs are gathered back into row bands. The helpers build a schedule whose home
 * allocations hold each shard for the whole schedule. The tests then run the append functions and
 * check tensor numbering, addresses, phase counts, staging placement, liveness and the exact error
 * text. Failure cases usually copy the schedule first and compare it afterwards, so a rejected
 * append must leave it untouched unless a test says earlier pack phases stay. Successful cases
 * mostly finish with IsWellFormed and LowersOnK318.
 */
#include "vek/compiler/attention_composition.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"

namespace vek::compiler {
namespace {

using ::testing::ElementsAre;
using testing::IsWellFormed;
using testing::LowersOnK318;
using ::testing::UnorderedElementsAre;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// A size_t copy of LIVE_TO_END, so expected Allocation literals can mark storage that stays live
// to the schedule's end.
constexpr std::size_t END = LIVE_TO_END;

// An A16 band's bytes: whole panels of 16 columns.
std::uint32_t band_bytes(std::uint16_t rows, std::uint16_t columns) {
  // Columns are rounded up to a multiple of 16 before multiplying by rows and 2 bytes. For
  // example, 6 rows of 88 columns give (88 + 15) / 16 = 6 panels, so 96 columns and 6 × 96 × 2 =
  // 1152 bytes; 5 rows give 960.
  return std::uint32_t{rows} * ((columns + 15u) / 16u * 16u) * 2u;
}

// Fields go in RowShardPlacement order: tile, row_start, rows, columns, tensor, address. The
// default address puts every example band at 0x90000 on its own tile.
RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows, std::uint16_t columns,
                        std::size_t tensor, std::uint32_t address = 0x90000) {
  return RowShardPlacement{tile, row_start, rows, columns, TensorId{tensor}, address};
}

// A schedule of `tile_count` tiles holding each shard in a home allocation live throughout.
Schedule holding(std::uint16_t tile_count, const std::vector<RowShardPlacement>& shards) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (const RowShardPlacement& band : shards) {
    // Only the first band of each tensor gets an allocation, sized from that band, so bands
    // sharing one tensor are backed by a single home.
    const bool seen = std::any_of(schedule.allocations.begin(), schedule.allocations.end(),
                                  [&](const Allocation& a) { return a.tensor == band.tensor; });
    if (seen) continue;
    // The home runs from phase 0 to END, so any phase an append adds finds the shard live unless a
    // test shortens it.
    schedule.allocations.push_back(Allocation{band.tensor, band.tile, band.address, band_bytes(band.rows, band.columns),
                                              0, END, AllocationKind::Home{}});
  }
  return schedule;
}

FlashAttentionConfig config_of(std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads, std::uint16_t tiles) {
  // Batch is fixed at 1 and the data window at 0xa0000..0xe8000. query_sequence_length keeps its
  // default, so tests needing a different query length set it afterwards.
  return FlashAttentionConfig{.batch_size = 1,
                              .sequence_length = sequence,
                              .hidden_size = hidden,
                              .attention_heads = heads,
                              .tile_count = tiles,
                              .data_base = 0xa0000,
                              .data_limit = 0xe8000};
}

// The worked example: 17 rows of 88 columns (4 heads of 22) in bands of 6, 6 and 5 rows on tiles
// 0 to 2, serving as query, key and value at once.
std::vector<RowShardPlacement> example_shards() {
  // The bands cover rows 0..5, 6..11 and 12..16, so 17 rows in all. Each band is its own tensor 0,
  // 1 or 2 on tile 0, 1 or 2.
  return {shard(0, 0, 6, 88, 0), shard(1, 6, 6, 88, 1), shard(2, 12, 5, 88, 2)};
}

// The 32 tiles match the tile count that holding(32, ...) gives the schedule, which the append
// compares against.
FlashAttentionConfig example_config() { return config_of(17, 88, 4, 32); }

struct Composed {
  Schedule schedule;
  FlashAttentionPlan plan;
};

// Each leading empty exchange phase shifts every phase number the append creates by one.
Composed compose_example(std::size_t leading_phases = 0) {
  Composed composed{holding(32, example_shards()), {}};
  for (std::size_t phase = 0; phase < leading_phases; ++phase) composed.schedule.phases.push_back(Phase::Exchange{});
  const auto shards = example_shards();
  auto plan = append_flash_attention_from_a16_qkv(composed.schedule, shards, shards, shards, example_config());
  // A helper returning a value cannot ASSERT. On failure the plan stays default-built, and the
  // caller's own checks fail.
  EXPECT_THAT(plan, Succeeds());
  if (plan) composed.plan = std::move(*plan);
  return composed;
}

// Matches are kept in schedule order, which the tests that compare staged addresses in sequence
// depend on.
std::vector<Allocation> allocations_where(const Schedule& schedule, auto predicate) {
  std::vector<Allocation> found;
  std::copy_if(schedule.allocations.begin(), schedule.allocations.end(), std::back_inserter(found), predicate);
  return found;
}

const Allocation& home_of(const Schedule& schedule, TensorId tensor) {
  // The find_if result is dereferenced without a check, so callers must pass a tensor that has a
  // home allocation.
  return *std::find_if(schedule.allocations.begin(), schedule.allocations.end(),
                       [&](const Allocation& a) { return a.tensor == tensor && a.kind.is_home(); });
}

TEST(AttentionComposition, PlansTheWorkedExample) {
  const Composed composed = compose_example();
  const FlashAttentionPlan& plan = composed.plan;
  // 88 hidden columns over 4 heads give 22 columns per head. That is padded to 32, two 16-column
  // panels.
  EXPECT_EQ(plan.head_dimension, 22);
  EXPECT_EQ(plan.padded_head_dimension, 32);
  EXPECT_EQ(plan.query_block_rows, 6);
  EXPECT_EQ(plan.key_block_rows, 6);
  EXPECT_EQ(plan.key_block_columns, 16);
  // 4 heads × 3 query blocks (rows 6, 6 and 5) give 12 tasks.
  ASSERT_EQ(plan.tasks.size(), 12u);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    const int block = task.query_row_start / 6;
    // Tasks fill tiles 0..11 head by head. For example, head 2 with query rows from 12 is block 2,
    // so tile 3 × 2 + 2 = 8.
    EXPECT_EQ(task.tile, 3 * task.head + block) << task;
    EXPECT_EQ(task.scores_address, 0x80000u) << task;
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    EXPECT_EQ(block.tile, 3 * block.head + block.key_row_start / 6) << block;
  }

  const AttentionTaskPlacement& first = plan.tasks[0];
  const AttentionKeyValuePlacement& first_block = plan.key_values[0];
  // The first key and value blocks sit 0x400 bytes apart at the window base, in either order.
  EXPECT_THAT((std::vector{first_block.key_address, first_block.value_address}),
              UnorderedElementsAre(0xa0000u, 0xa0400u));
  // The remaining offsets follow in sequence. The query is 0x240 = 576 bytes after the
  // accumulator, the output 0x180 = 384 after the query, and the weights 0x108 = 264 after the
  // output.
  EXPECT_EQ(first.accumulator_address, 0xa0800u);
  EXPECT_EQ(first.query_address, 0xa0a40u);
  EXPECT_EQ(first.output_address, 0xa0bc0u);
  EXPECT_EQ(first.weights_address, 0xa0cc8u);
  // The query tensor's home was relocated to the plan's query address, so the composed schedule
  // and the plan agree.
  EXPECT_EQ(home_of(composed.schedule, first.query).address, 0xa0a40u);
  // The plan's own schedule has handed its phases to the composed schedule and carries no peak
  // SRAM figures.
  EXPECT_TRUE(plan.schedule.phases.empty());
  EXPECT_TRUE(plan.schedule.peak_sram.empty());
  EXPECT_TRUE(composed.schedule.peak_sram.empty());

  std::set<std::size_t> plan_tensors;
  for (const Allocation& allocation : composed.schedule.allocations) {
    // Plan tensors are renumbered to follow the three shard tensors. They run from 3 to 86, which
    // is 84 tensors, with the first query at 3 and the last value at 86.
    if (allocation.tensor.value >= 3 && allocation.tensor.value <= 86) plan_tensors.insert(allocation.tensor.value);
  }
  EXPECT_EQ(plan_tensors.size(), 84u);
  EXPECT_EQ(first.query, TensorId{3});
  EXPECT_EQ(plan.key_values.back().value_tensor, TensorId{86});

  // Three packs of one exchange and one compute phase each give 6 phases, followed by 16 attention
  // phases.
  ASSERT_EQ(composed.schedule.phases.size(), 6u + 16u);
  // The pack commands read the aliases 87 to 98 (query), 99 to 110 (key), 111 to 122 (value).
  const struct {
    std::size_t phase;
    const char* operation;
    std::size_t first_alias;
  } packs[] = {
      {1, "attention_pack_query_f16", 87}, {3, "attention_pack_key_f16", 99}, {5, "attention_pack_value_f16", 111}};
  for (const auto& pack : packs) {
    SCOPED_TRACE(pack.operation);
    const auto& commands = composed.schedule.phases[pack.phase].compute()->commands;
    ASSERT_EQ(commands.size(), 12u);
    for (std::size_t index = 0; index < commands.size(); ++index) {
      EXPECT_EQ(commands[index].specialization->operation, pack.operation);
      // Each pack command names its alias as both inputs.
      EXPECT_EQ(commands[index].inputs,
                (std::vector{TensorId{pack.first_alias + index}, TensorId{pack.first_alias + index}}));
    }
    // Head 0's tasks are on tiles 0..2, where the bands already are. Only heads 1 to 3 need their
    // three blocks sent, so 3 × 3 = 9 transfers.
    EXPECT_EQ(composed.schedule.phases[pack.phase - 1].exchange()->transfers.size(), 9u);  // head 0 is read in place
  }
  EXPECT_TRUE(IsWellFormed(composed.schedule));
  EXPECT_TRUE(LowersOnK318(composed.schedule));
}

TEST(AttentionComposition, SlicesCoverTheWholePanelsOfAHead) {
  const Composed composed = compose_example();
  const auto& commands = composed.schedule.phases[1].compute()->commands;
  // Head h covers columns 22h..22h+21, and its slice spans the 16-column panels holding them. Each
  // panel of 6 rows is 192 bytes. Head 2 starts at panel 2, so 0x90000 + 2 × 192 = 0x90180, and
  // takes 3 panels = 576 bytes. Head 3 starts at panel 4, so 0x90300, and takes 384 bytes. In each
  // case the third argument equals the head's first column minus its first panel's column: 0, 44 −
  // 32 = 12 and 66 − 64 = 2.
  const struct {
    std::uint16_t head;
    std::uint32_t address;
    std::uint32_t bytes;
    std::vector<std::uint32_t> arguments;
  } cases[] = {
      {0, 0x90000, 384, {6, 32, 0}},
      {2, 0x90180, 576, {6, 48, 12}},  // columns 44..65: panels 2 to 4
      {3, 0x90300, 384, {6, 32, 2}},   // columns 66..87: panels 4 and 5
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << "head " << test.head);
    // The task of head h for the first query block is task 3h.
    const KernelCommand& command = commands[3 * test.head];
    EXPECT_EQ(command.arguments, test.arguments);
    EXPECT_EQ(command.specialization->shape, (std::vector<std::size_t>{6, 22}));
    EXPECT_EQ(command.specialization->role, "head-" + std::to_string(test.head) + "-rows-0");
    const Allocation& alias = home_of(composed.schedule, command.inputs[0]);
    // The slice is a home alias on tile 0, live from 0 to END, inside band tensor 0's storage at
    // the panel offset.
    EXPECT_EQ(alias, (Allocation{command.inputs[0], 0, test.address, test.bytes, 0, END, AllocationKind::Home{}}));
  }
}

TEST(AttentionComposition, GathersTheWorkedExample) {
  Composed composed = compose_example();
  auto output = append_flash_attention_to_a16_row_shards(composed.schedule, composed.plan, 0xc0000, 0xe8000);
  ASSERT_THAT(output, Succeeds());
  // The output bands keep the input cuts, each at 0xc0000 on tiles 0..2. Their tensors 123, 128
  // and 133 are five apart.
  EXPECT_THAT(*output, ElementsAre(shard(0, 0, 6, 88, 123, 0xc0000), shard(1, 6, 6, 88, 128, 0xc0000),
                                   shard(2, 12, 5, 88, 133, 0xc0000)));
  // The 22 composed phases plus the gather's exchange and compute give 24. The last compute's op
  // id equals its phase index, 23.
  ASSERT_EQ(composed.schedule.phases.size(), 24u);
  EXPECT_EQ(composed.schedule.phases[23].compute()->op, OpId{23});

  const auto staged_on_tile_0 = allocations_where(composed.schedule, [](const Allocation& a) {
    return a.tile == 0 && a.kind == AllocationKind{AllocationKind::ExchangeStaging{22}};
  });
  std::vector<std::uint32_t> addresses;
  // Each staged slice is 6 rows × 22 columns × 2 = 264 bytes, the head's unpadded width.
  for (const Allocation& staged : staged_on_tile_0) {
    EXPECT_EQ(staged.size, 264u);
    addresses.push_back(staged.address);
  }
  // The three slices follow one another 0x108 = 264 bytes apart, starting 264 bytes above 0x50000.
  EXPECT_THAT(addresses, ElementsAre(0x50108u, 0x50210u, 0x50318u));

  // The output bands are A16: 6 rows of 88 columns take whole panels, 6 × 96 × 2 bytes.
  EXPECT_EQ(home_of(composed.schedule, TensorId{123}),
            (Allocation{TensorId{123}, 0, 0xc0000, 1152, 23, END, AllocationKind::Home{}}));
  EXPECT_EQ(home_of(composed.schedule, TensorId{133}).size, 960u);
  EXPECT_TRUE(IsWellFormed(composed.schedule));
  EXPECT_TRUE(LowersOnK318(composed.schedule));
}

TEST(AttentionGather, PlacesEachBandClearOfWhatItsTileHoldsLive) {
  // Tile 1 keeps 0x100 bytes live at the window's base, so its band goes above them; tile 2's
  // window is full, and the failure names the tile's free bytes as the allocators do.
  Composed composed = compose_example();
  Schedule schedule = composed.schedule;
  // Tensor 900 takes 0x100 bytes on tile 1 at the window's base, live for the whole schedule.
  schedule.allocations.push_back(Allocation{TensorId{900}, 1, 0xc0000, 0x100, 0, END, AllocationKind::Home{}});
  auto output = append_flash_attention_to_a16_row_shards(schedule, composed.plan, 0xc0000, 0xe8000);
  ASSERT_THAT(output, Succeeds());
  // Fresh tensors follow the highest one held, here the blocker's.
  EXPECT_THAT(*output, ElementsAre(shard(0, 0, 6, 88, 901, 0xc0000), shard(1, 6, 6, 88, 906, 0xc0100),
                                   shard(2, 12, 5, 88, 911, 0xc0000)));
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));

  // This runs on composed.schedule, not the copy holding tensor 900. The 0x28000 bytes equal
  // 0xe8000 − 0xc0000 = 163840, filling tile 2's whole window, hence the 0-byte gap.
  composed.schedule.allocations.push_back(
      Allocation{TensorId{901}, 2, 0xc0000, 0x28000, 0, END, AllocationKind::Home{}});
  EXPECT_THAT(append_flash_attention_to_a16_row_shards(composed.schedule, composed.plan, 0xc0000, 0xe8000),
              FailsWith("SRAM allocation failed: no 960-byte region for tile 2 in 0xc0000..0xe8000: 163840 live "
                        "bytes, 0-byte largest gap"));
}

TEST(AttentionComposition, PlanStorageIsLiveWhileThePackPhasesWriteIt) {
  // Two phases in front: pack phases 2 to 7, attention 8 to 23, gather 24 and 25.
  Composed composed = compose_example(2);
  const AttentionTaskPlacement& task = composed.plan.tasks[0];
  const AttentionKeyValuePlacement& block = composed.plan.key_values[0];
  for (const TensorId tensor : {task.query, task.accumulator, task.scores, task.weights, block.key_tensor}) {
    const Allocation& home = home_of(composed.schedule, tensor);
    // Plan storage becomes live at the first pack phase, 2, and ends at 24, one past the last
    // attention phase.
    EXPECT_EQ(home.live_from, 2u) << home;
    EXPECT_EQ(home.live_until, 24u) << home;
  }
  // Outputs are written from the last attention phase on and kept live to END, so nothing appended
  // later may reuse them before the gather.
  EXPECT_EQ(home_of(composed.schedule, task.output).live_from, 23u);
  EXPECT_EQ(home_of(composed.schedule, task.output).live_until, END);  // until gathered
  // Phase 5 is the key pack's compute (2 leading + 3). Its alias becomes live at 4, the key pack's
  // exchange.
  const TensorId key_alias = composed.schedule.phases[5].compute()->commands[0].inputs[0];
  EXPECT_EQ(home_of(composed.schedule, key_alias).live_from, 4u);
  EXPECT_EQ(home_of(composed.schedule, key_alias).live_until, END);

  ASSERT_THAT(append_flash_attention_to_a16_row_shards(composed.schedule, composed.plan, 0xc0000, 0xe8000), Succeeds());
  // The gather appends phases 24 and 25, and the output's end is cut to 26, one past the gather's
  // compute.
  EXPECT_EQ(home_of(composed.schedule, task.output).live_until, 26u);
  EXPECT_TRUE(IsWellFormed(composed.schedule));
  EXPECT_TRUE(LowersOnK318(composed.schedule));
}

TEST(AttentionComposition, OutputsSurviveUntilGathered) {
  Composed composed = compose_example();
  const FlashAttentionPlan first = composed.plan;
  // A second attention over the same shards, composed before the first is gathered, must not
  // land on the first one's outputs.
  const auto shards = example_shards();
  // The second attention is appended while the first plan's outputs are still live to END. The
  // well-formed check shows the two do not share storage.
  auto second = append_flash_attention_from_a16_qkv(composed.schedule, shards, shards, shards, example_config());
  ASSERT_THAT(second, Succeeds());
  EXPECT_TRUE(IsWellFormed(composed.schedule));

  // Gathering into the attention's own window must not place a band over an output it reads.
  auto gathered = append_flash_attention_to_a16_row_shards(composed.schedule, first, 0xa0b00, 0xe8000);
  ASSERT_THAT(gathered, Succeeds());
  const RowShardPlacement& band = (*gathered)[0];
  const AttentionTaskPlacement& task = first.tasks[0];
  // The band and output are apart when the band starts at or after the output's 264 bytes end, or
  // ends at or before the output starts.
  const bool apart = band.address >= task.output_address + 264 || band.address + 1152 <= task.output_address;
  EXPECT_TRUE(apart) << "band at 0x" << std::hex << band.address << ", output at 0x" << task.output_address;
  ASSERT_THAT(append_flash_attention_to_a16_row_shards(composed.schedule, *second, 0xc0000, 0xe8000), Succeeds());
  EXPECT_TRUE(IsWellFormed(composed.schedule));
  EXPECT_TRUE(LowersOnK318(composed.schedule));
}

// Shard 1 ended after phase 0 and tensor 50 took its bytes: no pack phase may read them.
TEST(AttentionComposition, RefusesShardsWhoseStorageHasEnded) {
  Schedule schedule = holding(32, example_shards());
  // Two leading phases make the first pack exchange phase 2.
  schedule.phases = {Phase::Exchange{}, Phase::Exchange{}};
  // Allocation 1 is tensor 1's home, since holding adds one per shard in order. Ending it at 1
  // lets tensor 50 take the same bytes on tile 1 from phase 1.
  schedule.allocations[1].live_until = 1;
  schedule.allocations.push_back(Allocation{TensorId{50}, 1, 0x90000, 0x100, 1, END, AllocationKind::Home{}});
  const Schedule before = schedule;
  const auto shards = example_shards();

  EXPECT_THAT(append_flash_attention_from_a16_qkv(schedule, shards, shards, shards, example_config()),
              FailsWith("invalid graph: tensor 1 on tile 1 is not live at phase 2, where the append reads it"));
  // The schedule is unchanged after the rejection, including the earlier ended home and tensor 50.
  EXPECT_EQ(schedule, before);

  std::size_t next_tensor = 100;
  FlashAttentionConfig config = example_config();
  // Block rows equal to the bands' 6-row cut make plan_flash_attention's query and key blocks line
  // up with the shards.
  config.query_block_rows = 6;  // the shards' cut
  config.key_block_rows = 6;
  auto plan = plan_flash_attention(config);
  ASSERT_THAT(plan, Succeeds());
  // The lower-level value pack checks the same read and rejects it for the same phase, again
  // without changing the schedule.
  EXPECT_THAT(append_attention_pack_phase(schedule, next_tensor, shards, *plan, AttentionPackKind::Value),
              FailsWith("invalid graph: tensor 1 on tile 1 is not live at phase 2, where the append reads it"));
  EXPECT_EQ(schedule, before);
}

// Outputs the caller ended before the gather may be overwritten by whatever comes next.
TEST(AttentionGather, RefusesOutputsWhoseStorageHasEnded) {
  Composed composed = compose_example();
  const AttentionTaskPlacement& task = composed.plan.tasks[0];
  // end_tensor_lifetimes ends the output's live-to-end home at phases.size(), the next phase to be
  // appended. Any live-to-end home lying inside those bytes ends there too.
  ASSERT_THAT(end_tensor_lifetimes(composed.schedule, std::array{task.output}), Succeeds());
  const Schedule before = composed.schedule;
  // The expected phase is the gather's exchange, or its compute one later when the task sits on
  // tile 0, where the first output band lands.
  const std::size_t phase = composed.schedule.phases.size() + (task.tile == 0 ? 1 : 0);

  EXPECT_THAT(
      append_flash_attention_to_a16_row_shards(composed.schedule, composed.plan, 0xc0000, 0xe8000),
      FailsWith("invalid graph: tensor " + std::to_string(task.output.value) + " on tile " + std::to_string(task.tile) +
                " is not live at phase " + std::to_string(phase) + ", where the append reads it"));
  EXPECT_EQ(composed.schedule, before);
}

TEST(AttentionComposition, RelocationSeesParentDataOutsideTheHighRegion) {
  const struct {
    const char* name;
    std::uint32_t data_base;
    std::uint32_t data_limit;
    std::uint32_t parent_address;  // a parent band on tile 0, live throughout
  } cases[] = {
      {"window below the interleaved region", 0x60000, 0x80000, 0x60000},
      {"interleaved region beyond a low window", 0x60000, 0x70000, 0x80000},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto shards = example_shards();
    Schedule schedule = holding(32, shards);
    // Tensor 3 holds 0x400 bytes on tile 0 throughout. Plan tensors therefore start at 4,
    // following the highest tensor held.
    schedule.allocations.push_back(
        Allocation{TensorId{3}, 0, test.parent_address, 0x400, 0, END, AllocationKind::Home{}});
    FlashAttentionConfig config = example_config();
    config.data_base = test.data_base;
    config.data_limit = test.data_limit;
    auto plan = append_flash_attention_from_a16_qkv(schedule, shards, shards, shards, config);
    ASSERT_THAT(plan, Succeeds());
    EXPECT_TRUE(IsWellFormed(schedule));
    EXPECT_TRUE(LowersOnK318(schedule));
    for (const Allocation& allocation : schedule.allocations) {
      // Every home on tile 0 from tensor 4 up, including slice aliases into band tensor 0, must
      // keep clear of the parent's 0x400 bytes.
      if (allocation.tile != 0 || allocation.tensor.value < 4 || !allocation.kind.is_home()) continue;
      const bool apart = allocation.address >= test.parent_address + 0x400 ||
                         allocation.address + allocation.size <= test.parent_address;
      EXPECT_TRUE(apart) << allocation;
    }
  }
}

TEST(AttentionComposition, StagesEverySliceATileReceivesApart) {
  // Query in two blocks (tasks on tiles 2h and 2h + 1), keys in three: tile 2h owns key blocks 0
  // and 2 of head h, both cut out of bands on other tiles.
  const std::vector<RowShardPlacement> query = {shard(8, 0, 9, 88, 0), shard(9, 9, 8, 88, 1)};
  const std::vector<RowShardPlacement> keys = {shard(20, 0, 6, 88, 2), shard(21, 6, 6, 88, 3), shard(22, 12, 5, 88, 4)};
  std::vector<RowShardPlacement> all = query;
  all.insert(all.end(), keys.begin(), keys.end());
  Schedule schedule = holding(32, all);
  auto plan = append_flash_attention_from_a16_qkv(schedule, query, keys, keys, example_config());
  ASSERT_THAT(plan, Succeeds());
  // Exchanges 2 and 4 belong to the key and value packs. The query pack's exchange is phase 0.
  for (const std::size_t exchange : {2u, 4u}) {
    SCOPED_TRACE(::testing::Message() << "pack exchange " << exchange);
    const auto staged = allocations_where(schedule, [&](const Allocation& a) {
      return a.tile == 0 && a.kind == AllocationKind{AllocationKind::ExchangeStaging{exchange}};
    });
    ASSERT_EQ(staged.size(), 2u);
    EXPECT_EQ(staged[0].address, 0x50000u);
    // Tile 0's two slices in one exchange sit back to back from 0x50000, with the second at the
    // first's size.
    EXPECT_EQ(staged[1].address, 0x50000u + staged[0].size);
  }
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

TEST(AttentionComposition, RejectsSlicesThatOverflowATilesExchangeWindow) {
  // 16 single-task heads on 17 tiles; 48 key blocks of 96 rows striped over the tiles, so tile 0
  // owns three, each a 15360-byte slice from tile 16: 46080 bytes do not fit 32768.
  const std::vector<RowShardPlacement> query = {shard(16, 0, 6, 1152, 0, 0x88000)};
  const std::vector<RowShardPlacement> keys = {shard(16, 0, 96, 1152, 1, 0x88000), shard(16, 96, 96, 1152, 1, 0x88000),
                                               shard(16, 192, 96, 1152, 1, 0x88000)};
  Schedule schedule;
  schedule.tile_count = 17;
  FlashAttentionConfig config = config_of(288, 1152, 16, 17);
  // Query length 6 is set apart from the 288 key rows, which are 3 bands of 96.
  config.query_sequence_length = 6;
  EXPECT_THAT(append_flash_attention_from_a16_qkv(schedule, query, keys, keys, config),
              FailsWith("SRAM allocation failed: attention pack staging exhausts tile 0 exchange window"));
}

TEST(AttentionComposition, RejectsInputsBeforeChangingTheSchedule) {
  const auto shards = example_shards();
  const auto with_config = [](auto edit) {
    FlashAttentionConfig config = example_config();
    edit(config);
    return config;
  };
  auto narrow_query = shards;
  narrow_query[1].columns = 80;
  auto shifted_value = shards;
  shifted_value[2].row_start = 11;
  auto recut_query = shards;
  // A 5, 6, 6 cut still covers 17 rows. The first 6-row query block finds no band starting at row
  // 0 with 6 rows.
  recut_query[0] = shard(0, 0, 5, 88, 0);
  recut_query[1] = shard(1, 5, 6, 88, 1);
  recut_query[2] = shard(2, 11, 6, 88, 2);
  auto outside_query = shards;
  // Tile 32 equals the tile count of 32, so the shard lies outside the schedule.
  outside_query[2].tile = 32;
  const std::vector<RowShardPlacement> none;
  const std::vector<RowShardPlacement> two(shards.begin(), shards.begin() + 2);

  const std::string composition =
      "invalid graph: row-sharded FlashAttention composition currently requires one batch and matching K/V shards";
  const std::string query_layout = "invalid graph: row-sharded query layout does not match the attention configuration";
  const struct {
    const char* name;
    std::vector<RowShardPlacement> query, key, value;
    FlashAttentionConfig config;
    std::string error;
  } cases[] = {
      {"two batches", shards, shards, shards, with_config([](auto& c) { c.batch_size = 2; }), composition},
      {"no query", none, shards, shards, example_config(), composition},
      {"no key", shards, none, none, example_config(), composition},
      {"fewer values", shards, shards, two, example_config(), composition},
      {"query rows", shards, shards, shards, with_config([](auto& c) { c.query_sequence_length = 18; }), query_layout},
      {"key rows", shards, shards, shards, with_config([](auto& c) { c.sequence_length = 16; }), query_layout},
      {"query width", narrow_query, shards, shards, example_config(), query_layout},
      {"value cut", shards, shards, shifted_value, example_config(),
       "invalid graph: row-sharded K/V layouts do not match the attention configuration"},
      {"tile count", shards, shards, shards, with_config([](auto& c) { c.tile_count = 64; }),
       "invalid graph: composed schedules have different tile counts"},
      {"shard tile", outside_query, shards, shards, example_config(),
       "invalid graph: attention row shard tile 32 is not below the tile count 32"},
      {"window in the exchange window", shards, shards, shards, with_config([](auto& c) { c.data_base = 0x50000; }),
       "SRAM allocation failed: attention SRAM window 0x50000..0xe8000 overlaps the exchange window 0x50000..0x58000"},
      {"window too small", shards, shards, shards, with_config([](auto& c) { c.data_limit = 0xa0800; }),
       "SRAM allocation failed: attention data exhausts tile 0: 0xa0db8 exceeds 0xa0800"},
      {"query cut differently", recut_query, shards, shards, example_config(),
       "invalid graph: attention query shard is missing"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Every case starts from a fresh holding schedule and must leave it equal to its copy.
    Schedule schedule = holding(32, shards);
    const Schedule before = schedule;
    EXPECT_THAT(append_flash_attention_from_a16_qkv(schedule, test.query, test.key, test.value, test.config),
                FailsWith(test.error));
    EXPECT_EQ(schedule, before);
  }
}

TEST(AttentionComposition, LaterFailuresKeepEarlierPackPhasesAndSlices) {
  // Keys cut 6, 5, 6: key block 0 (rows 0..5) finds its band, block 1 (rows 6..11) does not.
  const auto shards = example_shards();
  // Block 1 needs rows 6..11, but the second band holds rows 6..10, so no band matches.
  const std::vector<RowShardPlacement> keys = {shard(0, 0, 6, 88, 0), shard(1, 6, 5, 88, 1), shard(2, 11, 6, 88, 2)};
  Schedule schedule = holding(32, shards);
  EXPECT_THAT(append_flash_attention_from_a16_qkv(schedule, shards, keys, keys, example_config()),
              FailsWith("invalid graph: attention key/value shard is missing"));
  // The query pack's exchange and compute stay in place after the key pack fails.
  ASSERT_EQ(schedule.phases.size(), 2u);  // the query pack
  EXPECT_EQ(schedule.phases[1].compute()->commands.size(), 12u);
  // The bands, 12 query slices with 9 staged copies, and the first key slice (read in place).
  ASSERT_EQ(schedule.allocations.size(), 3u + 12u + 9u + 1u);
  // The last allocation is the first key alias, tensor 99. Head 0 is read in place, so it sits at
  // band 0's address.
  EXPECT_EQ(schedule.allocations.back().tensor, TensorId{99});
  EXPECT_EQ(schedule.allocations.back().address, 0x90000u);
}

TEST(AttentionComposition, SlicesMustStayInsideTheAddressSpace) {
  // Head 2 of the first band starts 384 bytes in, past the last 32-bit address.
  auto query = example_shards();
  // 0xffffff00 + 384 = 0x1_00000080, which does not fit 32 bits.
  query[0].address = 0xffffff00;
  const auto shards = example_shards();
  Schedule schedule = holding(32, shards);
  EXPECT_THAT(append_flash_attention_from_a16_qkv(schedule, query, shards, shards, example_config()),
              FailsWith("SRAM allocation failed: attention source address overflow"));
  // No phase is appended once the slice address fails.
  EXPECT_TRUE(schedule.phases.empty());
}

TEST(AttentionComposition, OneSliceMustFitOneTransfer) {
  // d = 72: every head's slice is 80 columns wide; 103 rows take 16480 bytes, 104 rows 16640.
  const struct {
    std::uint16_t query_rows;
    bool fits;
  } cases[] = {{103, true}, {104, false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.query_rows << " query rows");
    // The query is on tile 31 and the keys on tile 30, so slices reach the task tiles by transfer.
    // 1152 columns over 16 heads give d = 72.
    const std::vector<RowShardPlacement> query = {shard(31, 0, test.query_rows, 1152, 0, 0x88000)};
    const std::vector<RowShardPlacement> keys = {shard(30, 0, 16, 1152, 1, 0x88000)};
    std::vector<RowShardPlacement> all = query;
    all.push_back(keys[0]);
    Schedule schedule = holding(32, all);
    FlashAttentionConfig config = config_of(16, 1152, 16, 32);
    config.query_sequence_length = test.query_rows;
    auto plan = append_flash_attention_from_a16_qkv(schedule, query, keys, keys, config);
    if (!test.fits) {
      EXPECT_THAT(plan, FailsWith("invalid graph: attention source shard is 16640 bytes, larger than one exchange "
                                  "transfer"));
      continue;
    }
    ASSERT_THAT(plan, Succeeds());
    // The query pack's first transfer carries the whole 103 × 80 × 2 = 16480-byte slice.
    EXPECT_EQ(schedule.phases[0].exchange()->transfers[0].bytes, 16480u);
    EXPECT_TRUE(IsWellFormed(schedule));
    EXPECT_TRUE(LowersOnK318(schedule));
  }
}

TEST(AttentionGather, OneBandMustFitTheExchangeWindow) {
  // 16 heads of 72 columns: 14 rows make 32256-byte bands, 15 rows 34560.
  const struct {
    std::uint16_t query_rows;
    bool fits;
  } cases[] = {{14, true}, {15, false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.query_rows << " query rows");
    const std::vector<RowShardPlacement> query = {shard(31, 0, test.query_rows, 1152, 0, 0x88000)};
    const std::vector<RowShardPlacement> keys = {shard(30, 0, 16, 1152, 1, 0x88000)};
    std::vector<RowShardPlacement> all = query;
    all.push_back(keys[0]);
    Schedule schedule = holding(32, all);
    FlashAttentionConfig config = config_of(16, 1152, 16, 32);
    config.query_sequence_length = test.query_rows;
    auto plan = append_flash_attention_from_a16_qkv(schedule, query, keys, keys, config);
    ASSERT_THAT(plan, Succeeds());
    const Schedule before = schedule;
    auto output = append_flash_attention_to_a16_row_shards(schedule, *plan, 0xc0000, 0xe8000);
    if (!test.fits) {
      EXPECT_THAT(output, FailsWith("invalid graph: attention row shard is 34560 bytes, larger than the exchange "
                                    "window"));
      EXPECT_EQ(schedule, before);
      continue;
    }
    ASSERT_THAT(output, Succeeds());
    // The band lands on tile 0 at the window base. The tensor number is taken from the output
    // rather than fixed.
    EXPECT_THAT(*output, ElementsAre(shard(0, 0, 14, 1152, output->front().tensor.value, 0xc0000)));
    EXPECT_EQ(home_of(schedule, output->front().tensor).size, 32256u);
    EXPECT_TRUE(IsWellFormed(schedule));
    EXPECT_TRUE(LowersOnK318(schedule));
  }
}

TEST(AttentionGather, RejectsPlansItCannotGather) {
  const Composed composed = compose_example();
  const auto with_plan = [&](auto edit) {
    FlashAttentionPlan plan = composed.plan;
    edit(plan);
    return plan;
  };
  const std::string needs_tasks = "invalid graph: attention output gather requires tasks and an aligned SRAM arena";
  const struct {
    const char* name;
    FlashAttentionPlan plan;
    std::uint32_t data_base;
    std::uint32_t data_limit;
    std::string error;
  } cases[] = {
      {"no tasks", with_plan([](auto& p) { p.tasks.clear(); }), 0xc0000, 0xe8000, needs_tasks},
      {"unaligned base", composed.plan, 0xc0004, 0xe8000, needs_tasks},
      {"empty window", composed.plan, 0xc0000, 0xc0000, needs_tasks},
      {"window in the exchange window", composed.plan, 0x48000, 0x50100,
       "SRAM allocation failed: attention SRAM window 0x48000..0x50100 overlaps the exchange window 0x50000..0x58000"},
      {"task tile", with_plan([](auto& p) { p.tasks[4].tile = 40; }), 0xc0000, 0xe8000,
       "invalid graph: attention plan tile 40 is not below the tile count 32"},
      {"second batch", with_plan([](auto& p) { p.tasks[5].batch = 1; }), 0xc0000, 0xe8000,
       "invalid graph: row-sharded attention output currently requires one batch"},
      {"wide heads", with_plan([](auto& p) { p.head_dimension = 20000; }), 0xc0000, 0xe8000,
       "invalid graph: attention hidden size overflow"},
      {"missing head", with_plan([](auto& p) { p.tasks.erase(p.tasks.begin() + 3); }), 0xc0000, 0xe8000,
       "invalid graph: attention output has incomplete head coverage"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case copies the composed schedule, so a rejection must leave it equal to the original.
    Schedule schedule = composed.schedule;
    EXPECT_THAT(append_flash_attention_to_a16_row_shards(schedule, test.plan, test.data_base, test.data_limit),
                FailsWith(test.error));
    EXPECT_EQ(schedule, composed.schedule);
  }
}

TEST(AttentionGather, LaterBlocksFailAfterEarlierBandsArePlaced) {
  // One head in three one-row query blocks on tiles 1, 0 and 0, but only two tiles for the bands.
  Schedule schedule;
  schedule.tile_count = 2;
  FlashAttentionPlan plan;
  plan.head_dimension = 16;
  // There is one 16-column head in three one-row blocks. Block 0 is on tile 1 and blocks 1 and 2
  // on tile 0, with outputs 10, 11 and 12.
  for (std::uint16_t block = 0; block < 3; ++block) {
    AttentionTaskPlacement task{};
    task.query_row_start = block;
    task.query_rows = 1;
    task.tile = block == 0 ? 1 : 0;
    task.output = TensorId{10u + block};
    plan.tasks.push_back(task);
  }
  // Two tiles take the first two bands, and the third block finds no destination tile left.
  EXPECT_THAT(append_flash_attention_to_a16_row_shards(schedule, plan, 0xc0000, 0xe8000),
              FailsWith("invalid graph: attention output needs more row-shard destination tiles"));
  EXPECT_TRUE(schedule.phases.empty());
  // Each placed block keeps its band, the staged head and the band's alias for the unpack.
  EXPECT_THAT(schedule.allocations,
              ElementsAre(Allocation{TensorId{1}, 0, 0xc0000, 32, 1, END, AllocationKind::Home{}},
                          Allocation{TensorId{10}, 0, 0x50000, 32, 0, 1, AllocationKind::ExchangeStaging{0}},
                          Allocation{TensorId{2}, 0, 0xc0000, 32, 1, 2, AllocationKind::Home{}},
                          Allocation{TensorId{3}, 1, 0xc0000, 32, 1, END, AllocationKind::Home{}},
                          Allocation{TensorId{11}, 1, 0x50000, 32, 0, 1, AllocationKind::ExchangeStaging{0}},
                          Allocation{TensorId{4}, 1, 0xc0000, 32, 1, 2, AllocationKind::Home{}}));
}

TEST(AttentionHelpers, RemappingRefusesToOverflow) {
  FlashAttentionConfig config = config_of(17, 88, 4, 32);
  auto plan = plan_flash_attention(config);
  ASSERT_THAT(plan, Succeeds());
  const FlashAttentionPlan before = *plan;
  // Any plan with more than ten tensors pushes IDs past size_t's maximum from this base. The plan
  // must be left as it was.
  EXPECT_THAT(remap_attention_tensors(*plan, std::numeric_limits<std::size_t>::max() - 10),
              FailsWith("invalid graph: attention tensor ID overflow"));
  EXPECT_EQ(*plan, before);
  ASSERT_THAT(remap_attention_tensors(*plan, 5), Succeeds());
  EXPECT_EQ(plan->tasks[0].query, TensorId{5});
  // After remapping, the plan's own commands name the remapped tensors, so the first compute
  // writes the first task's scores.
  EXPECT_EQ(plan->schedule.phases[1].compute()->commands[0].output, plan->tasks[0].scores);
  EXPECT_TRUE(IsWellFormed(plan->schedule));
  EXPECT_TRUE(LowersOnK318(plan->schedule));
}

TEST(AttentionHelpers, PackPhaseRejectsTilesOutsideTheSchedule) {
  auto plan = plan_flash_attention(example_config());
  ASSERT_THAT(plan, Succeeds());
  Schedule schedule;
  // Head 3's last block lands on tile 3 × 3 + 2 = 11. Tile 8 is the first task tile at or above
  // the count, and the error names it.
  schedule.tile_count = 8;  // the plan's tasks reach tile 11
  std::size_t next_tensor = 100;
  const auto shards = example_shards();
  EXPECT_THAT(append_attention_pack_phase(schedule, next_tensor, shards, *plan, AttentionPackKind::Query),
              FailsWith("invalid graph: attention plan tile 8 is not below the tile count 8"));
  // The rejected pack adds no allocations. Relocation then refuses the same plan with the same
  // tile error.
  EXPECT_TRUE(schedule.allocations.empty());
  EXPECT_THAT(relocate_appended_attention(schedule, *plan, 0xa0000, 0xe8000),
              FailsWith("invalid graph: attention plan tile 8 is not below the tile count 8"));
}

}  // namespace
}  // namespace vek::compiler
