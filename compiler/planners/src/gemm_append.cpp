/*
 * Appends a blocked FP16 GEMM to an existing schedule whose left operand already lies on tiles as
 * A16 blocks. A stand-alone GEMM plan is made first. Its tiles are rotated to balance resident
 * weight bytes against the parent's per-tile load, and a Relocator then moves its operand blocks
 * into SRAM the parent leaves free. Its tensor IDs are shifted past the parent's, and the A16
 * blocks it will read are checked for liveness. Only then does the schedule change: an exchange
 * phase and a copy phase fill the left blocks, the GEMM's own schedule is appended, and the left
 * blocks' lifetimes are moved to start at the copy phase.
 */
#include "vek/compiler/gemm_append.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "append_support.hpp"
#include "checked.hpp"
#include "overload.hpp"
#include "profile_metadata.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "vek/compiler/compose.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/compiler/occupancy.hpp"

namespace vek::compiler {
namespace {

// Alignment passed to the allocator for every relocated operand block.
constexpr std::uint32_t BLOCK_ALIGNMENT = 32;
// End used when address plus size overflows 32 bits, and the starting low bound when scanning
// fixed storage.
constexpr std::uint32_t LARGEST_ADDRESS = std::numeric_limits<std::uint32_t>::max();
// Marks a tensor index in region_by_tensor_ that has no region.
constexpr std::size_t NO_REGION = std::numeric_limits<std::size_t>::max();

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

// The message an error carries, without the display prefix of its variant.
std::string message_of(const CompileError& error) {
  return std::visit(Overload{
                        [](const CompileError::Graph& e) { return e.message; },
                        [](const CompileError::Memory& e) { return e.message; },
                        [](const CompileError::Exchange& e) { return exchange::to_string(e.error); },
                    },
                    error.value);
}

// Exclusive end of [address, address + size), clamped when the sum overflows: 0xFFFFFFF0 with size
// 0x20 gives 0xFFFFFFFF instead of wrapping to 0x10, so the interval never ends before it starts.
std::uint32_t saturating_end(std::uint32_t address, std::uint32_t size) {
  return checked_add(address, size).value_or(LARGEST_ADDRESS);
}

// ---- occupied lists ----

bool overlaps_any(const OccupiedList& occupied, std::uint32_t start, std::uint32_t end) {
  // In a sorted, disjoint list, the first interval whose end exceeds start is the only one that
  // can reach into [start, end). With {[0,16),[32,48)} and query [16,32), this finds [32,48), and
  // 32 < 32 fails, so touching intervals do not count as overlapping.
  const auto after = std::ranges::upper_bound(occupied, start, {}, &OccupiedInterval::end);
  return after != occupied.end() && after->start < end;
}

// Inserts [start, end) and joins it with every interval it overlaps or touches, so the list stays
// sorted and disjoint: the allocators' high-end search relies on that.
void insert_merged(OccupiedList& occupied, OccupiedInterval interval) {
  // first is the first interval ending at or after the new start, and last is the first starting
  // strictly after the new end, so neighbours that only touch are merged too. Inserting [16,40)
  // into {[0,16),[32,48),[64,80)} gives first [0,16) and last [64,80), which yields [0,48)
  // followed by [64,80).
  auto first = std::ranges::lower_bound(occupied, interval.start, {}, &OccupiedInterval::end);
  auto last = std::ranges::upper_bound(first, occupied.end(), interval.end, {}, &OccupiedInterval::start);
  // Nothing touches the new interval, so it goes in at its sorted position.
  if (first == last) {
    occupied.insert(first, interval);
    return;
  }
  first->start = std::min(first->start, interval.start);
  // The merged end is the later of the last absorbed interval's end and the new end.
  first->end = std::max(std::prev(last)->end, interval.end);
  occupied.erase(std::next(first), last);
}

// ---- relocation of the plan's blocks ----

// One operand block of the stand-alone plan, to be moved into free SRAM.
struct Region {
  TensorId tensor;
  // Tile, size and old_address describe where the stand-alone plan put the block.
  std::uint16_t tile = 0;
  std::uint32_t size = 0;
  std::uint32_t old_address = 0;
  // collect_regions sets High for resident weights and Low for the rest, which is the end of the
  // arena the allocator is asked to use.
  MemoryPlacement placement = MemoryPlacement::Low;
  bool resident = false;
  // Zero until place_regions finds room, and apply copies it into the plan.
  std::uint32_t new_address = 0;

  // The bound is compared in 64 bits so address + size cannot wrap. A region at 0x1000 of 0x400
  // bytes on tile 2 holds a 0x100-byte allocation at 0x1100 on tile 2, but not one at 0x1380.
  [[nodiscard]] bool holds(const Allocation& allocation) const {
    return allocation.tile == tile && allocation.address >= old_address &&
           std::uint64_t{allocation.address} + allocation.size <= std::uint64_t{old_address} + size;
  }
};

std::vector<Region> collect_regions(const BlockedGemmPlan& plan, const GemmDataType& type) {
  std::vector<Region> regions;
  regions.reserve(plan.left.size() + plan.output.size() + plan.right.size());
  // Left and output blocks hold activations; the weights' element size depends on the type.
  auto add = [&](const BlockPlacement& block, std::uint32_t element_bytes, bool resident) {
    // The size is computed in 32 bits after rows is widened, as rows × columns × element bytes: a
    // 64×64 FP16 block is 8192 bytes.
    regions.push_back(Region{block.tensor, block.tile, std::uint32_t{block.rows} * block.columns * element_bytes,
                             block.address, resident ? MemoryPlacement::High : MemoryPlacement::Low, resident, 0});
  };
  for (const BlockPlacement& block : plan.left) add(block, type.element_bytes(), false);
  for (const BlockPlacement& block : plan.output) add(block, type.element_bytes(), false);
  for (const BlockPlacement& block : plan.right) add(block, type.weight_element_bytes(), true);
  // Largest first, so the big blocks find room before small ones fragment the arenas.
  std::ranges::stable_sort(regions, std::ranges::greater{}, &Region::size);
  return regions;
}

struct ArenaSpan {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
};

// Yields the lowest base and highest limit over both arena lists, gaps included. With no arena at
// all it stays empty, and the caller turns that into an error.
std::optional<ArenaSpan> arena_span(const MemoryPolicy& memory) {
  std::optional<ArenaSpan> span;
  for (const auto* arenas : {&memory.resident, &memory.transient}) {
    for (const MemoryArena& arena : *arenas) {
      if (!span) span = ArenaSpan{arena.base, arena.limit};
      span->base = std::min(span->base, arena.base);
      span->limit = std::max(span->limit, arena.limit);
    }
  }
  return span;
}

// The rotation whose per-tile loads parent_load[t] + child_load[(t − r) mod tiles] have the
// smallest maximum, then the smallest sum of squares, then the smallest r. `Square` must hold the
// sum of squares without overflow. A rotation stops being scored once its running maximum passes
// the best one's, which cannot make it better; each run of tiles is scored as a block so that the
// loop vectorizes.
template <typename Square>
std::uint16_t best_rotation(std::span<const std::uint64_t> parent_load, std::span<const std::uint64_t> child_load) {
  constexpr std::size_t BLOCK = 64;
  const std::size_t tiles = parent_load.size();
  // Rotation 0 is always scored in full, because the early exit is disabled for it, so it seeds
  // the best values.
  std::uint16_t best = 0;
  std::uint64_t best_peak = 0;
  Square best_squares = 0;
  for (std::size_t rotation = 0; rotation < tiles; ++rotation) {
    std::uint64_t peak = 0;
    Square squares = 0;
    // Tile t takes the child's load from t − rotation, wrapping: two straight runs of tiles.
    const auto score_run = [&](std::size_t first_tile, std::size_t first_source, std::size_t count) {
      for (std::size_t done = 0; done < count; done += BLOCK) {
        const std::size_t end = std::min(count, done + BLOCK);
        for (std::size_t k = done; k < end; ++k) {
          const std::uint64_t load = parent_load[first_tile + k] + child_load[first_source + k];
          peak = std::max(peak, load);
          squares += Square{load} * load;
        }
        // The test runs only at block boundaries, so a losing rotation is dropped at most one
        // block after its peak passes the best.
        if (rotation > 0 && peak > best_peak) return false;
      }
      return true;
    };
    // Short-circuiting skips the second run once the first has given up.
    if (!score_run(0, tiles - rotation, rotation) || !score_run(rotation, 0, tiles - rotation)) continue;
    const bool better = peak < best_peak || (peak == best_peak && squares < best_squares);
    // Equal peak and equal squares keep the earlier rotation, which yields the smallest r on ties.
    if (rotation > 0 && !better) continue;
    best = static_cast<std::uint16_t>(rotation);
    best_peak = peak;
    best_squares = squares;
  }
  return best;
}

// Balanced scores all parent allocations, WindowBalanced only those from the window's
// allocation_start on, and Fixed keeps the plan's tiles unrotated.
std::uint16_t resident_rotation(const Schedule& parent, const BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                                const MemoryPolicy& memory) {
  const std::uint32_t weight_bytes = config.data_type.weight_element_bytes();
  return std::visit(Overload{
                        [&](ResidentTileAssignment::Balanced) {
                          return choose_resident_tile_rotation_in_arenas(parent, plan.right, weight_bytes,
                                                                         memory.resident, 0);
                        },
                        [](ResidentTileAssignment::Fixed) { return std::uint16_t{0}; },
                        [&](ResidentTileAssignment::WindowBalanced window) {
                          return choose_resident_tile_rotation_in_arenas(parent, plan.right, weight_bytes,
                                                                         memory.resident, window.allocation_start);
                        },
                    },
                    memory.resident_tile_assignment.value);
}

// Moves a rotated stand-alone plan's blocks into the parent's free SRAM.
class Relocator {
 public:
  // Regions are collected and indexed here from the already rotated plan, so tiles in regions_ are
  // final.
  Relocator(const Schedule& parent, BlockedGemmPlan& plan, const BlockedGemmConfig& config, const MemoryPolicy& memory,
            ArenaSpan span)
      : parent_(parent),
        plan_(plan),
        config_(config),
        memory_(memory),
        span_(span),
        regions_(collect_regions(plan, config.data_type)) {
    index_regions();
  }

  // Callers run check_fixed_storage, then place_regions, and call apply only if both succeeded,
  // since apply copies new_address values that place_regions sets.
  std::expected<void, CompileError> check_fixed_storage() const;
  std::expected<void, CompileError> place_regions();
  void apply();

 private:
  void index_regions();
  [[nodiscard]] const Region* region_of(TensorId tensor) const;
  [[nodiscard]] const Region* region_holding(const Allocation& allocation) const;
  [[nodiscard]] bool moves(const Allocation& allocation) const;
  void reserve_fixed_storage(TileOccupancy& current, TileOccupancy& all_time) const;

  // Held by reference: the parent, plan, config and policy must outlive the Relocator.
  const Schedule& parent_;
  BlockedGemmPlan& plan_;
  const BlockedGemmConfig& config_;
  const MemoryPolicy& memory_;
  ArenaSpan span_;
  std::vector<Region> regions_;
  std::vector<std::size_t> region_by_tensor_;  // stand-alone tensor index -> region, or NO_REGION
  std::vector<std::size_t> regions_by_place_;  // regions sorted by (tile, old address)
};

// region_by_tensor_ spans IDs up to the largest region tensor and is empty when there are no
// regions.
void Relocator::index_regions() {
  std::size_t largest = 0;
  for (const Region& region : regions_) largest = std::max(largest, region.tensor.value);
  region_by_tensor_.assign(regions_.empty() ? 0 : largest + 1, NO_REGION);
  regions_by_place_.reserve(regions_.size());
  for (std::size_t index = 0; index < regions_.size(); ++index) {
    region_by_tensor_[regions_[index].tensor.value] = index;
    regions_by_place_.push_back(index);
  }
  // Sorting by (tile, old address) lets region_holding binary-search for the region containing an
  // address.
  std::ranges::sort(regions_by_place_, {},
                    [&](std::size_t index) { return std::pair(regions_[index].tile, regions_[index].old_address); });
}

const Region* Relocator::region_of(TensorId tensor) const {
  // IDs beyond the table, and table slots with no region, both yield null.
  if (tensor.value >= region_by_tensor_.size() || region_by_tensor_[tensor.value] == NO_REGION) return nullptr;
  return &regions_[region_by_tensor_[tensor.value]];
}

// The region whose stand-alone range on the allocation's tile contains the allocation. Regions of
// one tile do not overlap, so only the last one starting at or below the allocation can.
const Region* Relocator::region_holding(const Allocation& allocation) const {
  // upper_bound finds the first region starting after the allocation, and its predecessor is the
  // last one starting at or before it. For regions at 0x000 and 0x800 on tile 1 and an allocation
  // at 0x900, the candidate is 0x800, and holds then checks the end.
  const auto key = std::pair(allocation.tile, allocation.address);
  const auto after = std::ranges::upper_bound(regions_by_place_, key, {}, [&](std::size_t index) {
    return std::pair(regions_[index].tile, regions_[index].old_address);
  });
  if (after == regions_by_place_.begin()) return nullptr;
  const Region& candidate = regions_[*std::prev(after)];
  return candidate.holds(allocation) ? &candidate : nullptr;
}

// Home storage in the data region moves with its block: the block's own allocation and the views
// inside it. Everything else (accumulators, widened weights, staging) keeps its fixed address.
bool Relocator::moves(const Allocation& allocation) const {
  // Home storage below data_base never moves, even if its tensor has a region.
  if (!allocation.kind.is_home() || allocation.address < config_.data_base) return false;
  return region_of(allocation.tensor) != nullptr || region_holding(allocation) != nullptr;
}

// The plan writes its fixed-address storage without consulting occupancy; data the parent keeps
// live there (a policy may put resident data in the interleaved window) would be overwritten.
std::expected<void, CompileError> Relocator::check_fixed_storage() const {
  // low and high bound all fixed allocations, so parent occupancy is gathered only over that
  // window.
  std::uint32_t low = LARGEST_ADDRESS;
  std::uint32_t high = 0;
  for (const Allocation& allocation : plan_.schedule.allocations) {
    if (allocation.size == 0 || moves(allocation)) continue;
    low = std::min(low, allocation.address);
    high = std::max(high, saturating_end(allocation.address, allocation.size));
  }
  // No fixed allocation with a non-zero size: there is nothing to check.
  if (low >= high) return {};
  const TileOccupancy live = occupied_intervals_by_tile(parent_.allocations, parent_.tile_count, parent_.phases.size(),
                                                        LIVE_TO_END, low, high);
  for (const Allocation& allocation : plan_.schedule.allocations) {
    if (allocation.size == 0 || moves(allocation)) continue;
    const std::uint32_t end = saturating_end(allocation.address, allocation.size);
    // The first fixed allocation that meets parent occupancy on its tile aborts with its range and
    // tile.
    if (!overlaps_any(live[allocation.tile], allocation.address, end)) continue;
    return memory_error(fill("appended GEMM scratch 0x{}..0x{} on tile {} overlaps live data of the schedule",
                             Hex{allocation.address}, Hex{end}, allocation.tile));
  }
  return {};
}

// The plan's own storage outside its blocks stays where it is; keep the blocks away from it.
// Views inside a block move with the block, so they claim no room where the plan put them.
void Relocator::reserve_fixed_storage(TileOccupancy& current, TileOccupancy& all_time) const {
  // Intervals are clipped to the arena span, so allocations outside every arena claim nothing; one
  // entirely outside yields start ≥ end and is skipped.
  for (const Allocation& allocation : plan_.schedule.allocations) {
    if (!allocation.kind.is_home() || moves(allocation)) continue;
    const std::uint32_t start = std::max(allocation.address, span_.base);
    const std::uint32_t end = std::min(saturating_end(allocation.address, allocation.size), span_.limit);
    if (start >= end) continue;
    current[allocation.tile].push_back(OccupiedInterval{start, end});
    all_time[allocation.tile].push_back(OccupiedInterval{start, end});
  }
  // The appended intervals break the lists' order, and the allocator and insert_merged need them
  // sorted and disjoint.
  merge_occupied_intervals(current);
  merge_occupied_intervals(all_time);
}

std::expected<void, CompileError> Relocator::place_regions() {
  // Transient blocks need room only from now on; resident weights live from the start of the
  // program, so they must avoid everything the parent ever stores.
  TileOccupancy current = occupied_intervals_by_tile(parent_.allocations, parent_.tile_count, parent_.phases.size(),
                                                     LIVE_TO_END, span_.base, span_.limit);
  TileOccupancy all_time = memory_.occupied_all(parent_, span_.base, span_.limit);
  reserve_fixed_storage(current, all_time);

  // Regions go largest first. A resident block searches the all-time list and a transient block
  // the current one.
  for (Region& region : regions_) {
    OccupiedList& own = region.resident ? all_time[region.tile] : current[region.tile];
    OccupiedList& other = region.resident ? current[region.tile] : all_time[region.tile];
    const std::vector<MemoryArena>& arenas = region.resident ? memory_.resident : memory_.transient;
    // The search runs only over `own`, within the arenas of the region's kind, at the end its
    // placement names.
    const auto address = allocate_from_occupied_arenas(own, region.size, arenas, BLOCK_ALIGNMENT, region.placement);
    if (!address) {
      return memory_error(fill("cannot place {}-byte {} GEMM tensor {} on tile {}: {}", region.size,
                               region.resident ? "resident" : "transient", region.tensor.value, region.tile,
                               message_of(address.error())));
    }
    const auto end = checked_add(*address, region.size);
    // An address plus size past 32 bits cannot be recorded as an interval, so it fails instead of
    // wrapping.
    if (!end) return memory_error("appended GEMM allocation address overflow");
    // The block is also recorded in the other kind's list, so later blocks of the other kind avoid
    // it.
    insert_merged(other, OccupiedInterval{*address, *end});
    region.new_address = *address;
  }
  return {};
}

void Relocator::apply() {
  for (auto* blocks : {&plan_.left, &plan_.right, &plan_.output}) {
    // Every block has a region, because regions_ was built from these same blocks, so region_of
    // does not return null here.
    for (BlockPlacement& block : *blocks) block.address = region_of(block.tensor)->new_address;
  }
  for (Allocation& allocation : plan_.schedule.allocations) {
    // This is the same filter moves applies, so exactly the allocations counted as moving are
    // rewritten.
    if (!allocation.kind.is_home() || allocation.address < config_.data_base) continue;
    if (const Region* own = region_of(allocation.tensor)) {
      allocation.address = own->new_address;
      continue;
    }
    // A view inside a block keeps its offset in the block.
    if (const Region* holder = region_holding(allocation)) {
      // With holder old 0x1000 and new 0x3000, a view at 0x1040 goes to 0x3040.
      allocation.address = holder->new_address + (allocation.address - holder->old_address);
    }
  }
}

// ---- the prelude that copies A16 blocks into the left blocks ----

// Finds the first input block covering given rows and columns without scanning the input.
class InputIndex {
 public:
  explicit InputIndex(std::span<const BlockPlacement> input) : input_(input) {
    first_.reserve(input.size());
    // try_emplace keeps the first index for a repeated key, so covering returns the first matching
    // input block.
    for (std::size_t index = 0; index < input.size(); ++index) first_.try_emplace(key(input[index]), index);
  }

  [[nodiscard]] const BlockPlacement* covering(const BlockPlacement& block) const {
    const auto found = first_.find(key(block));
    return found == first_.end() ? nullptr : &input_[found->second];
  }

 private:
  // Packs row_start, rows, column_start and columns into one 64-bit key at 16-bit offsets; a left
  // block matches an input block with the same key.
  static std::uint64_t key(const BlockPlacement& block) {
    return std::uint64_t{block.row_start} << 48 | std::uint64_t{block.rows} << 32 |
           std::uint64_t{block.column_start} << 16 | block.columns;
  }

  std::span<const BlockPlacement> input_;
  std::unordered_map<std::uint64_t, std::size_t> first_;
};

// The command runs on the left block's tile, writes the left tensor and reads the source tensor.
// The word count is split across six workers and also forms the specialization's shape.
KernelCommand input_copy(const BlockPlacement& left, const BlockPlacement& source, std::uint32_t words,
                         std::size_t shape) {
  return KernelCommand{left.tile,
                       left.tensor,
                       {source.tensor, source.tensor},
                       six_worker_split(words),
                       SpecializationKey{"copy_u64", {shape}, 6, "distributed A16 GEMM input placement", 8},
                       // Always present: a profile names where each input block went, whatever
                       // the GEMM's own commands retain.
                       KernelMetadata{{"label", "place distributed GEMM input"},
                                      {"row_start", std::to_string(left.row_start)},
                                      {"column_start", std::to_string(left.column_start)}}};
}

// The A16 blocks the prelude appended at `exchange_phase` reads: one sent to another tile is read
// in the exchange phase, one copied on its own tile in the copy phase after it.
std::vector<AppendRead> prelude_reads(std::span<const BlockPlacement> input, const BlockedGemmPlan& plan,
                                      std::size_t exchange_phase) {
  // This uses the same tile test and phase numbers as append_input_prelude, so liveness can be
  // checked before the schedule changes.
  const InputIndex index(input);
  std::vector<AppendRead> reads;
  reads.reserve(plan.left.size());
  for (const BlockPlacement& left : plan.left) {
    const BlockPlacement* source = index.covering(left);
    // This is skipped here; append_input_prelude reports it as an error.
    if (source == nullptr) continue;  // the prelude reports it
    reads.push_back({source->tensor, source->tile, source->tile != left.tile ? exchange_phase : exchange_phase + 1});
  }
  return reads;
}

// Appends the exchange and copy phases that fill every left block from its A16 block and returns
// the copy phase's index. Staging allocations are recorded as they are made.
std::expected<std::size_t, CompileError> append_input_prelude(Schedule& schedule, std::span<const BlockPlacement> input,
                                                              const BlockedGemmPlan& plan) {
  // Both indices come from the current phase count, so they name the two phases emplaced at the
  // end.
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t copy_phase = exchange_phase + 1;
  const InputIndex index(input);
  // Per-tile cursors hand out staging addresses in each tile's exchange window.
  StagingCursors cursors(schedule.tile_count);
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(plan.left.size());
  for (const BlockPlacement& left : plan.left) {
    const BlockPlacement* source = index.covering(left);
    if (source == nullptr) {
      return graph_error(fill("GEMM input block ({}, {}) is missing", left.block_row, left.block_column));
    }
    // A left block of a plan that passed its size checks: FP16, well within 32 bits.
    const std::uint32_t bytes = std::uint32_t{left.rows} * left.columns * 2;
    // Only a block on another tile needs a transfer and a staging allocation; a same-tile copy
    // reads the source in place.
    if (source->tile != left.tile) {
      const auto address = cursors.take(left.tile, bytes);
      if (!address && address.error() == StagingCursors::Failure::AddressOverflow) {
        return memory_error("A16 staging address overflow");
      }
      if (!address) {
        return memory_error(fill("distributed A16 GEMM input staging exhausts tile {} exchange window", left.tile));
      }
      transfers.push_back(Transfer{source->tile, left.tile, source->tensor, bytes});
      // The staging buffer lives from the exchange phase until the copy phase that reads it.
      schedule.allocations.push_back(Allocation{source->tensor, left.tile, *address, bytes, exchange_phase, copy_phase,
                                                AllocationKind::ExchangeStaging{exchange_phase}});
    }
    // copy_u64 moves 8-byte words: a 16×16 FP16 block of 512 bytes is 64 words.
    const std::uint32_t words = bytes / 8;
    const auto shape = checked_narrow<std::size_t>(words);
    if (!shape) return graph_error("A16 copy size overflow");
    commands.push_back(input_copy(left, *source, words, *shape));
  }
  // Both phases are appended even when there are no transfers, so the copy phase is always
  // exchange_phase + 1.
  schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.emplace_back(Phase::Compute{OpId{copy_phase}, std::move(commands)});
  return copy_phase;
}

// Tile numbers index per-tile tables from here on; check them before anything is planned.
std::expected<void, CompileError> check_tiles(const Schedule& schedule, std::span<const BlockPlacement> input,
                                              const BlockedGemmConfig& config) {
  // The same check repeats in the planner, but here it precedes the input tile checks.
  if (config.tile_count != schedule.tile_count) return graph_error("composed schedules have different tile counts");
  for (const BlockPlacement& block : input) {
    if (block.tile < schedule.tile_count) continue;
    return graph_error(fill("GEMM input block ({}, {}) lies on tile {} beyond the schedule's {} tiles", block.block_row,
                            block.block_column, block.tile, schedule.tile_count));
  }
  return {};
}

// Sorted so the lists can be searched with binary_search.
std::vector<TensorId> sorted_tensors(std::span<const BlockPlacement> blocks) {
  std::vector<TensorId> tensors;
  tensors.reserve(blocks.size());
  for (const BlockPlacement& block : blocks) tensors.push_back(block.tensor);
  std::ranges::sort(tensors);
  return tensors;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const AppendedBlockedGemm& appended) {
  return out << "AppendedBlockedGemm { right: " << Bracketed{appended.right}
             << ", output: " << Bracketed{appended.output} << " }";
}

namespace {

std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy_untraced(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  // The A16 prelude copies 2-byte elements into the left blocks, which only an FP16 GEMM uses.
  if (std::holds_alternative<GemmDataType::F32>(config.data_type.value)) {
    return graph_error("A16 block composition requires an FP16 GEMM");
  }
  VEK_RETURN_IF_ERROR(memory.validate());
  VEK_RETURN_IF_ERROR(check_tiles(schedule, input, config));

  // The plan is placed against the schedule as it stands, before the prelude's phases and staging
  // are added.
  VEK_ASSIGN_OR_RETURN(auto plan, plan_appended_blocked_gemm_with_memory_policy(schedule, config, memory));
  // Every plan tensor is shifted by this base, so the child's IDs cannot collide with the
  // parent's.
  const auto tensor_base = first_fresh_tensor(schedule);
  if (!tensor_base) return graph_error("GEMM tensor ID overflow");
  VEK_RETURN_IF_ERROR(remap_gemm_tensors(plan, *tensor_base));

  // The exchange phase index is taken before any phase is appended, matching the index
  // append_input_prelude will use.
  const auto reads = prelude_reads(input, plan, schedule.phases.size());
  VEK_RETURN_IF_ERROR(check_inputs_live(schedule, reads, JustEndedInputKind::Refuse));

  // From here on the schedule changes.
  VEK_ASSIGN_OR_RETURN(const auto copy_phase, append_input_prelude(schedule, input, plan));
  prepare_appended_gemm_lifetimes(plan);
  const auto left_tensors = sorted_tensors(plan.left);
  // This is taken after the prelude, so only the child's allocations, not the staging buffers, get
  // the left start.
  const std::size_t allocation_base = schedule.allocations.size();
  VEK_RETURN_IF_ERROR(append_child_schedule(schedule, plan.schedule));
  // The left blocks are filled by the prelude's copy, so they live from that phase on.
  set_appended_gemm_left_start(std::span(schedule.allocations).subspan(allocation_base),
                               std::set<TensorId>(left_tensors.begin(), left_tensors.end()), copy_phase);
  // Left blocks are not returned, since they exist only to receive the A16 copies.
  return AppendedBlockedGemm{std::move(plan.right), std::move(plan.output)};
}

}  // namespace

std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  // done is reported only on success; a failure returns after begun alone.
  progress::begun("append_blocked_gemm_f16_with_a16_blocks", schedule);
  auto appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy_untraced(schedule, input, config, memory);
  if (appended) progress::done("append_blocked_gemm_f16_with_a16_blocks", schedule);
  return appended;
}

std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas) {
  // Resident weights go to the caller's arenas, transient blocks to the config's data region, and
  // the rotation balances over all parent allocations.
  const MemoryPolicy policy{
      .resident = std::vector<MemoryArena>(arenas.begin(), arenas.end()),
      .transient = {MemoryArena{config.data_base, config.data_limit}},
      .resident_tile_assignment = ResidentTileAssignment::Balanced{},
      .allocation_occupancy = AllocationOccupancyCache{},
  };
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config, policy);
}

std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config) {
  // The data region serves as both the resident and the transient arena.
  const MemoryArena data_region{config.data_base, config.data_limit};
  return append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, input, config, std::span(&data_region, 1));
}

std::expected<BlockedGemmPlan, CompileError> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory) {
  // This is checked here too, since the planner is public and rotation indexes per-tile tables by
  // tile.
  if (config.tile_count != parent.tile_count) return graph_error("composed schedules have different tile counts");
  auto plan = plan_blocked_gemm(config);
  if (!plan) return plan;
  // The rotation is applied before relocation, so the regions are placed on their final tiles.
  const std::uint16_t rotation = resident_rotation(parent, *plan, config, memory);
  VEK_RETURN_IF_ERROR(rotate_gemm_plan_tiles(*plan, rotation));
  const auto span = arena_span(memory);
  // Placement needs a span to clip occupancy to; a policy with no arenas cannot place anything.
  if (!span) return memory_error("appended GEMM requires at least one SRAM arena");

  Relocator relocator(parent, *plan, config, memory, *span);
  VEK_RETURN_IF_ERROR(relocator.check_fixed_storage());
  VEK_RETURN_IF_ERROR(relocator.place_regions());
  relocator.apply();
  return plan;
}

std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> child_resident,
                                                      std::uint32_t element_bytes, std::span<const MemoryArena> arenas,
                                                      std::size_t allocation_start) {
  const std::size_t tiles = parent.tile_count;
  if (tiles == 0) return 0;
  // With no arenas the bounds stay 0 and the inner arena loop adds nothing, so every parent load
  // is zero.
  std::uint32_t arena_base = 0;
  std::uint32_t arena_limit = 0;
  if (!arenas.empty()) {
    arena_base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
    arena_limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  }

  // A window starting past the last allocation counts nothing.
  const std::span<const Allocation> counted = allocation_start < parent.allocations.size()
                                                  ? std::span(parent.allocations).subspan(allocation_start)
                                                  : std::span<const Allocation>{};
  const TileOccupancy occupied =
      occupied_intervals_by_tile(counted, parent.tile_count, 0, LIVE_TO_END, arena_base, arena_limit);
  std::vector<std::uint64_t> parent_load(tiles, 0);
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    for (const OccupiedInterval& interval : occupied[tile]) {
      for (const MemoryArena& arena : arenas) {
        const std::uint32_t start = std::max(interval.start, arena.base);
        const std::uint32_t end = std::min(interval.end, arena.limit);
        // Each interval counts once per arena it overlaps, clipped to that arena: [0x100,0x300)
        // within arena [0x200,0x400) adds 0x100 bytes.
        if (start < end) parent_load[tile] += end - start;
      }
    }
  }
  std::vector<std::uint64_t> child_load(tiles, 0);
  for (const BlockPlacement& block : child_resident) {
    // Blocks on tiles beyond the parent's are left out of the child load.
    if (block.tile >= tiles) continue;
    child_load[block.tile] += std::uint64_t{block.rows} * block.columns * element_bytes;
  }

  // Real loads are SRAM bytes, far below 2^24, so the sum of squares usually fits 64 bits; the
  // 128-bit sum is kept for any larger input.
  __extension__ using Wide = unsigned __int128;
  // Loads of at most 2^24 give a peak of at most 2^25 and squares near 2^50 per tile, so 64 bits
  // suffice unless the tile count is very large.
  const Wide highest = Wide{std::ranges::max(parent_load)} + std::ranges::max(child_load);
  if (highest <= std::numeric_limits<std::uint32_t>::max() &&
      highest * highest * tiles <= std::numeric_limits<std::uint64_t>::max()) {
    return best_rotation<std::uint64_t>(parent_load, child_load);
  }
  return best_rotation<Wide>(parent_load, child_load);
}

std::expected<void, CompileError> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
  const std::uint32_t tiles = plan.schedule.tile_count;
  if (rotation == 0 || tiles == 0) return {};
  const auto rotate = [&](std::uint16_t tile) {
    // With 4 tiles and rotation 3, tile 2 becomes (2 + 3) mod 4 = 1.
    return static_cast<std::uint16_t>((std::uint32_t{tile} + rotation) % tiles);
  };
  // Peaks are rebuilt into a new map, so a duplicate is found before anything in the plan changes,
  // and an error leaves the plan untouched.
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (const auto& [tile, bytes] : plan.schedule.peak_sram) {
    if (!peaks.try_emplace(rotate(tile), bytes).second) {
      return graph_error("GEMM tile rotation produced duplicate peak SRAM entries");
    }
  }

  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    // Blocks, allocations, transfers and commands all get the same mapping, so the rotated plan
    // stays self-consistent.
    for (BlockPlacement& block : *blocks) block.tile = rotate(block.tile);
  }
  for (Allocation& allocation : plan.schedule.allocations) allocation.tile = rotate(allocation.tile);
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (Transfer& transfer : exchange->transfers) {
        transfer.source_tile = rotate(transfer.source_tile);
        transfer.destination_tile = rotate(transfer.destination_tile);
      }
      continue;
    }
    for (KernelCommand& command : phase.compute()->commands) command.tile = rotate(command.tile);
  }
  // Peak SRAM keys now name the rotated tiles.
  plan.schedule.peak_sram = std::move(peaks);
  return {};
}

std::expected<void, CompileError> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base) {
  std::size_t largest = 0;
  for_each_tensor(plan, [&](TensorId& tensor) { largest = std::max(largest, tensor.value); });
  // The overflow check covers the largest ID before any ID changes, so failure leaves the plan as
  // it was.
  if (!checked_add(largest, base)) return graph_error("GEMM tensor ID overflow");
  // With base 100, tensor IDs 0..7 become 100..107.
  for_each_tensor(plan, [&](TensorId& tensor) { tensor.value += base; });
  return {};
}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  // The phase count is taken before appending, so it is one past the child's last phase.
  const std::size_t phase_count = plan.schedule.phases.size();
  const std::vector<TensorId> left = sorted_tensors(plan.left);
  const std::vector<TensorId> output = sorted_tensors(plan.output);
  for (Allocation& allocation : plan.schedule.allocations) {
    if (!allocation.kind.is_home()) continue;
    // Left blocks' home storage is kept live until the child's phase count.
    if (std::ranges::binary_search(left, allocation.tensor)) allocation.live_until = phase_count;
    // Output home storage that began at phase 0 starts at phase 1 instead; later starts are kept.
    if (std::ranges::binary_search(output, allocation.tensor) && allocation.live_from == 0) allocation.live_from = 1;
  }
}

void set_appended_gemm_left_start(std::span<Allocation> allocations, const std::set<TensorId>& left_tensors,
                                  std::size_t live_from) {
  // Only home allocations of left tensors are changed; views and staging keep their start.
  for (Allocation& allocation : allocations) {
    if (allocation.kind.is_home() && left_tensors.contains(allocation.tensor)) allocation.live_from = live_from;
  }
}

}  // namespace vek::compiler
