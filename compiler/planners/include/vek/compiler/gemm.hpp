// The blocked GEMM planner: C = A × B as a complete static schedule.
//
// A (left, `rows` × `inner_dimension`), B (right, the weights, `inner_dimension` × `columns`) and
// C (output, `rows` × `columns`) are cut into blocks that stay resident in the data region
// [`data_base`, `data_limit`) of the tiles, spread round-robin: left blocks from tile 0, right
// blocks continuing where the left ones stop, output blocks one tile further than plain
// round-robin. Output blocks are computed in waves of at most `tile_count` blocks, block t of a
// wave on tile t: for every inner block an exchange phase brings the left and right blocks to the
// computing tiles (staged at fixed addresses of the exchange window [0x50000, 0x58000)), FP8
// weights are widened into the interleaved window, and a GEMM phase accumulates into the
// accumulator at 0x80000. An evacuation exchange then moves each finished accumulator, in at most
// two chunks of one transfer each, to the output block's home tile, and a copy phase stores it.
//
//   BlockedGemmConfig config{.rows = 128, .inner_dimension = 128, .columns = 128,
//                            .block_dimension = 64, .inner_block_dimension = 32,
//                            .row_block_dimension = 64, .tile_count = 1472,
//                            .data_base = 0xa0000, .data_limit = 0xe8000,
//                            .data_type = GemmDataType::F32{}};
//   auto plan = plan_blocked_gemm(config);   // std::expected<BlockedGemmPlan, CompileError>
//
// Pick `row_block_dimension` with `choose_gemm_row_block_for` (gemm_types.hpp); other heights
// are planned as long as the blocks fit, but only candidate heights keep every left block within
// one exchange transfer.
//
// A one-tile GEMM plans (every block on tile 0) but does not lower: its evacuation transfers go
// from tile 0 to tile 0, which lowering rejects as an invalid exchange transfer, and each
// evacuation chunk then has two home views on tile 0.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/gemm_types.hpp"
#include "vek/compiler/ids.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

struct BlockedGemmConfig {
  std::uint16_t rows = 0;                   // rows of the left operand and of the output
  std::uint16_t inner_dimension = 0;        // columns of the left operand, rows of the right one
  std::uint16_t columns = 0;                // columns of the right operand and of the output
  std::uint16_t block_dimension = 0;        // width of a right and of an output block
  std::uint16_t inner_block_dimension = 0;  // depth of one inner block
  std::uint16_t row_block_dimension = 0;    // upper bound on the height of a row shard
  std::uint16_t tile_count = 0;             // tiles used; also output blocks computed per wave
  std::uint32_t data_base = 0;              // first byte of the resident data region on every tile
  std::uint32_t data_limit = 0;             // end (exclusive) of the resident data region
  GemmDataType data_type = GemmDataType::F16{};
  bool retain_profile_metadata = false;  // fill command shapes and descriptive metadata

  // A realistic problem on k318: a square FP16 1024 × 1024 × 1024 multiply in column blocks of 64
  // and inner blocks of 32, with the row block `choose_gemm_row_block_for` recommends (13), on all
  // 1472 tiles with data in [0xa0000, 0xe8000). Every field not named here keeps its default.
  [[nodiscard]] static BlockedGemmConfig k318_default();
  friend bool operator==(const BlockedGemmConfig&, const BlockedGemmConfig&) = default;
};

// One block of one operand on one tile, stored row-major without padding.
struct BlockPlacement {
  TensorId tensor;              // tensor whose allocation holds the block
  std::uint16_t tile = 0;       // home tile
  std::uint32_t address = 0;    // SRAM byte address on `tile`
  std::uint16_t block_row = 0;  // position in the operand's block grid
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;  // first element row within the whole matrix
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;  // first element column within the whole matrix
  std::uint16_t columns = 0;
  friend bool operator==(const BlockPlacement&, const BlockPlacement&) = default;
};

struct BlockedGemmPlan {
  Schedule schedule;
  std::vector<BlockPlacement> left;    // row-major over (row shard, inner block)
  std::vector<BlockPlacement> right;   // row-major over (inner block, column block)
  std::vector<BlockPlacement> output;  // row-major over (row shard, column block)
  friend bool operator==(const BlockedGemmPlan&, const BlockedGemmPlan&) = default;
};

// Plans the GEMM. Returns the plan, or the first error met:
// - `Graph` "blocked GEMM requires a supported column block and inner blocks divisible by {}"
//   (16 for FP16 types, 8 for F32) for an invalid configuration;
// - `Graph` "blocked GEMM requires a non-zero row block", then "... a non-zero tile count";
// - `Graph` "blocked GEMM tile count {} is above the 1472 tiles of k318": the planner targets
//   k318, and a schedule for more tiles cannot be lowered there;
// - `Memory` "GEMM data window [0x{}, 0x{}) reaches past 0xe8000, the end of the tile's SRAM" when
//   `data_limit` > 0xe8000 (see `check_addressable_window`);
// - `Graph` "blocked GEMM requires at least 12 rows in every balanced row shard";
// - `Graph` "{}-byte GEMM blocks exceed one exchange transfer" for a right block, or for a left
//   block that must move to a computing tile, larger than one exchange transfer;
// - `Memory` "GEMM operands do not fit their required VEK21 memory elements" when the data region
//   is misaligned or too small for one block of each operand, the accumulator and widened weights
//   overflow the interleaved window [0x80000, 0x88000), the resident data of some tile reaches
//   into the interleaved scratch or the exchange window, or a staged right block would pass the
//   end of the exchange window;
// - `Memory` "GEMM resident data exhausts tile {}: 0x{} exceeds 0x{}" for the lowest overfull tile;
// - the size, address and narrowing overflow errors of each computed quantity.
// Nothing is returned partially.
[[nodiscard]] std::expected<BlockedGemmPlan, CompileError> plan_blocked_gemm(BlockedGemmConfig config);

std::ostream& operator<<(std::ostream& out, const BlockedGemmConfig& config);
std::ostream& operator<<(std::ostream& out, const BlockPlacement& placement);
std::ostream& operator<<(std::ostream& out, const BlockedGemmPlan& plan);

}  // namespace vek::compiler
