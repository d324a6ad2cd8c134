// Exchange lowering: every exchange phase of a schedule becomes one epoch of encoded sends.
//
// Transfers of the same tensor bytes from one tile are merged into one group (one send, several
// receivers). Groups that share a tile are coloured apart; each colour class becomes a slot, and
// the slots run one after another on one timeline, a relay's slot after the slot that delivers
// its source copy. Every group is encoded as a point-to-point or multicast plan, patched with its
// SRAM addresses and appended to its tiles' programs, which are padded to the epoch's horizon.
//
//   auto phases = schedule.lower_exchanges(vek::exchange::Topology::k318());
//
// Log events (target "vek_compiler"): "step begun" and "step done" with step "lower_exchanges"
// (info: phases, allocations), "lowered multicast rows" (trace, since it carries instruction words:
// source, destinations, destination_addresses, sender, receivers), "composed exchange programs"
// (trace: horizon, tile_rows), "lowered exchange schedule" (info: phases, launches).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <ostream>
#include <vector>

#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/error.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/exchange/topology.hpp"

namespace vek::compiler {

using ExchangeRow = exchange::Row;

// The nine-word program of a tile that takes no part in an epoch.
inline constexpr ExchangeRow INACTIVE_EXCHANGE_ROW = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

struct ExchangeCost {
  std::uint32_t launches = 0;          // 1 for an epoch with at least one group
  std::uint64_t estimated_cycles = 0;  // the epoch's horizon
  std::uint64_t payload_words = 0;     // words of all groups, each group counted once
  friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

// One encoded send.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending, no repeats
  TensorId tensor;
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  ExchangeRow sender{};
  std::vector<ExchangeRow> receivers;  // in `destination_tiles` order
  friend bool operator==(const LoweredExchangeGroup&, const LoweredExchangeGroup&) = default;
};

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // slot order, then group order
  // Finished program per taking-part tile, shared with the tile programs built from it.
  std::map<std::uint16_t, SharedValue<std::vector<std::uint32_t>>> tile_rows;
  ExchangeCost cost;
  std::size_t slots = 0;  // colour classes run one after another on the epoch's timeline

  // The tile's finished program, or the inactive row when the tile takes no part.
  [[nodiscard]] std::vector<std::uint32_t> row_for(std::uint16_t tile) const;

  friend bool operator==(const LoweredExchangeEpoch&, const LoweredExchangeEpoch&) = default;
};

struct LoweredExchangePhase {
  std::size_t phase = 0;                     // index in the schedule's phases
  std::vector<LoweredExchangeEpoch> epochs;  // empty for a phase without transfers, else one
  ExchangeCost cost;
  friend bool operator==(const LoweredExchangePhase&, const LoweredExchangePhase&) = default;
};

// Lowers every exchange phase using an index built over `schedule.allocations`. Same result and
// failures as `Schedule::lower_exchanges`, which calls it.
[[nodiscard]] std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges_with_index(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index);

std::ostream& operator<<(std::ostream& out, ExchangeAddressing addressing);
std::ostream& operator<<(std::ostream& out, const ExchangeCost& cost);
std::ostream& operator<<(std::ostream& out, const LoweredExchangeGroup& group);
std::ostream& operator<<(std::ostream& out, const LoweredExchangeEpoch& epoch);
std::ostream& operator<<(std::ostream& out, const LoweredExchangePhase& phase);

}  // namespace vek::compiler
