// `vek-driver mlp`: plans a multi-layer perceptron of square GEMMs, each followed by GeLU.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "commands.hpp"
#include "field_rules.hpp"
#include "figures.hpp"
#include "gemm_data_type.hpp"
#include "report.hpp"
#include "vek/compiler.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::driver {
namespace {

using compiler::BlockedMlpConfig;

// The k318 default feed-forward block, with the row block left for the driver to recommend for
// whatever problem the flags describe.
BlockedMlpConfig default_config() {
  BlockedMlpConfig config = BlockedMlpConfig::k318_default();
  // Zero means "recommend one"; `choose_row_block` fills it after the rules have been checked.
  config.row_block_dimension = 0;
  return config;
}

// Every layer is a batch × width × width GEMM, so one recommendation serves them all. Without a
// recommendation the height stays 0 and the planner reports what is wrong.
bool choose_row_block(BlockedMlpConfig& config) {
  // Returns true only when it set a height itself, which is what "(recommended)" in the summary
  // reports.
  if (config.row_block_dimension != 0) return false;
  // Every layer is a GEMM with `batch` rows and `width` inner size and columns, so one height
  // serves them all.
  const auto height = compiler::choose_gemm_row_block_for(config.batch, config.inner_block_dimension, config.width,
                                                          config.block_dimension, config.tile_count, config.data_type);
  if (!height) return false;
  config.row_block_dimension = *height;
  return true;
}

// A deterministic activation and weights (FP8 weights loaded as stored, widened with the plan's
// scale on the host as on the tiles); the output is compared with gelu(x × W) layer by layer in
// double.
SimulationWorkload mlp_workload(const compiler::BlockedMlpPlan& plan, const compiler::BlockedMlpConfig& config) {
  // Four-byte elements are simulated as FP32; every other data type is simulated as FP16.
  const sim::ElementFormat format =
      config.data_type.element_bytes() == 4 ? sim::ElementFormat::F32 : sim::ElementFormat::F16;
  // Weight-expanding types store their weights as FP8; otherwise the weights share the activation
  // format.
  const sim::ElementFormat weight_format = config.data_type.expands_weights() ? sim::ElementFormat::F8 : format;
  auto input = std::make_shared<sim::Matrix>(sim::deterministic_matrix(config.batch, config.width, 1, format));
  auto weights = std::make_shared<std::vector<sim::Matrix>>();
  // Weights scaled so that every layer keeps its activations near 1.
  const float spread = 1.0f / std::sqrt(static_cast<float>(config.width));
  // One matrix per planned layer. Seeds start at 2 because the input takes seed 1.
  for (std::size_t layer = 0; layer < plan.weights.size(); ++layer) {
    sim::Matrix w =
        sim::deterministic_matrix(config.width, config.width, static_cast<std::uint32_t>(layer + 2), format);
    // Rounding to the stored weight format makes the host start from exactly the loaded values.
    for (float& value : w.values) value = sim::round_to(weight_format, value * spread * 2.0f);
    weights->push_back(std::move(w));
  }
  SimulationWorkload workload;
  workload.load = [&plan, input, weights, format,
                   weight_format](sim::Machine& machine) -> std::expected<void, sim::SimError> {
    // The activation is loaded in panel arrangement, which is the arrangement the output is read
    // back in.
    if (auto loaded = sim::load_blocks(machine, plan.input, *input, format, sim::Arrangement::Panels); !loaded) {
      return loaded;
    }
    for (std::size_t layer = 0; layer < plan.weights.size(); ++layer) {
      if (auto loaded = sim::load_blocks(machine, plan.weights[layer], (*weights)[layer], weight_format); !loaded) {
        return loaded;
      }
    }
    return {};
  };
  // The plan's weight exponent is captured so the host can widen the weights the way the tiles do.
  const int scale = config.data_type.weight_scale();
  workload.compare = [&plan, input, weights, format, scale,
                      config](const sim::Machine& machine) -> std::expected<ReferenceCheck, sim::SimError> {
    VEK_ASSIGN_OR_RETURN(auto result, sim::read_blocks(machine, plan.output, config.batch, config.width, format, sim::Arrangement::Panels));
    const Stopwatch clock;
    // The running activation is overwritten each layer. Because every layer is width × width, it
    // keeps batch × width elements.
    sim::Matrix activation = *input;
    std::vector<double> expected;
    for (const sim::Matrix& layer_weights : *weights) {
      sim::Matrix widened = layer_weights;
      // Widens a copy by 2^scale, so the stored weights stay as loaded for the next comparison.
      for (float& value : widened.values) value = std::ldexp(value, scale);
      expected = sim::host_multiply(activation, widened);
      sim::host_gelu_in_place(expected);
      // The activation is narrowed back to float between layers, as a stored activation would be.
      for (std::size_t i = 0; i < expected.size(); ++i) activation.values[i] = static_cast<float>(expected[i]);
    }
    // `expected` holds only the last layer's output, which is the one the schedule writes.
    const sim::Comparison errors = sim::compare_values(result.values, expected);
    return ReferenceCheck{errors, clock.milliseconds(), "GeLU of matrix products, layer by layer, in double"};
  };
  return workload;
}

}  // namespace

int run_mlp(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  BlockedMlpConfig config = default_config();
  std::string data_type = "f16";
  bool metadata = true;
  OutputOptions output;
  CommandLine line("mlp", "Plans a multi-layer perceptron: square GEMMs, each followed by GeLU.");
  line.group("problem")
      .number("batch", &config.batch, "rows of the activation", "rows")
      .number("width", &config.width, "hidden width: inner dimension and columns of every layer", "columns")
      .number("layers", &config.layers, "GEMM + GeLU layers; at least 1", "layers")
      .choice("data-type", &data_type, GEMM_DATA_TYPES,
              "element formats: FP32, FP16, or FP16 with 8-bit float weights");
  add_gemm_blocking_flags(line, config.block_dimension, config.inner_block_dimension, config.row_block_dimension);
  line.group("machine")
      .number("tiles", &config.tile_count, "tiles used", "tiles")
      .address("data-base", &config.data_base, "first byte of the data window of all layers")
      .address("data-limit", &config.data_limit, "end (exclusive) of the data window");
  line.group("output").on_off("metadata", &metadata, "give every kernel command its descriptive metadata");
  add_output_flags(line, output);
  if (auto done = line.parse(arguments, out, err)) return *done;
  if (auto done = prepare_outputs(output, "mlp", out, err)) return *done;
  // The choice flag has already limited the text to the known data-type names.
  config.data_type = gemm_data_type_named(data_type);
  config.retain_profile_metadata = metadata;
  // The rules run before any recommendation, so they see the row block exactly as the user gave
  // it.
  if (auto broken = mlp_rule_broken(config, data_type)) return report_error(err, "mlp", *broken);

  // Captured before `choose_row_block` may overwrite the zero.
  const bool asked_for_recommendation = config.row_block_dimension == 0;
  const bool recommended = choose_row_block(config);
  out << "mlp: " << counted(config.layers, "layer") << ", batch " << config.batch << ", width " << config.width << " "
      << data_type << ", blocks " << config.block_dimension << " x " << config.inner_block_dimension << ", row block "
      << config.row_block_dimension << (recommended ? " (recommended)" : "") << ", " << config.tile_count
      << " tiles, data [0x" << std::hex << config.data_base << ", 0x" << config.data_limit << std::dec << ")\n";

  Progress progress(err, "mlp", progress_mode_for(output, err));
  progress.stage("plan");
  const Stopwatch plan_clock;
  auto plan = compiler::plan_blocked_mlp(config);
  const double plan_ms = plan_clock.milliseconds();
  progress.clear();
  if (!plan) {
    const int status = report_error(err, "mlp", plan.error());
    // The hint appears only when a recommendation was wanted and none came, since an explicit
    // height needs no such advice.
    if (asked_for_recommendation && !recommended) {
      err << "vek-driver mlp: no row-block height is recommended for this problem; --row-block sets one\n";
    }
    return status;
  }
  std::size_t weight_blocks = 0;
  // Totals the weight blocks across every layer.
  for (const auto& layer : plan->weights) weight_blocks += layer.size();
  out << "blocks: " << plan->input.size() << " input, " << weight_blocks << " weight over "
      << counted(plan->weights.size(), "layer") << ", " << plan->output.size() << " output\n";
  std::optional<SimulationWorkload> simulation;
  if (output.simulate) simulation = mlp_workload(*plan, config);
  return check_lower_and_report(plan->schedule, plan_ms,
                                {"mlp", output, {}, compiler::MemoryArena{config.data_base, config.data_limit}},
                                progress, out, err, simulation ? &*simulation : nullptr);
}

}  // namespace vek::driver
