// Affine layer norm over a row-sharded FP16 activation.
//
// Every row is normalised on the tile that holds it, with a learned scale row and shift row (the
// affine pair, `columns` FP16 values each, the shift directly after the scale). The pair lives
// once, on the owner tile — the shard tile with the least resident data — and is sent once to
// every other tile that holds a shard, where it is staged at the bottom of the exchange window.
//
//   AffineLayerNormConfig config{.rows = 729, .columns = 1152, .row_block_dimension = 12,
//                                .tile_count = 1472, .data_base = 0xa0000,
//                                .data_limit = 0xe8000, .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6f)};
//   auto plan = plan_affine_layer_norm_f16(config);  // 61 shards, the pair on the 9-row shard's tile
//
// The append forms extend an existing schedule whose row shards already hold the input: under a
// `MemoryPolicy` the pair goes into its resident arenas and the outputs into its transient
// arenas, each output live from the layer norm to the end of the program.
//
// Epsilon reaches the kernel as round(ε × 2^30) in single precision (halves away from zero); it
// must be finite and give at least 1 and less than 2^20.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/compiler/rowwise.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// A stand-alone layer norm: `rows` × `columns` FP16 values in shards of `row_block_dimension`
// rows (the last may be shorter), shard i on tile i.
struct AffineLayerNormConfig {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;              // non-zero multiple of 16
  std::uint16_t row_block_dimension = 0;  // rows per shard
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;           // SRAM window of inputs, outputs and the pair; 8-byte aligned
  std::uint32_t data_limit = 0;          // end (exclusive)
  std::uint32_t epsilon_bits = 0;        // ε as an IEEE-754 single-precision bit pattern
  bool retain_profile_metadata = false;  // fill each command's descriptive metadata

  // A realistic activation on k318: eight sequences of 1024 tokens at width 1024 (8192 × 1024) in
  // shards of 6 rows, the fewest rows that put every shard on its own one of the 1472 tiles, data
  // in [0xa0000, 0xe8000), ε = 1e-5.
  [[nodiscard]] static AffineLayerNormConfig k318_default();
  friend bool operator==(const AffineLayerNormConfig&, const AffineLayerNormConfig&) = default;
};

struct AppendAffineLayerNormConfig {
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  std::uint32_t epsilon_bits = 0;
  bool retain_profile_metadata = false;  // fill each command's descriptive metadata

  // The data window [0xa0000, 0xe8000) of the other k318 defaults and ε = 1e-5.
  [[nodiscard]] static AppendAffineLayerNormConfig k318_default();
  friend bool operator==(const AppendAffineLayerNormConfig&, const AppendAffineLayerNormConfig&) = default;
};

struct AffineLayerNormPlan {
  Schedule schedule;
  std::vector<RowShardPlacement> input;   // shard i on tile i at `data_base`
  std::vector<RowShardPlacement> affine;  // the scale row (row_start 0), then the shift row (1)
  std::vector<RowShardPlacement> output;  // in input order
  friend bool operator==(const AffineLayerNormPlan&, const AffineLayerNormPlan&) = default;
};

struct AppendedAffineLayerNorm {
  std::vector<RowShardPlacement> affine;  // the scale row (row_start 0), then the shift row (1)
  std::vector<RowShardPlacement> output;  // in input order
  friend bool operator==(const AppendedAffineLayerNorm&, const AppendedAffineLayerNorm&) = default;
};

std::ostream& operator<<(std::ostream& out, const AffineLayerNormConfig& config);
std::ostream& operator<<(std::ostream& out, const AppendAffineLayerNormConfig& config);
std::ostream& operator<<(std::ostream& out, const AffineLayerNormPlan& plan);
std::ostream& operator<<(std::ostream& out, const AppendedAffineLayerNorm& appended);

// Epsilon as the kernel takes it: round(ε × 2^30) computed in single precision, halves away from
// zero, saturated to 32 bits (negative values and NaN give 0).
[[nodiscard]] std::uint32_t layer_norm_epsilon_q30(std::uint32_t epsilon_bits) noexcept;

// Lays out the input (shard i, tensor i, on tile i at `data_base`, live for the whole program)
// and appends the layer norm with `append_affine_layer_norm_f16` over the same window. Fails with
// `Graph` "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles,
// and aligned SRAM"; `Graph` "FP16 affine layer norm data window overlaps the exchange window";
// `Graph` "FP16 affine layer norm tile count {} is above the 1472 tiles of k318" (the planner
// targets k318); `Memory` "FP16 affine layer norm data window [0x{}, 0x{}) reaches past 0xe8000,
// the end of the tile's SRAM" (see `check_addressable_window`); `Graph` "FP16 affine layer norm
// needs {} tiles for its row shards but only {} are available"; `Memory` "FP16 affine layer norm
// shard {} exceeds 0x{}"; or an error of the append.
[[nodiscard]] std::expected<AffineLayerNormPlan, CompileError> plan_affine_layer_norm_f16(
    const AffineLayerNormConfig& config);

// `append_affine_layer_norm_f16_in_arenas` with the config's window as the only resident arena.
[[nodiscard]] std::expected<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config);

// `append_affine_layer_norm_f16_with_memory_policy` under a policy with `affine_arenas` as
// resident arenas, the config's window as the one transient arena, `Balanced` assignment and a
// fresh occupancy cache.
[[nodiscard]] std::expected<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    std::span<const MemoryArena> affine_arenas);

// Appends an exchange phase that sends the affine pair from the owner tile to every other shard
// tile (once per tile, also when empty) and a compute phase with one "layer_norm_affine_f16"
// command per shard, each writing a fresh output tensor. Returns the pair's placements and the
// outputs in input order. The inputs are read in place, and no output is placed over one. An
// input whose lifetime the caller ended exactly where the schedule ends (with
// `end_tensor_lifetimes` just before) is kept live through the compute phase; the other inputs'
// allocations are not changed.
//
// Fails with the error of `MemoryPolicy::validate` (which also rejects arenas reaching past the
// tile's SRAM, so the plain and in_arenas forms reject such a window); with
// `Graph` "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon" for an
// empty input, a width that is zero or not a multiple of 16, mixed widths, a shard on a tile
// outside the schedule or at an address that is not 8-byte aligned, a config window that is
// misaligned or empty, or an epsilon that is not finite or whose kernel value is outside [1, 2^20);
// with `Graph` "appended FP16 affine layer norm shard at row {} on tile {} is empty" for the first
// shard with no rows; with `Graph` "FP16 affine layer norm data window overlaps the exchange
// window"; with `Graph` "appended FP16 affine layer norm width {} does not fit the exchange window"
// when the staged pair would pass 0x58000 (or one row would exceed one exchange transfer); with
// `Graph` "appended FP16 affine layer norm shard of tensor {} has no home allocation on tile {}",
// "... on tile {} is not at its tensor's home address" or "... on tile {} does not fit its home
// allocation"; with `Graph` "tensor {} on tile {} is not live at phase {}, where the append reads
// it" when a shard's home allocation is not live in the compute phase and did not end exactly
// where the schedule ends, or did but other storage holds its bytes from then on. All of these
// leave the schedule unchanged. A placement failure of the pair or of an output returns the
// allocator's error; the allocations made before it (the pair, earlier outputs and staging) then
// remain, and no phase is appended.
[[nodiscard]] std::expected<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory);

}  // namespace vek::compiler
