// Exchange lowering one phase at a time, for callers that keep only part of each lowered phase.
#pragma once

#include <expected>
#include <functional>

#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/error.hpp"
#include "vek/compiler/exchange_lowering.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/exchange/topology.hpp"

namespace vek::compiler {

using LoweredExchangeConsumer = std::function<void(LoweredExchangePhase&&)>;

// Lowers the exchange phases in phase order like `lower_exchanges_with_index`, with the same
// checks, failures and log events, but hands each lowered phase to `consume` as soon as it is
// done instead of collecting them. On a failure, the phases before the failing one have already
// been handed over; the caller discards them.
[[nodiscard]] std::expected<void, CompileError> lower_exchanges_each(const Schedule& schedule,
                                                                     const exchange::Topology& topology,
                                                                     const AllocationIndex& index,
                                                                     const LoweredExchangeConsumer& consume);

// Whether exchange phase `phase` lowers, as far as its sends' order and timing go: its slots can
// run in an order where every relay's source copy is delivered by an earlier slot (decided exactly
// as lowering decides it: same grouping, colouring and ordering), and, for a phase long enough to
// matter, every slot starts early enough for its rows to be shifted there on the k318 board. Fails
// with lowering's "exchange phase {} staging dependencies contain a cycle or missing source: {}"
// error, or with `Graph` "exchange phase {}: its sends do not fit one epoch: {}" naming lowering's
// error. Expects `phase` to be a phase of the schedule whose transfers pass `validate_transfers`,
// name tiles below the schedule's tile count and have their allocations checked; a compute phase
// passes.
[[nodiscard]] std::expected<void, CompileError> check_exchange_phase(const Schedule& schedule,
                                                                     const AllocationIndex& index, std::size_t phase);

}  // namespace vek::compiler
