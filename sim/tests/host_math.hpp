// The host reference (vek/sim/host_reference.hpp) in the form the simulator's tests compare:
// single-precision matrices, and the reference encoder's own GeLU.
#pragma once

#include <cstddef>
#include <vector>

#include "vek/sim/host_reference.hpp"
#include "vek/sim/layouts.hpp"

namespace vek::sim::testing {

// left × right, summed in double and rounded to single precision.
[[nodiscard]] Matrix multiply(const Matrix& left, const Matrix& right);

// GeLU of every element, in the reference encoder's arithmetic.
[[nodiscard]] Matrix gelu(Matrix matrix);

// `host_layer_norm` of every row, rounded to single precision.
[[nodiscard]] Matrix layer_norm(const Matrix& input, const std::vector<float>& scale, const std::vector<float>& shift,
                                double epsilon);

// `host_attention`, rounded to single precision.
[[nodiscard]] Matrix attention(const Matrix& query, const Matrix& key, const Matrix& value, std::size_t batches,
                               std::size_t heads);

// Element by element.
[[nodiscard]] Matrix add(Matrix left, const Matrix& right);

// Every element rounded to `format`.
[[nodiscard]] Matrix rounded(Matrix matrix, ElementFormat format);

// The largest |actual − expected| over all elements; infinity when the dimensions differ or an
// error is NaN.
[[nodiscard]] double max_abs_error(const Matrix& actual, const Matrix& expected);

}  // namespace vek::sim::testing
