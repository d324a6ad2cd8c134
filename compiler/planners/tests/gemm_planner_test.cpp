/*
 * Checks plan_blocked_gemm, which splits a GEMM into left, right and output block placements and
 * builds a schedule of exchange and compute phases over the data region 0xa0000..0xe8000; it also
 * checks choose_gemm_row_block. Fixed-shape tests check tiles, addresses, phase counts, kernel
 * names, metadata and full allocation tables. Table-driven tests match each refusal to its
 * message. Two parameterised suites check structural rules across data types, wave counts and row
 * blocks. Each successful plan is also passed to IsWellFormed and LowersOnK318.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/gemm.hpp"

namespace vek::compiler {
namespace {

using ::testing::ElementsAre;
using vek::compiler::testing::IsWellFormed;
using vek::compiler::testing::LowersOnK318;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// Expected whenever the region overlaps a fixed window or cannot hold the resident operands, as
// several cases below show.
constexpr const char* OPERANDS_DO_NOT_FIT =
    "SRAM allocation failed: GEMM operands do not fit their required VEK21 memory elements";
constexpr const char* SHARD_TOO_SHORT =
    "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard";

// Argument order: rows, inner dimension, columns, column block, inner block, row block, tiles,
// type; profile metadata starts off.
BlockedGemmConfig gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t block,
                       std::uint16_t inner_block, std::uint16_t row_block, std::uint16_t tiles, GemmDataType type) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = block,
                           .inner_block_dimension = inner_block,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = 0xa0000,
                           .data_limit = 0xe8000,
                           .data_type = type,
                           .retain_profile_metadata = false};
}

// 128 × 128 × 128 in FP32: two shards of 64 rows, two column blocks, four inner blocks.
BlockedGemmConfig square_f32_128() {
  // 128 / 64 gives 2 row shards and 2 column blocks, and 128 / 32 gives 4 inner blocks, so there
  // are 8 left, 8 right and 4 output blocks; 1472 tiles fit all outputs in one wave.
  BlockedGemmConfig config = gemm(128, 128, 128, 64, 32, 64, 1472, GemmDataType::F32{});
  config.retain_profile_metadata = true;
  return config;
}

// 64 × 64 × 64 with FP8 weights at scale −7 on four tiles: one block of each operand.
BlockedGemmConfig single_block_fp8() { return gemm(64, 64, 64, 64, 64, 64, 4, GemmDataType::F16F8Weights{-7}); }

// at() bounds-checks the index; the caller must pick a compute phase, since the returned pointer
// is dereferenced unchecked.
const Phase::Compute& compute_phase(const Schedule& schedule, std::size_t index) {
  return *schedule.phases.at(index).compute();
}

const Phase::Exchange& exchange_phase(const Schedule& schedule, std::size_t index) {
  return *schedule.phases.at(index).exchange();
}

// The expectations place left blocks on tiles 0..7 and right blocks on 8..15, each at the region
// base.
TEST(BlockedGemmPlanner, Fp32SquarePlacesBlocksRoundRobin) {
  const auto plan = plan_blocked_gemm(square_f32_128());
  ASSERT_THAT(plan, Succeeds());
  ASSERT_EQ(plan->left.size(), 8u);
  ASSERT_EQ(plan->right.size(), 8u);
  ASSERT_EQ(plan->output.size(), 4u);
  for (std::uint16_t i = 0; i < 8; ++i) {
    EXPECT_EQ(plan->left[i].tile, i);
    EXPECT_EQ(plan->left[i].address, 0xa0000u);
    EXPECT_EQ(plan->right[i].tile, 8 + i);
    EXPECT_EQ(plan->right[i].address, 0xa0000u);
  }
  std::set<std::uint16_t> output_tiles;
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plan->output[i].tile, 1 + i);
    // A 64 × 32 FP32 left block is 8192 bytes (0x2000), so each output sits just above the left
    // block that tiles 1 to 4 also hold.
    EXPECT_EQ(plan->output[i].address, 0xa2000u);
    output_tiles.insert(plan->output[i].tile);
  }
  EXPECT_EQ(output_tiles.size(), 4u);
  // Tensor ids run left 0..7, right 8..15, output 16..19; left index 5 is row shard 1, inner block
  // 1 (rows 64..128, columns 32..64).
  EXPECT_EQ(plan->left[5], (BlockPlacement{TensorId{5}, 5, 0xa0000, 1, 1, 64, 64, 32, 32}));
  // Right index 5 is inner block 2, column block 1: rows 64..96 of the inner dimension and columns
  // 64..128.
  EXPECT_EQ(plan->right[5], (BlockPlacement{TensorId{13}, 13, 0xa0000, 2, 1, 64, 32, 64, 64}));
  EXPECT_EQ(plan->output[3], (BlockPlacement{TensorId{19}, 4, 0xa2000, 1, 1, 64, 64, 64, 64}));
  EXPECT_TRUE(IsWellFormed(plan->schedule));
  EXPECT_TRUE(LowersOnK318(plan->schedule));
}

TEST(BlockedGemmPlanner, Fp32SquareRunsOneWaveOfFourInnerRounds) {
  const auto plan = plan_blocked_gemm(square_f32_128());
  ASSERT_THAT(plan, Succeeds());
  const Schedule& schedule = plan->schedule;
  // 4 inner rounds of exchange plus multiply make 8 phases, then one exchange and one copy phase
  // store the outputs: 10.
  ASSERT_EQ(schedule.phases.size(), 10u);
  EXPECT_EQ(schedule.tile_count, 1472);
  EXPECT_TRUE(schedule.peak_sram.empty());
  EXPECT_TRUE(schedule.layouts.empty());

  // Tile 0 already holds left block (0, 0).
  EXPECT_EQ(exchange_phase(schedule, 0).transfers.size(), 7u);
  // Output i multiplies on tile i. Tile 0 already holds left (0, 0) and tile 1 holds left (0, 1),
  // so rounds 0 and 1 need 7 transfers. In rounds 2 and 3 no multiplying tile holds its own left
  // block, so 8 move.
  for (std::size_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::size_t transfers = exchange_phase(schedule, 2 * round).transfers.size();
    EXPECT_TRUE(transfers == 7 || transfers == 8);
    const Phase::Compute& multiply = compute_phase(schedule, 2 * round + 1);
    // Compute op ids equal the phase index.
    EXPECT_EQ(multiply.op, OpId{2 * round + 1});
    ASSERT_EQ(multiply.commands.size(), 4u);
    for (std::uint16_t t = 0; t < 4; ++t) {
      const KernelCommand& command = multiply.commands[t];
      EXPECT_EQ(command.tile, t);
      EXPECT_EQ(command.inputs.size(), 2u);
      EXPECT_TRUE(command.arguments.empty());
      EXPECT_EQ(command.specialization->operation,
                round == 0 ? "gemm_f32_init_small_rows" : "gemm_f32_accumulate_small_rows");
    }
  }
  // Accumulators on tiles 0..3 each move to their output's tile 1..4, one transfer per output.
  EXPECT_EQ(exchange_phase(schedule, 8).transfers.size(), 4u);
  const Phase::Compute& copies = compute_phase(schedule, 9);
  ASSERT_EQ(copies.commands.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(copies.commands[i].tile, plan->output[i].tile);
    EXPECT_EQ(copies.commands[i].specialization->operation, "copy_u64");
    EXPECT_THAT(copies.commands[i].arguments, ElementsAre(2048, 341, 2));  // 16384 bytes in 8-byte words
  }
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      // Every transfer stays within 16592 bytes; the 16384-byte accumulators fit under it.
      for (const Transfer& transfer : exchange->transfers) EXPECT_LE(transfer.bytes, 16592u);
    }
  }
}

TEST(BlockedGemmPlanner, RetainedMetadataDescribesEachCommand) {
  const auto plan = plan_blocked_gemm(square_f32_128());
  ASSERT_THAT(plan, Succeeds());
  // Phase 3 is round 1's multiply; command 3 is tile 3, output (1, 1), reading left 5 (shard 1,
  // inner 1) and right 11 (inner 1, column 1).
  const KernelCommand& multiply = compute_phase(plan->schedule, 3).commands[3];
  EXPECT_EQ(multiply.output, TensorId{23});  // accumulator of output index 3
  EXPECT_THAT(multiply.inputs, ElementsAre(TensorId{5}, TensorId{11}));
  EXPECT_EQ(multiply.specialization,
            (SpecializationKey{"gemm_f32_accumulate_small_rows", {64, 32, 64}, 6, "blocked-gemm", 32}));
  EXPECT_EQ(multiply.metadata, (std::map<std::string, std::string>{{"label", "GEMM block (1, 1) inner block 1"},
                                                                   {"wave", "0"},
                                                                   {"output_block_row", "1"},
                                                                   {"output_block_column", "1"},
                                                                   {"inner_block", "1"},
                                                                   {"row_start", "64"},
                                                                   {"rows", "64"},
                                                                   {"output_bytes", "16384"},
                                                                   {"block_dimension", "64"},
                                                                   {"inner_block_dimension", "32"}}));

  // Output index 2 is block (1, 0) on tile 1 + 2; the label's rows 0..64 count within the block,
  // while row_start 64 is absolute.
  const KernelCommand& copy = compute_phase(plan->schedule, 9).commands[2];
  EXPECT_EQ(copy.tile, 3);
  EXPECT_EQ(copy.output, TensorId{24 + 4 + 2 * 2});  // first chunk of output index 2
  EXPECT_EQ(copy.specialization, (SpecializationKey{"copy_u64", {2048}, 6, "output-wave-0-rows-0..64", 8}));
  EXPECT_EQ(copy.metadata, (std::map<std::string, std::string>{{"label", "store GEMM block (1, 0) rows 0..64"},
                                                               {"wave", "0"},
                                                               {"output_block_row", "1"},
                                                               {"output_block_column", "0"},
                                                               {"row_start", "64"},
                                                               {"rows", "64"},
                                                               {"bytes", "16384"}}));

  // Without retained metadata, the specialization keeps operation, worker count and alignment but
  // drops the shape, uses a generic tag and leaves metadata empty.
  BlockedGemmConfig bare = square_f32_128();
  bare.retain_profile_metadata = false;
  const auto without = plan_blocked_gemm(bare);
  ASSERT_THAT(without, Succeeds());
  const KernelCommand& bare_copy = compute_phase(without->schedule, 9).commands[2];
  EXPECT_EQ(bare_copy.specialization, (SpecializationKey{"copy_u64", {}, 6, "gemm-output", 8}));
  EXPECT_TRUE(bare_copy.metadata->empty());
  EXPECT_TRUE(compute_phase(without->schedule, 1).commands[0].specialization->shape.empty());
}

TEST(BlockedGemmPlanner, Fp16AllocationsMirrorFp32AtHalfTheSize) {
  // An inner block of 64 suits both the FP32 rule (multiple of 8) and the FP16 one (multiple of
  // 16), so both plans have the same structure.
  const auto f32 = plan_blocked_gemm(gemm(128, 128, 128, 64, 64, 64, 1472, GemmDataType::F32{}));
  const auto f16 = plan_blocked_gemm(gemm(128, 128, 128, 64, 64, 64, 1472, GemmDataType::F16{}));
  ASSERT_THAT(f32, Succeeds());
  ASSERT_THAT(f16, Succeeds());
  const auto& wide = f32->schedule.allocations;
  const auto& narrow = f16->schedule.allocations;
  ASSERT_EQ(wide.size(), narrow.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(narrow[i].tensor, wide[i].tensor);
    EXPECT_EQ(narrow[i].tile, wide[i].tile);
    EXPECT_EQ(2 * narrow[i].size, wide[i].size);
  }
  for (const Phase& phase : f16->schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const KernelCommand& command : compute->commands) {
        const std::string& operation = command.specialization->operation;
        EXPECT_TRUE(operation.starts_with("gemm_f16_") || operation == "copy_u64") << operation;
      }
    }
  }
  EXPECT_TRUE(IsWellFormed(f16->schedule));
  EXPECT_TRUE(LowersOnK318(f16->schedule));
}

TEST(BlockedGemmPlanner, Fp8WeightsAreWidenedBeforeTheMultiply) {
  // One 64 × 64 block of each operand: left on tile 0, right and output on tile 1, giving 1 × (3 ×
  // 1 + 2) = 5 phases.
  const auto plan = plan_blocked_gemm(single_block_fp8());
  ASSERT_THAT(plan, Succeeds());
  EXPECT_EQ(plan->left[0].tile, 0);
  EXPECT_EQ(plan->right[0].tile, 1);
  EXPECT_EQ(plan->output[0].tile, 1);

  const Schedule& schedule = plan->schedule;
  ASSERT_EQ(schedule.phases.size(), 5u);
  // The 64 × 64 FP8 weights take 4096 bytes and go to tile 0, where the multiply runs.
  EXPECT_THAT(exchange_phase(schedule, 0).transfers, ElementsAre(Transfer{1, 0, TensorId{1}, 4096}));
  const Phase::Compute& widening = compute_phase(schedule, 1);
  ASSERT_EQ(widening.commands.size(), 1u);
  EXPECT_EQ(widening.commands[0].specialization->operation, "expand_f8_f143_to_f16");
  EXPECT_THAT(widening.commands[0].inputs, ElementsAre(TensorId{1}, TensorId{1}));
  EXPECT_THAT(widening.commands[0].arguments, ElementsAre(4096, 249));
  const Phase::Compute& multiply = compute_phase(schedule, 2);
  ASSERT_EQ(multiply.commands.size(), 1u);
  EXPECT_EQ(multiply.commands[0].specialization->operation, "gemm_f16_init_small_rows");
  EXPECT_THAT(multiply.commands[0].inputs, ElementsAre(TensorId{0}, TensorId{4}));  // the widened copy
  // The 64 × 64 FP16 result (8192 bytes) moves back to the output's tile 1.
  EXPECT_THAT(exchange_phase(schedule, 3).transfers, ElementsAre(Transfer{0, 1, TensorId{5}, 8192}));
  ASSERT_EQ(compute_phase(schedule, 4).commands.size(), 1u);

  using Staging = AllocationKind::ExchangeStaging;
  const AllocationKind home = AllocationKind::Home{};
  // The result chunk has three views, all tensor 5. On tile 0 it reuses the accumulator's bytes at
  // 0x80000. On tile 1 it is received at 0x50000 in phase 3, then lies at the output block's own
  // address, 0xa1000, from phase 4.
  EXPECT_THAT(schedule.allocations,
              ElementsAre(Allocation{TensorId{0}, 0, 0xa0000, 8192, 0, LIVE_TO_END, home},
                          Allocation{TensorId{1}, 1, 0xa0000, 4096, 0, LIVE_TO_END, home},  // one byte per weight
                          Allocation{TensorId{2}, 1, 0xa1000, 8192, 0, LIVE_TO_END, home},
                          Allocation{TensorId{3}, 0, 0x80000, 8192, 0, 4, home},        // accumulator
                          Allocation{TensorId{1}, 0, 0x52000, 4096, 0, 1, Staging{0}},  // received weights
                          Allocation{TensorId{4}, 0, 0x82000, 8192, 1, 3, home},        // widened, read in phase 2
                          Allocation{TensorId{5}, 0, 0x80000, 8192, 3, 4, home},        // chunk, source view
                          Allocation{TensorId{5}, 1, 0x50000, 8192, 3, 4, Staging{3}},  // chunk, received
                          Allocation{TensorId{5}, 1, 0xa1000, 8192, 4, LIVE_TO_END, home}));  // chunk, home view
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

TEST(BlockedGemmPlanner, BalancedShardsUseLargeRowsKernelsFirst) {
  // 25 rows with a 13-row block give balanced shards of 13 and 12; one inner block and one column
  // block give two outputs.
  const auto plan = plan_blocked_gemm(gemm(25, 32, 64, 64, 32, 13, 4, GemmDataType::F32{}));
  ASSERT_THAT(plan, Succeeds());
  ASSERT_EQ(plan->output.size(), 2u);
  EXPECT_EQ(plan->output[0].row_start, 0);
  EXPECT_EQ(plan->output[0].rows, 13);
  EXPECT_EQ(plan->output[1].row_start, 13);
  EXPECT_EQ(plan->output[1].rows, 12);
  const Phase::Compute& multiply = compute_phase(plan->schedule, 1);
  ASSERT_EQ(multiply.commands.size(), 2u);
  // The 13-row shard gets the large_rows kernel and the 12-row shard the small_rows one, in shard
  // order.
  EXPECT_EQ(multiply.commands[0].specialization->operation, "gemm_f32_init_large_rows");
  EXPECT_EQ(multiply.commands[1].specialization->operation, "gemm_f32_init_small_rows");
  EXPECT_TRUE(IsWellFormed(plan->schedule));
  EXPECT_TRUE(LowersOnK318(plan->schedule));
}

TEST(BlockedGemmPlanner, RejectsInvalidConfigurations) {
  const GemmDataType f32 = GemmDataType::F32{};
  const GemmDataType f16 = GemmDataType::F16{};
  auto with = [](BlockedGemmConfig config, auto edit) {
    edit(config);
    return config;
  };
  const BlockedGemmConfig base = gemm(128, 128, 128, 64, 32, 64, 1472, f32);
  struct Case {
    const char* name;
    BlockedGemmConfig config;
    const char* error;
  };
  const char* const validation32 =
      "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 8";
  const char* const validation16 =
      "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 16";
  // Worked sizes: 23 rows in 12-row blocks give shards of 12 and 11; 25 rows give 9, 8 and 8. A
  // 128 × 64 FP32 right block is 32768 bytes. One left plus one right block needs 0x4000 bytes,
  // which a limit of 0xa3fe0 misses by 0x20. A 256-row accumulator is 65536 bytes.
  const Case cases[] = {
      {"FP32 128-column blocks", gemm(128, 128, 256, 128, 32, 64, 1472, f32), validation32},
      {"zero rows", with(base, [](auto& c) { c.rows = 0; }), validation32},
      {"inner block not a multiple of 8", with(base, [](auto& c) { c.inner_block_dimension = 12; }), validation32},
      {"zero inner block", with(base, [](auto& c) { c.inner_block_dimension = 0; }), validation32},
      {"FP16 inner block not a multiple of 16", gemm(128, 128, 128, 64, 24, 64, 1472, f16), validation16},
      {"columns not a multiple of the block", with(base, [](auto& c) { c.columns = 96; }), validation32},
      {"inner dimension not a multiple", with(base, [](auto& c) { c.inner_dimension = 120; }), validation32},
      {"empty data region", with(base, [](auto& c) { c.data_limit = c.data_base; }), validation32},
      {"zero row block", with(base, [](auto& c) { c.row_block_dimension = 0; }),
       "invalid graph: blocked GEMM requires a non-zero row block"},
      {"zero tiles", with(base, [](auto& c) { c.tile_count = 0; }),
       "invalid graph: blocked GEMM requires a non-zero tile count"},
      {"two shards of 12 and 11 rows", gemm(23, 32, 64, 64, 32, 12, 4, f32), SHARD_TOO_SHORT},
      {"three shards of 8 or 9 rows", gemm(25, 32, 64, 64, 32, 12, 4, f32), SHARD_TOO_SHORT},
      {"right block beyond one transfer", gemm(128, 128, 128, 64, 128, 64, 1472, f32),
       "invalid graph: 32768-byte GEMM blocks exceed one exchange transfer"},
      {"misaligned data base", with(base, [](auto& c) { c.data_base = 0xa0010; }), OPERANDS_DO_NOT_FIT},
      {"region below one left and one right block", with(base, [](auto& c) { c.data_limit = 0xa3fe0; }),
       OPERANDS_DO_NOT_FIT},
      {"accumulator beyond the interleaved window", gemm(256, 32, 64, 64, 32, 256, 1472, f32), OPERANDS_DO_NOT_FIT},
      {"data region over the accumulator", with(base, [](auto& c) { c.data_base = 0x7e000; }), OPERANDS_DO_NOT_FIT},
      // Tiles 1 to 4 hold a left and an output block: 0xa6000 bytes end beyond the region.
      {"resident exhaustion", with(base, [](auto& c) { c.data_limit = 0xa4000; }),
       "SRAM allocation failed: GEMM resident data exhausts tile 1: 0xa6000 exceeds 0xa4000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(plan_blocked_gemm(c.config), FailsWith(c.error));
  }
  // The same 128-column blocks that FP32 refuses plan in FP16.
  EXPECT_THAT(plan_blocked_gemm(gemm(128, 128, 256, 128, 32, 64, 1472, f16)), Succeeds());
  // A limit of exactly 0xa6000 is enough for tile 1's 0x2000 left plus 0x4000 output bytes.
  EXPECT_THAT(plan_blocked_gemm(with(base, [](auto& c) { c.data_limit = 0xa6000; })), Succeeds());
}

// Resident data must stay clear of the windows that are written while it is live, however many
// blocks a tile ends up holding.
TEST(BlockedGemmPlanner, RejectsResidentDataReachingIntoFixedWindows) {
  auto in_region = [](BlockedGemmConfig config, std::uint32_t base, std::uint32_t limit) {
    config.data_base = base;
    config.data_limit = limit;
    return config;
  };
  // On four tiles each tile holds 48 KiB of FP32 blocks, though one left and one right block fit
  // below the accumulator.
  const BlockedGemmConfig four_tiles = gemm(128, 128, 128, 64, 32, 64, 4, GemmDataType::F32{});
  struct Case {
    const char* name;
    BlockedGemmConfig config;
  };
  // The regions cover the accumulator at 0x80000, the widened weights at 0x82000 and the exchange
  // window from 0x50000 that earlier tables use.
  const Case cases[] = {
      {"over the accumulator", in_region(four_tiles, 0x78000, 0x90000)},
      {"over the widened weights", in_region(single_block_fp8(), 0x82000, 0x88000)},
      {"over the exchange window", in_region(four_tiles, 0x48000, 0x60000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(plan_blocked_gemm(c.config), FailsWith(OPERANDS_DO_NOT_FIT));
  }
  EXPECT_THAT(plan_blocked_gemm(four_tiles), Succeeds());
  // 0x88000..0xa0000 gives 96 KiB clear of those windows, enough for each tile's 48 KiB.
  EXPECT_THAT(plan_blocked_gemm(in_region(four_tiles, 0x88000, 0xa0000)), Succeeds());
}

// Row blocks that are not tuning candidates may make left blocks larger than one transfer; the
// plan is refused as soon as such a block, or a right block staged behind it, would have to move.
TEST(BlockedGemmPlanner, RejectsStagingTheExchangeCannotCarry) {
  // Two shards of 256 rows: 32 KiB left blocks; output (0, 1) on tile 1 needs left (0, 0).
  EXPECT_THAT(plan_blocked_gemm(gemm(512, 64, 128, 64, 64, 256, 2, GemmDataType::F16{})),
              FailsWith("invalid graph: 32768-byte GEMM blocks exceed one exchange transfer"));
  // 240-row left blocks stay home, but the right copy staged behind them would end at 0x59800.
  EXPECT_THAT(plan_blocked_gemm(gemm(240, 64, 64, 64, 64, 240, 2, GemmDataType::F16{})),
              FailsWith(OPERANDS_DO_NOT_FIT));
  // Nothing moves on one tile, so the same GEMM plans there.
  EXPECT_THAT(plan_blocked_gemm(gemm(240, 64, 64, 64, 64, 240, 1, GemmDataType::F16{})), Succeeds());
}

TEST(BlockedGemmPlanner, OneTileKeepsEverythingOnTileZero) {
  const auto plan = plan_blocked_gemm(gemm(128, 128, 128, 64, 32, 64, 1, GemmDataType::F32{}));
  ASSERT_THAT(plan, Succeeds());
  for (const auto* blocks : {&plan->left, &plan->right, &plan->output}) {
    for (const BlockPlacement& block : *blocks) EXPECT_EQ(block.tile, 0);
  }
  // Four waves of one block; each evacuation goes from tile 0 to tile 0.
  ASSERT_EQ(plan->schedule.phases.size(), 4u * 10u);
  for (std::size_t wave = 0; wave < 4; ++wave) {
    EXPECT_THAT(exchange_phase(plan->schedule, 10 * wave + 8).transfers,
                ElementsAre(Transfer{0, 0, TensorId{28 + 2 * wave}, 16384}));
  }
}

struct SweepCase {
  const char* name;
  BlockedGemmConfig config;
};

// Lets gtest print a parameter by its name.
std::ostream& operator<<(std::ostream& out, const SweepCase& c) { return out << c.name; }

class BlockedGemmSweep : public ::testing::TestWithParam<SweepCase> {};

// The promises every plan keeps, whatever its types, waves and evacuation chunks.
TEST_P(BlockedGemmSweep, PlanKeepsItsStructuralPromises) {
  const BlockedGemmConfig& config = GetParam().config;
  const auto plan = plan_blocked_gemm(config);
  ASSERT_THAT(plan, Succeeds());
  const Schedule& schedule = plan->schedule;
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));

  const std::size_t output_blocks = plan->output.size();
  // Waves round up: Fp8TwoWaves has 4 outputs on 3 tiles, so 2 waves of 3 × 2 + 2 = 8 phases,
  // which gives 16.
  const std::size_t waves = (output_blocks + config.tile_count - 1) / config.tile_count;
  const std::size_t inner_blocks = config.inner_dimension / config.inner_block_dimension;
  // Expanded weights add a widening compute phase to each inner round, after its exchange and
  // before its multiply.
  const std::size_t per_inner = config.data_type.expands_weights() ? 3 : 2;
  EXPECT_EQ(schedule.phases.size(), waves * (per_inner * inner_blocks + 2));

  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    SCOPED_TRACE(index);
    if (const auto* exchange = schedule.phases[index].exchange()) {
      std::set<std::pair<std::uint16_t, TensorId>> received;
      for (const Transfer& transfer : exchange->transfers) {
        EXPECT_LE(transfer.bytes, 16592u);
        EXPECT_NE(transfer.source_tile, transfer.destination_tile);
        // Within one exchange a destination tile receives a given tensor at most once.
        EXPECT_TRUE(received.insert({transfer.destination_tile, transfer.tensor}).second) << transfer;
      }
      continue;
    }
    const Phase::Compute& compute = *schedule.phases[index].compute();
    EXPECT_EQ(compute.op, OpId{index});
    std::map<std::uint16_t, std::size_t> per_tile;
    for (const KernelCommand& command : compute.commands) {
      ++per_tile[command.tile];
      // Every command has two inputs; widening lists its source tensor twice.
      EXPECT_EQ(command.inputs.size(), 2u);
      EXPECT_EQ(command.specialization->worker_count, 6);
    }
    // A copy phase may give a tile two commands, one per evacuation chunk: 100 × 128 FP16 rows
    // leave as 64 rows (16384 bytes) plus 36 rows.
    const bool copies = !compute.commands.empty() && compute.commands[0].specialization->operation == "copy_u64";
    for (const auto& [tile, count] : per_tile) EXPECT_LE(count, copies ? 2u : 1u) << "tile " << tile;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, BlockedGemmSweep,
    ::testing::Values(SweepCase{"F32Square", square_f32_128()},
                      SweepCase{"F16Square", gemm(128, 128, 128, 64, 64, 64, 1472, GemmDataType::F16{})},
                      SweepCase{"Fp8TwoWaves", gemm(128, 128, 128, 64, 64, 64, 3, GemmDataType::F16F8Weights{5})},
                      // 100-row blocks of 128 FP16 columns leave in two chunks of 64 and 36 rows.
                      SweepCase{"F16WideTwoChunks", gemm(200, 128, 256, 128, 32, 100, 3, GemmDataType::F16{})},
                      SweepCase{"F32MixedShards", gemm(25, 64, 128, 64, 32, 13, 2, GemmDataType::F32{})}),
    [](const ::testing::TestParamInfo<SweepCase>& param) { return std::string(param.param.name); });

class RecommendedSquareGemm : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(RecommendedSquareGemm, ShardsCoverTheRowsInBalancedOrder) {
  const std::uint16_t d = GetParam();
  // The chosen row block must exist for every size listed below.
  const auto row_block = choose_gemm_row_block(d, 32, d, 64, 1472);
  ASSERT_TRUE(row_block.has_value());
  const auto plan = plan_blocked_gemm(gemm(d, d, d, 64, 32, *row_block, 1472, GemmDataType::F32{}));
  ASSERT_THAT(plan, Succeeds());

  std::uint32_t next_row = 0;
  std::uint16_t shortest = 0xffff;
  std::uint16_t tallest = 0;
  for (const BlockPlacement& block : plan->output) {
    // Only column-0 blocks are walked, so each row shard is visited once, in order.
    if (block.block_column != 0) continue;
    EXPECT_EQ(block.row_start, next_row);
    next_row += block.rows;
    shortest = std::min(shortest, block.rows);
    tallest = std::max(tallest, block.rows);
  }
  EXPECT_EQ(next_row, d);
  // Balanced shards differ by at most one row and together cover exactly d rows.
  EXPECT_LE(tallest - shortest, 1);

  std::vector<std::uint8_t> per_tile(1472);
  for (const Phase& phase : plan->schedule.phases) {
    const auto* compute = phase.compute();
    if (compute == nullptr) continue;
    std::ranges::fill(per_tile, 0);
    // The counter resets per compute phase; no tile runs more than two commands in one phase.
    for (const KernelCommand& command : compute->commands) EXPECT_LE(++per_tile[command.tile], 2);
  }
}

INSTANTIATE_TEST_SUITE_P(F32, RecommendedSquareGemm, ::testing::Values(128, 256, 1024, 1920, 2048, 2304, 4096));

}  // namespace
}  // namespace vek::compiler
