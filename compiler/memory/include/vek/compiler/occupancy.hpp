// Occupancy allocators: finding SRAM on a tile that is free for the whole lifetime of new data.
//
// Occupancy is, per tile, the byte intervals in use during a phase window, derived from a
// schedule's allocations. An allocation takes part in a request for lifetime [from, until) when
// from < its live_until and its live_from < until; it contributes the part of its bytes that lies
// inside the request's window (its end saturating at 2^32 − 1).
//
// Two families of allocators:
// - `find_free_region` and `find_free_region_in_arenas` search an allocation list directly for
//   one request;
// - `allocate_from_occupied` and `allocate_from_occupied_arenas` take a precomputed occupied
//   list (for example from `MemoryPolicy::occupied_all`) and insert the new region into it, so
//   a planner places many regions in a row without recomputing occupancy:
//
//   vek::compiler::OccupiedList occupied = policy.occupied_all(schedule, 0x58000, 0xe8000)[tile];
//   auto address = vek::compiler::allocate_from_occupied_arenas(
//       occupied, 4096, policy.transient, 64, vek::compiler::MemoryPlacement::High);
//
// None of them adds an `Allocation` to a schedule: they return addresses and the caller records
// the allocation. On failure every list passed in is left unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "vek/compiler/error.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// Per tile below `tile_count`, the merged intervals of the allocations that take part in
// [live_from, live_until) and lie (partly) inside [base, limit). Pass live_until = LIVE_TO_END for
// everything live from `live_from` on, and [0, LIVE_TO_END) for all-time occupancy. Allocations on
// tiles at or above `tile_count` belong to no list and are left out. Never fails.
[[nodiscard]] TileOccupancy occupied_intervals_by_tile(std::span<const Allocation> allocations,
                                                       std::uint16_t tile_count, std::size_t live_from,
                                                       std::size_t live_until, std::uint32_t base, std::uint32_t limit);

// Sorts every list by (start, end) and joins intervals that overlap or touch, so that no two
// intervals of a list touch. Never fails.
void merge_occupied_intervals(TileOccupancy& occupied);

// The lowest (`Low`) or highest (`High`) address, aligned to the constraint's alignment, of a
// `size`-byte region inside the constraint's window on `tile` that no allocation taking part in
// [live_from, live_until) overlaps. Fails with `Memory` "invalid allocation constraint" for a
// zero size, an empty lifetime, an alignment that is not a power of two or a window that is
// empty or smaller than `size`; with `Memory` "no {size}-byte region for tile {tile} in
// 0x{base}..0x{limit}: {n} live bytes, {m}-byte largest gap" when no gap fits.
[[nodiscard]] std::expected<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations,
                                                                          std::uint16_t tile, std::uint32_t size,
                                                                          std::size_t live_from, std::size_t live_until,
                                                                          const MemoryConstraint& constraint);

// As `allocate_from_occupied_arenas` on the occupancy of `tile` for [live_from, live_until) over
// the span of the arenas (smallest base to largest limit). Fails with `Memory` "allocation
// requires an SRAM arena" when `arenas` is empty, otherwise with the errors of
// `allocate_from_occupied_arenas`.
[[nodiscard]] std::expected<std::uint32_t, CompileError> find_free_region_in_arenas(
    std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size, std::size_t live_from,
    std::size_t live_until, std::span<const MemoryArena> arenas, std::uint32_t alignment, MemoryPlacement placement);

// Takes the lowest or highest aligned `size`-byte gap of `occupied` inside the constraint's window
// and inserts [address, address + size) at its sorted position (neighbours are not joined). Only
// the parts of intervals inside the window count, so the list need not be clipped; it must be
// sorted by start and disjoint. The address always lies in [base, limit). Fails with `Memory` "SRAM
// arena request for 0 bytes", "SRAM arena request alignment {} is not a non-zero power of two" or
// "SRAM arena request window [0x{}, 0x{}) is empty", in this order; with `Memory` "occupied
// intervals are not sorted and disjoint" for such a list; with `Memory` "no {size}-byte region in
// SRAM arena" when nothing fits. On failure `occupied` is unchanged.
[[nodiscard]] std::expected<std::uint32_t, CompileError> allocate_from_occupied(OccupiedList& occupied,
                                                                                std::uint32_t size,
                                                                                const MemoryConstraint& constraint);

// Tries the arenas in the given order, taking the low or high end of each, and inserts the region
// into `occupied` at its sorted position; a region never straddles two arenas. Fails with
// `Memory` "invalid SRAM arena allocation" for a zero size, no arenas, an alignment that is not a
// power of two or an arena with base >= limit; with `Memory` "occupied intervals are not sorted
// and disjoint" for such a list; with `Memory` "no arena can hold a {size}-byte SRAM allocation"
// when no arena fits. On failure `occupied` is unchanged.
[[nodiscard]] std::expected<std::uint32_t, CompileError> allocate_from_occupied_arenas(
    OccupiedList& occupied, std::uint32_t size, std::span<const MemoryArena> arenas, std::uint32_t alignment,
    MemoryPlacement placement);

}  // namespace vek::compiler
