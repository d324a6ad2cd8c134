/*
 * Checks describe_tensors, which classifies each tensor of a schedule as input, computed, moved or
 * unused by how the phases touch it, names it after the kernel that uses it, and assigns it to
 * caller-named steps. Two tests use the planned small GEMM, with and without command metadata; the
 * third builds a tiny hand-made schedule with sparse tensor numbers to check classification,
 * fallback names and number ordering.
 */
#include "vek/report/tensor_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "expected_matchers.hpp"
#include "gemm_schedule.hpp"
#include "schedule_checks.hpp"

namespace vek::report {
namespace {

using compiler::TensorId;
using compiler::testing::IsWellFormed;
using ::testing::HasSubstr;
using vek::testing::Succeeds;

TEST(TensorTable, NamesTensorsByWhatTheirKernelsDoWithThem) {
  // Metadata changes only the name of the weight block, never its kind or role.
  for (const bool metadata : {false, true}) {
    SCOPED_TRACE(metadata ? "with metadata" : "without metadata");
    const auto plan = compiler::plan_blocked_gemm(testing::small_fp8_gemm(metadata));
    ASSERT_THAT(plan, Succeeds());
    ASSERT_TRUE(IsWellFormed(plan->schedule));
    const TensorTable table = describe_tensors(plan->schedule);
    const TensorEntry* left = table.find(plan->left.front().tensor);
    const TensorEntry* right = table.find(plan->right.front().tensor);
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(left->kind, TensorRoleKind::Input);
    EXPECT_EQ(left->role, "GEMM left block");
    EXPECT_EQ(right->kind, TensorRoleKind::Input);
    EXPECT_EQ(right->role, "FP8 weight block");
    // 64 × 64 elements × 2 bytes = 8192.
    EXPECT_EQ(left->bytes, 64u * 64 * 2) << "one FP16 block of 64 × 64";
    if (metadata) {
      EXPECT_EQ(right->name, "FP8 weight block (read by expand FP8 weights to FP16)");
    } else {
      EXPECT_EQ(right->name, "FP8 weight block");
    }
    // Every computed tensor is named after a known kernel.
    std::set<std::string> computed;
    for (const TensorEntry& entry : table.entries()) {
      if (entry.kind == TensorRoleKind::Computed) computed.insert(entry.role);
    }
    // Exactly these three roles; a computed tensor with any other role fails the test.
    EXPECT_EQ(computed, (std::set<std::string>{"GEMM accumulator", "GEMM output block", "widened FP8 weight block"}));
  }
}

TEST(TensorTable, NamesTheStepThatMadeEachTensor) {
  const auto plan = compiler::plan_blocked_gemm(testing::small_fp8_gemm(false));
  ASSERT_THAT(plan, Succeeds());
  // Each step is {name, phase end, allocation end}, with both ends exclusive. The second step ends
  // at 2 * half + 1, one past any allocation index.
  const std::size_t half = plan->schedule.allocations.size() / 2;
  const std::vector<ScheduleStep> steps = {{"operands", 0, half},
                                           {"products", plan->schedule.phases.size(), 2 * half + 1}};
  const TensorTable table = describe_tensors(plan->schedule, steps);
  const TensorId first = plan->schedule.allocations.front().tensor;
  const TensorId last = plan->schedule.allocations.back().tensor;
  EXPECT_EQ(table.find(first)->step, "operands");
  EXPECT_THAT(table.name_of(first), ::testing::StartsWith("operands: "));
  EXPECT_EQ(table.find(last)->step, "products");
  EXPECT_EQ(table.staging_name_of(first), "staging of " + table.name_of(first));
  // A tensor missing from the table gets a fallback name instead of an error.
  EXPECT_EQ(table.name_of(TensorId{999999}), "tensor 999999");
  // Allocation half - 1 lies before the first end (half), so it belongs to step 0; half belongs to
  // step 1; and 2 * half + 1 lies past every end, so it gives 2, the count of steps.
  EXPECT_EQ(step_of_allocation(steps, half - 1), 0u);
  EXPECT_EQ(step_of_allocation(steps, half), 1u);
  EXPECT_EQ(step_of_allocation(steps, 2 * half + 1), 2u);
  // Phase 0 is not before step 0's phase end of 0, so it falls in step 1.
  EXPECT_EQ(step_of_phase(steps, 0), 1u);
}

// Tensor numbers need not be dense: numbers far beyond the allocated ones are described as well,
// and the table stays in number order across both kinds.
TEST(TensorTable, DescribesTensorsWhateverTheirNumbers) {
  using compiler::Allocation;
  using compiler::AllocationKind;
  using compiler::KernelCommand;
  using compiler::Phase;
  // Every command runs on tile 0 with the gemm_f16 key; only the output and the inputs vary.
  const auto command = [](std::size_t output, compiler::CommandInputs inputs) {
    return KernelCommand{0, TensorId{output}, inputs, {}, compiler::SpecializationKey{"gemm_f16", {}, 0, {}, 0}, {}};
  };
  compiler::Schedule schedule;
  schedule.tile_count = 1;
  // Tensors 0 to 3 share one address and live to the end; only 1 and 2 are ever written.
  for (std::size_t tensor = 0; tensor < 4; ++tensor) {
    schedule.allocations.push_back(
        Allocation{TensorId{tensor}, 0, 0x60000, 64, 0, compiler::LIVE_TO_END, AllocationKind::Home{}});
  }
  constexpr std::size_t FAR = 9'000'000;
  // Tensor 2 is read before it is written, as an accumulator is.
  schedule.phases.push_back(Phase::Compute{compiler::OpId{0}, {command(1, {TensorId{FAR}, TensorId{2}})}});
  // FAR + 1 is touched only by this move, so it is Moved; tensor 2 is moved too but stays Computed
  // because a command writes it.
  schedule.phases.push_back(Phase::Exchange{{{0, 0, TensorId{FAR + 1}, 64}, {0, 0, TensorId{2}, 64}}});
  schedule.phases.push_back(Phase::Compute{compiler::OpId{1}, {command(2, {TensorId{7}})}});
  const TensorTable table = describe_tensors(schedule);

  std::vector<std::pair<std::size_t, TensorRoleKind>> kinds;
  for (const TensorEntry& entry : table.entries()) kinds.emplace_back(entry.tensor.value, entry.kind);
  // The entries are sorted by tensor number; 7 and FAR are never allocated, yet they are Input
  // because commands read them, while the allocated 0 and 3 are Unused.
  EXPECT_EQ(kinds, (std::vector<std::pair<std::size_t, TensorRoleKind>>{{0, TensorRoleKind::Unused},
                                                                        {1, TensorRoleKind::Computed},
                                                                        {2, TensorRoleKind::Computed},
                                                                        {3, TensorRoleKind::Unused},
                                                                        {7, TensorRoleKind::Input},
                                                                        {FAR, TensorRoleKind::Input},
                                                                        {FAR + 1, TensorRoleKind::Moved}}));
  EXPECT_EQ(table.name_of(TensorId{0}), "allocated, never accessed");
  EXPECT_EQ(table.name_of(TensorId{2}), "GEMM accumulator");
  EXPECT_EQ(table.name_of(TensorId{7}), "GEMM left block");
  EXPECT_EQ(table.name_of(TensorId{FAR}), "GEMM left block");
  // The name uses the index of the exchange phase, here 1.
  EXPECT_EQ(table.name_of(TensorId{FAR + 1}), "block moved in exchange phase 1");
  // find returns a pointer into entries(); FAR is the sixth entry in number order.
  EXPECT_EQ(table.find(TensorId{FAR}), &table.entries()[5]);
}

}  // namespace
}  // namespace vek::report
