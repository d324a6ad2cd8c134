/*
 * Exercises the logging interface through Capture and ScopedSink: recording with owned fields,
 * nesting, per-thread sinks, the one-line text form, threshold filtering, the layout of step
 * events and the level names.
 */
#include "vek/log/log.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vek::log {
namespace {

TEST(Log, CaptureRecordsEventsWithOwnedFields) {
  Capture capture;
  // Capture's default threshold is Trace, so both the info event and the debug event are recorded.
  info(COMPILER_TARGET, "compiling graph", {{"operations", std::uint64_t{15}}, {"name", std::string("encoder")}});
  debug(EXCHANGE_TARGET, "assembled", {{"offset", std::int64_t{-3}}});

  ASSERT_EQ(capture.events().size(), 2u);
  const RecordedEvent& first = capture.events()[0];
  EXPECT_EQ(first.level, Level::Info);
  EXPECT_EQ(first.target, "vek_compiler");
  EXPECT_EQ(first.message, "compiling graph");
  ASSERT_NE(first.field("operations"), nullptr);
  EXPECT_EQ(*first.field("operations"), FieldValue(std::uint64_t{15}));
  EXPECT_EQ(*first.field("name"), FieldValue(std::string("encoder")));
  EXPECT_EQ(first.field("missing"), nullptr);
  EXPECT_EQ(capture.with_message("assembled").size(), 1u);
}

TEST(Log, SinksNestAndAreThreadLocal) {
  // No sink is installed yet on this thread, so even Error is disabled.
  EXPECT_FALSE(enabled(Level::Error));
  Capture outer;
  {
    Capture inner;
    // Only the innermost scope receives events, so outer never records this one.
    info(COMPILER_TARGET, "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  info(COMPILER_TARGET, "outer");
  // The new thread's sink pointer starts null, so this event reaches neither capture.
  std::thread([] {
    EXPECT_FALSE(enabled(Level::Error));
    info(COMPILER_TARGET, "other thread");
  }).join();
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "outer");
}

TEST(Log, EventDebugLine) {
  std::ostringstream line;
  ScopedSink sink([&](const Event& event) { line << event; });
  info(COMPILER_TARGET, "graph compilation completed", {{"phases", std::uint64_t{17}}, {"peak_bytes", std::uint64_t{5}}});
  // Fields print as name=value with unquoted numbers, separated by single spaces, and no newline
  // follows.
  EXPECT_EQ(line.str(), "info vek_compiler: graph compilation completed phases=17 peak_bytes=5");
}

// A sink sees the events at its threshold and above; below it nothing is emitted, and a nested
// sink's threshold applies only while it is installed.
TEST(Log, ThresholdFiltersByLevel) {
  Capture outer(Level::Info);
  EXPECT_FALSE(enabled(Level::Debug));
  EXPECT_TRUE(enabled(Level::Info));
  // Trace and debug fall below outer's Info threshold and are dropped before emit is called.
  trace(COMPILER_TARGET, "trace");
  debug(COMPILER_TARGET, "debug");
  info(COMPILER_TARGET, "info");
  warning(COMPILER_TARGET, "warning");
  error(COMPILER_TARGET, "error");
  {
    Capture inner(Level::Trace);
    EXPECT_TRUE(enabled(Level::Trace));
    trace(COMPILER_TARGET, "inner trace");
    ASSERT_EQ(inner.events().size(), 1u);
    EXPECT_EQ(inner.events()[0].level, Level::Trace);
  }
  // The end of the inner scope restores outer, and with it the Info threshold.
  EXPECT_FALSE(enabled(Level::Trace));
  std::vector<std::string> messages;
  for (const RecordedEvent& event : outer.events()) messages.push_back(event.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"info", "warning", "error"}));
}

TEST(Log, StepEventsCarryTheStepFirst) {
  Capture capture;
  step_begun(COMPILER_TARGET, "plan_blocked_gemm", {{"tiles", std::uint64_t{4}}});
  step_done(COMPILER_TARGET, "plan_blocked_gemm", {{"phases", std::uint64_t{10}}});
  ASSERT_EQ(capture.events().size(), 2u);
  const RecordedEvent& begun = capture.events()[0];
  EXPECT_EQ(begun.level, Level::Info);
  EXPECT_EQ(begun.message, STEP_BEGUN);
  // The step field comes first and the single count follows it, which makes two fields.
  ASSERT_EQ(begun.fields.size(), 2u);
  EXPECT_EQ(begun.fields[0].first, "step");
  EXPECT_EQ(begun.fields[0].second, FieldValue(std::string("plan_blocked_gemm")));
  EXPECT_EQ(*begun.field("tiles"), FieldValue(std::uint64_t{4}));
  EXPECT_EQ(capture.events()[1].message, STEP_DONE);

  // quiet is installed over capture. Its Warning threshold drops the info-level step event, and
  // capture, no longer innermost, records nothing either.
  Capture quiet(Level::Warning);
  step_begun(COMPILER_TARGET, "plan_blocked_gemm");
  EXPECT_TRUE(quiet.events().empty());
}

TEST(Log, LevelNames) {
  const std::pair<Level, std::string_view> cases[] = {{Level::Trace, "trace"},
                                                      {Level::Debug, "debug"},
                                                      {Level::Info, "info"},
                                                      {Level::Warning, "warning"},
                                                      {Level::Error, "error"}};
  // Each enumerator prints its lowercase name, never the numeric fallback.
  for (const auto& [level, name] : cases) {
    std::ostringstream text;
    text << level;
    EXPECT_EQ(text.str(), name);
  }
}

}  // namespace
}  // namespace vek::log
