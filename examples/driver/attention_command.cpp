// `vek-driver attention`: plans multi-head flash attention over many tiles.
#include <cstdint>
#include <string>

#include "arguments.hpp"
#include "commands.hpp"
#include "field_rules.hpp"
#include "report.hpp"
#include "vek/compiler.hpp"

namespace vek::driver {
namespace {

using compiler::FlashAttentionConfig;

// One sequence of 1024 tokens at width 1152 with 16 heads, block sizes chosen by the planner.
FlashAttentionConfig default_config() {
  return {.batch_size = 1,
          .query_sequence_length = 0,
          .sequence_length = 1024,
          .hidden_size = 1152,
          .attention_heads = 16,
          .query_block_rows = 0,
          .key_block_rows = 0,
          .tile_count = 1472,
          .data_base = 0xa0000,
          .data_limit = 0xe8000};
}

}  // namespace

int run_attention(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  FlashAttentionConfig config = default_config();
  OutputRequest outputs;
  std::uint8_t metadata = 1;
  const NumericFlag numbers[] = {
      {"batch", "sequences in the batch", &config.batch_size},
      {"sequence", "key and value rows per sequence", &config.sequence_length},
      {"query-sequence", "query rows per sequence; 0 for --sequence, else at least 6", &config.query_sequence_length},
      {"hidden", "width of the model; a multiple of --heads", &config.hidden_size},
      {"heads", "attention heads", &config.attention_heads},
      {"query-block", "query rows per task; 0 chooses automatically", &config.query_block_rows},
      {"key-block", "rows per key/value block; 0 chooses automatically", &config.key_block_rows},
      {"tiles", "tiles the schedule may use", &config.tile_count},
      {"data-base", "first byte of the data window on every tile", &config.data_base, UINT32_MAX, true},
      {"data-limit", "end (exclusive) of the data window", &config.data_limit, UINT32_MAX, true},
      {"metadata", "1 gives every kernel command its descriptive metadata, 0 none", &metadata, 1},
  };
  const CommandLine line{"attention", "Plans multi-head flash attention.", numbers, {}, &outputs};
  if (auto done = parse_command_line(line, arguments, out, err)) return *done;
  config.retain_profile_metadata = metadata != 0;
  if (auto broken = attention_rule_broken(config)) return report_error(err, "attention", *broken);

  out << "attention: batch " << config.batch_size << ", sequence " << config.sequence_length << ", hidden "
      << config.hidden_size << ", " << config.attention_heads << " heads, " << config.tile_count << " tiles, data [0x"
      << std::hex << config.data_base << ", 0x" << config.data_limit << std::dec << ")\n";
  const Stopwatch plan_clock;
  auto plan = compiler::plan_flash_attention(config);
  const double plan_ms = plan_clock.milliseconds();
  if (!plan) return report_error(err, "attention", plan.error());
  out << "blocking: " << plan->tasks.size() << " query tasks of up to " << plan->query_block_rows << " rows, "
      << plan->key_values.size() << " key/value blocks of up to " << plan->key_block_rows << " rows, head dimension "
      << plan->head_dimension << " (padded to " << plan->padded_head_dimension << ")\n";
  return check_lower_and_report(plan->schedule, plan_ms, {"attention", outputs, {}, compiler::MemoryArena{config.data_base, config.data_limit}}, out, err);
}

}  // namespace vek::driver
