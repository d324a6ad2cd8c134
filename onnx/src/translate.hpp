// Translating a checked, shape-inferred ONNX model onto the graph vocabulary.
#pragma once

#include <expected>

#include "vek/compiler/error.hpp"
#include "vek/onnx/import.hpp"

namespace onnx {
class ModelProto;
}  // namespace onnx

namespace vek::onnx {

// Fails with the unsupported-operator error of `import_model` for the first node of `model` whose
// operator the translation does not take (on its own or in a written-out pattern). Reads only the
// nodes and small constants, so it can run before anything else looks at the model.
[[nodiscard]] std::expected<void, compiler::CompileError> check_operators(const ::onnx::ModelProto& model);

// The graph of `model`, which the ONNX checker has accepted and whose value shapes ONNX shape
// inference has filled in with every input's dimensions known. Fails as `import_model` describes
// for the nodes, constants and inputs. Initializer data is released from `model` as it is
// converted, so that the import holds about one copy of the weights besides the result.
[[nodiscard]] std::expected<ImportedModel, compiler::CompileError> translate(::onnx::ModelProto& model,
                                                                             const ImportOptions& options);

}  // namespace vek::onnx
