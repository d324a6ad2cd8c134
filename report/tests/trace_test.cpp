/*
 * Tests the trace writer on a small blocked FP8 GEMM schedule lowered for the k318 topology. Each
 * TraceTest case plans, checks and lowers that schedule in SetUp, then renders it with write_trace
 * and parses the JSON it writes. The cases check that events are well formed and never overlap on
 * a (pid, tid) track, and that exchange events carry the lowered cycle estimates and matching
 * durations. They also check that bytes which are not UTF-8 still give valid JSON, and that bad
 * inputs fail without writing anything. A separate test traces estimate_command_cycles through
 * worked cost cases.
 */
#include "vek/report/trace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "expected_matchers.hpp"
#include "gemm_schedule.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/allocation_index.hpp"
#include "vek/exchange/topology.hpp"

namespace vek::report {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::KernelCommand;
using compiler::LoweredExchangePhase;
using compiler::Schedule;
using compiler::SpecializationKey;
using compiler::TensorId;
using compiler::testing::IsWellFormed;
using nlohmann::json;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// Whole nanoseconds from a microsecond time in the trace.
std::int64_t nanoseconds(const json& microseconds) { return std::llround(microseconds.get<double>() * 1000); }

// At 500 MHz a cycle lasts exactly 2 ns, so the duration check can compare whole nanoseconds with
// twice the cycle count.
TraceOptions at_500_mhz() {
  TraceOptions options;
  options.clock_mhz = 500;
  return options;
}

class TraceTest : public ::testing::Test {
 protected:
  // Each ASSERT stops the test before its body when planning, the well-formedness check or
  // lowering fails, so no body runs on a half-built schedule.
  void SetUp() override {
    auto plan = compiler::plan_blocked_gemm(testing::small_fp8_gemm(false));
    ASSERT_THAT(plan, Succeeds());
    schedule_ = std::move(plan->schedule);
    ASSERT_TRUE(IsWellFormed(schedule_));
    auto lowered = lower_exchanges(schedule_, exchange::Topology::k318());
    ASSERT_THAT(lowered, Succeeds());
    lowered_ = std::move(*lowered);
  }

  // Parsing with exceptions off yields a discarded value on malformed output instead of throwing,
  // and callers test is_discarded. EXPECT is used because ASSERT cannot appear in a function
  // returning json.
  json trace(const TraceOptions& options) const {
    std::ostringstream out;
    EXPECT_THAT(write_trace(out, schedule_, lowered_, options), Succeeds());
    return json::parse(out.str(), nullptr, false);
  }

  Schedule schedule_;
  std::vector<LoweredExchangePhase> lowered_;
};

TEST_F(TraceTest, EventsAreWellFormedAndNeverOverlapOnATrack) {
  const json document = trace(at_500_mhz());
  ASSERT_FALSE(document.is_discarded());
  ASSERT_TRUE(document.at("traceEvents").is_array());
  // Each (pid, tid) track maps to its events as (start, duration) pairs in whole nanoseconds.
  std::map<std::pair<int, int>, std::vector<std::pair<std::int64_t, std::int64_t>>> tracks;
  std::set<int> named_tiles;
  for (const json& event : document.at("traceEvents")) {
    SCOPED_TRACE(event.dump());
    ASSERT_TRUE(event.contains("name") && event.at("name").is_string());
    ASSERT_TRUE(event.contains("ph") && event.at("ph").is_string());
    ASSERT_TRUE(event.contains("pid") && event.at("pid").is_number_integer());
    ASSERT_TRUE(event.contains("tid") && event.at("tid").is_number_integer());
    const std::string phase = event.at("ph");
    if (phase == "M") {
      ASSERT_TRUE(event.at("args").contains("name") || event.at("args").contains("sort_index"));
      // Metadata events on pid 2 named thread_name are the tile tracks; their tids are collected
      // to compare with the tiles the schedule uses.
      if (event.at("name") == "thread_name" && event.at("pid") == 2) named_tiles.insert(event.at("tid").get<int>());
      continue;
    }
    ASSERT_EQ(phase, "X");
    ASSERT_TRUE(event.at("ts").is_number() && event.at("dur").is_number());
    ASSERT_GE(event.at("ts").get<double>(), 0);
    ASSERT_GE(event.at("dur").get<double>(), 0);
    // Rounding to integer nanoseconds makes the overlap check exact. Floating microseconds such as
    // 0.1 + 0.2 could miss by a hair and report an overlap that is not there.
    tracks[{event.at("pid"), event.at("tid")}].emplace_back(nanoseconds(event.at("ts")), nanoseconds(event.at("dur")));
  }
  for (auto& [track, spans] : tracks) {
    // After sorting by start, each span must end by the next one's start. For example, (0, 10)
    // then (8, 4) fails because 0 + 10 > 8.
    std::ranges::sort(spans);
    for (std::size_t at = 1; at < spans.size(); ++at) {
      EXPECT_LE(spans[at - 1].first + spans[at - 1].second, spans[at].first)
          << "track " << track.first << "/" << track.second << " overlaps at " << spans[at].first << " ns";
    }
  }
  // One phase event per phase, and a track per tile that takes part.
  EXPECT_EQ(tracks[std::pair(1, 0)].size(), schedule_.phases.size());
  // A tile takes part when it is the source or destination of any transfer of an exchange phase,
  // or runs any command of a compute phase. This set must equal the named tile tracks exactly.
  std::set<int> taking_part;
  for (const compiler::Phase& phase : schedule_.phases) {
    if (const auto* exchange = phase.exchange()) {
      for (const auto& transfer : exchange->transfers) {
        taking_part.insert(transfer.source_tile);
        taking_part.insert(transfer.destination_tile);
      }
      continue;
    }
    for (const KernelCommand& command : phase.compute()->commands) taking_part.insert(command.tile);
  }
  EXPECT_EQ(named_tiles, taking_part);
}

TEST_F(TraceTest, ExchangeCyclesAreTheLoweredEstimate) {
  const json document = trace(at_500_mhz());
  std::uint64_t lowered_cycles = 0;
  for (const LoweredExchangePhase& phase : lowered_) lowered_cycles += phase.cost.estimated_cycles;
  ASSERT_GT(lowered_cycles, 0u);
  std::uint64_t traced_cycles = 0;
  std::int64_t traced_nanoseconds = 0;
  std::size_t compute_phases = 0;
  for (const json& event : document.at("traceEvents")) {
    // Only complete events on pid 1, the track with one event per phase, are summed.
    if (event.at("ph") != "X" || event.at("pid") != 1) continue;
    if (event.at("cat") == "compute") {
      ++compute_phases;
      EXPECT_EQ(event.at("args").at("estimate"), true);
      continue;
    }
    traced_cycles += event.at("args").at("estimated_cycles").get<std::uint64_t>();
    traced_nanoseconds += nanoseconds(event.at("dur"));
    EXPECT_TRUE(event.at("args").contains("launches") && event.at("args").contains("groups") &&
                event.at("args").contains("payload_words"));
  }
  EXPECT_EQ(traced_cycles, lowered_cycles);
  // For example, 300 lowered cycles must add up to 600 ns of traced exchange durations.
  EXPECT_EQ(traced_nanoseconds, static_cast<std::int64_t>(2 * lowered_cycles)) << "500 MHz: 2 ns a cycle";
  EXPECT_GT(compute_phases, 0u);
  EXPECT_EQ(document.at("otherData").at("clock_mhz"), 500);
}

// A kernel's name is the caller's bytes: the trace stays JSON (valid UTF-8) whatever it holds.
TEST_F(TraceTest, NamesThatAreNotUtf8StillMakeValidJson) {
  for (compiler::Phase& phase : schedule_.phases) {
    if (phase.compute() == nullptr) continue;
    compiler::KernelCommand command = phase.compute()->commands[0];
    SpecializationKey key = command.specialization.get();
    // The explicit length 7 keeps the embedded NUL, which would otherwise end the string after the
    // invalid byte.
    key.operation = std::string("gemm\xff\0\x1b", 7);
    command.specialization = key;
    phase.compute()->commands[0] = command;
  }
  TraceOptions options = at_500_mhz();
  options.title = "trace \xc0";
  const json events = trace(options);
  ASSERT_FALSE(events.is_discarded());
  // The lone byte 0xC0 must come out as EF BF BD, the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(events.at("otherData").at("title"), "trace \xef\xbf\xbd");
  EXPECT_NE(events.dump().find("gemm\xef\xbf\xbd\\u0000\\u001b"), std::string::npos);
}

TEST_F(TraceTest, RefusesExchangesOfAnotherScheduleAndABadClock) {
  std::ostringstream out;
  TraceOptions stopped_clock;
  stopped_clock.clock_mhz = 0;
  // An empty exchange list fails at the first exchange phase, before anything is written.
  EXPECT_THAT(write_trace(out, schedule_, {}, {}),
              FailsWith("invalid graph: trace needs the schedule's lowered exchanges: none for exchange phase 0"));
  EXPECT_THAT(write_trace(out, schedule_, lowered_, stopped_clock),
              FailsWith("invalid graph: trace clock rate must be positive"));
  // Both failures leave the stream empty, so no partial trace is ever written.
  EXPECT_EQ(out.str(), "");
}

TEST(ComputeEstimate, FollowsTheDocumentedModel) {
  // Tensors 1, 2 and 3 are home allocations of 1024, 2048 and 4096 bytes on tile 0.
  const std::vector<Allocation> allocations = {
      {TensorId{1}, 0, 0xa0000, 1024, 0, 2, AllocationKind::Home{}},
      {TensorId{2}, 0, 0xa1000, 2048, 0, 2, AllocationKind::Home{}},
      {TensorId{3}, 0, 0xa2000, 4096, 0, 2, AllocationKind::Home{}},
  };
  const compiler::AllocationIndex index(allocations);
  struct Case {
    const char* name;
    SpecializationKey key;
    std::size_t second_input;
    std::uint64_t cycles;
  };
  const Case kTests[] = {
      // 100 + (4096 + 1024) / 16: the repeated operand is read once.
      {"streaming kernel", {"copy_u64", {}, 6, "", 8}, 1, 420},
      // 100 + max(7168 / 16, 16 · 32 · 64 / 64)
      {"matrix product with its shape", {"gemm_f16_init_small_rows", {16, 32, 64}, 6, "", 32}, 2, 612},
      // Without a shape: √(512 · 1024 · 2048) = 32768 multiply-accumulates.
      {"matrix product without a shape", {"gemm_f16_init_small_rows", {}, 6, "", 32}, 2, 612},
  };
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    // Tensor 3 is the output and tensor 1 the first input. A second input of 1 repeats the
    // operand, so it counts once: 4096 + 1024, not 4096 + 2048.
    const KernelCommand command{0, TensorId{3}, {TensorId{1}, TensorId{test.second_input}}, {}, test.key, {}};
    // In the product cases the bytes give 7168 / 16 = 448 cycles, below the 512 multiply cycles.
    // The shaped and unshaped cases both come to 100 + 512 = 612.
    EXPECT_EQ(estimate_command_cycles(command, 1, index, ComputeCostModel{}), test.cycles);
  }
}

}  // namespace
}  // namespace vek::report
