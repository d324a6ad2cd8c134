// Building the import's error texts.
#pragma once

#include <expected>
#include <sstream>
#include <string>
#include <utility>

#include "vek/compiler/error.hpp"
#include "vek/compiler/graph.hpp"

namespace vek::onnx {

// Dimensions as "[2, 3]" ("[]" for a scalar).
struct Dimensions {
  const compiler::Shape& shape;
  friend std::ostream& operator<<(std::ostream& out, const Dimensions& dimensions) {
    out << '[';
    for (std::size_t i = 0; i < dimensions.shape.size(); ++i) out << (i == 0 ? "" : ", ") << dimensions.shape[i];
    return out << ']';
  }
};

// The arguments written one after the other.
template <class... Parts>
[[nodiscard]] std::string concat(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return std::move(out).str();
}

// A `Graph` error of the given text.
template <class... Parts>
[[nodiscard]] std::unexpected<compiler::CompileError> import_error(const Parts&... parts) {
  return std::unexpected(compiler::CompileError::graph(concat(parts...)));
}

}  // namespace vek::onnx
