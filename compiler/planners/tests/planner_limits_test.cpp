// What every planner, append and memory policy refuses up front because lowering on k318 could not
// carry it out: data windows reaching past the tile's SRAM (0xe8000), and more
// tiles than k318 has. Before these checks such configurations planned, passed the checker and
// only failed in lowering with "tile address … is not encodable" or "exchange topology has too few
// tiles".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler.hpp"

namespace vek::compiler {
namespace {

using vek::compiler::testing::IsWellFormed;
using vek::compiler::testing::LowersOnK318;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// Windows may end exactly here and still be accepted. Limits are exclusive, as the "[base, limit)"
// in the error text shows, so a window ending here still covers the last byte of SRAM.
constexpr std::uint32_t ADDRESSABLE = vek::target::TILE_SRAM_BYTES;
// Layer norm takes epsilon as the raw bits of an IEEE float, so the float 1e-6 is reinterpreted,
// not converted. Every layer norm config and append window here shares these bits.
const std::uint32_t EPSILON = std::bit_cast<std::uint32_t>(1e-6f);

// Builds the exact text a refused data window must produce. std::hex prints base and limit in
// lowercase hex without leading zeros, so ("GEMM data window", 0xa0000, 0x100000) gives "GEMM data
// window [0xa0000, 0x100000) reaches past 0xe8000, …" after the prefix.
std::string past_addressable(const std::string& window, std::uint32_t base, std::uint32_t limit) {
  std::ostringstream text;
  text << "SRAM allocation failed: " << window << " [0x" << std::hex << base << ", 0x" << limit
       << ") reaches past 0xe8000, the end of the tile's SRAM";
  return text.str();
}

// Tile counts print in decimal, so ("blocked GEMM", 1473) gives "invalid graph: blocked GEMM tile
// count 1473 is above the 1472 tiles of k318".
std::string too_many_tiles(const std::string& planner, std::uint16_t tiles) {
  return "invalid graph: " + planner + " tile count " + std::to_string(tiles) + " is above the 1472 tiles of k318";
}

// The driver's small F32 GEMM: two shards of 64 rows, two column blocks, four inner blocks.
BlockedGemmConfig gemm(std::uint32_t base, std::uint32_t limit, std::uint16_t tiles = 1472) {
  // This shape plans on its own, since the acceptance test plans it at [0xb0000, ADDRESSABLE).
  // Every refusal below therefore comes from the window or the tile count, and the default 1472 is
  // the largest count accepted.
  return {.rows = 128,
          .inner_dimension = 128,
          .columns = 128,
          .block_dimension = 64,
          .inner_block_dimension = 32,
          .row_block_dimension = 64,
          .tile_count = tiles,
          .data_base = base,
          .data_limit = limit,
          .data_type = GemmDataType::F32{},
          .retain_profile_metadata = false};
}

// As with gemm, only the window and the tile count vary between cases. The acceptance test plans
// this shape at [0xc0000, ADDRESSABLE).
BlockedMlpConfig mlp(std::uint32_t base, std::uint32_t limit, std::uint16_t tiles = 1472) {
  return {.batch = 64,
          .width = 256,
          .layers = 2,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = 13,
          .tile_count = tiles,
          .data_base = base,
          .data_limit = limit,
          .data_type = GemmDataType::F32{}};
}

AffineLayerNormConfig layer_norm(std::uint32_t base, std::uint32_t limit, std::uint16_t tiles = 1472) {
  return {.rows = 729,
          .columns = 1152,
          .row_block_dimension = 12,
          .tile_count = tiles,
          .data_base = base,
          .data_limit = limit,
          .epsilon_bits = EPSILON};
}

FlashAttentionConfig attention(std::uint32_t base, std::uint32_t limit, std::uint16_t tiles = 1472) {
  return {.batch_size = 1,
          .query_sequence_length = 0,
          .sequence_length = 128,
          .hidden_size = 768,
          .attention_heads = 16,
          .query_block_rows = 16,
          .key_block_rows = 0,
          .tile_count = tiles,
          .data_base = base,
          .data_limit = limit};
}

// The fixed low arena [0x58000, 0x80000) is arena 0 and `high` is arena 1, which is why refusals
// name "compiler data arena 1". The default of 64 tiles keeps the tile-count check quiet unless a
// case raises it.
CompilerOptions options(MemoryArena high, std::uint16_t tiles = 64) {
  CompilerOptions options;
  options.tile_count = tiles;
  options.data_arenas = {{0x58000, 0x80000}, high};
  return options;
}

// The schedule a planner produced, or its error.
using Planned = std::expected<Schedule, CompileError>;

// Keeps only the schedule of a successful plan and passes a planner's error through unchanged.
// Each case then yields the same Planned type, and FailsWith compares the planner's own message.
template <typename Plan>
Planned schedule_of(std::expected<Plan, CompileError> plan) {
  if (!plan) return std::unexpected(plan.error());
  return std::move(plan->schedule);
}

// Builds the encoder graph from a default EncoderConfig and compiles it. A failure to build the
// graph is returned as is, so it would show up as a mismatched error text rather than a pass.
Planned compiled(const CompilerOptions& compiler_options) {
  auto graph = encoder_graph(EncoderConfig{});
  if (!graph) return std::unexpected(graph.error());
  return compile(*graph, compiler_options);
}

TEST(PlannerLimits, RefuseWindowsPastTheAddressableSramAndTileCountsAboveK318) {
  // Each plan is a lambda, so the planner runs only inside the loop, under that case's trace.
  struct Case {
    const char* name;
    std::function<Planned()> plan;
    std::string error;
  };
  // The limits probe the edge from several sides: far above 1 MiB, exactly 1 MiB, one byte past
  // 0xe8000, and 0xffffffff, the largest value the field holds.
  const Case cases[] = {
      {"GEMM window above 1 MiB", [] { return schedule_of(plan_blocked_gemm(gemm(0x100000, 0x200000))); },
       past_addressable("GEMM data window", 0x100000, 0x200000)},
      // Below the send limit, but beyond the SRAM a tile has.
      {"GEMM window to 1 MiB", [] { return schedule_of(plan_blocked_gemm(gemm(0xa0000, 0x100000))); },
       past_addressable("GEMM data window", 0xa0000, 0x100000)},
      {"GEMM on 1473 tiles", [] { return schedule_of(plan_blocked_gemm(gemm(0xa0000, 0xe8000, 1473))); },
       too_many_tiles("blocked GEMM", 1473)},
      {"MLP window one byte too far", [] { return schedule_of(plan_blocked_mlp(mlp(0xa0000, 0xe8001))); },
       past_addressable("MLP data window", 0xa0000, 0xe8001)},
      {"MLP on 2000 tiles", [] { return schedule_of(plan_blocked_mlp(mlp(0xa0000, 0xe8000, 2000))); },
       too_many_tiles("blocked MLP", 2000)},
      {"layer norm window to the end of 32 bits",
       [] { return schedule_of(plan_affine_layer_norm_f16(layer_norm(0xa0000, 0xffffffff))); },
       past_addressable("FP16 affine layer norm data window", 0xa0000, 0xffffffff)},
      {"layer norm on 1473 tiles",
       [] { return schedule_of(plan_affine_layer_norm_f16(layer_norm(0xa0000, 0xe8000, 1473))); },
       too_many_tiles("FP16 affine layer norm", 1473)},
      {"attention window above 1 MiB", [] { return schedule_of(plan_flash_attention(attention(0xa0000, 0x180000))); },
       past_addressable("attention data window", 0xa0000, 0x180000)},
      {"attention on 1473 tiles", [] { return schedule_of(plan_flash_attention(attention(0xa0000, 0xe8000, 1473))); },
       too_many_tiles("flash attention", 1473)},
      {"compiler arena above 1 MiB",
       [] {
         // The high arena becomes arena 1 of the options and ends 4 bytes past 1 MiB.
         return compiled(options({0x88000, 0x100004}));
       },
       past_addressable("compiler data arena 1", 0x88000, 0x100004)},
      {"compiler on 1473 tiles",
       [] {
         // This arena lies inside SRAM, so only the 1473-tile count can cause the refusal.
         return compiled(options({0x88000, 0xe0000}, 1473));
       },
       too_many_tiles("compiler", 1473)},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case name to any failure reported during this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.plan(), FailsWith(c.error));
  }
}

// A window that ends exactly at the end of the tile's SRAM is the largest there is: it plans and lowers.
TEST(PlannerLimits, AcceptWindowsEndingAtTheAddressableLimit) {
  struct Case {
    const char* name;
    std::function<Planned()> plan;
  };
  // Each window starts low enough to hold its plan and ends exactly at ADDRESSABLE. The last case
  // pairs an in-SRAM window with the full 1472 tiles.
  const Case cases[] = {
      {"GEMM", [] { return schedule_of(plan_blocked_gemm(gemm(0xb0000, ADDRESSABLE))); }},
      {"MLP", [] { return schedule_of(plan_blocked_mlp(mlp(0xc0000, ADDRESSABLE))); }},
      {"layer norm", [] { return schedule_of(plan_affine_layer_norm_f16(layer_norm(0xb0000, ADDRESSABLE))); }},
      {"attention", [] { return schedule_of(plan_flash_attention(attention(0xc0000, ADDRESSABLE))); }},
      {"compiler",
       [] {
         return compiled(options({0x88000, ADDRESSABLE}));
       }},
      {"GEMM on every tile of k318", [] { return schedule_of(plan_blocked_gemm(gemm(0xa0000, 0xe8000, 1472))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Planned schedule = c.plan();
    // ASSERT_THAT returns from the whole test on failure. That skips later cases, but it stops
    // *schedule from being read out of an error.
    ASSERT_THAT(schedule, Succeeds());
    EXPECT_TRUE(IsWellFormed(*schedule));
    // Lowering is the stage these limits protect, so passing the checker alone would not show that
    // the window is usable.
    EXPECT_TRUE(LowersOnK318(*schedule));
  }
}

// The appends take their windows as arenas, a policy or a plain window; each refuses one that
// reaches past the tile's SRAM before changing the schedule.
TEST(PlannerLimits, AppendsRefuseWindowsPastTheAddressableSram) {
  // Real plans supply the schedules and output placements that the appends extend. The GEMM uses
  // 16 tiles; the others use the 1472 default.
  auto gemm_plan = plan_blocked_gemm(gemm(0xa0000, 0xe8000, 16));
  ASSERT_THAT(gemm_plan, Succeeds());
  auto attention_plan = plan_flash_attention(attention(0xa0000, 0xe8000));
  ASSERT_THAT(attention_plan, Succeeds());
  auto norm_plan = plan_affine_layer_norm_f16(layer_norm(0xa0000, 0xe8000));
  ASSERT_THAT(norm_plan, Succeeds());
  // Starts well inside SRAM and ends eight bytes past it, so only the limit is at fault.
  const MemoryArena too_far{0xe0000, 0xe8008};
  // Uses the same bounds as a plain layer norm window, with the shared epsilon bits.
  const AppendAffineLayerNormConfig norm_window{too_far.base, too_far.limit, EPSILON};

  struct Case {
    const char* name;
    // A copy of the planned schedule, kept to check afterwards that a refused append left it
    // untouched.
    Schedule schedule;
    std::function<std::expected<void, CompileError>(Schedule&)> append;
    std::string error;
  };
  // Drops whatever value an append returns and keeps its error, so appends with different result
  // types fit one std::function signature.
  const auto done = [](const auto& result) -> std::expected<void, CompileError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const Case cases[] = {
      {"bias in arenas", gemm_plan->schedule,
       [&](Schedule& s) { return done(append_bias_f16_c16_in_arenas(s, gemm_plan->output, std::span(&too_far, 1))); },
       past_addressable("C16 bias arena 0", too_far.base, too_far.limit)},
      {"GeLU", gemm_plan->schedule,
       [&](Schedule& s) {
         return done(append_c16_to_a16_blocks_gelu_f16(s, gemm_plan->output, too_far.base, too_far.limit));
       },
       past_addressable("blocked C16-to-A16 GeLU data window", too_far.base, too_far.limit)},
      {"attention gather", attention_plan->schedule,
       [&](Schedule& s) {
         return done(append_flash_attention_to_a16_row_shards(s, *attention_plan, too_far.base, too_far.limit));
       },
       past_addressable("attention data window", too_far.base, too_far.limit)},
      {"layer norm", norm_plan->schedule,
       [&](Schedule& s) { return done(append_affine_layer_norm_f16(s, norm_plan->input, norm_window)); },
       past_addressable("tile-memory policy resident arena 0", too_far.base, too_far.limit)},
      {"layer norm in arenas", norm_plan->schedule,
       [&](Schedule& s) {
         // The resident arena is inside SRAM, so the refusal falls on the transient arena built
         // from norm_window. Without arenas, the same window is reported as resident arena 0.
         const MemoryArena resident{0xc0000, 0xd0000};
         return done(append_affine_layer_norm_f16_in_arenas(s, norm_plan->input, norm_window, std::span(&resident, 1)));
       },
       past_addressable("tile-memory policy transient arena 0", too_far.base, too_far.limit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each append works on a fresh copy, so one case cannot affect the next.
    Schedule schedule = c.schedule;
    EXPECT_THAT(c.append(schedule), FailsWith(c.error));
    // Equality with the original shows that the append refuses before changing anything.
    EXPECT_EQ(schedule, c.schedule);
  }
}

}  // namespace
}  // namespace vek::compiler
