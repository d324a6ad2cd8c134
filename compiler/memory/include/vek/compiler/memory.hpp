// Tile memory: the VEK21 SRAM memory map and the memory policy of the planners that extend a
// schedule.
//
// Every tile has its own SRAM with absolute 32-bit byte addresses. Two windows of it are fixed:
// the exchange window [0x50000, 0x58000), where fixed-address staging lands received copies
// without consulting occupancy, and the interleaved region [0x80000, 0x88000). Ordinary data
// lives below the interleaved region from a caller-chosen base and above it up to a
// caller-chosen data limit (at most 0xe8000).
//
// A `MemoryPolicy` tells a planner which arenas hold resident data (live to the end of the
// program) and which hold transient data, how resident blocks are spread over tiles, and carries
// a shared cache of a schedule's all-time occupancy (see `MemoryPolicy::occupied_all`):
//
//   using Region = vek::compiler::Vek21MemoryRegion;
//   const std::vector<Region> order = {Region::OrdinaryHigh{}, Region::OrdinaryLow{}};
//   auto policy = vek::compiler::MemoryPolicy::vek21(0x68000, 0xe8000, order, order);
//   if (!policy) std::cerr << policy.error() << '\n';
//
// The allocators that place data under these records are in occupancy.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/exchange/encoding.hpp"
#include "vek/target.hpp"

namespace vek::compiler {

// The fixed windows of the VEK21 tile SRAM and the upper bound of allocatable data (the board's
// facts, vek/target.hpp).
inline constexpr std::uint32_t VEK21_EXCHANGE_BASE = target::EXCHANGE_WINDOW_BASE;
inline constexpr std::uint32_t VEK21_EXCHANGE_LIMIT = target::EXCHANGE_WINDOW_LIMIT;
inline constexpr std::uint32_t VEK21_INTERLEAVED_MEMORY_BASE = target::INTERLEAVED_MEMORY_BASE;
inline constexpr std::uint32_t VEK21_INTERLEAVED_MEMORY_LIMIT = target::INTERLEAVED_MEMORY_LIMIT;
inline constexpr std::uint32_t VEK21_DATA_LIMIT_MAX = target::TILE_SRAM_BYTES;
// The first byte of the data window the k318 default configurations share (the planners'
// `k318_default()`): [0xa0000, VEK21_DATA_LIMIT_MAX), clear of the exchange window and the
// interleaved region.
inline constexpr std::uint32_t K318_DEFAULT_DATA_BASE = 0xa0000;
// The end (exclusive) of the tile's SRAM. No byte of data may lie at or above it (the simulator has
// no such byte either), so every planner, append and memory policy rejects a data window that
// reaches past it, and the checker an allocation that does. An exchange can send from every byte
// below it.
inline constexpr std::uint32_t VEK21_ADDRESSABLE_LIMIT = target::TILE_SRAM_BYTES;

// Which end of the free space an allocator takes.
enum class MemoryPlacement { Low, High };

// One allocation request's window [base, limit) and rules; `alignment` must be a power of two.
struct MemoryConstraint {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t alignment = 1;
  MemoryPlacement placement = MemoryPlacement::Low;
  friend bool operator==(const MemoryConstraint&, const MemoryConstraint&) = default;
};

// A named region of the VEK21 SRAM map.
struct Vek21MemoryRegion {
  // [ordinary low base, VEK21_INTERLEAVED_MEMORY_BASE)
  struct OrdinaryLow {
    friend bool operator==(const OrdinaryLow&, const OrdinaryLow&) = default;
  };
  // [VEK21_INTERLEAVED_MEMORY_BASE, VEK21_INTERLEAVED_MEMORY_LIMIT)
  struct Interleaved {
    friend bool operator==(const Interleaved&, const Interleaved&) = default;
  };
  // [VEK21_INTERLEAVED_MEMORY_LIMIT, data limit)
  struct OrdinaryHigh {
    friend bool operator==(const OrdinaryHigh&, const OrdinaryHigh&) = default;
  };

  std::variant<OrdinaryLow, Interleaved, OrdinaryHigh> value;

  Vek21MemoryRegion(OrdinaryLow region) : value(region) {}
  Vek21MemoryRegion(Interleaved region) : value(region) {}
  Vek21MemoryRegion(OrdinaryHigh region) : value(region) {}

  // The window this region covers for the given ordinary low base and data limit. The bounds are
  // not checked here: an out-of-map bound gives an arena with base >= limit, which
  // `MemoryPolicy::validate` rejects.
  [[nodiscard]] MemoryArena arena(std::uint32_t ordinary_low_base, std::uint32_t data_limit) const;

  friend bool operator==(const Vek21MemoryRegion&, const Vek21MemoryRegion&) = default;
};

// Succeeds when `window` ends at or below VEK21_ADDRESSABLE_LIMIT; otherwise fails with `Memory`
// "{name} [0x{}, 0x{}) reaches past 0xe8000, the end of the tile's SRAM",
// `name` saying which window it is (for example "GEMM data window").
[[nodiscard]] std::expected<void, CompileError> check_addressable_window(std::string_view name,
                                                                         const MemoryArena& window);

// Succeeds when `tile_count` is at most the 1472 tiles of k318; otherwise fails with `Graph`
// "{planner} tile count {} is above the 1472 tiles of k318". A configuration carries its own tile
// count rather than a topology, so a count above k318's would plan and only fail in lowering; the
// planners and the graph path refuse it up front instead.
[[nodiscard]] std::expected<void, CompileError> check_planner_tile_count(std::string_view planner,
                                                                         std::uint16_t tile_count);

// True exactly when `regions` is non-empty and names no region twice.
[[nodiscard]] bool unique_vek21_regions(std::span<const Vek21MemoryRegion> regions);

// How an appended GEMM's resident blocks are spread over tiles.
struct ResidentTileAssignment {
  // Rotate the tile assignment to balance resident bytes against all of the parent schedule's
  // allocations in the resident arenas.
  struct Balanced {
    friend bool operator==(const Balanced&, const Balanced&) = default;
  };
  // Keep the planner's own tile assignment (rotation 0).
  struct Fixed {
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  // As `Balanced`, counting only the parent's allocations from `allocation_start` onward.
  struct WindowBalanced {
    std::size_t allocation_start = 0;
    friend bool operator==(const WindowBalanced&, const WindowBalanced&) = default;
  };

  std::variant<Balanced, Fixed, WindowBalanced> value;

  ResidentTileAssignment(Balanced assignment) : value(assignment) {}
  ResidentTileAssignment(Fixed assignment) : value(assignment) {}
  ResidentTileAssignment(WindowBalanced assignment) : value(assignment) {}

  friend bool operator==(const ResidentTileAssignment&, const ResidentTileAssignment&) = default;
};

// A used byte range [start, end) of one tile's SRAM.
struct OccupiedInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const OccupiedInterval&, const OccupiedInterval&) = default;
};

// Intervals sorted by start and pairwise disjoint (touching allowed).
using OccupiedList = std::vector<OccupiedInterval>;

// One occupied list per tile, indexed by tile number.
using TileOccupancy = std::vector<OccupiedList>;

// A per-tile occupancy that never changes once made, shared by copies of the handle instead of
// copied: what `MemoryPolicy::occupied_all` returns. It reads like a `TileOccupancy` (indexing,
// iteration, comparison by value, a const reference through `value()` or conversion). A caller
// that wants to insert into it copies the part it changes, for example one tile's list:
//
//   OccupiedList mine = policy.occupied_all(schedule, base, limit)[tile];
//   TileOccupancy all = policy.occupied_all(schedule, base, limit);  // every tile
class SharedTileOccupancy {
 public:
  using value_type = OccupiedList;
  using const_iterator = TileOccupancy::const_iterator;
  using iterator = const_iterator;

  // No tiles.
  SharedTileOccupancy();
  explicit SharedTileOccupancy(TileOccupancy occupancy);
  // Shares `occupancy`, which nobody may change while a handle refers to it; null means no tiles.
  explicit SharedTileOccupancy(std::shared_ptr<const TileOccupancy> occupancy);
  // Moving copies, so that a moved-from handle still reads its occupancy.
  SharedTileOccupancy(const SharedTileOccupancy&) = default;
  SharedTileOccupancy& operator=(const SharedTileOccupancy&) = default;

  [[nodiscard]] const TileOccupancy& value() const { return *occupancy_; }
  operator const TileOccupancy&() const { return *occupancy_; }  // NOLINT(google-explicit-constructor)

  // The list of `tile`, which must be below `size()`.
  [[nodiscard]] const OccupiedList& operator[](std::size_t tile) const { return (*occupancy_)[tile]; }
  [[nodiscard]] std::size_t size() const { return occupancy_->size(); }
  [[nodiscard]] bool empty() const { return occupancy_->empty(); }
  [[nodiscard]] const_iterator begin() const { return occupancy_->begin(); }
  [[nodiscard]] const_iterator end() const { return occupancy_->end(); }

  // By value: two handles are equal when their occupancies are.
  friend bool operator==(const SharedTileOccupancy& a, const SharedTileOccupancy& b) {
    return a.occupancy_ == b.occupancy_ || *a.occupancy_ == *b.occupancy_;
  }
  friend bool operator==(const SharedTileOccupancy& a, const TileOccupancy& b) { return *a.occupancy_ == b; }

 private:
  std::shared_ptr<const TileOccupancy> occupancy_;  // never null
};

// The all-time occupancy of one schedule in one window, as `MemoryPolicy::occupied_all` last
// left it.
struct CachedAllocationOccupancy {
  std::size_t schedule = 0;          // identity of the schedule object described: its address
  std::size_t allocation_count = 0;  // the schedule's allocations folded in so far
  std::uint16_t tile_count = 0;      // the schedule's tile count when the record was built
  std::uint32_t base = 0;            // window start used
  std::uint32_t limit = 0;           // window end used
  SharedTileOccupancy occupied;      // merged occupancy of the folded allocations
  // The first and the last folded allocation. A different schedule later built at the same
  // address is recognised by a mismatch here, so it is not served another schedule's occupancy.
  std::optional<Allocation> first_folded;
  std::optional<Allocation> last_folded;
  friend bool operator==(const CachedAllocationOccupancy&, const CachedAllocationOccupancy&) = default;
};

// A shared handle to a mutex-guarded, initially empty occupancy cache. Copies of a handle share
// one cache; a moved-from handle still holds it (moving copies), so a handle is never empty.
// Handles compare equal exactly when they share one cache.
class AllocationOccupancyCache {
 public:
  AllocationOccupancyCache();
  AllocationOccupancyCache(const AllocationOccupancyCache&) = default;
  AllocationOccupancyCache& operator=(const AllocationOccupancyCache&) = default;

  // The cached record (its occupancy shared, not copied), or nothing while the cache is empty.
  [[nodiscard]] std::optional<CachedAllocationOccupancy> snapshot() const;

  friend bool operator==(const AllocationOccupancyCache& a, const AllocationOccupancyCache& b) {
    return a.slot_ == b.slot_;
  }

 private:
  friend struct MemoryPolicy;
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

struct MemoryPolicy {
  std::vector<MemoryArena> resident;   // arenas for data live to the end, in preference order
  std::vector<MemoryArena> transient;  // arenas for data with a bounded lifetime, in preference order
  ResidentTileAssignment resident_tile_assignment = ResidentTileAssignment::Balanced{};
  AllocationOccupancyCache allocation_occupancy;

  // A policy over the VEK21 map: `resident` and `transient` are the arenas of the two region
  // orders, resident blocks `Balanced`, a fresh occupancy cache. Fails with `Memory` "invalid
  // allocatable VEK21 SRAM bounds" when `ordinary_low_base` is not in [0x58000, 0x80000) (data
  // must stay clear of the exchange window), `data_limit` is not in (0x88000, 0xe8000], or an
  // order is empty or names a region twice; otherwise with the error of `validate`.
  [[nodiscard]] static std::expected<MemoryPolicy, CompileError> vek21(
      std::uint32_t ordinary_low_base, std::uint32_t data_limit, std::span<const Vek21MemoryRegion> resident_order,
      std::span<const Vek21MemoryRegion> transient_order);

  // Succeeds when both arena lists are non-empty and every arena has base < limit, stays clear of
  // the exchange window [0x50000, 0x58000) and ends at or below VEK21_ADDRESSABLE_LIMIT. Fails
  // with `Memory` "invalid tile-memory policy" for an empty list or an arena with base >= limit;
  // with `Memory` "tile-memory policy {resident|transient} arena {i} [0x{}, 0x{}) reaches into the
  // exchange window [0x50000, 0x58000)"; or with the error of `check_addressable_window` for the
  // window "tile-memory policy {resident|transient} arena {i}". Resident arenas are checked
  // before transient ones, each list in order. Arenas need not be sorted or disjoint.
  [[nodiscard]] std::expected<void, CompileError> validate() const;

  // The all-time occupancy of `schedule` in [base, limit): one merged list per tile below the
  // schedule's tile count (allocations on other tiles are left out). Cached in
  // `allocation_occupancy`: a later call for the same schedule that has only grown examines just
  // the allocations appended since; the cache is rebuilt for another schedule, tile count or
  // window, when the schedule has fewer allocations than folded, or when the first or last
  // folded allocation has changed. Edits to other already-folded allocations are not seen until
  // a rebuild. Safe to call from several threads through copies of one handle. The result is an
  // immutable snapshot shared with the cache, not a copy, so a hit costs the folding of the new
  // allocations only; the cache folds later allocations into a copy of its own while a snapshot
  // it gave out is still held, so no result ever changes. Never fails.
  [[nodiscard]] SharedTileOccupancy occupied_all(const Schedule& schedule, std::uint32_t base,
                                                 std::uint32_t limit) const;

  friend bool operator==(const MemoryPolicy&, const MemoryPolicy&) = default;
};

std::ostream& operator<<(std::ostream& out, MemoryPlacement placement);
std::ostream& operator<<(std::ostream& out, const MemoryConstraint& constraint);
std::ostream& operator<<(std::ostream& out, const Vek21MemoryRegion& region);
std::ostream& operator<<(std::ostream& out, const ResidentTileAssignment& assignment);
std::ostream& operator<<(std::ostream& out, const OccupiedInterval& interval);
std::ostream& operator<<(std::ostream& out, const SharedTileOccupancy& occupancy);
std::ostream& operator<<(std::ostream& out, const CachedAllocationOccupancy& cached);
std::ostream& operator<<(std::ostream& out, const AllocationOccupancyCache& cache);
std::ostream& operator<<(std::ostream& out, const MemoryPolicy& policy);

}  // namespace vek::compiler
