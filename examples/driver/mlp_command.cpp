// `vek-driver mlp`: plans a multi-layer perceptron of square GEMMs, each followed by GeLU.
#include <cstdint>
#include <string>

#include "arguments.hpp"
#include "commands.hpp"
#include "field_rules.hpp"
#include "gemm_data_type.hpp"
#include "report.hpp"
#include "vek/compiler.hpp"

namespace vek::driver {
namespace {

using compiler::BlockedMlpConfig;

// A feed-forward block: two FP16 layers of width 2048 over a batch of 512 rows.
BlockedMlpConfig default_config() {
  return {.batch = 512,
          .width = 2048,
          .layers = 2,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = 0,  // chosen by the row-block tuning unless given
          .tile_count = 1472,
          .data_base = 0xa0000,
          .data_limit = 0xe8000,
          .data_type = compiler::GemmDataType::F16{}};
}

// Every layer is a batch × width × width GEMM, so one recommendation serves them all. Without a
// recommendation the height stays 0 and the planner reports what is wrong.
bool choose_row_block(BlockedMlpConfig& config) {
  if (config.row_block_dimension != 0) return false;
  const auto height = compiler::choose_gemm_row_block_for(config.batch, config.inner_block_dimension, config.width,
                                                          config.block_dimension, config.tile_count, config.data_type);
  if (!height) return false;
  config.row_block_dimension = *height;
  return true;
}

}  // namespace

int run_mlp(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  BlockedMlpConfig config = default_config();
  std::string data_type = "f16";
  OutputRequest outputs;
  std::uint8_t metadata = 1;
  const NumericFlag numbers[] = {
      {"batch", "rows of the activation", &config.batch},
      {"width", "hidden width: inner dimension and columns of every layer", &config.width},
      {"layers", "GEMM + GeLU layers; at least 1", &config.layers},
      {"block", "width of a weight and of an output block", &config.block_dimension},
      {"inner-block", "depth of one inner block", &config.inner_block_dimension},
      {"row-block", "largest row-shard height; 0 picks the recommended one", &config.row_block_dimension},
      {"tiles", "tiles used", &config.tile_count},
      {"data-base", "first byte of the data window of all layers", &config.data_base, UINT32_MAX, true},
      {"data-limit", "end (exclusive) of the data window", &config.data_limit, UINT32_MAX, true},
      {"metadata", "1 gives every kernel command its descriptive metadata, 0 none", &metadata, 1},
  };
  const TextFlag words[] = {
      {"data-type", "element formats: FP32, FP16, or FP16 with 8-bit float weights", &data_type, "TYPE",
       GEMM_DATA_TYPES},
  };
  const CommandLine line{"mlp", "Plans a multi-layer perceptron: square GEMMs, each followed by GeLU.", numbers, words, &outputs};
  if (auto done = parse_command_line(line, arguments, out, err)) return *done;
  config.data_type = gemm_data_type_named(data_type);
  config.retain_profile_metadata = metadata != 0;
  if (auto broken = mlp_rule_broken(config, data_type)) return report_error(err, "mlp", *broken);

  const bool asked_for_recommendation = config.row_block_dimension == 0;
  const bool recommended = choose_row_block(config);
  out << "mlp: " << config.layers << " layers, batch " << config.batch << ", width " << config.width << " "
      << data_type << ", blocks " << config.block_dimension << " x " << config.inner_block_dimension
      << ", row block " << config.row_block_dimension << (recommended ? " (recommended)" : "") << ", "
      << config.tile_count << " tiles, data [0x" << std::hex << config.data_base << ", 0x" << config.data_limit
      << std::dec << ")\n";

  const Stopwatch plan_clock;
  auto plan = compiler::plan_blocked_mlp(config);
  const double plan_ms = plan_clock.milliseconds();
  if (!plan) {
    const int status = report_error(err, "mlp", plan.error());
    if (asked_for_recommendation && !recommended) {
      err << "vek-driver mlp: no row-block height is recommended for this problem; --row-block sets one\n";
    }
    return status;
  }
  std::size_t weight_blocks = 0;
  for (const auto& layer : plan->weights) weight_blocks += layer.size();
  out << "blocks: " << plan->input.size() << " input, " << weight_blocks << " weight over " << plan->weights.size()
      << " layers, " << plan->output.size() << " output\n";
  return check_lower_and_report(plan->schedule, plan_ms, {"mlp", outputs, {}, compiler::MemoryArena{config.data_base, config.data_limit}}, out, err);
}

}  // namespace vek::driver
