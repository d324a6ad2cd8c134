// Planner schedules run on the simulator and compared with plain host mathematics.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "host_math.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/attention.hpp"
#include "vek/compiler/attention_composition.hpp"
#include "vek/compiler/gelu_transition.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/gemm_append.hpp"
#include "vek/compiler/gemm_bias.hpp"
#include "vek/compiler/gemm_scales.hpp"
#include "vek/compiler/layer_norm.hpp"
#include "vek/compiler/mlp.hpp"
#include "vek/compiler/rowwise.hpp"
#include "vek/sim.hpp"

namespace vek::sim {
namespace {

using compiler::BlockedGemmConfig;
using compiler::GemmDataType;
using testing::add;
using testing::gelu;
using testing::max_abs_error;
using testing::multiply;
using testing::rounded;

// The k318 topology is built once, on first use, and shared by every simulation in this file.
const exchange::Topology& board() {
  static const exchange::Topology topology = exchange::Topology::k318();
  return topology;
}

// One GEMM shape to plan. `tolerance` is the largest absolute difference allowed from the host
// product, so it is looser for F16 than for F32.
struct GemmCase {
  const char* name;
  std::uint16_t rows, inner, columns, row_block, tiles;
  GemmDataType type;
  bool metadata;
  double tolerance;
};

// Each case plans a blocked GEMM, loads both operands into the planned blocks, runs it and
// compares the output blocks with the host's full-precision product.
TEST(GemmNumerics, PlannedProductsMatchHostMultiply) {
  const GemmCase kTests[] = {
      {"f32 one wave", 64, 64, 128, 32, 16, GemmDataType::F32{}, true, 1e-4},
      {"f32 several waves, shapes from sizes", 48, 96, 128, 12, 3, GemmDataType::F32{}, false, 1e-4},
      {"f16 uneven shards", 25, 64, 64, 13, 8, GemmDataType::F16{}, true, 0.05},
      {"f16 two tiles", 24, 32, 64, 24, 2, GemmDataType::F16{}, false, 0.05},
  };
  for (const GemmCase& test : kTests) {
    SCOPED_TRACE(test.name);
    // Data is kept between 0xa0000 and 0xe8000, above the interleaved region and ending at the
    // tile's SRAM end.
    BlockedGemmConfig config{.rows = test.rows,
                             .inner_dimension = test.inner,
                             .columns = test.columns,
                             .block_dimension = 64,
                             .inner_block_dimension = 32,
                             .row_block_dimension = test.row_block,
                             .tile_count = test.tiles,
                             .data_base = 0xa0000,
                             .data_limit = 0xe8000,
                             .data_type = test.type,
                             .retain_profile_metadata = test.metadata};
    auto plan = compiler::plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_TRUE(compiler::testing::IsWellFormed(plan->schedule));
    // The SRAM element format follows from the data type's width: 4-byte elements are F32 and
    // every other type here is F16.
    const ElementFormat format = test.type.element_bytes() == 4 ? ElementFormat::F32 : ElementFormat::F16;
    const Matrix left = deterministic_matrix(test.rows, test.inner, 1, format, 1.0f);
    const Matrix right = deterministic_matrix(test.inner, test.columns, 2, format, 1.0f);
    Machine machine(plan->schedule.tile_count);
    // The left operand is loaded in the Panels arrangement. The right operand and the output
    // blocks use the default arrangement.
    ASSERT_TRUE(load_blocks(machine, plan->left, left, format, Arrangement::Panels).has_value());
    ASSERT_TRUE(load_blocks(machine, plan->right, right, format).has_value());
    // An empty `data_flow` list in the report is what these tests count as a clean run. A
    // non-empty one is printed through the report's stream operator.
    auto report = simulate(machine, plan->schedule, board());
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_TRUE(report->data_flow.empty()) << *report;
    auto product = read_blocks(machine, plan->output, test.rows, test.columns, format);
    ASSERT_TRUE(product.has_value()) << product.error();
    // The host reference multiplies the same rounded inputs, so the tolerance covers only the
    // machine's accumulation and output rounding.
    EXPECT_LE(max_abs_error(*product, multiply(left, right)), test.tolerance);
  }
}

// Runs `schedule` on `machine` and expects a clean run.
void run_clean(Machine& machine, const compiler::Schedule& schedule) {
  EXPECT_TRUE(compiler::testing::IsWellFormed(schedule));
  auto report = simulate(machine, schedule, board());
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_TRUE(report->data_flow.empty()) << *report;
}

// Shared GEMM settings for the tests below. The type defaults to F16, and profile metadata keeps
// the config's default.
BlockedGemmConfig f16_config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t row_block,
                             std::uint16_t tiles, GemmDataType type = GemmDataType::F16{}) {
  return BlockedGemmConfig{.rows = rows,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 32,
                           .row_block_dimension = row_block,
                           .tile_count = tiles,
                           .data_base = 0xa0000,
                           .data_limit = 0xe8000,
                           .data_type = type};
}

// The machine receives the F8 weights as stored, while the host multiplies weights already scaled
// by their block's power of two. The product can only match if the schedule applies each block's
// scale itself.
TEST(GemmNumerics, FP8WeightsWidenWithTheirBlockScalesInEveryWave) {
  // Three tiles for six output blocks: two waves, each widening every weight block again.
  auto plan = compiler::plan_blocked_gemm(f16_config(48, 64, 128, 24, 3, GemmDataType::F16F8Weights{-3}));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  std::vector<std::int8_t> scales;
  // One signed exponent per weight block, cycling -2, -1, 0, 1, -2, … by block index. For example,
  // block 5 gets 5 % 4 - 2 = -1.
  for (std::size_t i = 0; i < plan->right.size(); ++i) scales.push_back(static_cast<std::int8_t>(int(i % 4) - 2));
  // The scales must be set on the schedule before it runs. `plan->right` gives the block order
  // that the scales vector follows.
  ASSERT_TRUE(compiler::set_f8_weight_block_scales(plan->schedule, plan->right, scales).has_value());

  const Matrix left = deterministic_matrix(48, 64, 1, ElementFormat::F16, 1.0f);
  const Matrix stored = deterministic_matrix(64, 128, 2, ElementFormat::F8, 8.0f);
  Matrix widened = stored;
  for (std::size_t i = 0; i < plan->right.size(); ++i) {
    const compiler::BlockPlacement& block = plan->right[i];
    for (std::size_t r = block.row_start; r < block.row_start + block.rows; ++r) {
      for (std::size_t c = block.column_start; c < block.column_start + block.columns; ++c) {
        // The host copy is row-major with 128 columns. Each element becomes stored × 2^scale; for
        // example, 0.5 in block 0 (scale -2) becomes 0.125.
        widened.values[r * 128 + c] = std::ldexp(stored.at(r, c), scales[i]);
      }
    }
  }
  Machine machine(plan->schedule.tile_count);
  ASSERT_TRUE(load_blocks(machine, plan->left, left, ElementFormat::F16, Arrangement::Panels).has_value());
  ASSERT_TRUE(load_blocks(machine, plan->right, stored, ElementFormat::F8).has_value());
  run_clean(machine, plan->schedule);
  auto product = read_blocks(machine, plan->output, 48, 128, ElementFormat::F16);
  ASSERT_TRUE(product.has_value()) << product.error();
  EXPECT_LE(max_abs_error(*product, multiply(left, widened)), 0.05);
}

// A GEMM, its C16 bias, the GeLU transition to A16 blocks and a second GEMM appended on them:
// each stage's blocks are read back and compared with the host's.
TEST(GemmNumerics, BiasGeluAndAppendedGemmChainMatchHostMaths) {
  // 26 rows in row blocks of 13 give two row shards; 128 output columns give two 64-column blocks.
  auto plan = compiler::plan_blocked_gemm(f16_config(26, 64, 128, 13, 8));
  ASSERT_TRUE(plan.has_value()) << plan.error();
  compiler::Schedule& schedule = plan->schedule;
  // The bias is added in place to the first GEMM's output blocks. The call returns the placements
  // where the bias row must be loaded.
  auto bias = compiler::append_bias_f16_c16(schedule, plan->output, 0xa0000, 0xe8000);
  ASSERT_TRUE(bias.has_value()) << bias.error();
  // GeLU reads those biased C16 blocks and writes new A16 blocks, which then feed the second GEMM.
  auto activated = compiler::append_c16_to_a16_blocks_gelu_f16(schedule, plan->output, 0xa0000, 0xe8000);
  ASSERT_TRUE(activated.has_value()) << activated.error();
  // The second GEMM's inner dimension is the first one's 128 output columns.
  BlockedGemmConfig second_config = f16_config(26, 128, 64, 13, 8);
  second_config.inner_block_dimension = 64;  // the A16 blocks are 64 columns wide
  auto second = compiler::append_blocked_gemm_f16_with_a16_blocks(schedule, *activated, second_config);
  ASSERT_TRUE(second.has_value()) << second.error();

  const Matrix left = deterministic_matrix(26, 64, 1, ElementFormat::F16, 1.0f);
  const Matrix right = deterministic_matrix(64, 128, 2, ElementFormat::F16, 0.25f);
  const Matrix bias_row = deterministic_matrix(1, 128, 3, ElementFormat::F16, 1.0f);
  const Matrix weights = deterministic_matrix(128, 64, 4, ElementFormat::F16, 0.25f);
  Machine machine(schedule.tile_count);
  ASSERT_TRUE(load_blocks(machine, plan->left, left, ElementFormat::F16, Arrangement::Panels).has_value());
  ASSERT_TRUE(load_blocks(machine, plan->right, right, ElementFormat::F16).has_value());
  ASSERT_TRUE(load_blocks(machine, *bias, bias_row, ElementFormat::F16).has_value());
  // All four inputs must be in place before the single run, because the whole chain is one
  // schedule.
  ASSERT_TRUE(load_blocks(machine, second->right, weights, ElementFormat::F16).has_value());
  run_clean(machine, schedule);

  Matrix biased = multiply(left, right);
  // Broadcast the bias row over every output row. In the row-major 128-column layout, element i =
  // 130 is row 1, column 2, and gets bias 2.
  for (std::size_t i = 0; i < biased.values.size(); ++i) biased.values[i] += bias_row.values[i % 128];
  auto c16 = read_blocks(machine, plan->output, 26, 128, ElementFormat::F16);
  ASSERT_TRUE(c16.has_value());
  EXPECT_LE(max_abs_error(*c16, biased), 0.02);
  auto a16 = read_blocks(machine, *activated, 26, 128, ElementFormat::F16, Arrangement::Panels);
  ASSERT_TRUE(a16.has_value());
  // GeLU is checked against the machine's own C16 result, not the host's, so its error is measured
  // apart from the GEMM's.
  EXPECT_LE(max_abs_error(*a16, gelu(*c16)), 0.01);
  auto product = read_blocks(machine, second->output, 26, 64, ElementFormat::F16);
  ASSERT_TRUE(product.has_value());
  // Likewise the second product uses the machine's A16 blocks, so each stage's tolerance covers
  // that stage alone.
  EXPECT_LE(max_abs_error(*product, multiply(*a16, weights)), 0.02);
}

// Each case plans a stack of square product-then-GeLU layers and compares the final output with
// the host running the same layers.
TEST(MlpNumerics, LayersOfProductAndGeluMatchHostMaths) {
  struct Case {
    const char* name;
    GemmDataType type;
    std::uint16_t layers, batch, width, tiles;
    double tolerance;
  };
  const Case kTests[] = {
      {"f32, two layers", GemmDataType::F32{}, 2, 24, 64, 4, 1e-4},
      {"f16, three layers", GemmDataType::F16{}, 3, 26, 128, 8, 0.03},
  };
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    // The row block is half the batch (24 → 12, 26 → 13), so every case has exactly two row
    // shards.
    auto plan = compiler::plan_blocked_mlp({.batch = test.batch,
                                            .width = test.width,
                                            .layers = test.layers,
                                            .block_dimension = 64,
                                            .inner_block_dimension = 64,
                                            .row_block_dimension = static_cast<std::uint16_t>(test.batch / 2),
                                            .tile_count = test.tiles,
                                            .data_base = 0xa0000,
                                            .data_limit = 0xe8000,
                                            .data_type = test.type});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const ElementFormat format = test.type.element_bytes() == 4 ? ElementFormat::F32 : ElementFormat::F16;
    Machine machine(plan->schedule.tile_count);
    Matrix expected = deterministic_matrix(test.batch, test.width, 1, format, 1.0f);
    ASSERT_TRUE(load_blocks(machine, plan->input, expected, format, Arrangement::Panels).has_value());
    // Each layer's weights get their own third argument (layer + 2), distinct from the input's 1.
    // All of them are loaded before the one run.
    for (std::size_t layer = 0; layer < plan->weights.size(); ++layer) {
      const Matrix weights =
          deterministic_matrix(test.width, test.width, static_cast<std::uint32_t>(layer + 2), format, 0.2f);
      ASSERT_TRUE(load_blocks(machine, plan->weights[layer], weights, format).has_value());
      // The host rounds to the element format after each product and each GeLU, so the next layer
      // starts from the same rounded values the machine keeps.
      expected = rounded(gelu(rounded(multiply(expected, weights), format)), format);
    }
    run_clean(machine, plan->schedule);
    // The output is read back in the Panels arrangement, the same one the input was loaded in.
    auto output = read_blocks(machine, plan->output, test.batch, test.width, format, Arrangement::Panels);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_LE(max_abs_error(*output, expected), test.tolerance);
  }
}

// Each case normalises row shards with an affine scale and shift, then adds the original input
// back in place, checked against host layer norm plus input.
TEST(RowwiseNumerics, LayerNormAndResidualAddMatchHostMaths) {
  struct Case {
    const char* name;
    std::uint16_t rows, columns, row_block, tiles;
  };
  // 24 rows in blocks of 6 fill four tiles evenly. 26 rows in blocks of 8 give shards of 8, 8, 8
  // and 2.
  const Case kTests[] = {
      {"even shards", 24, 64, 6, 4},
      {"a short last shard on its own tile", 26, 128, 8, 4},
  };
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    auto plan = compiler::plan_affine_layer_norm_f16({.rows = test.rows,
                                                      .columns = test.columns,
                                                      .row_block_dimension = test.row_block,
                                                      .tile_count = test.tiles,
                                                      .data_base = 0xa0000,
                                                      .data_limit = 0xe8000,
                                                      .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f)});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    compiler::Schedule& schedule = plan->schedule;
    // The add writes into `plan->output`, so the output ends up holding norm(input) + input.
    auto added = compiler::append_add_f16_row_shards_in_place(schedule, plan->output, plan->input);
    ASSERT_TRUE(added.has_value()) << added.error();

    const Matrix input = deterministic_matrix(test.rows, test.columns, 1, ElementFormat::F16, 2.0f);
    const Matrix scale = deterministic_matrix(1, test.columns, 2, ElementFormat::F16, 1.0f);
    const Matrix shift = deterministic_matrix(1, test.columns, 3, ElementFormat::F16, 1.0f);
    Machine machine(schedule.tile_count);
    ASSERT_TRUE(load_row_shards(machine, plan->input, input, ElementFormat::F16).has_value());
    // The scale row is `affine[0]`, loaded alone by taking the first placement of the pair.
    ASSERT_TRUE(load_row_shards(machine, std::span(plan->affine).first(1), scale, ElementFormat::F16).has_value());
    // The shift row is row 1 of the affine pair; load it as a one-row matrix of its own.
    compiler::RowShardPlacement shift_row = plan->affine[1];
    // A copy is edited, so `plan->affine` keeps its own row start.
    shift_row.row_start = 0;
    ASSERT_TRUE(load_row_shards(machine, std::span(&shift_row, 1), shift, ElementFormat::F16).has_value());
    run_clean(machine, schedule);

    // The host normalised rows are rounded to F16 before the add, since the add reads the stored
    // F16 norm.
    const Matrix normalised = rounded(testing::layer_norm(input, scale.values, shift.values, 1e-5), ElementFormat::F16);
    auto output = read_row_shards(machine, plan->output, test.rows, test.columns, ElementFormat::F16);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_LE(max_abs_error(*output, add(normalised, input)), 0.02);
  }
}

// Each case plans flash attention on query, key and value inputs and compares it with host softmax
// attention over the same batches and heads.
TEST(AttentionNumerics, FlashAttentionMatchesHostSoftmaxAttention) {
  struct Case {
    const char* name;
    compiler::FlashAttentionConfig config;
  };
  const Case kTests[] = {
      {"one key block per head, two batches",
       {.batch_size = 2,
        .sequence_length = 16,
        .hidden_size = 32,
        .attention_heads = 2,
        .tile_count = 16,
        .data_base = 0xa0000,
        .data_limit = 0xe8000}},
      {"several key blocks merged, a short last block and uneven query blocks",
       {.batch_size = 1,
        .query_sequence_length = 13,
        .sequence_length = 29,
        .hidden_size = 48,
        .attention_heads = 2,
        .query_block_rows = 7,
        .key_block_rows = 10,
        .tile_count = 8,
        .data_base = 0xa0000,
        .data_limit = 0xe8000}},
  };
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    auto plan = compiler::plan_flash_attention(test.config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const compiler::FlashAttentionConfig& config = test.config;
    // A query length of zero falls back to the key sequence length.
    const std::size_t queries = config.query_sequence_length ? config.query_sequence_length : config.sequence_length;
    // For example, the first case has 2 × 16 = 32 query rows; the second has 13 query rows against
    // 29 key rows.
    const std::size_t query_rows = config.batch_size * queries;
    const std::size_t key_rows = std::size_t{config.batch_size} * config.sequence_length;
    const Matrix query = deterministic_matrix(query_rows, config.hidden_size, 1, ElementFormat::F16, 0.5f);
    const Matrix key = deterministic_matrix(key_rows, config.hidden_size, 2, ElementFormat::F16, 1.0f);
    const Matrix value = deterministic_matrix(key_rows, config.hidden_size, 3, ElementFormat::F16, 1.0f);
    Machine machine(plan->schedule.tile_count);
    ASSERT_TRUE(load_attention_inputs(machine, *plan, query, key, value).has_value());
    run_clean(machine, plan->schedule);
    auto output = read_attention_output(machine, *plan, query_rows, config.hidden_size);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_LE(max_abs_error(*output, testing::attention(query, key, value, config.batch_size, config.attention_heads)),
              0.01);
  }
}

// Query, key and value row shards packed into attention storage, attention, and the heads gathered
// back into row shards: the composed schedule against the host.
TEST(AttentionNumerics, ComposedOntoRowShardsMatchesHostAttention) {
  // The schedule is built by hand: three home allocations on tiles 0, 1 and 2 hold rows 0–5, 6–11
  // and 12–16 of a 17 × 96 F16 input.
  compiler::Schedule schedule;
  schedule.tile_count = 32;
  std::vector<compiler::RowShardPlacement> shards;
  const std::uint16_t starts[] = {0, 6, 12};
  const std::uint16_t rows[] = {6, 6, 5};
  for (std::uint16_t i = 0; i < 3; ++i) {
    shards.push_back({i, starts[i], rows[i], 96, compiler::TensorId{i}, 0x90000});
    // Each allocation is rows × 96 columns × 2 bytes (6 rows take 1152 bytes) and lives to the
    // end, so the appended attention can read it in any phase.
    schedule.allocations.push_back(compiler::Allocation{compiler::TensorId{i}, i, 0x90000,
                                                        std::uint32_t{rows[i]} * 96 * 2, 0, compiler::LIVE_TO_END,
                                                        compiler::AllocationKind::Home{}});
  }
  const compiler::FlashAttentionConfig config{.batch_size = 1,
                                              .sequence_length = 17,
                                              .hidden_size = 96,
                                              .attention_heads = 4,
                                              .tile_count = 32,
                                              .data_base = 0xa0000,
                                              .data_limit = 0xe8000};
  // The same shards serve as query, key and value, so the host reference is attention(input,
  // input, input).
  auto plan = compiler::append_flash_attention_from_a16_qkv(schedule, shards, shards, shards, config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The heads are gathered into new row shards placed in [0xc0000, 0xe8000), clear of the inputs
  // at 0x90000.
  auto gathered = compiler::append_flash_attention_to_a16_row_shards(schedule, *plan, 0xc0000, 0xe8000);
  ASSERT_TRUE(gathered.has_value()) << gathered.error();

  const Matrix input = deterministic_matrix(17, 96, 1, ElementFormat::F16, 0.5f);
  Machine machine(schedule.tile_count);
  ASSERT_TRUE(load_row_shards(machine, shards, input, ElementFormat::F16).has_value());
  run_clean(machine, schedule);
  auto output = read_row_shards(machine, *gathered, 17, 96, ElementFormat::F16);
  ASSERT_TRUE(output.has_value()) << output.error();
  // Only the input shards are loaded. Every other value is computed by the composed schedule
  // itself.
  EXPECT_LE(max_abs_error(*output, testing::attention(input, input, input, 1, 4)), 0.01);
}

}  // namespace
}  // namespace vek::sim
