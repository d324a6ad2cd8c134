/*
 * Adapts the double-precision host reference to the single-precision matrices the simulator's
 * tests compare. `multiply`, `layer_norm` and `attention` call the matching `host_` function and
 * narrow its result with `to_matrix`. `gelu`, `add` and `rounded` change a by-value copy element
 * by element.
 */
#include "host_math.hpp"

#include <limits>

#include "vek/compiler/encoder.hpp"

namespace vek::sim::testing {
namespace {

std::vector<double> widened(const Matrix& matrix) { return {matrix.values.begin(), matrix.values.end()}; }

}  // namespace

Matrix multiply(const Matrix& left, const Matrix& right) {
  return to_matrix(left.rows, right.columns, host_multiply(left, right));
}

Matrix gelu(Matrix matrix) {
  for (float& value : matrix.values) value = compiler::gelu(value);
  return matrix;
}

Matrix layer_norm(const Matrix& input, const std::vector<float>& scale, const std::vector<float>& shift,
                  double epsilon) {
  return to_matrix(input.rows, input.columns, host_layer_norm(widened(input), input.columns, scale, shift, epsilon));
}

Matrix attention(const Matrix& query, const Matrix& key, const Matrix& value, std::size_t batches, std::size_t heads) {
  return to_matrix(query.rows, query.columns, host_attention(query, key, value, batches, heads));
}

Matrix add(Matrix left, const Matrix& right) {
  // The loop is bounded by left's size only, so `right` must hold at least as many values.
  for (std::size_t i = 0; i < left.values.size(); ++i) left.values[i] += right.values[i];
  return left;
}

Matrix rounded(Matrix matrix, ElementFormat format) {
  for (float& value : matrix.values) value = round_to(format, value);
  return matrix;
}

double max_abs_error(const Matrix& actual, const Matrix& expected) {
  // Checked before `compare_values`, which sees only flat value lists: a 2 × 3 against a 3 × 2
  // matrix has six values each and would otherwise be compared.
  if (actual.rows != expected.rows || actual.columns != expected.columns) {
    return std::numeric_limits<double>::infinity();
  }
  return compare_values(actual.values, widened(expected)).max_abs_error;
}

}  // namespace vek::sim::testing
