// Filling message texts: the simulator's names for the helpers it shares with the compiler.
#pragma once

#include "vek/compiler/detail/text.hpp"

namespace vek::sim::detail {

using compiler::detail::Bracketed;
using compiler::detail::fill;
using compiler::detail::Hex;

}  // namespace vek::sim::detail
