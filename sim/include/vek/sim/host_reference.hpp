// Plain host mathematics that simulated schedules are checked against, deterministic inputs for
// them, and how far a simulated result lies from the host's.
//
// The reference takes its operands as the machine holds them (floats, already rounded to their
// storage format) and computes in double, so that what it returns differs from the exact result
// only by double rounding; a caller that needs FP32 values rounds them with `to_matrix`.
//
//   using namespace vek::sim;
//   const Matrix left = deterministic_matrix(64, 128, 1, ElementFormat::F16);
//   const Matrix right = deterministic_matrix(128, 64, 2, ElementFormat::F16);
//   ... load them, run the schedule, read `product` back ...
//   const Comparison errors = compare_values(product.values, host_multiply(left, right));
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "vek/sim/layouts.hpp"
#include "vek/sim/numeric.hpp"

namespace vek::sim {

// How far simulated values lie from the host's.
struct Comparison {
  double max_abs_error = 0.0;
  double max_rel_error = 0.0;  // over elements at least 1/100 of the largest expected magnitude
  std::size_t elements = 0;    // values compared: the shorter of the two lists
  friend bool operator==(const Comparison&, const Comparison&) = default;
};

std::ostream& operator<<(std::ostream& out, const Comparison& comparison);

// The errors of `actual` against `expected`. Both errors are infinite when a difference is NaN or
// the two lists differ in length; elements whose expected value is 0 count only towards the
// absolute error.
[[nodiscard]] Comparison compare_values(std::span<const float> actual, std::span<const double> expected);

// A rows × columns matrix of values in [-scale, scale), the same for the same seed, each rounded
// to `format` so that loading it loses nothing.
[[nodiscard]] Matrix deterministic_matrix(std::size_t rows, std::size_t columns, std::uint32_t seed,
                                          ElementFormat format, float scale = 1.0f);

// A rows × columns matrix of `values` (rows × columns of them, row-major), each rounded to single
// precision.
[[nodiscard]] Matrix to_matrix(std::size_t rows, std::size_t columns, std::span<const double> values);

// left × right, summed in double in the order of the inner dimension. `left.columns` must equal
// `right.rows`.
[[nodiscard]] std::vector<double> host_multiply(const Matrix& left, const Matrix& right);

// GeLU (the tanh form) of every element, in double.
void host_gelu_in_place(std::vector<double>& values);

// Every row of `values` (rows of `columns` values) normalised with its mean, its variance and
// `epsilon`, then scaled and shifted per column. `scale` and `shift` hold at least `columns` values.
[[nodiscard]] std::vector<double> host_layer_norm(std::span<const double> values, std::size_t columns,
                                                  std::span<const float> scale, std::span<const float> shift,
                                                  double epsilon);

// Per batch and head, softmax(Q Kᵀ) V over the head's columns in double, the query taken as
// already scaled (see vek/sim/kernels.hpp). `query` is (batches × queries) × hidden, `key` and
// `value` (batches × keys) × hidden; `heads` divides hidden and `batches` the rows.
[[nodiscard]] std::vector<double> host_attention(const Matrix& query, const Matrix& key, const Matrix& value,
                                                 std::size_t batches, std::size_t heads);

}  // namespace vek::sim
