// Descriptive command metadata, built only when the caller asked for it. Every planner and append
// fills its commands' metadata through `profile_metadata`, so `retain_profile_metadata` means the
// same everywhere: when false, no command carries any entry and no text is formatted for it.
#pragma once

#include <concepts>
#include <utility>

#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// The entries `build` returns when `retain` is true, else an empty map (`build` is not called).
template <std::invocable Build>
[[nodiscard]] KernelMetadata profile_metadata(bool retain, Build&& build) {
  if (!retain) return {};
  return std::forward<Build>(build)();
}

}  // namespace vek::compiler
