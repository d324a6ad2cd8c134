// GoogleTest matchers for std::expected results, so failure paths read as easily as successes:
//   EXPECT_THAT(graph.validate(), Succeeds());
//   EXPECT_THAT(compile(graph, options), FailsWith("invalid graph: invalid compiler options"));
// The error's display text comes from the `to_string` found next to its type.
#pragma once

#include <gmock/gmock.h>

#include <string>

namespace vek::testing {

MATCHER(Succeeds, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << to_string(arg.error()) << '"';
  return false;
}

MATCHER_P(FailsWith, display_text, "fails with \"" + std::string(display_text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  const std::string actual = to_string(arg.error());
  *result_listener << "failed with \"" << actual << '"';
  return actual == display_text;
}

}  // namespace vek::testing
