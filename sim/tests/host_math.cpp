#include "host_math.hpp"

#include <cmath>
#include <limits>

#include "vek/compiler/encoder.hpp"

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

Matrix gelu(Matrix matrix) {
  for (float& value : matrix.values) value = compiler::gelu(value);
  return matrix;
}

Matrix layer_norm(const Matrix& input, const std::vector<float>& scale, const std::vector<float>& shift,
                  double epsilon) {
  Matrix output{input.rows, input.columns, std::vector<float>(input.values.size())};
  for (std::size_t r = 0; r < input.rows; ++r) {
    double mean = 0.0;
    for (std::size_t c = 0; c < input.columns; ++c) mean += input.at(r, c);
    mean /= static_cast<double>(input.columns);
    double variance = 0.0;
    for (std::size_t c = 0; c < input.columns; ++c) variance += (input.at(r, c) - mean) * (input.at(r, c) - mean);
    variance /= static_cast<double>(input.columns);
    for (std::size_t c = 0; c < input.columns; ++c) {
      output.values[r * input.columns + c] =
          static_cast<float>((input.at(r, c) - mean) / std::sqrt(variance + epsilon) * scale[c] + shift[c]);
    }
  }
  return output;
}

Matrix attention(const Matrix& query, const Matrix& key, const Matrix& value, std::size_t batches, std::size_t heads) {
  const std::size_t d = query.columns / heads;
  const std::size_t queries = query.rows / batches;
  const std::size_t keys = key.rows / batches;
  Matrix output{query.rows, query.columns, std::vector<float>(query.values.size())};
  for (std::size_t b = 0; b < batches; ++b) {
    for (std::size_t h = 0; h < heads; ++h) {
      for (std::size_t i = 0; i < queries; ++i) {
        std::vector<double> scores(keys);
        double maximum = -1e300;
        for (std::size_t j = 0; j < keys; ++j) {
          double sum = 0.0;
          for (std::size_t t = 0; t < d; ++t)
            sum += double{query.at(b * queries + i, h * d + t)} * key.at(b * keys + j, h * d + t);
          scores[j] = sum;
          maximum = std::max(maximum, sum);
        }
        double total = 0.0;
        for (double& score : scores) total += (score = std::exp(score - maximum));
        for (std::size_t t = 0; t < d; ++t) {
          double sum = 0.0;
          for (std::size_t j = 0; j < keys; ++j) sum += scores[j] * value.at(b * keys + j, h * d + t);
          output.values[(b * queries + i) * query.columns + h * d + t] = static_cast<float>(sum / total);
        }
      }
    }
  }
  return output;
}

Matrix add(Matrix left, const Matrix& right) {
  for (std::size_t i = 0; i < left.values.size(); ++i) left.values[i] += right.values[i];
  return left;
}

Matrix rounded(Matrix matrix, ElementFormat format) {
  for (float& value : matrix.values) value = round_to(format, value);
  return matrix;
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
