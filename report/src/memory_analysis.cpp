#include "vek/report/memory_analysis.hpp"

#include <algorithm>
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
  // allocation comes after everything that contains it.
  void mark_views(std::vector<AllocationUse>& uses) {
    std::vector<std::size_t> ranked;
    std::vector<std::size_t> open;
    for (const std::vector<std::size_t>& members : groups_.allocations) {
      ranked.assign(members.begin(), members.end());
      std::erase_if(ranked, [&](std::size_t index) { return !holds_bytes(regions_[index]); });
      std::ranges::sort(ranked, [&](std::size_t x, std::size_t y) {
        const HeldRegion& a = regions_[x];
        const HeldRegion& b = regions_[y];
        if (a.address != b.address) return a.address < b.address;
        if (end_of(a) != end_of(b)) return end_of(a) > end_of(b);
        return x < y;
      });
      open.clear();
      for (std::size_t index : ranked) {
        const HeldRegion& inner = regions_[index];
        std::erase_if(open, [&](std::size_t outer) { return end_of(regions_[outer]) <= inner.address; });
        const bool staged = schedule_.allocations[index].kind.staging() != nullptr;
        if (staged) {
          uses[index].kind = AllocationDrawKind::Staging;
        } else if (std::ranges::any_of(open, [&](std::size_t outer) { return contains(regions_[outer], inner); })) {
          uses[index].kind = AllocationDrawKind::View;
        }
        open.push_back(index);
      }
    }
  }

  static bool contains(const HeldRegion& outer, const HeldRegion& inner) {
    return outer.address <= inner.address && end_of(inner) <= end_of(outer) && outer.from < inner.until &&
           inner.from < outer.until;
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

  const Schedule& schedule_;
  const MemoryAnalysisOptions& options_;
  AllocationIndex index_;
  std::vector<HeldRegion> regions_;
  TileGroups groups_;
};

}  // namespace

MemoryAnalysis analyse_memory(const Schedule& schedule, const MemoryAnalysisOptions& options) {
  return Analyser(schedule, options).analyse();
}

}  // namespace vek::report
