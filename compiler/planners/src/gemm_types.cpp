#include "vek/compiler/gemm_types.hpp"

#include <algorithm>
#include <cstddef>
#include <tuple>

#include "overload.hpp"

namespace vek::compiler {

std::uint32_t GemmDataType::element_bytes() const noexcept { return std::holds_alternative<F32>(value) ? 4 : 2; }

std::uint32_t GemmDataType::weight_element_bytes() const noexcept {
  return std::visit(Overload{
                        [](F16) -> std::uint32_t { return 2; },
                        [](F16F8Weights) -> std::uint32_t { return 1; },
                        [](F32) -> std::uint32_t { return 4; },
                    },
                    value);
}

bool GemmDataType::expands_weights() const noexcept { return std::holds_alternative<F16F8Weights>(value); }

std::int8_t GemmDataType::weight_scale() const noexcept {
  const auto* fp8 = std::get_if<F16F8Weights>(&value);
  return fp8 == nullptr ? std::int8_t{0} : fp8->scale;
}

std::string_view GemmDataType::kernel_operation(bool initialize, bool small_rows) const noexcept {
  if (std::holds_alternative<F32>(value)) {
    if (initialize) return small_rows ? "gemm_f32_init_small_rows" : "gemm_f32_init_large_rows";
    return small_rows ? "gemm_f32_accumulate_small_rows" : "gemm_f32_accumulate_large_rows";
  }
  if (initialize) return small_rows ? "gemm_f16_init_small_rows" : "gemm_f16_init_large_rows";
  return small_rows ? "gemm_f16_accumulate_small_rows" : "gemm_f16_accumulate_large_rows";
}

std::ostream& operator<<(std::ostream& out, const GemmDataType& type) {
  std::visit(Overload{
                 [&](GemmDataType::F16) { out << "F16"; },
                 [&](GemmDataType::F16F8Weights fp8) {
                   out << "F16F8Weights { scale: " << static_cast<int>(fp8.scale) << " }";
                 },
                 [&](GemmDataType::F32) { out << "F32"; },
             },
             type.value);
  return out;
}

namespace {

// The planner aligns the widened right block to this many bytes after the accumulator.
constexpr std::size_t WIDENED_BLOCK_ALIGNMENT = 32;

std::size_t ceil_div(std::size_t numerator, std::size_t denominator) {
  return numerator / denominator + (numerator % denominator == 0 ? 0 : 1);
}

// The tallest row block whose left block fits one exchange transfer and whose output block fits
// the accumulator window. Both dimensions are non-zero.
//
// Widened weights share the window with the accumulator: the planner puts the widened block
// after the output block, at the next multiple of 32, and rejects a plan where it runs past the
// window. Leaving the accumulator only what the widened block spares keeps every candidate
// plannable; without it an FP8 problem could be recommended a height its planner refuses.
std::size_t tallest_row_block(std::size_t inner_block_dimension, std::size_t block_dimension, GemmDataType data_type) {
  const std::size_t element_bytes = data_type.element_bytes();
  std::size_t accumulator_bytes = GEMM_ACCUMULATOR_WINDOW_BYTES;
  if (data_type.expands_weights()) {
    const std::size_t widened_bytes = inner_block_dimension * block_dimension * element_bytes;
    if (widened_bytes >= accumulator_bytes) return 0;
    accumulator_bytes = (accumulator_bytes - widened_bytes) / WIDENED_BLOCK_ALIGNMENT * WIDENED_BLOCK_ALIGNMENT;
  }
  return std::min<std::size_t>(GEMM_TRANSFER_LIMIT_BYTES / (element_bytes * inner_block_dimension),
                               accumulator_bytes / (element_bytes * block_dimension));
}

}  // namespace

std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count, GemmDataType data_type) {
  std::vector<std::uint16_t> candidates;
  if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 || tile_count == 0) {
    return candidates;
  }
  if (columns % block_dimension != 0) return candidates;

  const std::size_t tallest = tallest_row_block(inner_block_dimension, block_dimension, data_type);
  // Row-shard counts fall as the height grows, so a height repeats a kept count exactly when it
  // repeats the last kept one.
  std::size_t last_shard_count = 0;
  for (std::size_t target = GEMM_MINIMUM_ROW_SHARD_ROWS; target <= tallest; ++target) {
    const std::size_t shard_count = ceil_div(rows, target);
    if (rows / shard_count < GEMM_MINIMUM_ROW_SHARD_ROWS) continue;
    if (shard_count == last_shard_count) continue;
    last_shard_count = shard_count;
    // `tallest` is at most 16592 / 2, so every target fits 16 bits.
    candidates.push_back(static_cast<std::uint16_t>(target));
  }
  return candidates;
}

std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns, std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
  return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                       GemmDataType::F32{});
}

std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count, GemmDataType data_type) {
  const std::vector<std::uint16_t> candidates =
      gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count, data_type);
  // A non-empty candidate list implies non-zero dimensions and tile count.
  if (candidates.empty()) return std::nullopt;

  const std::size_t column_blocks = columns / block_dimension;
  using Key = std::tuple<std::size_t, std::size_t, std::size_t>;
  std::optional<std::uint16_t> best;
  Key best_key{};
  for (const std::uint16_t target : candidates) {
    const std::size_t shard_count = ceil_div(rows, target);
    const std::size_t tallest_shard = ceil_div(rows, shard_count);
    const std::size_t output_blocks = column_blocks * shard_count;
    const std::size_t waves = ceil_div(output_blocks, tile_count);
    const std::size_t unused_tiles = waves * tile_count - output_blocks;
    const Key key{waves * tallest_shard, waves, unused_tiles};
    if (best && !(key < best_key)) continue;
    best = target;
    best_key = key;
  }
  return best;
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                   GemmDataType::F32{});
}

}  // namespace vek::compiler
