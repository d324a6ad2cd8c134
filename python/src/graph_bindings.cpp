// The graph builder, `compile` and the reference encoder layer.
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"

namespace vek::python {
namespace {

using namespace vek::compiler;

// The parameters of an operation kind, as a dict ({} for kinds without any).
py::dict kind_parameters(const OpKind& kind) {
  // The checks are independent, but a variant holds one alternative, so at most one key is set.
  // Kinds such as matmul or gelu give an empty dict.
  py::dict parameters;
  if (const auto* reshape = std::get_if<OpKind::Reshape>(&kind.value)) parameters["shape"] = reshape->shape;
  if (const auto* transpose = std::get_if<OpKind::Transpose>(&kind.value)) {
    parameters["permutation"] = transpose->permutation;
  }
  if (const auto* norm = std::get_if<OpKind::LayerNorm>(&kind.value)) parameters["epsilon"] = norm->epsilon;
  if (const auto* softmax = std::get_if<OpKind::Softmax>(&kind.value)) parameters["axis"] = softmax->axis;
  return parameters;
}

// Passing the field name lets conversion errors say which argument was wrong, e.g. "left".
TensorId tensor_argument(py::handle value, const char* field) { return convert<TensorId>(value, field); }

// A float32 matrix argument as a flat list of values. Any other dtype is a TypeError naming the
// argument: converting would change the bits that the reference arithmetic promises to keep.
std::vector<float> float32_values(const py::handle& value, const char* field) {
  // Each test rejects a different case: a list fails the ndarray test, an int32 array fails kind
  // 'f', and a float64 array fails the 4-byte itemsize. For an ndarray the message appends its
  // dtype, e.g. "... got numpy.ndarray of float64".
  if (!py::isinstance<py::array>(value) || !py::isinstance<py::array_t<float>>(value) ||
      py::reinterpret_borrow<py::array>(value).dtype().kind() != 'f' ||
      py::reinterpret_borrow<py::array>(value).itemsize() != 4) {
    throw py::type_error(field_prefix(field) + "expected a numpy.ndarray of float32, got " + type_name(value) +
                         (py::isinstance<py::array>(value)
                              ? " of " + py::str(py::reinterpret_borrow<py::array>(value).dtype()).cast<std::string>()
                              : std::string()));
  }
  // The dtype is already float32, so ensure only makes the data C-contiguous, copying if needed.
  // The shape is not checked: any array is flattened row-major, so a 2x3 array yields 6 values.
  const auto array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(value);
  return std::vector<float>(array.data(), array.data() + array.size());
}

// The caller must pass rows x columns values in row-major order. memcpy is skipped for an empty
// vector, whose data() pointer need not be valid.
py::array_t<float> float32_array(const std::vector<float>& values, std::size_t rows, std::size_t columns) {
  py::array_t<float> array({rows, columns});
  if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(float));
  return array;
}

void bind_graph_types(py::module_& module) {
  py::enum_<DType>(module, "DType", "Element types of graph tensors.").value("F32", DType::F32);
  py::enum_<TensorKind>(module, "TensorKind", "What a graph tensor is.")
      .value("INPUT", TensorKind::Input)
      .value("WEIGHT", TensorKind::Weight)
      .value("INTERMEDIATE", TensorKind::Intermediate)
      .value("OUTPUT", TensorKind::Output);

  RecordClass<Tensor>(module, "Tensor", "A tensor of a graph: shapes, element type, role and producer.", false)
      .field("id", &Tensor::id, "position in the graph's tensors")
      .field("name", &Tensor::name, "")
      .field("dtype", &Tensor::dtype, "")
      .field("shape", &Tensor::shape, "")
      .field("kind", &Tensor::kind, "")
      .cls()
      .def_property_readonly(
          "producer",
          [](const Tensor& tensor) -> py::object {
            // A tensor without a producer (an input or weight) gives None; otherwise the op id is
            // exposed as a plain int.
            return tensor.producer ? py::object(py::int_(tensor.producer->value)) : py::object(py::none());
          },
          "the operation that makes it, or None")
      .def_property_readonly("elements", &Tensor::elements);

  RecordClass<Op>(module, "Op", "An operation of a graph; it produces exactly one new tensor.", false)
      .field("id", &Op::id, "position in the graph's operations")
      .field("name", &Op::name, "")
      .field("inputs", &Op::inputs, "")
      .field("output", &Op::output, "")
      .cls()
      .def_property_readonly(
          "operation", [](const Op& op) { return std::string(operation_name(op.kind)); },
          "\"matmul\", \"add\", \"mul\", \"reshape\", \"transpose\", \"layer_norm\", \"softmax\" or \"gelu\"")
      .def_property_readonly(
          "parameters", [](const Op& op) { return kind_parameters(op.kind); },
          "the kind's parameters: shape, permutation, epsilon or axis");
}

void bind_graph_class(py::module_& module) {
  py::class_<Graph, std::shared_ptr<Graph>>(
      module, "Graph",
      "The tensor graph that `compile` turns into a schedule. The builders derive every result shape, return "
      "the new tensor's id and leave the graph unchanged when they fail (GraphError).\n\n"
      "    graph = vek.Graph()\n"
      "    x = graph.input(\"x\", [32, 64])\n"
      "    w = graph.weight(\"w\", [64, 16])\n"
      "    graph.mark_output(graph.matmul(\"y\", x, w))")
      .def(py::init<>())
      .def(
          "input",
          [](Graph& graph, const std::string& name, const py::object& shape) {
            // Graph.input returns a TensorId directly without unwrap, so only the shape conversion
            // can raise here. The Python caller receives the id's integer value.
            return graph.input(name, convert<Shape>(shape, "shape")).value;
          },
          py::arg("name"), py::arg("shape"), "Appends a graph input.")
      .def(
          "weight",
          [](Graph& graph, const std::string& name, const py::object& shape) {
            return graph.weight(name, convert<Shape>(shape, "shape")).value;
          },
          py::arg("name"), py::arg("shape"), "Appends a constant parameter.")
      .def(
          "matmul",
          [](Graph& graph, const std::string& name, const py::object& left, const py::object& right) {
            // unwrap throws CompileFailure on a builder error, which the translator from
            // bind_errors raises as GraphError. C++ leaves argument evaluation order unspecified,
            // so when both tensors are invalid either error may be the one reported.
            return unwrap(graph.matmul(name, tensor_argument(left, "left"), tensor_argument(right, "right"))).value;
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "[m, k] x [k, n] -> [m, n]. Fails with \"{name}: incompatible matmul [..] x [..]\".")
      .def(
          "add",
          [](Graph& graph, const std::string& name, const py::object& left, const py::object& right) {
            return unwrap(graph.add(name, tensor_argument(left, "left"), tensor_argument(right, "right"))).value;
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "Element-wise sum. Fails with \"{name}: binary shapes differ\".")
      .def(
          "mul",
          [](Graph& graph, const std::string& name, const py::object& left, const py::object& right) {
            // Multiplication goes through the generic binary builder with the Mul tag, while
            // addition has its own builder.
            return unwrap(graph.binary(name, OpKind::Mul{}, tensor_argument(left, "left"),
                                       tensor_argument(right, "right")))
                .value;
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "Element-wise product. Fails with \"{name}: binary shapes differ\".")
      .def(
          "transpose",
          [](Graph& graph, const std::string& name, const py::object& input, const py::object& permutation) {
            // The permutation is converted before the input, so a bad permutation is reported even
            // if the input is also bad.
            const auto order = convert<std::vector<std::size_t>>(permutation, "permutation");
            return unwrap(graph.transpose(name, tensor_argument(input, "input"), order)).value;
          },
          py::arg("name"), py::arg("input"), py::arg("permutation"),
          "Permutes dimensions. Fails with \"{name}: invalid transpose permutation\".")
      .def(
          "layer_norm",
          [](Graph& graph, const std::string& name, const py::object& input, const py::object& epsilon) {
            return unwrap(graph.layer_norm(name, tensor_argument(input, "input"), convert<float>(epsilon, "epsilon")))
                .value;
          },
          py::arg("name"), py::arg("input"), py::arg("epsilon"), "Normalises each row.")
      .def(
          "softmax",
          [](Graph& graph, const std::string& name, const py::object& input, const py::object& axis) {
            return unwrap(graph.softmax(name, tensor_argument(input, "input"), convert<std::size_t>(axis, "axis")))
                .value;
          },
          py::arg("name"), py::arg("input"), py::arg("axis"), "Fails with \"{name}: softmax axis out of range\".")
      .def(
          "gelu",
          [](Graph& graph, const std::string& name, const py::object& input) {
            return unwrap(graph.gelu(name, tensor_argument(input, "input"))).value;
          },
          py::arg("name"), py::arg("input"))
      .def(
          "mark_output",
          [](Graph& graph, const py::object& tensor) { graph.mark_output(tensor_argument(tensor, "tensor")); },
          py::arg("tensor"), "Marks a tensor as a graph output; an unknown id is ignored.")
      .def(
          "validate", [](const Graph& graph) { unwrap(graph.validate()); },
          "Checks the structural invariants; raises GraphError (\"invalid tensor {name}\", \"invalid op "
          "{name}\", \"graph has no outputs\").")
      .def_property_readonly(
          "tensors", [](const Graph& graph) { return graph.tensors; }, "a list of copies")
      .def_property_readonly(
          "ops", [](const Graph& graph) { return graph.ops; }, "a list of copies")
      .def_property_readonly("outputs", [](const Graph& graph) { return to_python(graph.outputs); })
      .def("__eq__", [](const Graph& a, const Graph& b) { return a == b; })
      .def("__repr__", [](const Graph& graph) { return debug_text(graph); });
}

void bind_compile(py::module_& module) {
  RecordClass<MemoryArena>(module, "MemoryArena", "A window [base, limit) of every tile's SRAM.")
      .field("base", &MemoryArena::base, "first byte")
      .field("limit", &MemoryArena::limit, "end (exclusive)");

  RecordClass<CompilerOptions>(module, "CompilerOptions", "Options of `compile`; the defaults fit k318.")
      .field("tile_count", &CompilerOptions::tile_count, "tiles used, numbered from 0")
      .field("exchange_base", &CompilerOptions::exchange_base, "first byte of the window receiving exchanged data")
      .field("exchange_limit", &CompilerOptions::exchange_limit, "end (exclusive) of that window")
      .field("data_arenas", &CompilerOptions::data_arenas, "home storage windows, tried in order")
      .cls()
      .def_static(
          "default", [] { return CompilerOptions{}; }, "The defaults: 64 tiles and the k318 windows.");

  module.def(
      "compile",
      [](const Graph& graph, const py::object& options) {
        // None selects the defaults; any other value goes through convert, which raises naming
        // "options" on a bad type.
        const auto checked = options.is_none() ? CompilerOptions{} : convert<CompilerOptions>(options, "options");
        // The GIL is released while compile runs; the lambda touches only C++ objects. A
        // CompileFailure thrown by unwrap propagates out and is translated once the Python error
        // is raised. The schedule is wrapped in a shared_ptr handle.
        return without_gil([&] { return std::make_shared<ScheduleHandle>(unwrap(compile(graph, checked))); });
      },
      py::arg("graph"), py::arg("options") = py::none(),
      "Compiles a graph into a schedule: lays every tensor out over tiles, emits exchange and compute phases "
      "per operation and plans tile SRAM. Raises the graph's validation error, GraphError \"invalid compiler "
      "options\", a tile count above k318's 1472, MemoryError for an arena past 0xe8000 or SRAM that does not "
      "suffice.");
}

void bind_encoder(py::module_& module) {
  RecordClass<EncoderConfig>(module, "EncoderConfig", "Dimensions of the reference transformer encoder layer.")
      .field("sequence", &EncoderConfig::sequence, "rows of the input (tokens)")
      .field("hidden", &EncoderConfig::hidden, "width of the model")
      .field("heads", &EncoderConfig::heads, "attention heads; must divide `hidden`")
      .field("feed_forward", &EncoderConfig::feed_forward, "width of the feed-forward layer")
      .cls()
      .def_static(
          "default", [] { return EncoderConfig{}; }, "32 tokens, width 64, 4 heads, feed-forward 256.");

  // Pairs a Python property name with a pointer to the EncoderWeights member it exposes, so the
  // loop below defines all six matrices the same way.
  struct MatrixField {
    const char* name;
    std::vector<float> EncoderWeights::*member;
  };
  static constexpr MatrixField kMatrices[] = {{"wq", &EncoderWeights::wq}, {"wk", &EncoderWeights::wk},
                                              {"wv", &EncoderWeights::wv}, {"wo", &EncoderWeights::wo},
                                              {"w1", &EncoderWeights::w1}, {"w2", &EncoderWeights::w2}};
  py::class_<EncoderWeights> weights_class(module, "EncoderWeights",
                                           "The encoder's weight matrices, row-major float32 (flat arrays).");
  weights_class.def(py::init<>())
      .def_static("deterministic", &EncoderWeights::deterministic, py::arg("config"),
                  "Reproducible weights: element i of an R x C matrix with salt s is ((17 i + 31 s) mod 101 - 50) "
                  "/ sqrt(50 R), salts 1 to 6 in field order.")
      .def("__eq__", [](const EncoderWeights& a, const EncoderWeights& b) { return a == b; });
  // member and name are captured by value, so each getter and setter pair keeps its own matrix
  // after the loop variable changes.
  for (const MatrixField& matrix : kMatrices) {
    const auto member = matrix.member;
    const std::string name = matrix.name;
    weights_class.def_property(
        matrix.name,
        [member](const EncoderWeights& self) {
          const auto& values = self.*member;
          // The getter returns a new one-dimensional array holding a copy of the values, so
          // writing into it leaves the weights unchanged; reshaping is left to the caller.
          py::array_t<float> array(static_cast<py::ssize_t>(values.size()));
          if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(float));
          return array;
        },
        [member, name](EncoderWeights& self, const py::object& value) {
          // Assignment replaces the whole matrix. A wrong dtype raises TypeError naming the
          // property, e.g. "wq: ..."; the size is not checked here.
          self.*member = float32_values(value, name.c_str());
        });
  }

  module.def(
      "encoder_graph",
      [](const py::object& config) { return unwrap(encoder_graph(convert<EncoderConfig>(config, "config"))); },
      py::arg("config"),
      "The encoder layer as a graph of 22 tensors and 15 operations with one output. Raises GraphError "
      "\"invalid encoder dimensions\".");
  module.def(
      "encoder_reference",
      [](const py::object& config_object, const py::object& input_object, const py::object& weights_object) {
        // All Python objects are converted to C++ values here, while the GIL is still held,
        // because the section below runs without it.
        const auto config = convert<EncoderConfig>(config_object, "config");
        const std::vector<float> input = float32_values(input_object, "input");
        std::optional<EncoderWeights> given;
        if (!weights_object.is_none()) given = convert<EncoderWeights>(weights_object, "weights");
        const std::vector<float> output = without_gil([&] {
          // Deterministic weights are built inside the GIL-free section. Given weights are moved,
          // since `given` is not used afterwards.
          const EncoderWeights weights = given ? std::move(*given) : EncoderWeights::deterministic(config);
          return unwrap(encoder_reference(config, input, weights));
        });
        // The flat output is shaped sequence x hidden; with the default config that is 32 x 64,
        // i.e. 2048 values.
        return float32_array(output, config.sequence, config.hidden);
      },
      py::arg("config"), py::arg("input"), py::arg("weights") = py::none(),
      "The layer's output (sequence x hidden float32) for a float32 input of sequence x hidden values, on the "
      "host, bit for bit reproducible. Without `weights`, EncoderWeights.deterministic(config). Raises "
      "GraphError \"invalid encoder dimensions\", \"encoder input size mismatch\" or \"encoder weights do not "
      "match the configuration\"; TypeError for an input that is not float32.");
}

}  // namespace

void bind_graph(py::module_& module) {
  // The binders run in a fixed order; bind_graph_types registers DType, TensorKind, Tensor and Op
  // before the Graph properties that return them.
  bind_graph_types(module);
  bind_graph_class(module);
  bind_compile(module);
  bind_encoder(module);
}

}  // namespace vek::python
