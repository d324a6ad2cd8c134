// `vek-driver encoder`: compiles the reference encoder graph, summarises the schedule (with
// `--simulate`, runs it and compares its output with the graph's own operations on the host), and
// runs the multi-head reference layer on the deterministic weights with a fixed input.
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "field_rules.hpp"
#include "figures.hpp"
#include "report.hpp"
#include "vek/compiler.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::driver {
namespace {

// Encoder dimensions above this are refused on the command line: a schedule that size cannot
// fit the tiles anyway, and the host reference would try to allocate it.
constexpr std::uint64_t MAXIMUM_DIMENSION = 65535;

// A fixed input: small values that repeat with period 19.
std::vector<float> fixed_input(std::size_t length) {
  std::vector<float> input(length);
  for (std::size_t i = 0; i < length; ++i) input[i] = (static_cast<float>(i % 19) - 9.0f) / 16.0f;
  return input;
}

// FNV-1a over the bit patterns: equal only for bit-identical outputs.
std::uint64_t fingerprint(std::span<const float> values) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (float value : values) {
    hash ^= std::bit_cast<std::uint32_t>(value);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Prints what identifies a set of output values: their count, their sum and the fingerprint.
void print_values(std::ostream& out, std::span<const float> values) {
  float sum = 0.0f;
  for (float value : values) sum += value;
  out << "  values:           " << values.size() << "\n"
      << "  sum:              " << sum << "\n"
      << "  fingerprint:      0x" << std::hex << fingerprint(values) << std::dec << "\n";
}

// Runs the host reference layer on the deterministic weights and prints what identifies its
// output. It is not the compiled graph's output: the reference computes attention per head with
// scaled scores, the graph over the full width in one head without a scale.
int run_reference(const compiler::EncoderConfig& config, Progress& progress, std::ostream& out, std::ostream& err) {
  const std::vector<float> input = fixed_input(config.sequence * config.hidden);
  const Stopwatch reference_clock;
  auto output = compiler::encoder_reference(config, input, compiler::EncoderWeights::deterministic(config));
  const double reference_ms = reference_clock.milliseconds();
  progress.clear();
  if (!output) return report_error(err, "encoder", output.error());
  out << "multi-head reference layer (computed in " << milliseconds(reference_ms) << "):\n"
      << "  not the compiled graph: " << config.heads << (config.heads == 1 ? " head" : " heads")
      << " with scores scaled by 1/\u221a" << config.hidden / config.heads
      << ", where the graph has one head over the full width and no scale\n";
  print_values(out, *output);
  return 0;
}

// The reference layer's input and weights for the graph's leaf tensors, by name.
std::map<compiler::TensorId, std::vector<float>> reference_leaves(const compiler::Graph& graph,
                                                                  const compiler::EncoderConfig& config) {
  compiler::EncoderWeights weights = compiler::EncoderWeights::deterministic(config);
  std::map<std::string, std::vector<float>> by_name = {{"input", fixed_input(config.sequence * config.hidden)},
                                                       {"wq", std::move(weights.wq)},
                                                       {"wk", std::move(weights.wk)},
                                                       {"wv", std::move(weights.wv)},
                                                       {"wo", std::move(weights.wo)},
                                                       {"w1", std::move(weights.w1)},
                                                       {"w2", std::move(weights.w2)}};
  std::map<compiler::TensorId, std::vector<float>> leaves;
  for (const compiler::Tensor& tensor : graph.tensors) {
    if (tensor.producer) continue;
    leaves.emplace(tensor.id, std::move(by_name[tensor.name]));
  }
  return leaves;
}

// The reference layer's input and weights; the output is compared with the graph's own
// mathematics on the host (`evaluate_graph`) and kept in `simulated`.
SimulationWorkload encoder_workload(const compiler::Graph& graph, const compiler::Schedule& schedule,
                                    const compiler::EncoderConfig& config,
                                    std::shared_ptr<std::vector<float>> simulated) {
  auto leaves = std::make_shared<std::map<compiler::TensorId, std::vector<float>>>(reference_leaves(graph, config));
  SimulationWorkload workload;
  workload.graph = &graph;
  workload.load = [&graph, &schedule, leaves](sim::Machine& machine) -> std::expected<void, sim::SimError> {
    for (const auto& [tensor, values] : *leaves) {
      if (auto loaded = sim::load_graph_tensor(machine, graph, schedule, tensor, values); !loaded) return loaded;
    }
    return {};
  };
  workload.compare = [&graph, &schedule, leaves,
                      simulated](const sim::Machine& machine) -> std::expected<ReferenceCheck, sim::SimError> {
    const compiler::TensorId output = graph.outputs.front();
    VEK_ASSIGN_OR_RETURN(auto result, sim::read_graph_tensor(machine, graph, schedule, output));
    *simulated = result;
    const Stopwatch clock;
    VEK_ASSIGN_OR_RETURN(auto values, sim::evaluate_graph(graph, *leaves));
    const std::vector<double> expected(values[output.value].begin(), values[output.value].end());
    const sim::Comparison errors = sim::compare_values(result, expected);
    return ReferenceCheck{errors, clock.milliseconds(), "the graph's operations on whole tensors in FP32"};
  };
  return workload;
}

}  // namespace

int run_encoder(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  compiler::EncoderConfig config;
  compiler::CompilerOptions options;
  OutputOptions output;
  CommandLine line("encoder",
                   "Compiles the reference transformer encoder graph and runs the multi-head reference layer.");
  line.group("problem")
      .number("sequence", &config.sequence, "rows of the input", "tokens", MAXIMUM_DIMENSION)
      .number("hidden", &config.hidden, "width of the model", "columns", MAXIMUM_DIMENSION)
      .number("heads", &config.heads, "attention heads of the host reference; must divide --hidden", "heads",
              MAXIMUM_DIMENSION)
      .number("feed-forward", &config.feed_forward, "width of the feed-forward layer", "columns", MAXIMUM_DIMENSION);
  line.group("machine").number("tiles", &options.tile_count, "tiles the schedule may use", "tiles");
  add_output_flags(line, output);
  if (auto done = line.parse(arguments, out, err)) return *done;
  if (auto done = prepare_outputs(output, "encoder", out, err)) return *done;
  if (auto broken = encoder_rule_broken(config, options)) return report_error(err, "encoder", *broken);

  out << "encoder: sequence " << config.sequence << ", hidden " << config.hidden << ", heads " << config.heads
      << ", feed-forward " << config.feed_forward << ", " << options.tile_count << " tiles\n";
  Progress progress(err, "encoder", progress_mode_for(output, err));
  progress.stage("compile");
  const Stopwatch plan_clock;
  auto graph = compiler::encoder_graph(config);
  if (!graph) return report_error(err, "encoder", graph.error());
  auto schedule = compiler::compile(*graph, options);
  const double plan_ms = plan_clock.milliseconds();
  progress.clear();
  if (!schedule) return report_error(err, "encoder", schedule.error());
  out << "graph: " << graph->tensors.size() << " tensors, " << graph->ops.size() << " operations\n";

  std::optional<SimulationWorkload> simulation;
  const auto simulated = std::make_shared<std::vector<float>>();
  if (output.simulate) simulation = encoder_workload(*graph, *schedule, config, simulated);
  if (const int status = check_lower_and_report(*schedule, plan_ms, {"encoder", output, {}, std::nullopt}, progress,
                                                out, err, simulation ? &*simulation : nullptr);
      status != 0) {
    return status;
  }
  if (!simulated->empty()) {
    out << "simulated output (the compiled graph, on the reference layer's input and weights):\n";
    print_values(out, *simulated);
  }
  progress.stage("host reference");
  return run_reference(config, progress, out, err);
}

}  // namespace vek::driver
