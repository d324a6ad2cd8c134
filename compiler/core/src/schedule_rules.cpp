#include "vek/compiler/schedule_rules.hpp"

#include <cstdint>
#include <utility>

#include "vek/compiler/detail/flat_table.hpp"

namespace vek::compiler {

std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers) {
  struct TargetHash {
    std::size_t operator()(const std::pair<std::uint16_t, TensorId>& target) const noexcept {
      return target.second.value << 16 ^ target.first;
    }
  };
  // Kept per thread and emptied for each call: checking and lowering call this once per exchange
  // phase, and a fresh table would initialise its slots every time.
  thread_local detail::FlatTable<std::pair<std::uint16_t, TensorId>, bool, TargetHash> targets;
  targets.reset(transfers.size());
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!targets.try_emplace({transfer.destination_tile, transfer.tensor}, true).second) {
      return std::unexpected(CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

}  // namespace vek::compiler
