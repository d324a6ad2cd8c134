// Human names for the tensors of a schedule, derived in one place for every view.
//
// Planners record what each tensor is for in the kernel commands that write and read it: the
// kernel operation, the command's role and the operand position are always there, and a
// "label" metadata entry when the caller kept profile metadata. `describe_tensors` turns that
// into one entry per tensor, so the JSON output, the printed summary, the memory view and the
// trace all say the same thing. A caller that assembled the schedule step by step can name the
// steps; each tensor then also says which step made it (the step whose allocations hold its
// first allocation).
//
//   const std::vector<vek::report::ScheduleStep> steps = {{"layer norm", 2, 160}, {"attention", 209, 58280}};
//   const vek::report::TensorTable table = vek::report::describe_tensors(schedule, steps);
//   std::cout << table.name_of(TensorId{42});   // "attention: attention scores (attention_qk_...)"
//
// The derivation reads only `operation`, `role`, the operand positions and the "label" entry of
// each command, never kernel arguments or shapes; it is linear in commands, transfers and
// allocations.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek/compiler/schedule.hpp"

namespace vek::report {

// One step of a schedule built in steps: its name and the numbers of phases and allocations the
// schedule held after it. Steps are in program order with non-decreasing counts.
struct ScheduleStep {
  std::string name;
  std::size_t phases = 0;
  std::size_t allocations = 0;
  friend bool operator==(const ScheduleStep&, const ScheduleStep&) = default;
};

// How a tensor first appears in the schedule.
enum class TensorRoleKind {
  Computed,  // written by a kernel command
  Input,     // read by commands but written by none: loaded by the host
  Moved,     // only sent and received by exchanges (for example a chunk copied between views)
  Unused,    // held by allocations but touched by no command or transfer
};

struct TensorEntry {
  compiler::TensorId tensor;
  TensorRoleKind kind = TensorRoleKind::Unused;
  std::string role;             // short: "GEMM right operand", "attention scores", "output of copy_u64", ...
  std::string name;             // longer: the role with the step, and the planner's label when kept
  std::string step;             // the step that made its first allocation; empty without steps
  std::uint64_t bytes = 0;      // over all its home allocations
  std::size_t allocations = 0;  // home and staging
  friend bool operator==(const TensorEntry&, const TensorEntry&) = default;
};

class TensorTable {
 public:
  TensorTable() = default;
  explicit TensorTable(std::vector<TensorEntry> entries);

  // Entries in ascending tensor order.
  [[nodiscard]] std::span<const TensorEntry> entries() const { return entries_; }
  // The entry of `tensor`, or null when the schedule does not know it.
  [[nodiscard]] const TensorEntry* find(compiler::TensorId tensor) const;
  // Its name, or "tensor N" when it has no entry.
  [[nodiscard]] std::string name_of(compiler::TensorId tensor) const;
  // The name a staging allocation of `tensor` shows: "staging of <name>".
  [[nodiscard]] std::string staging_name_of(compiler::TensorId tensor) const;

 private:
  std::vector<TensorEntry> entries_;
};

// Every tensor that an allocation, a command or a transfer of `schedule` names. Never fails.
[[nodiscard]] TensorTable describe_tensors(const compiler::Schedule& schedule,
                                           std::span<const ScheduleStep> steps = {});

// The index into `steps` of the step that made allocation `allocation`, or steps.size() when it
// lies past the last step (or there are no steps).
[[nodiscard]] std::size_t step_of_allocation(std::span<const ScheduleStep> steps, std::size_t allocation);

// The index into `steps` of the step that made phase `phase`, or steps.size() past the last one.
[[nodiscard]] std::size_t step_of_phase(std::span<const ScheduleStep> steps, std::size_t phase);

[[nodiscard]] std::string_view to_string(TensorRoleKind kind);

}  // namespace vek::report
