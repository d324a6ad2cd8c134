// `vek-driver gemm`: plans a blocked matrix multiply C = A × B and reports its schedule.
#include <cmath>
#include <cstdint>
#include <memory>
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

// The k318 default problem, with the row block left for the driver to recommend for whatever
// problem the flags describe.
BlockedGemmConfig default_config() {
  BlockedGemmConfig config = BlockedGemmConfig::k318_default();
  // A row block of 0 tells the rule tables and choose_row_block that no height was given, so one
  // is recommended for whatever problem the flags end up describing.
  config.row_block_dimension = 0;
  return config;
}

// Fills in the recommended row-block height when the command line left it at 0. Without a
// recommendation the height stays 0 and the planner reports what is wrong with the problem.
bool choose_row_block(BlockedGemmConfig& config) {
  // Returns true only when it fills in a height. A height given by the user is kept and not marked
  // as recommended.
  if (config.row_block_dimension != 0) return false;
  // The recommendation reads the data type and the block sizes, so it must run after parsing and
  // after config.data_type is set.
  const auto height = compiler::choose_gemm_row_block_for(config.rows, config.inner_block_dimension, config.columns,
                                                          config.block_dimension, config.tile_count, config.data_type);
  if (!height) return false;
  config.row_block_dimension = *height;
  return true;
}

void print_config(std::ostream& out, const BlockedGemmConfig& config, std::string_view data_type,
                  bool recommended_row_block) {
  // The data window is printed as a half-open hex range; the stream is switched back to decimal
  // before the newline.
  out << "gemm: " << config.rows << " x " << config.inner_dimension << " x " << config.columns << " " << data_type
      << ", column blocks " << config.block_dimension << ", inner blocks "
      << config.inner_block_dimension << ", row block " << config.row_block_dimension
      << (recommended_row_block ? " (recommended)" : "") << ", " << config.tile_count << " tiles, data [0x"
      << std::hex << config.data_base << ", 0x" << config.data_limit << std::dec << ")\n";
}

// Deterministic A and B in the plan's formats; the product is compared with A × B in double. FP8
// weights are loaded as stored and widened on the host with the plan's scale, as the tiles do.
SimulationWorkload gemm_workload(const compiler::BlockedGemmPlan& plan, const BlockedGemmConfig& config) {
  // Four-byte elements run in F32 and others in F16. When the type expands weights only B is
  // stored as F8, while A and the output keep the wider format.
  const bool f32 = config.data_type.element_bytes() == 4;
  const sim::ElementFormat format = f32 ? sim::ElementFormat::F32 : sim::ElementFormat::F16;
  const sim::ElementFormat weight_format = config.data_type.expands_weights() ? sim::ElementFormat::F8 : format;
  // A and B sit in shared pointers so both lambdas keep them alive after this returns; plan is
  // captured by reference and must outlive the workload.
  auto left = std::make_shared<sim::Matrix>(sim::deterministic_matrix(config.rows, config.inner_dimension, 1, format));
  auto right = std::make_shared<sim::Matrix>(
      sim::deterministic_matrix(config.inner_dimension, config.columns, 2, weight_format));
  SimulationWorkload workload;
  workload.load = [&plan, left, right, format,
                   weight_format](sim::Machine& machine) -> std::expected<void, sim::SimError> {
    // A is loaded as panels, while B uses load_blocks' default arrangement; a failure while
    // loading A stops before B is touched.
    if (auto loaded = sim::load_blocks(machine, plan.left, *left, format, sim::Arrangement::Panels); !loaded) {
      return loaded;
    }
    return sim::load_blocks(machine, plan.right, *right, weight_format);
  };
  // The weight scale is read once here and captured by value for the comparison.
  const int scale = config.data_type.weight_scale();
  workload.compare = [&plan, left, right, format, scale,
                      config](const sim::Machine& machine) -> std::expected<ReferenceCheck, sim::SimError> {
    auto product = sim::read_blocks(machine, plan.output, config.rows, config.columns, format);
    if (!product) return std::unexpected(product.error());
    // B is copied, so the stored matrix in *right stays as loaded.
    sim::Matrix widened = *right;
    // Each weight is multiplied by 2^scale; a scale of 3 turns 0.5 into 4.0, matching how the
    // tiles widen FP8 weights.
    for (float& value : widened.values) value = std::ldexp(value, scale);
    // Started after the read and the widening, so the reported time covers only the host multiply.
    const Stopwatch clock;
    const std::vector<double> expected = sim::host_multiply(*left, widened);
    const double reference_ms = clock.milliseconds();
    return ReferenceCheck{sim::compare_values(product->values, expected), reference_ms, "matrix product in double"};
  };
  return workload;
}

}  // namespace

int run_gemm(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  BlockedGemmConfig config = default_config();
  std::string data_type = "f16";
  bool metadata = false;
  OutputOptions output;
  CommandLine line("gemm", "Plans the blocked matrix multiply C = A x B.");
  line.group("problem")
      .number("rows", &config.rows, "rows of the left operand and of the output", "rows")
      .number("inner", &config.inner_dimension, "columns of the left operand, rows of the right one", "columns")
      .number("columns", &config.columns, "columns of the right operand and of the output", "columns")
      .choice("data-type", &data_type, GEMM_DATA_TYPES,
              "element formats: FP32, FP16, or FP16 with 8-bit float weights");
  add_gemm_blocking_flags(line, config.block_dimension, config.inner_block_dimension, config.row_block_dimension);
  line.group("machine")
      .number("tiles", &config.tile_count, "tiles used; also output blocks computed per wave", "tiles")
      .address("data-base", &config.data_base, "first byte of the resident data region on every tile")
      .address("data-limit", &config.data_limit, "end (exclusive) of the resident data region");
  line.group("output").on_off("metadata", &metadata, "fill command shapes and descriptive metadata");
  add_output_flags(line, output);
  if (auto done = line.parse(arguments, out, err)) return *done;
  if (auto done = prepare_outputs(output, "gemm", out, err)) return *done;
  // Must precede choose_row_block, which passes config.data_type to the recommender.
  config.data_type = gemm_data_type_named(data_type);
  config.retain_profile_metadata = metadata;
  // The rules run before any recommendation, so with a row block of 0 the shard-row rule holds and
  // checks nothing.
  if (auto broken = gemm_rule_broken(config, data_type)) return report_error(err, "gemm", *broken);

  // Recorded before choose_row_block can overwrite the 0, so a failed plan can still tell that the
  // user gave no height.
  const bool asked_for_recommendation = config.row_block_dimension == 0;
  const bool recommended = choose_row_block(config);
  print_config(out, config, data_type, recommended);

  Progress progress(err, "gemm", progress_mode_for(output, err));
  progress.stage("plan");
  const Stopwatch plan_clock;
  auto plan = compiler::plan_blocked_gemm(config);
  const double plan_ms = plan_clock.milliseconds();
  progress.clear();
  if (!plan) {
    const int status = report_error(err, "gemm", plan.error());
    // The hint appears only when the user left the row block at 0 and no height could be
    // recommended.
    if (asked_for_recommendation && !recommended) {
      err << "vek-driver gemm: no row-block height is recommended for this problem; --row-block sets one\n";
    }
    return status;
  }
  out << "blocks: " << plan->left.size() << " left, " << plan->right.size() << " right, " << plan->output.size()
      << " output\n";
  std::optional<SimulationWorkload> simulation;
  if (output.simulate) simulation = gemm_workload(*plan, config);
  // The memory arena given to the report is the data window [data-base, data-limit).
  return check_lower_and_report(plan->schedule, plan_ms,
                                {"gemm", output, {}, compiler::MemoryArena{config.data_base, config.data_limit}},
                                progress, out, err, simulation ? &*simulation : nullptr);
}

}  // namespace vek::driver
