/*
 * Indexes a span of allocations by (tensor, tile) so that candidates for a pair can be found
 * without scanning. Pairs whose tensor id is below PACKED_TENSOR_LIMIT are packed into one 64-bit
 * key in an open-addressed table with linear probing; larger ids go to a separate map. Both store
 * only the lowest index for a key, and next_ links each allocation to the next one with the same
 * key in ascending order. The lookups home, compute_input and exchange_source walk that chain and
 * apply each caller's lifetime rule. The span must outlive the index.
 */
#include "vek/compiler/allocation_index.hpp"

#include <algorithm>
#include <bit>

#include "text.hpp"

namespace vek::compiler {

namespace {

// Room for `entries` at no more than seven eighths full, a power of two for masking.
std::size_t slot_count_for(std::size_t entries) {
  // For example, 100 entries give 100 + 14 + 1 = 115, rounded up to 128 slots. The count always
  // exceeds the number of entries, so at least one slot stays empty, and that empty slot is what
  // ends every probe.
  return std::bit_ceil(std::max<std::size_t>(16, entries + entries / 7 + 1));
}

// The tensor goes in the high bits and the 16-bit tile in the low bits.
std::uint64_t packed(TensorId tensor, std::uint16_t tile) { return std::uint64_t{tensor.value} << 16 | tile; }

}  // namespace

// shift_ is 64 minus log2 of the slot count, so home_slot keeps the product's top bits. With 128
// slots the shift is 57, and the top 7 bits give a slot in 0–127.
AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations),
      slots_(slot_count_for(allocations.size())),
      mask_(slots_.size() - 1),
      shift_(64 - static_cast<unsigned>(std::countr_zero(slots_.size()))),
      next_(allocations.size(), AllocationCandidates::NONE) {
  // Walking backwards leaves each key's lowest index as its first and chains the rest upwards.
  for (std::size_t i = allocations.size(); i-- > 0;) {
    const Allocation& allocation = allocations[i];
    std::size_t* first = nullptr;
    if (allocation.tensor.value < PACKED_TENSOR_LIMIT) {
      // slot_of returns the key's existing slot or the first empty slot on its probe path, and
      // writing the key claims it.
      Slot& slot = slots_[slot_of(packed(allocation.tensor, allocation.tile))];
      slot.key = packed(allocation.tensor, allocation.tile);
      first = &slot.first;
    } else {
      // A new wide key starts with an empty chain.
      first = wide_.try_emplace({allocation.tensor, allocation.tile}, AllocationCandidates::NONE).first;
    }
    // Prepending while walking down leaves each chain in ascending index order.
    next_[i] = *first;
    *first = i;
  }
}

std::size_t AllocationIndex::home_slot(std::uint64_t key) const {
  // Fibonacci hashing spreads keys that differ only in their tile or only in their tensor.
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> shift_);
}

std::size_t AllocationIndex::slot_of(std::uint64_t key) const {
  for (std::size_t slot = home_slot(key);; slot = (slot + 1) & mask_) {
    // A slot counts as empty by its first index alone, and an empty slot ends the probe.
    if (slots_[slot].first == AllocationCandidates::NONE || slots_[slot].key == key) return slot;
  }
}

std::size_t AllocationIndex::first_of(TensorId tensor, std::uint16_t tile) const {
  if (tensor.value >= PACKED_TENSOR_LIMIT) {
    const std::size_t* found = wide_.find({tensor, tile});
    return found == nullptr ? AllocationCandidates::NONE : *found;
  }
  // An unknown packed key stops at an empty slot, whose first index is NONE, so the candidate list
  // comes back empty.
  return slots_[slot_of(packed(tensor, tile))].first;
}

void AllocationIndex::prefetch(TensorId tensor, std::uint16_t tile) const {
  // Only a hint: it fetches the slot where probing starts, and it skips wide keys.
  if (tensor.value < PACKED_TENSOR_LIMIT) __builtin_prefetch(&slots_[home_slot(packed(tensor, tile))]);
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  return AllocationCandidates(allocations_, next_, first_of(tensor, tile));
}

const Allocation* AllocationIndex::home(TensorId tensor, std::uint16_t tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.is_home()) return &allocation;
  }
  return nullptr;
}

const Allocation* AllocationIndex::compute_input(TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    // A staging buffer counts for a compute phase when it became live before that phase and ends
    // at or after it. For example, a buffer for exchange phase 2 is live over [2, 3) and serves a
    // compute at phase 3. Otherwise the home is used, which may be null.
    if (allocation.kind.staging() != nullptr && allocation.live_from < compute_phase &&
        compute_phase <= allocation.live_until) {
      return &allocation;
    }
  }
  return home(tensor, tile);
}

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
    // Unlike compute_input, this test is half-open: the buffer must be live at `phase` itself.
    const bool live = allocation.live_from <= phase && phase < allocation.live_until;
    if (staging->phase < phase && live && earlier == nullptr) earlier = &allocation;
    if (staging->phase == phase && same_phase == nullptr) same_phase = &allocation;
  }
  // Preference order: an earlier phase's live staging buffer, then the first allocation that is
  // not staging, then a buffer of this same phase.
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
  // compute_input already falls back to home, so this call is reached only when there is no home
  // and it returns the error.
  return home_address(tensor, tile);
}

}  // namespace vek::compiler
