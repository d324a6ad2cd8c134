/*
 * Builds and checks a dataflow graph kept in three vectors, tensors, ops and outputs, where each
 * id's value is its index. Inputs and weights are appended directly. Each operation builder checks
 * its input ids and derives the result shape, then op appends a new intermediate tensor along with
 * the op that produces it. validate checks ids, producer links and outputs. check_operand_shapes
 * indexes tensors without bounds checks, so it belongs after a successful validate. The stream
 * operators print the whole structure.
 */
#include "vek/compiler/graph.hpp"

#include <algorithm>

#include "checked.hpp"
#include "overload.hpp"
#include "text.hpp"

namespace vek::compiler {
namespace {

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// Accepts exactly rank entries that use each index below rank once. {1, 0} passes for rank 2; {1,
// 1} fails on the repeat and {2, 0} fails because 2 is not below 2.
bool is_permutation_of_rank(std::span<const std::size_t> permutation, std::size_t rank) {
  if (permutation.size() != rank) return false;
  std::vector<bool> seen(rank, false);
  for (std::size_t entry : permutation) {
    if (entry >= rank || seen[entry]) return false;
    seen[entry] = true;
  }
  return true;
}

}  // namespace

// No overflow check here; an empty shape yields 1.
std::size_t Tensor::elements() const noexcept {
  std::size_t product = 1;
  for (std::size_t dimension : shape) product *= dimension;
  return product;
}

// Starts from the byte size of the dtype and multiplies in each dimension with checked_mul,
// returning nullopt as soon as a product overflows.
std::optional<std::size_t> Tensor::byte_size() const noexcept {
  std::optional<std::size_t> product = size(dtype);
  for (std::size_t dimension : shape) {
    product = checked_mul(*product, dimension);
    if (!product) return std::nullopt;
  }
  return product;
}

std::string_view operation_name(const OpKind& kind) noexcept {
  return std::visit(Overload{
                        [](const OpKind::MatMul&) { return std::string_view("matmul"); },
                        [](const OpKind::Add&) { return std::string_view("add"); },
                        [](const OpKind::Mul&) { return std::string_view("mul"); },
                        [](const OpKind::Reshape&) { return std::string_view("reshape"); },
                        [](const OpKind::Transpose&) { return std::string_view("transpose"); },
                        [](const OpKind::LayerNorm&) { return std::string_view("layer_norm"); },
                        [](const OpKind::Softmax&) { return std::string_view("softmax"); },
                        [](const OpKind::Gelu&) { return std::string_view("gelu"); },
                    },
                    kind.value);
}

// The new id equals the current count, so ids match indexes while tensors is only appended to;
// every tensor is created as F32.
TensorId Graph::tensor(std::string_view name, Shape shape, TensorKind kind, std::optional<OpId> producer) {
  const TensorId id{tensors.size()};
  tensors.push_back(Tensor{id, std::string(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string_view name, Shape shape) {
  return tensor(name, std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string_view name, Shape shape) {
  return tensor(name, std::move(shape), TensorKind::Weight, std::nullopt);
}

// Checks only that input ids are in range; the caller supplies the result shape. The result tensor
// is created first with producer set to ops.size(), the id the op then receives, which is the link
// validate checks. Nothing is appended on an unknown input.
std::expected<TensorId, CompileError> Graph::op(std::string_view name, OpKind kind, std::span<const TensorId> inputs,
                                                Shape shape) {
  const bool all_known =
      std::all_of(inputs.begin(), inputs.end(), [&](TensorId input) { return input.value < tensors.size(); });
  if (!all_known) return graph_error(fill("{}: unknown input", name));
  const OpId id{ops.size()};
  const TensorId result = tensor(name, std::move(shape), TensorKind::Intermediate, id);
  ops.push_back(
      Op{id, std::string(name), std::move(kind), std::vector<TensorId>(inputs.begin(), inputs.end()), result});
  return result;
}

std::expected<TensorId, CompileError> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
  if (left.value >= tensors.size() || right.value >= tensors.size())
    return graph_error(fill("{}: unknown input", name));
  const Shape& left_shape = tensors[left.value].shape;
  const Shape& right_shape = tensors[right.value].shape;
  // Both operands must be rank 2 with matching inner dimensions: [4, 8] times [8, 16] gives [4,
  // 16], while [4, 8] times [4, 8] fails with both shapes in the message.
  if (left_shape.size() != 2 || right_shape.size() != 2 || left_shape[1] != right_shape[0]) {
    return graph_error(fill("{}: incompatible matmul {} x {}", name, Bracketed{left_shape}, Bracketed{right_shape}));
  }
  const TensorId operands[] = {left, right};
  return op(name, OpKind::MatMul{}, operands, Shape{left_shape[0], right_shape[1]});
}

std::expected<TensorId, CompileError> Graph::add(std::string_view name, TensorId left, TensorId right) {
  return binary(name, OpKind::Add{}, left, right);
}

// Shapes must be identical, with no broadcasting; the result copies the left shape.
std::expected<TensorId, CompileError> Graph::binary(std::string_view name, OpKind kind, TensorId left, TensorId right) {
  if (left.value >= tensors.size() || right.value >= tensors.size())
    return graph_error(fill("{}: unknown input", name));
  if (tensors[left.value].shape != tensors[right.value].shape)
    return graph_error(fill("{}: binary shapes differ", name));
  const TensorId operands[] = {left, right};
  return op(name, std::move(kind), operands, tensors[left.value].shape);
}

std::expected<TensorId, CompileError> Graph::transpose(std::string_view name, TensorId input,
                                                       std::span<const std::size_t> permutation) {
  if (input.value >= tensors.size()) return graph_error(fill("{}: unknown input", name));
  const Shape& input_shape = tensors[input.value].shape;
  if (!is_permutation_of_rank(permutation, input_shape.size())) {
    return graph_error(fill("{}: invalid transpose permutation", name));
  }
  Shape result;
  result.reserve(permutation.size());
  // Result dimension d is input dimension permutation[d], so {1, 0} on [4, 8] gives [8, 4]. The
  // permutation is kept in the op kind for later checks.
  for (std::size_t entry : permutation) result.push_back(input_shape[entry]);
  const TensorId operands[] = {input};
  return op(name, OpKind::Transpose{std::vector<std::size_t>(permutation.begin(), permutation.end())}, operands,
            std::move(result));
}

std::expected<TensorId, CompileError> Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
  if (input.value >= tensors.size()) return graph_error(fill("{}: unknown input", name));
  const TensorId operands[] = {input};
  return op(name, OpKind::LayerNorm{epsilon}, operands, tensors[input.value].shape);
}

std::expected<TensorId, CompileError> Graph::softmax(std::string_view name, TensorId input, std::size_t axis) {
  if (input.value >= tensors.size()) return graph_error(fill("{}: unknown input", name));
  // The axis must be below the input rank, so axis 1 needs at least two dimensions.
  if (axis >= tensors[input.value].shape.size()) return graph_error(fill("{}: softmax axis out of range", name));
  const TensorId operands[] = {input};
  return op(name, OpKind::Softmax{axis}, operands, tensors[input.value].shape);
}

std::expected<TensorId, CompileError> Graph::gelu(std::string_view name, TensorId input) {
  if (input.value >= tensors.size()) return graph_error(fill("{}: unknown input", name));
  const TensorId operands[] = {input};
  return op(name, OpKind::Gelu{}, operands, tensors[input.value].shape);
}

// Out-of-range ids are ignored silently. A valid id is relabeled Output, whatever its kind was,
// and appended; marking a tensor twice appends it twice.
void Graph::mark_output(TensorId tensor) {
  if (tensor.value >= tensors.size()) return;
  tensors[tensor.value].kind = TensorKind::Output;
  outputs.push_back(tensor);
}

// Checks structure only and stops at the first problem. Each tensor id must equal its index, with
// a non-empty shape and no zero dimension. Each op must match its index, use known inputs, and own
// a known output whose producer is that op. At least one output must exist. Shape rules are left
// to check_operand_shapes.
std::expected<void, CompileError> Graph::validate() const {
  for (std::size_t index = 0; index < tensors.size(); ++index) {
    const Tensor& t = tensors[index];
    const bool has_zero_dimension = std::find(t.shape.begin(), t.shape.end(), 0) != t.shape.end();
    if (t.id.value != index || t.shape.empty() || has_zero_dimension) {
      return graph_error(fill("invalid tensor {}", t.name));
    }
  }
  const auto is_known = [&](TensorId id) { return id.value < tensors.size(); };
  for (std::size_t index = 0; index < ops.size(); ++index) {
    const Op& o = ops[index];
    // is_known(o.output) comes before tensors[o.output.value] in the && chain, so an out-of-range
    // output is never indexed.
    const bool well_formed = o.id.value == index && std::all_of(o.inputs.begin(), o.inputs.end(), is_known) &&
                             is_known(o.output) && tensors[o.output.value].producer == o.id;
    if (!well_formed) return graph_error(fill("invalid op {}", o.name));
  }
  if (outputs.empty()) return graph_error("graph has no outputs");
  // The fields are public, so an output may have been recorded without `mark_output`.
  for (TensorId output : outputs) {
    if (!is_known(output)) return graph_error(fill("invalid output {}", output.value));
  }
  return {};
}

namespace {

// The rank comparisons run first so input.shape[permutation[d]] stays in range, then each result
// dimension must equal the permuted input dimension.
bool transpose_fits(const OpKind::Transpose& kind, const Tensor& input, const Tensor& result) {
  if (kind.permutation.size() != result.shape.size() || input.shape.size() != result.shape.size()) return false;
  if (!is_permutation_of_rank(kind.permutation, result.shape.size())) return false;
  for (std::size_t d = 0; d < kind.permutation.size(); ++d) {
    if (input.shape[kind.permutation[d]] != result.shape[d]) return false;
  }
  return true;
}

// Add and Mul only compare element counts with the result, which is looser than the equal-shape
// rule of the builder.
bool operands_fit(const Graph& graph, const Op& op) {
  const Tensor& result = graph.tensors[op.output.value];
  std::vector<const Tensor*> in;
  for (TensorId input : op.inputs) in.push_back(&graph.tensors[input.value]);
  const auto same_elements = [&](std::size_t operands) {
    return in.size() == operands &&
           std::all_of(in.begin(), in.end(), [&](const Tensor* t) { return t->elements() == result.elements(); });
  };
  return std::visit(
      Overload{
          [&](const OpKind::MatMul&) {
            return in.size() == 2 && in[0]->shape.size() == 2 && in[1]->shape.size() == 2 &&
                   in[0]->shape[1] == in[1]->shape[0] && result.shape == Shape{in[0]->shape[0], in[1]->shape[1]};
          },
          [&](const OpKind::Add&) { return same_elements(2); },
          [&](const OpKind::Mul&) { return same_elements(2); },
          [&](const OpKind::Transpose& kind) { return in.size() == 1 && transpose_fits(kind, *in[0], result); },
          [&](const OpKind::Softmax& kind) {
            return in.size() == 1 && in[0]->shape == result.shape && kind.axis < result.shape.size();
          },
          [&](const auto&) { return same_elements(1); },
      },
      op.kind.value);
}

}  // namespace

std::expected<void, CompileError> check_operand_shapes(const Graph& graph, const Op& op) {
  if (operands_fit(graph, op)) return {};
  return graph_error(fill("operation {} does not fit the shapes of its operands", op.name));
}

// Always prints F32, whatever dtype is passed.
std::ostream& operator<<(std::ostream& out, DType) { return out << "F32"; }

std::ostream& operator<<(std::ostream& out, TensorKind kind) {
  switch (kind) {
    case TensorKind::Input:
      return out << "Input";
    case TensorKind::Weight:
      return out << "Weight";
    case TensorKind::Intermediate:
      return out << "Intermediate";
    case TensorKind::Output:
      return out << "Output";
  }
  // Reached only for a value outside the four named enumerators, such as one cast from an integer.
  return out << "TensorKind(?)";
}

// Producer prints as the op id, or none for tensors added without an op.
std::ostream& operator<<(std::ostream& out, const Tensor& tensor) {
  out << "Tensor { id: " << tensor.id.value << ", name: \"" << tensor.name << "\", dtype: " << tensor.dtype
      << ", shape: " << Bracketed{tensor.shape} << ", kind: " << tensor.kind << ", producer: ";
  if (tensor.producer) {
    out << tensor.producer->value;
  } else {
    out << "none";
  }
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const OpKind& kind) {
  std::visit(Overload{
                 [&](const OpKind::MatMul&) { out << "MatMul"; },
                 [&](const OpKind::Add&) { out << "Add"; },
                 [&](const OpKind::Mul&) { out << "Mul"; },
                 [&](const OpKind::Reshape& k) { out << "Reshape(" << Bracketed{k.shape} << ')'; },
                 [&](const OpKind::Transpose& k) { out << "Transpose(" << Bracketed{k.permutation} << ')'; },
                 [&](const OpKind::LayerNorm& k) { out << "LayerNorm(" << k.epsilon << ')'; },
                 [&](const OpKind::Softmax& k) { out << "Softmax(" << k.axis << ')'; },
                 [&](const OpKind::Gelu&) { out << "Gelu"; },
             },
             kind.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Op& op) {
  out << "Op { id: " << op.id.value << ", name: \"" << op.name << "\", kind: " << op.kind << ", inputs: [";
  for (std::size_t i = 0; i < op.inputs.size(); ++i) out << (i == 0 ? "" : ", ") << op.inputs[i].value;
  return out << "], output: " << op.output.value << " }";
}

// Prints tensors, then ops, each on its own indented line, and finally the output ids.
std::ostream& operator<<(std::ostream& out, const Graph& graph) {
  out << "Graph {";
  for (const Tensor& tensor : graph.tensors) out << "\n  " << tensor;
  for (const Op& op : graph.ops) out << "\n  " << op;
  out << "\n  outputs: [";
  for (std::size_t i = 0; i < graph.outputs.size(); ++i) out << (i == 0 ? "" : ", ") << graph.outputs[i].value;
  return out << "] }";
}

}  // namespace vek::compiler
