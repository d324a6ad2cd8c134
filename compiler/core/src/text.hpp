// Filling the system's fixed message texts: the compiler's names for the shared helpers.
#pragma once

#include "vek/compiler/detail/text.hpp"

namespace vek::compiler {

using detail::Bracketed;
using detail::fill;
using detail::Hex;

}  // namespace vek::compiler
