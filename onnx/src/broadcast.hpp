// Numpy broadcasting of host values, shared by the import (expanding constants) and the binding
// of model inputs to the graph tensors they feed.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "vek/compiler/graph.hpp"

namespace vek::onnx {

// Whether values of dimensions `from` broadcast to dimensions `to`: aligned at the last dimension,
// each dimension of `from` is 1 or equal to the one of `to`, and `from` has no more dimensions.
[[nodiscard]] bool broadcasts_to(const compiler::Shape& from, const compiler::Shape& to) noexcept;

// The dimensions both broadcast to, or nothing when they do not broadcast together.
[[nodiscard]] std::optional<compiler::Shape> broadcast_shape(const compiler::Shape& left, const compiler::Shape& right);

// `values` of dimensions `from`, repeated along the dimensions `to` adds or widens from 1.
// Requires `broadcasts_to(from, to)` and values of the size of `from`.
[[nodiscard]] std::vector<float> expand(std::span<const float> values, const compiler::Shape& from,
                                        const compiler::Shape& to);

}  // namespace vek::onnx
