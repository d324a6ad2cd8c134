// The error type of the compiler library.
//
// Every fallible operation of vek::compiler returns its result or one `CompileError`:
// `Graph` for malformed graphs, options, configurations, layouts and schedule arithmetic,
// `Memory` for SRAM placement failures and address arithmetic, `Exchange` for an encoding
// failure of the exchange library passed through unchanged.
#pragma once

#include <ostream>
#include <string>
#include <variant>

#include "vek/exchange/error.hpp"

namespace vek::compiler {

struct CompileError {
  struct Graph {
    std::string message;
    friend bool operator==(const Graph&, const Graph&) = default;
  };
  struct Memory {
    std::string message;
    friend bool operator==(const Memory&, const Memory&) = default;
  };
  struct Exchange {
    exchange::ExchangeError error;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };

  std::variant<Graph, Memory, Exchange> value;

  CompileError(Graph error) : value(std::move(error)) {}
  CompileError(Memory error) : value(std::move(error)) {}
  CompileError(Exchange error) : value(std::move(error)) {}
  // Wraps an exchange-library error unchanged.
  CompileError(exchange::ExchangeError error) : value(Exchange{error}) {}

  [[nodiscard]] static CompileError graph(std::string message) { return Graph{std::move(message)}; }
  [[nodiscard]] static CompileError memory(std::string message) { return Memory{std::move(message)}; }

  friend bool operator==(const CompileError&, const CompileError&) = default;
};

// The display text: "invalid graph: {}", "SRAM allocation failed: {}" or
// "exchange lowering failed: {}" with the message or the exchange error's display text.
[[nodiscard]] std::string to_string(const CompileError& error);

// Writes the display text.
std::ostream& operator<<(std::ostream& out, const CompileError& error);

}  // namespace vek::compiler
