// The schedule's allocations by tile, and what the simulator asks of them: which allocation an
// operand names, which tensor a send reads or a receive fills, and whether storage is live or held
// between two phases. Private to the simulator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vek/compiler/schedule.hpp"
#include "vek/compiler/schedule_rules.hpp"

namespace vek::sim::detail {

// Whether an allocation holds its data in phase `phase`: the rule the checker and SRAM usage apply
// (home storage from `live_from` up to `live_until`, a staging buffer from the exchange that
// writes it up to the phase that reads it, an empty lifetime in no phase).
inline bool live_at(const compiler::Allocation& allocation, std::size_t phase) {
  return compiler::is_held_in(allocation, phase);
}

inline bool overlaps(const compiler::Allocation& allocation, std::uint32_t begin, std::uint32_t end) {
  return allocation.address < end && begin < allocation.address + std::uint64_t{allocation.size};
}

// The schedule's allocations by tile, for the questions the simulator asks of them.
class AllocationTable {
 public:
  explicit AllocationTable(const compiler::Schedule& schedule) : by_tile_(schedule.tile_count) {
    for (const compiler::Allocation& allocation : schedule.allocations) {
      if (allocation.tile < by_tile_.size()) by_tile_[allocation.tile].push_back(&allocation);
    }
  }

  // The size of `tensor`'s allocation at `address` on `tile`, preferring one live in `phase`.
  [[nodiscard]] std::optional<std::uint32_t> operand_size(compiler::TensorId tensor, std::uint16_t tile,
                                                          std::uint32_t address, std::size_t phase) const {
    std::optional<std::uint32_t> found;
    for (const compiler::Allocation* allocation : on(tile)) {
      if (allocation->tensor != tensor || allocation->address != address) continue;
      if (live_at(*allocation, phase)) return allocation->size;
      if (!found) found = allocation->size;
    }
    return found;
  }

  // Whether `tensor` has an allocation with an empty lifetime starting at `phase` that overlaps
  // [begin, end) on `tile`: a view that names storage for the one command writing through it.
  [[nodiscard]] bool view_written_in(compiler::TensorId tensor, std::uint16_t tile, std::uint32_t begin,
                                     std::uint32_t end, std::size_t phase) const {
    return std::ranges::any_of(on(tile), [&](const compiler::Allocation* allocation) {
      return allocation->tensor == tensor && overlaps(*allocation, begin, end) &&
             allocation->live_from >= allocation->live_until && allocation->live_from == phase;
    });
  }

  // The allocation live in `phase` that starts at `address` on `tile`.
  [[nodiscard]] const compiler::Allocation* starting_at(std::uint16_t tile, std::uint32_t address,
                                                        std::size_t phase) const {
    for (const compiler::Allocation* allocation : on(tile)) {
      if (allocation->address == address && live_at(*allocation, phase)) return allocation;
    }
    return nullptr;
  }

  // Whether one allocation on `tile` holds all of [begin, end) from phase `from` through phase
  // `through`: storage nothing else may write meanwhile except through views of it.
  [[nodiscard]] bool held_throughout(std::uint16_t tile, std::uint32_t begin, std::uint32_t end, std::size_t from,
                                     std::size_t through) const {
    return std::ranges::any_of(on(tile), [&](const compiler::Allocation* allocation) {
      const std::uint64_t allocation_end = allocation->address + std::uint64_t{allocation->size};
      return allocation->address <= begin && end <= allocation_end && allocation->live_from <= from &&
             through < allocation->live_until;
    });
  }

  [[nodiscard]] bool live_in(compiler::TensorId tensor, std::uint16_t tile, std::uint32_t begin, std::uint32_t end,
                             std::size_t phase) const {
    return std::ranges::any_of(on(tile), [&](const compiler::Allocation* allocation) {
      return allocation->tensor == tensor && overlaps(*allocation, begin, end) && live_at(*allocation, phase);
    });
  }

  // The tensor a send of [begin, end) from `tile` in `phase` reads: among the live allocations that
  // are exactly that range the one made live last (a view made for this exchange rather than the
  // storage it views), else the smallest live one containing the range.
  [[nodiscard]] std::optional<compiler::TensorId> sent_tensor(std::uint16_t tile, std::uint32_t begin,
                                                              std::uint32_t end, std::size_t phase) const {
    const compiler::Allocation* exact = nullptr;
    const compiler::Allocation* smallest = nullptr;
    for (const compiler::Allocation* allocation : on(tile)) {
      const std::uint64_t allocation_end = allocation->address + std::uint64_t{allocation->size};
      if (!live_at(*allocation, phase) || allocation->address > begin || allocation_end < end) continue;
      if (allocation->address == begin && allocation_end == end) {
        if (!exact || allocation->live_from > exact->live_from) exact = allocation;
      }
      if (!smallest || allocation->size < smallest->size) smallest = allocation;
    }
    if (const compiler::Allocation* chosen = exact ? exact : smallest) return chosen->tensor;
    return std::nullopt;
  }

  // The tensor whose staging buffer for exchange phase `phase` starts at `address` on `tile`.
  [[nodiscard]] std::optional<compiler::TensorId> staged_tensor(std::uint16_t tile, std::uint32_t address,
                                                                std::size_t phase) const {
    for (const compiler::Allocation* allocation : on(tile)) {
      const auto* staging = allocation->kind.staging();
      if (staging && staging->phase == phase && allocation->address == address) return allocation->tensor;
    }
    return std::nullopt;
  }

  [[nodiscard]] std::span<const compiler::Allocation* const> on(std::uint16_t tile) const {
    if (tile >= by_tile_.size()) return {};
    return by_tile_[tile];
  }

 private:
  std::vector<std::vector<const compiler::Allocation*>> by_tile_;
};

}  // namespace vek::sim::detail
