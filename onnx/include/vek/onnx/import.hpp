// Importing an ONNX model as a graph for `vek::compiler::compile`.
//
// `import_model` parses a `ModelProto` with the ONNX library, runs its checker and its shape
// inference (with the caller's sizes for symbolic input dimensions), and translates the nodes
// onto the graph vocabulary (graph.hpp). The result is the graph, the values of every weight it
// holds and how the model's inputs and outputs map onto its tensors.
//
//   auto model = vek::onnx::import_model("bert_layer.onnx", {.input_shapes = {{"x", {32, 64}}}});
//   if (!model) return model.error();                       // CompileError, `Graph` kind
//   auto schedule = vek::compiler::compile(model->graph, vek::compiler::CompilerOptions{});
//   auto leaves = vek::onnx::bind_inputs(*model, {x_values});  // weights and inputs by tensor
//
// Operators taken (`supported_operators`): MatMul (two-dimensional, or with leading dimensions of
// 1), Gemm, Add, Sub, Mul, Div (by a constant), Transpose, Reshape (with a constant shape),
// LayerNormalization, Softmax, Gelu, Identity, Constant, and the forms exporters write out of
// smaller operators: layer normalization as ReduceMean, Sub, Pow, ReduceMean, Add, Sqrt, Div over
// the last axis, and GeLU as x · 0.5 · (1 + Erf(x / √2)). Element-wise operands of different
// shapes are taken when one broadcasts to the other's shape and is a constant (the weight is
// expanded here) or a model input (the host broadcasts it when it binds the input, see
// `bind_inputs`). The graph computes GeLU in its tanh form, which differs from the erf form by
// less than 5e-4.
//
// A model file is untrusted input: every failure is a value, nothing is read outside the model's
// folder, and nothing the ONNX or protobuf libraries throw leaves this part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/graph.hpp"
#include "vek/onnx/tensor_data.hpp"
#include "vek/target.hpp"

namespace vek::onnx {

struct ImportOptions {
  // The sizes of model inputs, by name: required for an input with a symbolic or unknown
  // dimension, and must agree with the model where it gives the dimensions.
  std::map<std::string, compiler::Shape, std::less<>> input_shapes;
  // Values fixed at import for model inputs, by name: such an input becomes a constant (a weight,
  // or the shape a Reshape reads) and is no longer an input of the graph.
  std::map<std::string, TensorData, std::less<>> input_values;
  // The largest tensor the import builds, in bytes: by default the SRAM of every tile of the k318,
  // more than any schedule can hold.
  std::size_t max_tensor_bytes = std::size_t{target::TILE_SRAM_BYTES} * target::K318_TILE_COUNT;
  friend bool operator==(const ImportOptions&, const ImportOptions&) = default;
};

// A graph tensor a model input feeds: the input's values broadcast to the tensor's shape (numpy
// rules; the same values when the element counts agree).
struct ModelInput {
  std::string name;
  compiler::Shape shape;                    // the model's dimensions, symbolic ones resolved; [] for a scalar
  std::vector<compiler::TensorId> tensors;  // graph inputs it feeds, none when no node reads it
  friend bool operator==(const ModelInput&, const ModelInput&) = default;
};

struct ModelOutput {
  std::string name;
  compiler::Shape shape;  // the model's dimensions; [] for a scalar
  compiler::TensorId tensor;
  friend bool operator==(const ModelOutput&, const ModelOutput&) = default;
};

struct ImportedModel {
  compiler::Graph graph;
  // Row-major values of every weight tensor of `graph`: initializers, Constant nodes, and the
  // constants the translation adds (expanded broadcasts, negated or reciprocal divisors, scales).
  std::map<compiler::TensorId, std::vector<float>> weights;
  std::vector<ModelInput> inputs;    // the model's inputs in order, less initializers and fixed values
  std::vector<ModelOutput> outputs;  // the model's outputs in order
  std::int64_t opset = 0;            // the model's version of the default operator set
  friend bool operator==(const ImportedModel&, const ImportedModel&) = default;
};

// Imports the model in the file at `path`; external data is read from files in the model's
// folder. Fails with `Graph` errors: "cannot read model file {}" when it cannot be opened or
// read; "model file {} is {} bytes, more than the 2 GiB a protobuf message can hold"; the
// failures of the byte form below; for a tensor whose data lies in an external file, "tensor {}:
// external data location '{}' is ..." when the location is absolute, contains "..", or leads (through
// symbolic links) out of the model's folder, "tensor {}: external data file {} does not exist",
// and "tensor {}: external data [{}, {}) lies outside file {}" or does not match its shape.
[[nodiscard]] std::expected<ImportedModel, compiler::CompileError> import_model(const std::filesystem::path& path,
                                                                                const ImportOptions& options = {});

// Imports the model serialized in `bytes`, which may not refer to external data. Fails with
// `Graph` errors naming what is wrong: bytes that are no ONNX model ("not an ONNX model: ...",
// including more than 2 GiB); a model the ONNX checker or shape inference rejects ("ONNX checker:
// ...", "ONNX shape inference: ..."; both catch cycles, dangling inputs and duplicate names); an
// input without its size or with a size that disagrees with the model; dimensions that are zero,
// negative or whose product overflows or exceeds `max_tensor_bytes`; tensor data whose length does
// not match its shape; an element type other than float (int64 for shapes); a node the graph
// vocabulary has no operation for, naming the node, its operator, domain and the model's opset, and
// listing the operators taken ("... operator not supported; vek takes ..."); or a node whose
// operands do not fit what the graph can compute (batched matrix products, division by a computed
// tensor, a computed tensor broadcast to another shape).
[[nodiscard]] std::expected<ImportedModel, compiler::CompileError> import_model(std::span<const std::byte> bytes,
                                                                                const ImportOptions& options = {});

// The operators `import_model` takes from the default domain, in alphabetical order.
[[nodiscard]] std::span<const std::string_view> supported_operators() noexcept;

// The values of every leaf tensor of `model.graph`: its weights, and each model input's values
// (row-major, in the order of `model.inputs`) broadcast to every graph tensor it feeds, ready for
// `vek::sim::load_graph_tensor` or `vek::sim::evaluate_graph`. Fails with `Graph` "input {} has {}
// values, its shape [..] holds {}" when the count of values does not match, or "{} input values
// for {} model inputs".
[[nodiscard]] std::expected<std::map<compiler::TensorId, std::vector<float>>, compiler::CompileError> bind_inputs(
    const ImportedModel& model, std::span<const std::vector<float>> input_values);

}  // namespace vek::onnx
