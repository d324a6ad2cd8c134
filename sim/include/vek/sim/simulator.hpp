// Running a lowered schedule on the host.
//
// `run` executes the per-tile programs that `lower_tile_programs` produced, phase by
// phase, on a `Machine`:
//
// - an exchange phase runs from the encoded instruction words of each tile's program, not from the
//   schedule's transfers: the sends (start cycle, SRAM address, word count, direction) and the
//   receives (selected sender, arrival cycle, exchange-window address, word count) are decoded from
//   the words and paired by timing, so the encoding and the address patching are exercised too;
// - a compute phase runs every command with the host reference kernel of its operation (see
//   kernels.hpp), reading its inputs at the resolved input addresses and writing its output at the
//   resolved output address.
//
// Every read (a kernel operand, the accumulator a kernel adds to, the source of a send) is checked
// against the machine's record of who wrote each byte; reads of bytes that do not hold the live
// data of the tensor read are collected as `DataFlowIssue`s in the report, and the run goes on.
//
//   vek::sim::Machine machine(schedule.tile_count);
//   vek::sim::load_blocks(machine, plan.left, left_matrix, vek::sim::ElementFormat::F16);
//   auto report = vek::sim::simulate(machine, schedule, vek::exchange::Topology::k318());
//   auto product = vek::sim::read_blocks(machine, plan.output, rows, columns, ElementFormat::F16);
//
// What it does not check: the cycle budget of an epoch beyond pairing sends with receives, and the
// exchange of a tile with itself (a send only reaches other tiles).
#pragma once

#include <cstddef>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "vek/compiler/graph.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/compiler/tile_programs.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/sim/error.hpp"
#include "vek/sim/machine.hpp"

namespace vek::sim {

struct RunReport {
  std::vector<DataFlowIssue> data_flow;         // in the order met
  std::size_t commands = 0;                     // kernel commands run
  std::size_t sends = 0;                        // sends executed, each counted once whatever its receivers
  std::size_t received_bytes = 0;               // bytes written by receives
  friend bool operator==(const RunReport&, const RunReport&) = default;
};

// Runs `programs`, which must be `schedule`'s programs lowered for `topology` (one per tile in tile
// order), on `machine`, whose tile count must be at least the schedule's. The schedule serves only
// to size operands and to name the tensor a send reads; what runs is what the programs say.
//
// Fails, with the machine left as the failure found it, on: a machine or program list that does
// not fit the schedule; a program whose steps are not in phase order or name phases the schedule
// does not have; an exchange program that is malformed (no entry or return word, an unknown word,
// a send-off without a send, a receive whose words do not form a receive); a receive no send
// matches, or a send nobody receives (naming the phase and tiles); a send whose direction cannot
// reach a receiver; sender and receiver disagreeing on the length; an address or length outside
// the SRAM or the exchange window; a kernel operand that is no allocation of its tensor; an unknown
// kernel; or a kernel whose operands do not fit its arguments and shape.
//
// A schedule from `compile` runs with its `graph`, which gives the graph operations their kinds and
// shapes; without it a graph operation is an error. So is a graph command that needs an operand
// element none of its inputs holds ("{operation} needs {} elements of tensor {} its tile does not
// hold", in the kernel error's form): the graph path's schedule brings every tile what it reads.
[[nodiscard]] std::expected<RunReport, SimError> run(Machine& machine, const compiler::Schedule& schedule,
                                                     std::span<const compiler::LoweredTileProgram> programs,
                                                     const exchange::Topology& topology,
                                                     const compiler::Graph* graph = nullptr);

// Lowers `schedule` for `topology` with `lower_tile_programs` and runs the programs. A lowering
// failure is returned as a `SimError` carrying the compiler's error text.
[[nodiscard]] std::expected<RunReport, SimError> simulate(Machine& machine, const compiler::Schedule& schedule,
                                                          const exchange::Topology& topology);

// As `simulate`, for a schedule that `compile` made from `graph`.
[[nodiscard]] std::expected<RunReport, SimError> simulate_graph(Machine& machine, const compiler::Graph& graph,
                                                                const compiler::Schedule& schedule,
                                                                const exchange::Topology& topology);

// One line per issue.
std::ostream& operator<<(std::ostream& out, const RunReport& report);

}  // namespace vek::sim
