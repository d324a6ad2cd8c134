#include "host_math.hpp"

#include <cmath>
#include <limits>

namespace vek::sim::testing {

Matrix deterministic_matrix(std::size_t rows, std::size_t columns, std::uint32_t seed, float scale,
                            ElementFormat format) {
  Matrix matrix{rows, columns, std::vector<float>(rows * columns)};
  std::uint32_t state = seed * 2654435761u + 1;
  for (float& value : matrix.values) {
    state = state * 1664525u + 1013904223u;
    const float unit = static_cast<float>(state >> 8) / static_cast<float>(1u << 24);  // [0, 1)
    value = round_to(format, (2.0f * unit - 1.0f) * scale);
  }
  return matrix;
}

Matrix multiply(const Matrix& left, const Matrix& right) {
  Matrix product{left.rows, right.columns, std::vector<float>(left.rows * right.columns)};
  for (std::size_t r = 0; r < left.rows; ++r) {
    for (std::size_t c = 0; c < right.columns; ++c) {
      double sum = 0.0;
      for (std::size_t k = 0; k < left.columns; ++k) sum += double{left.at(r, k)} * double{right.at(k, c)};
      product.values[r * right.columns + c] = static_cast<float>(sum);
    }
  }
  return product;
}

double max_abs_error(const Matrix& actual, const Matrix& expected) {
  if (actual.rows != expected.rows || actual.columns != expected.columns) {
    return std::numeric_limits<double>::infinity();
  }
  double worst = 0.0;
  for (std::size_t i = 0; i < actual.values.size(); ++i) {
    const double error = std::fabs(double{actual.values[i]} - double{expected.values[i]});
    if (std::isnan(error)) return std::numeric_limits<double>::infinity();
    worst = std::max(worst, error);
  }
  return worst;
}

}  // namespace vek::sim::testing
