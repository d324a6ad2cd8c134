// `vek.onnx`: importing an ONNX model as a graph, with its weights as NumPy arrays.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "bindings.hpp"
#include "vek/onnx/import.hpp"

namespace vek::python {
namespace {

// A float32 array of a weight's values in its tensor's shape.
py::array_t<float> weight_array(const compiler::Tensor& tensor, const std::vector<float>& values) {
  // The array takes the tensor's shape, one dimension per entry; for example, shape [2, 3] gives a
  // 2 x 3 array.
  std::vector<py::ssize_t> shape(tensor.shape.begin(), tensor.shape.end());
  py::array_t<float> array(shape);
  // values must hold as many floats as the array has elements. For [2, 3] that is 6 floats, so 24
  // bytes are copied.
  if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(float));
  return array;
}

py::tuple shape_tuple(const compiler::Shape& shape) {
  py::tuple tuple(shape.size());
  // Each dimension becomes a Python int, in the same order as the Shape.
  for (std::size_t i = 0; i < shape.size(); ++i) tuple[i] = py::int_(shape[i]);
  return tuple;
}

// The Python form of an imported model: a dict of the graph, the weights by tensor id, the inputs
// and outputs in model order, and the opset.
py::dict to_python(onnx::ImportedModel&& model) {
  // The weights are read before the graph is moved out below, because each lookup indexes
  // model.graph.tensors by the weight's tensor id.
  py::dict weights;
  for (const auto& [id, values] : model.weights) {
    weights[py::int_(id.value)] = weight_array(model.graph.tensors[id.value], values);
  }
  py::list inputs;
  for (const onnx::ModelInput& input : model.inputs) {
    py::dict entry;
    entry["name"] = input.name;
    entry["shape"] = shape_tuple(input.shape);
    // An input may map to several graph tensors, given as "tensors"; each output names one tensor
    // id, given as "tensor".
    entry["tensors"] = python::to_python(input.tensors);
    inputs.append(entry);
  }
  py::list outputs;
  for (const onnx::ModelOutput& output : model.outputs) {
    py::dict entry;
    entry["name"] = output.name;
    entry["shape"] = shape_tuple(output.shape);
    entry["tensor"] = py::int_(output.tensor.value);
    outputs.append(entry);
  }
  py::dict result;
  // The graph moves into a shared_ptr, which leaves model.graph emptied. That is why the weights
  // dict is built first.
  result["graph"] = std::make_shared<compiler::Graph>(std::move(model.graph));
  result["weights"] = weights;
  result["inputs"] = inputs;
  result["outputs"] = outputs;
  result["opset"] = model.opset;
  return result;
}

// None gives default options. Otherwise the argument must be a dict whose str keys name inputs,
// and each value is converted to a Shape with a label such as shapes['x'].
onnx::ImportOptions options_of(const py::object& shapes) {
  onnx::ImportOptions options;
  if (shapes.is_none()) return options;
  if (!py::isinstance<py::dict>(shapes)) {
    throw py::type_error("shapes: expected a dict of input names to shapes, got " + type_name(shapes));
  }
  for (const auto& [name, shape] : shapes.cast<py::dict>()) {
    if (!py::isinstance<py::str>(name)) throw py::type_error("shapes: keys are input names (str)");
    const std::string input = name.cast<std::string>();
    // emplace keeps the first entry for a name; dict keys are already distinct.
    options.input_shapes.emplace(input, convert<compiler::Shape>(shape, "shapes['" + input + "']"));
  }
  return options;
}

py::dict import_model(const py::object& source, const py::object& shapes) {
  const onnx::ImportOptions options = options_of(shapes);
  if (py::isinstance<py::bytes>(source) || py::isinstance<py::bytearray>(source)) {
    // bytes and bytearray are copied into a std::string owned by this frame. The span over it
    // stays valid while the GIL is released for the import.
    const std::string bytes = source.cast<std::string>();
    auto model = [&] {
      py::gil_scoped_release release;
      return onnx::import_model(std::as_bytes(std::span(bytes.data(), bytes.size())), options);
    }();
    return to_python(unwrap(std::move(model)));
  }
  // Any source that is not bytes must be a str or define __fspath__. Bytes are handled above and
  // never reach the path branch.
  if (!py::isinstance<py::str>(source) && !py::hasattr(source, "__fspath__")) {
    throw py::type_error("path_or_bytes: expected a path (str or os.PathLike) or bytes, got " + type_name(source));
  }
  // os.fsdecode turns a str or os.PathLike into the str that becomes the filesystem path.
  const std::filesystem::path path = py::module_::import("os").attr("fsdecode")(source).cast<std::string>();
  auto model = [&] {
    py::gil_scoped_release release;
    // The file is read and imported with the GIL released; options and path are already C++ values
    // by then.
    return onnx::import_model(path, options);
  }();
  return to_python(unwrap(std::move(model)));
}

}  // namespace

void bind_onnx(py::module_& module) {
  py::module_ onnx = module.def_submodule("onnx", "Importing ONNX models onto the graph path.");
  // The Python keywords path_or_bytes and shapes name the two parameters of import_model above.
  onnx.def("import_model", &import_model, py::arg("path_or_bytes"), py::arg("shapes") = py::none(),
           "Imports an ONNX model from a file (str or os.PathLike) or from its bytes. `shapes` gives the sizes "
           "of inputs with symbolic dimensions, as {\"x\": [32, 64]}. Returns a dict: \"graph\" (a Graph for "
           "`compile`), \"weights\" ({tensor id: float32 array in the tensor's shape}), \"inputs\" and "
           "\"outputs\" in model order ({\"name\", \"shape\", and \"tensors\" or \"tensor\"}) and \"opset\". "
           "Raises GraphError for a file that cannot be read, bytes that are no model, a model the ONNX "
           "checker or shape inference rejects, an input without its size, or an operator vek does not take "
           "(naming the node); TypeError for arguments of the wrong type.");
}

}  // namespace vek::python
