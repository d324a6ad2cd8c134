// GEMM element formats and the choice of row-block height.
//
// Every blocked matrix multiply the compiler plans is parameterised by a `GemmDataType`: it fixes
// how many bytes an activation, an output and a stored weight element take, whether weights are
// widened on the tile before each multiply, and which GEMM kernel a command names.
//
// The tuning functions propose row-block heights (`row_block_dimension` of `BlockedGemmConfig`)
// for a problem: every candidate keeps a left block within one exchange transfer and an output
// block within the accumulator window, gives every balanced row shard at least 12 rows, and leads
// to a row-shard count no smaller candidate has. The recommendation minimises the rows one tile
// computes over all waves, then the wave count, then the idle tiles of the last wave.
//
//   auto height = choose_gemm_row_block_for(4096, 32, 4096, 64, 1472, GemmDataType::F16{});
//   // height == 179
//
// All of these are pure functions: nothing is allocated and no schedule is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <variant>
#include <vector>

#include "vek/exchange/error.hpp"

namespace vek::compiler {

// No balanced row shard of a blocked GEMM may be shorter than this.
inline constexpr std::uint32_t GEMM_MINIMUM_ROW_SHARD_ROWS = 12;
// The largest payload of one exchange transfer, in bytes.
inline constexpr std::uint32_t GEMM_TRANSFER_LIMIT_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
// Size of the interleaved SRAM window that holds one output accumulator block.
inline constexpr std::uint32_t GEMM_ACCUMULATOR_WINDOW_BYTES = 32768;

struct GemmDataType {
  // FP16 activations, weights and outputs.
  struct F16 {
    friend bool operator==(const F16&, const F16&) = default;
  };
  // FP16 activations and outputs; weights stored as 8-bit floats and widened to FP16 on the tile
  // before each multiply with `scale` as the widening kernel's default scale argument.
  struct F16F8Weights {
    std::int8_t scale = 0;
    friend bool operator==(const F16F8Weights&, const F16F8Weights&) = default;
  };
  // FP32 activations, weights and outputs.
  struct F32 {
    friend bool operator==(const F32&, const F32&) = default;
  };

  std::variant<F16, F16F8Weights, F32> value;

  GemmDataType(F16 type) : value(type) {}
  GemmDataType(F16F8Weights type) : value(type) {}
  GemmDataType(F32 type) : value(type) {}

  // Bytes of one left, output or widened weight element: 2, 2, 4.
  [[nodiscard]] std::uint32_t element_bytes() const noexcept;
  // Bytes of one weight element as stored: 2, 1, 4.
  [[nodiscard]] std::uint32_t weight_element_bytes() const noexcept;
  // True when weights are widened before the multiply (FP8 weights only).
  [[nodiscard]] bool expands_weights() const noexcept;
  // The FP8 variant's scale; 0 for the others.
  [[nodiscard]] std::int8_t weight_scale() const noexcept;
  // The GEMM kernel's operation name: an init kernel writes its product into the accumulator, an
  // accumulate kernel adds to it; small rows is the base height of the balanced row split, large
  // rows one row more. FP16 and FP8-weight GEMMs share the FP16 names.
  [[nodiscard]] std::string_view kernel_operation(bool initialize, bool small_rows) const noexcept;

  friend bool operator==(const GemmDataType&, const GemmDataType&) = default;
};

std::ostream& operator<<(std::ostream& out, const GemmDataType& type);

// Feasible, layout-distinct row-block heights for an output of `rows` × `columns` elements cut
// into `block_dimension`-wide column blocks and `inner_block_dimension`-deep inner blocks on
// `tile_count` tiles, in ascending order. A height is feasible when a left block fits one
// exchange transfer and an output block fits the 32 KiB accumulator window, less, for FP8
// weights, the widened weight block that shares the window. Empty when a dimension or
// `tile_count` is 0, when `columns` is not a multiple of `block_dimension`, or when no height
// qualifies.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates_for(
    std::uint16_t rows, std::uint16_t inner_block_dimension, std::uint16_t columns, std::uint16_t block_dimension,
    std::uint16_t tile_count, GemmDataType data_type);

// `gemm_row_block_candidates_for` with `F32`.
[[nodiscard]] std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows,
                                                                   std::uint16_t inner_block_dimension,
                                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                                   std::uint16_t tile_count);

// The recommended height among the candidates: the smallest (waves × tallest shard, waves, idle
// tiles of the last wave), ties to the smaller height. Absent when there is no candidate.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows,
                                                                     std::uint16_t inner_block_dimension,
                                                                     std::uint16_t columns,
                                                                     std::uint16_t block_dimension,
                                                                     std::uint16_t tile_count, GemmDataType data_type);

// `choose_gemm_row_block_for` with `F32`.
[[nodiscard]] std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows,
                                                                 std::uint16_t inner_block_dimension,
                                                                 std::uint16_t columns, std::uint16_t block_dimension,
                                                                 std::uint16_t tile_count);

}  // namespace vek::compiler
