// Checks shared by the planners that take bands or blocks of existing tensors as operands.
//
// Kernel commands and sends name a tensor, not an address: lowering resolves a tensor on a tile
// to its first home allocation there. A band or block whose recorded address is anything else,
// or which runs past that allocation, would have its kernel read or write other bytes than the
// planner assumed, so planners compare the two before they build on a band.
#pragma once

#include <cstdint>
#include <optional>

#include "checked.hpp"
#include "vek/compiler/allocation_index.hpp"

namespace vek::compiler {

enum class BandStorage {
  AtHome,     // the band starts at the tensor's home address and fits its allocation
  NoHome,     // the tensor has no home allocation on the tile
  NotAtHome,  // the band starts elsewhere
  Overruns,   // the band runs past the end of the allocation
};

[[nodiscard]] inline BandStorage band_storage(const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                                              std::uint32_t address, std::uint32_t bytes) {
  for (const Allocation& allocation : index.at(tensor, tile)) {
    if (!allocation.kind.is_home()) continue;
    if (allocation.address != address) return BandStorage::NotAtHome;
    const bool wraps = !checked_add(address, bytes) || !checked_add(allocation.address, allocation.size);
    return wraps || bytes > allocation.size ? BandStorage::Overruns : BandStorage::AtHome;
  }
  return BandStorage::NoHome;
}

// rows × columns × element bytes, or nothing when it does not fit 32 bits.
[[nodiscard]] inline std::optional<std::uint32_t> band_bytes(std::uint16_t rows, std::uint16_t columns,
                                                             std::uint32_t element_bytes) {
  const auto values = checked_mul<std::uint32_t>(rows, columns);
  if (!values) return std::nullopt;
  return checked_mul<std::uint32_t>(*values, element_bytes);
}

}  // namespace vek::compiler
