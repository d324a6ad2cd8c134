// The promise every fuzz target over schedules holds the library to: a schedule `check_schedule`
// accepts for the k318 board lowers on it, into one program per tile. A broken promise is a finding, so
// the target prints what broke, with the schedule, and aborts for the fuzzer to record the input.
//
// Checking and lowering cost far more than building a small schedule, so a target that builds a
// chain of schedules holds each step to the promise once (`CheckKind::Lowers`: checked, lowered in
// one pass) and the last one also to the cross-checks (`CheckKind::CrossChecked`: the checker's two
// forms agree, every lowering entry point gives the same result).
#pragma once

#include <cstdlib>
#include <iostream>
#include <optional>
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

// How much a step is held to; see the file comment.
enum class CheckKind { Lowers, CrossChecked };

// True when `check_schedule` with the k318 topology accepts `schedule`. Aborts when its two forms
// disagree: for a schedule within the board's tiles the form with the topology answers as the
// plain one, and beyond them it refuses. `accepted` is the plain form's answer when the caller has
// it already; it is asked only for a schedule within the board's tiles.
inline bool accepted_on_k318(const compiler::Schedule& schedule, std::optional<bool> accepted = std::nullopt) {
  const bool on_board = compiler::check_schedule(schedule, k318()).has_value();
  if (schedule.tile_count > k318().tile_count()) {
    if (on_board) fail("check_schedule with the topology accepts more tiles than it has");
    return false;
  }
  if (!accepted) accepted = compiler::check_schedule(schedule).has_value();
  if (on_board != *accepted) {
    std::cerr << schedule << '\n';
    fail("the two forms of check_schedule disagree on a schedule within the board's tiles");
  }
  return on_board;
}

// Lowers an accepted schedule with `lower` and aborts when it refuses; `step` names what built it.
// `CrossChecked` also lowers it through each other entry point and requires the same result.
inline void require_lowers(const compiler::Schedule& schedule, std::string_view step, CheckKind kind) {
  const auto both = lower(schedule, k318());
  if (!both) {
    std::cerr << schedule << '\n';
    fail(std::string(step) + ": checked schedule fails lower", to_string(both.error()));
  }
  if (both->tile_programs.size() != schedule.tile_count) {
    fail(std::string(step) + ": lowering gave a program count other than the tile count");
  }
  if (kind == CheckKind::CrossChecked) {
    auto exchanges = lower_exchanges(schedule, k318());
    if (!exchanges) {
      std::cerr << schedule << '\n';
      fail(std::string(step) + ": checked schedule fails lower_exchanges", to_string(exchanges.error()));
    }
    auto programs = lower_tile_programs(schedule, k318());
    if (!programs) {
      std::cerr << schedule << '\n';
      fail(std::string(step) + ": checked schedule fails lower_tile_programs", to_string(programs.error()));
    }
    if (*exchanges != both->exchanges || *programs != both->tile_programs) {
      fail(std::string(step) + ": lower differs from lower_exchanges and lower_tile_programs");
    }
    if (lower_tile_programs(schedule, *exchanges, k318()) != programs) {
      fail(std::string(step) + ": programs from the lowered exchanges differ from lower_tile_programs");
    }
  }
  if (tracing()) {
    std::cerr << step << ": " << schedule.phases.size() << " phases, " << schedule.allocations.size()
              << " allocations on " << schedule.tile_count << " tiles lowered"
              << (kind == CheckKind::CrossChecked ? " and cross-checked\n" : "\n");
  }
}

// What a planner or append operation builds must pass the checker and, when it fits the board,
// lower on it. (Planners take a tile count, not a topology, so a plan for more tiles than k318
// has is theirs to make; the checker's topology form is what refuses it.)
inline void require_promises(const compiler::Schedule& schedule, std::string_view step, CheckKind kind) {
  if (auto checked = compiler::check_schedule(schedule); !checked) {
    std::cerr << schedule << '\n';
    fail(std::string(step) + ": built schedule fails check_schedule", to_string(checked.error()));
  }
  const bool on_board =
      kind == CheckKind::CrossChecked ? accepted_on_k318(schedule, true) : schedule.tile_count <= k318().tile_count();
  if (on_board) require_lowers(schedule, step, kind);
}

}  // namespace vek::fuzz
