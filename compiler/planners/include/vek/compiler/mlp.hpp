// The blocked multi-layer perceptron: `layers` square GEMMs, each followed by GeLU.
//
// Every layer multiplies the `batch` × `width` activation by its own `width` × `width` weights
// with the blocked GEMM planner. The layers are planned one above the other in the data window,
// each keeping its blocks resident, and stitched into one schedule:
//
// - between two layers the GEMM's own evacuation of its accumulators is cut away, and a GeLU
//   transition reads the accumulators where they lie and writes the next layer's left blocks
//   (a fused boundary), so every layer but the last must compute its output in a single wave;
// - after the last layer, complete with its evacuation, a final GeLU transition writes the result
//   into a resident output area above every layer's data.
//
//   const auto row_block = choose_gemm_row_block_for(512, 64, 2048, 64, 1472, GemmDataType::F32{});
//   BlockedMlpConfig config{.batch = 512, .width = 2048, .layers = 8, .block_dimension = 64,
//                           .inner_block_dimension = 64, .row_block_dimension = *row_block,
//                           .tile_count = 1472, .data_base = 0xa0000, .data_limit = 0xe8000,
//                           .data_type = GemmDataType::F32{}};
//   auto plan = plan_blocked_mlp(config);
//   // plan->input: where the host puts the activation; plan->weights[l]: layer l's weights;
//   // plan->output: the result.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/gemm_types.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

struct BlockedMlpConfig {
  std::uint16_t batch = 0;                  // rows of the activation
  std::uint16_t width = 0;                  // hidden width: inner dimension and columns of every GEMM
  std::uint16_t layers = 0;                 // at least 1
  std::uint16_t block_dimension = 0;        // passed to every layer's GEMM
  std::uint16_t inner_block_dimension = 0;  // passed to every layer's GEMM
  std::uint16_t row_block_dimension = 0;    // passed to every layer's GEMM
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;   // start of the SRAM window of all layers and the output
  std::uint32_t data_limit = 0;  // end (exclusive)
  GemmDataType data_type = GemmDataType::F16{};
  bool retain_profile_metadata = false;  // passed to every layer's GEMM; also labels the GeLU commands

  // A realistic feed-forward block on k318: two FP16 layers of width 2048 over a batch of 512 rows,
  // blocks of 64 × 64, the row block `choose_gemm_row_block_for` recommends for one layer, all 1472
  // tiles, data in [0xa0000, 0xe8000).
  [[nodiscard]] static BlockedMlpConfig k318_default();
  friend bool operator==(const BlockedMlpConfig&, const BlockedMlpConfig&) = default;
};

struct BlockedMlpPlan {
  Schedule schedule;
  std::vector<BlockPlacement> input;                 // the first layer's left blocks
  std::vector<std::vector<BlockPlacement>> weights;  // per layer, its weight blocks
  std::vector<BlockPlacement> output;                // the final output blocks
  friend bool operator==(const BlockedMlpPlan&, const BlockedMlpPlan&) = default;
};

std::ostream& operator<<(std::ostream& out, const BlockedMlpConfig& config);
std::ostream& operator<<(std::ostream& out, const BlockedMlpPlan& plan);

// Plans the MLP; the schedule has no layouts and no SRAM peaks. The output block i lies on tile
// i mod `tile_count`, packed above every layer's data. Fails, returning nothing, with:
// - `Graph` "blocked MLP requires at least one layer" (before any GEMM is planned);
// - `Graph` "blocked MLP data window overlaps the exchange window";
// - `Graph` "blocked MLP tile count {} is above the 1472 tiles of k318" (the planner targets k318);
// - `Memory` "MLP data window [0x{}, 0x{}) reaches past 0xe8000, the end of the tile's SRAM" (see
//   `check_addressable_window`);
// - an error of `plan_blocked_gemm` for the first layer, passed through;
// - `Memory` "blocked MLP layers take 0x{} bytes of a tile's data window each: {} layers need 0x{},
//   but [0x{}, 0x{}) holds 0x{}; at most {} fit", decided once the first layer is planned
//   (each layer takes at least the span the first took), before any other layer is;
// - an error of `plan_blocked_gemm` for a later layer, its message prefixed with "blocked MLP layer
//   {} of {}: " (counted from 1);
// - `Memory` "MLP resident range overflow", `Graph` "empty GEMM plan in MLP", `Memory` "MLP data
//   arena alignment overflow", `Graph` "MLP tensor ID overflow" while stacking the layers;
// - `Memory` "MLP output address overflow", or `Memory` "MLP resident data exhausts tile {}: 0x{}
//   exceeds 0x{}" (the lowest overfull tile) for an output area beyond the window, or `Memory`
//   "MLP output area on tile {} overlaps the interleaved window" where the GEMM accumulators live;
// - `Graph` "MLP accumulator forwarding requires a single-wave GEMM", "MLP could not identify the
//   final GEMM accumulator phase" or "MLP accumulator has no home allocation" for a layer before
//   the last whose output cannot be forwarded;
// - `Graph` "MLP activation block counts differ between layers" or "MLP activation block layouts
//   differ between layers" (for example with different block and inner block dimensions);
// - `Graph` "MLP transition assigns multiple blocks to one destination tile", or "MLP transition
//   block of {} bytes exceeds one exchange transfer" for a block that must move;
// - `Graph` "MLP allocation phase overflow", "MLP staging phase overflow", "MLP operation ID
//   overflow" while stitching.
[[nodiscard]] std::expected<BlockedMlpPlan, CompileError> plan_blocked_mlp(const BlockedMlpConfig& config);

}  // namespace vek::compiler
