// The node-by-node translation. Every ONNX value becomes a `Value`: a graph tensor, a constant
// kept on the host until an operation reads it, or a model input not yet given a graph tensor.
// Constants and inputs turn into graph tensors only where an operation reads them, at the shape
// it reads them in (broadcast or reshaped), so that a constant used only as a shape, or folded
// into another, never becomes a weight.
#include "translate.hpp"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "broadcast.hpp"
#include "patterns.hpp"
#include "tensor_proto.hpp"
#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::onnx {
namespace {

using compiler::CompileError;
using compiler::OpKind;
using compiler::Shape;
using compiler::TensorId;
using ::onnx::AttributeProto;
using ::onnx::NodeProto;
using Status = std::expected<void, CompileError>;

// Default-domain operators that the node-by-node translation handles. is_translatable, the
// unsupported-operator message and supported_operators all read this list, so a new branch in
// translate() also needs its name here, or check_operators refuses the model first.
constexpr std::string_view kSupportedOperators[] = {
    "Add",    "Constant", "Div",     "Gelu",    "Gemm", "Identity", "LayerNormalization",
    "MatMul", "Mul",      "Reshape", "Softmax", "Sub",  "Transpose"};

// The graph's shape of ONNX dimensions: a scalar is a tensor of one element.
Shape graph_shape(const Shape& dimensions) { return dimensions.empty() ? Shape{1} : dimensions; }

// An empty domain and "ai.onnx" both name the default operator set.
bool is_default_domain(const NodeProto& node) { return node.domain().empty() || node.domain() == "ai.onnx"; }

// A tensor held on the host. Exactly one of values and integers is filled, chosen by bind_constant
// from the TensorData alternative, and integral marks the integer case.
struct Constant {
  std::string name;
  Shape dimensions;
  std::vector<float> values;           // of a float constant
  std::vector<std::int64_t> integers;  // of an integer constant (a shape)
  bool integral = false;
};

// What index counts depends on kind: a graph tensor id for Tensor, a position in constants_ for
// Constant, in result_.inputs for Input, and in unreadable_ for Unreadable. dimensions are ONNX
// dimensions, empty for a scalar; graph_shape turns them into [1] only when a graph tensor is
// made.
struct Value {
  // An input of another element type than float, or without a size, is `Unreadable`: reading it is
  // an error, unless a Reshape reads it as its shape (which must be a constant).
  enum class Kind { Tensor, Constant, Input, Unreadable };
  Kind kind = Kind::Tensor;
  std::size_t index = 0;  // graph tensor id, constant index, model input index or reason
  Shape dimensions;
};

// Linear search in attribute order; the first attribute with the name wins.
const AttributeProto* find_attribute(const NodeProto& node, std::string_view name) {
  for (const AttributeProto& attribute : node.attribute()) {
    if (attribute.name() == name) return &attribute;
  }
  return nullptr;
}

// An absent attribute yields `otherwise`, so ONNX defaults are passed by each caller.
std::int64_t int_attribute(const NodeProto& node, std::string_view name, std::int64_t otherwise) {
  const AttributeProto* attribute = find_attribute(node, name);
  return attribute ? attribute->i() : otherwise;
}

float float_attribute(const NodeProto& node, std::string_view name, float otherwise) {
  const AttributeProto* attribute = find_attribute(node, name);
  return attribute ? attribute->f() : otherwise;
}

// An axis in [-rank, rank) as an index below `rank`, or nothing when outside.
std::optional<std::size_t> normalized_axis(std::int64_t axis, std::size_t rank) {
  // For rank 3: -1 gives 2, -3 gives 0, and 3 or -4 give nothing. For rank 0 every axis is out of
  // range.
  const auto signed_rank = static_cast<std::int64_t>(rank);
  if (axis < -signed_rank || axis >= signed_rank) return std::nullopt;
  return static_cast<std::size_t>(axis < 0 ? axis + signed_rank : axis);
}

// An empty span gives 1, so the rows before axis 0 count as one row.
std::size_t product(std::span<const std::size_t> dimensions) {
  return std::accumulate(dimensions.begin(), dimensions.end(), std::size_t{1}, std::multiplies<>());
}

// The values of a float constant, transposed by `permutation`.
std::vector<float> transposed_values(const Constant& constant, const std::vector<std::size_t>& permutation,
                                     const Shape& result) {
  // Row-major strides of the source: for [2, 3] they are [3, 1].
  const Shape& source = constant.dimensions;
  std::vector<std::size_t> strides(source.size(), 1);
  for (std::size_t d = source.size(); d-- > 1;) strides[d - 1] = strides[d] * source[d];
  std::vector<float> values(constant.values.size());
  std::vector<std::size_t> position(result.size(), 0);
  for (float& value : values) {
    std::size_t offset = 0;
    // Result dimension d came from source dimension permutation[d], so it steps by that
    // dimension's stride. For [2, 3] with permutation {1, 0}, result position (i, j) reads source
    // offset i + 3j.
    for (std::size_t d = 0; d < result.size(); ++d) offset += position[d] * strides[permutation[d]];
    value = constant.values[offset];
    // Advances position like an odometer, with the last dimension fastest, matching the row-major
    // order of `values`.
    for (std::size_t d = result.size(); d-- > 0;) {
      if (++position[d] < result[d]) break;
      position[d] = 0;
    }
  }
  return values;
}

// Unnamed nodes are named by their position in the graph.
std::string describe(const NodeProto& node, std::size_t index) {
  if (!node.name().empty()) return concat("node '", node.name(), "' (", node.op_type(), ")");
  return concat("node ", index, " (", node.op_type(), ")");
}

// If the default domain is listed more than once, the last entry wins. 0 means the model imports
// no default opset.
std::int64_t default_opset(const ::onnx::ModelProto& model) {
  std::int64_t opset = 0;
  for (const auto& entry : model.opset_import()) {
    if (entry.domain().empty() || entry.domain() == "ai.onnx") opset = entry.version();
  }
  return opset;
}

// Outside the default domain, only com.microsoft Gelu is accepted; translate() sends it to the
// same gelu() as the standard one.
bool is_translatable(const NodeProto& node) {
  if (!is_default_domain(node)) return node.domain() == "com.microsoft" && node.op_type() == "Gelu";
  return std::find(std::begin(kSupportedOperators), std::end(kSupportedOperators), node.op_type()) !=
         std::end(kSupportedOperators);
}

// The message lists every supported operator along with the decomposed patterns, so the reader
// sees what the model could use instead.
Status unsupported(const NodeProto& node, std::size_t index, std::int64_t opset) {
  std::string taken;
  for (std::string_view name : kSupportedOperators) taken += concat(taken.empty() ? "" : ", ", name);
  const std::string domain = node.domain().empty() ? "ai.onnx" : node.domain();
  const std::string model_opset = opset == 0 ? "no default opset" : concat("opset ", opset);
  return import_error(describe(node, index), " of domain ", domain, " in a model of ", model_opset,
                      ": operator not supported; vek takes ", taken,
                      ", and layer normalization and GeLU written out of ReduceMean, Sub, Pow, Add, Sqrt, Div "
                      "and Erf, Mul");
}

// The value of a float initializer or Constant node holding one element.
std::optional<float> scalar_in(const ::onnx::GraphProto& graph, std::string_view name) {
  // An initializer takes precedence; if more than one has the name, the last one wins. Constant
  // nodes are searched only when no initializer matched.
  const ::onnx::TensorProto* tensor = nullptr;
  for (const auto& initializer : graph.initializer()) {
    if (initializer.name() == name) tensor = &initializer;
  }
  for (const NodeProto& node : graph.node()) {
    // Once a tensor is found, every remaining node is skipped, so only the first matching Constant
    // node counts.
    if (tensor || node.op_type() != "Constant" || node.output_size() != 1 || node.output(0) != name) continue;
    if (node.attribute_size() != 1) return std::nullopt;
    const AttributeProto& attribute = node.attribute(0);
    // value_float holds its scalar directly and needs no tensor decoding.
    if (attribute.name() == "value_float") return attribute.f();
    if (attribute.name() == "value") tensor = &attribute.t();
  }
  if (!tensor || tensor->data_type() != ::onnx::TensorProto::FLOAT) return std::nullopt;
  // The 64-byte limit lets only up to 16 float elements through the dimension check, so a large
  // tensor is refused before its values are copied. Any read error yields nothing, not an error.
  auto data = tensor_values(*tensor, name, 64);
  if (!data) return std::nullopt;
  // The data type was checked to be FLOAT above, so the float alternative is present.
  const auto& values = std::get<std::vector<float>>(data->values);
  if (values.size() != 1) return std::nullopt;
  return values.front();
}

Fusions fusions_in(const ::onnx::GraphProto& graph,
                   const std::function<std::optional<std::size_t>(std::string_view)>& rank) {
  // Scalars are looked up in the graph's own initializers and Constant nodes. bind_initializers
  // later clears initializer data, so this must run before it.
  return find_fusions(
      graph, [&graph](std::string_view name) { return scalar_in(graph, name); }, rank);
}

class Translator {
 public:
  // Holds references to the model and the options, which must outlive the translator. The model's
  // initializer data is cleared while running.
  Translator(::onnx::ModelProto& model, const ImportOptions& options)
      : model_proto_(model), graph_proto_(*model.mutable_graph()), options_(options) {}

  // Rvalue-qualified because the result is moved out: each Translator runs once.
  std::expected<ImportedModel, CompileError> run() && {
    result_.opset = default_opset(model_proto_);
    // Inferred shapes must be collected before fusions are searched, because the rank callback
    // below reads inferred_.
    collect_inferred_shapes();
    // The patterns are found on the model's own constants, before their data moves out of it.
    fusions_ = fusions_in(graph_proto_, [this](std::string_view name) -> std::optional<std::size_t> {
      auto found = inferred_.find(std::string(name));
      if (found == inferred_.end()) return std::nullopt;
      return found->second.size();
    });
    // Initializers are bound before model inputs, because bind_model_inputs skips any input whose
    // name is already a value.
    VEK_RETURN_IF_ERROR(bind_initializers());
    VEK_RETURN_IF_ERROR(bind_model_inputs());
    for (int n = 0; n < graph_proto_.node_size(); ++n) {
      // current_ identifies the node in every error message that node_error builds.
      current_ = static_cast<std::size_t>(n);
      VEK_RETURN_IF_ERROR(translate_position(current_));
    }
    VEK_RETURN_IF_ERROR(bind_model_outputs());
    // The finished graph is checked as a whole before being returned.
    VEK_RETURN_IF_ERROR(result_.graph.validate());
    return std::move(result_);
  }

 private:
  // ---- Setting up ----

  // The dimensions shape inference gives each value, where it knows all of them.
  void collect_inferred_shapes() {
    // Keeps a shape only if every dimension is a known, non-negative value; one symbolic or
    // missing dimension drops the whole entry.
    auto collect = [&](const ::onnx::ValueInfoProto& info) {
      if (!info.type().has_tensor_type() || !info.type().tensor_type().has_shape()) return;
      Shape dimensions;
      for (const auto& dimension : info.type().tensor_type().shape().dim()) {
        if (!dimension.has_dim_value() || dimension.dim_value() < 0) return;
        dimensions.push_back(static_cast<std::size_t>(dimension.dim_value()));
      }
      // A later entry with the same name overwrites an earlier one, so an output's shape replaces
      // a value_info one.
      inferred_[info.name()] = std::move(dimensions);
    };
    for (const auto& info : graph_proto_.value_info()) collect(info);
    for (const auto& info : graph_proto_.output()) collect(info);
  }

  Status bind_initializers() {
    for (int i = 0; i < graph_proto_.initializer_size(); ++i) {
      ::onnx::TensorProto& tensor = *graph_proto_.mutable_initializer(i);
      // Only initializers have been bound so far, so a name already present means a duplicate
      // initializer.
      if (values_.contains(tensor.name())) return import_error("initializer '", tensor.name(), "' is defined twice");
      VEK_ASSIGN_OR_RETURN(auto data, tensor_values(tensor, concat("initializer '", tensor.name(), "'"), options_.max_tensor_bytes));
      if (auto bound = bind_constant(tensor.name(), std::move(data)); !bound) return bound;
      // The values now live in the constant: release the model's copy.
      tensor.clear_raw_data();
      tensor.clear_float_data();
    }
    // Sparse initializers are rejected only after every dense one has been bound, and the error
    // names the first of them.
    if (graph_proto_.sparse_initializer_size() > 0) {
      return import_error("sparse initializer '", graph_proto_.sparse_initializer(0).values().name(),
                          "' is not supported");
    }
    return {};
  }

  // Writes values_ directly, without bind's inferred-shape and size checks. constant_node re-binds
  // through bind to get those checks.
  Status bind_constant(const std::string& name, TensorData data) {
    Constant constant{.name = name, .dimensions = std::move(data.shape), .values = {}, .integers = {}};
    if (auto* floats = std::get_if<std::vector<float>>(&data.values)) {
      constant.values = std::move(*floats);
    } else {
      constant.integers = std::move(std::get<std::vector<std::int64_t>>(data.values));
      constant.integral = true;
    }
    values_[name] = add_constant(std::move(constant));
    return {};
  }

  Status bind_model_inputs() {
    for (const auto& input : graph_proto_.input()) {
      if (values_.contains(input.name())) continue;  // an initializer listed as an input, as older models do
      // A value fixed at import becomes a constant, so Reshape can read it as a shape and
      // arithmetic on it folds on the host.
      if (auto fixed = options_.input_values.find(input.name()); fixed != options_.input_values.end()) {
        if (auto bound = bind_fixed_input(input, fixed->second); !bound) return bound;
        continue;
      }
      auto dimensions = input_dimensions(input);
      if (!dimensions) {
        // An input that cannot be read is not an error here. Its reason is stored and returned
        // only when a node reads it, so Reshape can still take it as its shape operand with
        // any_kind.
        values_[input.name()] = Value{Value::Kind::Unreadable, unreadable_.size(), {}};
        unreadable_.push_back(dimensions.error());
        continue;
      }
      values_[input.name()] = Value{Value::Kind::Input, result_.inputs.size(), *dimensions};
      // The ModelInput starts with no graph tensors; input_operand adds one for each shape the
      // input is read in.
      result_.inputs.push_back(ModelInput{input.name(), std::move(*dimensions), {}});
    }
    // Runs after every input has been bound, so a name that is neither an input nor an initializer
    // is reported.
    for (const auto& [name, data] : options_.input_values) {
      if (!values_.contains(name)) return import_error("input_values names '", name, "', which is no model input");
    }
    return {};
  }

  Status bind_fixed_input(const ::onnx::ValueInfoProto& input, const TensorData& data) {
    // fits runs first, so element_count below cannot overflow.
    if (!fits(data.shape, options_.max_tensor_bytes)) {
      return import_error("input '", input.name(), "': the value given has too many elements");
    }
    const std::size_t count = std::visit([](const auto& values) { return values.size(); }, data.values);
    if (count != element_count(data.shape)) {
      return import_error("input '", input.name(), "': the value given has ", count, " elements, its shape ",
                          Dimensions{data.shape}, " holds ", element_count(data.shape));
    }
    // bind_constant takes TensorData by value, so the caller's options keep their copy of the
    // data.
    return bind_constant(input.name(), data);
  }

  // The dimensions of a float model input, all known (import has written the caller's sizes into
  // the model before shape inference).
  std::expected<Shape, CompileError> input_dimensions(const ::onnx::ValueInfoProto& input) const {
    // A scalar input (no dimensions) is accepted. Any symbolic, missing or zero dimension is
    // refused, because graph tensors cannot be empty or unsized.
    const auto& type = input.type();
    if (!type.has_tensor_type()) return import_error("input '", input.name(), "' is not a tensor");
    if (type.tensor_type().elem_type() != ::onnx::TensorProto::FLOAT) {
      return import_error("input '", input.name(), "' has element type ",
                          element_type_name(type.tensor_type().elem_type()),
                          "; vek takes FLOAT inputs (fix other inputs at import with input_values)");
    }
    Shape dimensions;
    for (const auto& dimension : type.tensor_type().shape().dim()) {
      if (!dimension.has_dim_value() || dimension.dim_value() <= 0) {
        return import_error("input '", input.name(), "' needs its size");
      }
      dimensions.push_back(static_cast<std::size_t>(dimension.dim_value()));
    }
    return dimensions;
  }

  // ---- Nodes ----

  Status translate_position(std::size_t index) {
    // Every node of a fusion maps to the same entry. The whole pattern is emitted once, at its
    // last node, when its input has already been bound.
    if (const auto fusion = fusions_.fusion_of_node[index]) {
      const Fusion& found = fusions_.found[*fusion];
      // Earlier nodes of the pattern emit nothing and bind no output. Pattern matching guarantees
      // that nothing outside the pattern reads those values.
      if (found.last != index) return {};
      return translate_fusion(found);
    }
    return translate(graph_proto_.node(static_cast<int>(index)));
  }

  Status translate(const NodeProto& node) {
    const std::string& type = node.op_type();
    if (!is_default_domain(node)) {
      if (node.domain() == "com.microsoft" && type == "Gelu") return gelu(node);
      return unsupported(node, current_, result_.opset);
    }
    if (type == "MatMul") return matmul(node);
    if (type == "Gemm") return gemm(node);
    if (type == "Add" || type == "Mul") return add_or_mul(node);
    if (type == "Sub") return sub(node);
    if (type == "Div") return div(node);
    if (type == "Transpose") return transpose(node);
    if (type == "Reshape") return reshape(node);
    if (type == "LayerNormalization") return layer_normalization(node);
    if (type == "Softmax") return softmax(node);
    if (type == "Gelu") return gelu(node);
    if (type == "Identity") return identity(node);
    if (type == "Constant") return constant_node(node);
    return unsupported(node, current_, result_.opset);
  }

  template <class... Parts>
  std::unexpected<CompileError> node_error(const NodeProto& node, const Parts&... parts) const {
    return import_error(describe(node, current_), ": ", parts...);
  }

  // ---- Values ----

  // The value input `index` of `node` reads; an unreadable input is an error unless `any_kind`.
  std::expected<Value, CompileError> input(const NodeProto& node, int index, bool any_kind = false) const {
    // Nodes are translated in file order, so a name not yet in values_ means the graph is not
    // topologically sorted or reads an undefined value.
    if (index >= node.input_size() || node.input(index).empty()) {
      return node_error(node, "input ", index, " is missing");
    }
    auto found = values_.find(node.input(index));
    if (found == values_.end()) {
      return node_error(node, "reads '", node.input(index), "', which no earlier node computes");
    }
    // Unreadable inputs return their stored reason unless the caller accepts any kind.
    if (found->second.kind == Value::Kind::Unreadable && !any_kind) {
      return std::unexpected(unreadable_[found->second.index]);
    }
    return found->second;
  }

  bool has_input(const NodeProto& node, int index) const {
    return index < node.input_size() && !node.input(index).empty();
  }

  // A pointer into constants_; any push_back to constants_ can invalidate it, so it must not be
  // held across add_constant.
  const Constant* constant_of(const Value& value) const {
    return value.kind == Value::Kind::Constant ? &constants_[value.index] : nullptr;
  }

  // The float constant `value` is, or an error naming `role` when it is none.
  std::expected<const Constant*, CompileError> float_constant(const NodeProto& node, const Value& value) const {
    // A value that is not a constant yields nullptr, not an error, so callers test constant_of
    // before using the result.
    const Constant* constant = constant_of(value);
    if (constant && constant->integral) return node_error(node, "'", constant->name, "' is not float data");
    return constant;
  }

  Value add_constant(Constant constant) {
    // The index is the size before the push, which is the new element's position.
    Value value{Value::Kind::Constant, constants_.size(), constant.dimensions};
    constants_.push_back(std::move(constant));
    return value;
  }

  // A float constant of `dimensions` holding `values`.
  Value new_constant(std::string name, Shape dimensions, std::vector<float> values) {
    // The two empty braces are the integer list and integral=false, marking float data.
    return add_constant(Constant{std::move(name), std::move(dimensions), std::move(values), {}, false});
  }

  // Binds output `index` of `node` to `value`, checking its dimensions against ONNX's inference.
  Status bind(const NodeProto& node, int index, Value value) {
    // An output that is absent or has an empty name is not bound; the value is dropped.
    if (index >= node.output_size() || node.output(index).empty()) return {};
    const std::string& name = node.output(index);
    // Any disagreement with ONNX shape inference is an error, even when the inferred shape would
    // also be valid here.
    if (auto inferred = inferred_.find(name); inferred != inferred_.end() && inferred->second != value.dimensions) {
      return node_error(node, "output '", name, "' has dimensions ", Dimensions{value.dimensions}, " here and ",
                        Dimensions{inferred->second}, " by ONNX shape inference");
    }
    // Checked here so that no value bound to a name can exceed the tensor size limit.
    if (!fits(value.dimensions, options_.max_tensor_bytes)) {
      return node_error(node, "output '", name, "' of dimensions ", Dimensions{value.dimensions}, " is too large");
    }
    values_[name] = std::move(value);
    return {};
  }

  // Names are unique across the graph: a second "w" becomes "w#1", a third "w#2".
  std::string fresh_name(std::string_view base) {
    std::string name(base);
    for (std::size_t suffix = 1; !names_.insert(name).second; ++suffix) name = concat(base, '#', suffix);
    return name;
  }

  // A graph tensor holding `value` in `dimensions`: the same elements reshaped, or broadcast from
  // the value's dimensions (constants and model inputs only).
  std::expected<TensorId, CompileError> operand(const NodeProto& node, const Value& value, const Shape& dimensions) {
    // Scalar dimensions become [1] for the graph.
    const Shape shape = graph_shape(dimensions);
    if (!fits(shape, options_.max_tensor_bytes)) {
      return node_error(node, "an operand of dimensions ", Dimensions{dimensions}, " is too large");
    }
    // Equal element counts mean a reshape, and anything else must broadcast. [6] read as [2, 3] is
    // reshaped, [3] read as [2, 3] is broadcast, and [4] read as [2, 3] fails.
    const bool same_elements = element_count(graph_shape(value.dimensions)) == element_count(shape);
    if (!same_elements && !broadcasts_to(value.dimensions, dimensions)) {
      return node_error(node, "an operand of dimensions ", Dimensions{value.dimensions}, " does not broadcast to ",
                        Dimensions{dimensions});
    }
    switch (value.kind) {
      case Value::Kind::Tensor:
        return tensor_operand(node, TensorId{value.index}, shape, same_elements);
      case Value::Kind::Constant:
        return constant_operand(node, value.index, shape, same_elements);
      case Value::Kind::Input:
        return input_operand(value.index, shape);
      case Value::Kind::Unreadable:
        return std::unexpected(unreadable_[value.index]);
    }
    // Reached only if kind holds a value outside the four enumerators.
    return node_error(node, "unknown value");
  }

  std::expected<TensorId, CompileError> tensor_operand(const NodeProto& node, TensorId tensor, const Shape& shape,
                                                       bool same_elements) {
    const compiler::Tensor& held = result_.graph.tensors[tensor.value];
    // A tensor already in the asked shape is used as it is, with no operation added.
    if (held.shape == shape) return tensor;
    if (!same_elements) {
      return node_error(node, "'", held.name, "' would need broadcasting from ", Dimensions{held.shape}, " to ",
                        Dimensions{shape}, "; vek broadcasts only constants and model inputs");
    }
    const TensorId operands[] = {tensor};
    // A computed tensor with the same elements in a new shape gets a Reshape operation named after
    // it.
    auto reshaped = result_.graph.op(fresh_name(held.name + "/reshaped"), OpKind::Reshape{shape}, operands, shape);
    if (!reshaped) return node_error(node, compiler::to_string(reshaped.error()));
    return *reshaped;
  }

  std::expected<TensorId, CompileError> constant_operand(const NodeProto& node, std::size_t index, const Shape& shape,
                                                         bool same_elements) {
    const auto key = std::pair{index, shape};
    // One weight is made per constant and shape, and later reads at that shape reuse it; a
    // constant read in two shapes becomes two weights.
    if (auto found = constant_tensors_.find(key); found != constant_tensors_.end()) return found->second;
    const Constant& constant = constants_[index];
    if (constant.integral) return node_error(node, "'", constant.name, "' is not float data");
    // A constant with no elements has nothing to expand or store as a weight.
    if (element_count(constant.dimensions) == 0) return node_error(node, "'", constant.name, "' holds no elements");
    const TensorId tensor = result_.graph.weight(fresh_name(constant.name), shape);
    // Broadcasting copies values out to the full shape on the host. When the element counts are
    // equal the values are copied as they are.
    result_.weights[tensor] = same_elements ? constant.values : expand(constant.values, constant.dimensions, shape);
    constant_tensors_.emplace(key, tensor);
    return tensor;
  }

  std::expected<TensorId, CompileError> input_operand(std::size_t index, const Shape& shape) {
    const auto key = std::pair{index, shape};
    if (auto found = input_tensors_.find(key); found != input_tensors_.end()) return found->second;
    ModelInput& input = result_.inputs[index];
    // Each shape an input is read in becomes its own graph input, listed in the ModelInput's
    // tensors, so every one of them is fed the input's data.
    const TensorId tensor = result_.graph.input(fresh_name(input.name), shape);
    input.tensors.push_back(tensor);
    input_tensors_.emplace(key, tensor);
    return tensor;
  }

  // A graph operation on operands already in the right shapes.
  std::expected<Value, CompileError> emit(const NodeProto& node, std::string_view name, OpKind kind,
                                          std::initializer_list<TensorId> operands, Shape dimensions) {
    // The graph gets graph_shape's dimensions, while the returned Value keeps the ONNX dimensions,
    // empty for a scalar.
    auto tensor = result_.graph.op(fresh_name(name), std::move(kind), std::span(operands.begin(), operands.size()),
                                   graph_shape(dimensions));
    if (!tensor) return node_error(node, compiler::to_string(tensor.error()));
    return Value{Value::Kind::Tensor, tensor->value, std::move(dimensions)};
  }

  // a (op) b element-wise at `dimensions`, both operands brought to them.
  std::expected<Value, CompileError> elementwise(const NodeProto& node, std::string_view name, OpKind kind,
                                                 const Value& left, const Value& right, const Shape& dimensions) {
    // Both operands are brought to the result dimensions first: broadcast for constants and
    // inputs, reshaped for computed tensors of the same element count.
    VEK_ASSIGN_OR_RETURN(auto a, operand(node, left, dimensions));
    VEK_ASSIGN_OR_RETURN(auto b, operand(node, right, dimensions));
    return emit(node, name, std::move(kind), {a, b}, dimensions);
  }

  // Two float constants combined element by element on the host.
  template <class Combine>
  std::expected<Value, CompileError> fold(const NodeProto& node, const Value& left, const Value& right,
                                          const Shape& dimensions, Combine combine) {
    // Both constants are expanded to the result dimensions, so [3] and [2, 3] each become 6 values
    // before combining.
    VEK_ASSIGN_OR_RETURN(auto a, float_constant(node, left));
    VEK_ASSIGN_OR_RETURN(auto b, float_constant(node, right));
    std::vector<float> values = expand(a->values, a->dimensions, dimensions);
    const std::vector<float> others = expand(b->values, b->dimensions, dimensions);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = combine(values[i], others[i]);
    // The folded constant is named after the node's output.
    return new_constant(node.output(0), dimensions, std::move(values));
  }

  // A float constant with every value mapped.
  template <class Map>
  std::expected<Value, CompileError> mapped(const NodeProto& node, const Value& value, std::string_view suffix,
                                            Map map) {
    VEK_ASSIGN_OR_RETURN(auto constant, float_constant(node, value));
    // Copies the values, so the original constant stays available to other readers.
    std::vector<float> values = constant->values;
    for (float& element : values) element = map(element);
    return new_constant(constant->name + std::string(suffix), constant->dimensions, std::move(values));
  }

  // Allocates element_count(dimensions) values, so its operand always has the same element count
  // as the result and needs no broadcasting.
  Value filled(std::string name, const Shape& dimensions, float fill) {
    return new_constant(std::move(name), dimensions, std::vector<float>(element_count(dimensions), fill));
  }

  std::expected<Shape, CompileError> broadcast_dimensions(const NodeProto& node, const Value& a, const Value& b) const {
    // A nullopt from broadcast_shape means the two shapes are incompatible.
    auto dimensions = broadcast_shape(a.dimensions, b.dimensions);
    if (!dimensions) {
      return node_error(node, "operands of dimensions ", Dimensions{a.dimensions}, " and ", Dimensions{b.dimensions},
                        " do not broadcast");
    }
    return *dimensions;
  }

  // `value` with its dimensions permuted: on the host for a constant, else a transpose.
  std::expected<Value, CompileError> transposed(const NodeProto& node, const Value& value,
                                                const std::vector<std::size_t>& permutation, std::string_view name) {
    Shape dimensions;
    for (std::size_t entry : permutation) {
      // Each entry must name an existing dimension; the result dimensions follow the permutation's
      // order.
      if (entry >= value.dimensions.size()) return node_error(node, "invalid permutation");
      dimensions.push_back(value.dimensions[entry]);
    }
    // A float constant is transposed on the host. Integer constants fall through to the graph
    // path, where operand refuses them.
    if (const Constant* constant = constant_of(value); constant && !constant->integral) {
      return new_constant(std::string(name), dimensions, transposed_values(*constant, permutation, dimensions));
    }
    // A scalar has nothing to permute and is returned as it is.
    if (value.dimensions.empty()) return value;
    VEK_ASSIGN_OR_RETURN(auto source, operand(node, value, value.dimensions));
    auto tensor = result_.graph.transpose(fresh_name(name), source, permutation);
    if (!tensor) return node_error(node, compiler::to_string(tensor.error()));
    return Value{Value::Kind::Tensor, tensor->value, std::move(dimensions)};
  }

  // `value` in `dimensions` of the same element count: a constant or input as it is, a computed
  // tensor through a reshape.
  std::expected<Value, CompileError> reshaped(const NodeProto& node, const Value& value, Shape dimensions) {
    // Same dimensions give the value unchanged. A constant gets a new constants_ entry holding a
    // copy of its values in the new dimensions, and anything else goes through operand, which
    // turns a model input into a graph input at that shape.
    if (value.dimensions == dimensions) return value;
    if (element_count(value.dimensions) != element_count(dimensions)) {
      return node_error(node, "cannot reshape ", Dimensions{value.dimensions}, " to ", Dimensions{dimensions});
    }
    if (const Constant* constant = constant_of(value)) {
      Constant copy = *constant;
      copy.dimensions = std::move(dimensions);
      return add_constant(std::move(copy));
    }
    VEK_ASSIGN_OR_RETURN(auto tensor, operand(node, value, dimensions));
    return Value{Value::Kind::Tensor, tensor.value, std::move(dimensions)};
  }

  // ---- Operators ----

  // [.., m, k] x [.., k, n] with every leading dimension 1; a one-dimensional operand is a row
  // (left) or a column (right) whose dimension the result drops, as numpy does.
  Status matmul(const NodeProto& node) {
    // Handles 1-D and 2-D operands as well as higher ranks whose leading dimensions are all 1.
    VEK_ASSIGN_OR_RETURN(auto left, input(node, 0));
    VEK_ASSIGN_OR_RETURN(auto right, input(node, 1));
    const Shape& a = left.dimensions;
    const Shape& b = right.dimensions;
    const auto leading_ones = [](const Shape& s) {
      // Called only for operands of more than two dimensions, so s.end() - 2 is valid.
      return std::all_of(s.begin(), s.end() - 2, [](auto d) { return d == 1; });
    };
    if (a.empty() || b.empty() || (a.size() > 2 && !leading_ones(a)) || (b.size() > 2 && !leading_ones(b))) {
      return node_error(node, "matrix product of ", Dimensions{a}, " and ", Dimensions{b},
                        " is batched; vek multiplies two-dimensional matrices (leading dimensions of 1)");
    }
    // A 1-D left operand is a single row (m = 1), and a 1-D right operand a single column (n = 1).
    const std::size_t m = a.size() == 1 ? 1 : a[a.size() - 2];
    const std::size_t k = a.back();
    const std::size_t n = b.size() == 1 ? 1 : b.back();
    if ((b.size() == 1 ? b[0] : b[b.size() - 2]) != k) {
      return node_error(node, "inner dimensions of ", Dimensions{a}, " and ", Dimensions{b}, " differ");
    }
    // Leading dimensions of 1 fill the larger rank minus 2. For [1, 2, 3] × [3]: m = 2, k = 3, n =
    // 1, and the result is [1, 2], with the column dimension dropped; the [2, 1] product is
    // reshaped to it.
    Shape result(std::max<std::size_t>(std::max(a.size(), b.size()), 2) - 2, 1);
    if (a.size() > 1) result.push_back(m);
    if (b.size() > 1) result.push_back(n);
    auto product = matrix_product(node, left, {m, k}, right, {k, n}, node.output(0));
    if (!product) return std::unexpected(product.error());
    VEK_ASSIGN_OR_RETURN(auto shaped, reshaped(node, *product, result));
    return bind(node, 0, std::move(shaped));
  }

  // left (as [m, k]) x right (as [k, n]) -> [m, n].
  std::expected<Value, CompileError> matrix_product(const NodeProto& node, const Value& left, Shape left_shape,
                                                    const Value& right, Shape right_shape, std::string_view name) {
    // Both operands are read in their 2-D forms, so a model input or constant of shape [1, m, k]
    // is fed directly at [m, k].
    VEK_ASSIGN_OR_RETURN(auto a, operand(node, left, left_shape));
    VEK_ASSIGN_OR_RETURN(auto b, operand(node, right, right_shape));
    auto tensor = result_.graph.matmul(fresh_name(concat(name, "/matmul")), a, b);
    if (!tensor) return node_error(node, compiler::to_string(tensor.error()));
    return Value{Value::Kind::Tensor, tensor->value, Shape{left_shape[0], right_shape[1]}};
  }

  // alpha · A' B' + beta · C, the transposes and scales folded into constant operands where they
  // can be.
  Status gemm(const NodeProto& node) {
    // a and b stay as expected values, because transposed and mapped may replace them with errors
    // that are checked after each step.
    auto a = input(node, 0);
    if (!a) return std::unexpected(a.error());
    auto b = input(node, 1);
    if (!b) return std::unexpected(b.error());
    if (a->dimensions.size() != 2 || b->dimensions.size() != 2) return node_error(node, "operands are not matrices");
    const std::string& name = node.output(0);
    const std::vector<std::size_t> swap = {1, 0};
    if (int_attribute(node, "transA", 0) != 0) a = transposed(node, *a, swap, name + "/a_transposed");
    if (!a) return std::unexpected(a.error());
    if (int_attribute(node, "transB", 0) != 0) b = transposed(node, *b, swap, name + "/b_transposed");
    if (!b) return std::unexpected(b.error());
    const float alpha = float_attribute(node, "alpha", 1.0f);
    const float beta = float_attribute(node, "beta", 1.0f);
    // The result dimensions are taken after any transpose, so for transA the rows are A's columns.
    const Shape dimensions = {a->dimensions[0], b->dimensions[1]};
    // alpha is folded into a constant operand when there is one, b first; otherwise a Mul by a
    // filled constant follows the product. alpha = 1 needs nothing.
    bool alpha_applied = alpha == 1.0f;
    const auto scale = [alpha](float value) { return value * alpha; };
    if (!alpha_applied && constant_of(*b)) {
      b = mapped(node, *b, "/scaled", scale);
      alpha_applied = true;
    } else if (!alpha_applied && constant_of(*a)) {
      a = mapped(node, *a, "/scaled", scale);
      alpha_applied = true;
    }
    if (!a) return std::unexpected(a.error());
    if (!b) return std::unexpected(b.error());
    auto result = matrix_product(node, *a, a->dimensions, *b, b->dimensions, name);
    if (result && !alpha_applied) {
      result = elementwise(node, name + "/alpha", OpKind::Mul{}, *result, filled(name + "/alpha", dimensions, alpha),
                           dimensions);
    }
    // With beta = 0 or no C input, the bias is skipped and C is never read.
    if (result && has_input(node, 2) && beta != 0.0f) result = add_bias(node, *result, beta, dimensions);
    if (!result) return std::unexpected(result.error());
    return bind(node, 0, std::move(*result));
  }

  std::expected<Value, CompileError> add_bias(const NodeProto& node, const Value& product, float beta,
                                              const Shape& dimensions) {
    auto c = input(node, 2);
    if (!c) return std::unexpected(c.error());
    const std::string& name = node.output(0);
    // beta is folded into a constant C on the host; otherwise C is multiplied by a filled
    // constant.
    if (beta != 1.0f && constant_of(*c)) {
      c = mapped(node, *c, "/scaled", [beta](float value) { return value * beta; });
    } else if (beta != 1.0f) {
      c = elementwise(node, name + "/beta", OpKind::Mul{}, *c, filled(name + "/beta", dimensions, beta), dimensions);
    }
    if (!c) return std::unexpected(c.error());
    // C is brought to the product's dimensions by elementwise, so only a constant or input C can
    // broadcast.
    return elementwise(node, name, OpKind::Add{}, product, *c, dimensions);
  }

  Status add_or_mul(const NodeProto& node) {
    VEK_ASSIGN_OR_RETURN(auto a, input(node, 0));
    VEK_ASSIGN_OR_RETURN(auto b, input(node, 1));
    VEK_ASSIGN_OR_RETURN(auto dimensions, broadcast_dimensions(node, a, b));
    const bool is_add = node.op_type() == "Add";
    // Two constants fold on the host into a new constant, so no graph operation or weight is made
    // for them.
    std::expected<Value, CompileError> result =
        constant_of(a) && constant_of(b)
            ? (is_add ? fold(node, a, b, dimensions, std::plus<float>())
                      : fold(node, a, b, dimensions, std::multiplies<float>()))
            : elementwise(node, node.output(0), is_add ? OpKind{OpKind::Add{}} : OpKind{OpKind::Mul{}}, a, b,
                          dimensions);
    if (!result) return std::unexpected(result.error());
    return bind(node, 0, std::move(*result));
  }

  // a − b: a sum with the negated constant, or with b multiplied by −1.
  Status sub(const NodeProto& node) {
    VEK_ASSIGN_OR_RETURN(auto a, input(node, 0));
    VEK_ASSIGN_OR_RETURN(auto b, input(node, 1));
    VEK_ASSIGN_OR_RETURN(auto dimensions, broadcast_dimensions(node, a, b));
    std::expected<Value, CompileError> result;
    if (constant_of(a) && constant_of(b)) {
      result = fold(node, a, b, dimensions, std::minus<float>());
    } else {
      // A constant b is negated on the host. Otherwise b is multiplied by a constant of −1 at the
      // result dimensions, and the difference becomes an Add.
      auto negated = constant_of(b)
                         ? mapped(node, b, "/negated", std::negate<float>())
                         : elementwise(node, node.output(0) + "/negated", OpKind::Mul{}, b,
                                       filled(node.output(0) + "/minus_one", dimensions, -1.0f), dimensions);
      if (!negated) return std::unexpected(negated.error());
      result = elementwise(node, node.output(0), OpKind::Add{}, a, *negated, dimensions);
    }
    if (!result) return std::unexpected(result.error());
    return bind(node, 0, std::move(*result));
  }

  // a / b for a constant b: a product with its reciprocal.
  Status div(const NodeProto& node) {
    auto a = input(node, 0);
    if (!a) return std::unexpected(a.error());
    VEK_ASSIGN_OR_RETURN(auto b, input(node, 1));
    VEK_ASSIGN_OR_RETURN(auto dimensions, broadcast_dimensions(node, *a, b));
    // The divisor must be a constant, because the graph has no division: the quotient is a product
    // with the reciprocal computed on the host.
    if (!constant_of(b)) {
      return node_error(node, "divides by '", node.input(1),
                        "', which is not a constant; vek divides only by constants");
    }
    std::expected<Value, CompileError> result;
    if (constant_of(*a)) {
      result = fold(node, *a, b, dimensions, std::divides<float>());
    } else {
      auto reciprocal = mapped(node, b, "/reciprocal", [](float value) { return 1.0f / value; });
      if (!reciprocal) return std::unexpected(reciprocal.error());
      result = elementwise(node, node.output(0), OpKind::Mul{}, *a, *reciprocal, dimensions);
    }
    if (!result) return std::unexpected(result.error());
    return bind(node, 0, std::move(*result));
  }

  Status transpose(const NodeProto& node) {
    VEK_ASSIGN_OR_RETURN(auto data, input(node, 0));
    const std::size_t rank = data.dimensions.size();
    std::vector<std::size_t> permutation(rank);
    // Without perm, the dimensions are reversed, as ONNX specifies: rank 3 gives {2, 1, 0}.
    for (std::size_t d = 0; d < rank; ++d) permutation[d] = rank - 1 - d;
    if (const AttributeProto* perm = find_attribute(node, "perm")) {
      permutation.clear();
      for (std::int64_t entry : perm->ints()) {
        // Entries are checked here against the input rank, before transposed, so negative entries
        // are refused and do not wrap.
        if (entry < 0 || static_cast<std::size_t>(entry) >= rank) return node_error(node, "invalid permutation");
        permutation.push_back(static_cast<std::size_t>(entry));
      }
    }
    VEK_ASSIGN_OR_RETURN(auto result, transposed(node, data, permutation, node.output(0)));
    return bind(node, 0, std::move(result));
  }

  Status reshape(const NodeProto& node) {
    VEK_ASSIGN_OR_RETURN(auto data, input(node, 0));
    // any_kind lets an unreadable input reach the integer-constant check below, so the error
    // points to input_values.
    auto shape = input(node, 1, /*any_kind=*/true);
    if (!shape) return std::unexpected(shape.error());
    const Constant* target = constant_of(*shape);
    if (!target || !target->integral) {
      return node_error(node, "shape '", node.input(1),
                        "' is not an integer constant (fix an input shape at import with input_values)");
    }
    auto dimensions =
        reshape_dimensions(node, data.dimensions, target->integers, int_attribute(node, "allowzero", 0) != 0);
    if (!dimensions) return std::unexpected(dimensions.error());
    VEK_ASSIGN_OR_RETURN(auto result, reshaped(node, data, std::move(*dimensions)));
    return bind(node, 0, std::move(result));
  }

  // The dimensions a Reshape asks for: 0 copies the input's dimension (unless `allow_zero`), one −1
  // takes what is left.
  std::expected<Shape, CompileError> reshape_dimensions(const NodeProto& node, const Shape& input_dimensions,
                                                        const std::vector<std::int64_t>& requested,
                                                        bool allow_zero) const {
    // For input [2, 3, 4] and requested [0, -1]: entry 0 copies 2 (known = 2), and -1 marks
    // position 1. 24 / 2 fills it, giving [2, 12].
    Shape dimensions;
    std::optional<std::size_t> inferred;
    std::size_t known = 1;
    for (std::size_t d = 0; d < requested.size(); ++d) {
      const std::int64_t entry = requested[d];
      // Only the first −1 is inferred; a second one fails as a negative entry.
      if (entry == -1 && !inferred) {
        inferred = d;
        dimensions.push_back(1);
        continue;
      }
      if (entry < 0) return node_error(node, "invalid shape entry ", entry);
      std::size_t dimension = static_cast<std::size_t>(entry);
      if (entry == 0 && !allow_zero) {
        if (d >= input_dimensions.size()) return node_error(node, "shape entry ", d, " copies no input dimension");
        dimension = input_dimensions[d];
      }
      // An explicit 0 with allowzero, or a copied dimension of 0, gives an empty tensor, which is
      // refused.
      if (dimension == 0) return node_error(node, "the result has no elements; vek holds no empty tensors");
      // Checks that the running product stays within the byte limit before multiplying, so known
      // cannot overflow.
      if (!fits(Shape{known, dimension}, options_.max_tensor_bytes)) return node_error(node, "the shape is too large");
      known *= dimension;
      dimensions.push_back(dimension);
    }
    const std::size_t count = element_count(input_dimensions);
    if (inferred) dimensions[*inferred] = count / known;
    // Catches counts that do not divide, such as 24 elements with a known product of 5, where the
    // inferred 4 leaves a total of 20.
    if (element_count(dimensions) != count) {
      return node_error(node, "cannot reshape ", Dimensions{input_dimensions}, " to the shape asked for");
    }
    return dimensions;
  }

  Status softmax(const NodeProto& node) {
    VEK_ASSIGN_OR_RETURN(auto data, input(node, 0));
    const Shape& dimensions = data.dimensions;
    // From opset 13, Softmax normalizes along one axis, with a default of −1. Before that, the
    // default axis is 1 and the input is flattened at the axis.
    const bool single_axis = result_.opset >= 13;
    const auto axis = normalized_axis(int_attribute(node, "axis", single_axis ? -1 : 1), dimensions.size());
    if (!axis) return node_error(node, "axis out of range");
    std::expected<Value, CompileError> result;
    // Flattening at the last axis is the same as a single-axis softmax, so both cases emit one
    // operation.
    if (single_axis || *axis + 1 == dimensions.size()) {
      VEK_ASSIGN_OR_RETURN(auto operand_tensor, operand(node, data, dimensions));
      result = emit(node, node.output(0), OpKind::Softmax{*axis}, {operand_tensor}, dimensions);
    } else {
      // Before opset 13 Softmax normalizes the input flattened to two dimensions at the axis.
      const std::span<const std::size_t> all(dimensions);
      // For [2, 3, 4] at axis 1, the rows are [2, 12], and each row of 12 is normalized as one
      // unit.
      const Shape rows = {product(all.first(*axis)), product(all.subspan(*axis))};
      auto flat = operand(node, data, rows);
      if (!flat) return std::unexpected(flat.error());
      result = emit(node, node.output(0) + "/flat", OpKind::Softmax{1}, {*flat}, rows);
      if (result) result = reshaped(node, *result, dimensions);
    }
    if (!result) return std::unexpected(result.error());
    return bind(node, 0, std::move(*result));
  }

  Status gelu(const NodeProto& node) {
    VEK_ASSIGN_OR_RETURN(auto data, input(node, 0));
    // Operand brings an input or constant into a graph tensor at its own dimensions.
    VEK_ASSIGN_OR_RETURN(auto source, operand(node, data, data.dimensions));
    auto result = emit(node, node.output(0), OpKind::Gelu{}, {source}, data.dimensions);
    if (!result) return std::unexpected(result.error());
    return bind(node, 0, std::move(*result));
  }

  // Layer normalization over the dimensions from `axis` on: the graph's normalization of rows
  // (of the input flattened to two dimensions there), then the scale and the bias; and the
  // statistics outputs where the model reads them.
  Status layer_normalization(const NodeProto& node) {
    VEK_ASSIGN_OR_RETURN(auto data, input(node, 0));
    VEK_ASSIGN_OR_RETURN(auto scale, input(node, 1));
    const Shape& dimensions = data.dimensions;
    // The default axis is −1, the last dimension; the default epsilon is ONNX's 1e-5.
    const auto axis = normalized_axis(int_attribute(node, "axis", -1), dimensions.size());
    if (!axis) return node_error(node, "axis out of range");
    const float epsilon = float_attribute(node, "epsilon", 1e-5f);
    const std::string& name = node.output(0);
    auto result = normalized(node, data, *axis, epsilon, name + "/normalized");
    // A constant scale of all ones skips the multiplication, and a constant bias of all zeros
    // skips the addition; any other scale or bias is applied element-wise.
    if (result && !is_filled_with(scale, 1.0f)) {
      result = elementwise(node, name + "/scaled", OpKind::Mul{}, *result, scale, dimensions);
    }
    if (result && has_input(node, 2)) {
      VEK_ASSIGN_OR_RETURN(auto bias, input(node, 2));
      if (!is_filled_with(bias, 0.0f)) result = elementwise(node, name, OpKind::Add{}, *result, bias, dimensions);
    }
    if (!result) return std::unexpected(result.error());
    if (auto bound = bind(node, 0, std::move(*result)); !bound) return bound;
    // The statistics are computed only if the node names output 1 or 2, because their graph is
    // costly.
    const bool wants_statistics =
        (node.output_size() > 1 && !node.output(1).empty()) || (node.output_size() > 2 && !node.output(2).empty());
    if (!wants_statistics) return {};
    return layer_statistics(node, data, *axis, epsilon);
  }

  // The Mean and InvStdDev outputs of a LayerNormalization, of dimensions [d0, .., 1, .., 1].
  //
  // The mean of each row x of K values is x · (1/K, .., 1/K). The graph has no square root or
  // reciprocal, so 1 / sqrt(variance + ε) comes out of a normalization of the row extended by two
  // values m + t and m − t around its mean m: the mean stays m, the variance becomes
  // K (variance + ε) / (K + 2) for t² = K ε / 2, and the normalized value of m + t (with ε = 0) is
  // t · sqrt((K + 2) / K) / sqrt(variance + ε). The extension is x · [I | 0 0] + m · [0 | 1 1] +
  // [0 | t −t]; the value is picked out by a product with a unit column.
  Status layer_statistics(const NodeProto& node, const Value& data, std::size_t axis, float epsilon) {
    const Shape& dimensions = data.dimensions;
    const std::span<const std::size_t> all(dimensions);
    // For [2, 3, 4] at axis 1, rows = 2 and k = 12. The statistics dimensions are [2, 1, 1].
    const std::size_t rows = product(all.first(axis));
    const std::size_t k = product(all.subspan(axis));
    Shape statistics_dimensions(dimensions.begin(), dimensions.begin() + static_cast<std::ptrdiff_t>(axis));
    statistics_dimensions.resize(dimensions.size(), 1);
    const std::string name = node.output(0) + "/statistics";
    // A [k, 1] column of 1/k: multiplying each row by it gives the row's mean.
    const Value averaging = filled(name + "/averaging", {k, 1}, 1.0f / static_cast<float>(k));
    auto mean = matrix_product(node, data, {rows, k}, averaging, {k, 1}, name + "/mean");
    if (!mean) return std::unexpected(mean.error());
    VEK_ASSIGN_OR_RETURN(auto mean_output, reshaped(node, *mean, statistics_dimensions));
    if (auto bound = bind(node, 1, std::move(mean_output)); !bound) return bound;
    // With only the Mean output wanted, nothing more is built.
    if (node.output_size() < 3 || node.output(2).empty()) return {};
    // The negated comparison also refuses a NaN epsilon. With ε = 0, t would be 0 and the factor
    // below infinite.
    if (!(epsilon > 0.0f)) return node_error(node, "InvStdDev needs a positive epsilon");
    const std::size_t wide = k + 2;
    // For k = 2, wide = 4, and the rows are [1, 0, 0, 0] and [0, 1, 0, 0]: each row x becomes [x,
    // 0, 0].
    std::vector<float> placement(k * wide, 0.0f);
    for (std::size_t i = 0; i < k; ++i) placement[i * wide + i] = 1.0f;
    std::vector<float> around(wide, 0.0f);
    // The mean column times [0, .., 1, 1] puts m in the two appended positions.
    around[k] = around[k + 1] = 1.0f;
    // t² = kε / 2, the offset that raises the extended row's variance by exactly ε's share.
    const float t = std::sqrt(static_cast<float>(k) * epsilon / 2.0f);
    std::vector<float> offsets(wide, 0.0f);
    offsets[k] = t;
    offsets[k + 1] = -t;
    std::vector<float> pick(wide, 0.0f);
    pick[k] = 1.0f;
    auto extended = matrix_product(node, data, {rows, k}, new_constant(name + "/placement", {k, wide}, placement),
                                   {k, wide}, name + "/row");
    if (!extended) return std::unexpected(extended.error());
    auto centre = matrix_product(node, *mean, {rows, 1}, new_constant(name + "/around", {1, wide}, around), {1, wide},
                                 name + "/centre");
    if (!centre) return std::unexpected(centre.error());
    const Shape extended_dimensions = {rows, wide};
    auto sum = elementwise(node, name + "/extended", OpKind::Add{}, *extended, *centre, extended_dimensions);
    if (sum) {
      sum = elementwise(node, name + "/spread", OpKind::Add{}, *sum,
                        new_constant(name + "/offsets", {wide}, std::move(offsets)), extended_dimensions);
    }
    // Normalized over the last axis of [rows, wide], with ε = 0, because the extension has already
    // added ε.
    if (sum) sum = normalized(node, *sum, 1, 0.0f, name + "/normalized");
    if (!sum) return std::unexpected(sum.error());
    auto picked = matrix_product(node, *sum, extended_dimensions, new_constant(name + "/pick", {wide, 1}, pick),
                                 {wide, 1}, name + "/picked");
    if (!picked) return std::unexpected(picked.error());
    // The picked value is t·sqrt((k+2)/k)/sqrt(var+ε). With t = sqrt(kε/2), multiplying by
    // sqrt(2/((k+2)ε)) leaves 1/sqrt(var+ε).
    const float factor = std::sqrt(2.0f / (static_cast<float>(wide) * epsilon));
    auto inverse = elementwise(node, name + "/inverse", OpKind::Mul{}, *picked,
                               filled(name + "/factor", {rows, 1}, factor), {rows, 1});
    if (inverse) inverse = reshaped(node, *inverse, statistics_dimensions);
    if (!inverse) return std::unexpected(inverse.error());
    return bind(node, 2, std::move(*inverse));
  }

  // `data` normalized over its dimensions from `axis` on.
  std::expected<Value, CompileError> normalized(const NodeProto& node, const Value& data, std::size_t axis,
                                                float epsilon, std::string_view name) {
    const Shape& dimensions = data.dimensions;
    const std::span<const std::size_t> all(dimensions);
    const Shape rows = {product(all.first(axis)), product(all.subspan(axis))};
    // When the axis is the last one, the data keeps its own dimensions; otherwise it is flattened
    // to [rows, k] and reshaped back after the normalization.
    const Shape& shape = axis + 1 == dimensions.size() ? dimensions : rows;
    VEK_ASSIGN_OR_RETURN(auto source, operand(node, data, shape));
    auto result = emit(node, name, OpKind::LayerNorm{epsilon}, {source}, shape);
    if (!result) return std::unexpected(result.error());
    return reshaped(node, *result, dimensions);
  }

  bool is_filled_with(const Value& value, float fill) const {
    const Constant* constant = constant_of(value);
    // Only a float constant qualifies; a computed tensor or input is never treated as filled.
    return constant && !constant->integral &&
           std::all_of(constant->values.begin(), constant->values.end(), [fill](float v) { return v == fill; });
  }

  Status identity(const NodeProto& node) {
    VEK_ASSIGN_OR_RETURN(auto data, input(node, 0));
    // The output is bound to the same value, so no copy operation is made.
    return bind(node, 0, data);
  }

  Status constant_node(const NodeProto& node) {
    auto data = constant_node_data(node);
    if (!data) return node_error(node, compiler::to_string(data.error()));
    // bind_constant writes the name directly. Removing it and binding again through bind applies
    // the inferred-shape and size checks.
    if (auto bound = bind_constant(node.output(0), std::move(*data)); !bound) return bound;
    Value value = values_[node.output(0)];
    values_.erase(node.output(0));
    return bind(node, 0, std::move(value));
  }

  // The tensor a Constant node holds, in any of its attribute forms.
  std::expected<TensorData, CompileError> constant_node_data(const NodeProto& node) const {
    // Every supported form has exactly one attribute, whose name selects the form.
    if (node.attribute_size() != 1) return import_error("a Constant needs exactly one attribute");
    const AttributeProto& attribute = node.attribute(0);
    const std::string& kind = attribute.name();
    if (kind == "value") {
      if (attribute.t().data_location() == ::onnx::TensorProto::EXTERNAL) {
        return import_error("its value lies in an external file, which vek reads only for initializers");
      }
      return tensor_values(attribute.t(), concat("constant '", node.output(0), "'"), options_.max_tensor_bytes);
    }
    // Scalar forms get empty dimensions, and the list forms get one dimension of their length.
    if (kind == "value_float") return TensorData{node.output(0), {}, std::vector<float>{attribute.f()}};
    if (kind == "value_int") return TensorData{node.output(0), {}, std::vector<std::int64_t>{attribute.i()}};
    if (kind == "value_floats") {
      return TensorData{node.output(0),
                        {static_cast<std::size_t>(attribute.floats_size())},
                        std::vector<float>(attribute.floats().begin(), attribute.floats().end())};
    }
    if (kind == "value_ints") {
      return TensorData{node.output(0),
                        {static_cast<std::size_t>(attribute.ints_size())},
                        std::vector<std::int64_t>(attribute.ints().begin(), attribute.ints().end())};
    }
    return import_error("a Constant of attribute '", kind, "' is not supported");
  }

  Status translate_fusion(const Fusion& fusion) {
    const NodeProto& last = graph_proto_.node(static_cast<int>(fusion.last));
    // The pattern's input is looked up directly rather than through input(), because the last node
    // does not read it.
    auto found = values_.find(fusion.input);
    if (found == values_.end()) return node_error(last, "reads '", fusion.input, "', which no earlier node computes");
    if (found->second.kind == Value::Kind::Unreadable) return std::unexpected(unreadable_[found->second.index]);
    const Value data = found->second;
    std::expected<Value, CompileError> result;
    if (fusion.kind == Fusion::Kind::LayerNorm) {
      if (data.dimensions.empty()) return node_error(last, "cannot normalize a scalar");
      // The layer-normalization pattern always normalizes over the last axis.
      result = normalized(last, data, data.dimensions.size() - 1, fusion.epsilon, fusion.output);
    } else {
      VEK_ASSIGN_OR_RETURN(auto source, operand(last, data, data.dimensions));
      result = emit(last, fusion.output, OpKind::Gelu{}, {source}, data.dimensions);
    }
    if (!result) return std::unexpected(result.error());
    return bind(last, 0, std::move(*result));
  }

  // ---- Outputs ----

  // Every model output becomes a graph output; one that no operation computes (an input, a
  // constant, or a tensor already an output) is copied by a reshape to its own shape.
  Status bind_model_outputs() {
    // Outputs are bound in the model's order, each with the ONNX dimensions of its value.
    for (const auto& output : graph_proto_.output()) {
      auto found = values_.find(output.name());
      if (found == values_.end()) return import_error("output '", output.name(), "' is computed by no node");
      const Value& value = found->second;
      VEK_ASSIGN_OR_RETURN(auto tensor, output_tensor(output.name(), value));
      result_.graph.mark_output(tensor);
      result_.outputs.push_back(ModelOutput{output.name(), value.dimensions, tensor});
    }
    if (result_.outputs.empty()) return import_error("the model has no outputs");
    return {};
  }

  std::expected<TensorId, CompileError> output_tensor(const std::string& name, const Value& value) {
    if (value.kind == Value::Kind::Tensor) {
      const compiler::Tensor& tensor = result_.graph.tensors[value.index];
      // Only a tensor that an operation produced and that is still an intermediate becomes the
      // output directly.
      if (tensor.producer && tensor.kind == compiler::TensorKind::Intermediate) return tensor.id;
    }
    // A placeholder node, so operand's errors name the output.
    NodeProto none;
    none.set_name(name);
    none.set_op_type("output");
    VEK_ASSIGN_OR_RETURN(auto source, operand(none, value, value.dimensions));
    const Shape shape = graph_shape(value.dimensions);
    const TensorId operands[] = {source};
    auto copy = result_.graph.op(fresh_name(name), OpKind::Reshape{shape}, operands, shape);
    if (!copy) return import_error("output '", name, "': ", compiler::to_string(copy.error()));
    return *copy;
  }

  ::onnx::ModelProto& model_proto_;
  ::onnx::GraphProto& graph_proto_;
  const ImportOptions& options_;
  ImportedModel result_;
  // Every ONNX name bound so far. Fusion intermediates and unnamed outputs never appear here.
  std::unordered_map<std::string, Value> values_;
  std::vector<Constant> constants_;
  std::vector<CompileError> unreadable_;  // why each unreadable input cannot be read
  // Caches keyed by index and shape, so each constant or input gets one graph tensor per shape.
  std::map<std::pair<std::size_t, Shape>, TensorId> constant_tensors_;
  std::map<std::pair<std::size_t, Shape>, TensorId> input_tensors_;
  // Every graph name given out, so fresh_name can add a suffix to repeats.
  std::set<std::string, std::less<>> names_;
  // ONNX names whose dimensions shape inference fully knows.
  std::unordered_map<std::string, Shape> inferred_;
  // Which nodes belong to a pattern, indexed by node position.
  Fusions fusions_;
  // The position of the node being translated, read by node_error.
  std::size_t current_ = 0;
};

}  // namespace

// Only default-domain operators are listed; com.microsoft Gelu is accepted but not listed here.
std::span<const std::string_view> supported_operators() noexcept { return kSupportedOperators; }

std::expected<void, CompileError> check_operators(const ::onnx::ModelProto& model) {
  // Runs before shape inference and before any initializer data is cleared, so the patterns it
  // finds are the broadest.
  const ::onnx::GraphProto& graph = model.graph();
  // Ranks are not known yet: a reduction over any one axis may start a pattern here, and the
  // translation refuses it when shape inference shows it is not over the last one.
  const Fusions fusions = fusions_in(graph, [](std::string_view) { return std::nullopt; });
  for (std::size_t n = 0; n < static_cast<std::size_t>(graph.node_size()); ++n) {
    const NodeProto& node = graph.node(static_cast<int>(n));
    // Only the first unsupported node outside a pattern is reported.
    if (!fusions.fusion_of_node[n] && !is_translatable(node)) return unsupported(node, n, default_opset(model));
  }
  return {};
}

std::expected<ImportedModel, CompileError> translate(::onnx::ModelProto& model, const ImportOptions& options) {
  // The temporary Translator runs its rvalue-qualified run() and gives up its result.
  return Translator(model, options).run();
}

}  // namespace vek::onnx
