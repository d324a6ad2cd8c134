/*
 * Implements IsWellFormed in three passes over one schedule: checks on each allocation alone, an
 * overlap scan within each tile, and a walk over the phases that looks up each compute command's
 * tensors in the allocation list. The overlap scan groups allocation pointers by tile and sorts
 * them by address, so an allocation is compared only with those that start before it ends. Storage
 * lookups are linear searches over all allocations, run again for each command and each input. The
 * first failure ends the check, so a later pass runs only when the earlier ones held.
 */
#include "support/schedule_checks.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

namespace vek::compiler::testing {
namespace {

constexpr std::uint32_t EXCHANGE_BASE = 0x50000;
constexpr std::uint32_t EXCHANGE_LIMIT = 0x58000;

// Widened to 64 bits so that a region ending exactly at the top of the 32-bit space, such as
// address 0xFFFFFFC0 with size 64, gives 0x1'0000'0000 instead of wrapping to 0.
std::uint64_t end_of(const Allocation& allocation) { return std::uint64_t{allocation.address} + allocation.size; }

bool contains(const Allocation& outer, const Allocation& inner) {
  return outer.address <= inner.address && end_of(inner) <= end_of(outer);
}

// True when some third allocation of the tile holds both wholly and is live whenever both are:
// two views of one storage (for example two heads' slices of one row shard) may share bytes.
bool share_one_storage(const std::vector<const Allocation*>& placed, const Allocation& a, const Allocation& b) {
  const std::size_t from = std::max(a.live_from, b.live_from);
  const std::size_t until = std::min(a.live_until, b.live_until);
  return std::any_of(placed.begin(), placed.end(), [&](const Allocation* storage) {
    return storage != &a && storage != &b && contains(*storage, a) && contains(*storage, b) &&
           storage->live_from <= from && until <= storage->live_until;
  });
}

::testing::AssertionResult check_overlaps(const Schedule& schedule) {
  std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
  for (const Allocation& allocation : schedule.allocations) by_tile[allocation.tile].push_back(&allocation);
  for (auto& [tile, placed] : by_tile) {
    std::sort(placed.begin(), placed.end(), [](const Allocation* a, const Allocation* b) { return a->address < b->address; });
    for (std::size_t i = 0; i < placed.size(); ++i) {
      // The list is sorted by address, so once an allocation starts at or past the end of
      // placed[i], every later one does too. For example, with placed[i] at 0x60000 of size 0x100,
      // one at 0x60080 is compared and the scan stops at one at 0x60100.
      for (std::size_t j = i + 1; j < placed.size() && placed[j]->address < end_of(*placed[i]); ++j) {
        const Allocation& a = *placed[i];
        const Allocation& b = *placed[j];
        // Zero-sized allocations hold no bytes, so they never conflict with anything.
        if (a.size == 0 || b.size == 0) continue;
        if (!lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) continue;
        if (contains(a, b) || contains(b, a) || share_one_storage(placed, a, b)) continue;
        return ::testing::AssertionFailure() << "overlapping live allocations on tile " << tile << ": " << a << " and "
                                             << b;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

bool has_home(const Schedule& schedule, TensorId tensor, std::uint16_t tile) {
  return std::any_of(schedule.allocations.begin(), schedule.allocations.end(), [&](const Allocation& a) {
    return a.tensor == tensor && a.tile == tile && a.kind.is_home();
  });
}

bool has_staging_for(const Schedule& schedule, TensorId tensor, std::uint16_t tile, std::size_t phase) {
  return std::any_of(schedule.allocations.begin(), schedule.allocations.end(), [&](const Allocation& a) {
    // Staging counts only for phases strictly after it becomes live. A buffer live from phase 0 to
    // 2 serves a command in phase 1 or 2, after the exchange that fills it, but not one in phase
    // 0.
    return a.tensor == tensor && a.tile == tile && a.kind.staging() != nullptr && a.live_from < phase &&
           phase <= a.live_until;
  });
}

}  // namespace

::testing::AssertionResult IsWellFormed(const Schedule& schedule) {
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile >= schedule.tile_count) return ::testing::AssertionFailure() << "tile out of range: " << allocation;
    if (end_of(allocation) > 0x1'0000'0000ull) return ::testing::AssertionFailure() << "region wraps: " << allocation;
    if (allocation.kind.staging() != nullptr &&
        (allocation.address < EXCHANGE_BASE || end_of(allocation) > EXCHANGE_LIMIT)) {
      return ::testing::AssertionFailure() << "staging outside the exchange window: " << allocation;
    }
  }
  // Overlap failures are reported before any phase is examined.
  if (auto overlaps = check_overlaps(schedule); !overlaps) return overlaps;

  for (std::size_t index = 0; index < schedule.phases.size(); ++index) {
    const Phase& phase = schedule.phases[index];
    if (const auto* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        if (transfer.source_tile >= schedule.tile_count || transfer.destination_tile >= schedule.tile_count) {
          return ::testing::AssertionFailure() << "transfer tile out of range in phase " << index << ": " << transfer;
        }
      }
      // Exchange phases carry no commands, so only the tiles of their transfers are checked.
      continue;
    }
    // Any phase that is not an exchange is treated as compute here.
    for (const KernelCommand& command : phase.compute()->commands) {
      if (command.tile >= schedule.tile_count) {
        return ::testing::AssertionFailure() << "command tile out of range in phase " << index;
      }
      if (!has_home(schedule, command.output, command.tile)) {
        return ::testing::AssertionFailure() << "phase " << index << ": output " << command.output.value
                                             << " has no home on tile " << command.tile;
      }
      for (TensorId input : command.inputs) {
        // An input may come from home storage or from staging received earlier; an output must
        // have home storage.
        if (has_home(schedule, input, command.tile) || has_staging_for(schedule, input, command.tile, index)) continue;
        return ::testing::AssertionFailure() << "phase " << index << ": input " << input.value
                                             << " does not resolve on tile " << command.tile;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vek::compiler::testing
