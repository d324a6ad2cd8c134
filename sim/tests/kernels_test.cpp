// What each reference kernel computes, on small operands checked by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "kernel_fixture.hpp"

namespace vek::sim {
namespace {

using testing::FixtureOperand;
using ::testing::HasSubstr;
using testing::KernelFixture;
using testing::run_kernel_fixture;

// Short aliases keep the case tables below on few lines.
constexpr auto F32 = ElementFormat::F32;
constexpr auto F16 = ElementFormat::F16;
constexpr auto F8 = ElementFormat::F8;

// Four copies of `values` side by side: one 16-column panel.
std::vector<float> repeat(std::vector<float> values) {
  std::vector<float> result;
  // With four values the result has 16, the width of the `{1, 16}` layer-norm row below.
  for (int i = 0; i < 4; ++i) result.insert(result.end(), values.begin(), values.end());
  return result;
}

// Each case runs through `run_kernel_fixture`, and every element is compared with
// `EXPECT_FLOAT_EQ`. For this reason, expected values in F16 are passed through `round_to` rather
// than written exactly.
TEST(ReferenceKernels, ComputeHandCheckedResults) {
  struct Case {
    const char* name;
    KernelFixture fixture;
    std::vector<float> expected;
  };
  // Fixture fields go in the order operation, shape, arguments, inputs, output, repeated, behind.
  // As a check, the accumulate case gives 1×5 + 2×7 = 19, plus the stored 1, for 20. In the layer
  // norm, row 1 2 3 4 has mean 2.5 and variance 1.25, so 1 normalises to −1.5/√1.25 ≈ −1.3416, and
  // 4 to 1.5/√1.25 × 2 + 1 ≈ 3.6833. Repeated {1, 0} in the GeLU case makes the second input name
  // the first's tensor.
  const Case kTests[] = {
      {"f32 GEMM init: [1 2; 3 4] x [5 6; 7 8]",
       {"gemm_f32_init_small_rows", {2, 2, 2}, {}, {{{1, 2, 3, 4}, F32}, {{5, 6, 7, 8}, F32}}, {{9, 9, 9, 9}, F32}},
       {19, 22, 43, 50}},
      {"f32 GEMM accumulate adds the stored sum",
       {"gemm_f32_accumulate_large_rows",
        {2, 2, 2},
        {},
        {{{1, 2, 3, 4}, F32}, {{5, 6, 7, 8}, F32}},
        {{1, -1, 0.5, 0}, F32}},
       {20, 21, 43.5, 50}},
      {"f32 GEMM without a shape solves it from the sizes: 1 x 3 times 3 x 2",
       {"gemm_f32_init_large_rows", {}, {}, {{{1, 2, 3}, F32}, {{1, 0, 0, 1, 1, 1}, F32}}, {{0, 0}, F32}},
       {4, 5}},
      {"f16 GEMM sums in f32 and rounds once on store: 2048 + 1 is stored as 2048",
       {"gemm_f16_init_small_rows", {1, 2, 1}, {}, {{{2048, 1}, F16}, {{1, 1}, F16}}, {{0}, F16}},
       {2048}},
      {"f16 GEMM accumulate: 2048 + 2 + 1 rounds to 2052",
       {"gemm_f16_accumulate_small_rows", {1, 2, 1}, {}, {{{2, 1}, F16}, {{1, 1}, F16}}, {{2048}, F16}},
       {2052}},
      {"FP8 widening multiplies by 2^scale (scale byte 255 is -1)",
       {"expand_f8_f143_to_f16", {}, {3, 255}, {{{1, -2, 0.001953125f}, F8}}, {{0, 0, 0}, F16}},
       {0.5f, -1, 0.0009765625f}},
      {"copy_u64 copies 8 bytes per word", {"copy_u64", {}, {1, 0, 1}, {{{1.5f, -3}, F32}}, {{0, 0}, F32}}, {1.5f, -3}},
      {"C16 bias adds the bias row to every row",
       {"add_bias_f16_c16", {2, 2}, {2, 0, 2}, {{{1, 2, 3, 4}, F16}, {{10, 20}, F16}}, {{0, 0, 0, 0}, F16}, {}},
       {11, 22, 13, 24}},
      {"row-sharded add: one word is two FP16 values",
       {"add_f16", {1, 2}, {1, 0, 1}, {{{1.5f, 2}, F16}, {{0.25f, -2}, F16}}, {{0, 0}, F16}},
       {1.75f, 0}},
      {"GeLU of 0, 1 and -1",
       {"gelu_f16_c16_to_a16", {1, 3}, {1, 0, 1}, {{{0, 1, -1}, F16}, {{0, 1, -1}, F16}}, {{0, 0, 0}, F16}, {{1, 0}}},
       {0, round_to(F16, 0.841192f), round_to(F16, -0.158808f)}},
      {"affine layer norm of [1 2 3 4] x4, scale [1 1 2 2] x4, shift [0 0 1 1] x4 behind the scale, epsilon 0",
       {"layer_norm_affine_f16",
        {1, 16},
        {1, 16, 0},
        {{repeat({1, 2, 3, 4}), F16}, {repeat({1, 1, 2, 2}), F16}},
        {std::vector<float>(16, 0.0f), F16},
        {},
        {{repeat({0, 0, 1, 1}), F16}}},
       repeat({round_to(F16, -1.3416408f), round_to(F16, -0.4472136f), round_to(F16, 1.8944272f),
               round_to(F16, 3.6832816f)})},
  };
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    auto result = run_kernel_fixture(test.fixture);
    // Stops this case with the simulator's message shown instead of comparing against a missing
    // result.
    ASSERT_TRUE(result.has_value()) << result.error();
    // The result's length is the output operand's value count, since the read covers exactly its
    // allocation.
    ASSERT_EQ(result->size(), test.expected.size());
    for (std::size_t i = 0; i < test.expected.size(); ++i) EXPECT_FLOAT_EQ((*result)[i], test.expected[i]) << i;
  }
}

// Each case must fail, and the failure must carry a message naming the reason.
TEST(ReferenceKernels, RejectCommandsTheyCannotRun) {
  struct Case {
    const char* name;
    KernelFixture fixture;
    const char* message;
  };
  // The layer-norm case drops `behind`, so nothing is allocated where the kernel looks for the
  // shift row after the scale.
  const Case kTests[] = {
      {"an unknown operation", {"gemm_f64_init_small_rows", {}, {}, {{{1}, F32}}, {{0}, F32}}, "unknown kernel"},
      {"a GEMM shape larger than its operands",
       {"gemm_f32_init_small_rows", {4, 4, 4}, {}, {{{1, 2}, F32}, {{1, 2}, F32}}, {{0}, F32}},
       "does not fit the operands"},
      {"GEMM operand sizes that are no product",
       {"gemm_f32_init_small_rows", {}, {}, {{{1, 2, 3}, F32}, {{1, 2}, F32}}, {{0, 0, 0, 0, 0}, F32}},
       "do not fit one product"},
      {"a copy past the end of its input",
       {"copy_u64", {}, {4, 0, 4}, {{{1, 2}, F32}}, {{0, 0}, F32}},
       "pass the end of tensor"},
      {"a widening without its scale argument",
       {"expand_f8_f143_to_f16", {}, {2}, {{{1, 1}, F8}}, {{0, 0}, F16}},
       "needs [count, scale]"},
      {"a layer norm whose shift row is missing",
       {"layer_norm_affine_f16",
        {1, 16},
        {1, 16, 0},
        {{repeat({1, 2, 3, 4}), F16}, {repeat({1, 1, 1, 1}), F16}},
        {std::vector<float>(16, 0.0f), F16}},
       "no live allocation starts at"},
  };
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    auto result = run_kernel_fixture(test.fixture);
    // A run that unexpectedly succeeds ends the case here, before the error is read.
    ASSERT_FALSE(result.has_value());
    // Matched by substring, so surrounding detail such as tensor ids or addresses may change
    // freely.
    EXPECT_THAT(to_string(result.error()), HasSubstr(test.message));
  }
}

}  // namespace
}  // namespace vek::sim
