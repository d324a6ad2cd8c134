// Exchange instruction words, their timing, and the rows that carry one transfer.
//
// In an exchange every taking-part tile runs a short straight-line program of 32-bit words, and
// all tiles start it in the same cycle. Sends are not acknowledged: the receiver's input
// multiplexer must select the sender during exactly the cycles in which the data passes, and the
// delay between a send and its arrival depends on where both tiles sit on the silicon. This header
// holds the word encoders, the route and timing model over physical tile identifiers, the plan
// records built by `Topology::point_to_point` and `Topology::multicast` (see topology.hpp), and
// the operations that finish a plan for a concrete transfer: writing SRAM addresses into its
// words, completing a point receiver with its sender, and shifting a row later in time.
//
//   auto plan = vek::exchange::Topology::k318().point_to_point(0, 1, 16);
//   Row sender = plan->sender;
//   auto patched = vek::exchange::patch_sender_address(sender, 0x62000);
//
// Every word has an advance, the number of cycles the tile spends on it (program.hpp computes
// it). A row is nine words: the entry word, the timed words in execution order, the return word,
// then zero words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <vector>

#include "vek/exchange/error.hpp"
#include "vek/target.hpp"

namespace vek::exchange {

inline constexpr std::size_t ROW_WORDS = 9;

// One tile's exchange instructions for one role in an epoch.
using Row = std::array<std::uint32_t, ROW_WORDS>;

// The word that opens every row and program (advance 0).
inline constexpr std::uint32_t ENTRY_WORD = 0x41800003;
// The word that closes every row and program (advance 0); only zero words follow it in a row.
inline constexpr std::uint32_t RETURN_WORD = 0x43A00000;

// The XPIC source value that selects no sender.
inline constexpr std::uint32_t NO_SOURCE = 1600;

// The exchange window [EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT) where every tile stages the
// copies it receives; receiver addresses must lie inside it.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t EXCHANGE_WINDOW_LIMIT = 0x58000;

// The end (exclusive) of the addresses a send can read from: a send word holds the word address in
// an 18-bit field, so byte addresses stay below 1 MiB (beyond the tile's SRAM; see vek/target.hpp).
inline constexpr std::uint32_t SEND_ADDRESS_LIMIT = target::SEND_ADDRESS_LIMIT;

// The most cycles one delay word lasts (its 19-bit field holds the cycles minus one).
inline constexpr std::uint32_t MAX_DELAY_CYCLES = 0x80000;

// ---------------------------------------------------------------------------------------------
// Word encoders. The unchecked ones cut every operand to its field width.

// A delay word that lasts `cycles` + 1 cycles.
[[nodiscard]] std::uint32_t delay(std::uint32_t cycles) noexcept;

// A PIC delay word (the receive-side word carrying the receive address) lasting `a` + 1 cycles,
// with flag bit `b` and the 18-bit field `c`.
[[nodiscard]] std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept;

// An XPIC delay word: the input multiplexer selects physical tile `c` for `a` + 1 cycles
// (`NO_SOURCE` selects none); `b` is the flag bit.
[[nodiscard]] std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept;

// A send-off word continuing the preceding send with `count_minus_one` + 1 further words.
[[nodiscard]] std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                     std::uint32_t base_word) noexcept;

// A send word sending `count_minus_one` + 1 words from SRAM word address `base_word` towards
// `direction`. Fails with `Schedule` "send instruction operand" when `count_minus_one` > 63,
// `direction` > 7 or `base_word` > 0x3FFFF.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                                      std::uint32_t direction,
                                                                      std::uint32_t base_word) noexcept;

// ---------------------------------------------------------------------------------------------
// Route and timing over physical tile identifiers. Only the identifier's bit fields (10..0) are
// read, so no operand can make the arithmetic overflow.

// The signed route displacement from `source` to `destination`.
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept;

// The send direction towards one tile: 1 when the route displacement is at least 1, else 2.
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept;

// The signed number of cycles from the start of a send on `source` to the cycle in which the
// multiplexer of `destination` must select it. On the k318 board it lies in -78..112.
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept;

// ---------------------------------------------------------------------------------------------
// Plans.

// Succeeds when 1 <= `count` <= MAX_TRANSFER_WORDS; otherwise fails with `Count` carrying `count`.
[[nodiscard]] std::expected<void, ExchangeError> validate_count(std::uint32_t count) noexcept;

// A point-to-point transfer without addresses. `receiver` is in patchable form: word 0 is the
// index of the word to receive the sender's identifier (always 1), words 1..8 are the first
// eight words of the receiver's row; `finalize_point_receiver` turns it into a row.
struct Plan {
  Row sender{};
  Row receiver{};
  friend bool operator==(const Plan&, const Plan&) = default;
};

// A multicast transfer without addresses: one complete row per receiver, in the order the
// receivers were given, and the sender's row.
struct MulticastPlan {
  std::vector<Row> receivers;
  Row sender{};
  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

// The receiver row of a point plan, with physical tile `source_physical` selected as its sender.
// Fails with `Schedule` "point receiver patch index" when the patch index is not that of an XPIC
// delay word among the first eight words of the row, or `source_physical` > 0x1FFF.
[[nodiscard]] std::expected<Row, ExchangeError> finalize_point_receiver(const Row& patchable,
                                                                        std::uint16_t source_physical) noexcept;

// Writes the SRAM byte address to send from into the row's first send word. Fails with `Address`
// carrying `byte_address` when it is not a multiple of 4, not below 0x100000, or the row has no
// send word; the row is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> patch_sender_address(Row& row, std::uint32_t byte_address) noexcept;

// Writes the exchange-window byte address to receive into the row's first PIC delay word. Fails
// with `Address` carrying `byte_address` when it is not a multiple of 4, lies outside the
// exchange window, or the row has no PIC delay word; the row is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> patch_receiver_address(Row& row,
                                                                        std::uint32_t byte_address) noexcept;

// Delays every event of the row by `cycles` by inserting a delay word after the entry word
// (nothing to do for 0). Fails with `Schedule` "plan offset entry" when word 0 is not the entry
// word, "plan offset return" when the row has no return word, and "plan offset range" when no
// zero word follows the return word or `cycles` > MAX_DELAY_CYCLES; the row is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> offset_plan(Row& row, std::uint32_t cycles) noexcept;

// Debug forms, words in hexadecimal.
std::ostream& operator<<(std::ostream& out, const Plan& plan);
std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan);

}  // namespace vek::exchange
