// Plain host mathematics the simulated schedules are compared with, and deterministic test data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vek/sim/layouts.hpp"

namespace vek::sim::testing {

// A rows × columns matrix of values in [-scale, scale), the same for the same seed, each rounded to
// `format` so that loading it loses nothing.
[[nodiscard]] Matrix deterministic_matrix(std::size_t rows, std::size_t columns, std::uint32_t seed, float scale,
                                          ElementFormat format);

// left × right, summed in double.
[[nodiscard]] Matrix multiply(const Matrix& left, const Matrix& right);

// GeLU of every element, in the reference encoder's arithmetic.
[[nodiscard]] Matrix gelu(Matrix matrix);

// Every row normalised (mean and variance in double) with ε, then scaled and shifted per column.
[[nodiscard]] Matrix layer_norm(const Matrix& input, const std::vector<float>& scale, const std::vector<float>& shift,
                                double epsilon);

// Attention per batch and head without scaling (the query comes scaled): softmax(Q Kᵀ) V over
// the head's d columns, in double. `query` is (batches × query rows) × hidden, `key` and `value`
// (batches × sequence) × hidden.
[[nodiscard]] Matrix attention(const Matrix& query, const Matrix& key, const Matrix& value, std::size_t batches,
                               std::size_t heads);

// Element by element.
[[nodiscard]] Matrix add(Matrix left, const Matrix& right);

// Every element rounded to `format`.
[[nodiscard]] Matrix rounded(Matrix matrix, ElementFormat format);

// The largest |actual − expected| over all elements; infinity when the dimensions differ.
[[nodiscard]] double max_abs_error(const Matrix& actual, const Matrix& expected);

}  // namespace vek::sim::testing
