// Byte sizes of the flash-attention planner's per-task storage, shared by the planner and by its
// composition into an existing schedule, which places the same regions again.
#pragma once

#include <cstdint>
#include <optional>

#include "checked.hpp"

namespace vek::compiler {

// The four cursor-placed tensors of one query task (the scores scratch is sized separately by
// `attention_scratch_bytes`).
struct AttentionTaskBytes {
  std::uint32_t query = 0;        // q × D × 2
  std::uint32_t accumulator = 0;  // q × (d × 4 + 8)
  std::uint32_t weights = 0;      // q × (C × 2 + 8)
  std::uint32_t output = 0;       // q × d × 2
};

// The sizes for a task of `query_rows` rows with head dimension d, padded dimension D and key
// block columns C, or nothing when one does not fit 32 bits.
[[nodiscard]] inline std::optional<AttentionTaskBytes> attention_task_bytes(std::uint32_t query_rows,
                                                                            std::uint32_t head_dimension,
                                                                            std::uint32_t padded_dimension,
                                                                            std::uint32_t key_block_columns) {
  const auto times = [](std::optional<std::uint32_t> a,
                        std::optional<std::uint32_t> b) -> std::optional<std::uint32_t> {
    if (!a || !b) return std::nullopt;
    return checked_mul(*a, *b);
  };
  const auto plus = [](std::optional<std::uint32_t> a, std::uint32_t b) -> std::optional<std::uint32_t> {
    if (!a) return std::nullopt;
    return checked_add(*a, b);
  };
  const std::optional<std::uint32_t> rows = query_rows;
  const auto query = times(times(rows, padded_dimension), 2u);
  const auto accumulator = times(rows, plus(times(head_dimension, 4u), 8));
  const auto weights = times(rows, plus(times(key_block_columns, 2u), 8));
  const auto output = times(times(rows, head_dimension), 2u);
  if (!query || !accumulator || !weights || !output) return std::nullopt;
  return AttentionTaskBytes{*query, *accumulator, *weights, *output};
}

}  // namespace vek::compiler
