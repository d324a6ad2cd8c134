// The graph path's operations: each command computes its slice of its tile's shard of the result,
// from the runs of operand elements its arguments say its inputs hold, in the reference encoder's
// FP32 arithmetic. An element the command needs and no input holds is an error of the run.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "graph_shards.hpp"
#include "kernel_context.hpp"
#include "text.hpp"
#include "vek/compiler/compile.hpp"
#include "vek/compiler/encoder.hpp"
#include "vek/sim/graph_reference.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::sim::detail {

using compiler::Graph;
using compiler::Layout;
using compiler::Op;
using compiler::OpKind;
using compiler::Tensor;
using compiler::TensorId;

// One operand as a command holds it: runs of its elements in storage order, each with its values,
// addressable by the row-major index of the whole tensor, and a record of the indices asked for
// that no run holds.
class HeldOperand {
 public:
  // `layout` gives the operand's storage order; without one it is row-major.
  HeldOperand(const Tensor& tensor, const Layout* layout) : tensor_(&tensor), layout_(layout) {}

  // Adds the values of the storage positions `run`; `values` holds one per position. Runs are
  // added in any order and may overlap (holding equal values there).
  void hold(compiler::ElementRun run, std::span<const float> values) {
    // Each run records where its values start in values_. Runs are re-sorted by first position
    // after every add, so operator[] can binary-search them.
    runs_.push_back(Held{run.first, run.end, values_.size()});
    values_.insert(values_.end(), values.begin(), values.end());
    std::ranges::sort(runs_, {}, &Held::first);
  }

  // The element at row-major index `index`, or 0 when no run holds it (noted as missing).
  float operator[](std::size_t index) {
    // Maps the row-major index to the storage position that runs are keyed by; without a layout
    // the two are the same.
    const std::size_t position = layout_ ? compiler::storage_position(*tensor_, *layout_, index) : index;
    // upper_bound finds the first run starting after the position, and the loop walks back over
    // the earlier ones. With overlapping runs the nearest run may end too early while an earlier,
    // longer one still covers the position. For example, with runs [0,10) and [4,6), position 8
    // tries [4,6) first and then finds [0,10).
    auto after = std::ranges::upper_bound(runs_, position, {}, &Held::first);
    while (after != runs_.begin()) {
      --after;
      if (position < after->end) return values_[after->offset + (position - after->first)];
    }
    // Kept in a set by row-major index, so repeated lookups count once. Returning 0 lets the
    // computation finish before the caller reports the count.
    missing_.insert(index);
    return 0.0f;
  }

  [[nodiscard]] const Tensor& tensor() const { return *tensor_; }
  // Distinct indices asked for that no run holds.
  [[nodiscard]] std::size_t missing() const { return missing_.size(); }

 private:
  struct Held {
    std::size_t first = 0;
    std::size_t end = 0;
    std::size_t offset = 0;  // of its first value in `values_`
  };
  const Tensor* tensor_;
  const Layout* layout_;
  std::vector<Held> runs_;
  std::vector<float> values_;
  std::set<std::size_t> missing_;
};

// Splits a row-major index into coordinates, with the last dimension varying fastest. For example,
// index 7 in shape {2,4} gives {1,3}.
std::vector<std::size_t> unravel(std::size_t index, const compiler::Shape& shape) {
  std::vector<std::size_t> position(shape.size());
  for (std::size_t d = shape.size(); d-- > 0;) {
    position[d] = index % shape[d];
    index /= shape[d];
  }
  return position;
}

// The inverse of unravel: {1,3} in shape {2,4} gives 1*4+3 = 7.
std::size_t ravel(const std::vector<std::size_t>& position, const compiler::Shape& shape) {
  std::size_t index = 0;
  for (std::size_t d = 0; d < shape.size(); ++d) index = index * shape[d] + position[d];
  return index;
}

// Element e of a matmul result: `start` plus the products of the inner indices [first, end), in
// ascending order, one rounding each.
float matmul_element(std::size_t e, std::size_t width, float start, std::size_t first, std::size_t end,
                     std::vector<HeldOperand>& in) {
  // The left operand is read as rows × inner and the right one as inner × width, both row-major,
  // with e = row * width + column. For example, with width 3, e = 5 is row 1, column 2.
  const std::size_t inner = in[0].tensor().shape.back();
  const std::size_t row = e / width;
  const std::size_t column = e % width;
  float sum = start;
  for (std::size_t k = first; k < end; ++k) sum += in[0][row * inner + k] * in[1][k * width + column];
  return sum;
}

// The values of the elements `indices` of the result of `op`.
std::vector<float> compute(const Op& op, const Tensor& result, const std::vector<std::size_t>& indices,
                           std::vector<HeldOperand>& in) {
  // Each requested element is computed on its own from the held operands, with dispatch on the op
  // kind at compile time. Any kind no earlier branch handles must be Softmax, or the static_assert
  // stops compilation.
  std::vector<float> out(indices.size());
  const compiler::Shape& shape = result.shape;
  const std::size_t width = shape.back();
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const std::size_t e = indices[i];
    out[i] = std::visit(
        [&](const auto& kind) -> float {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, OpKind::MatMul>) {
            // Covers the whole inner range, with the sum starting from 0.
            return matmul_element(e, width, 0.0f, 0, in[0].tensor().shape.back(), in);
          } else if constexpr (std::is_same_v<Kind, OpKind::Add>) {
            return in[0][e] + in[1][e];
          } else if constexpr (std::is_same_v<Kind, OpKind::Mul>) {
            return in[0][e] * in[1][e];
          } else if constexpr (std::is_same_v<Kind, OpKind::Gelu>) {
            return compiler::gelu(in[0][e]);
          } else if constexpr (std::is_same_v<Kind, OpKind::Reshape>) {
            return in[0][e];
          } else if constexpr (std::is_same_v<Kind, OpKind::Transpose>) {
            // Output coordinate d comes from input dimension permutation[d], so the input
            // coordinates are built by scattering. For example, permutation {1,0} turns output
            // position {2,5} into input {5,2}.
            const auto position = unravel(e, shape);
            std::vector<std::size_t> source(position.size());
            for (std::size_t d = 0; d < kind.permutation.size() && d < position.size(); ++d) {
              source[kind.permutation[d]] = position[d];
            }
            return in[0][ravel(source, in[0].tensor().shape)];
          } else if constexpr (std::is_same_v<Kind, OpKind::LayerNorm>) {
            // Normalises over the last dimension and divides the squares by the width. Each
            // element recomputes its row's mean and variance, and no scale or shift is applied
            // after normalising.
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
            // An axis past the last dimension is clamped to the last one.
            const std::size_t axis = std::min(kind.axis, shape.size() - 1);
            auto at = [&](std::size_t j) {
              auto along = position;
              along[axis] = j;
              return in[0][ravel(along, shape)];
            };
            // Subtracting the maximum before exp keeps exp from overflowing and leaves the ratios
            // unchanged.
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

// Layouts are indexed by tensor id; a slot holding another tensor's layout counts as no layout.
const Layout* layout_of(const compiler::Schedule& schedule, TensorId tensor) {
  if (tensor.value >= schedule.layouts.size() || schedule.layouts[tensor.value].tensor != tensor) return nullptr;
  return &schedule.layouts[tensor.value];
}

// The storage positions of the result elements a command computes, in ascending order.
std::vector<std::size_t> slice_elements(const compiler::GraphCommandArguments& slice, std::size_t width) {
  std::vector<std::size_t> indices;
  // Walks the flat range [first, end) and keeps elements whose column lies in [column_first,
  // column_end). For example, width 4, range [0,8) and columns [1,3) give 1, 2, 5 and 6.
  for (std::size_t e = slice.first; e < slice.end; ++e) {
    const std::size_t column = e % width;
    if (slice.column_first <= column && column < slice.column_end) indices.push_back(e);
  }
  return indices;
}

// Consecutive runs of `positions` (ascending): [begin, end) index ranges into it.
std::vector<std::pair<std::size_t, std::size_t>> consecutive_runs(const std::vector<std::size_t>& positions) {
  // The runs are index ranges into the vector, not positions. For example, positions {3,4,5,9}
  // give [0,3) and [3,4).
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (!runs.empty() && positions[i] == positions[i - 1] + 1) {
      runs.back().second = i + 1;
    } else {
      runs.emplace_back(i, i + 1);
    }
  }
  return runs;
}

// The command's graph operation, checked against the command.
std::expected<const Op*, SimError> operation_of(const KernelContext& context) {
  // Checks run in an order where each one guards the next index: output id, producer id, operation
  // name, every input id, then operand shapes.
  const Graph& graph = *context.graph;
  const TensorId output = context.output.tensor;
  if (output.value >= graph.tensors.size() || !graph.tensors[output.value].producer) {
    return context.failure("the output is no operation result of the graph");
  }
  const compiler::OpId op_id = *graph.tensors[output.value].producer;
  if (op_id.value >= graph.ops.size()) return context.failure("the output's producer is not in the graph");
  const Op& op = graph.ops[op_id.value];
  if (compiler::operation_name(op.kind) != context.operation()) {
    return context.failure(fill("the graph's operation {} does not match the command", op.name));
  }
  for (TensorId input : op.inputs) {
    if (input.value >= graph.tensors.size()) return context.failure(fill("operation {} reads no tensor", op.name));
  }
  if (auto fits = compiler::check_operand_shapes(graph, op); !fits) {
    // A graph error passes its own message on; any other compile error is turned into text.
    const auto* error = std::get_if<compiler::CompileError::Graph>(&fits.error().value);
    return context.failure(error ? error->message : compiler::to_string(fits.error()));
  }
  return &op;
}

// Each operand as the command's inputs hold it: operand i's inputs follow operand i − 1's, and
// each holds the run of storage positions its arguments name.
std::expected<std::vector<HeldOperand>, SimError> held_operands(KernelContext& context, const Op& op,
                                                                const compiler::GraphCommandArguments& slice) {
  const Graph& graph = *context.graph;
  std::vector<HeldOperand> operands;
  std::size_t input = 0;
  // `input` counts across all operands. With inputs_per_operand {2,1}, operand 0 holds inputs 0
  // and 1, and operand 1 holds input 2.
  for (std::size_t i = 0; i < op.inputs.size(); ++i) {
    const Tensor& tensor = graph.tensors[op.inputs[i].value];
    const Layout* layout = layout_of(*context.schedule, op.inputs[i]);
    if (!layout) return context.failure(fill("input {} has no layout", op.inputs[i].value));
    HeldOperand& operand = operands.emplace_back(tensor, layout);
    for (std::size_t j = 0; j < slice.inputs_per_operand[i]; ++j, ++input) {
      const compiler::ElementRun held = slice.held[input];
      // Bounds the run by the tensor's element count before any values are read.
      if (held.end > tensor.elements()) {
        return context.failure(fill("input {} holds elements past the end of tensor {}", input, tensor.id.value));
      }
      // Reads held.count() F32 values from the start of the input's buffer.
      VEK_ASSIGN_OR_RETURN(auto values, context.read(context.inputs[input], ElementFormat::F32, 0, held.count()));
      operand.hold(held, values);
    }
  }
  return operands;
}

}  // namespace

// Finds the op, decodes the slice and locates the tile's shard of the output. It then computes the
// slice's elements and writes each consecutive run at its offset within the shard. Missing input
// elements are reported after every value is computed and before anything is written.
std::expected<void, SimError> run_graph_kernel(KernelContext& context) {
  if (!context.graph || !context.schedule) return context.failure("a graph operation needs its graph to run");
  VEK_ASSIGN_OR_RETURN(auto found, operation_of(context));
  const Op& op = *found;
  const Tensor& result = context.graph->tensors[op.output.value];
  const auto slice =
      compiler::decode_graph_arguments(context.command.arguments, op.inputs.size(), context.inputs.size());
  if (!slice) return context.failure("the command's arguments do not describe its inputs");
  const Layout* result_layout = layout_of(*context.schedule, op.output);
  if (!result_layout) return context.failure("the output has no layout");
  // The tile's position in the layout's tile list selects its shard.
  const auto at = std::ranges::find(result_layout->tiles, context.tile);
  if (at == result_layout->tiles.end()) return context.failure("the tile is not in the output's layout");
  const compiler::ElementRun shard =
      compiler::shard_run(result, *result_layout, static_cast<std::size_t>(at - result_layout->tiles.begin()));

  const std::vector<std::size_t> indices = slice_elements(*slice, result.shape.back());
  std::vector<std::size_t> positions;
  positions.reserve(indices.size());
  for (std::size_t e : indices) {
    const std::size_t position = compiler::storage_position(result, *result_layout, e);
    // Every element must fall inside the shard; positions are kept relative to the shard's first
    // position because the writes below use that offset.
    if (position < shard.first || position >= shard.end) {
      return context.failure(fill("element {} of {} is not in the tile's shard", e, op.name));
    }
    positions.push_back(position - shard.first);
  }
  VEK_ASSIGN_OR_RETURN(auto inputs, held_operands(context, op, *slice));

  const auto runs = consecutive_runs(positions);
  std::vector<float> values;
  // A matmul can be split over the inner dimension into rounds [inner_first, inner_end).
  if (std::holds_alternative<OpKind::MatMul>(op.kind.value)) {
    const std::size_t inner = inputs[0].tensor().shape.back();
    if (slice->inner_end > inner) return context.failure(fill("inner index {} is past {}", slice->inner_end, inner));
    // A round after the first adds to the sums the output holds.
    std::vector<float> start(indices.size(), 0.0f);
    // On the first round (inner_first 0) the empty run list skips every read, so the sums start at
    // zero. On later rounds each consecutive run of the output's current values is read in as the
    // starting sums.
    for (const auto& [begin, end] : slice->inner_first == 0 ? decltype(runs){} : runs) {
      VEK_ASSIGN_OR_RETURN(auto held, context.read(context.output, ElementFormat::F32, static_cast<std::uint32_t>(positions[begin] * 4),
                               end - begin));
      std::copy(held.begin(), held.end(), start.begin() + static_cast<std::ptrdiff_t>(begin));
    }
    values.reserve(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) {
      values.push_back(
          matmul_element(indices[i], result.shape.back(), start[i], slice->inner_first, slice->inner_end, inputs));
    }
  } else {
    values = compute(op, result, indices, inputs);
  }
  // Checked only now, so the whole slice is computed first; the first operand with any missing
  // element is the one reported.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].missing() == 0) continue;
    return context.failure(fill("{} needs {} elements of tensor {} its tile does not hold", op.name,
                                inputs[i].missing(), op.inputs[i].value));
  }
  // One write per consecutive run, at a byte offset of the shard-relative position times 4.
  for (const auto& [begin, end] : runs) {
    const std::span<const float> run(values.data() + begin, end - begin);
    if (auto written = context.write(ElementFormat::F32, static_cast<std::uint32_t>(positions[begin] * 4), run);
        !written) {
      return written;
    }
  }
  return {};
}

}  // namespace vek::sim::detail

namespace vek::sim {

// Evaluates the whole graph on the host in op order. Every leaf must be given with exactly its
// element count, and each op may read only leaves or outputs of earlier ops. Each input is held as
// one run over all its elements, so no element can go missing.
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
      // With no layout the storage order is row-major, and the single run [0, elements) holds
      // every value.
      inputs.emplace_back(tensor, nullptr).hold({0, tensor.elements()}, values[input.value]);
    }
    if (op.output.value >= graph.tensors.size()) {
      return std::unexpected(SimError{fill("operation {} writes no tensor of the graph", op.name)});
    }
    if (auto fits = compiler::check_operand_shapes(graph, op); !fits) {
      return std::unexpected(SimError{fill("operation {} does not fit the shapes of its operands", op.name)});
    }
    const compiler::Tensor& result = graph.tensors[op.output.value];
    // Every element of the result, from 0 to elements − 1, in order.
    std::vector<std::size_t> all(result.elements());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    values[op.output.value] = detail::compute(op, result, all, inputs);
    known[op.output.value] = true;
  }
  return values;
}

}  // namespace vek::sim
