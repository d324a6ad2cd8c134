#include "support/schedule_checks.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/tile_programs.hpp"
#include "vek/exchange/topology.hpp"

namespace vek::compiler::testing {
namespace {

constexpr std::uint32_t EXCHANGE_BASE = 0x50000;
constexpr std::uint32_t EXCHANGE_LIMIT = 0x58000;

std::uint64_t end_of(const Allocation& allocation) { return std::uint64_t{allocation.address} + allocation.size; }

bool contains(const Allocation& outer, const Allocation& inner) {
  return outer.address <= inner.address && end_of(inner) <= end_of(outer);
}

::testing::AssertionResult check_overlaps(const Schedule& schedule) {
  std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
  for (const Allocation& allocation : schedule.allocations) by_tile[allocation.tile].push_back(&allocation);
  for (auto& [tile, placed] : by_tile) {
    std::sort(placed.begin(), placed.end(), [](const Allocation* a, const Allocation* b) { return a->address < b->address; });
    for (std::size_t i = 0; i < placed.size(); ++i) {
      for (std::size_t j = i + 1; j < placed.size() && placed[j]->address < end_of(*placed[i]); ++j) {
        const Allocation& a = *placed[i];
        const Allocation& b = *placed[j];
        if (a.size == 0 || b.size == 0) continue;
        if (!lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until)) continue;
        if (contains(a, b) || contains(b, a)) continue;
        return ::testing::AssertionFailure() << "overlapping live allocations on tile " << tile << ": " << a << " and "
                                             << b;
      }
    }
  }
  return ::testing::AssertionSuccess();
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
  if (auto overlaps = check_overlaps(schedule); !overlaps) return overlaps;

  const AllocationIndex index(schedule.allocations);
  for (std::size_t phase_index = 0; phase_index < schedule.phases.size(); ++phase_index) {
    const Phase& phase = schedule.phases[phase_index];
    if (const auto* exchange = phase.exchange()) {
      for (const Transfer& transfer : exchange->transfers) {
        if (transfer.source_tile >= schedule.tile_count || transfer.destination_tile >= schedule.tile_count) {
          return ::testing::AssertionFailure() << "transfer tile out of range in phase " << phase_index << ": " << transfer;
        }
      }
      continue;
    }
    for (const KernelCommand& command : phase.compute()->commands) {
      if (command.tile >= schedule.tile_count) {
        return ::testing::AssertionFailure() << "command tile out of range in phase " << phase_index;
      }
      if (!index.home_address(command.output, command.tile)) {
        return ::testing::AssertionFailure() << "phase " << phase_index << ": output " << command.output.value
                                             << " has no home on tile " << command.tile;
      }
      for (TensorId input : command.inputs) {
        if (index.compute_input_address(input, command.tile, phase_index)) continue;
        return ::testing::AssertionFailure() << "phase " << phase_index << ": input " << input.value
                                             << " does not resolve on tile " << command.tile;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vek::compiler::testing

namespace vek::compiler::testing {

::testing::AssertionResult LowersOnK318(const Schedule& schedule) {
  static const exchange::Topology k318 = exchange::Topology::k318();
  auto programs = schedule.lower_tile_programs(k318);
  if (!programs) return ::testing::AssertionFailure() << "lowering failed: " << to_string(programs.error());
  if (programs->size() != schedule.tile_count) {
    return ::testing::AssertionFailure() << programs->size() << " programs for " << schedule.tile_count << " tiles";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vek::compiler::testing
