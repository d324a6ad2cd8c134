// `run` walks the schedule's phases in order and hands each to the exchange runner
// (exchange_runner.cpp) or the compute runner (compute_runner.cpp); both advance every tile's
// cursor past the steps they run, so that a step left over at the end is out of order.
#include "vek/sim/simulator.hpp"

#include <utility>
#include <vector>

#include "run_state.hpp"
#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::sim {
namespace {

using compiler::LoweredTileProgram;
using compiler::Schedule;
using detail::fail;
using detail::fill;

// The machine, the programs and the topology cover the schedule's tiles, one program per tile in
// tile order.
std::expected<void, SimError> check_shape(const detail::RunState& state) {
  if (state.machine.tile_count() < state.schedule.tile_count) {
    return fail(fill("machine of {} tiles cannot run a schedule of {} tiles", state.machine.tile_count(),
                     state.schedule.tile_count));
  }
  if (state.programs.size() != state.schedule.tile_count) {
    return fail(fill("{} tile programs for a schedule of {} tiles", state.programs.size(), state.schedule.tile_count));
  }
  if (state.topology.tile_count() < state.schedule.tile_count) {
    return fail(fill("topology of {} tiles cannot run a schedule of {} tiles", state.topology.tile_count(),
                     state.schedule.tile_count));
  }
  for (std::size_t tile = 0; tile < state.programs.size(); ++tile) {
    if (state.programs[tile].tile != tile) {
      return fail(fill("program {} is for tile {}", tile, state.programs[tile].tile));
    }
  }
  return {};
}

}  // namespace

std::expected<RunReport, SimError> run(Machine& machine, const Schedule& schedule,
                                       std::span<const LoweredTileProgram> programs, const exchange::Topology& topology,
                                       const compiler::Graph* graph) {
  detail::RunState state{.machine = machine,
                         .schedule = schedule,
                         .programs = programs,
                         .topology = topology,
                         .graph = graph,
                         .allocations = detail::AllocationTable(schedule),
                         .cursors = std::vector<std::size_t>(programs.size(), 0),
                         .physical_to_logical = {},
                         .report = {}};
  VEK_RETURN_IF_ERROR(check_shape(state));
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const bool is_exchange = schedule.phases[phase].exchange() != nullptr;
    VEK_RETURN_IF_ERROR(is_exchange ? detail::run_exchange_phase(state, phase) : detail::run_compute_phase(state, phase));
  }
  // A step that no phase ran is out of phase order, or names a phase the schedule does not have.
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    if (state.cursors[tile] != programs[tile].steps.size()) {
      return fail(fill("tile {} program has a step out of phase order or past the schedule's {} phases", tile,
                       schedule.phases.size()));
    }
  }
  return std::move(state.report);
}

std::expected<RunReport, SimError> simulate_graph(Machine& machine, const compiler::Graph& graph,
                                                  const Schedule& schedule, const exchange::Topology& topology) {
  auto programs = lower_tile_programs(schedule, topology);
  if (!programs) return fail(compiler::to_string(programs.error()));
  return run(machine, schedule, *programs, topology, &graph);
}

std::expected<RunReport, SimError> simulate(Machine& machine, const Schedule& schedule,
                                            const exchange::Topology& topology) {
  auto programs = lower_tile_programs(schedule, topology);
  if (!programs) return fail(compiler::to_string(programs.error()));
  return run(machine, schedule, *programs, topology);
}

std::ostream& operator<<(std::ostream& out, const RunReport& report) {
  out << report.commands << " commands, " << report.sends << " sends, " << report.received_bytes << " bytes received, "
      << report.data_flow.size() << " data-flow issues\n";
  for (const DataFlowIssue& issue : report.data_flow) out << "  " << issue << '\n';
  return out;
}

}  // namespace vek::sim
