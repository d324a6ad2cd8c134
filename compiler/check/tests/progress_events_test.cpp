// The progress events of planning, checking and lowering: a capturing sink sees each step begun
// and then done, in order, with the schedule's counts; a failed step is never reported done.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "schedule_checks.hpp"
#include "vek/compiler.hpp"
#include "vek/exchange.hpp"
#include "vek/log/log.hpp"

namespace vek::compiler {
namespace {

// The planner's worked example: 2 shards, 2 column blocks, 4 inner blocks.
BlockedGemmConfig small_gemm() {
  BlockedGemmConfig config = BlockedGemmConfig::k318_default();
  config.rows = 128;
  config.inner_dimension = 128;
  config.columns = 128;
  config.row_block_dimension = 64;
  config.data_type = GemmDataType::F32{};
  return config;
}

// "begun <step>" or "done <step> phases=<n>" for each progress event, in order.
std::vector<std::string> progress_of(const log::Capture& capture) {
  std::vector<std::string> lines;
  for (const log::RecordedEvent& event : capture.events()) {
    if (event.message != log::STEP_BEGUN && event.message != log::STEP_DONE) continue;
    std::string line =
        (event.message == log::STEP_BEGUN ? "begun " : "done ") + std::get<std::string>(*event.field("step"));
    if (event.message == log::STEP_DONE) {
      line += " phases=" + std::to_string(std::get<std::uint64_t>(*event.field("phases")));
    }
    lines.push_back(line);
  }
  return lines;
}

TEST(ProgressEvents, PlanCheckAndLowerEachReportBegunThenDone) {
  const log::Capture capture(log::Level::Info);
  const auto plan = plan_blocked_gemm(small_gemm());
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(testing::IsWellFormed(plan->schedule));
  ASSERT_TRUE(lower_tile_programs(plan->schedule, exchange::Topology::k318()));
  EXPECT_EQ(progress_of(capture), (std::vector<std::string>{
                                      "begun plan_blocked_gemm",
                                      "done plan_blocked_gemm phases=10",
                                      "begun check_schedule",
                                      "done check_schedule phases=10",
                                      "begun lower_exchanges",
                                      "done lower_exchanges phases=10",
                                      "begun lower_tile_programs",
                                      "done lower_tile_programs phases=10",
                                  }));
  ASSERT_NE(capture.events().front().field("tiles"), nullptr);
  EXPECT_EQ(*capture.events().front().field("tiles"), log::FieldValue(std::uint64_t{1472}));
}

TEST(ProgressEvents, AFailedStepIsNeverDone) {
  BlockedGemmConfig config = small_gemm();
  config.row_block_dimension = 0;
  const log::Capture capture(log::Level::Info);
  EXPECT_FALSE(plan_blocked_gemm(config));
  EXPECT_EQ(progress_of(capture), (std::vector<std::string>{"begun plan_blocked_gemm"}));
}

// Below the sink's threshold nothing is recorded, and debug detail stays out of an info sink.
TEST(ProgressEvents, AnInfoSinkSeesNoDebugOrTraceEvents) {
  const auto plan = plan_blocked_gemm(small_gemm());
  ASSERT_TRUE(plan) << plan.error();
  const log::Capture info(log::Level::Info);
  ASSERT_TRUE(lower_exchanges(plan->schedule, exchange::Topology::k318()));
  for (const log::RecordedEvent& event : info.events()) EXPECT_GE(event.level, log::Level::Info) << event.message;
  EXPECT_EQ(info.with_message("lowered exchange schedule").size(), 1u);
  EXPECT_TRUE(info.with_message("lowered multicast rows").empty());

  const log::Capture warnings(log::Level::Warning);
  ASSERT_TRUE(lower_exchanges(plan->schedule, exchange::Topology::k318()));
  EXPECT_TRUE(warnings.events().empty());
}

}  // namespace
}  // namespace vek::compiler
