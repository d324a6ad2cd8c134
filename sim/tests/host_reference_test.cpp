// The host reference on cases small enough to compute by hand, and the comparison of simulated
// values with it.
#include "vek/sim/host_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vek::sim {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(CompareValues, MeasuresAbsoluteAndRelativeErrors) {
  struct Case {
    const char* name;
    std::vector<float> actual;
    std::vector<double> expected;
    Comparison comparison;
  };
  const Case cases[] = {
      {"equal", {1.0f, -2.0f}, {1.0, -2.0}, {0.0, 0.0, 2}},
      {"one off by a quarter of 2", {2.5f, 1.0f}, {2.0, 1.0}, {0.5, 0.25, 2}},
      // 0.01 is below 1/100 of the largest magnitude 4: its error counts only as absolute.
      {"small values not relative", {4.0f, 0.5f}, {4.0, 0.01}, {0.49, 0.0, 2}},
      // With every expected value 0 the relative error has no scale: only the absolute counts.
      {"all expected zero", {0.25f, 0.0f}, {0.0, 0.0}, {0.25, 0.0, 2}},
      {"NaN", {std::nanf(""), 1.0f}, {1.0, 1.0}, {INF, INF, 2}},
      {"lengths differ", {1.0f, 2.0f, 3.0f}, {1.0, 2.0}, {INF, INF, 2}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Comparison comparison = compare_values(test.actual, test.expected);
    EXPECT_DOUBLE_EQ(comparison.max_abs_error, test.comparison.max_abs_error) << comparison;
    EXPECT_DOUBLE_EQ(comparison.max_rel_error, test.comparison.max_rel_error) << comparison;
    EXPECT_EQ(comparison.elements, test.comparison.elements);
  }
}

TEST(DeterministicMatrix, IsReproducibleInRangeAndExactInItsFormat) {
  const Matrix first = deterministic_matrix(3, 5, 7, ElementFormat::F8, 4.0f);
  EXPECT_EQ(first, deterministic_matrix(3, 5, 7, ElementFormat::F8, 4.0f));
  EXPECT_NE(first, deterministic_matrix(3, 5, 8, ElementFormat::F8, 4.0f));
  ASSERT_EQ(first.values.size(), 15u);
  for (float value : first.values) {
    EXPECT_LE(std::fabs(value), 4.0f);
    EXPECT_EQ(round_to(ElementFormat::F8, value), value);
  }
  // The scale multiplies before rounding: at scale 1 the default and the explicit scale agree.
  EXPECT_EQ(deterministic_matrix(2, 2, 3, ElementFormat::F16), deterministic_matrix(2, 2, 3, ElementFormat::F16, 1.0f));
}

TEST(HostReference, MultipliesInDouble) {
  const Matrix left{2, 3, {1, 2, 3, 4, 5, 6}};
  const Matrix right{3, 2, {7, 8, 9, 10, 11, 12}};
  EXPECT_EQ(host_multiply(left, right), (std::vector<double>{58, 64, 139, 154}));
  // Products that single precision would round: 4097 × 4097 = 16785409 needs 25 bits.
  EXPECT_EQ(host_multiply(Matrix{1, 1, {4097}}, Matrix{1, 1, {4097}}), std::vector<double>{16785409});
  EXPECT_EQ(to_matrix(1, 1, std::vector<double>{16785409}).values, std::vector<float>{16785408.0f});
}

TEST(HostReference, GeluTakesTheTanhForm) {
  std::vector<double> values{0.0, 1.0, -1.0, 10.0};
  host_gelu_in_place(values);
  EXPECT_EQ(values[0], 0.0);
  EXPECT_NEAR(values[1], 0.841192, 1e-6);
  EXPECT_NEAR(values[2], -0.158808, 1e-6);
  EXPECT_NEAR(values[3], 10.0, 1e-12);
}

TEST(HostReference, NormalisesEachRowThenScalesAndShiftsEachColumn) {
  // Row 1, 2, 3, 4: mean 2.5, variance 1.25; row 2 is row 1 doubled, so it normalises the same.
  const std::vector<double> values{1, 2, 3, 4, 2, 4, 6, 8};
  const std::vector<float> scale{1, 1, 2, 2};
  const std::vector<float> shift{0, 0, 0, 10};
  const std::vector<double> out = host_layer_norm(values, 4, scale, shift, 0.0);
  const double unit = 1 / std::sqrt(1.25);  // (x - mean) / σ for x one above the mean
  const std::vector<double> row{-1.5 * unit, -0.5 * unit, 2 * 0.5 * unit, 2 * 1.5 * unit + 10};
  ASSERT_EQ(out.size(), 8u);
  for (std::size_t c = 0; c < 4; ++c) {
    EXPECT_NEAR(out[c], row[c], 1e-12) << c;
    EXPECT_NEAR(out[4 + c], row[c], 1e-12) << c;
  }
  // ε is added to the variance: ε = 2.75 makes σ = 2.
  EXPECT_NEAR(host_layer_norm(values, 4, scale, shift, 2.75)[0], -0.75, 1e-12);
}

TEST(HostReference, AttendsPerBatchAndHead) {
  // Two batches of one query and two keys; hidden 4 cut into two heads of 2 columns.
  // Batch 0, head 0: scores ln 3 and 0 weigh the values 3 : 1. Head 1: equal scores, the mean.
  // Batch 1, head 0: one key far ahead takes all the weight. Head 1: the query is 0, the mean.
  const float ln3 = std::log(3.0f);
  const Matrix query{2, 4, {1, 0, 0, 0, /**/ 1, 0, 0, 0}};
  const Matrix key{4, 4, {ln3, 0, 1, 1, /**/ 0, 0, 1, 1, /**/ 50, 0, 5, 5, /**/ 0, 0, -5, 5}};
  const Matrix value{4, 4, {4, 0, 2, 6, /**/ 0, 8, 4, 10, /**/ 1, 2, 3, 4, /**/ 5, 6, 7, 8}};
  const std::vector<double> expected{3, 2, 3, 8, /**/ 1, 2, 5, 6};
  const std::vector<double> out = host_attention(query, key, value, 2, 2);
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-6) << i;
}

}  // namespace
}  // namespace vek::sim
