#include "vek/compiler/allocation_index.hpp"

#include "text.hpp"

namespace vek::compiler {

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), by_location_(allocations.size()), next_(allocations.size(), AllocationCandidates::NONE) {
  // Walking backwards leaves each key's lowest index in the map and chains the rest upwards.
  for (std::size_t i = allocations.size(); i-- > 0;) {
    const auto [first, inserted] = by_location_.try_emplace({allocations[i].tensor, allocations[i].tile}, i);
    if (inserted) continue;
    next_[i] = *first;
    *first = i;
  }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const std::size_t* found = by_location_.find({tensor, tile});
  const std::size_t first = found == nullptr ? AllocationCandidates::NONE : *found;
  return AllocationCandidates(allocations_, next_, first);
}

const Allocation* AllocationIndex::home(TensorId tensor, std::uint16_t tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.is_home()) return &allocation;
  }
  return nullptr;
}

const Allocation* AllocationIndex::compute_input(TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.staging() != nullptr && allocation.live_from < compute_phase &&
        compute_phase <= allocation.live_until) {
      return &allocation;
    }
  }
  return home(tensor, tile);
}

std::expected<std::uint32_t, CompileError> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  if (const Allocation* allocation = home(tensor, tile)) return allocation->address;
  return std::unexpected(
      CompileError::memory(fill("missing home allocation for tensor {} on tile {}", tensor.value, tile)));
}

std::expected<std::uint32_t, CompileError> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                                  std::size_t compute_phase) const {
  if (const Allocation* allocation = compute_input(tensor, tile, compute_phase)) return allocation->address;
  return home_address(tensor, tile);
}

}  // namespace vek::compiler
