// Fuzz target: the ONNX import on arbitrary bytes, and the compiler on what it imports.
//
// The bytes are a serialized model, handed to `import_model`. It must answer with an error value
// or a well-formed model: a graph that validates, a weight of the right size for every weight
// tensor and for nothing else, inputs and outputs that name tensors of the graph, inputs that bind
// and a graph the host evaluates. A small imported graph is also compiled on a few tiles, and a
// schedule `compile` returns must pass `check_schedule` and lower on k318.
//
// The import's tensor limit is lowered from the whole board to 1 MiB: a model of a few bytes can
// declare a constant broadcast to any shape, and expanding one of hundreds of megabytes costs
// seconds and most of the memory the fuzzer may use without reaching code the small ones do not.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <iostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "support/promises.hpp"
#include "vek/onnx/import.hpp"
#include "vek/sim.hpp"

namespace vek::fuzz {
namespace {

// Graphs up to this many elements over all their tensors are compiled, checked and lowered:
// the node tests' models hold a few hundred, and the compiler's work grows with the shards.
constexpr std::size_t kCompiledElements = 1 << 14;
constexpr std::uint16_t kCompiledTiles = 8;

std::string tensor_text(const compiler::Graph& graph, compiler::TensorId id) {
  return "tensor " + std::to_string(id.value) + " of " + std::to_string(graph.tensors.size());
}

bool in_graph(const compiler::Graph& graph, compiler::TensorId id) { return id.value < graph.tensors.size(); }

// Every weight tensor has values of its size, and nothing else has values.
void require_weights(const onnx::ImportedModel& model) {
  const compiler::Graph& graph = model.graph;
  for (const auto& [id, values] : model.weights) {
    if (!in_graph(graph, id)) fail("a weight names no tensor of the graph", tensor_text(graph, id));
    const compiler::Tensor& tensor = graph.tensors[id.value];
    if (tensor.kind != compiler::TensorKind::Weight) fail("a weight's tensor is not of kind Weight", tensor.name);
    if (values.size() != tensor.elements()) fail("a weight's value count differs from its shape", tensor.name);
  }
  for (const compiler::Tensor& tensor : graph.tensors) {
    if (tensor.kind == compiler::TensorKind::Weight && !model.weights.contains(tensor.id)) {
      fail("a weight tensor has no values", tensor.name);
    }
  }
}

// Every model input feeds input tensors of the graph and every output is a tensor of it.
void require_inputs_and_outputs(const onnx::ImportedModel& model) {
  const compiler::Graph& graph = model.graph;
  for (const onnx::ModelInput& input : model.inputs) {
    for (compiler::TensorId id : input.tensors) {
      if (!in_graph(graph, id) || graph.tensors[id.value].kind != compiler::TensorKind::Input) {
        fail("a model input feeds no input tensor of the graph", input.name);
      }
    }
  }
  for (const onnx::ModelOutput& output : model.outputs) {
    if (!in_graph(graph, output.tensor)) fail("a model output names no tensor of the graph", output.name);
  }
}

// Deterministic values for each model input, of its shape's size.
std::vector<std::vector<float>> input_values(const onnx::ImportedModel& model) {
  std::vector<std::vector<float>> values;
  for (const onnx::ModelInput& input : model.inputs) {
    std::size_t count = 1;
    for (std::size_t dimension : input.shape) count *= dimension;
    std::vector<float> data(count);
    for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<float>(i % 7) * 0.25f - 0.75f;
    values.push_back(std::move(data));
  }
  return values;
}

std::size_t total_elements(const compiler::Graph& graph) {
  std::size_t total = 0;
  for (const compiler::Tensor& tensor : graph.tensors) total += tensor.elements();
  return total;
}

void require_well_formed(const onnx::ImportedModel& model) {
  if (auto valid = model.graph.validate(); !valid) {
    fail("an imported graph does not validate", compiler::to_string(valid.error()));
  }
  require_weights(model);
  require_inputs_and_outputs(model);
  const auto leaves = onnx::bind_inputs(model, input_values(model));
  if (!leaves) fail("the inputs of an imported model do not bind", compiler::to_string(leaves.error()));
  if (total_elements(model.graph) > kCompiledElements) return;
  if (auto values = sim::evaluate_graph(model.graph, *leaves); !values) {
    fail("the host does not evaluate an imported graph", values.error().message);
  }
}

void require_compiles_soundly(const compiler::Graph& graph) {
  if (total_elements(graph) > kCompiledElements) return;
  compiler::CompilerOptions options;
  options.tile_count = kCompiledTiles;
  const auto schedule = compile(graph, options);
  if (!schedule) return;
  if (!accepted_on_k318(*schedule)) {
    std::cerr << *schedule << '\n';
    fail("check_schedule refuses what compile made of an imported graph");
  }
  require_lowers(*schedule, "compile (imported graph)", CheckKind::Lowers);
}

}  // namespace
}  // namespace vek::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vek;
  onnx::ImportOptions options;
  options.max_tensor_bytes = std::size_t{1} << 20;
  std::expected<onnx::ImportedModel, compiler::CompileError> model;
  try {
    model = onnx::import_model(std::as_bytes(std::span(data, size)), options);
  } catch (const std::exception& error) {
    fuzz::fail("import_model threw", error.what());
  }
  if (!model) {
    if (!std::holds_alternative<compiler::CompileError::Graph>(model.error().value)) {
      fuzz::fail("import_model failed with an error other than Graph", compiler::to_string(model.error()));
    }
    if (fuzz::tracing()) std::cerr << "import refused: " << model.error() << '\n';
    return 0;
  }
  if (fuzz::tracing()) std::cerr << "imported " << model->graph.ops.size() << " operations\n";
  fuzz::require_well_formed(*model);
  fuzz::require_compiles_soundly(model->graph);
  return 0;
}
