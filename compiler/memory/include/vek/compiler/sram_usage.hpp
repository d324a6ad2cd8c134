// Live SRAM over time: how many bytes of each tile's SRAM a schedule holds in each phase.
//
// An allocation holds its bytes over its lifetime [live_from, live_until), and a staging buffer
// also in phase `live_until`, which may still read it (the rule `check_schedule` applies). The
// live bytes of a tile in a phase are the size of the union of the byte ranges held there, so a
// view that lies inside another live allocation is not counted twice, and gaps between
// allocations count as free. Lifetimes that run past the last phase (live to the end) are cut at
// the schedule's phase count.
//
//   const vek::compiler::SramUsage usage = vek::compiler::sram_usage(schedule);
//   std::cout << usage.peak.bytes << " bytes on tile " << usage.peak.tile << " in phase " << usage.peak.phase;
//   std::uint64_t bytes = usage.live_bytes(3, 17);
//
// Usage changes only where an allocation starts or stops holding bytes, so it is kept per tile
// as a list of steps: linear in the allocations, not in tiles × phases. The computation sorts
// each tile's allocations once and sweeps them with a segment tree over the tile's distinct
// addresses: O(n log n) for n allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// Bytes [address, address + size) of one tile held in phases [from, until).
struct HeldRegion {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t from = 0;
  std::size_t until = 0;
  friend bool operator==(const HeldRegion&, const HeldRegion&) = default;
};

// The phases in which the allocation holds its bytes (`held_until`, schedule_rules.hpp), cut at
// `phase_count`: its lifetime, and for a staging buffer with a finite, non-empty lifetime also
// phase `live_until`. Empty (from >= until) when it holds them in no phase below `phase_count`.
[[nodiscard]] HeldRegion held_region(const Allocation& allocation, std::size_t phase_count);

// From `phase` on (until the next step), the tile holds `bytes`.
struct SramStep {
  std::size_t phase = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const SramStep&, const SramStep&) = default;
};

// One tile's live bytes over the phases: 0 before the first step, each step's bytes up to the
// next. Consecutive steps differ in bytes.
struct TileSramUsage {
  std::uint16_t tile = 0;
  std::vector<SramStep> steps;
  std::uint64_t peak_bytes = 0;  // the largest bytes of any step
  std::size_t peak_phase = 0;    // the first phase holding `peak_bytes`
  friend bool operator==(const TileSramUsage&, const TileSramUsage&) = default;
};

// Where the most bytes are live: the largest live bytes of any tile in any phase; of equal ones,
// the lowest tile, then the earliest phase. All zero when no tile holds data.
struct SramPeak {
  std::uint64_t bytes = 0;
  std::uint16_t tile = 0;
  std::size_t phase = 0;
  friend bool operator==(const SramPeak&, const SramPeak&) = default;
};

struct SramUsage {
  std::size_t phase_count = 0;
  // The tiles that hold data in some phase, ascending; a tile absent here holds nothing.
  std::vector<TileSramUsage> tiles;
  SramPeak peak;

  // Live bytes of `tile` in `phase`; 0 for a tile that holds nothing or a phase past the end.
  [[nodiscard]] std::uint64_t live_bytes(std::uint16_t tile, std::size_t phase) const;
  // The usage of `tile`, or null when it holds nothing.
  [[nodiscard]] const TileSramUsage* tile_usage(std::uint16_t tile) const;

  friend bool operator==(const SramUsage&, const SramUsage&) = default;
};

// Live SRAM of every tile in every phase of `schedule`. Never fails: a schedule that
// `check_schedule` would reject is measured as it stands (regions that end past 32 bits are cut
// at 2^32).
[[nodiscard]] SramUsage sram_usage(const Schedule& schedule);

// The same measure over explicit regions, for a caller that asks what-if questions (for example
// with lifetimes cut short); regions are cut at `phase_count`.
[[nodiscard]] SramUsage sram_usage(std::span<const HeldRegion> regions, std::size_t phase_count);

// The regions of every allocation of `schedule`, in allocation order (`held_region` of each).
[[nodiscard]] std::vector<HeldRegion> held_regions(const Schedule& schedule);

}  // namespace vek::compiler
