// Allocations drawn to nest, cross and repeat each other's bytes, for comparing a sweep over a
// schedule's allocations with the plain computation it replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

#include "vek/compiler/schedule.hpp"

namespace vek::compiler::testing {

// A schedule of `phases` exchange phases on two tiles holding 1 to `most` allocations in no
// particular order: 0 to 64 bytes on a 16-byte grid near the start of the data window, so that
// ranges nest, cross and repeat; lifetimes that are empty, short or run to the end; a quarter of
// them staging for the phase they start in.
inline Schedule random_allocations(std::mt19937& engine, std::size_t phases, std::uint32_t most) {
  const auto between = [&](std::uint32_t low, std::uint32_t high) {
    return low + static_cast<std::uint32_t>(engine() % (high - low + 1));
  };
  Schedule schedule;
  schedule.tile_count = 2;
  for (std::size_t phase = 0; phase < phases; ++phase) schedule.phases.push_back(Phase::Exchange{});
  const auto last_phase = static_cast<std::uint32_t>(phases);
  const std::uint32_t count = between(1, most);
  for (std::uint32_t tensor = 0; tensor < count; ++tensor) {
    Allocation allocation{TensorId{tensor}, 0, 0, 0, 0, 0, AllocationKind::Home{}};
    allocation.tile = static_cast<std::uint16_t>(between(0, 1));
    allocation.address = 0x60000 + 16 * between(0, 7);
    allocation.size = 16 * between(0, 4);
    allocation.live_from = between(0, last_phase - 1);
    allocation.live_until = between(0, last_phase + 1) > last_phase ? LIVE_TO_END : between(0, last_phase);
    if (between(0, 3) == 0) allocation.kind = AllocationKind::ExchangeStaging{allocation.live_from};
    schedule.allocations.push_back(allocation);
  }
  return schedule;
}

}  // namespace vek::compiler::testing
