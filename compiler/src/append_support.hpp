// Helpers shared by the operations that extend a caller's schedule: the first tensor id no
// allocation uses yet, and per-tile cursors that hand out staging buffers in the exchange window.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "checked.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// 1 + the largest tensor index among the schedule's allocations (1 when it has none), or nothing
// when that does not fit a machine word.
[[nodiscard]] inline std::optional<std::size_t> first_fresh_tensor(const Schedule& schedule) {
  std::size_t largest = 0;
  for (const Allocation& allocation : schedule.allocations) largest = std::max(largest, allocation.tensor.value);
  if (schedule.allocations.empty()) return 1;
  return checked_add<std::size_t>(largest, 1);
}

// One cursor per tile, each starting at the base of the exchange window. Every buffer taken
// advances its tile's cursor by its size rounded up to 32 bytes, so buffers of one exchange phase
// never overlap; no buffer may reach beyond the window.
class StagingCursors {
 public:
  enum class Failure { AddressOverflow, WindowExhausted };

  explicit StagingCursors(std::size_t tile_count) : cursors_(tile_count, VEK21_EXCHANGE_BASE) {}

  // The address of a `bytes`-byte buffer on `tile` (below the tile count given at construction).
  [[nodiscard]] std::expected<std::uint32_t, Failure> take(std::uint16_t tile, std::uint32_t bytes) {
    const std::uint32_t address = cursors_[tile];
    const auto end = checked_add(address, bytes);
    const auto next = end ? checked_align_up<std::uint32_t>(*end, 32) : std::nullopt;
    if (!next) return std::unexpected(Failure::AddressOverflow);
    if (*next > VEK21_EXCHANGE_LIMIT) return std::unexpected(Failure::WindowExhausted);
    cursors_[tile] = *next;
    return address;
  }

 private:
  std::vector<std::uint32_t> cursors_;
};

// The three arguments of a kernel whose `units` of work are split over six workers.
[[nodiscard]] inline std::vector<std::uint32_t> six_worker_split(std::uint32_t units) {
  return {units, units / 6, units % 6};
}

// Calls `visit` on every tensor id the plan carries.
template <class Visit>
void for_each_tensor(BlockedGemmPlan& plan, Visit visit) {
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks) visit(block.tensor);
  }
  for (Allocation& allocation : plan.schedule.allocations) visit(allocation.tensor);
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (Transfer& transfer : exchange->transfers) visit(transfer.tensor);
      continue;
    }
    for (KernelCommand& command : phase.compute()->commands) {
      visit(command.output);
      for (TensorId& input : command.inputs) visit(input);
    }
  }
}

}  // namespace vek::compiler
