/*
 * Runs an imported model either through the compiler and the simulator (run_model) or through the
 * graph's host evaluation (evaluate_model), and compares float results element by element. Both
 * first bind the given inputs to the graph's leaf tensors, and both return outputs in the order of
 * model.outputs. run_model goes in this order: compile, check the schedule, load each leaf into a
 * machine sized by the schedule, simulate on the k318 topology, then read back. A failure at any
 * stage returns its text, prefixed with the stage's name.
 */
#include "model_runner.hpp"

#include <cmath>
#include <sstream>

#include "vek/compiler/schedule_check.hpp"
#include "vek/sim.hpp"

namespace vek::onnx::testing {

std::expected<std::vector<std::vector<float>>, std::string> run_model(const ImportedModel& model,
                                                                      std::span<const std::vector<float>> inputs,
                                                                      const compiler::CompilerOptions& options) {
  auto leaves = bind_inputs(model, inputs);
  // Binding errors are returned without a stage prefix, unlike the later ones.
  if (!leaves) return std::unexpected(compiler::to_string(leaves.error()));
  auto schedule = compiler::compile(model.graph, options);
  if (!schedule) return std::unexpected("compile: " + compiler::to_string(schedule.error()));
  if (auto checked = compiler::check_schedule(*schedule); !checked) {
    return std::unexpected("check_schedule: " + compiler::to_string(checked.error()));
  }
  // The machine must have the schedule's tile count before any tensor is loaded into it.
  sim::Machine machine(schedule->tile_count);
  for (const auto& [tensor, values] : *leaves) {
    if (auto loaded = sim::load_graph_tensor(machine, model.graph, *schedule, tensor, values); !loaded) {
      return std::unexpected("load: " + loaded.error().message);
    }
  }
  auto report = sim::simulate_graph(machine, model.graph, *schedule, exchange::Topology::k318());
  if (!report) return std::unexpected("simulate: " + report.error().message);
  // A run that completes but still reports data-flow entries counts as a failure, and the whole
  // printed report becomes the error text.
  if (!report->data_flow.empty()) {
    std::ostringstream text;
    text << "simulate: " << *report;
    return std::unexpected(text.str());
  }
  std::vector<std::vector<float>> outputs;
  for (const ModelOutput& output : model.outputs) {
    auto values = sim::read_graph_tensor(machine, model.graph, *schedule, output.tensor);
    if (!values) return std::unexpected("read: " + values.error().message);
    outputs.push_back(std::move(*values));
  }
  return outputs;
}

std::expected<std::vector<std::vector<float>>, std::string> evaluate_model(const ImportedModel& model,
                                                                           std::span<const std::vector<float>> inputs) {
  auto leaves = bind_inputs(model, inputs);
  if (!leaves) return std::unexpected(compiler::to_string(leaves.error()));
  auto values = sim::evaluate_graph(model.graph, *leaves);
  if (!values) return std::unexpected(values.error().message);
  std::vector<std::vector<float>> outputs;
  // The evaluated values are indexed by the tensor id's numeric value.
  for (const ModelOutput& output : model.outputs) outputs.push_back((*values)[output.tensor.value]);
  return outputs;
}

std::expected<void, std::string> compare(std::span<const float> got, std::span<const float> want, float relative,
                                         float absolute) {
  if (got.size() != want.size()) {
    return std::unexpected("has " + std::to_string(got.size()) + " values, " + std::to_string(want.size()) +
                           " expected");
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Two NaNs match. A NaN against a number fails, because every comparison below is false for
    // NaN.
    if (std::isnan(want[i]) && std::isnan(got[i])) continue;
    // Exact equality lets equal infinities match, where their difference would be NaN.
    if (got[i] == want[i]) continue;
    // The tolerance grows with the expected value: with want 100 and the defaults, it is 1e-5 +
    // 1e-4 × 100 = 0.01001, so 100.01 passes and 100.02 fails.
    if (std::abs(got[i] - want[i]) <= absolute + relative * std::abs(want[i])) continue;
    std::ostringstream text;
    text << "[" << i << "] is " << got[i] << ", " << want[i] << " expected";
    return std::unexpected(text.str());
  }
  return {};
}

}  // namespace vek::onnx::testing
