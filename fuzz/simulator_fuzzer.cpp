// Fuzz target: the simulator on planned programs, intact and damaged.
//
// The bytes pick a small blocked GEMM (FP32, FP16 or FP16 with FP8 weights), which is planned,
// lowered on k318 and loaded with a fixed pattern. Run intact, the simulator must complete it with
// no data-flow issue (a planner's schedule delivers every byte it reads). Then the bytes damage the
// programs — flip, replace, drop or add exchange words, move kernel addresses, change arguments,
// shapes, operations and phases, drop steps or programs — and the simulator must answer with a
// report or an error value: nothing may crash, read out of range or run away.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fuzz_input.hpp"
#include "support/promises.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/sim.hpp"

namespace vek::fuzz {
namespace {

using compiler::LoweredComputeCommand;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;

struct Workload {
  compiler::BlockedGemmConfig config;
  compiler::BlockedGemmPlan plan;
};

std::optional<Workload> plan_from(FuzzInput& input) {
  const compiler::GemmDataType type = input.pick<compiler::GemmDataType>(
      {compiler::GemmDataType::F32{}, compiler::GemmDataType::F16{}, compiler::GemmDataType::F16F8Weights{-2}});
  // The reference kernels multiply every element under the sanitizers, so the GEMM stays near the
  // smallest the planner makes: one row shard of 12 to 16 rows, one or two inner blocks of one
  // micro-block (8 columns in FP32, 16 otherwise), one column block. Now and then one of them is
  // larger: more rows (two or three shards), two micro-blocks an inner block, or two column blocks.
  enum Larger : unsigned { NONE, ROWS, INNER_BLOCK, COLUMNS };
  const auto larger = input.small<Larger>(NONE, NONE, COLUMNS);
  const auto rows = input.between<std::uint16_t>(12, larger == ROWS ? 40 : 16);
  const auto micro_blocks = larger == INNER_BLOCK ? 2 : 1;
  const auto inner_block = static_cast<std::uint16_t>((type.element_bytes() == 4 ? 8 : 16) * micro_blocks);
  compiler::BlockedGemmConfig config{.rows = rows,
                                     .inner_dimension = static_cast<std::uint16_t>(inner_block * input.between(1, 2)),
                                     .columns = static_cast<std::uint16_t>(larger == COLUMNS ? 128 : 64),
                                     .block_dimension = 64,
                                     .inner_block_dimension = inner_block,
                                     .row_block_dimension = input.pick<std::uint16_t>({rows, 24, 13}),
                                     .tile_count = input.between<std::uint16_t>(2, 6),
                                     .data_base = 0xa0000,
                                     .data_limit = 0xe8000,
                                     .data_type = type,
                                     .retain_profile_metadata = input.chance(50)};
  auto plan = compiler::plan_blocked_gemm(config);
  if (!plan) return std::nullopt;
  return Workload{config, std::move(*plan)};
}

void load(sim::Machine& machine, const compiler::BlockedGemmPlan& plan, const compiler::BlockedGemmConfig& config) {
  const bool f32 = config.data_type.element_bytes() == 4;
  const auto format = f32 ? sim::ElementFormat::F32 : sim::ElementFormat::F16;
  auto matrix = [](std::size_t rows, std::size_t columns) {
    sim::Matrix m{rows, columns, std::vector<float>(rows * columns)};
    for (std::size_t i = 0; i < m.values.size(); ++i) m.values[i] = static_cast<float>(i % 7) - 3.0f;
    return m;
  };
  if (!sim::load_blocks(machine, plan.left, matrix(config.rows, config.inner_dimension), format,
                        sim::Arrangement::Panels)) {
    fail("loading the left blocks failed");
  }
  const auto weights = config.data_type.expands_weights() ? sim::ElementFormat::F8 : format;
  if (!sim::load_blocks(machine, plan.right, matrix(config.inner_dimension, config.columns), weights)) {
    fail("loading the right blocks failed");
  }
}

template <class Step>
Step* pick_step(FuzzInput& input, std::vector<LoweredTileProgram>& programs) {
  auto& program = programs[input.between<std::size_t>(0, programs.size() - 1)];
  std::vector<Step*> steps;
  for (auto& step : program.steps.edit()) {
    if (auto* found = std::get_if<Step>(&step.value)) steps.push_back(found);
  }
  if (steps.empty()) return nullptr;
  return input.pick(steps);
}

void damage_row(FuzzInput& input, std::vector<LoweredTileProgram>& programs) {
  auto* step = pick_step<LoweredTileStep::Exchange>(input, programs);
  if (!step || !step->row) return;
  std::vector<std::uint32_t> row = *step->row;
  const std::size_t at = row.empty() ? 0 : input.between<std::size_t>(0, row.size() - 1);
  switch (input.between(0, 4)) {
    case 0:
      if (!row.empty()) row[at] ^= 1u << input.between(0, 31);
      break;
    case 1:
      if (!row.empty()) row[at] = input.u32();
      break;
    case 2:
      if (!row.empty()) row.erase(row.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    case 3:
      row.insert(row.begin() + static_cast<std::ptrdiff_t>(at), input.u32());
      break;
    default:
      row.resize(input.between<std::size_t>(0, 12));
      break;
  }
  step->row = std::make_shared<const std::vector<std::uint32_t>>(std::move(row));
}

void damage_command(FuzzInput& input, std::vector<LoweredTileProgram>& programs) {
  auto* step = pick_step<LoweredTileStep::Compute>(input, programs);
  if (!step || !step->command) return;
  LoweredComputeCommand command = *step->command;
  switch (input.between(0, 5)) {
    case 0:
      command.output_address = input.pick<std::uint32_t>({command.output_address + 4, 0xe7ffc, input.u32()});
      break;
    case 1:
      if (!command.input_addresses.empty()) command.input_addresses[0] = input.u32();
      break;
    case 2:
      for (auto& argument : command.arguments) argument = input.pick<std::uint32_t>({argument + 1, input.u32(), 0});
      break;
    case 3: {
      auto key = *command.specialization;
      for (auto& dimension : key.shape) dimension = input.pick<std::size_t>({dimension * 2, input.u64(), 0});
      command.specialization = key;
      break;
    }
    case 4: {
      auto key = *command.specialization;
      const auto names = sim::kernel_operations();
      key.operation = input.chance(80) ? std::string(input.pick(names)) : std::string("no_such_kernel");
      command.specialization = key;
      break;
    }
    default:
      command.phase = input.between<std::size_t>(0, command.phase + 2);
      break;
  }
  step->command = std::make_shared<const LoweredComputeCommand>(std::move(command));
}

void damage_programs(FuzzInput& input, std::vector<LoweredTileProgram>& programs) {
  switch (input.between(0, 9)) {
    case 0:
      if (!programs.empty()) programs.pop_back();
      return;
    case 1: {
      auto& steps = programs[input.between<std::size_t>(0, programs.size() - 1)].steps.edit();
      if (!steps.empty()) steps.erase(steps.begin() + input.between<std::ptrdiff_t>(0, steps.size() - 1));
      return;
    }
    case 2:
    case 3:
    case 4:
    case 5:
      damage_row(input, programs);
      return;
    default:
      damage_command(input, programs);
      return;
  }
}

}  // namespace
}  // namespace vek::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vek;
  fuzz::FuzzInput input(data, size);
  const auto workload = fuzz::plan_from(input);
  if (!workload) return 0;
  const compiler::Schedule& schedule = workload->plan.schedule;
  auto programs = lower_tile_programs(schedule, fuzz::k318());
  if (!programs) fuzz::fail("a planned GEMM does not lower", compiler::to_string(programs.error()));

  if (input.chance(25)) {
    sim::Machine machine(schedule.tile_count);
    fuzz::load(machine, workload->plan, workload->config);
    auto report = sim::run(machine, schedule, *programs, fuzz::k318());
    if (!report) fuzz::fail("the simulator refuses a planned GEMM", sim::to_string(report.error()));
    if (!report->data_flow.empty())
      fuzz::fail("a planned GEMM reads data not live", sim::to_string(report->data_flow[0]));
  }

  const auto damages = input.between<std::size_t>(1, 6);
  for (std::size_t i = 0; i < damages && !programs->empty(); ++i) fuzz::damage_programs(input, *programs);
  sim::Machine machine(schedule.tile_count);
  fuzz::load(machine, workload->plan, workload->config);
  auto report = sim::run(machine, schedule, *programs, fuzz::k318());
  if (!report && report.error().message.empty()) fuzz::fail("the simulator fails without saying why");
  return 0;
}
