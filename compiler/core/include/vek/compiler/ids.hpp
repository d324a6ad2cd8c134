// Dense identifiers of tensors and operations.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <ostream>

namespace vek::compiler {

// Position of a tensor in a graph's `tensors`; planners number their own tensors the same way.
struct TensorId {
  std::size_t value = 0;
  friend auto operator<=>(const TensorId&, const TensorId&) = default;
};

// Position of an operation in a graph's `ops`; planner-made compute phases carry their own index.
struct OpId {
  std::size_t value = 0;
  friend auto operator<=>(const OpId&, const OpId&) = default;
};

inline std::ostream& operator<<(std::ostream& out, TensorId id) { return out << "TensorId(" << id.value << ')'; }
inline std::ostream& operator<<(std::ostream& out, OpId id) { return out << "OpId(" << id.value << ')'; }

}  // namespace vek::compiler

template <>
struct std::hash<vek::compiler::TensorId> {
  std::size_t operator()(vek::compiler::TensorId id) const noexcept { return std::hash<std::size_t>{}(id.value); }
};

template <>
struct std::hash<vek::compiler::OpId> {
  std::size_t operator()(vek::compiler::OpId id) const noexcept { return std::hash<std::size_t>{}(id.value); }
};
