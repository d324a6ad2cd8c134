// The progress events of the compiler's operations (see vek/log/log.hpp): every planner, append
// operation, the checker and the lowerings emit "step begun" when they start and "step done" when
// they succeed, at info level, with the step's name (the operation's public name, without the
// _in_arenas or _with_memory_policy of its forms) and the schedule's counts.
//
//   progress::begun("append_bias_f16_c16", schedule);
//   auto appended = append_bias(schedule, ...);
//   if (appended) progress::done("append_bias_f16_c16", schedule);
//
// With no sink taking info events each call is one test; no field is built.
#pragma once

#include <cstdint>
#include <string_view>

#include "vek/compiler/schedule.hpp"
#include "vek/log/log.hpp"

namespace vek::compiler::progress {

// A planner starts from nothing: the begun event carries the tiles it may use.
inline void planning(std::string_view step, std::uint16_t tile_count) {
  if (!log::enabled(log::Level::Info)) return;
  log::emit_step(log::COMPILER_TARGET, log::STEP_BEGUN, step, {{"tiles", tile_count}});
}

// An operation on `schedule` starts: its phases and allocations so far.
inline void begun(std::string_view step, const Schedule& schedule) {
  if (!log::enabled(log::Level::Info)) return;
  log::emit_step(
      log::COMPILER_TARGET, log::STEP_BEGUN, step,
      {{"phases", std::uint64_t{schedule.phases.size()}}, {"allocations", std::uint64_t{schedule.allocations.size()}}});
}

// The step succeeded and left `schedule` with these phases and allocations.
inline void done(std::string_view step, const Schedule& schedule) {
  if (!log::enabled(log::Level::Info)) return;
  log::emit_step(
      log::COMPILER_TARGET, log::STEP_DONE, step,
      {{"phases", std::uint64_t{schedule.phases.size()}}, {"allocations", std::uint64_t{schedule.allocations.size()}}});
}

}  // namespace vek::compiler::progress
