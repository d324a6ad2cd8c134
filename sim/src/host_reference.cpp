/*
 * Host-side reference math for checking simulator output: deterministic test matrices,
 * double-precision matrix product, GeLU, layer norm and multi-head attention, plus an error
 * measure between float results and double expectations. Matrices are row-major floats, while the
 * reference routines accumulate in double and return flat row-major vectors that compare_values
 * measures against what the machine produced.
 */
#include "vek/sim/host_reference.hpp"

#include <algorithm>
#include <cmath>

namespace vek::sim {

std::ostream& operator<<(std::ostream& out, const Comparison& comparison) {
  return out << "Comparison{max_abs_error=" << comparison.max_abs_error
             << ", max_rel_error=" << comparison.max_rel_error << ", elements=" << comparison.elements << "}";
}

Comparison compare_values(std::span<const float> actual, std::span<const double> expected) {
  Comparison comparison;
  // Only the common prefix is compared element by element; a length mismatch still forces both
  // errors to infinity at the end.
  comparison.elements = std::min(actual.size(), expected.size());
  double largest = 0.0;
  // The largest magnitude is taken over all of expected, even past the compared prefix, and sets
  // the floor for relative error.
  for (double value : expected) largest = std::max(largest, std::fabs(value));
  for (std::size_t i = 0; i < comparison.elements; ++i) {
    const double error = std::fabs(double{actual[i]} - expected[i]);
    // A NaN on either side makes the difference NaN, so both errors become infinity and the scan
    // stops.
    if (std::isnan(error)) {
      comparison.max_abs_error = comparison.max_rel_error = INFINITY;
      break;
    }
    comparison.max_abs_error = std::max(comparison.max_abs_error, error);
    // Relative error counts only nonzero values at least 1% of the largest magnitude: with largest
    // 50, an expected 0.3 adds to the absolute error alone, so values near zero cannot produce
    // huge ratios.
    if (std::fabs(expected[i]) >= largest / 100 && expected[i] != 0.0) {
      comparison.max_rel_error = std::max(comparison.max_rel_error, error / std::fabs(expected[i]));
    }
  }
  if (actual.size() != expected.size()) comparison.max_abs_error = comparison.max_rel_error = INFINITY;
  return comparison;
}

Matrix deterministic_matrix(std::size_t rows, std::size_t columns, std::uint32_t seed, ElementFormat format,
                            float scale) {
  Matrix matrix{rows, columns, std::vector<float>(rows * columns)};
  // The seed is mixed once, then a linear congruential step advances the state per element, so
  // equal arguments give equal matrices.
  std::uint32_t state = seed * 2654435761u + 1;
  for (float& value : matrix.values) {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits over 2^24 give the unit value; with unit 0.75 and scale 2 the element is
    // (1.5 − 1) × 2 = 1.0 before rounding to format.
    const float unit = static_cast<float>(state >> 8) / static_cast<float>(1u << 24);  // [0, 1)
    value = round_to(format, (2.0f * unit - 1.0f) * scale);
  }
  return matrix;
}

Matrix to_matrix(std::size_t rows, std::size_t columns, std::span<const double> values) {
  Matrix matrix{rows, columns, std::vector<float>(values.size())};
  for (std::size_t i = 0; i < values.size(); ++i) matrix.values[i] = static_cast<float>(values[i]);
  return matrix;
}

std::vector<double> host_multiply(const Matrix& left, const Matrix& right) {
  std::vector<double> product(left.rows * right.columns, 0.0);
  for (std::size_t r = 0; r < left.rows; ++r) {
    double* out = product.data() + r * right.columns;
    // The r-k-c order makes the inner loop walk contiguous rows of right and of the product, with
    // sums kept in double.
    for (std::size_t k = 0; k < left.columns; ++k) {
      const double a = left.values[r * left.columns + k];
      const float* b = right.values.data() + k * right.columns;
      for (std::size_t c = 0; c < right.columns; ++c) out[c] += a * b[c];
    }
  }
  return product;
}

void host_gelu_in_place(std::vector<double>& values) {
  for (double& value : values) {
    value = 0.5 * value * (1.0 + std::tanh(0.7978845608028654 * (value + 0.044715 * value * value * value)));
  }
}

std::vector<double> host_layer_norm(std::span<const double> values, std::size_t columns, std::span<const float> scale,
                                    std::span<const float> shift, double epsilon) {
  std::vector<double> out(values.size());
  // Each row is `columns` consecutive values; the variance divides by columns, not columns − 1,
  // and scale and shift are indexed per column.
  for (std::size_t start = 0; start < values.size(); start += columns) {
    double mean = 0.0;
    for (std::size_t c = 0; c < columns; ++c) mean += values[start + c];
    mean /= static_cast<double>(columns);
    double variance = 0.0;
    for (std::size_t c = 0; c < columns; ++c) variance += (values[start + c] - mean) * (values[start + c] - mean);
    variance /= static_cast<double>(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      out[start + c] = (values[start + c] - mean) / std::sqrt(variance + epsilon) * scale[c] + shift[c];
    }
  }
  return out;
}

std::vector<double> host_attention(const Matrix& query, const Matrix& key, const Matrix& value, std::size_t batches,
                                   std::size_t heads) {
  // Each head owns d consecutive columns: 64 columns and 4 heads give d = 16, with head 2 using
  // columns 32 to 47; batches split the rows evenly.
  const std::size_t d = query.columns / heads;
  const std::size_t queries = query.rows / batches;
  const std::size_t keys = key.rows / batches;
  std::vector<double> output(query.values.size(), 0.0);
  std::vector<double> scores(keys);
  for (std::size_t b = 0; b < batches; ++b) {
    for (std::size_t h = 0; h < heads; ++h) {
      for (std::size_t i = 0; i < queries; ++i) {
        double maximum = -INFINITY;
        for (std::size_t j = 0; j < keys; ++j) {
          double sum = 0.0;
          for (std::size_t t = 0; t < d; ++t) {
            sum += double{query.at(b * queries + i, h * d + t)} * key.at(b * keys + j, h * d + t);
          }
          scores[j] = sum;
          // Subtracting the row's maximum before exp keeps every exponent at most zero, so the
          // softmax sums cannot overflow.
          maximum = std::max(maximum, sum);
        }
        double total = 0.0;
        for (double& score : scores) total += (score = std::exp(score - maximum));
        for (std::size_t t = 0; t < d; ++t) {
          double sum = 0.0;
          for (std::size_t j = 0; j < keys; ++j) sum += scores[j] * value.at(b * keys + j, h * d + t);
          output[(b * queries + i) * query.columns + h * d + t] = sum / total;
        }
      }
    }
  }
  return output;
}

}  // namespace vek::sim
