// `vek-driver layer`: assembles one transformer layer — the attention block over row shards, then
// the feed-forward block over blocks — in one schedule (see layer_assembly.hpp).
#include <bit>
#include <cstdint>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>

#include "arguments.hpp"
#include "commands.hpp"
#include "field_rules.hpp"
#include "figures.hpp"
#include "layer_assembly.hpp"
#include "layer_simulation.hpp"
#include "report.hpp"
#include "vek/compiler.hpp"

namespace vek::driver {
namespace {

// Prints one aligned row per recorded step. The time column is left blank where `step_ms` has no
// entry for that index.
void print_steps(std::ostream& out, const LayerAssembly& layer, const LayerAssemblyTimes& times, bool checked) {
  out << "steps (phases and allocations after each, planning ms" << (checked ? "; every one checked" : "") << "):\n";
  for (std::size_t index = 0; index < layer.steps.size(); ++index) {
    const LayerStep& step = layer.steps[index];
    const std::string milliseconds = index < times.step_ms.size() ? fixed_point(times.step_ms[index], 2) : "";
    out << "  " << std::left << std::setw(14) << step_name(step.kind) << std::right << std::setw(6) << step.phases
        << std::setw(9) << step.allocations << std::setw(11) << milliseconds << '\n';
  }
  if (!checked) return;
  // The checking total is printed only when each step was checked, since otherwise no per-step
  // checks ran.
  out << "checks after the steps: " << milliseconds(times.checking_ms) << ", part of the plan time\n";
}

void print_blocks(std::ostream& out, const LayerAssembly& layer) {
  std::uint16_t tallest = 0;
  // The tallest band is the largest row count over the input shards: 57 shards of 13 or 12 rows
  // print as "up to 13".
  for (const compiler::RowShardPlacement& band : layer.input) tallest = std::max(tallest, band.rows);
  out << "row shards: " << layer.input.size() << " of up to " << tallest << " rows\n"
      << "attention: " << layer.attention.tasks.size() << " query tasks, " << layer.attention.key_values.size()
      << " key/value blocks, head dimension " << layer.attention.head_dimension << "\n"
      << "up GEMM: " << layer.up.weights.size() << " weight blocks, " << layer.up.output.size() << " output blocks\n"
      << "down GEMM: " << layer.down.weights.size() << " FP8 weight blocks, " << layer.down.output.size()
      << " output blocks\n";
}

// The assembly's steps as the views name them.
std::vector<report::ScheduleStep> report_steps(const LayerAssembly& layer) {
  // Converts each recorded step into the report's form, keeping the same phase and allocation
  // counts.
  std::vector<report::ScheduleStep> steps;
  for (const LayerStep& step : layer.steps) {
    steps.push_back({std::string(step_name(step.kind)), step.phases, step.allocations});
  }
  return steps;
}

}  // namespace

// Parses the flags into a config, plans the layer and prints its shape and steps. It then hands
// the schedule to the shared check, lower and report path. The return value is the exit code of
// whichever stage stops first.
int run_layer(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  LayerAssemblyConfig config;
  // Kept as text and converted after parsing, because the raw text is also handed to
  // layer_rule_broken.
  std::string epsilon = "1e-6";
  // The default "final" turns per-step checking off, leaving a single check of the finished
  // schedule.
  std::string checks = "final";
  bool metadata = false;
  OutputOptions output;
  static constexpr std::string_view CHECK_CHOICES[] = {"final", "each-step"};
  CommandLine line("layer",
                   "Assembles a transformer layer in one schedule: layer norm, attention, residual add, then a "
                   "feed-forward block of two GEMMs with bias and GeLU.");
  line.group("problem")
      .number("sequence", &config.sequence, "rows of every activation", "tokens")
      .number("hidden", &config.hidden, "model width; a multiple of 64 and of --heads, at most 1344", "columns")
      .number("heads", &config.heads, "attention heads; --hidden / --heads must be even", "heads")
      .number("feed-forward", &config.feed_forward, "inner width of the feed-forward block; a multiple of 64",
              "columns")
      .real("epsilon", &epsilon, "layer norm: added to the variance before the square root");
  line.group("blocking")
      .number("row-block", &config.row_block,
              "largest row-shard height: at least 12, and a shard at most 32768 bytes; "
              "ceil(sequence / row-block) shards, shard i on tile i",
              "rows");
  line.group("machine")
      .number("tiles", &config.tile_count, "tiles the schedule may use", "tiles")
      .address("data-base", &config.data_base, "first byte of the data window on every tile")
      .address("data-limit", &config.data_limit, "end (exclusive) of the data window");
  line.group("checks").choice("checks", &checks, CHECK_CHOICES,
                              "run the schedule checker once on the finished layer (final), or also after every "
                              "step (each-step), which names the step that broke the schedule but costs a pass "
                              "over it per step");
  line.group("output").on_off("metadata", &metadata, "give every kernel command its descriptive metadata");
  add_output_flags(line, output);
  // A value here means parsing ended the command, and that value is returned as the exit code.
  if (auto done = line.parse(arguments, out, err)) return *done;
  if (auto done = prepare_outputs(output, "layer", out, err)) return *done;
  const auto epsilon_value = parse_epsilon(epsilon);
  if (!epsilon_value) {
    err << "vek-driver layer: " << epsilon_value.error() << '\n';
    return EXIT_USAGE;
  }
  // Stored as the IEEE-754 single bit pattern the config expects.
  config.epsilon_bits = std::bit_cast<std::uint32_t>(*epsilon_value);
  config.check_each_step = checks == "each-step";
  config.retain_profile_metadata = metadata;
  // The rules run after every field is set, so they see the config exactly as it will be planned.
  if (auto broken = layer_rule_broken(config, epsilon)) return report_error(err, "layer", *broken);

  out << "layer: sequence " << config.sequence << ", hidden " << config.hidden << ", " << counted(config.heads, "head")
      << ", feed-forward " << config.feed_forward << ", row block " << config.row_block << ", epsilon "
      << *epsilon_value << ", " << config.tile_count << " tiles, data [0x" << std::hex << config.data_base << ", 0x"
      << config.data_limit << std::dec << ")\n";
  LayerAssemblyTimes times;
  Progress progress(err, "layer", progress_mode_for(output, err));
  progress.stage("plan");
  // Covers the whole assembly, per-step checks included, unlike `times.planning_ms`.
  const Stopwatch plan_clock;
  auto layer = assemble_layer(config, &times);
  const double plan_ms = plan_clock.milliseconds();
  // Cleared before any error or result is written, so progress output does not mix with them.
  progress.clear();
  if (!layer) return report_error(err, "layer", to_string(layer.error()));
  print_blocks(out, *layer);
  print_steps(out, *layer, times, config.check_each_step);
  std::optional<SimulationWorkload> simulation;
  // The workload is built only when simulation is asked for. Otherwise a null pointer is passed
  // on.
  if (output.simulate) simulation = layer_workload(*layer, config);
  // The memory arena given to the report is the same data window the planners used.
  return check_lower_and_report(
      layer->schedule, plan_ms,
      {"layer", output, report_steps(*layer), compiler::MemoryArena{config.data_base, config.data_limit}}, progress,
      out, err, simulation ? &*simulation : nullptr);
}

}  // namespace vek::driver
