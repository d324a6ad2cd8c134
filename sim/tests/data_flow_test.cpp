// The data-flow check: reads of bytes that do not hold the live data of the tensor read.
#include <gtest/gtest.h>

#include "host_math.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/rowwise.hpp"
#include "vek/sim.hpp"

namespace vek::sim {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::KernelCommand;
using compiler::LIVE_TO_END;
using compiler::OpId;
using compiler::Phase;
using compiler::Schedule;
using compiler::SpecializationKey;
using compiler::TensorId;

// Built on first use and shared by every test in this file.
const exchange::Topology& board() {
  static const exchange::Topology topology = exchange::Topology::k318();
  return topology;
}

// A copy_u64 command that writes tensor `to` and names tensor `from` as both of its inputs.
KernelCommand copy(std::size_t from, std::size_t to) {
  return KernelCommand{
      0, TensorId{to}, {TensorId{from}, TensorId{from}}, {8, 1, 2}, SpecializationKey{"copy_u64", {}, 6, "copy", 8},
      {}};
}

// Tile 0 copies tensor 1 into tensor 2 in phase 0, tensor 4 into tensor 3 in phase 1 and tensor 1
// into tensor 5 in phase 2. With `end_early`, tensor 1's lifetime is ended after phase 0 and
// tensor 3 takes its bytes, so the last copy reads tensor 3's data under tensor 1's name.
Schedule reuse_schedule(bool end_early) {
  Schedule schedule;
  schedule.tile_count = 1;
  // Each home allocation is 64 bytes on tile 0, live from phase 0 to the end of the run.
  auto home = [](std::size_t tensor, std::uint32_t address) {
    return Allocation{TensorId{tensor}, 0, address, 64, 0, LIVE_TO_END, AllocationKind::Home{}};
  };
  schedule.allocations = {home(1, 0x60000), home(2, 0x61000), home(4, 0x62000), home(5, 0x63000)};
  schedule.phases.push_back(Phase::Compute{OpId{0}, {copy(1, 2)}});
  if (end_early) {
    EXPECT_TRUE(compiler::end_tensor_lifetimes(schedule, std::vector{TensorId{1}}).has_value());
  }
  // With end_early, tensor 3 takes tensor 1's address 0x60000 and overlaps all 64 of its bytes.
  // Otherwise it gets its own bytes at 0x64000.
  Allocation reused = home(3, end_early ? 0x60000 : 0x64000);
  // Tensor 3 becomes live in phase 1, the phase whose copy writes it.
  reused.live_from = 1;
  schedule.allocations.push_back(reused);
  schedule.phases.push_back(Phase::Compute{OpId{1}, {copy(4, 3)}});
  schedule.phases.push_back(Phase::Compute{OpId{2}, {copy(1, 5)}});
  return schedule;
}

TEST(DataFlow, ReportsATensorReadAfterItsLifetimeEndedEarly) {
  for (const bool end_early : {false, true}) {
    SCOPED_TRACE(end_early ? "lifetime ended early" : "lifetime intact");
    const Schedule schedule = reuse_schedule(end_early);
    Machine machine(1);
    // Only tensors 1 and 4 are read before any command writes them, so only they are loaded,
    // tagged as host writes.
    for (std::size_t tensor : {1, 4}) {
      const std::uint32_t address = tensor == 1 ? 0x60000 : 0x62000;
      ASSERT_TRUE(machine.write(0, address, std::vector<std::byte>(64, std::byte{1}), {TensorId{tensor}, HOST_PHASE}));
    }
    auto report = simulate(machine, schedule, board());
    ASSERT_TRUE(report.has_value()) << report.error();
    // While tensor 1 stays live, nothing overlaps it. The checker accepts the schedule and every
    // read finds its own data.
    if (!end_early) {
      EXPECT_TRUE(compiler::testing::IsWellFormed(schedule));
      EXPECT_TRUE(report->data_flow.empty()) << *report;
      continue;
    }
    // In phase 2 tensor 1 is no longer live at 0x60000, so check_read accepts no writer there. The
    // 64-byte span [0x60000, 0x60040) is reported together with tensor 3, which wrote it in phase
    // 1.
    ASSERT_EQ(report->data_flow.size(), 1u) << *report;
    EXPECT_EQ(report->data_flow[0], (DataFlowIssue{0, 2, TensorId{1}, 0x60000, 0x60040, Writer{TensorId{3}, 1}}));
    EXPECT_EQ(to_string(report->data_flow[0]),
              "tile 0, phase 2: tensor 1 reads [0x60000, 0x60040) holding tensor 3 from phase 1");
  }
}

TEST(DataFlow, ReportsTheStagingBufferOfADroppedTransfer) {
  // A 24 × 64 by 64 × 64 product over four tiles. Its first phase must be an exchange, or the
  // std::get below throws.
  auto plan = compiler::plan_blocked_gemm({.rows = 24,
                                           .inner_dimension = 64,
                                           .columns = 64,
                                           .block_dimension = 64,
                                           .inner_block_dimension = 32,
                                           .row_block_dimension = 24,
                                           .tile_count = 4,
                                           .data_base = 0xa0000,
                                           .data_limit = 0xe8000,
                                           .data_type = compiler::GemmDataType::F32{}});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  Schedule& schedule = plan->schedule;
  auto& transfers = std::get<Phase::Exchange>(schedule.phases[0].value).transfers;
  ASSERT_FALSE(transfers.empty());
  // The dropped transfer is kept so the expected issue can be derived from it.
  const compiler::Transfer dropped = transfers.back();
  transfers.pop_back();

  Machine machine(schedule.tile_count);
  const Matrix left = deterministic_matrix(24, 64, 1, ElementFormat::F32, 1.0f);
  const Matrix right = deterministic_matrix(64, 64, 2, ElementFormat::F32, 1.0f);
  ASSERT_TRUE(load_blocks(machine, plan->left, left, ElementFormat::F32, Arrangement::Panels));
  ASSERT_TRUE(load_blocks(machine, plan->right, right, ElementFormat::F32));
  auto report = simulate(machine, schedule, board());
  ASSERT_TRUE(report.has_value()) << report.error();
  ASSERT_FALSE(report->data_flow.empty());
  const DataFlowIssue& issue = report->data_flow.front();
  // The destination tile reads, in phase 1, a staging span that no send filled. The issue covers
  // exactly the transfer's bytes and names no writer.
  EXPECT_EQ(issue.tile, dropped.destination_tile);
  EXPECT_EQ(issue.phase, 1u);
  EXPECT_EQ(issue.tensor, dropped.tensor);
  EXPECT_EQ(issue.end - issue.address, dropped.bytes);
  EXPECT_FALSE(issue.found.has_value()) << issue;
  auto product = read_blocks(machine, plan->output, 24, 64, ElementFormat::F32);
  ASSERT_TRUE(product.has_value());
  // The unfilled staging bytes also reach the product, which then differs from the host's result
  // by more than 0.1.
  EXPECT_GT(testing::max_abs_error(*product, testing::multiply(left, right)), 0.1);
}

}  // namespace
}  // namespace vek::sim
