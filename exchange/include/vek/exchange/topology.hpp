// The board model: which physical tile each logical tile is, and the transfer plans between them.
//
// Planners and schedules number tiles densely from 0 (the logical number). The exchange fabric,
// its timing and the instruction words work with the physical identifier, the tile's position on
// the silicon. A `Topology` holds the map from one to the other for one board; `k318` is the only
// board defined. A topology never changes after it is built and is shared by const reference.
//
//   const Topology board = Topology::k318();
//   auto physical = board.physical(46);                       // 1409
//   const std::vector<std::uint16_t> receivers{1, 2, 3};
//   auto plan = board.multicast(0, receivers, 16, 0);         // sender and three receiver rows
//
// Physical identifiers on k318 are 11-bit values: bits 10..6 the row (0..22), bits 5..2 the
// column (bit 5 its upper half), bit 1 the lane and bit 0 the block parity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "vek/exchange/encoding.hpp"
#include "vek/exchange/error.hpp"
#include "vek/target.hpp"

namespace vek::exchange {

inline constexpr std::uint16_t K318_TILE_COUNT = target::K318_TILE_COUNT;

// The k318 physical identifier of a logical tile. The numbering snakes through the board: pairs
// of tiles fill consecutive rows of one column, down the rows in even blocks of 23 pairs and back
// up in odd ones. Only logical 0..1471 are k318 tiles; for larger numbers the result is not a tile
// of the board (callers go through `Topology::physical`, which checks the range).
[[nodiscard]] std::uint16_t k318_logical_to_physical(std::uint16_t logical) noexcept;

class Topology {
 public:
  // The 1472-tile k318 board.
  [[nodiscard]] static Topology k318();

  // The number of logical tiles.
  [[nodiscard]] std::size_t tile_count() const noexcept { return logical_to_physical_.size(); }

  // The physical identifier of `logical`; fails with `Tile` carrying `logical` when it is not
  // below the tile count.
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const noexcept;

  // The plan for sending `count` words from one tile to another, timed so that the first data word
  // reaches the receiver's multiplexer at cycle 112. Fails, in this order, with `Count` unless
  // 1 <= `count` <= MAX_TRANSFER_WORDS, `DuplicateTile` when the two tiles are the same (even out
  // of range), `Tile` for an out-of-range sender then receiver, and `Schedule` "sender delay".
  [[nodiscard]] std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical,
                                                                  std::uint16_t receiver_logical,
                                                                  std::uint32_t count) const;

  // The plan for sending `count` words from one tile to every tile of `receiver_logical`, starting
  // as early as the nearest receiver allows and `schedule_offset` cycles later. Fails, in this
  // order, with `Count`, `Tile` for an out-of-range sender, `ReceiverSet` for an empty list or a
  // receiver that is the sender, repeated or out of range, and `Schedule` "multicast start cycle" /
  // "multicast receive cycle" when the start or a receive cycle passes 4095.
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> multicast(std::uint16_t sender_logical,
                                                                      std::span<const std::uint16_t> receiver_logical,
                                                                      std::uint32_t count,
                                                                      std::uint32_t schedule_offset) const;

  friend bool operator==(const Topology&, const Topology&) = default;

 private:
  explicit Topology(std::vector<std::uint16_t> logical_to_physical)
      : logical_to_physical_(std::move(logical_to_physical)) {}

  std::vector<std::uint16_t> logical_to_physical_;  // entry i: physical identifier of logical tile i
};

// Debug form: the tile count, for example `Topology(1472 tiles)`.
std::ostream& operator<<(std::ostream& out, const Topology& topology);

}  // namespace vek::exchange
