/*
 * Turns a CompileError into readable text: each alternative of its variant gets its own fixed
 * prefix, and streaming writes the same string.
 */
#include "vek/compiler/error.hpp"

#include "overload.hpp"

namespace vek::compiler {

std::string to_string(const CompileError& error) {
  // Overload matches the active alternative; an Exchange error takes its text from
  // exchange::to_string.
  return std::visit(
      Overload{
          [](const CompileError::Graph& e) { return "invalid graph: " + e.message; },
          [](const CompileError::Memory& e) { return "SRAM allocation failed: " + e.message; },
          [](const CompileError::Exchange& e) { return "exchange lowering failed: " + exchange::to_string(e.error); },
      },
      error.value);
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) { return out << to_string(error); }

}  // namespace vek::compiler
