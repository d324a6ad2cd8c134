// `vek-driver attention`: plans multi-head flash attention over many tiles.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "commands.hpp"
#include "field_rules.hpp"
#include "figures.hpp"
#include "report.hpp"
#include "vek/compiler.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::driver {

using compiler::FlashAttentionConfig;

namespace {

// Deterministic query, key and value (the query scaled by 1/√d, as the kernels expect it); the
// output is compared with softmax(Q Kᵀ) V per batch and head in double.
SimulationWorkload attention_workload(const compiler::FlashAttentionPlan& plan,
                                      const compiler::FlashAttentionConfig& config) {
  constexpr auto F16 = sim::ElementFormat::F16;
  // A query_sequence_length of 0 stands for --sequence, so queries per sequence fall back to the
  // key/value length; with sequence 128 and query-sequence 0 each sequence has 128 query rows.
  const std::size_t queries = config.query_sequence_length ? config.query_sequence_length : config.sequence_length;
  // Every batch's rows are stacked in one matrix, so batch 4 with 128 queries gives 512 query
  // rows; the product is formed in size_t.
  const std::size_t query_rows = std::size_t{config.batch_size} * queries;
  const std::size_t key_rows = std::size_t{config.batch_size} * config.sequence_length;
  auto query = std::make_shared<sim::Matrix>(sim::deterministic_matrix(query_rows, config.hidden_size, 1, F16));
  // The query is scaled by 1/√(head dimension) and rounded back to F16, so the simulator and the
  // host reference read the same query values; a head dimension of 64 gives a scale of 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(plan.head_dimension));
  for (float& value : query->values) value = sim::round_to(F16, value * scale);
  auto key = std::make_shared<sim::Matrix>(sim::deterministic_matrix(key_rows, config.hidden_size, 2, F16));
  auto value = std::make_shared<sim::Matrix>(sim::deterministic_matrix(key_rows, config.hidden_size, 3, F16));
  SimulationWorkload workload;
  // The matrices are held by shared_ptr so each lambda keeps them alive after this function
  // returns; the plan is captured by reference, so it must outlive the workload, while config is
  // copied.
  workload.load = [&plan, query, key, value](sim::Machine& machine) {
    return sim::load_attention_inputs(machine, plan, *query, *key, *value);
  };
  workload.compare = [&plan, query, key, value,
                      config](const sim::Machine& machine) -> std::expected<ReferenceCheck, sim::SimError> {
    // The output is read with the query's row count (batch × queries) and the full hidden width.
    VEK_ASSIGN_OR_RETURN(auto result, sim::read_attention_output(machine, plan, query->rows, config.hidden_size));
    // The clock starts after the simulated output is read, so the time reported covers only the
    // host reference and the comparison.
    const Stopwatch clock;
    const std::vector<double> expected =
        sim::host_attention(*query, *key, *value, config.batch_size, config.attention_heads);
    const sim::Comparison errors = sim::compare_values(result.values, expected);
    return ReferenceCheck{errors, clock.milliseconds(), "softmax attention per head in double"};
  };
  return workload;
}

}  // namespace

int run_attention(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  // Starts from the library's default configuration; each flag below writes straight into its
  // field, so a field changes only when its flag is given.
  FlashAttentionConfig config = FlashAttentionConfig::k318_default();
  bool metadata = true;
  OutputOptions output;
  CommandLine line("attention", "Plans multi-head flash attention.");
  line.group("problem")
      .number("batch", &config.batch_size, "sequences in the batch", "sequences")
      .number("sequence", &config.sequence_length, "key and value rows per sequence", "tokens")
      .number("query-sequence", &config.query_sequence_length,
              "query rows per sequence; 0 for --sequence, else at least 6", "tokens")
      .number("hidden", &config.hidden_size, "width of the model; a multiple of --heads giving an even head width",
              "columns")
      .number("heads", &config.attention_heads, "attention heads", "heads");
  line.group("blocking")
      .number("query-block", &config.query_block_rows, "query rows per task; 0 chooses automatically", "rows")
      .number("key-block", &config.key_block_rows, "rows per key/value block; 0 chooses automatically", "rows");
  line.group("machine")
      .number("tiles", &config.tile_count, "tiles the schedule may use", "tiles")
      .address("data-base", &config.data_base, "first byte of the data window on every tile; 8-byte aligned")
      .address("data-limit", &config.data_limit, "end (exclusive) of the data window");
  line.group("output").on_off("metadata", &metadata, "give every kernel command its descriptive metadata");
  add_output_flags(line, output);
  // Help or a bad command line ends here, returning 0 or EXIT_USAGE, before any output file is
  // prepared.
  if (auto done = line.parse(arguments, out, err)) return *done;
  if (auto done = prepare_outputs(output, "attention", out, err)) return *done;
  // The on/off flag writes a local bool, which is copied into the config only once parsing has
  // succeeded.
  config.retain_profile_metadata = metadata;
  // Field rules are checked before anything is printed or planned, so a broken rule is reported
  // without running the planner.
  if (auto broken = attention_rule_broken(config)) return report_error(err, "attention", *broken);

  out << "attention: batch " << config.batch_size << ", sequence " << config.sequence_length << ", hidden "
      << config.hidden_size << ", " << counted(config.attention_heads, "head") << ", " << config.tile_count
      << " tiles, data [0x" << std::hex << config.data_base << ", 0x" << config.data_limit << std::dec << ")\n";
  Progress progress(err, "attention", progress_mode_for(output, err));
  progress.stage("plan");
  const Stopwatch plan_clock;
  auto plan = compiler::plan_flash_attention(config);
  const double plan_ms = plan_clock.milliseconds();
  // The progress line is cleared before either the planner's error or the blocking summary is
  // written.
  progress.clear();
  if (!plan) return report_error(err, "attention", plan.error());
  out << "blocking: " << plan->tasks.size() << " query tasks of up to " << plan->query_block_rows << " rows, "
      << plan->key_values.size() << " key/value blocks of up to " << plan->key_block_rows << " rows, head dimension "
      << plan->head_dimension << " (padded to " << plan->padded_head_dimension << ")\n";
  std::optional<SimulationWorkload> simulation;
  // A workload is built only with --simulate; otherwise nullptr is passed in its place.
  if (output.simulate) simulation = attention_workload(*plan, config);
  // The arena handed on is the same data window the data-base and data-limit flags set.
  return check_lower_and_report(plan->schedule, plan_ms,
                                {"attention", output, {}, compiler::MemoryArena{config.data_base, config.data_limit}},
                                progress, out, err, simulation ? &*simulation : nullptr);
}

}  // namespace vek::driver
