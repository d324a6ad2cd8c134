/*
 * Tests the flash attention planner: configurations built by config_of or single_tile_config go to
 * plan_flash_attention, and plan_and_lower checks that the result succeeded, is well formed and
 * lowers before a test inspects its tasks, key/value block placements, allocations and phases. The
 * tests cover automatic query and key block sizing, the striping of key blocks over tiles, the
 * balanced_partition and select_key_block_rows helpers, addresses and lifetimes on one tile,
 * staging of remote blocks, kernel specialization choice, and rejection of bad configurations with
 * their exact messages. Each key block takes five phases: exchange, scores, softmax, weights·V and
 * merge, so block b's phases start at 5·b, with one finalisation phase after the last block.
 */
#include "vek/compiler/attention.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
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
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// Fills every field a test depends on, with a 1472-tile machine and the data window
// 0xa0000..0xe8000 by default; tests set block rows, query length and profiling on the returned
// value.
FlashAttentionConfig config_of(std::uint16_t batch, std::uint16_t sequence, std::uint16_t hidden, std::uint16_t heads,
                               std::uint16_t tiles = 1472) {
  return FlashAttentionConfig{.batch_size = batch,
                              .sequence_length = sequence,
                              .hidden_size = hidden,
                              .attention_heads = heads,
                              .tile_count = tiles,
                              .data_base = 0xa0000,
                              .data_limit = 0xe8000};
}

// One task of 16 rows with d = D = C = 16 on one tile: query 512, accumulator 1152, weights 640,
// output 512, key 512 and value 512 bytes, 0xf00 in all.
FlashAttentionConfig single_tile_config() {
  // Batch 1, 16 rows, hidden 16 and one head give a head dimension of 16 on a single tile.
  FlashAttentionConfig config = config_of(1, 16, 16, 1, 1);
  // With 16-row query blocks the whole sequence is one task.
  config.query_block_rows = 16;
  return config;
}

// Plans, checks the schedule's structural promises and that it lowers for the k318 board.
FlashAttentionPlan plan_and_lower(const FlashAttentionConfig& config) {
  auto plan = plan_flash_attention(config);
  EXPECT_THAT(plan, Succeeds());
  // A failed plan yields a default plan so the test keeps running; Succeeds has already recorded
  // the failure.
  if (!plan) return {};
  EXPECT_TRUE(IsWellFormed(plan->schedule));
  EXPECT_TRUE(LowersOnK318(plan->schedule));
  return std::move(*plan);
}

// at() throws on a bad index, and the result of compute() is dereferenced, so the phase must be a
// compute phase.
const Phase::Compute& compute_phase(const FlashAttentionPlan& plan, std::size_t index) {
  return *plan.schedule.phases.at(index).compute();
}

// Groups blocks by (batch, head) and keeps plan.key_values order within each group, so tests can
// check per-head tile ownership and row totals.
std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<const AttentionKeyValuePlacement*>> blocks_by_head(
    const FlashAttentionPlan& plan) {
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<const AttentionKeyValuePlacement*>> heads;
  for (const auto& block : plan.key_values) heads[{block.batch, block.head}].push_back(&block);
  return heads;
}

// 8 batches × 16 heads make 128 heads on 1472 tiles; 24-row blocks give ceil(256/24) = 11 per
// head, 128 × 11 = 1408 tasks, which fit, so the chosen height is the smallest whose task count
// fits the tiles. Head dimension is 1024 / 16 = 64.
TEST(FlashAttentionBlocking, AutomaticQueryBlocksFillTheMachine) {
  const FlashAttentionPlan plan = plan_and_lower(config_of(8, 256, 1024, 16));
  EXPECT_EQ(plan.query_block_rows, 24);  // 23 rows would need 12 blocks per head: 1536 tasks
  EXPECT_EQ(plan.tasks.size(), 8u * 16u * 11u);
  EXPECT_EQ(plan.head_dimension, 64);
  EXPECT_EQ(plan.key_block_rows, 128);
}

// Hidden 1152 over 16 heads gives dimension 72, padded to 80; 12-row query blocks give
// ceil(1024/12) = 86 per head, 1376 tasks, while 11 rows would need 94 per head, 1504 tasks.
TEST(FlashAttentionBlocking, AutomaticKeyBlocksStayWithinOneTransfer) {
  const FlashAttentionPlan plan = plan_and_lower(config_of(1, 1024, 1152, 16));
  EXPECT_EQ(plan.head_dimension, 72);
  EXPECT_EQ(plan.padded_head_dimension, 80);
  EXPECT_EQ(plan.query_block_rows, 12);
  EXPECT_EQ(plan.tasks.size(), 16u * 86u);
  EXPECT_EQ(plan.key_block_rows, 96);
  EXPECT_EQ(plan.key_block_columns, 96);
  // 96-row key blocks give ceil(1024/96) = 11 blocks per head.
  ASSERT_EQ(plan.key_values.size(), 16u * 11u);
  for (const auto& [head, blocks] : blocks_by_head(plan)) {
    std::set<std::uint16_t> owners;
    for (const auto* block : blocks) {
      // 96 rows × 80 padded columns × 2 bytes = 15360 bytes per matrix.
      EXPECT_EQ(block->matrix_size, 15360u);
      owners.insert(block->tile);
    }
    // No two blocks of one head may sit on the same tile.
    EXPECT_EQ(owners.size(), blocks.size()) << "the blocks of head " << head.second << " share a tile";
  }
  // Key and value together exceed one transfer, so a remote block travels as two.
  const auto& transfers = plan.schedule.phases[0].exchange()->transfers;
  // Phase 0 is the first block's exchange; its first two transfers must be block 0's key and then
  // its value.
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(transfers[0].tensor, plan.key_values[0].key_tensor);
  EXPECT_EQ(transfers[1].tensor, plan.key_values[0].value_tensor);
}

TEST(FlashAttentionBlocking, SweepCoversEveryRowOnce) {
  // Three hidden sizes times three batch sizes, each with 128 rows over 16 heads and 16-row query
  // blocks: 8 tasks per head, so 128 tasks per batch.
  for (const std::uint16_t hidden : std::initializer_list<std::uint16_t>{768, 1024, 1152}) {
    for (const std::uint16_t batch : std::initializer_list<std::uint16_t>{1, 2, 5}) {
      SCOPED_TRACE(::testing::Message() << "hidden " << hidden << ", batch " << batch);
      FlashAttentionConfig config = config_of(batch, 128, hidden, 16);
      config.query_block_rows = 16;
      const FlashAttentionPlan plan = plan_and_lower(config);
      EXPECT_EQ(plan.head_dimension, hidden / 16);
      EXPECT_EQ(plan.tasks.size(), batch * 128u);
      std::map<std::pair<int, int>, int> query_rows;
      std::map<std::pair<int, int>, int> key_rows;
      // Row counts are summed per (batch, head) so gaps or overlaps between blocks show up as a
      // total other than 128.
      for (const auto& task : plan.tasks) query_rows[{task.batch, task.head}] += task.query_rows;
      for (const auto& block : plan.key_values) {
        EXPECT_LE(block.matrix_size, 16592u);
        key_rows[{block.batch, block.head}] += block.key_rows;
      }
      // Every one of the batch × 16 heads must own at least one task.
      EXPECT_EQ(query_rows.size(), batch * 16u);
      for (const auto& [head, rows] : query_rows) EXPECT_EQ(rows, 128);
      for (const auto& [head, rows] : key_rows) EXPECT_EQ(rows, 128);
    }
  }
}

// A 12-row query sequence in 12-row blocks leaves one task per head, while 729 key rows in blocks
// of at most 13 need ceil(729/13) = 57 blocks per head.
TEST(FlashAttentionBlocking, SingleTaskHeadsStripeTheirBlocksOverTheMachine) {
  FlashAttentionConfig config = config_of(1, 729, 1152, 16);
  config.query_sequence_length = 12;
  config.query_block_rows = 12;
  config.key_block_rows = 13;
  const FlashAttentionPlan plan = plan_and_lower(config);
  ASSERT_EQ(plan.tasks.size(), 16u);
  for (const auto& task : plan.tasks) EXPECT_EQ(task.query_rows, 12);
  ASSERT_EQ(plan.key_values.size(), 16u * 57u);
  for (std::size_t index = 0; index < plan.key_values.size(); ++index) {
    // 16 × 57 = 912 blocks stay below 1472 tiles, so block i lands on tile i; the next test covers
    // the wrap.
    EXPECT_EQ(plan.key_values[index].tile, index % 1472) << "block " << index;
  }
  for (const auto& [head, blocks] : blocks_by_head(plan)) {
    int rows = 0;
    for (const auto* block : blocks) rows += block->key_rows;
    EXPECT_EQ(rows, 729);
  }
  // The scores scratch serves both the 12 × 16 scores block and the 12 × 80 weights·V block.
  for (const auto& task : plan.tasks) {
    const auto scores = std::find_if(plan.schedule.allocations.begin(), plan.schedule.allocations.end(),
                                     [&](const Allocation& a) { return a.tensor == task.scores; });
    ASSERT_NE(scores, plan.schedule.allocations.end());
    // 12 × 16 × 2 = 384 bytes for scores and 12 × 80 × 2 = 1920 bytes for the weights·V block; the
    // same allocation must hold the larger.
    EXPECT_GE(scores->size, 12u * 16u * 2u);
    EXPECT_GE(scores->size, 12u * 80u * 2u);
  }
}

TEST(FlashAttentionBlocking, StripingWrapsAroundTheTiles) {
  // 4 heads, one 64-row task each, and 16-row key blocks give 4 blocks per head, 16 in all, over
  // 10 tiles.
  FlashAttentionConfig config = config_of(1, 64, 64, 4, 10);
  config.query_block_rows = 64;
  config.key_block_rows = 16;
  const FlashAttentionPlan plan = plan_and_lower(config);
  std::vector<std::uint16_t> owners;
  for (const auto& block : plan.key_values) owners.push_back(block.tile);
  // Block i goes to tile i % 10, so blocks 10 to 15 wrap back to tiles 0 to 5.
  EXPECT_THAT(owners, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5));
}

TEST(FlashAttentionHelpers, BalancedPartitionPutsLongerBlocksFirst) {
  // balanced_partition(total, parts, index) returns the index-th range: 17 over 3 gives 6, 6, 5
  // starting at 0, 6, 12, and an index past the last part gives an empty range at the end.
  EXPECT_EQ(balanced_partition(17, 3, 0), (RowRange{0, 6}));
  EXPECT_EQ(balanced_partition(17, 3, 1), (RowRange{6, 6}));
  EXPECT_EQ(balanced_partition(17, 3, 2), (RowRange{12, 5}));
  EXPECT_EQ(balanced_partition(17, 3, 3), (RowRange{17, 0}));
  // At the top of the 16-bit range the last of 7 parts must still end exactly at 65535.
  EXPECT_EQ(balanced_partition(65535, 7, 6).start + balanced_partition(65535, 7, 6).count, 65535);
  // A 96-row limit over 1024 rows is used as is; zero rows give zero.
  EXPECT_EQ(select_key_block_rows(1024, 96), 96);
  EXPECT_EQ(select_key_block_rows(17, 17), 17);
  EXPECT_EQ(select_key_block_rows(17, 512), 32);  // one block either way; the taller wins the tie
  EXPECT_EQ(select_key_block_rows(0, 96), 0);
}

TEST(FlashAttentionPlanner, LaysOutOneTileAndItsLifetimes) {
  // Data is packed from 0xa0000 in order query, accumulator, weights, output, key, value: 0xa0000
  // + 0x200 = 0xa0200, + 0x480 = 0xa0680, + 0x280 = 0xa0900, + 0x200 = 0xa0b00, + 0x200 = 0xa0d00,
  // ending at 0xa0f00. Scores sit at 0x80000 in the interleaved region and are not counted in
  // peak_sram.
  const FlashAttentionPlan plan = plan_and_lower(single_tile_config());
  ASSERT_EQ(plan.tasks.size(), 1u);
  const AttentionTaskPlacement& task = plan.tasks[0];
  EXPECT_EQ(task.query_address, 0xa0000u);
  EXPECT_EQ(task.accumulator_address, 0xa0200u);
  EXPECT_EQ(task.scores_address, 0x80000u);
  EXPECT_EQ(task.weights_address, 0xa0680u);
  EXPECT_EQ(task.output_address, 0xa0900u);
  EXPECT_EQ(plan.key_values[0].key_address, 0xa0b00u);
  EXPECT_EQ(plan.key_values[0].value_address, 0xa0d00u);
  EXPECT_EQ(plan.schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 0xf00}}));

  // 5 phases for the one key block and the finalisation; only the output is short-lived.
  ASSERT_EQ(plan.schedule.phases.size(), 6u);
  for (const Allocation& allocation : plan.schedule.allocations) {
    const bool output = allocation.tensor == task.output;
    // live_until 6 equals the phase count, so every allocation lasts to the end; only the output
    // starts late, at the finalisation phase 5.
    EXPECT_EQ(allocation.live_from, output ? 5u : 0u) << allocation;
    EXPECT_EQ(allocation.live_until, 6u) << allocation;
  }
  const auto& finalisation = compute_phase(plan, 5);
  EXPECT_EQ(finalisation.op, OpId{5});
  ASSERT_EQ(finalisation.commands.size(), 1u);
  EXPECT_EQ(finalisation.commands[0].arguments, std::vector<std::uint32_t>{128});
  // The role names the batch, head and query row range the command serves.
  EXPECT_EQ(finalisation.commands[0].specialization->role, "batch-0-head-0-queries-0-16");
  // Planning is deterministic: two runs on the same configuration compare equal.
  EXPECT_EQ(plan_flash_attention(single_tile_config()), plan_flash_attention(single_tile_config()));
}

TEST(FlashAttentionPlanner, LocalBlocksLeaveTheExchangeEmpty) {
  // Task and key block share tile 0, so phase 0's exchange exists but moves nothing and no staging
  // allocation is made.
  const FlashAttentionPlan plan = plan_and_lower(single_tile_config());
  ASSERT_NE(plan.schedule.phases[0].exchange(), nullptr);
  EXPECT_TRUE(plan.schedule.phases[0].exchange()->transfers.empty());
  EXPECT_TRUE(std::none_of(plan.schedule.allocations.begin(), plan.schedule.allocations.end(),
                           [](const Allocation& a) { return a.kind.staging() != nullptr; }));
}

TEST(FlashAttentionPlanner, RemoteBlocksAreStagedUntilTheirLastRead) {
  // Two query tasks on tiles 0 and 1; key block 1 lives on tile 1 and travels to tile 0.
  FlashAttentionConfig config = config_of(1, 32, 16, 1, 2);
  config.query_block_rows = 16;
  config.key_block_rows = 16;
  config.retain_profile_metadata = true;
  const FlashAttentionPlan plan = plan_and_lower(config);
  // Phase 5 is block 1's exchange; each transfer goes from tile 1 to tile 0 and carries 16 × 16 ×
  // 2 = 512 bytes.
  const auto& second_step = *plan.schedule.phases[5].exchange();
  const AttentionKeyValuePlacement& block = plan.key_values[1];
  EXPECT_THAT(second_step.transfers,
              ElementsAre(Transfer{1, 0, block.key_tensor, 512}, Transfer{1, 0, block.value_tensor, 512}));
  std::vector<Allocation> staged;
  std::copy_if(plan.schedule.allocations.begin(), plan.schedule.allocations.end(), std::back_inserter(staged),
               [](const Allocation& a) { return a.kind.staging() != nullptr; });
  // Staging allocations appear in phase order, so indices 2 and 3 are phase 5's key and value.
  ASSERT_EQ(staged.size(), 4u);  // phase 0 brings block 0 to tile 1, phase 5 block 1 to tile 0
  // The key lands at the start of the exchange window 0x50000..0x58000 and lives from phase 5 to
  // 6, when scores read it; the value follows at 0x50200 and lives until phase 8, where weights·V
  // reads it.
  EXPECT_EQ(staged[2], (Allocation{block.key_tensor, 0, 0x50000, 512, 5, 6, AllocationKind::ExchangeStaging{5}}));
  EXPECT_EQ(staged[3], (Allocation{block.value_tensor, 0, 0x50200, 512, 5, 8, AllocationKind::ExchangeStaging{5}}));

  const KernelCommand& scores = compute_phase(plan, 6).commands[0];
  EXPECT_EQ(
      scores.specialization,
      (SpecializationKey{
          "attention_qk_init_large_rows", {16, 16, 16}, 6, "attention-qk-batch-0-head-0-queries-0-16-keys-16-32", 8}));
  EXPECT_EQ(scores.inputs, (std::vector<TensorId>{plan.tasks[0].query, block.key_tensor}));
  const KernelCommand& softmax = compute_phase(plan, 7).commands[0];
  EXPECT_EQ(softmax.specialization->operation, "attention_softmax_large_query_large_key_f16");
  // Metadata is present because retain_profile_metadata is set; key_row_start 16 is block 1's
  // first row.
  EXPECT_EQ(softmax.metadata->at("label"), "FlashAttention block softmax");
  EXPECT_EQ(softmax.metadata->at("key_row_start"), "16");
  EXPECT_EQ(softmax.metadata->at("causal"), "false");
  const KernelCommand& weighted = compute_phase(plan, 8).commands[0];
  EXPECT_EQ(weighted.inputs, (std::vector<TensorId>{plan.tasks[0].weights, block.value_tensor}));
  // weights·V writes into the task's scores buffer, which is why that buffer is sized for the
  // larger of the two blocks.
  EXPECT_EQ(weighted.output, plan.tasks[0].scores);
}

// 48 rows with 2 heads and hidden 32 give one 48-row task per head; key blocks of 48, 24 and 16
// rows give 1, 2 and 3 blocks, which select the single, initial-final and initial-middle-final
// merge kernels.
TEST(FlashAttentionPlanner, MergeRolesFollowTheKeyBlocks) {
  const struct {
    std::uint16_t key_block_rows;
    std::vector<std::string> operations;
  } cases[] = {
      {48, {"attention_merge_large_query_single_block_f16"}},
      {24, {"attention_merge_large_query_initial_block_f16", "attention_merge_large_query_final_block_f16"}},
      {16,
       {"attention_merge_large_query_initial_block_f16", "attention_merge_large_query_middle_block_f16",
        "attention_merge_large_query_final_block_f16"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::Message() << "key blocks of " << test.key_block_rows);
    FlashAttentionConfig config = config_of(1, 48, 32, 2, 8);
    config.query_block_rows = 48;
    config.key_block_rows = test.key_block_rows;
    const FlashAttentionPlan plan = plan_and_lower(config);
    std::vector<std::string> merges;
    for (std::size_t step = 0; step < test.operations.size(); ++step) {
      // Block step's merge sits at phase 5·step + 4.
      merges.push_back(compute_phase(plan, 5 * step + 4).commands[0].specialization->operation);
    }
    EXPECT_EQ(merges, test.operations);
    // Five phases per block plus the finalisation.
    EXPECT_EQ(plan.schedule.phases.size(), 5 * test.operations.size() + 1);
  }
}

TEST(FlashAttentionPlanner, RecurringKeysAreHeldOncePerTask) {
  // Four key blocks: every block repeats a task's weights·V key, and the two middle blocks its
  // merge key; the two tasks (heads) have keys of their own.
  FlashAttentionConfig config = config_of(1, 48, 32, 2, 8);
  config.query_block_rows = 48;
  // 12-row key blocks over 48 rows give 4 blocks and 5 × 4 + 1 = 21 phases.
  config.key_block_rows = 12;
  const FlashAttentionPlan plan = plan_and_lower(config);
  ASSERT_EQ(plan.schedule.phases.size(), 21u);
  const auto key = [&](std::size_t block, std::size_t kind, std::size_t task) -> const auto& {
    // Each compute phase holds one command per task, indexed by task.
    return compute_phase(plan, 5 * block + kind).commands.at(task).specialization;
  };
  constexpr std::size_t WEIGHTED_VALUES = 3;
  constexpr std::size_t MERGE = 4;
  for (std::size_t task = 0; task < 2; ++task) {
    for (std::size_t block = 1; block < 4; ++block) {
      EXPECT_TRUE(key(block, WEIGHTED_VALUES, task).shares_with(key(0, WEIGHTED_VALUES, task)));
    }
    // Only blocks 1 and 2 use the middle merge, so they share; the initial and final merges of
    // blocks 0 and 3 differ from it.
    EXPECT_TRUE(key(2, MERGE, task).shares_with(key(1, MERGE, task)));
    EXPECT_EQ(key(1, MERGE, task)->operation, "attention_merge_large_query_middle_block_f16");
    EXPECT_FALSE(key(0, MERGE, task).shares_with(key(1, MERGE, task)));
    EXPECT_FALSE(key(3, MERGE, task).shares_with(key(1, MERGE, task)));
  }
  // The two tasks serve different heads, so their weights·V keys are distinct.
  EXPECT_NE(key(0, WEIGHTED_VALUES, 0), key(0, WEIGHTED_VALUES, 1));
}

TEST(FlashAttentionPlanner, ShortBlocksUseTheSmallKernels) {
  // 17 rows split as 6, 6, 5 for both queries and keys, giving three tasks on three tiles.
  FlashAttentionConfig config = config_of(1, 17, 32, 1, 3);
  config.query_block_rows = 6;
  config.key_block_rows = 6;
  const FlashAttentionPlan plan = plan_and_lower(config);
  // The third query block and the third key block have 5 rows.
  const KernelCommand& last_softmax = compute_phase(plan, 12).commands[2];
  EXPECT_EQ(last_softmax.specialization->operation, "attention_softmax_small_query_small_key_f16");
  EXPECT_EQ(last_softmax.specialization->shape, (std::vector<std::size_t>{5, 5}));
  // Phase 11 pairs task 0's 6 query rows with the 5-row key block and still picks the large-rows
  // scores kernel.
  EXPECT_EQ(compute_phase(plan, 11).commands[0].specialization->operation, "attention_qk_init_large_rows");
}

TEST(FlashAttentionPlanner, RejectsBadConfigurations) {
  const std::string invalid =
      "invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned memory";
  const auto with = [](auto edit) {
    // This base configuration plans successfully in the tests above, so each case fails only
    // through its own edit.
    FlashAttentionConfig config = config_of(1, 1024, 1152, 16);
    edit(config);
    return config;
  };
  const struct {
    const char* name;
    FlashAttentionConfig config;
    std::string error;
  } cases[] = {
      {"no batch", with([](auto& c) { c.batch_size = 0; }), invalid},
      {"no tiles", with([](auto& c) { c.tile_count = 0; }), invalid},
      {"five query rows", with([](auto& c) { c.query_sequence_length = 5; }), invalid},
      {"fractional heads", with([](auto& c) { c.attention_heads = 7; }), invalid},
      {"unaligned base", with([](auto& c) { c.data_base = 0xa0004; }), invalid},
      {"empty window", with([](auto& c) { c.data_limit = c.data_base; }), invalid},
      {"odd head dimension", with([](auto& c) { c.hidden_size = 48; }),
       "invalid graph: FP16 attention finalization requires an even head dimension"},
      {"too few tiles", with([](auto& c) {
         // 8 batches × 16 heads need 128 tiles, more than 100.
         c.batch_size = 8;
         c.tile_count = 100;
       }),
       "invalid graph: attention needs at least 128 tiles, one for each batch/head"},
      {"too many tasks", with([](auto& c) {
         // ceil(1024/6) = 171 blocks per head, × 16 heads = 2736 tasks.
         c.query_block_rows = 6;
         c.tile_count = 64;
       }),
       "invalid graph: attention needs 2736 query tasks but only 64 tiles are available; increase query_block_rows"},
      {"wide heads", with([](auto& c) {
         c.hidden_size = 520;
         c.attention_heads = 1;
       }),
       "invalid graph: one attention key row exceeds the exchange limit"},
      {"tall key blocks", with([](auto& c) { c.key_block_rows = 97; }),
       "invalid graph: attention key blocks may contain at most 96 rows for head dimension 72"},
      {"window in the exchange window", with([](auto& c) { c.data_base = 0x50000; }),
       "SRAM allocation failed: attention SRAM window 0x50000..0xe8000 overlaps the exchange window 0x50000..0x58000"},
      {"window below the exchange window", with([](auto& c) {
         // The window ends 8 bytes inside the exchange window, which is enough to be refused.
         c.data_base = 0x40000;
         c.data_limit = 0x50008;
       }),
       "SRAM allocation failed: attention SRAM window 0x40000..0x50008 overlaps the exchange window 0x50000..0x58000"},
      // A window where cursors could overflow 32 bits lies far past what an exchange can address,
      // and is refused as such before anything is allocated.
      {"window at the top of 32-bit memory", with([](auto& c) {
         c.data_base = 0xffffff00;
         c.data_limit = 0xffffffff;
       }),
       "SRAM allocation failed: attention data window [0xffffff00, 0xffffffff) reaches past 0xe8000, the end of the "
       "tile's SRAM"},
      {"huge scores block", with([](auto& c) { c.query_block_rows = 1024; }),
       "SRAM allocation failed: attention score block for tile 0 exceeds interleaved SRAM"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Every case must fail with its listed message.
    EXPECT_THAT(plan_flash_attention(test.config), FailsWith(test.error));
  }
}

TEST(FlashAttentionPlanner, KeepsTileDataInsideItsWindow) {
  FlashAttentionConfig exhausted = single_tile_config();
  // The window holds 0x100 bytes, but the single task needs 0xf00, ending at 0xa0f00.
  exhausted.data_limit = 0xa0100;
  EXPECT_THAT(plan_flash_attention(exhausted),
              FailsWith("SRAM allocation failed: attention data exhausts tile 0: 0xa0f00 exceeds 0xa0100"));

  // A window just below the interleaved region would run the data into the scores block.
  FlashAttentionConfig into_scores = single_tile_config();
  // 0x7fc00 + 0xf00 = 0x80b00 runs past 0x80000 into the interleaved region that holds the scores
  // block.
  into_scores.data_base = 0x7fc00;
  EXPECT_THAT(plan_flash_attention(into_scores),
              FailsWith("SRAM allocation failed: attention data of tile 0 at 0x7fc00..0x80b00 overlaps the "
                        "interleaved SRAM 0x80000..0x88000"));
  // From 0x7f000 the data ends at 0x7ff00, below 0x80000, so planning succeeds and the output sits
  // at base + 0x900.
  into_scores.data_base = 0x7f000;
  EXPECT_EQ(plan_and_lower(into_scores).tasks[0].output_address, 0x7f900u);
}

}  // namespace
}  // namespace vek::compiler
