// `vek-driver gemm`: plans a blocked matrix multiply C = A × B and reports its schedule.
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

using compiler::BlockedGemmConfig;
using compiler::GemmDataType;

// A square FP16 problem that fills most of k318 in one wave.
BlockedGemmConfig default_config() {
  return {.rows = 1024,
          .inner_dimension = 1024,
          .columns = 1024,
          .block_dimension = 64,
          .inner_block_dimension = 32,
          .row_block_dimension = 0,  // chosen by the row-block tuning unless given
          .tile_count = 1472,
          .data_base = 0xa0000,
          .data_limit = 0xe8000,
          .data_type = GemmDataType::F16{},
          .retain_profile_metadata = false};
}

// Fills in the recommended row-block height when the command line left it at 0. Without a
// recommendation the height stays 0 and the planner reports what is wrong with the problem.
bool choose_row_block(BlockedGemmConfig& config) {
  if (config.row_block_dimension != 0) return false;
  const auto height = compiler::choose_gemm_row_block_for(config.rows, config.inner_block_dimension, config.columns,
                                                          config.block_dimension, config.tile_count, config.data_type);
  if (!height) return false;
  config.row_block_dimension = *height;
  return true;
}

void print_config(std::ostream& out, const BlockedGemmConfig& config, std::string_view data_type,
                  bool recommended_row_block) {
  out << "gemm: " << config.rows << " x " << config.inner_dimension << " x " << config.columns << " " << data_type
      << ", column blocks " << config.block_dimension << ", inner blocks "
      << config.inner_block_dimension << ", row block " << config.row_block_dimension
      << (recommended_row_block ? " (recommended)" : "") << ", " << config.tile_count << " tiles, data [0x"
      << std::hex << config.data_base << ", 0x" << config.data_limit << std::dec << ")\n";
}

}  // namespace

int run_gemm(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  BlockedGemmConfig config = default_config();
  std::string data_type = "f16";
  OutputRequest outputs;
  std::uint8_t metadata = 0;
  const NumericFlag numbers[] = {
      {"rows", "rows of the left operand and of the output", &config.rows},
      {"inner", "columns of the left operand, rows of the right one", &config.inner_dimension},
      {"columns", "columns of the right operand and of the output", &config.columns},
      {"block", "width of a right and of an output block", &config.block_dimension},
      {"inner-block", "depth of one inner block", &config.inner_block_dimension},
      {"row-block", "largest row-shard height; 0 picks the recommended one", &config.row_block_dimension},
      {"tiles", "tiles used; also output blocks computed per wave", &config.tile_count},
      {"data-base", "first byte of the resident data region on every tile", &config.data_base, UINT32_MAX, true},
      {"data-limit", "end (exclusive) of the resident data region", &config.data_limit, UINT32_MAX, true},
      {"metadata", "1 fills command shapes and descriptive metadata", &metadata, 1},
  };
  const TextFlag words[] = {
      {"data-type", "element formats: FP32, FP16, or FP16 with 8-bit float weights", &data_type, "TYPE", GEMM_DATA_TYPES},
  };
  const CommandLine line{"gemm", "Plans the blocked matrix multiply C = A x B.", numbers, words, &outputs};
  if (auto done = parse_command_line(line, arguments, out, err)) return *done;
  config.data_type = gemm_data_type_named(data_type);
  config.retain_profile_metadata = metadata != 0;
  if (auto broken = gemm_rule_broken(config, data_type)) return report_error(err, "gemm", *broken);

  const bool asked_for_recommendation = config.row_block_dimension == 0;
  const bool recommended = choose_row_block(config);
  print_config(out, config, data_type, recommended);

  const Stopwatch plan_clock;
  auto plan = compiler::plan_blocked_gemm(config);
  const double plan_ms = plan_clock.milliseconds();
  if (!plan) {
    const int status = report_error(err, "gemm", plan.error());
    if (asked_for_recommendation && !recommended) {
      err << "vek-driver gemm: no row-block height is recommended for this problem; --row-block sets one\n";
    }
    return status;
  }
  out << "blocks: " << plan->left.size() << " left, " << plan->right.size() << " right, " << plan->output.size()
      << " output\n";
  return check_lower_and_report(plan->schedule, plan_ms, {"gemm", outputs, {}, compiler::MemoryArena{config.data_base, config.data_limit}}, out, err);
}

}  // namespace vek::driver
