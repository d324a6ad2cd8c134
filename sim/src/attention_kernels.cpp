// The flash-attention kernels and the packing between A16 row shards and attention storage.
//
// Storage, all row-major unless said otherwise:
// - query: q × D FP16 (D the head dimension rounded up to 16; columns from d on are zero);
// - key and value matrices: C × D FP16, rows from the block's key rows on zero;
// - scores: q × C FP16 (scores kernel), reused as q × D FP16 (weights·V kernel);
// - weights: q × C FP16 weights, then per row the block maximum m and sum l as two FP32;
// - accumulator: q × d FP32 running output, then per row the running maximum and sum as two FP32;
// - A16 row shards: 16-column panels, panel p at p × rows × 32 bytes, row-major inside a panel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernel_context.hpp"
#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::sim::detail {
namespace {

std::size_t round16(std::size_t value) { return (value + 15) / 16 * 16; }

std::expected<std::array<std::size_t, 3>, SimError> shape3(const KernelContext& context) {
  if (context.shape().size() != 3) return context.failure("needs its shape [rows, inner, columns]");
  const auto shape = context.shape();
  if (std::ranges::any_of(shape, [](std::size_t d) { return d == 0 || d > TILE_SRAM_LIMIT; })) {
    return context.failure("shape out of range");
  }
  return std::array<std::size_t, 3>{shape[0], shape[1], shape[2]};
}

std::expected<std::pair<std::size_t, std::size_t>, SimError> shape2(const KernelContext& context) {
  if (context.shape().size() != 2) return context.failure("needs its shape [rows, columns]");
  const auto shape = context.shape();
  if (shape[0] == 0 || shape[1] == 0 || shape[0] > TILE_SRAM_LIMIT || shape[1] > TILE_SRAM_LIMIT) {
    return context.failure("shape out of range");
  }
  return std::pair{shape[0], shape[1]};
}

// left (rows × inner) times right, which is inner × columns or, with `transposed`, columns × inner.
std::vector<float> product(const std::vector<float>& left, const std::vector<float>& right, std::size_t rows,
                           std::size_t inner, std::size_t columns, bool transposed) {
  std::vector<float> out(rows * columns, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < inner; ++k) {
        sum += left[r * inner + k] * (transposed ? right[c * inner + k] : right[k * columns + c]);
      }
      out[r * columns + c] = sum;
    }
  }
  return out;
}

// The key block columns C of a weights operand of `rows` rows: rows × (C × 2 + 8) bytes.
std::expected<std::size_t, SimError> weight_columns(const KernelContext& context, const Operand& weights,
                                                    std::size_t rows) {
  const std::size_t per_row = weights.size / rows;
  if (per_row < 10 || (per_row - 8) % 2 != 0) return context.failure("weights operand of an unexpected size");
  return (per_row - 8) / 2;
}

}  // namespace

std::expected<void, SimError> attention_scores(KernelContext& context) {
  VEK_ASSIGN_OR_RETURN(auto shape, shape3(context));
  const auto [rows, padded, columns] = shape;
  VEK_ASSIGN_OR_RETURN(auto query, context.read(context.inputs[0], ElementFormat::F16, 0, rows * padded));
  VEK_ASSIGN_OR_RETURN(auto key, context.read(context.inputs[1], ElementFormat::F16, 0, columns * padded));
  return context.write(ElementFormat::F16, 0, product(query, key, rows, padded, columns, true));
}

std::expected<void, SimError> attention_softmax(KernelContext& context) {
  VEK_ASSIGN_OR_RETURN(auto shape, shape2(context));
  const auto [rows, key_rows] = shape;
  auto columns = weight_columns(context, context.output, rows);
  if (!columns) return std::unexpected(columns.error());
  if (key_rows > *columns) return context.failure("more key rows than weight columns");
  VEK_ASSIGN_OR_RETURN(auto scores, context.read(context.inputs[0], ElementFormat::F16, 0, rows * *columns));
  std::vector<float> weights(rows * *columns, 0.0f);
  std::vector<float> state(rows * 2);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = scores.data() + r * *columns;
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < key_rows; ++j) maximum = std::max(maximum, row[j]);
    float sum = 0.0f;
    for (std::size_t j = 0; j < key_rows; ++j) {
      const float weight = round_to(ElementFormat::F16, std::exp(row[j] - maximum));
      weights[r * *columns + j] = weight;
      sum += weight;
    }
    state[2 * r] = maximum;
    state[2 * r + 1] = sum;
  }
  if (auto written = context.write(ElementFormat::F16, 0, weights); !written) return written;
  return context.write(ElementFormat::F32, static_cast<std::uint32_t>(rows * *columns * 2), state);
}

std::expected<void, SimError> attention_weighted_values(KernelContext& context) {
  VEK_ASSIGN_OR_RETURN(auto shape, shape3(context));
  const auto [rows, columns, padded] = shape;
  VEK_ASSIGN_OR_RETURN(auto weights, context.read(context.inputs[0], ElementFormat::F16, 0, rows * columns));
  VEK_ASSIGN_OR_RETURN(auto value, context.read(context.inputs[1], ElementFormat::F16, 0, columns * padded));
  return context.write(ElementFormat::F16, 0, product(weights, value, rows, columns, padded, false));
}

std::expected<void, SimError> attention_merge(KernelContext& context) {
  VEK_ASSIGN_OR_RETURN(auto shape, shape2(context));
  const auto [rows, head] = shape;
  const std::size_t padded = round16(head);
  const std::string_view operation = context.operation();
  const bool first =
      operation.find("_single_") != std::string_view::npos || operation.find("_initial_") != std::string_view::npos;
  VEK_ASSIGN_OR_RETURN(auto columns, weight_columns(context, context.inputs[1], rows));
  VEK_ASSIGN_OR_RETURN(auto block, context.read(context.inputs[0], ElementFormat::F16, 0, rows * padded));
  auto block_state =
      context.read(context.inputs[1], ElementFormat::F32, static_cast<std::uint32_t>(rows * columns * 2), rows * 2);
  if (!block_state) return std::unexpected(block_state.error());
  const auto state_offset = static_cast<std::uint32_t>(rows * head * 4);
  std::vector<float> running(rows * head, 0.0f);
  std::vector<float> state(rows * 2, 0.0f);
  if (!first) {
    VEK_ASSIGN_OR_RETURN(auto previous, context.read(context.output, ElementFormat::F32, 0, rows * head));
    VEK_ASSIGN_OR_RETURN(auto previous_state, context.read(context.output, ElementFormat::F32, state_offset, rows * 2));
    running = std::move(previous);
    state = std::move(previous_state);
  }
  for (std::size_t r = 0; r < rows; ++r) {
    const float block_maximum = (*block_state)[2 * r];
    const float block_sum = (*block_state)[2 * r + 1];
    const float maximum = first ? block_maximum : std::max(state[2 * r], block_maximum);
    const float keep = first ? 0.0f : std::exp(state[2 * r] - maximum);
    const float add = std::exp(block_maximum - maximum);
    for (std::size_t t = 0; t < head; ++t) {
      running[r * head + t] = running[r * head + t] * keep + block[r * padded + t] * add;
    }
    state[2 * r] = maximum;
    state[2 * r + 1] = (first ? 0.0f : state[2 * r + 1] * keep) + block_sum * add;
  }
  if (auto written = context.write(ElementFormat::F32, 0, running); !written) return written;
  return context.write(ElementFormat::F32, state_offset, state);
}

std::expected<void, SimError> attention_f32_to_f16(KernelContext& context) {
  VEK_ASSIGN_OR_RETURN(auto shape, shape2(context));
  const auto [rows, head] = shape;
  VEK_ASSIGN_OR_RETURN(auto running, context.read(context.inputs[0], ElementFormat::F32, 0, rows * head));
  auto state =
      context.read(context.inputs[0], ElementFormat::F32, static_cast<std::uint32_t>(rows * head * 4), rows * 2);
  if (!state) return std::unexpected(state.error());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t t = 0; t < head; ++t) running.at(r * head + t) /= (*state)[2 * r + 1];
  }
  return context.write(ElementFormat::F16, 0, running);
}

// Cuts one head's d columns out of an A16 slice of whole panels into attention storage (D columns,
// as many rows as the output holds, zero beyond the slice's rows and the head's columns).
std::expected<void, SimError> attention_pack(KernelContext& context) {
  const auto& arguments = context.command.arguments;
  auto shape = shape2(context);
  if (!shape) return std::unexpected(shape.error());
  if (arguments.size() < 3) return context.failure("needs [rows, source columns, source offset]");
  const auto [rows, head] = *shape;
  const std::size_t source_columns = arguments[1];
  const std::size_t offset = arguments[2];
  if (arguments[0] != rows || source_columns % 16 != 0 || offset + head > source_columns) {
    return context.failure("arguments do not fit the shape");
  }
  const std::size_t padded = round16(head);
  const std::size_t storage_rows = context.output.size / (padded * 2);
  if (storage_rows < rows) return context.failure("output smaller than the slice");
  VEK_ASSIGN_OR_RETURN(auto slice, context.read(context.inputs[0], ElementFormat::F16, 0, rows * source_columns));
  std::vector<float> packed(storage_rows * padded, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t t = 0; t < head; ++t) {
      const std::size_t column = offset + t;
      packed[r * padded + t] = slice[(column / 16) * rows * 16 + r * 16 + column % 16];
    }
  }
  return context.write(ElementFormat::F16, 0, packed);
}

// Writes one head's q × d output rows into its columns of an A16 row shard.
std::expected<void, SimError> attention_unpack_head(KernelContext& context) {
  const auto& arguments = context.command.arguments;
  auto shape = shape2(context);
  if (!shape) return std::unexpected(shape.error());
  if (arguments.size() < 2) return context.failure("needs [rows, first column]");
  const auto [rows, head] = *shape;
  const std::size_t first = arguments[1];
  if (arguments[0] != rows) return context.failure("arguments do not fit the shape");
  VEK_ASSIGN_OR_RETURN(auto values, context.read(context.inputs[0], ElementFormat::F16, 0, rows * head));
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t t = 0; t < head; ++t) {
      const std::size_t column = first + t;
      const std::size_t index = (column / 16) * rows * 16 + r * 16 + column % 16;
      const float value = values[r * head + t];
      if (auto written = context.write(ElementFormat::F16, static_cast<std::uint32_t>(index * 2), std::span(&value, 1));
          !written) {
        return written;
      }
    }
  }
  return {};
}

}  // namespace vek::sim::detail
