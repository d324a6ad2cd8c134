#include "vek/compiler/compose.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "checked.hpp"

namespace vek::compiler {
namespace {

[[nodiscard]] std::unexpected<CompileError> graph_error(const char* message) {
  return std::unexpected(CompileError::graph(message));
}

// A lifetime end moved by `phase_base`. LIVE_TO_END stays; a finite end that would reach it is an
// overflow, since it would silently turn bounded storage into storage live to the end.
[[nodiscard]] std::optional<std::size_t> shifted_end(std::size_t live_until, std::size_t phase_base) {
  if (live_until == LIVE_TO_END) return live_until;
  const auto shifted = checked_add(live_until, phase_base);
  if (!shifted || *shifted == LIVE_TO_END) return std::nullopt;
  return shifted;
}

// The first allocation bound, lifetime before staging phase, that would overflow in the parent's
// phase numbering.
[[nodiscard]] std::expected<void, CompileError> check_shift(const Allocation& allocation, std::size_t phase_base) {
  if (!is_resident(allocation) &&
      (!checked_add(allocation.live_from, phase_base) || !shifted_end(allocation.live_until, phase_base))) {
    return graph_error("allocation phase overflow");
  }
  const auto* staging = allocation.kind.staging();
  if (staging != nullptr && !checked_add(staging->phase, phase_base)) return graph_error("staging phase overflow");
  return {};
}

// Moves an allocation `check_shift` accepted into the parent's phase numbering.
void shift(Allocation& allocation, std::size_t phase_base) {
  if (!is_resident(allocation)) {
    allocation.live_from += phase_base;
    allocation.live_until = *shifted_end(allocation.live_until, phase_base);
  }
  if (auto* staging = allocation.kind.staging()) staging->phase += phase_base;
}

[[nodiscard]] bool operation_ids_shift(const std::vector<Phase>& phases, std::size_t phase_base) {
  for (const Phase& phase : phases) {
    const auto* compute = phase.compute();
    if (compute != nullptr && !checked_add(compute->op.value, phase_base)) return false;
  }
  return true;
}

void merge_peaks(std::map<std::uint16_t, std::uint32_t>& parent, const std::map<std::uint16_t, std::uint32_t>& child) {
  for (const auto& [tile, bytes] : child) {
    auto [entry, inserted] = parent.try_emplace(tile, bytes);
    if (!inserted) entry->second = std::max(entry->second, bytes);
  }
}

}  // namespace

std::expected<void, CompileError> append_child_schedule(Schedule& parent, Schedule& child) {
  if (&parent == &child) return graph_error("a schedule cannot be appended to itself");
  if (parent.tile_count != child.tile_count) return graph_error("composed schedules have different tile counts");
  const std::size_t phase_base = parent.phases.size();

  // Everything that can fail is checked before either schedule changes.
  for (const Allocation& allocation : child.allocations) {
    if (auto shifts = check_shift(allocation, phase_base); !shifts) return shifts;
  }
  if (!operation_ids_shift(child.phases, phase_base)) return graph_error("operation ID overflow");

  // The child is consumed, so its allocations are renumbered where they lie.
  for (Allocation& allocation : child.allocations) shift(allocation, phase_base);
  if (parent.allocations.empty()) {
    parent.allocations.swap(child.allocations);
  } else {
    parent.allocations.insert(parent.allocations.end(), child.allocations.begin(), child.allocations.end());
  }
  parent.phases.reserve(parent.phases.size() + child.phases.size());
  for (Phase& phase : child.phases) {
    if (auto* compute = phase.compute()) compute->op.value += phase_base;
    parent.phases.push_back(std::move(phase));
  }
  child.allocations.clear();
  child.phases.clear();
  merge_peaks(parent.peak_sram, child.peak_sram);
  return {};
}

}  // namespace vek::compiler
