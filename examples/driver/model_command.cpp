// `vek-driver model`: plans a stacked transformer encoder (see vek/model/encoder.hpp) in one
// schedule, from a preset with any field overridden by its flag; `vek-driver layer`: one layer of it.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <iomanip>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "commands.hpp"
#include "encoder_simulation.hpp"
#include "field_rules.hpp"
#include "figures.hpp"
#include "report.hpp"
#include "vek/model.hpp"

namespace vek::driver {
namespace {

// Preset names accepted by `--preset`; `preset_config` maps anything other than "bert-large" to
// BERT-base.
constexpr std::string_view PRESETS[] = {"bert-base", "bert-large"};
// Any name other than "fp8" maps to FP16 weights.
constexpr std::string_view WEIGHT_TYPES[] = {"fp16", "fp8"};

// The value of --preset, read before the other flags so that they override the preset's fields.
std::string preset_of(std::span<const std::string_view> arguments) {
  // Scans the raw arguments so the preset can seed the configuration before the other flags are
  // parsed. The first occurrence wins. A trailing `--preset` with no value falls back to
  // "bert-base".
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string_view argument = arguments[index];
    // Nine is the length of "--preset=".
    if (argument.starts_with("--preset=")) return std::string(argument.substr(9));
    if (argument == "--preset" && index + 1 < arguments.size()) return std::string(arguments[index + 1]);
  }
  return "bert-base";
}

model::ModelConfig preset_config(std::string_view preset) {
  return preset == "bert-large" ? model::ModelConfig::bert_large() : model::ModelConfig::bert_base();
}

std::string weight_name(model::WeightType type) { return type == model::WeightType::F8 ? "fp8" : "fp16"; }
model::WeightType weight_type(std::string_view name) {
  return name == "fp8" ? model::WeightType::F8 : model::WeightType::F16;
}

// "layer: sequence ..." for one layer, "model: 24 layers, sequence ..." for a model.
void print_config(std::ostream& out, std::string_view command, const model::ModelConfig& c, float epsilon) {
  // Only `model` prints the layer count; a single layer leaves it out.
  out << command << ": " << (command == "model" ? counted(c.layers, "layer") + ", " : "") << "sequence " << c.sequence
      << ", hidden " << c.hidden << ", " << counted(c.heads, "head") << ", feed-forward " << c.feed_forward
      << ", weights " << weight_name(c.attention_weights) << " (attention) and " << weight_name(c.feed_forward_weights)
      << " (feed-forward), row block " << c.row_block << ", epsilon " << epsilon << ", " << c.tile_count
      << " tiles, data [0x" << std::hex << c.data_base << ", 0x" << c.data_limit << std::dec << ")\n";
  // The footprint is printed before any validity check, so an oversized model still shows how much
  // data it needs against what the windows offer.
  const model::EncoderFootprint footprint = model::encoder_footprint(c);
  out << "resident data: " << footprint.needed_bytes << " bytes of " << footprint.offered_bytes
      << " the data windows offer (" << footprint.weight_bytes_per_layer << " per layer; at most "
      << footprint.layers_that_fit << " layers fit)\n";
}

// The steps of the first layer, then the phases and planning time of every layer (a repeat of
// the first layer takes only the time to copy it).
void print_layers(std::ostream& out, const model::Encoder& encoder) {
  out << "steps of layer 1 (phases and allocations after each, planning ms):\n";
  for (const model::EncoderStep& step : encoder.steps) {
    // Stops at the first step of layer 2. This relies on the steps being in layer order; steps
    // with layer 0 are still printed.
    if (step.layer > 1) break;
    out << "  " << std::left << std::setw(22) << model::step_name(step.kind) << std::right << std::setw(7)
        << step.phases << std::setw(10) << step.allocations << std::setw(10) << fixed_point(step.planning_ms, 2)
        << '\n';
  }
  out << "layers (phases, planning ms):";
  for (std::size_t index = 0; index < encoder.layers.size(); ++index) {
    const model::EncoderLayer& layer = encoder.layers[index];
    // Starts a new line every six layers. The phase count is the end phase minus the first, e.g.
    // 25 − 10 = 15.
    out << (index % 6 == 0 ? "\n " : "") << "  " << index + 1 << ": " << layer.end_phase - layer.first_phase << ", "
        << fixed_point(layer.planning_ms, 1);
  }
  out << '\n';
}

std::vector<report::ScheduleStep> report_steps(const model::Encoder& encoder) {
  std::vector<report::ScheduleStep> steps;
  steps.reserve(encoder.steps.size());
  for (const model::EncoderStep& step : encoder.steps) {
    // Steps with layer 0 keep their bare name; others are prefixed "layer N ".
    std::string name = step.layer == 0 ? "" : "layer " + std::to_string(step.layer) + " ";
    steps.push_back({name + std::string(model::step_name(step.kind)), step.phases, step.allocations});
  }
  return steps;
}

// The flags `layer` and `model` share, and the text values they are read into.
struct EncoderFlags {
  // Starts from the preset and is edited in place by the numeric flags.
  model::ModelConfig config;
  // The weight types are held as text for the choice flags and converted by `weight_type` after
  // parsing.
  std::string attention_weights;
  std::string feed_forward_weights;
  std::string epsilon;
  std::string checks = "final";
  // Off by default here, while `layernorm` and `mlp` default to on.
  bool metadata = false;
  OutputOptions output;

  // The weight texts start from the preset, so leaving those flags unset keeps the preset's
  // storage.
  EncoderFlags(model::ModelConfig preset, std::string_view epsilon_text)
      : config(preset),
        attention_weights(weight_name(preset.attention_weights)),
        feed_forward_weights(weight_name(preset.feed_forward_weights)),
        epsilon(epsilon_text) {}
};

// `checks` defaults to the cheaper "final".
constexpr std::string_view CHECK_CHOICES[] = {"final", "each-step"};

// The fields of one layer; `model` adds the preset and the layer count.
void add_layer_flags(CommandLine& line, EncoderFlags& flags) {
  model::ModelConfig& config = flags.config;
  line.group("problem")
      .number("sequence", &config.sequence, "rows of every activation", "tokens")
      .number("hidden", &config.hidden, "model width; a multiple of 64 and of --heads", "columns")
      .number("heads", &config.heads, "attention heads; --hidden / --heads must be even", "heads")
      .number("feed-forward", &config.feed_forward, "inner width of the feed-forward block; a multiple of 64",
              "columns")
      .choice("attention-weights", &flags.attention_weights, WEIGHT_TYPES,
              "storage of the query, key, value and output projection weights")
      .choice("feed-forward-weights", &flags.feed_forward_weights, WEIGHT_TYPES,
              "storage of the up and down GEMM weights")
      .real("epsilon", &flags.epsilon, "layer norm: added to the variance before the square root");
  line.group("blocking")
      .number("row-block", &config.row_block,
              "largest row-shard height: shards of at least 12 rows and at most 32768 bytes; "
              "ceil(sequence / row-block) shards, shard i on tile i",
              "rows");
  line.group("machine")
      .number("tiles", &config.tile_count, "tiles the schedule may use", "tiles")
      .address("data-base", &config.data_base, "first byte of the data window on every tile")
      .address("data-limit", &config.data_limit, "end (exclusive) of the data window");
  line.group("checks").choice("checks", &flags.checks, CHECK_CHOICES,
                              "run the schedule checker once on the finished schedule (final), or also after "
                              "every step (each-step), which names the step that broke the schedule but costs a "
                              "pass over it per step");
  line.group("output").on_off("metadata", &flags.metadata, "give every kernel command its descriptive metadata");
  add_output_flags(line, flags.output);
}

// After the command line is read: the values of the text flags, the rules, then planning,
// checking, lowering and the summary.
int plan_and_report(std::string_view command, EncoderFlags& flags, std::ostream& out, std::ostream& err) {
  if (auto done = prepare_outputs(flags.output, command, out, err)) return *done;
  // Epsilon is parsed only now, after every flag has been read.
  const auto epsilon = parse_epsilon(flags.epsilon);
  if (!epsilon) {
    err << "vek-driver " << command << ": " << epsilon.error() << '\n';
    return EXIT_USAGE;
  }
  model::ModelConfig& config = flags.config;
  config.epsilon_bits = std::bit_cast<std::uint32_t>(*epsilon);
  config.attention_weights = weight_type(flags.attention_weights);
  config.feed_forward_weights = weight_type(flags.feed_forward_weights);
  // Any value other than "each-step" leaves per-step checking off.
  config.check_each_step = flags.checks == "each-step";
  config.retain_profile_metadata = flags.metadata;
  // The rules see the epsilon text as the user wrote it.
  if (auto broken = layer_rule_broken(config, flags.epsilon)) return report_error(err, command, *broken);

  // Printed before `check_encoder_config`, so a rejected configuration is still shown.
  print_config(out, command, config, *epsilon);
  if (auto valid = model::check_encoder_config(config); !valid) return report_error(err, command, valid.error());
  Progress progress(err, command, progress_mode_for(flags.output, err));
  progress.stage("plan");
  const Stopwatch plan_clock;
  // The planning time covers assembling every layer of the encoder.
  auto encoder = model::assemble_encoder(config);
  const double plan_ms = plan_clock.milliseconds();
  progress.clear();
  if (!encoder) return report_error(err, command, model::to_string(encoder.error()));
  print_layers(out, *encoder);
  std::optional<SimulationWorkload> simulation;
  // Built only on request; the workload reads `encoder`, which outlives its use in the report
  // call.
  if (flags.output.simulate) simulation = encoder_workload(*encoder, config);
  return check_lower_and_report(
      encoder->schedule, plan_ms,
      {command, flags.output, report_steps(*encoder), compiler::MemoryArena{config.data_base, config.data_limit}},
      progress, out, err, simulation ? &*simulation : nullptr);
}

// The layer `vek-driver layer` plans unless told otherwise: 729 tokens of width 1152.
model::ModelConfig default_layer() {
  // Every field not set here keeps its `ModelConfig` default.
  model::ModelConfig config;
  config.sequence = 729;
  config.hidden = 1152;
  config.heads = 16;
  config.feed_forward = 4608;
  // Only the feed-forward weights are set to FP8; attention storage keeps its default.
  config.feed_forward_weights = model::WeightType::F8;
  return config;
}

}  // namespace

// The preset is read ahead of parsing to build the configuration. The `--preset` flag is still
// registered, so the parser accepts and checks its value.
int run_model(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  std::string preset = preset_of(arguments);
  // `model` defaults epsilon to 1e-5, while `layer` uses 1e-6.
  EncoderFlags flags(preset_config(preset), "1e-5");
  CommandLine line("model",
                   "Plans a transformer encoder of stacked layers in one schedule: per layer, layer norm, query, key "
                   "and value projections, attention, output projection and residual add, then layer norm, a "
                   "feed-forward block of two GEMMs with bias and GeLU, and residual add.");
  line.group("model")
      .choice("preset", &preset, PRESETS, "the model whose fields the other flags override")
      .number("layers", &flags.config.layers, "encoder layers, each reading the one before", "layers");
  add_layer_flags(line, flags);
  if (auto done = line.parse(arguments, out, err)) return *done;
  return plan_and_report("model", flags, out, err);
}

int run_layer(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  // `layer` has no preset or layer-count flags; it plans the fixed default layer with any fields
  // overridden.
  EncoderFlags flags(default_layer(), "1e-6");
  CommandLine line("layer",
                   "Plans one transformer encoder layer in one schedule: layer norm, query, key and value "
                   "projections, attention, output projection and residual add, then layer norm, a feed-forward "
                   "block of two GEMMs with bias and GeLU, and residual add (`model` with one layer).");
  add_layer_flags(line, flags);
  if (auto done = line.parse(arguments, out, err)) return *done;
  return plan_and_report("layer", flags, out, err);
}

}  // namespace vek::driver
