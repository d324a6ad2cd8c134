// `vek-driver layernorm`: plans an affine layer norm over a row-sharded FP16 activation.
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "arguments.hpp"
#include "commands.hpp"
#include "field_rules.hpp"
#include "report.hpp"
#include "vek/compiler.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::driver {
namespace {

using compiler::AffineLayerNormConfig;

// The k318 default activation, with the shard height left for the driver to spread whatever rows
// the flags give over the tiles.
AffineLayerNormConfig default_config() {
  // A zero row block is the sentinel `spread_over_tiles` fills in once the row count is known.
  AffineLayerNormConfig config = AffineLayerNormConfig::k318_default();
  config.row_block_dimension = 0;
  return config;
}

// The shortest shard height that keeps every shard on its own tile: ⌈rows / tiles⌉.
void spread_over_tiles(AffineLayerNormConfig& config) {
  // Leaves an explicit `--row-block` alone. Returning when there are no tiles also avoids dividing
  // by zero.
  if (config.row_block_dimension != 0 || config.tile_count == 0) return;
  // The sum is formed in 32 bits, so adding tiles − 1 cannot wrap a 16-bit field. Example: 729
  // rows over 16 tiles gives 744 / 16 = 46 rows per shard, so 15 shards of 46 and a last one of
  // 39.
  config.row_block_dimension =
      static_cast<std::uint16_t>((std::uint32_t{config.rows} + config.tile_count - 1) / config.tile_count);
}

// A deterministic activation, scale and shift; the output is compared with the layer norm in double.
SimulationWorkload layernorm_workload(const compiler::AffineLayerNormPlan& plan,
                                      const compiler::AffineLayerNormConfig& config, float epsilon) {
  constexpr auto F16 = sim::ElementFormat::F16;
  // Seeds 1, 2 and 3 keep input, scale and shift distinct. Shared pointers let both closures keep
  // them alive.
  auto input = std::make_shared<sim::Matrix>(sim::deterministic_matrix(config.rows, config.columns, 1, F16));
  auto scale = std::make_shared<sim::Matrix>(sim::deterministic_matrix(1, config.columns, 2, F16));
  auto shift = std::make_shared<sim::Matrix>(sim::deterministic_matrix(1, config.columns, 3, F16));
  SimulationWorkload workload;
  workload.load = [&plan, input, scale, shift](sim::Machine& machine) -> std::expected<void, sim::SimError> {
    // The activation is loaded before the affine pair is checked, so a plan without the pair still
    // gets its input written before the error.
    if (auto loaded = sim::load_row_shards(machine, plan.input, *input, F16); !loaded) return loaded;
    if (plan.affine.size() != 2) return std::unexpected(sim::SimError{"the plan has no affine pair"});
    // These are copies, so editing a placement leaves the plan's own placements unchanged.
    compiler::RowShardPlacement scale_row = plan.affine[0];
    compiler::RowShardPlacement shift_row = plan.affine[1];
    shift_row.row_start = 0;  // each row of the pair is loaded as a one-row matrix of its own
    if (auto loaded = sim::load_row_shards(machine, std::span(&scale_row, 1), *scale, F16); !loaded) return loaded;
    return sim::load_row_shards(machine, std::span(&shift_row, 1), *shift, F16);
  };
  workload.compare = [&plan, input, scale, shift, config,
                      epsilon](const sim::Machine& machine) -> std::expected<ReferenceCheck, sim::SimError> {
    VEK_ASSIGN_OR_RETURN(auto result, sim::read_row_shards(machine, plan.output, config.rows, config.columns, F16));
    const Stopwatch clock;
    // The input is widened to double so the reference starts from exactly the FP16 values loaded.
    const std::vector<double> widened(input->values.begin(), input->values.end());
    const std::vector<double> expected =
        sim::host_layer_norm(widened, input->columns, scale->values, shift->values, epsilon);
    // The machine's FP16 output is compared against the double reference.
    const sim::Comparison errors = sim::compare_values(result.values, expected);
    return ReferenceCheck{errors, clock.milliseconds(), "affine layer norm in double"};
  };
  return workload;
}

}  // namespace

// The flow is: read the flags, parse epsilon, fill the derived fields, check the rules, print the
// header, plan, then hand the schedule to the shared check-lower-report path.
int run_layernorm(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  AffineLayerNormConfig config = default_config();
  // Kept as text until after parsing; `parse_epsilon` turns it into a float and the rule check
  // also sees the text.
  std::string epsilon = "1e-5";
  bool metadata = true;
  OutputOptions output;
  CommandLine line("layernorm", "Plans an affine layer norm over a row-sharded FP16 activation.");
  line.group("problem")
      .number("rows", &config.rows, "rows of the activation", "tokens")
      .number("columns", &config.columns, "width of a row; a non-zero multiple of 16", "columns")
      .real("epsilon", &epsilon, "added to the variance before the square root; from 2^-31 to below 2^-10");
  line.group("blocking")
      .number("row-block", &config.row_block_dimension,
              "rows per shard, shard i on tile i; 0 spreads the rows over every tile", "rows");
  line.group("machine")
      .number("tiles", &config.tile_count, "tiles the schedule may use", "tiles")
      .address("data-base", &config.data_base, "first byte of the data window on every tile; 8-byte aligned")
      .address("data-limit", &config.data_limit, "end (exclusive) of the data window");
  line.group("output").on_off("metadata", &metadata, "give every kernel command its descriptive metadata");
  add_output_flags(line, output);
  // A returned value means the command is finished with that exit status.
  if (auto done = line.parse(arguments, out, err)) return *done;
  if (auto done = prepare_outputs(output, "layernorm", out, err)) return *done;
  const auto epsilon_value = parse_epsilon(epsilon);
  if (!epsilon_value) {
    err << "vek-driver layernorm: " << epsilon_value.error() << '\n';
    return EXIT_USAGE;
  }
  // Epsilon is stored as its float bit pattern.
  config.epsilon_bits = std::bit_cast<std::uint32_t>(*epsilon_value);
  config.retain_profile_metadata = metadata;
  // Runs before the rule check, so the rules see the row block that will actually be planned.
  spread_over_tiles(config);
  if (auto broken = layernorm_rule_broken(config, epsilon)) return report_error(err, "layernorm", *broken);

  // The stream is switched back to decimal after the two addresses, so later numbers print in base
  // 10.
  out << "layernorm: " << config.rows << " x " << config.columns << " FP16, row block " << config.row_block_dimension
      << ", epsilon " << *epsilon_value << ", " << config.tile_count << " tiles, data [0x" << std::hex
      << config.data_base << ", 0x" << config.data_limit << std::dec << ")\n";
  Progress progress(err, "layernorm", progress_mode_for(output, err));
  progress.stage("plan");
  // Times the planner alone; the later checking and lowering are timed elsewhere.
  const Stopwatch plan_clock;
  auto plan = compiler::plan_affine_layer_norm_f16(config);
  const double plan_ms = plan_clock.milliseconds();
  // The progress line is cleared before any error or summary is written.
  progress.clear();
  if (!plan) return report_error(err, "layernorm", plan.error());
  out << "row shards: " << plan->input.size() << " in, " << plan->output.size() << " out; the affine pair on tile "
      << (plan->affine.empty() ? 0 : plan->affine.front().tile) << "\n";
  std::optional<SimulationWorkload> simulation;
  // The workload holds `plan` by reference; `plan` lives until this function returns, after the
  // workload's last use.
  if (output.simulate) simulation = layernorm_workload(*plan, config, *epsilon_value);
  // A null pointer tells the report path that no simulation was asked for.
  return check_lower_and_report(plan->schedule, plan_ms,
                                {"layernorm", output, {}, compiler::MemoryArena{config.data_base, config.data_limit}},
                                progress, out, err, simulation ? &*simulation : nullptr);
}

}  // namespace vek::driver
