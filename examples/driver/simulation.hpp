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

// How far the simulated result lies from the host's.
struct Comparison {
  double max_abs_error = 0.0;
  double max_rel_error = 0.0;  // over elements at least 1/100 of the largest expected magnitude
  std::size_t elements = 0;
  double reference_ms = 0.0;  // time the host took for the same mathematics
  std::string reference;      // what the host computed, for example "matrix product in double"
};

// What a subcommand simulates: `load` puts its deterministic inputs into the machine, `compare`
// reads the result back and compares it with the host's own computation.
// A schedule from `compile` names its `graph`, which runs the graph operations.
struct SimulationWorkload {
  std::function<std::expected<void, sim::SimError>(sim::Machine&)> load;
  std::function<std::expected<Comparison, sim::SimError>(const sim::Machine&)> compare;
  const compiler::Graph* graph = nullptr;
};

// The errors of `actual` against `expected`, both of `elements` values.
[[nodiscard]] Comparison compare_values(std::span<const float> actual, std::span<const double> expected);

// A rows × columns matrix of values in [-1, 1), rounded to `format`, the same for the same seed.
[[nodiscard]] sim::Matrix deterministic_matrix(std::size_t rows, std::size_t columns, std::uint32_t seed,
                                               sim::ElementFormat format);

// left × right in double.
[[nodiscard]] std::vector<double> multiply(const sim::Matrix& left, const sim::Matrix& right);

// GeLU (the tanh form) of every element, in double.
void gelu_in_place(std::vector<double>& values);

// Per batch and head, softmax(Q Kᵀ) V over the head's columns in double, the query taken as
// already scaled (see vek/sim/kernels.hpp); `query` is (batches × queries) × hidden, `key` and
// `value` (batches × keys) × hidden.
[[nodiscard]] std::vector<double> attention(const sim::Matrix& query, const sim::Matrix& key, const sim::Matrix& value,
                                            std::size_t batches, std::size_t heads);

// Runs the programs with the workload and prints the outcome. Returns 0 when the run completes
// (whatever the errors), or prints the simulator's error to `err` and returns EXIT_FAILED.
[[nodiscard]] int simulate_and_report(std::string_view command, const compiler::Schedule& schedule,
                                      std::span<const compiler::LoweredTileProgram> programs,
                                      const SimulationWorkload& workload, std::ostream& out, std::ostream& err);

}  // namespace vek::driver
