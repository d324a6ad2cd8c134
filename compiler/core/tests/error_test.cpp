/*
 * Checks CompileError's display text and equality. Each kind adds its own prefix, and an
 * ExchangeError is wrapped as the Exchange kind with its own text after "exchange lowering failed:
 * ". Errors are equal only with the same kind and message.
 */
#include "vek/compiler/error.hpp"

#include <gtest/gtest.h>

namespace vek::compiler {
namespace {

TEST(CompileError, DisplayTexts) {
  EXPECT_EQ(to_string(CompileError::graph("graph has no outputs")), "invalid graph: graph has no outputs");
  EXPECT_EQ(to_string(CompileError::memory("tile 3 has no arena for 64 bytes allocating x")),
            "SRAM allocation failed: tile 3 has no arena for 64 bytes allocating x");
  // Copy-initialisation shows that an ExchangeError converts to CompileError implicitly.
  const CompileError wrapped = exchange::ExchangeError{exchange::ExchangeError::Schedule{"sender delay"}};
  EXPECT_EQ(to_string(wrapped), "exchange lowering failed: exchange schedule is not encodable: sender delay");
  EXPECT_EQ(wrapped, CompileError(CompileError::Exchange{exchange::ExchangeError::Schedule{"sender delay"}}));
}

TEST(CompileError, EqualityDistinguishesVariantAndMessage) {
  EXPECT_EQ(CompileError::graph("a"), CompileError::graph("a"));
  EXPECT_NE(CompileError::graph("a"), CompileError::graph("b"));
  EXPECT_NE(CompileError::graph("a"), CompileError::memory("a"));
}

}  // namespace
}  // namespace vek::compiler
