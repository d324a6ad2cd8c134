#include "vek/compiler/sram_usage.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "vek/compiler/schedule_rules.hpp"

namespace vek::compiler {
namespace {

constexpr std::uint64_t ADDRESS_SPACE_END = std::uint64_t{1} << 32;

std::uint64_t end_of(const HeldRegion& region) {
  return std::min<std::uint64_t>(std::uint64_t{region.address} + region.size, ADDRESS_SPACE_END);
}

bool holds_bytes(const HeldRegion& region) { return region.size != 0 && region.from < region.until; }

// Covered length of a set of byte ranges that come and go, over the distinct addresses of one
// tile: a segment tree whose node counts the ranges covering all of it and knows how many of its
// bytes some range covers. Each insertion or removal costs O(log n).
class CoverTree {
 public:
  // Starts over for the elementary segments between consecutive `bounds`.
  void reset(std::span<const std::uint64_t> bounds) {
    bounds_ = bounds;
    segments_ = bounds.size() < 2 ? 0 : bounds.size() - 1;
    cover_.assign(4 * std::max<std::size_t>(segments_, 1), 0);
    covered_.assign(cover_.size(), 0);
  }

  // Adds `delta` (+1 or −1) to the cover of the segments [first, last).
  void add(std::size_t first, std::size_t last, int delta) {
    if (first < last) add(1, 0, segments_, first, last, delta);
  }

  [[nodiscard]] std::uint64_t covered() const { return segments_ == 0 ? 0 : covered_[1]; }

 private:
  void add(std::size_t node, std::size_t low, std::size_t high, std::size_t first, std::size_t last, int delta) {
    if (last <= low || high <= first) return;
    if (first <= low && high <= last) {
      cover_[node] += delta;
    } else {
      const std::size_t middle = low + (high - low) / 2;
      add(2 * node, low, middle, first, last, delta);
      add(2 * node + 1, middle, high, first, last, delta);
    }
    if (cover_[node] > 0) {
      covered_[node] = bounds_[high] - bounds_[low];
    } else if (high - low == 1) {
      covered_[node] = 0;
    } else {
      covered_[node] = covered_[2 * node] + covered_[2 * node + 1];
    }
  }

  std::span<const std::uint64_t> bounds_;
  std::size_t segments_ = 0;
  std::vector<int> cover_;
  std::vector<std::uint64_t> covered_;
};

// A region starting or stopping to hold its bytes, over elementary segments.
struct CoverChange {
  std::size_t phase = 0;
  std::size_t first = 0;
  std::size_t last = 0;
};

// Sweeps one tile's regions phase by phase. The buffers are kept between tiles so that a model
// of a thousand tiles allocates them once.
class TileSweep {
 public:
  TileSweep(std::span<const HeldRegion> regions, std::size_t phase_count)
      : regions_(regions), phase_count_(phase_count) {}

  TileSramUsage measure(std::uint16_t tile, std::span<const std::size_t> members) {
    collect_bounds(members);
    collect_changes(members);
    tree_.reset(bounds_);
    TileSramUsage usage{.tile = tile, .steps = {}, .peak_bytes = 0, .peak_phase = 0};
    auto start = starts_.begin();
    auto stop = stops_.begin();
    while (start != starts_.end() || stop != stops_.end()) {
      const std::size_t phase =
          std::min(start != starts_.end() ? start->phase : NO_PHASE, stop != stops_.end() ? stop->phase : NO_PHASE);
      for (; start != starts_.end() && start->phase == phase; ++start) tree_.add(start->first, start->last, +1);
      for (; stop != stops_.end() && stop->phase == phase; ++stop) tree_.add(stop->first, stop->last, -1);
      if (phase >= phase_count_) break;
      const std::uint64_t bytes = tree_.covered();
      if (!usage.steps.empty() && usage.steps.back().bytes == bytes) continue;
      usage.steps.push_back({phase, bytes});
      if (bytes > usage.peak_bytes) {
        usage.peak_bytes = bytes;
        usage.peak_phase = phase;
      }
    }
    return usage;
  }

 private:
  static constexpr std::size_t NO_PHASE = std::numeric_limits<std::size_t>::max();

  void collect_bounds(std::span<const std::size_t> members) {
    bounds_.clear();
    for (std::size_t index : members) {
      bounds_.push_back(regions_[index].address);
      bounds_.push_back(end_of(regions_[index]));
    }
    std::ranges::sort(bounds_);
    bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  }

  std::size_t bound_index(std::uint64_t address) const {
    return static_cast<std::size_t>(std::ranges::lower_bound(bounds_, address) - bounds_.begin());
  }

  // The starts and the stops, each in phase order. Regions come in schedule order, in which the
  // starts mostly already lie in phase order, so a list already sorted is left as it is.
  void collect_changes(std::span<const std::size_t> members) {
    starts_.clear();
    stops_.clear();
    for (std::size_t index : members) {
      const HeldRegion& region = regions_[index];
      const std::size_t first = bound_index(region.address);
      const std::size_t last = bound_index(end_of(region));
      starts_.push_back({region.from, first, last});
      stops_.push_back({std::min(region.until, phase_count_), first, last});
    }
    for (std::vector<CoverChange>* changes : {&starts_, &stops_}) {
      if (!std::ranges::is_sorted(*changes, {}, &CoverChange::phase)) {
        std::ranges::sort(*changes, {}, &CoverChange::phase);
      }
    }
  }

  std::span<const HeldRegion> regions_;
  std::size_t phase_count_;
  std::vector<std::uint64_t> bounds_;
  std::vector<CoverChange> starts_;  // regions starting to hold their bytes
  std::vector<CoverChange> stops_;   // regions stopping
  CoverTree tree_;
};

// The regions that hold bytes, grouped by tile in ascending tile order (a counting sort).
struct RegionsByTile {
  std::vector<std::size_t> start;    // per tile + 1: where its members begin in `members`
  std::vector<std::size_t> members;  // region indices
};

RegionsByTile group_by_tile(std::span<const HeldRegion> regions, std::size_t phase_count) {
  auto counts = [&](const HeldRegion& region) { return holds_bytes(region) && region.from < phase_count; };
  std::size_t tiles = 0;
  for (const HeldRegion& region : regions) {
    if (counts(region)) tiles = std::max(tiles, std::size_t{region.tile} + 1);
  }
  RegionsByTile grouped;
  grouped.start.assign(tiles + 1, 0);
  for (const HeldRegion& region : regions) {
    if (counts(region)) ++grouped.start[std::size_t{region.tile} + 1];
  }
  for (std::size_t tile = 0; tile < tiles; ++tile) grouped.start[tile + 1] += grouped.start[tile];
  grouped.members.resize(grouped.start[tiles]);
  std::vector<std::size_t> next(grouped.start.begin(), grouped.start.end() - 1);
  for (std::size_t index = 0; index < regions.size(); ++index) {
    if (counts(regions[index])) grouped.members[next[regions[index].tile]++] = index;
  }
  return grouped;
}

}  // namespace

HeldRegion held_region(const Allocation& allocation, std::size_t phase_count) {
  return {.tile = allocation.tile,
          .address = allocation.address,
          .size = allocation.size,
          .from = std::min(allocation.live_from, phase_count),
          .until = std::min(held_until(allocation), phase_count)};
}

std::vector<HeldRegion> held_regions(const Schedule& schedule) {
  std::vector<HeldRegion> regions;
  regions.reserve(schedule.allocations.size());
  for (const Allocation& allocation : schedule.allocations) {
    regions.push_back(held_region(allocation, schedule.phases.size()));
  }
  return regions;
}

SramUsage sram_usage(const Schedule& schedule) {
  const std::vector<HeldRegion> regions = held_regions(schedule);
  return sram_usage(regions, schedule.phases.size());
}

SramUsage sram_usage(std::span<const HeldRegion> regions, std::size_t phase_count) {
  SramUsage usage{.phase_count = phase_count, .tiles = {}, .peak = {}};
  const RegionsByTile grouped = group_by_tile(regions, phase_count);
  TileSweep sweep(regions, phase_count);
  for (std::size_t tile = 0; tile + 1 < grouped.start.size(); ++tile) {
    const std::span<const std::size_t> members(grouped.members.data() + grouped.start[tile],
                                               grouped.start[tile + 1] - grouped.start[tile]);
    if (members.empty()) continue;
    TileSramUsage measured = sweep.measure(static_cast<std::uint16_t>(tile), members);
    if (measured.peak_bytes > usage.peak.bytes) {
      usage.peak = {measured.peak_bytes, measured.tile, measured.peak_phase};
    }
    usage.tiles.push_back(std::move(measured));
  }
  return usage;
}

const TileSramUsage* SramUsage::tile_usage(std::uint16_t tile) const {
  const auto found = std::ranges::lower_bound(tiles, tile, {}, &TileSramUsage::tile);
  return found != tiles.end() && found->tile == tile ? &*found : nullptr;
}

std::uint64_t SramUsage::live_bytes(std::uint16_t tile, std::size_t phase) const {
  const TileSramUsage* usage = tile_usage(tile);
  if (usage == nullptr || phase >= phase_count) return 0;
  const auto after = std::ranges::upper_bound(usage->steps, phase, {}, &SramStep::phase);
  return after == usage->steps.begin() ? 0 : std::prev(after)->bytes;
}

}  // namespace vek::compiler
