// Random valid configurations for `compile`, every planner and append operation, and small
// encoder models: whatever they build must pass `check_schedule` and lower on the k318 board,
// after every step of a chain, the same way through every lowering entry point.
//
// Each generator draws small configurations from its own fixed seed, so a failure names a
// configuration that reproduces on every run. Tile counts include the edge cases: exactly as
// many tiles as the work needs, one wave short, and spare tiles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler.hpp"
#include "vek/model.hpp"

namespace vek::compiler {
namespace {

using testing::IsWellFormed;
using testing::LowersOnK318;
using vek::testing::Succeeds;

// Short name for the lifetime end that every hand-built allocation below uses, so the allocation
// stays live from step 0 to the end of the schedule.
constexpr std::size_t END = LIVE_TO_END;
// The raw bits of the float 1e-5f, read as an integer, because the layer-norm configurations take
// their epsilon as bits rather than as a float.
const std::uint32_t EPSILON = std::bit_cast<std::uint32_t>(1e-5f);

// Seeded source of draws shared by every generator. Its state moves forward with each draw, so
// within a trial the order of draws decides every value that follows.
class Random {
 public:
  // The same seed always gives the same sequence of draws, which lets a failing trial be
  // reproduced.
  explicit Random(std::uint32_t seed) : engine_(seed) {}

  // Uniform in [low, high]; the engine's output is fixed by the standard, so every platform
  // draws the same configurations.
  template <class T = std::uint16_t>
  T between(std::uint64_t low, std::uint64_t high) {
    // Maps one engine output into the closed range by taking a remainder. For example, between(1,
    // 4) with an engine output of 10 gives 1 + 10 % 4 = 3. The width is computed in 64 bits before
    // the cast to T.
    return static_cast<T>(low + engine_() % (high - low + 1));
  }
  // Chooses one element by drawing an index in [0, size - 1]. Callers always pass non-empty lists.
  template <class T>
  const T& pick(const std::vector<T>& choices) {
    return choices[between<std::size_t>(0, choices.size() - 1)];
  }
  // Draws 1 to 100 and succeeds when the draw is at most `percent`. So chance(25) holds for 25 of
  // the 100 values, and chance(100) always holds.
  bool chance(unsigned percent) { return between<unsigned>(1, 100) <= percent; }

 private:
  // std::mt19937 has an output sequence fixed by the standard, so the draws do not depend on the
  // platform.
  std::mt19937 engine_;
};

// Lowering in one call and from exchanges lowered earlier gives what the plain lowering gives.
::testing::AssertionResult LowersAlikeEveryWay(const Schedule& schedule) {
  // Built once and kept across calls, because every trial lowers onto the same board.
  static const exchange::Topology k318 = exchange::Topology::k318();
  // Two routes to the same result: the tile programs lowered alone, and the combined lowering that
  // returns exchanges and programs together.
  const auto programs = lower_tile_programs(schedule, k318);
  const auto lowered = lower(schedule, k318);
  if (!programs || !lowered) return ::testing::AssertionFailure() << "a lowering failed";
  // Programs are compared only after both lowerings succeed, so a mismatch here means the two
  // routes disagree, not that one of them failed.
  if (lowered->tile_programs != *programs) return ::testing::AssertionFailure() << "one-call programs differ";
  // The exchanges from the combined call must equal those from a standalone lower_exchanges call.
  if (lowered->exchanges != lower_exchanges(schedule, k318)) {
    return ::testing::AssertionFailure() << "one-call exchanges differ";
  }
  // The overload that takes exchanges lowered earlier must rebuild the same programs as the plain
  // lowering.
  if (lower_tile_programs(schedule, lowered->exchanges, k318) != *programs) {
    return ::testing::AssertionFailure() << "programs from the lowered exchanges differ";
  }
  return ::testing::AssertionSuccess();
}

// The schedule one step left behind keeps its promises; `step` names the step in the failure.
::testing::AssertionResult KeepsPromises(const Schedule& schedule, std::string_view step) {
  // The well-formedness check comes first, so the lowering checks run only on schedules that
  // already pass it. Each failure gets the step name appended, so the message says which step of a
  // chain broke.
  if (auto checked = IsWellFormed(schedule); !checked) return checked << " after " << step;
  if (auto lowered = LowersOnK318(schedule); !lowered) return lowered << " after " << step;
  if (auto alike = LowersAlikeEveryWay(schedule); !alike) return alike << " after " << step;
  return ::testing::AssertionSuccess();
}

// A tile count for `needed` tiles of work: exactly those, or a few spare.
std::uint16_t tiles_for(Random& random, std::size_t needed) {
  // Half of the draws add no spare tiles, a quarter add one and a quarter add five. For example,
  // needed 6 gives 6, 6, 7 or 11 tiles.
  return static_cast<std::uint16_t>(needed + random.pick<std::size_t>({0, 0, 1, 5}));
}

// Collects the tensor id of each placement in order. This is the form end_tensor_lifetimes takes.
template <class Placement>
std::vector<TensorId> tensors_of(const std::vector<Placement>& placements) {
  std::vector<TensorId> tensors;
  for (const Placement& placement : placements) tensors.push_back(placement.tensor);
  return tensors;
}

// ---- the graph path ----

void compile_random_graph(Random& random) {
  // Builds a random graph from one input. Each operation picks any earlier tensor as its operand,
  // so both chains and branches occur.
  Graph graph;
  const std::size_t rows = random.between(1, 40);
  // The input has 1 to 40 rows and 1 to 48 columns. The input stays at index 0 of the pool.
  std::vector<TensorId> pool = {graph.input("x", {rows, random.between<std::size_t>(1, 48)})};
  const std::size_t operations = random.between(1, 7);
  for (std::size_t i = 0; i < operations; ++i) {
    const TensorId operand = random.pick(pool);
    // A tensor's shape is looked up by its id's value, which indexes graph.tensors.
    const Shape shape = graph.tensors[operand.value].shape;
    const std::string name = "t" + std::to_string(i);
    std::expected<TensorId, CompileError> result;
    // Six equally likely operations. The default branch covers draw 5, the transpose.
    switch (random.between(0, 5)) {
      case 0:
        // The weight's row count is the operand's column count, so the matmul's inner dimensions
        // agree. Its column count is a fresh draw of 1 to 48.
        result = graph.matmul(name, operand, graph.weight(name + ".w", {shape[1], random.between<std::size_t>(1, 48)}));
        break;
      case 1:  // an operand named twice is brought over once
        result = random.chance(50) ? graph.add(name, operand, operand)
                                   : graph.add(name, operand, graph.weight(name + ".b", shape));
        break;
      case 2:
        result = graph.gelu(name, operand);
        break;
      case 3:
        // The softmax axis is drawn as 0 or 1, so both axes of the two-dimensional tensors get
        // tested.
        result = graph.softmax(name, operand, random.between(0, 1));
        break;
      case 4:
        result = graph.layer_norm(name, operand, 1e-5f);
        break;
      default: {
        // The permutation {1, 0} swaps the two axes.
        const std::size_t swap[] = {1, 0};
        result = graph.transpose(name, operand, swap);
      }
    }
    // Every generated operation is expected to build. An error here ends the trial as a failure.
    ASSERT_THAT(result, Succeeds());
    // The new result joins the pool, so later operations may consume it.
    pool.push_back(*result);
  }
  // Results nobody reads stay unmarked now and then.
  graph.mark_output(pool.back());
  // The input at index 0 is skipped, so it is never marked as an output. Each later result becomes
  // an output with a 25% chance.
  for (TensorId tensor : pool | std::views::drop(1)) {
    if (random.chance(25)) graph.mark_output(tensor);
  }
  CompilerOptions options;
  // The tile counts run from a single tile up to 1472, which exercises both scarce and plentiful
  // tiles.
  options.tile_count = random.pick<std::uint16_t>({1, 2, 3, 16, 64, 1472});
  SCOPED_TRACE(::testing::Message() << graph << " on " << options.tile_count << " tiles");
  auto schedule = compile(graph, options);
  ASSERT_THAT(schedule, Succeeds());
  ASSERT_TRUE(KeepsPromises(*schedule, "compile"));
}

void compile_encoder(Random& random) {
  // Heads is drawn first, because hidden is built as a multiple of it. For example, 3 heads with a
  // draw of 5 gives hidden 15.
  const std::size_t heads = random.between(1, 4);
  const EncoderConfig config{.sequence = random.between<std::size_t>(1, 64),
                             .hidden = heads * random.between<std::size_t>(1, 16),
                             .heads = heads,
                             .feed_forward = random.between<std::size_t>(1, 256)};
  CompilerOptions options;
  options.tile_count = random.pick<std::uint16_t>({1, 2, 5, 64});
  SCOPED_TRACE(::testing::Message() << "encoder " << config.sequence << " x " << config.hidden << ", " << heads
                                    << " heads, feed-forward " << config.feed_forward << ", " << options.tile_count
                                    << " tiles");
  auto graph = encoder_graph(config);
  ASSERT_THAT(graph, Succeeds());
  auto schedule = compile(*graph, options);
  ASSERT_THAT(schedule, Succeeds());
  ASSERT_TRUE(KeepsPromises(*schedule, "compile"));
}

// ---- GEMM ----

GemmDataType random_type(Random& random, bool f32_allowed) {
  // With F32 excluded the draw starts at 1, so only the two 16-bit types remain.
  switch (random.between(f32_allowed ? 0 : 1, 2)) {
    case 0:
      return GemmDataType::F32{};
    case 1:
      return GemmDataType::F16{};
    default:
      // The FP8-weight type is built with one random byte, drawn the same way as the block scales
      // below.
      return GemmDataType::F16F8Weights{random.between<std::int8_t>(0, 255)};
  }
}

// Output block count: the row shards, ceil(rows / row block), times the column blocks. For
// example, 100 rows in blocks of 48 give 3 shards; with 128 columns and blocks of 64 that is 3 × 2
// = 6 blocks. Columns are always a multiple of the block width here.
std::uint16_t output_blocks(const BlockedGemmConfig& config) {
  const std::size_t shards = (config.rows + config.row_block_dimension - 1) / config.row_block_dimension;
  return static_cast<std::uint16_t>(shards * (config.columns / config.block_dimension));
}

// A configuration the planner accepts: a candidate height, and a tile count of one wave exactly,
// two waves with a short second one, or spare tiles. Never one tile: a one-tile GEMM evacuates
// from tile 0 to tile 0, which the header documents as not lowering.
BlockedGemmConfig random_gemm(Random& random, GemmDataType type, std::uint16_t block_dimension,
                              std::uint16_t inner_block_dimension, std::uint16_t inner_dimension, std::uint16_t columns,
                              std::uint16_t rows) {
  // The row block of 0 and the 64 tiles are placeholders. Candidates are looked up for 64 tiles,
  // and both fields are set only once a candidate exists.
  BlockedGemmConfig config{.rows = rows,
                           .inner_dimension = inner_dimension,
                           .columns = columns,
                           .block_dimension = block_dimension,
                           .inner_block_dimension = inner_block_dimension,
                           .row_block_dimension = 0,
                           .tile_count = 64,
                           .data_base = 0xa0000,
                           .data_limit = 0xe8000,
                           .data_type = type,
                           .retain_profile_metadata = random.chance(50)};
  // Every candidate must plan, FP8 ones included, whose widened weights share the accumulator's
  // window.
  const std::vector<std::uint16_t> candidates =
      gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, 64, type);
  // With no candidate the row block stays 0. Callers assert on exactly that.
  if (candidates.empty()) return config;
  config.row_block_dimension = random.pick(candidates);
  const std::uint16_t blocks = output_blocks(config);
  // When there are more than two blocks, 30% of draws give one tile short of the block count, so a
  // second wave with one block follows. Otherwise the count is exact or has spares, with at least
  // 2. For example, 6 blocks give 5 tiles, or 6, 7 or 11.
  config.tile_count = blocks > 2 && random.chance(30) ? static_cast<std::uint16_t>(blocks - 1)
                                                      : std::max<std::uint16_t>(2, tiles_for(random, blocks));
  return config;
}

// One random byte per weight block. Callers size it to the number of right-hand blocks.
std::vector<std::int8_t> random_scales(Random& random, std::size_t count) {
  std::vector<std::int8_t> scales;
  for (std::size_t i = 0; i < count; ++i) scales.push_back(random.between<std::int8_t>(0, 255));
  return scales;
}

void plan_gemm_with_scales_and_bias(Random& random) {
  const GemmDataType type = random_type(random, true);
  // The inner micro-step is 8 elements for 4-byte types and 16 for 2-byte ones. The block width is
  // 64 for F32, and 64 or 128 otherwise.
  const std::uint16_t micro = type.element_bytes() == 4 ? 8 : 16;
  const std::uint16_t block = type.element_bytes() == 4 ? 64 : random.pick<std::uint16_t>({64, 128});
  // The inner block is a multiple of the micro-step no larger than 64. For F32 that is 8, 16 and
  // so on up to 64.
  const std::uint16_t inner_block = micro * random.between(1, 64 / micro);
  // The inner dimension is 1 to 3 inner blocks, the columns are 1 to 3 blocks, and the rows are 12
  // to 120, so rows need not divide evenly into row blocks.
  const BlockedGemmConfig config = random_gemm(random, type, block, inner_block, inner_block * random.between(1, 3),
                                               block * random.between(1, 3), random.between(12, 120));
  SCOPED_TRACE(::testing::PrintToString(config));
  // A row block of 0 means random_gemm found no candidate.
  ASSERT_NE(config.row_block_dimension, 0) << "no row block candidate";

  auto plan = plan_blocked_gemm(config);
  ASSERT_THAT(plan, Succeeds());
  ASSERT_TRUE(KeepsPromises(plan->schedule, "plan_blocked_gemm"));
  // Scales are set only for types that widen their weights, one per right-hand block.
  if (type.expands_weights()) {
    ASSERT_THAT(set_f8_weight_block_scales(plan->schedule, plan->right, random_scales(random, plan->right.size())),
                Succeeds());
    ASSERT_TRUE(KeepsPromises(plan->schedule, "set_f8_weight_block_scales"));
  }
  // The bias is appended only for 2-byte types with 64-wide blocks.
  if (type.element_bytes() == 2 && block == 64) {
    ASSERT_THAT(append_bias_f16_c16(plan->schedule, plan->output, 0xa0000, 0xe8000), Succeeds());
    ASSERT_TRUE(KeepsPromises(plan->schedule, "append_bias_f16_c16"));
  }
}

// The A16 blocks the left operand of `config` needs, resident on random tiles from 0x60000.
Schedule holding_a16_input(Random& random, const BlockedGemmConfig& config, std::vector<BlockPlacement>& input) {
  // The left operand's block layout is taken from a plan of the same configuration. Only the block
  // shapes are reused; tiles, addresses and tensor ids are replaced.
  Schedule schedule;
  schedule.tile_count = config.tile_count;
  auto layout = plan_blocked_gemm(config);
  // If planning fails, the schedule comes back without blocks and `input` stays empty. The caller
  // asserts that it is not empty.
  if (!layout) return schedule;
  // Each tile gets its own write cursor, so blocks sent to the same tile are laid out back to back
  // without overlap.
  std::vector<std::uint32_t> cursors(config.tile_count, 0x60000);
  std::size_t tensor = 0;
  for (BlockPlacement block : layout->left) {
    // Tensor ids are numbered 0, 1, 2 and so on, in the order of the plan's left blocks.
    block.tensor = TensorId{tensor++};
    block.tile = random.between(0, config.tile_count - 1);
    block.address = cursors[block.tile];
    // Two bytes per element. For example, a 64 × 64 block takes 8192 bytes, and that tile's cursor
    // moves on by that much.
    const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2;
    cursors[block.tile] += bytes;
    schedule.allocations.push_back(
        Allocation{block.tensor, block.tile, block.address, bytes, 0, END, AllocationKind::Home{}});
    input.push_back(block);
  }
  return schedule;
}

std::expected<AppendedBlockedGemm, CompileError> append_gemm(Random& random, Schedule& schedule,
                                                             const std::vector<BlockPlacement>& input,
                                                             const BlockedGemmConfig& config) {
  // Picks one of three entry points uniformly, so all three see the same kinds of inputs.
  switch (random.between(0, 2)) {
    case 0:
      return append_blocked_gemm_f16_with_a16_blocks(schedule, input, config);
    case 1: {
      // Two arenas are given, so placement has to choose between windows.
      const MemoryArena arenas[] = {{0xc0000, 0xe8000}, {0xa0000, 0xc0000}};
      return append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, input, config, arenas);
    }
    default: {
      using Region = Vek21MemoryRegion;
      // Resident and transient data list the two ordinary regions in opposite orders of
      // preference.
      const std::vector<Region> resident = {Region::OrdinaryHigh{}, Region::OrdinaryLow{}};
      const std::vector<Region> transient = {Region::OrdinaryLow{}, Region::OrdinaryHigh{}};
      auto policy = MemoryPolicy::vek21(0x70000, 0xe8000, resident, transient);
      // A policy that fails to build returns its error as the append's result, and the caller's
      // Succeeds check reports it.
      if (!policy) return std::unexpected(policy.error());
      // Half the time resident blocks get a fixed tile assignment instead of the default one.
      if (random.chance(50)) policy->resident_tile_assignment = ResidentTileAssignment::Fixed{};
      return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config, *policy);
    }
  }
}

// The feed-forward block on distributed activations: GEMM, scales, bias, GeLU into A16 blocks,
// the C16 blocks mostly ended, then the second GEMM on the GeLU's blocks and its bias.
void append_feed_forward(Random& random) {
  const std::uint16_t rows = random.between(12, 60);
  const std::uint16_t hidden = 64 * random.between(1, 2);
  const std::uint16_t feed_forward = 64 * random.between(1, 3);
  // The up-projection uses 64-wide blocks and inner blocks, maps hidden to feed_forward, and never
  // uses F32.
  const BlockedGemmConfig up = random_gemm(random, random_type(random, false), 64, 64, hidden, feed_forward, rows);
  SCOPED_TRACE(::testing::PrintToString(up));
  ASSERT_NE(up.row_block_dimension, 0) << "no row block candidate";

  std::vector<BlockPlacement> input;
  Schedule schedule = holding_a16_input(random, up, input);
  ASSERT_FALSE(input.empty());
  ASSERT_TRUE(KeepsPromises(schedule, "the input"));

  // Each step's result is checked at once, so a failure names the first step that broke the
  // schedule.
  auto first = append_gemm(random, schedule, input, up);
  ASSERT_THAT(first, Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "the first GEMM"));
  if (up.data_type.expands_weights()) {
    ASSERT_THAT(set_f8_weight_block_scales(schedule, first->right, random_scales(random, first->right.size())),
                Succeeds());
    ASSERT_TRUE(KeepsPromises(schedule, "its scales"));
  }
  ASSERT_THAT(append_bias_f16_c16(schedule, first->output, 0x88000, 0xe8000), Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "its bias"));
  // The GeLU turns the first GEMM's C16 output into A16 blocks. These become the second GEMM's
  // left operand.
  auto activated = append_c16_to_a16_blocks_gelu_f16(schedule, first->output, 0x88000, 0xe8000);
  ASSERT_THAT(activated, Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "the GeLU transition"));
  // 75% of the time the C16 blocks are ended before the second GEMM, so later placement may reuse
  // their storage.
  if (random.chance(75)) {
    ASSERT_THAT(end_tensor_lifetimes(schedule, tensors_of(first->output)), Succeeds());
    ASSERT_TRUE(KeepsPromises(schedule, "ending the C16 blocks"));
  }

  // The down-projection copies the rows, row block and tile count from the up-projection, and maps
  // feed_forward back to hidden with a fresh 16-bit type.
  BlockedGemmConfig down = up;
  down.inner_dimension = feed_forward;
  down.columns = hidden;
  down.data_type = random_type(random, false);
  auto second = append_gemm(random, schedule, *activated, down);
  ASSERT_THAT(second, Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "the second GEMM"));
  ASSERT_THAT(append_bias_f16_c16(schedule, second->output, 0x88000, 0xe8000), Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "its bias"));
}

void plan_mlp(Random& random) {
  const GemmDataType type = random_type(random, true);
  const std::uint16_t batch = random.between(12, 40);
  const std::uint16_t width = 64 * random.between(1, 2);
  // Candidates are looked up for 64-wide blocks, a 64-wide inner block and 64 tiles. A batch of 12
  // or more is expected to always have one.
  const auto candidates = gemm_row_block_candidates_for(batch, 64, width, 64, 64, type);
  ASSERT_FALSE(candidates.empty());
  // Tile count 0 is a placeholder. It is set below once the chosen row block fixes the shard
  // count.
  BlockedMlpConfig config{.batch = batch,
                          .width = width,
                          .layers = random.between(1, 3),
                          .block_dimension = 64,
                          .inner_block_dimension = 64,
                          .row_block_dimension = random.pick(candidates),
                          .tile_count = 0,
                          .data_base = 0xa0000,
                          .data_limit = 0xe8000,
                          .data_type = type};
  // Row shards are ceil(batch / row block). For example, a batch of 30 in blocks of 16 gives 2
  // shards.
  const std::size_t shards = (batch + config.row_block_dimension - 1) / config.row_block_dimension;
  // Every layer but the last computes in a single wave, and the final transition moves at most
  // one block to each tile, so there are at least as many tiles as output blocks.
  config.tile_count = std::max<std::uint16_t>(2, tiles_for(random, shards * (width / 64)));
  SCOPED_TRACE(::testing::PrintToString(config));
  auto plan = plan_blocked_mlp(config);
  ASSERT_THAT(plan, Succeeds());
  ASSERT_TRUE(KeepsPromises(plan->schedule, "plan_blocked_mlp"));
}

// ---- row-wise kernels ----

void plan_and_append_layer_norm(Random& random) {
  const std::uint16_t rows = random.between(1, 60);
  // Any row block from 1 to 16. Rows need not divide evenly, so the last shard may be shorter.
  const std::uint16_t row_block = random.between(1, 16);
  const std::size_t shards = (rows + row_block - 1) / row_block;
  // Columns are a multiple of 16 from 16 to 384, with one shard per tile at the least.
  const AffineLayerNormConfig config{.rows = rows,
                                     .columns = static_cast<std::uint16_t>(16 * random.between(1, 24)),
                                     .row_block_dimension = row_block,
                                     .tile_count = tiles_for(random, shards),
                                     .data_base = 0xa0000,
                                     .data_limit = 0xe8000,
                                     .epsilon_bits = EPSILON};
  SCOPED_TRACE(::testing::PrintToString(config));
  auto plan = plan_affine_layer_norm_f16(config);
  ASSERT_THAT(plan, Succeeds());
  ASSERT_TRUE(KeepsPromises(plan->schedule, "plan_affine_layer_norm_f16"));

  // A second layer norm over the first one's output, with the input ended first half the time.
  Schedule& schedule = plan->schedule;
  // Ending the input first lets the second layer norm's placement use the input's storage.
  if (random.chance(50)) {
    ASSERT_THAT(end_tensor_lifetimes(schedule, tensors_of(plan->input)), Succeeds());
  }
  // The appended norm writes into a window that starts below the first one's, but the two overlap,
  // so placement must avoid live storage.
  const AppendAffineLayerNormConfig append{.data_base = 0x88000, .data_limit = 0xe8000, .epsilon_bits = EPSILON};
  std::expected<AppendedAffineLayerNorm, CompileError> appended;
  // Half the time the append places in its configured window, and half the time in one explicit
  // arena.
  if (random.chance(50)) {
    appended = append_affine_layer_norm_f16(schedule, plan->output, append);
  } else {
    const MemoryArena arenas[] = {{0x60000, 0x80000}};
    appended = append_affine_layer_norm_f16_in_arenas(schedule, plan->output, append, arenas);
  }
  ASSERT_THAT(appended, Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "append_affine_layer_norm_f16"));
}

// Destination band i on tile i; source band i on a random tile, so some are added in place and
// some are staged first. A second add follows the first.
void add_row_shards(Random& random) {
  const std::uint16_t rows = random.between(1, 60);
  // Columns are even, from 2 to 128.
  const std::uint16_t columns = 2 * random.between(1, 64);
  const std::uint16_t band_rows = random.between(1, 16);
  // Band count is ceil(rows / band rows). For example, 10 rows in bands of 4 give 3 bands with
  // heights 4, 4 and 2.
  const std::size_t bands = (rows + band_rows - 1) / band_rows;
  Schedule schedule;
  // There are at least as many tiles as bands, so destination band i always has a tile i.
  schedule.tile_count = tiles_for(random, bands);
  SCOPED_TRACE(::testing::Message() << rows << " x " << columns << " in bands of " << band_rows << " on "
                                    << schedule.tile_count << " tiles");
  std::vector<std::uint32_t> cursors(schedule.tile_count, 0xa0000);
  std::vector<RowShardPlacement> destination;
  std::vector<RowShardPlacement> source;
  // Places one band on a tile at that tile's cursor. Its tensor id is the allocation count, so
  // each band gets a fresh id in allocation order.
  const auto place = [&](std::uint16_t tile, std::uint16_t row_start, std::uint16_t height) {
    const RowShardPlacement band{tile,         row_start, height, columns, TensorId{schedule.allocations.size()},
                                 cursors[tile]};
    const std::uint32_t bytes = std::uint32_t{height} * columns * 2;
    schedule.allocations.push_back(Allocation{band.tensor, tile, band.address, bytes, 0, END, AllocationKind::Home{}});
    // The cursor moves on by the band's size rounded up to 32 bytes. For example, 3 rows × 6
    // columns × 2 bytes = 36 bytes moves it by 64.
    cursors[tile] += (bytes + 31) / 32 * 32;
    return band;
  };
  for (std::size_t i = 0; i < bands; ++i) {
    const auto row_start = static_cast<std::uint16_t>(i * band_rows);
    // The last band takes only the rows that remain.
    const auto height = static_cast<std::uint16_t>(std::min<std::size_t>(band_rows, rows - row_start));
    destination.push_back(place(static_cast<std::uint16_t>(i), row_start, height));
    source.push_back(place(random.between(0, schedule.tile_count - 1), row_start, height));
  }
  ASSERT_THAT(append_add_f16_row_shards_in_place(schedule, destination, source), Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "the first add"));
  // The same bands are added again, with the destination now holding the first sum, so an add that
  // follows an add is checked too.
  ASSERT_THAT(append_add_f16_row_shards_in_place(schedule, destination, source), Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "the second add"));
}

// ---- attention ----

void plan_attention(Random& random) {
  const std::uint16_t batch = random.between(1, 2);
  const std::uint16_t heads = random.between(1, 4);
  const std::uint16_t sequence = random.between(1, 40);
  FlashAttentionConfig config{.batch_size = batch,
                              .query_sequence_length = random.chance(30) ? random.between(6, 40) : std::uint16_t{0},
                              .sequence_length = sequence,
                              .hidden_size = static_cast<std::uint16_t>(heads * 2 * random.between(1, 20)),
                              .attention_heads = heads,
                              .query_block_rows = 0,
                              .key_block_rows = random.chance(50) ? random.between(1, sequence) : std::uint16_t{0},
                              .tile_count = 0,
                              .data_base = 0xa0000,
                              .data_limit = 0xe8000};
  const std::uint16_t query_rows = config.query_sequence_length != 0 ? config.query_sequence_length : sequence;
  // The query block is drawn only after the query rows are known, so it never exceeds them.
  config.query_block_rows = random.between(1, query_rows);
  // One task per batch, head and query block. For example, batch 2, 3 heads and 10 query rows in
  // blocks of 4 give 2 × 3 × 3 = 18 tasks.
  const std::size_t tasks =
      std::size_t{batch} * heads * ((query_rows + config.query_block_rows - 1) / config.query_block_rows);
  config.tile_count = tiles_for(random, tasks);
  SCOPED_TRACE(::testing::PrintToString(config));
  auto plan = plan_flash_attention(config);
  ASSERT_THAT(plan, Succeeds());
  ASSERT_TRUE(KeepsPromises(plan->schedule, "plan_flash_attention"));
}

// The attention block on row shards: composition, gather, residual add, the attention output
// ended, and a layer norm over the residual stream when its width allows one.
void compose_attention_block(Random& random) {
  const std::uint16_t heads = random.between(1, 4);
  const auto hidden = static_cast<std::uint16_t>(heads * 2 * random.between(1, 16));
  const std::uint16_t sequence = random.between(2, 40);
  // The plan cuts the rows into blocks of the tallest shard's height; the shards must be that cut.
  std::uint16_t parts = random.between(1, std::min<std::uint16_t>(sequence, 6));
  while ((sequence + (sequence + parts - 1) / parts - 1) / ((sequence + parts - 1) / parts) != parts) --parts;
  Schedule schedule;
  // Once the loop above has settled on a part count, one task per head and shard needs heads ×
  // parts tiles. For example, sequence 10 drawn with 6 parts falls to 5, since blocks of 2 rows
  // cut it into 5.
  schedule.tile_count = tiles_for(random, std::size_t{heads} * parts);
  // Half the time query, key and value are three tensors. Otherwise all three name the same
  // shards.
  const bool separate = random.chance(50);
  SCOPED_TRACE(::testing::Message() << sequence << " x " << hidden << ", " << heads << " heads, " << parts
                                    << " shards, " << schedule.tile_count << " tiles"
                                    << (separate ? ", separate query, key and value" : ""));

  // A16 bands take whole 16-column panels. For example, hidden 6 takes 16 columns, so 32 bytes per
  // row.
  const std::uint32_t panel_columns = (hidden + 15u) / 16u * 16u;
  // Lays out one band per part at the same address on tile `part`. The band ids start at the
  // current allocation count.
  const auto shards_at = [&](std::uint32_t address) {
    std::vector<RowShardPlacement> shards;
    const TensorId tensor{schedule.allocations.size()};
    for (std::uint16_t part = 0; part < parts; ++part) {
      const RowRange range = balanced_partition(sequence, parts, part);
      // One tensor per band; the A16 band takes whole panels.
      const TensorId band{tensor.value + part};
      shards.push_back(RowShardPlacement{part, range.start, range.count, hidden, band, address});
      schedule.allocations.push_back(
          Allocation{band, part, address, range.count * panel_columns * 2, 0, END, AllocationKind::Home{}});
    }
    return shards;
  };
  // The three tensors start at different addresses, so separate query, key and value do not
  // overlap on a tile.
  const std::vector<RowShardPlacement> query = shards_at(0x60000);
  const std::vector<RowShardPlacement> key = separate ? shards_at(0x68000) : query;
  const std::vector<RowShardPlacement> value = separate ? shards_at(0x70000) : query;
  ASSERT_TRUE(KeepsPromises(schedule, "the shards"));

  // Fields left out keep their defaults, unlike in the standalone attention plan.
  const FlashAttentionConfig config{.batch_size = 1,
                                    .sequence_length = sequence,
                                    .hidden_size = hidden,
                                    .attention_heads = heads,
                                    .tile_count = schedule.tile_count,
                                    .data_base = 0xa0000,
                                    .data_limit = 0xe8000};
  auto plan = append_flash_attention_from_a16_qkv(schedule, query, key, value, config);
  ASSERT_THAT(plan, Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "the composition"));
  // The gather's window may be the attention's own, whose storage it must not land on while live.
  const std::uint32_t gather_base = random.pick<std::uint32_t>({0x88000, 0xa0000, 0xc0000});
  auto gathered = append_flash_attention_to_a16_row_shards(schedule, *plan, gather_base, 0xe8000);
  ASSERT_THAT(gathered, Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "the gather"));
  // The residual add writes the gathered attention output into the query shards in place.
  ASSERT_THAT(append_add_f16_row_shards_in_place(schedule, query, *gathered), Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "the residual add"));
  // Once the attention output has been added in, it is ended so its storage can be reused.
  ASSERT_THAT(end_tensor_lifetimes(schedule, tensors_of(*gathered)), Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "ending the attention output"));
  // The layer norm runs only when hidden is a multiple of 16, the same column rule the layer-norm
  // generator keeps.
  if (hidden % 16 != 0) return;
  const AppendAffineLayerNormConfig norm{.data_base = 0x88000, .data_limit = 0xe8000, .epsilon_bits = EPSILON};
  ASSERT_THAT(append_affine_layer_norm_f16(schedule, query, norm), Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "the layer norm"));
}

// A C16 output of random blocks back into row shards, its inputs ended or not.
void blocks_to_row_shards(Random& random) {
  const std::uint16_t block_rows = random.between(1, 5);
  const std::uint16_t column_blocks = random.between(1, 6);
  const std::uint16_t rows = random.between(1, 129);  // up to one transfer's worth per block
  Schedule schedule;
  // There are at least 4 tiles, and at least one per block row.
  schedule.tile_count = tiles_for(random, std::max<std::size_t>(block_rows, 4));
  SCOPED_TRACE(::testing::Message() << block_rows << " x " << column_blocks << " blocks of " << rows << " rows, "
                                    << schedule.tile_count << " tiles");
  std::vector<BlockPlacement> blocks;
  // One address cursor per tile. Blocks on the same tile follow one another.
  std::vector<std::uint32_t> next_address(schedule.tile_count, 0xa0000);  // blocks of a tile one after another
  for (std::uint16_t row = 0; row < block_rows; ++row) {
    for (std::uint16_t column = 0; column < column_blocks; ++column) {
      const TensorId tensor{blocks.size()};
      const auto tile = random.between(0, schedule.tile_count - 1u);
      // std::exchange returns the tile's current address and moves the cursor on by one block. A
      // 64-column block is rows × 128 bytes, so 10 rows advance it by 1280.
      const std::uint32_t address = std::exchange(next_address[tile], next_address[tile] + rows * 128u);
      // The block at (row, column) is given a row offset of row × rows, a height of rows, a column
      // offset of column × 64 and a width of 64.
      blocks.push_back(BlockPlacement{tensor, tile, address, row, column, static_cast<std::uint16_t>(row * rows), rows,
                                      static_cast<std::uint16_t>(column * 64), 64});
      schedule.allocations.push_back(Allocation{tensor, tile, address, rows * 128u, 0, END, AllocationKind::Home{}});
    }
  }
  // Half the time the conversion ends its input blocks itself.
  const BlocksToRowShardsOptions options{.end_inputs = random.chance(50)};
  auto shards = append_c16_blocks_to_a16_row_shards(schedule, blocks, 0xa0000, 0xe8000, options);
  ASSERT_THAT(shards, Succeeds());
  ASSERT_TRUE(KeepsPromises(schedule, "blocks to row shards"));
}

// A small encoder of one to three layers, repeated or planned layer by layer.
void assemble_small_encoder(Random& random) {
  model::ModelConfig config;
  config.layers = random.between(1, 3);
  config.row_block = random.between(12, 16);
  const std::uint16_t shards = random.between(1, 4);
  // The sequence lies in [fewest, shards × row block], so it needs exactly `shards` row blocks.
  // For example, 3 shards with a row block of 14 give sequences of 36 to 42, each ceil(s / 14) =
  // 3.
  const int fewest = std::max(12 * shards, (shards - 1) * config.row_block + 1);
  config.sequence = random.between(static_cast<std::uint64_t>(fewest), std::uint64_t{shards} * config.row_block);
  config.hidden = static_cast<std::uint16_t>(64 * random.between(1, 3));
  config.heads = random.pick<std::uint16_t>({1, 2, 4});
  if (config.hidden % (2 * config.heads) != 0) config.heads = 1;
  config.feed_forward = static_cast<std::uint16_t>(64 * random.between(1, 4));
  config.attention_weights = random.chance(50) ? model::WeightType::F8 : model::WeightType::F16;
  config.feed_forward_weights = random.chance(50) ? model::WeightType::F8 : model::WeightType::F16;
  // At least 8 tiles more than shards × heads, and at most 96. The largest lower bound is 4 × 4 +
  // 8 = 24.
  config.tile_count = random.between(std::size_t{shards} * config.heads + 8, 96);
  config.data_base = random.pick<std::uint32_t>({0x88000, 0xa0000});
  // In 75% of trials the first layer is repeated; in the rest the encoder is planned layer by
  // layer, as the trace notes.
  config.repeat_first_layer = random.chance(75);
  SCOPED_TRACE(::testing::Message() << config.layers << " layers, " << config.sequence << " x " << config.hidden << ", "
                                    << config.heads << " heads, feed-forward " << config.feed_forward << ", row block "
                                    << config.row_block << ", " << config.tile_count << " tiles"
                                    << (config.repeat_first_layer ? "" : ", planned layer by layer"));
  auto encoder = model::assemble_encoder(config);
  ASSERT_TRUE(encoder.has_value()) << model::to_string(encoder.error());
  ASSERT_TRUE(KeepsPromises(encoder->schedule, "the encoder"));
}

// The name labels the test and also seeds its draws. `trials` is how many configurations the
// generator draws in one test.
struct Generator {
  const char* name;
  void (*run)(Random&);
  std::size_t trials;
};

const Generator kGenerators[] = {
    {"CompileRandomGraph", compile_random_graph, 200},
    {"CompileEncoder", compile_encoder, 40},
    {"GemmWithScalesAndBias", plan_gemm_with_scales_and_bias, 150},
    {"AppendedFeedForward", append_feed_forward, 100},
    {"Mlp", plan_mlp, 60},
    {"LayerNorm", plan_and_append_layer_norm, 100},
    {"RowShardedAdd", add_row_shards, 100},
    {"FlashAttention", plan_attention, 100},
    {"AttentionBlock", compose_attention_block, 100},
    {"BlocksToRowShards", blocks_to_row_shards, 100},
    {"Encoder", assemble_small_encoder, 30},
};

// GoogleTest uses this overload to print the parameter in failure messages.
void PrintTo(const Generator& generator, std::ostream* out) { *out << generator.name; }

class RandomSchedules : public ::testing::TestWithParam<Generator> {};

// One test per generator, running all of its trials in sequence on a single Random.
TEST_P(RandomSchedules, KeepTheirPromises) {
  const Generator& generator = GetParam();
  // Each generator has its own seed, so adding a generator leaves the others' draws alone.
  std::uint32_t seed = 2166136261u;
  // Hashes the name byte by byte (xor, then multiply), so each generator's seed depends only on
  // its own name.
  for (const char c : std::string_view(generator.name)) seed = (seed ^ static_cast<std::uint8_t>(c)) * 16777619u;
  Random random(seed);
  for (std::size_t trial = 0; trial < generator.trials; ++trial) {
    // Failures carry the trial number along with the generator's own trace.
    SCOPED_TRACE(::testing::Message() << "trial " << trial);
    generator.run(random);
    // An ASSERT inside a generator returns only from the generator itself, so the fatal failure is
    // checked here to stop after the first failing trial.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Each instance's test name is the generator's name, taken from the table.
INSTANTIATE_TEST_SUITE_P(Generators, RandomSchedules, ::testing::ValuesIn(kGenerators),
                         [](const ::testing::TestParamInfo<Generator>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace vek::compiler
