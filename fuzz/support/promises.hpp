// The promise every fuzz target over schedules holds the library to: a schedule `check_schedule`
// accepts for the k318 board lowers on it, into one program per tile. A broken promise is a finding, so
// the target prints what broke, with the schedule, and aborts for the fuzzer to record the input.
#pragma once

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "vek/compiler.hpp"
#include "vek/exchange.hpp"

namespace vek::fuzz {

// Prints `what` (and `detail` when given) and aborts: how a target reports a finding.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::cerr << "fuzz finding: " << what;
  if (!detail.empty()) std::cerr << ": " << detail;
  std::cerr << '\n';
  std::abort();
}

// The board every target lowers on, built once.
inline const exchange::Topology& k318() {
  static const exchange::Topology board = exchange::Topology::k318();
  return board;
}

// True when the environment sets VEK_FUZZ_TRACE: each schedule that lowers is then reported on
// the standard error, to see how deep the inputs of a corpus reach.
inline bool tracing() {
  static const bool trace = std::getenv("VEK_FUZZ_TRACE") != nullptr;
  return trace;
}

// True when `check_schedule` accepts `schedule` for k318. Aborts when its two forms disagree:
// for a schedule within the board's tiles the form with the topology answers as the plain one,
// and beyond them it refuses.
inline bool accepted_on_k318(const compiler::Schedule& schedule) {
  const bool on_board = compiler::check_schedule(schedule, k318()).has_value();
  if (schedule.tile_count > k318().tile_count()) {
    if (on_board) fail("check_schedule with the topology accepts more tiles than it has");
    return false;
  }
  if (on_board != compiler::check_schedule(schedule).has_value()) {
    std::cerr << schedule << '\n';
    fail("the two forms of check_schedule disagree on a schedule within the board's tiles");
  }
  return on_board;
}

// Lowers an accepted schedule and aborts when lowering refuses it; `step` names what built it.
inline void require_lowers(const compiler::Schedule& schedule, std::string_view step) {
  auto exchanges = schedule.lower_exchanges(k318());
  if (!exchanges) {
    std::cerr << schedule << '\n';
    fail(std::string(step) + ": checked schedule fails lower_exchanges", to_string(exchanges.error()));
  }
  auto programs = schedule.lower_tile_programs(k318());
  if (!programs) {
    std::cerr << schedule << '\n';
    fail(std::string(step) + ": checked schedule fails lower_tile_programs", to_string(programs.error()));
  }
  if (programs->size() != schedule.tile_count) {
    fail(std::string(step) + ": lowering gave a program count other than the tile count");
  }
  // Every entry point gives the same lowering.
  if (schedule.lower_tile_programs(*exchanges, k318()) != programs) {
    fail(std::string(step) + ": programs from the lowered exchanges differ from lower_tile_programs");
  }
  const auto both = schedule.lower(k318());
  if (!both || both->exchanges != *exchanges || both->tile_programs != *programs) {
    fail(std::string(step) + ": lower differs from lower_exchanges and lower_tile_programs");
  }
  if (tracing()) {
    std::cerr << step << ": " << schedule.phases.size() << " phases, " << schedule.allocations.size()
              << " allocations on " << schedule.tile_count << " tiles lowered\n";
  }
}

// What a planner or append operation builds must pass the checker and, when it fits the board,
// lower on it. (Planners take a tile count, not a topology, so a plan for more tiles than k318
// has is theirs to make; the checker's topology form is what refuses it.)
inline void require_promises(const compiler::Schedule& schedule, std::string_view step) {
  if (auto checked = compiler::check_schedule(schedule); !checked) {
    std::cerr << schedule << '\n';
    fail(std::string(step) + ": built schedule fails check_schedule", to_string(checked.error()));
  }
  if (accepted_on_k318(schedule)) require_lowers(schedule, step);
}

}  // namespace vek::fuzz
