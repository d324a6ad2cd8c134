// Exchange lowering: every exchange phase of a schedule becomes one epoch of encoded sends.
//
// Transfers of the same tensor bytes from one tile are merged into one group (one send, several
// receivers). Groups that share a tile are coloured apart; each colour class becomes a slot, and
// the slots run one after another on one timeline, a relay's slot after the slot that delivers
// its source copy. Every group is encoded as a point-to-point or multicast plan, patched with its
// SRAM addresses and appended to its tiles' programs, which are padded to the epoch's horizon.
//
//   auto phases = lower_exchanges(schedule, vek::exchange::Topology::k318());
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
#include <initializer_list>
#include <ostream>
#include <utility>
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

// The finished programs of an epoch by tile. Reads like an ordered map from tile to row, but keeps
// its entries in one array sorted by tile, since an epoch holds a row for each of up to every tile
// of the board and a node per row would cost more than many rows. Unlike a map's, its entries move
// when a tile is inserted or erased: references and iterators into it do not survive either.
class TileRows {
 public:
  using key_type = std::uint16_t;
  using mapped_type = SharedValue<std::vector<std::uint32_t>>;
  using value_type = std::pair<std::uint16_t, mapped_type>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;  // entries change through `operator[]`, so tiles stay sorted
  using size_type = std::size_t;

  TileRows() = default;
  // As a map built from the list: sorted by tile, the first entry of a tile kept.
  TileRows(std::initializer_list<value_type> rows);

  [[nodiscard]] const_iterator begin() const noexcept { return rows_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return rows_.end(); }
  [[nodiscard]] std::size_t size() const noexcept { return rows_.size(); }
  [[nodiscard]] bool empty() const noexcept { return rows_.empty(); }

  // The entry of `tile`, or `end()`.
  [[nodiscard]] const_iterator find(std::uint16_t tile) const;
  [[nodiscard]] bool contains(std::uint16_t tile) const { return find(tile) != end(); }
  [[nodiscard]] std::size_t count(std::uint16_t tile) const { return contains(tile) ? 1 : 0; }
  // The row of `tile`; throws std::out_of_range when there is none, as a map's `at` does.
  [[nodiscard]] const mapped_type& at(std::uint16_t tile) const;
  // The row of `tile`, inserted empty when there is none.
  mapped_type& operator[](std::uint16_t tile);

  // Inserts the row unless `tile` has one; returns the tile's entry and whether it was inserted.
  std::pair<const_iterator, bool> emplace(std::uint16_t tile, mapped_type row);
  // As `emplace`; cheapest when the tiles come in ascending order, as lowering gives them.
  const_iterator emplace_hint(const_iterator hint, std::uint16_t tile, mapped_type row);
  const_iterator erase(const_iterator position);
  void reserve(std::size_t count) { rows_.reserve(count); }

  friend bool operator==(const TileRows&, const TileRows&) = default;

 private:
  [[nodiscard]] std::vector<value_type>::iterator lower_bound(std::uint16_t tile);
  std::vector<value_type> rows_;  // ascending by tile, one entry per tile
};

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // slot order, then group order
  // Finished program per taking-part tile, shared with the tile programs built from it. The rows
  // of an epoch live in one block of storage: a row held alone keeps the whole block.
  TileRows tile_rows;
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

// Lowers every exchange phase of `schedule` into at most one epoch of encoded sends for
// `topology`, in phase order. Fails with the first error met: "exchange topology has too few
// tiles", a `validate_transfers` error, "exchange transfer tile {} exceeds tile count {}",
// "exchange phase {} staging dependencies contain a cycle or missing source: {}", "tensor {}
// exchange size is not whole words" (all `Graph`); "missing source allocation for tensor {} on
// tile {}", "missing staging allocation for tensor {} on tile {}" (`Memory`); or an encoding
// failure as `Exchange`. No partial result; the schedule is not changed.
[[nodiscard]] std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(
    const Schedule& schedule, const exchange::Topology& topology);

// Lowers every exchange phase using an index built over `schedule.allocations`. Same result and
// failures as `lower_exchanges`, which calls it.
[[nodiscard]] std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges_with_index(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index);

std::ostream& operator<<(std::ostream& out, ExchangeAddressing addressing);
std::ostream& operator<<(std::ostream& out, const ExchangeCost& cost);
std::ostream& operator<<(std::ostream& out, const LoweredExchangeGroup& group);
std::ostream& operator<<(std::ostream& out, const LoweredExchangeEpoch& epoch);
std::ostream& operator<<(std::ostream& out, const LoweredExchangePhase& phase);

}  // namespace vek::compiler
