// ONNX's own node tests, run through vek: each test's model is imported, compiled, checked,
// lowered and simulated with the test's inputs, and its outputs compared with the test's expected
// outputs. Prints one line per test and a table of the outcomes:
//
//   passed                  the simulated outputs match
//   refused: operator       import fails with the unsupported-operator error
//   refused: other          import fails for another reason (element types, batched products,
//                           division by a computed tensor, outputs vek does not compute)
//   failed                  anything else: an import that succeeds but does not compile or computes
//                           wrong numbers
//
//   vek_onnx_node_tests DIR [--expect-passed N]
//
// Exits with 0 when nothing failed and at least N tests passed, 1 otherwise, and 77 (a skip for
// CTest) when DIR does not exist. Integer inputs (the shapes Reshape reads) are fixed at import.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "model_runner.hpp"
#include "vek/onnx/import.hpp"
#include "vek/onnx/tensor_data.hpp"

namespace {

namespace fs = std::filesystem;
using vek::onnx::TensorData;

enum class Outcome { Passed, RefusedOperator, RefusedOther, Failed };

struct Result {
  Outcome outcome = Outcome::Failed;
  std::string detail;
};

// The files `prefix`0.pb, `prefix`1.pb, ... of a data set, in index order.
std::vector<fs::path> numbered_files(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> files;
  for (std::size_t i = 0;; ++i) {
    fs::path file = folder / (prefix + std::to_string(i) + ".pb");
    if (!fs::exists(file)) return files;
    files.push_back(std::move(file));
  }
}

Result refused(const vek::compiler::CompileError& error) {
  std::string text = vek::compiler::to_string(error);
  const bool operator_error = text.find("operator not supported") != std::string::npos;
  if (operator_error) text = text.substr(0, text.find("; vek takes"));
  return {operator_error ? Outcome::RefusedOperator : Outcome::RefusedOther, text};
}

// Runs one data set of the test whose model is already imported.
Result run_data_set(const vek::onnx::ImportedModel& model, const std::map<std::string, TensorData>& float_inputs,
                    const fs::path& data_set) {
  std::vector<std::vector<float>> inputs;
  for (const vek::onnx::ModelInput& input : model.inputs) {
    auto found = float_inputs.find(input.name);
    if (found == float_inputs.end()) return {Outcome::Failed, "no data for input " + input.name};
    inputs.push_back(std::get<std::vector<float>>(found->second.values));
  }
  auto outputs = vek::onnx::testing::run_model(model, inputs);
  if (!outputs) return {Outcome::Failed, outputs.error()};
  const auto expected_files = numbered_files(data_set, "output_");
  if (expected_files.size() != model.outputs.size()) return {Outcome::Failed, "output count differs"};
  for (std::size_t o = 0; o < expected_files.size(); ++o) {
    auto expected = vek::onnx::read_tensor_file(expected_files[o]);
    if (!expected) return {Outcome::Failed, vek::compiler::to_string(expected.error())};
    const auto* want = std::get_if<std::vector<float>>(&expected->values);
    if (!want) return {Outcome::Failed, "expected output " + std::to_string(o) + " is not float"};
    if (auto same = vek::onnx::testing::compare((*outputs)[o], *want, 1e-3f); !same) {
      return {Outcome::Failed, "output " + model.outputs[o].name + same.error()};
    }
  }
  return {Outcome::Passed, ""};
}

Result run_test(const fs::path& test) {
  std::vector<fs::path> data_sets;
  for (const auto& entry : fs::directory_iterator(test)) {
    if (entry.path().filename().string().starts_with("test_data_set_")) data_sets.push_back(entry.path());
  }
  std::sort(data_sets.begin(), data_sets.end());
  // Inputs are read from the first data set: integer ones are fixed at import, float ones fed.
  vek::onnx::ImportOptions options;
  std::map<std::string, TensorData> float_inputs;
  if (!data_sets.empty()) {
    for (const fs::path& file : numbered_files(data_sets.front(), "input_")) {
      auto data = vek::onnx::read_tensor_file(file);
      if (!data) continue;  // data vek cannot read (sequences, other element types): import refuses the model
      if (std::holds_alternative<std::vector<float>>(data->values)) {
        float_inputs[data->name] = std::move(*data);
      } else {
        options.input_values[data->name] = std::move(*data);
      }
    }
  }
  auto model = vek::onnx::import_model(test / "model.onnx", options);
  if (!model) return refused(model.error());
  if (data_sets.size() != 1) return {Outcome::Failed, "expected one data set"};
  return run_data_set(*model, float_inputs, data_sets.front());
}

const char* label(Outcome outcome) {
  switch (outcome) {
    case Outcome::Passed:
      return "passed";
    case Outcome::RefusedOperator:
      return "refused: operator";
    case Outcome::RefusedOther:
      return "refused: other";
    case Outcome::Failed:
      return "failed";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: vek_onnx_node_tests DIR [--expect-passed N]\n";
    return 2;
  }
  const fs::path folder = argv[1];
  std::size_t expect_passed = 0;
  if (argc == 4 && std::string(argv[2]) == "--expect-passed") expect_passed = std::stoul(argv[3]);
  if (!fs::is_directory(folder)) {
    std::cout << "skipped: no ONNX node tests at " << folder.string() << '\n';
    return 77;
  }
  std::vector<fs::path> tests;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory() && fs::exists(entry.path() / "model.onnx")) tests.push_back(entry.path());
  }
  std::sort(tests.begin(), tests.end());
  std::map<Outcome, std::size_t> counts;
  const auto start = std::chrono::steady_clock::now();
  for (const fs::path& test : tests) {
    const Result result = run_test(test);
    ++counts[result.outcome];
    std::cout << std::left << std::setw(60) << test.filename().string() << std::setw(20) << label(result.outcome)
              << result.detail << '\n';
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "\n| outcome | tests |\n|---|---|\n";
  for (Outcome outcome : {Outcome::Passed, Outcome::RefusedOperator, Outcome::RefusedOther, Outcome::Failed}) {
    std::cout << "| " << label(outcome) << " | " << counts[outcome] << " |\n";
  }
  std::cout << "| total | " << tests.size() << " |\n\n"
            << std::fixed << std::setprecision(2) << seconds << " s for " << tests.size() << " tests\n";
  if (counts[Outcome::Failed] != 0) return 1;
  if (counts[Outcome::Passed] < expect_passed) {
    std::cout << "only " << counts[Outcome::Passed] << " tests passed, " << expect_passed << " expected\n";
    return 1;
  }
  return 0;
}
