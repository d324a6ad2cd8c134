/*
 * Indexes a schedule's allocations by (tensor, tile), so a lookup returns that pair's allocations
 * in schedule order without scanning the whole schedule. Construction gives each tensor a slot and
 * counting-sorts allocation positions by slot into positions_. It then stably sorts each slot's
 * group by tile and records one key per distinct tile. tiles_from_ maps a slot to its range of
 * keys, and key_from_ maps a key to its range of positions. Queries chain slot_of, key_of and at,
 * and the home, compute-input and exchange-source helpers scan the returned candidates in schedule
 * order.
 */
#include "vek/compiler/allocation_index.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <tuple>

#include "text.hpp"

namespace vek::compiler {

namespace {

// Tensor numbers spanning at most this many per allocation (plus a little) get a slot each, found
// by subtraction; wider spans are numbered through a table.
constexpr std::size_t DENSE_SPAN_PER_ALLOCATION = 2;
constexpr std::size_t DENSE_SPAN_SLACK = 64;

}  // namespace

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) : allocations_(allocations) {
  // The empty member list is ignored when every_allocation is true; build then addresses
  // allocations by their schedule position directly.
  build({}, true);
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations, std::span<const TensorId> tensors)
    : allocations_(allocations) {
  // Keyed by tensor value; a tensor listed twice collapses to one entry.
  detail::FlatTable<std::size_t, bool, TensorHash> wanted(tensors.size());
  // With an empty tensor list, lowest stays at the maximum and highest at zero, so the range test
  // below rejects every allocation and the index is empty.
  std::size_t lowest = std::numeric_limits<std::size_t>::max();
  std::size_t highest = 0;
  for (const TensorId tensor : tensors) {
    wanted.try_emplace(tensor.value, true);
    lowest = std::min(lowest, tensor.value);
    highest = std::max(highest, tensor.value);
  }
  // The wanted tensors are usually a planner's latest ones, so a range test turns most of a long
  // schedule away before the table lookup.
  std::vector<std::size_t> members;
  for (std::size_t position = 0; position < allocations.size(); ++position) {
    const std::size_t tensor = allocations[position].tensor.value;
    // members is filled in ascending schedule position, which the stable counting sort later
    // preserves within each tensor.
    if (lowest <= tensor && tensor <= highest && wanted.contains(tensor)) members.push_back(position);
  }
  build(members, false);
}

// slot_count_, lowest_tensor_ and dense_ must be set here before group_by_tensor runs, because its
// slot lambda reads them for every member.
void AllocationIndex::build(std::span<const std::size_t> members, bool every_allocation) {
  const std::size_t count = every_allocation ? allocations_.size() : members.size();
  const auto member = [&](std::size_t k) -> const Allocation& {
    return allocations_[every_allocation ? k : members[k]];
  };
  std::vector<std::size_t> slots;  // each member's tensor slot, when the numbers are sparse
  if (count != 0) {
    std::size_t lowest = member(0).tensor.value;
    std::size_t highest = lowest;
    for (std::size_t k = 1; k < count; ++k) {
      lowest = std::min(lowest, member(k).tensor.value);
      highest = std::max(highest, member(k).tensor.value);
    }
    lowest_tensor_ = lowest;
    const std::size_t span = highest - lowest;
    // Example: tensors 10, 12 and 11 in three allocations give span 2, under 2*3+64 = 70, so their
    // slots are 0, 2 and 1 and slot_count_ is 3. Tensors 5 and 1000 in two allocations give span
    // 995, not under 68, so the table path is taken.
    dense_ = span < DENSE_SPAN_PER_ALLOCATION * count + DENSE_SPAN_SLACK;
    if (dense_) {
      slot_count_ = span + 1;
    } else {
      slots.reserve(count);
      for (std::size_t k = 0; k < count; ++k) {
        // A new tensor value takes the next slot number in first-seen order, and repeats reuse
        // their slot; tensors 5, 1000, 5 get slots 0, 1, 0.
        const auto [slot, added] = sparse_slots_.try_emplace(member(k).tensor.value, slot_count_);
        if (added) ++slot_count_;
        slots.push_back(*slot);
      }
    }
  }
  std::vector<std::uint16_t> tiles = group_by_tensor(members, every_allocation, slots);
  group_by_tile(tiles);
}

std::vector<std::uint16_t> AllocationIndex::group_by_tensor(std::span<const std::size_t> members, bool every_allocation,
                                                            std::span<const std::size_t> slots) {
  const std::size_t count = every_allocation ? allocations_.size() : members.size();
  const auto position_of = [&](std::size_t k) { return every_allocation ? k : members[k]; };
  const auto slot = [&](std::size_t k) {
    return dense_ ? allocations_[position_of(k)].tensor.value - lowest_tensor_ : slots[k];
  };
  // A counting sort: stable, so each tensor's positions stay in schedule order.
  tiles_from_.assign(slot_count_ + 1, 0);
  // Each count is stored one entry to the right, so the prefix sum turns tiles_from_[s] into the
  // first position of slot s and tiles_from_[slot_count_] into count. Slot counts 2, 0, 1 become
  // 0, 2, 2, 3.
  for (std::size_t k = 0; k < count; ++k) ++tiles_from_[slot(k) + 1];
  std::partial_sum(tiles_from_.begin(), tiles_from_.end(), tiles_from_.begin());
  // Each slot's write cursor starts at its group's first position and advances as entries are
  // placed.
  std::vector<std::size_t> next(tiles_from_.begin(), tiles_from_.end() - 1);
  positions_.resize(count);
  std::vector<std::uint16_t> tiles(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t placed = next[slot(k)]++;
    positions_[placed] = position_of(k);
    // tiles runs parallel to positions_ and carries each placed allocation's tile for
    // group_by_tile.
    tiles[placed] = allocations_[position_of(k)].tile;
  }
  return tiles;
}

// Rewrites tiles_from_ in place, from position offsets to key offsets. Each step reads
// tiles_from_[slot + 1], still a position offset, before the next step overwrites it, and
// group_first carries the previous group's end. Changing that order would read key offsets as
// positions.
void AllocationIndex::group_by_tile(std::span<std::uint16_t> tiles) {
  // At most one key per allocation; reserved pages that stay unused cost nothing.
  key_tiles_.reserve(positions_.size());
  key_from_.reserve(positions_.size() + 1);
  std::vector<std::pair<std::uint16_t, std::size_t>> by_tile;  // (tile, position) of one tensor
  std::size_t group_first = 0;
  for (std::size_t slot = 0; slot < slot_count_; ++slot) {
    const std::size_t group_end = tiles_from_[slot + 1];
    tiles_from_[slot] = key_tiles_.size();
    const auto first = static_cast<std::ptrdiff_t>(group_first);
    const auto last = static_cast<std::ptrdiff_t>(group_end);
    // A group already in tile order skips the copy and the sort.
    if (!std::is_sorted(tiles.begin() + first, tiles.begin() + last)) {
      by_tile.clear();
      for (std::size_t k = group_first; k < group_end; ++k) by_tile.emplace_back(tiles[k], positions_[k]);
      // The stable sort keeps schedule order among allocations on the same tile, which lets the
      // lookups return the first match in schedule order.
      std::stable_sort(by_tile.begin(), by_tile.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t k = group_first; k < group_end; ++k) {
        std::tie(tiles[k], positions_[k]) = by_tile[k - group_first];
      }
    }
    for (std::size_t k = group_first; k < group_end; ++k) {
      // One key per run of equal tiles. Example: a group with tiles 3, 3, 7 at positions 4 to 6
      // yields a key for tile 3 starting at 4 and one for tile 7 starting at 6.
      if (k != group_first && tiles[k] == tiles[k - 1]) continue;
      key_tiles_.push_back(tiles[k]);
      key_from_.push_back(k);
    }
    group_first = group_end;
  }
  // Closing sentinels make tiles_from_[slot + 1] and key_from_[key + 1] valid for the last slot
  // and the last key.
  tiles_from_[slot_count_] = key_tiles_.size();
  key_from_.push_back(positions_.size());
}

std::size_t AllocationIndex::slot_of(TensorId tensor) const {
  if (!dense_) {
    const std::size_t* slot = sparse_slots_.find(tensor.value);
    return slot == nullptr ? NO_SLOT : *slot;
  }
  // The subtraction runs only after tensor.value >= lowest_tensor_ is known, so it cannot wrap.
  if (tensor.value < lowest_tensor_ || tensor.value - lowest_tensor_ >= slot_count_) return NO_SLOT;
  return tensor.value - lowest_tensor_;
}

std::size_t AllocationIndex::key_of(TensorId tensor, std::uint16_t tile) const {
  const std::size_t slot = slot_of(tensor);
  if (slot == NO_SLOT) return NO_SLOT;
  const auto first = key_tiles_.begin() + static_cast<std::ptrdiff_t>(tiles_from_[slot]);
  const auto last = key_tiles_.begin() + static_cast<std::ptrdiff_t>(tiles_from_[slot + 1]);
  // The bisection relies on key_tiles_ being sorted within each slot's range, which group_by_tile
  // ensures.
  const auto found = std::lower_bound(first, last, tile);
  if (found == last || *found != tile) return NO_SLOT;
  // The key is an index into the whole of key_tiles_, and so also into key_from_.
  return static_cast<std::size_t>(found - key_tiles_.begin());
}

void AllocationIndex::prefetch(TensorId tensor, std::uint16_t /*tile*/) const {
  // Only the dense numbering is warmed; the sparse table and the tile are not touched.
  if (dense_ && tensor.value >= lowest_tensor_ && tensor.value - lowest_tensor_ < slot_count_) {
    __builtin_prefetch(&tiles_from_[tensor.value - lowest_tensor_]);
  }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const std::size_t key = key_of(tensor, tile);
  // An unknown tensor or tile yields empty candidates, not an error.
  if (key == NO_SLOT) return AllocationCandidates(allocations_, {});
  const std::span<const std::size_t> positions(positions_);
  return AllocationCandidates(allocations_, positions.subspan(key_from_[key], key_from_[key + 1] - key_from_[key]));
}

const Allocation* AllocationIndex::home(TensorId tensor, std::uint16_t tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.is_home()) return &allocation;
  }
  return nullptr;
}

const Allocation* AllocationIndex::compute_input(TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    // The live test is open at live_from and closed at live_until, so a staging allocation serves
    // compute phases live_from+1 through live_until.
    if (allocation.kind.staging() != nullptr && allocation.live_from < compute_phase &&
        compute_phase <= allocation.live_until) {
      return &allocation;
    }
  }
  return home(tensor, tile);
}

// One pass remembers the first candidate of each kind: a staging allocation from an earlier phase
// that is live at phase (live_from <= phase < live_until), the first allocation without staging,
// and a staging allocation of this same phase. They are preferred in that order.
const Allocation* AllocationIndex::exchange_source(TensorId tensor, std::uint16_t tile, std::size_t phase) const {
  const Allocation* earlier = nullptr;
  const Allocation* home = nullptr;
  const Allocation* same_phase = nullptr;
  for (const Allocation& allocation : at(tensor, tile)) {
    const auto* staging = allocation.kind.staging();
    if (staging == nullptr) {
      if (home == nullptr) home = &allocation;
      continue;
    }
    const bool live = allocation.live_from <= phase && phase < allocation.live_until;
    if (staging->phase < phase && live && earlier == nullptr) earlier = &allocation;
    if (staging->phase == phase && same_phase == nullptr) same_phase = &allocation;
  }
  if (earlier != nullptr) return earlier;
  return home != nullptr ? home : same_phase;
}

std::expected<std::uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  if (const Allocation* allocation = home(tensor, tile)) return allocation->address;
  return std::unexpected(
      CompileError::memory(fill("missing home allocation for tensor {} on tile {}", tensor.value, tile)));
}

std::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                                  std::size_t compute_phase) const {
  if (const Allocation* allocation = compute_input(tensor, tile, compute_phase)) return allocation->address;
  // compute_input already falls back to home, so reaching here means no home exists, and
  // home_address returns its error.
  return home_address(tensor, tile);
}

}  // namespace vek::compiler
