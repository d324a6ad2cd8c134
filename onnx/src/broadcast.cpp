/*
 * Numpy broadcasting on host values, always aligning shapes at their last dimension:
 * `broadcasts_to` checks that one shape fits another, `broadcast_shape` finds the joint shape of
 * two operands, and `expand` copies values out to a wider shape.
 */
#include "broadcast.hpp"

#include <algorithm>

#include "vek/onnx/tensor_data.hpp"

namespace vek::onnx {

bool broadcasts_to(const compiler::Shape& from, const compiler::Shape& to) noexcept {
  if (from.size() > to.size()) return false;
  const std::size_t offset = to.size() - from.size();
  for (std::size_t d = 0; d < from.size(); ++d) {
    if (from[d] != 1 && from[d] != to[offset + d]) return false;
  }
  return true;
}

// Example: [3,1] and [4] give [3,4], since the 1 widens to 4; [2] and [3] give nothing, since
// neither dimension is 1.
std::optional<compiler::Shape> broadcast_shape(const compiler::Shape& left, const compiler::Shape& right) {
  const compiler::Shape& longer = left.size() >= right.size() ? left : right;
  const compiler::Shape& shorter = left.size() >= right.size() ? right : left;
  compiler::Shape result = longer;
  const std::size_t offset = longer.size() - shorter.size();
  for (std::size_t d = 0; d < shorter.size(); ++d) {
    std::size_t& dimension = result[offset + d];
    if (shorter[d] == dimension || shorter[d] == 1) continue;
    if (dimension != 1) return std::nullopt;
    dimension = shorter[d];
  }
  return result;
}

std::vector<float> expand(std::span<const float> values, const compiler::Shape& from, const compiler::Shape& to) {
  // The stride of each dimension of `to` in `values`: 0 where `from` repeats.
  const std::size_t offset = to.size() - from.size();
  std::vector<std::size_t> strides(to.size(), 0);
  std::size_t stride = 1;
  // Walking `from` from its last dimension accumulates row-major strides. For example, `from`
  // [3,1] and `to` [2,3,4] give strides [0,1,0].
  for (std::size_t d = from.size(); d-- > 0;) {
    if (from[d] != 1) strides[offset + d] = stride;
    stride *= from[d];
  }
  std::vector<float> result(element_count(to));
  std::vector<std::size_t> position(to.size(), 0);
  std::size_t source = 0;
  for (float& value : result) {
    value = values[source];
    // Step the position like an odometer, keeping the source index in step.
    for (std::size_t d = to.size(); d-- > 0;) {
      source += strides[d];
      if (++position[d] < to[d]) break;
      // On a wrap, this takes back the strides[d]·to[d] that this dimension added over its full
      // sweep, so `source` is back at the start of the row before the next dimension steps.
      source -= strides[d] * to[d];
      position[d] = 0;
    }
  }
  return result;
}

}  // namespace vek::onnx
