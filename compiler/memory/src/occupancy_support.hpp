// Occupancy helpers shared by the planners, beside the public allocators of occupancy.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "vek/compiler/error.hpp"
#include "vek/compiler/occupancy.hpp"

namespace vek::compiler {

// `find_free_region` on an occupied list already taken for the request's tile, lifetime and
// window (for example one list of `occupied_intervals_by_tile`), so that a planner placing one
// region on each of many tiles passes over the allocations once. Same result and errors; the
// list is not changed.
[[nodiscard]] std::expected<std::uint32_t, CompileError> find_free_region_in_occupied(
    const OccupiedList& occupied, std::uint16_t tile, std::uint32_t size, std::size_t live_from, std::size_t live_until,
    const MemoryConstraint& constraint);

}  // namespace vek::compiler
