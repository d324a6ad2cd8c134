// Point-to-point and multicast plans on a topology.
//
// Both time a transfer the same way: the sender waits so that its first data word reaches each
// receiver's multiplexer in the cycle the receiver's first XPIC delay word ends, and each receiver
// then keeps the multiplexer on the sender for the count, arms its receive address (PIC delay
// word) and waits out the tail of the transfer. A point plan pins the arrival at cycle 112, the
// latest any pair of k318 tiles needs; a multicast starts as early as its nearest receiver allows.
#include <algorithm>
#include <limits>
#include <sstream>

#include "checked.hpp"
#include "instruction_word.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/log/log.hpp"

namespace vek::exchange {
namespace {

// The cycle at which a point plan's first data word reaches the receiver's multiplexer.
constexpr std::int32_t POINT_ARRIVAL_CYCLE = 112;
constexpr std::int32_t MAX_POINT_SENDER_DELAY = 0x7FFFF;
// The largest start or receive cycle of a multicast: both are XPIC delay fields of 12 bits.
constexpr std::int32_t MAX_MULTICAST_CYCLE = 0xFFF;
constexpr std::uint32_t WORDS_PER_SEND = 64;
// Sends that must reach receivers on both sides of the sender.
constexpr std::uint32_t BOTH_DIRECTIONS = 3;
constexpr std::uint32_t TILES_PER_ROW = 64;

[[nodiscard]] ExchangeError schedule_error(std::string_view reason) { return ExchangeError::Schedule{reason}; }

// The receiver's phase term: twice the receiver's row on the board.
[[nodiscard]] std::uint32_t receiver_phase(std::uint16_t receiver_physical) {
  return (receiver_physical / TILES_PER_ROW) * 2u;
}

// Appends words to a row in order; rows built here hold at most six words, well within a row.
class RowWriter {
 public:
  RowWriter() { push(ENTRY_WORD); }
  void push(std::uint32_t word) { row_[next_++] = word; }
  [[nodiscard]] Row close() {
    push(RETURN_WORD);
    return row_;
  }

 private:
  Row row_{};
  std::size_t next_ = 0;
};

// The sender's row: wait `sender_delay` + 1 cycles (no wait for -1), send `count` words, then the
// short trailing delay the hardware expects after very short transfers.
[[nodiscard]] std::expected<Row, ExchangeError> sender_row(std::int32_t sender_delay, std::uint32_t count,
                                                           std::uint32_t send_direction,
                                                           std::uint32_t send_off_direction) {
  RowWriter row;
  if (sender_delay >= 0) row.push(delay(static_cast<std::uint32_t>(sender_delay)));
  const auto send = encode_send(std::min(count, WORDS_PER_SEND) - 1, send_direction, 0);
  if (!send) return std::unexpected(send.error());
  row.push(*send);
  if (count > WORDS_PER_SEND) row.push(send_off(count - WORDS_PER_SEND - 1, send_off_direction, 0));
  // count <= MAX_TRANSFER_WORDS and sender_delay <= 0x7FFFF, so this cannot overflow.
  const std::int32_t trailing_delay = 4 - sender_delay - static_cast<std::int32_t>(count);
  if (trailing_delay >= 0) row.push(delay(static_cast<std::uint32_t>(trailing_delay)));
  return row.close();
}

// The receiver words after the first XPIC delay word: hold the sender for the rest of the count,
// arm the receive address, wait for the tail. `pic_flags` is 0 for the patchable point receiver.
void push_receive_words(RowWriter& row, std::uint32_t count, std::uint32_t phase, std::uint32_t pic_flags) {
  if (count <= 51) {
    row.push(delay_xpic(count - 1, 0, NO_SOURCE));
    row.push(delay_pic(51 - count + phase, 0, 0) | pic_flags);
    row.push(delay(count + 4));
    return;
  }
  if (count == 52) {
    row.push(delay_pic(phase + 50, 0, 0) | pic_flags);
    row.push(delay_xpic(0, 0, NO_SOURCE));
    row.push(delay(56));
    return;
  }
  row.push(delay_pic(phase + 51, 0, 0) | pic_flags);
  row.push(delay_xpic(count - 53, 0, NO_SOURCE));
  row.push(delay(56));
}

// Every receiver is a tile other than the sender, and none is named twice. Small sets, by far the
// most common, are compared pairwise; larger ones are marked off on the board.
[[nodiscard]] bool distinct_receivers(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                      std::size_t tile_count) {
  constexpr std::size_t PAIRWISE_LIMIT = 16;
  if (receivers.size() <= PAIRWISE_LIMIT) {
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (receivers[i] == sender) return false;
      for (std::size_t j = 0; j < i; ++j) {
        if (receivers[j] == receivers[i]) return false;
      }
    }
    return true;
  }
  std::vector<bool> taken(tile_count, false);
  if (sender < tile_count) taken[sender] = true;
  for (const std::uint16_t receiver : receivers) {
    if (receiver >= tile_count || taken[receiver]) return false;
    taken[receiver] = true;
  }
  return true;
}

[[nodiscard]] std::string debug_list(std::span<const std::uint16_t> tiles) {
  std::ostringstream text;
  text << '[';
  for (std::size_t i = 0; i < tiles.size(); ++i) text << (i == 0 ? "" : ", ") << tiles[i];
  text << ']';
  return text.str();
}

}  // namespace

std::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical,
                                                            std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::DuplicateTile{});
  const auto sender = physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const auto receiver = physical(receiver_logical);
  if (!receiver) return std::unexpected(receiver.error());

  const std::int32_t mux_time = time_to_mux(*sender, *receiver);
  const std::int32_t sender_delay = POINT_ARRIVAL_CYCLE - 1 - mux_time;
  if (sender_delay < -1 || sender_delay > MAX_POINT_SENDER_DELAY) {
    return std::unexpected(schedule_error("sender delay"));
  }
  const std::uint32_t send_direction = direction(*sender, *receiver);
  auto sender_words = sender_row(sender_delay, count, send_direction, send_direction);
  if (!sender_words) return std::unexpected(sender_words.error());

  // The patchable receiver: word 0 names the word that later receives the sender's identifier.
  RowWriter receiver_words;
  receiver_words.push(delay_xpic(static_cast<std::uint32_t>(POINT_ARRIVAL_CYCLE), 0, 0));
  push_receive_words(receiver_words, count, receiver_phase(*receiver), 0);
  const Row receiver_row = receiver_words.close();
  Plan plan{.sender = *sender_words, .receiver = {}};
  plan.receiver[0] = 1;
  std::copy(receiver_row.begin(), receiver_row.end() - 1, plan.receiver.begin() + 1);

  log::debug(log::EXCHANGE_TARGET, "assembled point-to-point exchange",
             {{"sender_logical", sender_logical}, {"receiver_logical", receiver_logical}, {"count", count}});
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(std::uint16_t sender_logical,
                                                                std::span<const std::uint16_t> receiver_logical,
                                                                std::uint32_t count,
                                                                std::uint32_t schedule_offset) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  const auto source = physical(sender_logical);
  if (!source) return std::unexpected(source.error());
  if (receiver_logical.empty()) return std::unexpected(ExchangeError::ReceiverSet{});

  if (!distinct_receivers(sender_logical, receiver_logical, tile_count())) {
    return std::unexpected(ExchangeError::ReceiverSet{});
  }
  std::int32_t minimum_mux = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t receiver : receiver_logical) {
    const auto tile = physical(receiver);
    if (!tile) return std::unexpected(ExchangeError::ReceiverSet{});
    minimum_mux = std::min(minimum_mux, time_to_mux(*source, *tile));
  }

  const auto natural_start = static_cast<std::uint32_t>(std::max(-minimum_mux, 0));
  const auto start = detail::checked_add(natural_start, schedule_offset);
  if (!start || *start > static_cast<std::uint32_t>(MAX_MULTICAST_CYCLE)) {
    return std::unexpected(schedule_error("multicast start cycle"));
  }
  const auto start_cycle = static_cast<std::int32_t>(*start);

  const std::uint32_t send_direction =
      receiver_logical.size() == 1 ? direction(*source, *physical(receiver_logical[0])) : BOTH_DIRECTIONS;
  auto sender_words = sender_row(start_cycle - 1, count, send_direction, BOTH_DIRECTIONS);
  if (!sender_words) return std::unexpected(sender_words.error());

  MulticastPlan plan{.receivers = {}, .sender = *sender_words};
  plan.receivers.reserve(receiver_logical.size());
  for (const std::uint16_t receiver : receiver_logical) {
    const std::uint16_t receiver_physical = *physical(receiver);  // checked above
    const std::int32_t receive_cycle = time_to_mux(*source, receiver_physical) + start_cycle;
    if (receive_cycle < 0 || receive_cycle > MAX_MULTICAST_CYCLE) {
      return std::unexpected(schedule_error("multicast receive cycle"));
    }
    RowWriter row;
    row.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, *source));
    const std::uint32_t phase = receiver_phase(receiver_physical);
    if (count == 1) {
      // A single word needs no further multiplexer hold.
      row.push(delay_pic(phase + 51, 0, 0) | detail::PIC_RECEIVE_FLAGS);
      row.push(delay(5));
    } else {
      push_receive_words(row, count, phase, detail::PIC_RECEIVE_FLAGS);
    }
    plan.receivers.push_back(row.close());
  }

  if (log::enabled(log::Level::Debug)) {
    log::debug(log::EXCHANGE_TARGET, "assembled multicast exchange",
               {{"sender_logical", sender_logical},
                {"receiver_logical", debug_list(receiver_logical)},
                {"count", count},
                {"schedule_offset", schedule_offset}});
  }
  return plan;
}

}  // namespace vek::exchange
