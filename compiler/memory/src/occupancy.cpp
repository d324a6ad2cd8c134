#include "vek/compiler/occupancy.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <utility>

#include "checked.hpp"
#include "occupancy_support.hpp"
#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::compiler {
namespace {

constexpr std::uint32_t LARGEST_ADDRESS = std::numeric_limits<std::uint32_t>::max();

[[nodiscard]] bool is_power_of_two(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

[[nodiscard]] std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment) {
  return value - value % alignment;
}

[[nodiscard]] bool takes_part(const Allocation& allocation, std::size_t live_from, std::size_t live_until) {
  return lifetimes_overlap(live_from, live_until, allocation.live_from, allocation.live_until);
}

// The part of [start, end) inside [base, limit), or nothing when they do not meet.
[[nodiscard]] std::optional<OccupiedInterval> clip(OccupiedInterval interval, std::uint32_t base, std::uint32_t limit) {
  const std::uint32_t start = std::max(interval.start, base);
  const std::uint32_t end = std::min(interval.end, limit);
  if (start >= end) return std::nullopt;
  return OccupiedInterval{start, end};
}

[[nodiscard]] std::optional<OccupiedInterval> clip(const Allocation& allocation, std::uint32_t base,
                                                   std::uint32_t limit) {
  const std::uint32_t end = checked_add(allocation.address, allocation.size).value_or(LARGEST_ADDRESS);
  return clip(OccupiedInterval{allocation.address, end}, base, limit);
}

[[nodiscard]] bool starts_before(const OccupiedInterval& a, const OccupiedInterval& b) {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

// Joins the sorted intervals from `first` on wherever one overlaps or touches the previous.
void fold_sorted(OccupiedList& list, std::size_t first) {
  std::size_t kept = first;
  for (std::size_t index = first; index < list.size(); ++index) {
    const OccupiedInterval interval = list[index];
    if (kept > first && list[kept - 1].end >= interval.start) {
      list[kept - 1].end = std::max(list[kept - 1].end, interval.end);
      continue;
    }
    list[kept++] = interval;
  }
  list.resize(kept);
}

void merge_list(OccupiedList& list) {
  std::sort(list.begin(), list.end(), starts_before);
  fold_sorted(list, 0);
}

// The first interval of the merged range [first, last) that ends at or after `start` (ends rise
// with starts in a merged list). New data mostly lands near the top of a tile's memory, so the
// search gallops back from the end, touching the memory just written, before it bisects.
[[nodiscard]] OccupiedList::iterator first_ending_from(OccupiedList::iterator first, OccupiedList::iterator last,
                                                       std::uint32_t start) {
  const auto ends_before = [](const OccupiedInterval& interval, std::uint32_t at) { return interval.end < at; };
  auto known_after = last;  // every interval in [known_after, last) ends at or after `start`
  for (std::ptrdiff_t step = 1; known_after != first; step *= 2) {
    const auto probe = known_after - std::min(step, known_after - first);
    if (ends_before(*probe, start)) return std::lower_bound(probe + 1, known_after, start, ends_before);
    known_after = probe;
  }
  return first;
}

// Merges intervals appended after a merged prefix of `merged` intervals. Merged intervals that end
// before the first appended one starts cannot be joined, so only the rest of the list is folded
// again: appending near the top of a tile's memory costs little however long the list is.
void merge_appended(OccupiedList& list, std::size_t merged) {
  const auto appended = list.begin() + static_cast<std::ptrdiff_t>(merged);
  std::sort(appended, list.end(), starts_before);
  const auto first_affected = first_ending_from(list.begin(), appended, appended->start);
  std::inplace_merge(first_affected, appended, list.end(), starts_before);
  fold_sorted(list, static_cast<std::size_t>(first_affected - list.begin()));
}

// The merged intervals of `tile` for one lifetime and window.
[[nodiscard]] OccupiedList occupied_on_tile(std::span<const Allocation> allocations, std::uint16_t tile,
                                            std::size_t live_from, std::size_t live_until, std::uint32_t base,
                                            std::uint32_t limit) {
  OccupiedList occupied;
  for (const Allocation& allocation : allocations) {
    if (allocation.tile != tile || !takes_part(allocation, live_from, live_until)) continue;
    if (auto interval = clip(allocation, base, limit)) occupied.push_back(*interval);
  }
  merge_list(occupied);
  return occupied;
}

// ---- the occupancy cache ----

// The cache's merged lists and the number of snapshots given out that still read them. The
// lists are changed in place only while no snapshot reads them; otherwise the next fold works
// on a copy, so a snapshot never changes.
struct OccupancyStorage {
  explicit OccupancyStorage(TileOccupancy occupancy) : lists(std::move(occupancy)) {}
  TileOccupancy lists;
  // Counted by the cache under its mutex and released by the last copy of each snapshot, from
  // any thread; the release/acquire pair orders a reader's last read before the cache's writes.
  std::atomic<std::size_t> readers{0};
};

// True when the record still describes `schedule` in [base, limit), so that only allocations
// appended since can be folded in. The address alone does not prove identity: a schedule rebuilt
// at the same address would otherwise be served the occupancy of its predecessor, so the first
// and last folded allocations must also still be where they were.
[[nodiscard]] bool describes(const CachedAllocationOccupancy& cached, const Schedule& schedule, std::uint32_t base,
                             std::uint32_t limit) {
  if (cached.schedule != reinterpret_cast<std::uintptr_t>(&schedule)) return false;
  if (cached.tile_count != schedule.tile_count || cached.base != base || cached.limit != limit) return false;
  const std::vector<Allocation>& allocations = schedule.allocations;
  if (allocations.size() < cached.allocation_count) return false;
  if (cached.allocation_count == 0) return true;
  return allocations.front() == cached.first_folded && allocations[cached.allocation_count - 1] == cached.last_folded;
}

[[nodiscard]] CachedAllocationOccupancy empty_record(const Schedule& schedule, std::uint32_t base,
                                                     std::uint32_t limit) {
  return CachedAllocationOccupancy{
      .schedule = reinterpret_cast<std::uintptr_t>(&schedule),
      .allocation_count = 0,
      .tile_count = schedule.tile_count,
      .base = base,
      .limit = limit,
      .occupied = SharedTileOccupancy{},
      .first_folded = std::nullopt,
      .last_folded = std::nullopt,
  };
}

[[nodiscard]] bool never_live(const Allocation& allocation) {
  return allocation.live_until == 0 || allocation.live_from == LIVE_TO_END;
}

// Folds the allocations from `allocation_count` on into `occupied`, the record's lists. Lists
// that received nothing are merged already; the others are re-merged from the first interval the
// new ones can touch.
void fold_new_allocations(CachedAllocationOccupancy& cached, TileOccupancy& occupied,
                          const std::vector<Allocation>& allocations) {
  constexpr std::size_t UNTOUCHED = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> merged_before(occupied.size(), UNTOUCHED);
  // Consecutive allocations mostly land on different tiles, whose lists lie at random places of
  // the heap; asking for a later allocation's list end early overlaps the waits. The same holds
  // for the merges, tile by tile.
  constexpr std::size_t LOOKAHEAD = 16;
  for (std::size_t index = cached.allocation_count; index < allocations.size(); ++index) {
    if (index + LOOKAHEAD < allocations.size()) {
      const std::uint16_t ahead = allocations[index + LOOKAHEAD].tile;
      if (ahead < occupied.size()) __builtin_prefetch(occupied[ahead].data() + occupied[ahead].size(), 1);
    }
    const Allocation& allocation = allocations[index];
    if (allocation.tile >= occupied.size() || never_live(allocation)) continue;
    auto interval = clip(allocation, cached.base, cached.limit);
    if (!interval) continue;
    OccupiedList& list = occupied[allocation.tile];
    if (merged_before[allocation.tile] == UNTOUCHED) merged_before[allocation.tile] = list.size();
    list.push_back(*interval);
  }
  for (std::size_t tile = 0; tile < merged_before.size(); ++tile) {
    if (tile + LOOKAHEAD < merged_before.size() && merged_before[tile + LOOKAHEAD] != UNTOUCHED) {
      __builtin_prefetch(occupied[tile + LOOKAHEAD].data() + merged_before[tile + LOOKAHEAD]);
    }
    if (merged_before[tile] != UNTOUCHED) merge_appended(occupied[tile], merged_before[tile]);
  }
  cached.allocation_count = allocations.size();
  if (allocations.empty()) return;
  cached.first_folded = allocations.front();
  cached.last_folded = allocations.back();
}

// A snapshot of the storage's lists that keeps the storage alive and counts as its reader until
// its last copy is gone. Called with the cache's mutex held.
[[nodiscard]] SharedTileOccupancy share(const std::shared_ptr<OccupancyStorage>& storage) {
  storage->readers.fetch_add(1, std::memory_order_relaxed);
  return SharedTileOccupancy(std::shared_ptr<const TileOccupancy>(
      &storage->lists, [storage](const TileOccupancy*) { storage->readers.fetch_sub(1, std::memory_order_release); }));
}

// Lists the cache may change: its own, or a private copy while a snapshot still reads them.
[[nodiscard]] TileOccupancy& writable_lists(std::shared_ptr<OccupancyStorage>& storage) {
  if (storage->readers.load(std::memory_order_acquire) != 0) {
    storage = std::make_shared<OccupancyStorage>(storage->lists);
  }
  return storage->lists;
}

// ---- allocation from an occupied list ----

[[nodiscard]] bool sorted_and_disjoint(const OccupiedList& occupied) {
  for (std::size_t index = 0; index < occupied.size(); ++index) {
    if (occupied[index].start > occupied[index].end) return false;
    if (index > 0 && occupied[index - 1].end > occupied[index].start) return false;
  }
  return true;
}

// The lowest aligned gap start in the window that holds `size` bytes. Intervals are clipped to the
// window as they are read, so an unclipped list never yields an address outside it.
[[nodiscard]] std::optional<std::uint32_t> lowest_fit(const OccupiedList& occupied, std::uint32_t size,
                                                      const MemoryConstraint& window) {
  const auto fits_below = [&](std::uint32_t cursor, std::uint32_t end) -> std::optional<std::uint32_t> {
    const auto candidate = checked_align_up(cursor, window.alignment);
    if (!candidate) return std::nullopt;
    const auto candidate_end = checked_add(*candidate, size);
    if (!candidate_end || *candidate_end > end) return std::nullopt;
    return candidate;
  };
  std::uint32_t cursor = window.base;
  for (const OccupiedInterval& listed : occupied) {
    if (listed.start >= window.limit) break;
    const auto interval = clip(listed, window.base, window.limit);
    if (!interval) continue;
    if (cursor < interval->start) {
      if (auto address = fits_below(cursor, interval->start)) return address;
    }
    cursor = std::max(cursor, interval->end);
  }
  return fits_below(cursor, window.limit);
}

// The highest aligned address in the window whose `size` bytes fit a gap.
[[nodiscard]] std::optional<std::uint32_t> highest_fit(const OccupiedList& occupied, std::uint32_t size,
                                                       const MemoryConstraint& window) {
  std::uint32_t cursor = window.limit;
  for (const OccupiedInterval& listed : std::views::reverse(occupied)) {
    if (listed.end <= window.base) break;
    const auto interval = clip(listed, window.base, window.limit);
    if (!interval) continue;
    if (interval->end < cursor && cursor >= size) {
      const std::uint32_t candidate = align_down(cursor - size, window.alignment);
      if (candidate >= interval->end) return candidate;
    }
    cursor = std::min(cursor, interval->start);
  }
  if (cursor < size) return std::nullopt;
  const std::uint32_t candidate = align_down(cursor - size, window.alignment);
  if (candidate < window.base) return std::nullopt;
  return candidate;
}

[[nodiscard]] std::optional<std::uint32_t> take_from_window(const OccupiedList& occupied, std::uint32_t size,
                                                            const MemoryConstraint& window) {
  return window.placement == MemoryPlacement::Low ? lowest_fit(occupied, size, window)
                                                  : highest_fit(occupied, size, window);
}

// Inserts the taken region before the first interval starting at or after it; the list stays
// sorted, neighbours are not joined.
void insert_taken(OccupiedList& occupied, std::uint32_t address, std::uint32_t size) {
  const auto position =
      std::lower_bound(occupied.begin(), occupied.end(), address,
                       [](const OccupiedInterval& interval, std::uint32_t value) { return interval.start < value; });
  occupied.insert(position, OccupiedInterval{address, address + size});
}

// One message per malformed field of an `allocate_from_occupied` request.
[[nodiscard]] std::expected<void, CompileError> check_arena_request(std::uint32_t size,
                                                                    const MemoryConstraint& constraint) {
  if (size == 0) return std::unexpected(CompileError::memory("SRAM arena request for 0 bytes"));
  if (!is_power_of_two(constraint.alignment)) {
    return std::unexpected(CompileError::memory(
        fill("SRAM arena request alignment {} is not a non-zero power of two", constraint.alignment)));
  }
  if (constraint.base >= constraint.limit) {
    return std::unexpected(CompileError::memory(
        fill("SRAM arena request window [0x{}, 0x{}) is empty", Hex{constraint.base}, Hex{constraint.limit})));
  }
  return {};
}

[[nodiscard]] std::unexpected<CompileError> unsorted_list_error() {
  return std::unexpected(CompileError::memory("occupied intervals are not sorted and disjoint"));
}

// ---- search over an allocation list ----

struct Gap {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

[[nodiscard]] std::vector<Gap> gaps_between(const OccupiedList& occupied, std::uint32_t base, std::uint32_t limit) {
  std::vector<Gap> gaps;
  std::uint32_t cursor = base;
  for (const OccupiedInterval& interval : occupied) {
    if (interval.start > cursor) gaps.push_back(Gap{cursor, interval.start});
    cursor = std::max(cursor, interval.end);
  }
  if (cursor < limit) gaps.push_back(Gap{cursor, limit});
  return gaps;
}

[[nodiscard]] std::optional<std::uint32_t> lowest_gap_fit(const std::vector<Gap>& gaps, std::uint32_t size,
                                                          std::uint32_t alignment) {
  for (const Gap& gap : gaps) {
    const auto start = checked_align_up(gap.start, alignment);
    if (!start) continue;
    const auto end = checked_add(*start, size);
    if (end && *end <= gap.end) return start;
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<std::uint32_t> highest_gap_fit(const std::vector<Gap>& gaps, std::uint32_t size,
                                                           std::uint32_t alignment) {
  for (const Gap& gap : std::views::reverse(gaps)) {
    if (gap.end - gap.start < size) continue;
    const std::uint32_t address = align_down(gap.end - size, alignment);
    if (address >= gap.start) return address;
  }
  return std::nullopt;
}

[[nodiscard]] bool valid_request(std::uint32_t size, std::size_t live_from, std::size_t live_until,
                                 const MemoryConstraint& constraint) {
  return size != 0 && live_from < live_until && is_power_of_two(constraint.alignment) &&
         constraint.base < constraint.limit && constraint.limit - constraint.base >= size;
}

[[nodiscard]] CompileError no_gap_error(const std::vector<Gap>& gaps, std::uint16_t tile, std::uint32_t size,
                                        const MemoryConstraint& constraint) {
  std::uint64_t free_bytes = 0;
  std::uint32_t largest_gap = 0;
  for (const Gap& gap : gaps) {
    free_bytes += gap.end - gap.start;
    largest_gap = std::max(largest_gap, gap.end - gap.start);
  }
  const std::uint64_t window_bytes = constraint.limit - constraint.base;
  const std::uint64_t live_bytes = window_bytes > free_bytes ? window_bytes - free_bytes : 0;
  return CompileError::memory(fill("no {}-byte region for tile {} in 0x{}..0x{}: {} live bytes, {}-byte largest gap",
                                   size, tile, Hex{constraint.base}, Hex{constraint.limit}, live_bytes, largest_gap));
}

}  // namespace

struct AllocationOccupancyCache::Slot {
  std::mutex mutex;
  // The record without its occupancy, which lives in `storage` and is shared on every read.
  std::optional<CachedAllocationOccupancy> cached;
  std::shared_ptr<OccupancyStorage> storage;
};

AllocationOccupancyCache::AllocationOccupancyCache() : slot_(std::make_shared<Slot>()) {}

std::optional<CachedAllocationOccupancy> AllocationOccupancyCache::snapshot() const {
  const std::lock_guard lock(slot_->mutex);
  if (!slot_->cached) return std::nullopt;
  CachedAllocationOccupancy record = *slot_->cached;
  record.occupied = share(slot_->storage);
  return record;
}

TileOccupancy occupied_intervals_by_tile(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                         std::size_t live_from, std::size_t live_until, std::uint32_t base,
                                         std::uint32_t limit) {
  TileOccupancy occupied(tile_count);
  for (const Allocation& allocation : allocations) {
    if (allocation.tile >= tile_count || !takes_part(allocation, live_from, live_until)) continue;
    if (auto interval = clip(allocation, base, limit)) occupied[allocation.tile].push_back(*interval);
  }
  merge_occupied_intervals(occupied);
  return occupied;
}

void merge_occupied_intervals(TileOccupancy& occupied) {
  for (OccupiedList& list : occupied) merge_list(list);
}

SharedTileOccupancy MemoryPolicy::occupied_all(const Schedule& schedule, std::uint32_t base,
                                               std::uint32_t limit) const {
  AllocationOccupancyCache::Slot& slot = *allocation_occupancy.slot_;
  // Held for the whole call: concurrent callers sharing the handle see one consistent record.
  const std::lock_guard lock(slot.mutex);
  if (!slot.cached || !describes(*slot.cached, schedule, base, limit)) {
    slot.cached = empty_record(schedule, base, limit);
    slot.storage = std::make_shared<OccupancyStorage>(TileOccupancy(schedule.tile_count));
  }
  if (slot.cached->allocation_count != schedule.allocations.size()) {
    fold_new_allocations(*slot.cached, writable_lists(slot.storage), schedule.allocations);
  }
  return share(slot.storage);
}

std::expected<std::uint32_t, CompileError> find_free_region_in_occupied(const OccupiedList& occupied,
                                                                        std::uint16_t tile, std::uint32_t size,
                                                                        std::size_t live_from, std::size_t live_until,
                                                                        const MemoryConstraint& constraint) {
  if (!valid_request(size, live_from, live_until, constraint)) {
    return std::unexpected(CompileError::memory("invalid allocation constraint"));
  }
  const std::vector<Gap> gaps = gaps_between(occupied, constraint.base, constraint.limit);
  const auto address = constraint.placement == MemoryPlacement::Low ? lowest_gap_fit(gaps, size, constraint.alignment)
                                                                    : highest_gap_fit(gaps, size, constraint.alignment);
  if (!address) return std::unexpected(no_gap_error(gaps, tile, size, constraint));
  return *address;
}

std::expected<std::uint32_t, CompileError> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                                            std::uint32_t size, std::size_t live_from,
                                                            std::size_t live_until,
                                                            const MemoryConstraint& constraint) {
  const OccupiedList occupied =
      occupied_on_tile(allocations, tile, live_from, live_until, constraint.base, constraint.limit);
  return find_free_region_in_occupied(occupied, tile, size, live_from, live_until, constraint);
}

std::expected<std::uint32_t, CompileError> find_free_region_in_arenas(
    std::span<const Allocation> allocations, std::uint16_t tile, std::uint32_t size, std::size_t live_from,
    std::size_t live_until, std::span<const MemoryArena> arenas, std::uint32_t alignment, MemoryPlacement placement) {
  if (arenas.empty()) return std::unexpected(CompileError::memory("allocation requires an SRAM arena"));
  const std::uint32_t span_base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t span_limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  OccupiedList occupied = occupied_on_tile(allocations, tile, live_from, live_until, span_base, span_limit);
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
}

std::expected<std::uint32_t, CompileError> allocate_from_occupied(OccupiedList& occupied, std::uint32_t size,
                                                                  const MemoryConstraint& constraint) {
  VEK_RETURN_IF_ERROR(check_arena_request(size, constraint));
  if (!sorted_and_disjoint(occupied)) return unsorted_list_error();
  const auto address = take_from_window(occupied, size, constraint);
  if (!address) return std::unexpected(CompileError::memory(fill("no {}-byte region in SRAM arena", size)));
  insert_taken(occupied, *address, size);
  return *address;
}

std::expected<std::uint32_t, CompileError> allocate_from_occupied_arenas(OccupiedList& occupied, std::uint32_t size,
                                                                         std::span<const MemoryArena> arenas,
                                                                         std::uint32_t alignment,
                                                                         MemoryPlacement placement) {
  const bool arenas_valid =
      std::ranges::all_of(arenas, [](const MemoryArena& arena) { return arena.base < arena.limit; });
  if (size == 0 || arenas.empty() || !is_power_of_two(alignment) || !arenas_valid) {
    return std::unexpected(CompileError::memory("invalid SRAM arena allocation"));
  }
  if (!sorted_and_disjoint(occupied)) return unsorted_list_error();
  for (const MemoryArena& arena : arenas) {
    const auto address =
        take_from_window(occupied, size, MemoryConstraint{arena.base, arena.limit, alignment, placement});
    if (!address) continue;
    insert_taken(occupied, *address, size);
    return *address;
  }
  return std::unexpected(CompileError::memory(fill("no arena can hold a {}-byte SRAM allocation", size)));
}

}  // namespace vek::compiler
