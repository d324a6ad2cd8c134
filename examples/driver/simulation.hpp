// `--simulate`: runs a subcommand's lowered programs on the host simulator with deterministic
// inputs, compares the result with plain host mathematics, and prints the errors, the data-flow
// report and the time taken.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "vek/compiler.hpp"
#include "vek/sim.hpp"

namespace vek::driver {

// How far the simulated result lies from the host's, and what the host computed.
struct ReferenceCheck {
  sim::Comparison errors;
  double reference_ms = 0.0;  // time the host took for the same mathematics
  std::string reference;      // what the host computed, for example "matrix product in double"
};

// What a subcommand simulates: `load` puts its deterministic inputs into the machine, `compare`
// reads the result back and compares it with the host's own computation.
// A schedule from `compile` names its `graph`, which runs the graph operations.
struct SimulationWorkload {
  std::function<std::expected<void, sim::SimError>(sim::Machine&)> load;
  std::function<std::expected<ReferenceCheck, sim::SimError>(const sim::Machine&)> compare;
  const compiler::Graph* graph = nullptr;
};

// Runs the programs with the workload and prints the outcome. Returns 0 when the run completes
// (whatever the errors), or prints the simulator's error to `err` and returns EXIT_FAILED.
[[nodiscard]] int simulate_and_report(std::string_view command, const compiler::Schedule& schedule,
                                      std::span<const compiler::LoweredTileProgram> programs,
                                      const SimulationWorkload& workload, std::ostream& out, std::ostream& err);

}  // namespace vek::driver
