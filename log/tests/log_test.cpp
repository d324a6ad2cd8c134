#include "vek/log/log.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace vek::log {
namespace {

TEST(Log, CaptureRecordsEventsWithOwnedFields) {
  Capture capture;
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
  EXPECT_FALSE(enabled());
  Capture outer;
  {
    Capture inner;
    info(COMPILER_TARGET, "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  info(COMPILER_TARGET, "outer");
  std::thread([] {
    EXPECT_FALSE(enabled());
    info(COMPILER_TARGET, "other thread");
  }).join();
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "outer");
}

TEST(Log, EventDebugLine) {
  std::ostringstream line;
  ScopedSink sink([&](const Event& event) { line << event; });
  info(COMPILER_TARGET, "graph compilation completed", {{"phases", std::uint64_t{17}}, {"peak_bytes", std::uint64_t{5}}});
  EXPECT_EQ(line.str(), "info vek_compiler: graph compilation completed phases=17 peak_bytes=5");
}

}  // namespace
}  // namespace vek::log
