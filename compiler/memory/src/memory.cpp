/*
 * Builds VEK21 tile-memory policies. Region kinds become address arenas, using a chosen low base
 * and data limit. The resident and transient arena lists are then checked for bounds, repeated
 * regions, overlap with the exchange window and reaching past the tile's SRAM before a policy is
 * returned. The file also wraps tile occupancy in shared ownership and prints policy pieces and
 * occupancy caches to streams.
 */
#include "vek/compiler/memory.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "overload.hpp"
#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::compiler {
namespace {

// The ordinary-low arena may start no lower than the end of the exchange window.
constexpr std::uint32_t ORDINARY_LOW_BASE_MIN = VEK21_EXCHANGE_LIMIT;

bool vek21_bounds_valid(std::uint32_t ordinary_low_base, std::uint32_t data_limit) {
  // These bounds keep both adjustable arenas non-empty. OrdinaryLow runs from ordinary_low_base up
  // to the interleaved base, and OrdinaryHigh runs from the interleaved limit up to data_limit, so
  // each bound sits strictly on its own side of the interleaved region.
  return ordinary_low_base >= ORDINARY_LOW_BASE_MIN && ordinary_low_base < VEK21_INTERLEAVED_MEMORY_BASE &&
         data_limit > VEK21_INTERLEAVED_MEMORY_LIMIT && data_limit <= VEK21_DATA_LIMIT_MAX;
}

std::vector<MemoryArena> arenas_of(std::span<const Vek21MemoryRegion> regions, std::uint32_t ordinary_low_base,
                                   std::uint32_t data_limit) {
  std::vector<MemoryArena> arenas;
  arenas.reserve(regions.size());
  // One arena per region, in the order given.
  for (const Vek21MemoryRegion& region : regions) arenas.push_back(region.arena(ordinary_low_base, data_limit));
  return arenas;
}

// Fixed-address staging writes the exchange window without consulting occupancy, so data placed
// there by a planner would be overwritten.
bool reaches_into_exchange_window(const MemoryArena& arena) {
  // A half-open overlap test: an arena ending exactly at VEK21_EXCHANGE_BASE, or starting exactly
  // at VEK21_EXCHANGE_LIMIT, passes.
  return arena.base < VEK21_EXCHANGE_LIMIT && VEK21_EXCHANGE_BASE < arena.limit;
}

bool nonempty_arenas(const std::vector<MemoryArena>& arenas) {
  // An empty list fails, as does any arena whose base is not below its limit.
  return !arenas.empty() &&
         std::all_of(arenas.begin(), arenas.end(), [](const MemoryArena& arena) { return arena.base < arena.limit; });
}

// Each arena of one list clear of the exchange window and within the addressable SRAM; `list`
// names the list in messages.
std::expected<void, CompileError> check_policy_arenas(const std::vector<MemoryArena>& arenas, std::string_view list) {
  for (std::size_t index = 0; index < arenas.size(); ++index) {
    const MemoryArena& arena = arenas[index];
    // Built per arena so each message names the list and index, for example "tile-memory policy
    // resident arena 1".
    const std::string name = fill("tile-memory policy {} arena {}", list, index);
    if (reaches_into_exchange_window(arena)) {
      return std::unexpected(CompileError::memory(fill("{} [0x{}, 0x{}) reaches into the exchange window [0x{}, 0x{})",
                                                       name, Hex{arena.base}, Hex{arena.limit},
                                                       Hex{VEK21_EXCHANGE_BASE}, Hex{VEK21_EXCHANGE_LIMIT})));
    }
    // The first failing arena ends the check, and the exchange-window test comes before the
    // SRAM-end test.
    if (auto addressable = check_addressable_window(name, arena); !addressable) return addressable;
  }
  return {};
}

}  // namespace

SharedTileOccupancy::SharedTileOccupancy() : SharedTileOccupancy(TileOccupancy{}) {}

// The occupancy is moved into one shared const object, so later snapshots share it rather than
// copying it.
SharedTileOccupancy::SharedTileOccupancy(TileOccupancy occupancy)
    : occupancy_(std::make_shared<const TileOccupancy>(std::move(occupancy))) {}

SharedTileOccupancy::SharedTileOccupancy(std::shared_ptr<const TileOccupancy> occupancy)
    : occupancy_(occupancy ? std::move(occupancy) : std::make_shared<const TileOccupancy>()) {}

MemoryArena Vek21MemoryRegion::arena(std::uint32_t ordinary_low_base, std::uint32_t data_limit) const {
  return std::visit(Overload{
                        [&](OrdinaryLow) {
                          // Only OrdinaryLow and OrdinaryHigh depend on the caller's bounds; the
                          // Interleaved arena is fixed.
                          return MemoryArena{ordinary_low_base, VEK21_INTERLEAVED_MEMORY_BASE};
                        },
                        [](Interleaved) {
                          return MemoryArena{VEK21_INTERLEAVED_MEMORY_BASE, VEK21_INTERLEAVED_MEMORY_LIMIT};
                        },
                        [&](OrdinaryHigh) {
                          return MemoryArena{VEK21_INTERLEAVED_MEMORY_LIMIT, data_limit};
                        },
                    },
                    value);
}

std::expected<void, CompileError> check_addressable_window(std::string_view name, const MemoryArena& window) {
  // Only the limit is tested, and it is exclusive, so a window ending exactly at
  // VEK21_ADDRESSABLE_LIMIT is accepted.
  if (window.limit <= VEK21_ADDRESSABLE_LIMIT) return {};
  return std::unexpected(
      CompileError::memory(fill("{} [0x{}, 0x{}) reaches past 0x{}, the end of the tile's SRAM", name, Hex{window.base},
                                Hex{window.limit}, Hex{VEK21_ADDRESSABLE_LIMIT})));
}

std::expected<void, CompileError> check_planner_tile_count(std::string_view planner, std::uint16_t tile_count) {
  // A count equal to the k318 tile count passes; a larger one is reported as a graph error, not a
  // memory error.
  if (tile_count <= target::K318_TILE_COUNT) return {};
  return std::unexpected(CompileError::graph(
      fill("{} tile count {} is above the {} tiles of k318", planner, tile_count, target::K318_TILE_COUNT)));
}

bool unique_vek21_regions(std::span<const Vek21MemoryRegion> regions) {
  if (regions.empty()) return false;
  // One flag per alternative of the region variant, indexed by the active alternative, so a region
  // kind that appears twice is rejected.
  bool seen[std::variant_size_v<decltype(Vek21MemoryRegion::value)>] = {};
  for (const Vek21MemoryRegion& region : regions) {
    if (seen[region.value.index()]) return false;
    seen[region.value.index()] = true;
  }
  return true;
}

std::expected<MemoryPolicy, CompileError> MemoryPolicy::vek21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                                              std::span<const Vek21MemoryRegion> resident_order,
                                                              std::span<const Vek21MemoryRegion> transient_order) {
  // Bad bounds, an empty order and a repeated region all share one message.
  if (!vek21_bounds_valid(ordinary_low_base, data_limit) || !unique_vek21_regions(resident_order) ||
      !unique_vek21_regions(transient_order)) {
    return std::unexpected(CompileError::memory("invalid allocatable VEK21 SRAM bounds"));
  }
  MemoryPolicy policy{
      .resident = arenas_of(resident_order, ordinary_low_base, data_limit),
      .transient = arenas_of(transient_order, ordinary_low_base, data_limit),
      .resident_tile_assignment = ResidentTileAssignment::Balanced{},
      .allocation_occupancy = AllocationOccupancyCache{},
  };
  // validate then applies the exchange-window and SRAM-end checks to every arena, and its first
  // error is returned in place of the policy.
  VEK_RETURN_IF_ERROR(policy.validate());
  return policy;
}

std::expected<void, CompileError> MemoryPolicy::validate() const {
  // Emptiness is checked for both lists before either list's arenas are inspected, and resident
  // arenas are checked before transient ones.
  if (!nonempty_arenas(resident) || !nonempty_arenas(transient)) {
    return std::unexpected(CompileError::memory("invalid tile-memory policy"));
  }
  if (auto checked = check_policy_arenas(resident, "resident"); !checked) return checked;
  return check_policy_arenas(transient, "transient");
}

std::ostream& operator<<(std::ostream& out, MemoryPlacement placement) {
  switch (placement) {
    case MemoryPlacement::Low:
      return out << "Low";
    case MemoryPlacement::High:
      return out << "High";
  }
  // Reached only for a value outside the listed enumerators.
  return out << "MemoryPlacement(?)";
}

std::ostream& operator<<(std::ostream& out, const MemoryConstraint& constraint) {
  return out << "MemoryConstraint { window: [0x" << Hex{constraint.base} << ", 0x" << Hex{constraint.limit}
             << "), alignment: " << constraint.alignment << ", placement: " << constraint.placement << " }";
}

std::ostream& operator<<(std::ostream& out, const Vek21MemoryRegion& region) {
  std::visit(Overload{
                 [&](Vek21MemoryRegion::OrdinaryLow) { out << "OrdinaryLow"; },
                 [&](Vek21MemoryRegion::Interleaved) { out << "Interleaved"; },
                 [&](Vek21MemoryRegion::OrdinaryHigh) { out << "OrdinaryHigh"; },
             },
             region.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const ResidentTileAssignment& assignment) {
  std::visit(Overload{
                 [&](ResidentTileAssignment::Balanced) { out << "Balanced"; },
                 [&](ResidentTileAssignment::Fixed) { out << "Fixed"; },
                 [&](ResidentTileAssignment::WindowBalanced window) {
                   out << "WindowBalanced { allocation_start: " << window.allocation_start << " }";
                 },
             },
             assignment.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const OccupiedInterval& interval) {
  return out << "[0x" << Hex{interval.start} << ", 0x" << Hex{interval.end} << ')';
}

std::ostream& operator<<(std::ostream& out, const SharedTileOccupancy& occupancy) {
  out << "SharedTileOccupancy {";
  for (std::size_t tile = 0; tile < occupancy.size(); ++tile) {
    // Tiles with no intervals are skipped, so an empty occupancy prints "SharedTileOccupancy { }".
    if (occupancy[tile].empty()) continue;
    out << " " << tile << ": " << Bracketed{occupancy[tile]};
  }
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const CachedAllocationOccupancy& cached) {
  std::size_t intervals = 0;
  // Only the total interval count across tiles is printed, not the intervals themselves.
  for (const OccupiedList& list : cached.occupied) intervals += list.size();
  return out << "CachedAllocationOccupancy { schedule: 0x" << Hex{cached.schedule}
             << ", allocation_count: " << cached.allocation_count << ", tile_count: " << cached.tile_count
             << ", window: [0x" << Hex{cached.base} << ", 0x" << Hex{cached.limit} << "), intervals: " << intervals
             << " }";
}

std::ostream& operator<<(std::ostream& out, const AllocationOccupancyCache& cache) {
  // snapshot locks the cache and returns a record whose lists count as read until it is destroyed
  // at return, so a fold running meanwhile works on a copy.
  const auto cached = cache.snapshot();
  if (!cached) return out << "AllocationOccupancyCache { empty }";
  return out << "AllocationOccupancyCache { " << *cached << " }";
}

std::ostream& operator<<(std::ostream& out, const MemoryPolicy& policy) {
  return out << "MemoryPolicy { resident: " << Bracketed{policy.resident}
             << ", transient: " << Bracketed{policy.transient}
             << ", resident_tile_assignment: " << policy.resident_tile_assignment
             << ", allocation_occupancy: " << policy.allocation_occupancy << " }";
}

}  // namespace vek::compiler
