// Rules about a schedule's records that several parts apply: the graph path when it builds
// exchanges, lowering when it encodes them, and the checker when it judges a schedule.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "vek/compiler/error.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// Checks the transfers of one exchange phase in list order: "invalid exchange transfer" for a
// transfer to its own source tile or of zero bytes, "multiple sends target one tensor region in
// an epoch" for a second transfer of one tensor to one tile. Both are `CompileError::Graph`.
[[nodiscard]] std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers);

// The end (exclusive) of the phases in which an allocation's bytes are held, so that nothing else
// may take them: its lifetime [live_from, live_until), and for a staging buffer also the phase
// `live_until` itself, since the compute phase that reads the staged copy reads it up to and
// including that phase. An empty lifetime holds no phase, staging or not, and a lifetime to the
// end (`LIVE_TO_END`) stays one.
[[nodiscard]] inline std::size_t held_until(const Allocation& allocation) noexcept {
  const bool read_at_end = allocation.kind.staging() != nullptr && allocation.live_from < allocation.live_until &&
                           allocation.live_until != LIVE_TO_END;
  return read_at_end ? allocation.live_until + 1 : allocation.live_until;
}

// Whether the allocation's bytes are held in `phase`: live_from <= phase < `held_until`.
[[nodiscard]] inline bool is_held_in(const Allocation& allocation, std::size_t phase) noexcept {
  return allocation.live_from <= phase && phase < held_until(allocation);
}

}  // namespace vek::compiler
