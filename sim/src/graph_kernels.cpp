// The graph path's operations: each command computes its tile's shard of the result from the
// shards of the operands that its tile holds, in the reference encoder's FP32 arithmetic.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "graph_shards.hpp"
#include "kernel_context.hpp"
#include "text.hpp"
#include "vek/compiler/encoder.hpp"
#include "vek/sim/graph_reference.hpp"

namespace vek::sim::detail {

using compiler::Graph;
using compiler::Layout;
using compiler::Op;
using compiler::OpKind;
using compiler::Tensor;
using compiler::TensorId;

// One operand as its tile holds it: the values of the shard, addressable by the row-major index
// of the whole tensor, and a record of the indices asked for that the shard does not hold.
class HeldOperand {
 public:
  HeldOperand(const Tensor& tensor, const std::vector<std::size_t>& indices, std::vector<float> values)
      : tensor_(&tensor),
        position_(tensor.elements(), NONE),
        values_(std::move(values)),
        missing_(tensor.elements(), false) {
    for (std::size_t i = 0; i < indices.size() && i < values_.size(); ++i) position_[indices[i]] = i;
  }

  // The element at row-major index `index`, or 0 when the shard lacks it (noted as missing).
  float operator[](std::size_t index) {
    if (index < position_.size() && position_[index] != NONE) return values_[position_[index]];
    if (index < missing_.size() && !missing_[index]) {
      missing_[index] = true;
      ++missing_count_;
    }
    return 0.0f;
  }

  [[nodiscard]] const Tensor& tensor() const { return *tensor_; }
  [[nodiscard]] std::size_t missing() const { return missing_count_; }

 private:
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  const Tensor* tensor_;
  std::vector<std::size_t> position_;
  std::vector<float> values_;
  std::vector<bool> missing_;
  std::size_t missing_count_ = 0;
};

std::vector<std::size_t> unravel(std::size_t index, const compiler::Shape& shape) {
  std::vector<std::size_t> position(shape.size());
  for (std::size_t d = shape.size(); d-- > 0;) {
    position[d] = index % shape[d];
    index /= shape[d];
  }
  return position;
}

std::size_t ravel(const std::vector<std::size_t>& position, const compiler::Shape& shape) {
  std::size_t index = 0;
  for (std::size_t d = 0; d < shape.size(); ++d) index = index * shape[d] + position[d];
  return index;
}

// Why `op` cannot be computed on these shapes, or nothing when it can: a graph assembled through
// the low-level builders is not checked for operand shapes.
std::optional<std::string> unfit_operation(const Op& op, const Graph& graph) {
  const Tensor& result = graph.tensors[op.output.value];
  std::vector<const Tensor*> in;
  for (TensorId input : op.inputs) in.push_back(&graph.tensors[input.value]);
  const bool fits = std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if (result.shape.empty()) return false;
        if constexpr (std::is_same_v<Kind, OpKind::MatMul>) {
          return in.size() == 2 && in[0]->shape.size() == 2 && in[1]->shape.size() == 2 && result.shape.size() == 2 &&
                 in[0]->shape[1] == in[1]->shape[0] && result.shape[0] == in[0]->shape[0] &&
                 result.shape[1] == in[1]->shape[1];
        } else if constexpr (std::is_same_v<Kind, OpKind::Add> || std::is_same_v<Kind, OpKind::Mul>) {
          return in.size() == 2 && in[0]->elements() == result.elements() && in[1]->elements() == result.elements();
        } else if constexpr (std::is_same_v<Kind, OpKind::Transpose>) {
          if (in.size() != 1 || kind.permutation.size() != result.shape.size() ||
              in[0]->shape.size() != result.shape.size()) {
            return false;
          }
          std::vector<bool> seen(result.shape.size(), false);
          for (std::size_t d = 0; d < kind.permutation.size(); ++d) {
            const std::size_t source = kind.permutation[d];
            if (source >= seen.size() || seen[source] || in[0]->shape[source] != result.shape[d]) return false;
            seen[source] = true;
          }
          return true;
        } else if constexpr (std::is_same_v<Kind, OpKind::Softmax>) {
          return in.size() == 1 && in[0]->shape == result.shape && kind.axis < result.shape.size();
        } else {
          return in.size() == 1 && in[0]->elements() == result.elements();
        }
      },
      op.kind.value);
  if (fits) return std::nullopt;
  return fill("operation {} does not fit the shapes of its operands", op.name);
}

// The values of the elements `indices` of the result of `op`.
std::vector<float> compute(const Op& op, const Tensor& result, const std::vector<std::size_t>& indices,
                           std::vector<HeldOperand>& in) {
  std::vector<float> out(indices.size());
  const compiler::Shape& shape = result.shape;
  const std::size_t width = shape.back();
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const std::size_t e = indices[i];
    out[i] = std::visit(
        [&](const auto& kind) -> float {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, OpKind::MatMul>) {
            const std::size_t inner = in[0].tensor().shape.back();
            const std::size_t row = e / width;
            const std::size_t column = e % width;
            float sum = 0.0f;
            for (std::size_t k = 0; k < inner; ++k) sum += in[0][row * inner + k] * in[1][k * width + column];
            return sum;
          } else if constexpr (std::is_same_v<Kind, OpKind::Add>) {
            return in[0][e] + in[1][e];
          } else if constexpr (std::is_same_v<Kind, OpKind::Mul>) {
            return in[0][e] * in[1][e];
          } else if constexpr (std::is_same_v<Kind, OpKind::Gelu>) {
            return compiler::gelu(in[0][e]);
          } else if constexpr (std::is_same_v<Kind, OpKind::Reshape>) {
            return in[0][e];
          } else if constexpr (std::is_same_v<Kind, OpKind::Transpose>) {
            const auto position = unravel(e, shape);
            std::vector<std::size_t> source(position.size());
            for (std::size_t d = 0; d < kind.permutation.size() && d < position.size(); ++d) {
              source[kind.permutation[d]] = position[d];
            }
            return in[0][ravel(source, in[0].tensor().shape)];
          } else if constexpr (std::is_same_v<Kind, OpKind::LayerNorm>) {
            const std::size_t row = e / width;
            float total = 0.0f;
            for (std::size_t c = 0; c < width; ++c) total += in[0][row * width + c];
            const float mean = total / static_cast<float>(width);
            float squares = 0.0f;
            for (std::size_t c = 0; c < width; ++c) {
              const float deviation = in[0][row * width + c] - mean;
              squares += deviation * deviation;
            }
            const float scale = 1.0f / std::sqrt(squares / static_cast<float>(width) + kind.epsilon);
            return (in[0][e] - mean) * scale;
          } else {
            static_assert(std::is_same_v<Kind, OpKind::Softmax>);
            // The elements along the axis through e.
            const auto position = unravel(e, shape);
            const std::size_t axis = std::min(kind.axis, shape.size() - 1);
            auto at = [&](std::size_t j) {
              auto along = position;
              along[axis] = j;
              return in[0][ravel(along, shape)];
            };
            float maximum = -std::numeric_limits<float>::infinity();
            for (std::size_t j = 0; j < shape[axis]; ++j) maximum = std::max(maximum, at(j));
            float total = 0.0f;
            for (std::size_t j = 0; j < shape[axis]; ++j) total += std::exp(at(j) - maximum);
            return std::exp(at(position[axis]) - maximum) / total;
          }
        },
        op.kind.value);
  }
  return out;
}

namespace {

const Layout* layout_of(const compiler::Schedule& schedule, TensorId tensor) {
  if (tensor.value >= schedule.layouts.size() || schedule.layouts[tensor.value].tensor != tensor) return nullptr;
  return &schedule.layouts[tensor.value];
}

}  // namespace

std::expected<void, SimError> run_graph_kernel(KernelContext& context) {
  if (!context.graph || !context.schedule) return context.failure("a graph operation needs its graph to run");
  const Graph& graph = *context.graph;
  const TensorId output = context.output.tensor;
  if (output.value >= graph.tensors.size() || !graph.tensors[output.value].producer) {
    return context.failure("the output is no operation result of the graph");
  }
  const compiler::OpId op_id = *graph.tensors[output.value].producer;
  if (op_id.value >= graph.ops.size()) return context.failure("the output's producer is not in the graph");
  const Op& op = graph.ops[op_id.value];
  if (compiler::operation_name(op.kind) != context.operation() || op.inputs.size() != context.inputs.size()) {
    return context.failure(fill("the graph's operation {} does not match the command", op.name));
  }
  for (TensorId input : op.inputs) {
    if (input.value >= graph.tensors.size()) return context.failure(fill("operation {} reads no tensor", op.name));
  }
  if (auto unfit = unfit_operation(op, graph)) return context.failure(*unfit);
  const Tensor& result = graph.tensors[output.value];
  const Layout* result_layout = layout_of(*context.schedule, output);
  if (!result_layout) return context.failure("the output has no layout");
  const auto found = std::ranges::find(result_layout->tiles, context.tile);
  if (found == result_layout->tiles.end()) return context.failure("the tile is not in the output's layout");
  const auto position = static_cast<std::size_t>(found - result_layout->tiles.begin());

  std::vector<HeldOperand> inputs;
  inputs.reserve(op.inputs.size());
  for (std::size_t i = 0; i < op.inputs.size(); ++i) {
    const TensorId tensor = op.inputs[i];
    const Layout* layout = layout_of(*context.schedule, tensor);
    if (tensor.value >= graph.tensors.size() || !layout || layout->tiles.empty() ||
        tensor != context.inputs[i].tensor) {
      return context.failure(fill("input {} has no layout", tensor.value));
    }
    // A result tile beyond the operand's tiles receives the shard at its position modulo the
    // operand's tile count; a tile within them reads its own shard.
    const auto indices = shard_elements(graph.tensors[tensor.value], *layout, position % layout->tiles.size());
    auto values = context.read(context.inputs[i], ElementFormat::F32, 0, indices.size());
    if (!values) return std::unexpected(values.error());
    inputs.emplace_back(graph.tensors[tensor.value], indices, std::move(*values));
  }
  const auto indices = shard_elements(result, *result_layout, position);
  const std::vector<float> values = compute(op, result, indices, inputs);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].missing() != 0 && context.incomplete) context.incomplete(op.inputs[i], inputs[i].missing());
  }
  return context.write(ElementFormat::F32, 0, values);
}

}  // namespace vek::sim::detail

namespace vek::sim {

std::expected<std::vector<std::vector<float>>, SimError> evaluate_graph(
    const compiler::Graph& graph, const std::map<compiler::TensorId, std::vector<float>>& leaves) {
  using detail::fill;
  std::vector<std::vector<float>> values(graph.tensors.size());
  std::vector<bool> known(graph.tensors.size(), false);
  for (const compiler::Tensor& tensor : graph.tensors) {
    if (tensor.producer) continue;
    const auto found = leaves.find(tensor.id);
    if (found == leaves.end() || found->second.size() != tensor.elements()) {
      return std::unexpected(SimError{fill("graph tensor {} has no values of its size", tensor.name)});
    }
    values[tensor.id.value] = found->second;
    known[tensor.id.value] = true;
  }
  for (const compiler::Op& op : graph.ops) {
    std::vector<detail::HeldOperand> inputs;
    for (compiler::TensorId input : op.inputs) {
      if (input.value >= graph.tensors.size() || !known[input.value]) {
        return std::unexpected(SimError{fill("operation {} reads a tensor not computed before it", op.name)});
      }
      const compiler::Tensor& tensor = graph.tensors[input.value];
      std::vector<std::size_t> all(tensor.elements());
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
      inputs.emplace_back(tensor, all, values[input.value]);
    }
    if (op.output.value >= graph.tensors.size()) {
      return std::unexpected(SimError{fill("operation {} writes no tensor of the graph", op.name)});
    }
    if (auto unfit = detail::unfit_operation(op, graph)) return std::unexpected(SimError{*unfit});
    const compiler::Tensor& result = graph.tensors[op.output.value];
    std::vector<std::size_t> all(result.elements());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    values[op.output.value] = detail::compute(op, result, all, inputs);
    known[op.output.value] = true;
  }
  return values;
}

}  // namespace vek::sim
