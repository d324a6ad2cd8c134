#include "vek/report/memory_analysis.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <span>

#include "vek/compiler/allocation_index.hpp"

namespace vek::report {
namespace {

using compiler::Allocation;
using compiler::AllocationIndex;
using compiler::HeldRegion;
using compiler::Phase;
using compiler::Schedule;

std::uint64_t end_of(const HeldRegion& region) { return std::uint64_t{region.address} + region.size; }

bool holds_bytes(const HeldRegion& region) { return region.size != 0 && region.from < region.until; }

bool bytes_intersect(const HeldRegion& region, std::uint64_t address, std::uint64_t end) {
  return region.address < end && address < end_of(region);
}

// One access to a tile's SRAM in one phase.
struct Access {
  std::size_t phase = 0;
  std::uint32_t address = 0;
  std::uint64_t end = 0;
  bool read = false;
};

// Allocation indices and accesses grouped by tile. The accesses of all tiles share one list, each
// tile's in a slot of it sized for every access the tile's transfers and commands could make.
struct TileGroups {
  std::vector<std::vector<std::size_t>> allocations;
  std::vector<Access> accesses;             // by tile, each tile's by phase
  std::vector<std::size_t> accesses_start;  // per tile + 1: where its slot begins
  std::vector<std::size_t> accesses_end;    // per tile: where its recorded accesses end

  [[nodiscard]] std::span<const Access> accesses_of(std::size_t tile) const {
    return std::span(accesses).subspan(accesses_start[tile], accesses_end[tile] - accesses_start[tile]);
  }
};

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// A value per rank, and over each run of ranks the one that `Prefer` orders first, so that the
// best value below a rank, and the first rank from some rank on whose value is within a bound,
// are found in O(log n).
template <typename Prefer>
class RankTree {
 public:
  // `count` ranks, each holding `empty`, a value every other is preferred to or equals.
  void reset(std::size_t count, std::uint64_t empty) {
    leaves_ = std::bit_ceil(std::max<std::size_t>(count, 1));
    empty_ = empty;
    best_.assign(2 * leaves_, empty);
  }

  void set(std::size_t rank, std::uint64_t value) {
    std::size_t node = leaves_ + rank;
    best_[node] = value;
    for (node /= 2; node > 0; node /= 2) best_[node] = better(best_[2 * node], best_[2 * node + 1]);
  }

  // The preferred value of the ranks below `rank` (`empty` for none).
  [[nodiscard]] std::uint64_t best_before(std::size_t rank) const {
    std::uint64_t best = empty_;
    for (std::size_t low = leaves_, high = leaves_ + rank; low < high; low /= 2, high /= 2) {
      if (low % 2 == 1) best = better(best, best_[low++]);
      if (high % 2 == 1) best = better(best, best_[--high]);
    }
    return best;
  }

  // The first rank at or after `from` whose value is `bound` or preferred to it, or NONE.
  [[nodiscard]] std::size_t first_at_most(std::size_t from, std::uint64_t bound) const {
    return first_within(1, 0, leaves_, from, bound);
  }

 private:
  static std::uint64_t better(std::uint64_t a, std::uint64_t b) { return Prefer{}(b, a) ? b : a; }

  std::size_t first_within(std::size_t node, std::size_t first, std::size_t last, std::size_t from,
                           std::uint64_t bound) const {
    if (last <= from || Prefer{}(bound, best_[node])) return NONE;
    if (node >= leaves_) return node - leaves_;
    const std::size_t middle = first + (last - first) / 2;
    const std::size_t left = first_within(2 * node, first, middle, from, bound);
    return left != NONE ? left : first_within(2 * node + 1, middle, last, from, bound);
  }

  std::size_t leaves_ = 1;
  std::uint64_t empty_ = 0;
  std::vector<std::uint64_t> best_;
};

class Analyser {
 public:
  Analyser(const Schedule& schedule, const MemoryAnalysisOptions& options)
      : schedule_(schedule), options_(options), index_(schedule.allocations) {}

  MemoryAnalysis analyse() {
    MemoryAnalysis analysis;
    regions_ = compiler::held_regions(schedule_);
    analysis.usage = compiler::sram_usage(regions_, schedule_.phases.size());
    group_allocations();
    collect_accesses();
    analysis.allocations.resize(regions_.size());
    for (std::size_t index = 0; index < regions_.size(); ++index) analysis.allocations[index].held = regions_[index];
    mark_views(analysis.allocations);
    find_last_accesses(analysis);
    measure_savings(analysis);
    return analysis;
  }

 private:
  void group_allocations() {
    std::size_t tiles = schedule_.tile_count;
    for (const Allocation& allocation : schedule_.allocations)
      tiles = std::max<std::size_t>(tiles, allocation.tile + 1u);
    groups_.allocations.resize(tiles);
    for (std::size_t index = 0; index < regions_.size(); ++index) {
      groups_.allocations[regions_[index].tile].push_back(index);
    }
  }

  // Sizes each tile's slot of `groups_.accesses`: an access lands on the tile of the transfer end
  // or command that makes it, when it resolves to an allocation at all.
  void size_access_slots() {
    std::vector<std::size_t>& start = groups_.accesses_start;
    start.assign(groups_.allocations.size() + 1, 0);
    const auto count = [&](std::uint16_t tile, std::size_t accesses) {
      if (tile < groups_.allocations.size()) start[tile + std::size_t{1}] += accesses;
    };
    for (const Phase& phase : schedule_.phases) {
      if (const Phase::Exchange* exchange = phase.exchange()) {
        for (const compiler::Transfer& transfer : exchange->transfers) {
          count(transfer.source_tile, 1);
          count(transfer.destination_tile, 1);
        }
        continue;
      }
      for (const compiler::KernelCommand& command : phase.compute()->commands) {
        count(command.tile, 1 + command.inputs.size());
      }
    }
    for (std::size_t tile = 0; tile + 1 < start.size(); ++tile) start[tile + 1] += start[tile];
    groups_.accesses.resize(start.back());
    groups_.accesses_end.assign(start.begin(), start.end() - 1);
  }

  // An allocation found by the index lies on the tile it was looked up on.
  void record(const Allocation* allocation, std::size_t phase, bool read) {
    if (allocation == nullptr) return;
    groups_.accesses[groups_.accesses_end[allocation->tile]++] = {
        phase, allocation->address, std::uint64_t{allocation->address} + allocation->size, read};
  }

  // The buffer a transfer of `phase` receives into, as lowering picks it.
  const Allocation* receive_buffer(compiler::TensorId tensor, std::uint16_t tile, std::size_t phase) const {
    for (const Allocation& allocation : index_.at(tensor, tile)) {
      const auto* staging = allocation.kind.staging();
      if (staging != nullptr && staging->phase == phase) return &allocation;
    }
    return nullptr;
  }

  void collect_accesses() {
    size_access_slots();
    for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
      const Phase& current = schedule_.phases[phase];
      if (const Phase::Exchange* exchange = current.exchange()) {
        for (const compiler::Transfer& transfer : exchange->transfers) {
          record(index_.exchange_source(transfer.tensor, transfer.source_tile, phase), phase, true);
          record(receive_buffer(transfer.tensor, transfer.destination_tile, phase), phase, false);
        }
        continue;
      }
      for (const compiler::KernelCommand& command : current.compute()->commands) {
        record(index_.home(command.output, command.tile), phase, false);
        for (const compiler::TensorId input : command.inputs) {
          record(index_.compute_input(input, command.tile, phase), phase, true);
        }
      }
    }
    // Phases are visited in order, so each tile's accesses are already sorted by phase.
  }

  // Home storage inside another allocation of the tile that holds bytes in a common phase is a
  // view. Sorted by address, the larger of two at one address first (then schedule order), an
  // allocation comes after everything that contains it. Two allocations that hold bytes in a common
  // phase both hold them when the later of the two starts, so a sweep over the phases meets every
  // such pair there: a starting allocation lies inside a live one ranked before it when the
  // furthest end among those reaches its own, and it holds each live one ranked after it, started
  // before it, that ends within it.
  void mark_views(std::vector<AllocationUse>& uses) {
    std::vector<bool> staged(schedule_.allocations.size());
    for (std::size_t index = 0; index < staged.size(); ++index) {
      staged[index] = schedule_.allocations[index].kind.staging() != nullptr;
    }
    for (const std::vector<std::size_t>& members : groups_.allocations) mark_tile_views(members, staged, uses);
  }

  void mark_tile_views(std::span<const std::size_t> members, const std::vector<bool>& staged,
                       std::vector<AllocationUse>& uses) {
    std::vector<std::size_t>& ranked = ranked_;
    ranked.assign(members.begin(), members.end());
    std::erase_if(ranked, [&](std::size_t index) { return !holds_bytes(regions_[index]); });
    std::ranges::sort(ranked, [&](std::size_t x, std::size_t y) {
      const HeldRegion& a = regions_[x];
      const HeldRegion& b = regions_[y];
      if (a.address != b.address) return a.address < b.address;
      if (end_of(a) != end_of(b)) return end_of(a) > end_of(b);
      return x < y;
    });
    starts_.clear();
    stops_.clear();
    for (std::size_t rank = 0; rank < ranked.size(); ++rank) {
      const std::size_t index = ranked[rank];
      if (staged[index]) uses[index].kind = AllocationDrawKind::Staging;
      starts_.emplace_back(regions_[index].from, rank);
      stops_.emplace_back(regions_[index].until, rank);
    }
    std::ranges::sort(starts_);
    std::ranges::sort(stops_);
    // Live ends by rank: every live allocation in `furthest`, live home storage not yet found to
    // be a view in `nearest`.
    furthest_.reset(ranked.size(), 0);
    nearest_.reset(ranked.size(), NO_END);
    const auto is_home = [&](std::size_t rank) { return !staged[ranked[rank]]; };
    const auto end_at = [&](std::size_t rank) { return end_of(regions_[ranked[rank]]); };
    const auto mark = [&](std::size_t rank) {
      uses[ranked[rank]].kind = AllocationDrawKind::View;
      nearest_.set(rank, NO_END);
    };
    auto stop = stops_.begin();
    for (auto first = starts_.begin(); first != starts_.end();) {
      const std::size_t phase = first->first;
      for (; stop != stops_.end() && stop->first <= phase; ++stop) {
        furthest_.set(stop->second, 0);
        nearest_.set(stop->second, NO_END);
      }
      const auto last = std::find_if(first, starts_.end(), [&](const auto& start) { return start.first != phase; });
      for (auto start = first; start != last; ++start) {
        const std::size_t rank = start->second;
        for (std::size_t inside = nearest_.first_at_most(rank + 1, end_at(rank)); inside != NONE;
             inside = nearest_.first_at_most(rank + 1, end_at(rank))) {
          mark(inside);
        }
      }
      for (auto start = first; start != last; ++start) furthest_.set(start->second, end_at(start->second));
      for (auto start = first; start != last; ++start) {
        const std::size_t rank = start->second;
        if (!is_home(rank)) continue;
        if (furthest_.best_before(rank) >= end_at(rank)) {
          uses[ranked[rank]].kind = AllocationDrawKind::View;
        } else {
          nearest_.set(rank, end_at(rank));
        }
      }
      first = last;
    }
  }

  void find_last_accesses(MemoryAnalysis& analysis) const {
    for (std::size_t tile = 0; tile < groups_.allocations.size(); ++tile) {
      const std::span<const Access> accesses = groups_.accesses_of(tile);
      for (std::size_t index : groups_.allocations[tile]) {
        AllocationUse& use = analysis.allocations[index];
        if (!holds_bytes(use.held)) continue;
        find_last_access(use, accesses);
        const std::size_t ends_at = use.last_access == NEVER_ACCESSED ? use.held.from : use.last_access + 1;
        use.phases_held_after_last_access = use.held.until - ends_at;
        analysis.total_byte_phases_held += std::uint64_t{use.held.size} * use.phases_held_after_last_access;
      }
    }
  }

  // The latest access in the allocation's held phases that touches its bytes.
  static void find_last_access(AllocationUse& use, std::span<const Access> accesses) {
    auto after = std::ranges::upper_bound(accesses, use.held.until - 1, {}, &Access::phase);
    while (after != accesses.begin()) {
      const Access& access = *--after;
      if (access.phase < use.held.from) return;
      if (use.last_access != NEVER_ACCESSED && access.phase < use.last_access) return;
      if (!bytes_intersect(use.held, access.address, access.end)) continue;
      use.last_access = access.phase;
      use.last_access_reads = use.last_access_reads || access.read;
    }
  }

  static HeldRegion ended_at_last_access(const AllocationUse& use) {
    HeldRegion region = use.held;
    region.until = use.last_access == NEVER_ACCESSED ? region.from : std::min(region.until, use.last_access + 1);
    return region;
  }

  void measure_savings(MemoryAnalysis& analysis) const {
    std::vector<HeldRegion> shortened;
    shortened.reserve(regions_.size());
    for (const AllocationUse& use : analysis.allocations) shortened.push_back(ended_at_last_access(use));
    analysis.peak_if_ended_at_last_access = compiler::sram_usage(shortened, schedule_.phases.size()).peak;
    analysis.peak_saving_bytes = analysis.usage.peak.bytes - analysis.peak_if_ended_at_last_access.bytes;
    pick_worst(analysis);
  }

  void pick_worst(MemoryAnalysis& analysis) const {
    std::vector<HeldAfterLastAccess> held;
    for (std::size_t index = 0; index < analysis.allocations.size(); ++index) {
      const AllocationUse& use = analysis.allocations[index];
      if (use.phases_held_after_last_access == 0) continue;
      held.push_back({index, std::uint64_t{use.held.size} * use.phases_held_after_last_access, 0});
    }
    const auto worse = [](const HeldAfterLastAccess& a, const HeldAfterLastAccess& b) {
      return a.byte_phases != b.byte_phases ? a.byte_phases > b.byte_phases : a.allocation < b.allocation;
    };
    const std::size_t count = std::min(options_.worst_held_count, held.size());
    std::partial_sort(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(count), held.end(), worse);
    held.resize(count);
    for (HeldAfterLastAccess& entry : held) entry.tile_peak_saving = tile_peak_saving(analysis, entry.allocation);
    analysis.worst_held = std::move(held);
  }

  // The drop in the allocation's own tile's peak if it alone ended at its last access.
  std::uint64_t tile_peak_saving(const MemoryAnalysis& analysis, std::size_t allocation) const {
    const std::uint16_t tile = regions_[allocation].tile;
    std::vector<HeldRegion> tile_regions;
    for (std::size_t index : groups_.allocations[tile]) {
      tile_regions.push_back(index == allocation ? ended_at_last_access(analysis.allocations[index]) : regions_[index]);
    }
    const compiler::TileSramUsage* before = analysis.usage.tile_usage(tile);
    const std::uint64_t after = compiler::sram_usage(tile_regions, schedule_.phases.size()).peak.bytes;
    return before == nullptr ? 0 : before->peak_bytes - after;
  }

  static constexpr std::uint64_t NO_END = std::numeric_limits<std::uint64_t>::max();

  const Schedule& schedule_;
  const MemoryAnalysisOptions& options_;
  AllocationIndex index_;
  // Scratch of the view sweep, kept between tiles.
  std::vector<std::size_t> ranked_;
  std::vector<std::pair<std::size_t, std::size_t>> starts_;  // (from, rank)
  std::vector<std::pair<std::size_t, std::size_t>> stops_;   // (until, rank)
  RankTree<std::ranges::greater> furthest_;
  RankTree<std::ranges::less> nearest_;
  std::vector<HeldRegion> regions_;
  TileGroups groups_;
};

}  // namespace

MemoryAnalysis analyse_memory(const Schedule& schedule, const MemoryAnalysisOptions& options) {
  return Analyser(schedule, options).analyse();
}

}  // namespace vek::report
