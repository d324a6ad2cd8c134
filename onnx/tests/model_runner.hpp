// Running an imported model the whole way, for the tests: compile, check the schedule, lower and
// simulate it with the model's weights and the given inputs, and read the outputs back.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "vek/compiler/compile.hpp"
#include "vek/onnx/import.hpp"

namespace vek::onnx::testing {

// The values of the model's outputs, in model order, as the simulator computes them; or the text of
// the first failure (compiling, checking, lowering, simulating, or a data-flow fault of the run).
[[nodiscard]] std::expected<std::vector<std::vector<float>>, std::string> run_model(
    const ImportedModel& model, std::span<const std::vector<float>> inputs,
    const compiler::CompilerOptions& options = {});

// The values of the model's outputs as the graph's host mathematics computes them.
[[nodiscard]] std::expected<std::vector<std::vector<float>>, std::string> evaluate_model(
    const ImportedModel& model, std::span<const std::vector<float>> inputs);

// Whether `got` equals `want` within F32 tolerances (`absolute` plus `relative` of the expected
// magnitude; equal infinities and NaNs match); otherwise the first element that differs.
[[nodiscard]] std::expected<void, std::string> compare(std::span<const float> got, std::span<const float> want,
                                                       float relative = 1e-4f, float absolute = 1e-5f);

}  // namespace vek::onnx::testing
