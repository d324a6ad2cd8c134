// What `run` shares with the two runners it hands phases to: the machine and the schedule being
// run, each tile's place in its program, the report so far, and the data-flow check every read
// goes through. `run` walks the phases in order and gives each to the exchange runner or the
// compute runner; a runner advances the cursors of the tiles whose steps it runs. Private to the
// simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "allocation_table.hpp"
#include "vek/compiler/graph.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/compiler/tile_programs.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/sim/error.hpp"
#include "vek/sim/machine.hpp"
#include "vek/sim/simulator.hpp"

namespace vek::sim::detail {

struct RunState {
  Machine& machine;
  const compiler::Schedule& schedule;
  std::span<const compiler::LoweredTileProgram> programs;
  const exchange::Topology& topology;
  const compiler::Graph* graph;
  AllocationTable allocations;
  std::vector<std::size_t> cursors;  // per tile, the first step of its program not run yet
  // Logical tile by physical identifier; the exchange runner fills it when it first needs it.
  std::vector<std::uint16_t> physical_to_logical;
  RunReport report;
};

inline std::unexpected<SimError> fail(std::string message) { return std::unexpected(SimError{std::move(message)}); }

// Reports in `state.report` the bytes of [address, address + size) on `tile` that do not hold
// `tensor`'s live data in `phase` (see run_state.cpp for the writes it accepts).
void check_read(RunState& state, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                compiler::TensorId tensor, std::size_t phase);

// Runs exchange phase `phase` from every tile's encoded exchange program, epoch by epoch. Fails on
// the first step, program, send or receive it cannot run (see `run` in vek/sim/simulator.hpp).
[[nodiscard]] std::expected<void, SimError> run_exchange_phase(RunState& state, std::size_t phase);

// Runs compute phase `phase`: every tile's commands of it, in program order, with their reference
// kernels. Fails on the first command whose operands or kernel cannot run.
[[nodiscard]] std::expected<void, SimError> run_compute_phase(RunState& state, std::size_t phase);

}  // namespace vek::sim::detail
