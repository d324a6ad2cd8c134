// `vek-driver layernorm`: plans an affine layer norm over a row-sharded FP16 activation.
#include <bit>
#include <cstdint>
#include <string>

#include "arguments.hpp"
#include "commands.hpp"
#include "field_rules.hpp"
#include "report.hpp"
#include "vek/compiler.hpp"

namespace vek::driver {
namespace {

using compiler::AffineLayerNormConfig;

// Eight sequences of 1024 tokens at width 1024, spread over all of k318.
AffineLayerNormConfig default_config() {
  return {.rows = 8192,
          .columns = 1024,
          .row_block_dimension = 0,  // spread over every tile unless given
          .tile_count = 1472,
          .data_base = 0xa0000,
          .data_limit = 0xe8000,
          .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f)};
}

// The shortest shard height that keeps every shard on its own tile: ⌈rows / tiles⌉.
void spread_over_tiles(AffineLayerNormConfig& config) {
  if (config.row_block_dimension != 0 || config.tile_count == 0) return;
  config.row_block_dimension =
      static_cast<std::uint16_t>((std::uint32_t{config.rows} + config.tile_count - 1) / config.tile_count);
}

}  // namespace

int run_layernorm(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  AffineLayerNormConfig config = default_config();
  std::string epsilon = "1e-5";
  OutputRequest outputs;
  std::uint8_t metadata = 1;
  const NumericFlag numbers[] = {
      {"rows", "rows of the activation (tokens)", &config.rows},
      {"columns", "width of a row; a multiple of 16", &config.columns},
      {"row-block", "rows per shard, shard i on tile i; 0 spreads the rows over every tile",
       &config.row_block_dimension},
      {"tiles", "tiles the schedule may use", &config.tile_count},
      {"data-base", "first byte of the data window on every tile", &config.data_base, UINT32_MAX, true},
      {"data-limit", "end (exclusive) of the data window", &config.data_limit, UINT32_MAX, true},
      {"metadata", "1 gives every kernel command its descriptive metadata, 0 none", &metadata, 1},
  };
  const TextFlag words[] = {
      {"epsilon", "added to the variance before the square root", &epsilon, "X"},
  };
  const CommandLine line{"layernorm", "Plans an affine layer norm over a row-sharded FP16 activation.", numbers, words, &outputs};
  if (auto done = parse_command_line(line, arguments, out, err)) return *done;
  const auto epsilon_value = parse_epsilon(epsilon);
  if (!epsilon_value) {
    err << "vek-driver layernorm: " << epsilon_value.error() << '\n';
    return EXIT_USAGE;
  }
  config.epsilon_bits = std::bit_cast<std::uint32_t>(*epsilon_value);
  config.retain_profile_metadata = metadata != 0;
  spread_over_tiles(config);
  if (auto broken = layernorm_rule_broken(config, epsilon)) return report_error(err, "layernorm", *broken);

  out << "layernorm: " << config.rows << " x " << config.columns << " FP16, row block " << config.row_block_dimension
      << ", epsilon " << *epsilon_value << ", " << config.tile_count << " tiles, data [0x" << std::hex
      << config.data_base << ", 0x" << config.data_limit << std::dec << ")\n";
  const Stopwatch plan_clock;
  auto plan = compiler::plan_affine_layer_norm_f16(config);
  const double plan_ms = plan_clock.milliseconds();
  if (!plan) return report_error(err, "layernorm", plan.error());
  out << "row shards: " << plan->input.size() << " in, " << plan->output.size() << " out; the affine pair on tile "
      << (plan->affine.empty() ? 0 : plan->affine.front().tile) << "\n";
  return check_lower_and_report(plan->schedule, plan_ms, {"layernorm", outputs, {}, compiler::MemoryArena{config.data_base, config.data_limit}}, out, err);
}

}  // namespace vek::driver
