// `vek-driver layer`: assembles one transformer layer — the attention block over row shards, then
// the feed-forward block over blocks — in one schedule (see layer_assembly.hpp).
#include <bit>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>

#include "arguments.hpp"
#include "commands.hpp"
#include "field_rules.hpp"
#include "layer_assembly.hpp"
#include "report.hpp"
#include "vek/compiler.hpp"

namespace vek::driver {
namespace {

void print_steps(std::ostream& out, const LayerAssembly& layer, const LayerAssemblyTimes& times, bool checked) {
  out << "steps (phases and allocations after each, planning ms" << (checked ? "; every one checked" : "") << "):\n";
  for (std::size_t index = 0; index < layer.steps.size(); ++index) {
    const LayerStep& step = layer.steps[index];
    std::ostringstream milliseconds;
    if (index < times.step_ms.size()) milliseconds << std::fixed << std::setprecision(2) << times.step_ms[index];
    out << "  " << std::left << std::setw(14) << step_name(step.kind) << std::right << std::setw(6) << step.phases
        << std::setw(9) << step.allocations << std::setw(11) << milliseconds.str() << '\n';
  }
  if (!checked) return;
  std::ostringstream checking;
  checking << std::fixed << std::setprecision(2) << times.checking_ms;
  out << "checks after the steps: " << checking.str() << " ms, part of the plan time\n";
}

void print_blocks(std::ostream& out, const LayerAssembly& layer) {
  std::uint16_t tallest = 0;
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
  std::vector<report::ScheduleStep> steps;
  for (const LayerStep& step : layer.steps) {
    steps.push_back({std::string(step_name(step.kind)), step.phases, step.allocations});
  }
  return steps;
}

}  // namespace

int run_layer(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  LayerAssemblyConfig config;
  std::string epsilon = "1e-6";
  OutputRequest outputs;
  std::string checks = "final";
  std::uint8_t metadata = 0;
  static constexpr std::string_view CHECK_CHOICES[] = {"final", "each-step"};
  const NumericFlag numbers[] = {
      {"sequence", "tokens: rows of every activation", &config.sequence},
      {"hidden", "model width; a multiple of 64 and of --heads", &config.hidden},
      {"heads", "attention heads; --hidden / --heads must be even", &config.heads},
      {"feed-forward", "inner width of the feed-forward block; a multiple of 64", &config.feed_forward},
      {"row-block", "largest row-shard height; ceil(sequence / row-block) shards, shard i on tile i",
       &config.row_block},
      {"tiles", "tiles the schedule may use", &config.tile_count},
      {"data-base", "first byte of the data window on every tile", &config.data_base, UINT32_MAX, true},
      {"data-limit", "end (exclusive) of the data window", &config.data_limit, UINT32_MAX, true},
      {"metadata", "1 gives every kernel command its descriptive metadata, 0 none", &metadata, 1},
  };
  const TextFlag words[] = {
      {"epsilon", "layer norm: added to the variance before the square root", &epsilon, "X"},
      {"checks",
       "run the schedule checker once on the finished layer (final), or also after every step (each-step), "
       "which names the step that broke the schedule but costs a pass over it per step",
       &checks, "WHEN", CHECK_CHOICES},
  };
  const CommandLine line{"layer",
                         "Assembles a transformer layer in one schedule: layer norm, attention, residual add, then a "
                         "feed-forward block of two GEMMs with bias and GeLU.",
                         numbers, words, &outputs};
  if (auto done = parse_command_line(line, arguments, out, err)) return *done;
  const auto epsilon_value = parse_epsilon(epsilon);
  if (!epsilon_value) {
    err << "vek-driver layer: " << epsilon_value.error() << '\n';
    return EXIT_USAGE;
  }
  config.epsilon_bits = std::bit_cast<std::uint32_t>(*epsilon_value);
  config.check_each_step = checks == "each-step";
  config.retain_profile_metadata = metadata != 0;
  if (auto broken = layer_rule_broken(config, epsilon)) return report_error(err, "layer", *broken);

  out << "layer: sequence " << config.sequence << ", hidden " << config.hidden << ", " << config.heads
      << " heads, feed-forward " << config.feed_forward << ", row block " << config.row_block << ", epsilon "
      << *epsilon_value << ", " << config.tile_count << " tiles, data [0x" << std::hex << config.data_base << ", 0x"
      << config.data_limit << std::dec << ")\n";
  LayerAssemblyTimes times;
  const Stopwatch plan_clock;
  auto layer = assemble_layer(config, &times);
  const double plan_ms = plan_clock.milliseconds();
  if (!layer) return report_error(err, "layer", to_string(layer.error()));
  print_blocks(out, *layer);
  print_steps(out, *layer, times, config.check_each_step);
  return check_lower_and_report(layer->schedule, plan_ms, {"layer", outputs, report_steps(*layer), compiler::MemoryArena{config.data_base, config.data_limit}}, out, err);
}

}  // namespace vek::driver
