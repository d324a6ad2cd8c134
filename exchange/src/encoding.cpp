/*
 * Builds, times and patches exchange instruction words and rows, using the masks and patterns from
 * instruction_word.hpp. The encoders pack operands into delay, PIC, XPIC, send and send-off words.
 * A timing model reads fields of physical tile identifiers to derive a route displacement, a send
 * direction and a multiplexer arrival time. The patch functions find their target word by
 * classifying the row's words and rewrite one field in place; offset_plan inserts a leading delay.
 * On a failed check each of them returns an error before the row is changed.
 */
#include "vek/exchange/encoding.hpp"

#include <algorithm>
#include <cstdlib>
#include <ios>

#include "instruction_word.hpp"

namespace vek::exchange {
namespace {

using detail::WordKind;

using detail::PIC_RECEIVE_FLAGS;

// The bits of a PIC delay word's c field that the receiver address patch owns: the window word
// offset (12..0) and the two receive flags.
constexpr std::uint32_t PIC_ADDRESS_BITS = PIC_RECEIVE_FLAGS | 0x1FFF;
// A receive address is stored as a 13-bit word offset, so it reaches 0x2000 words above
// EXCHANGE_WINDOW_BASE.
constexpr std::uint32_t MAX_WINDOW_WORD = 0x1FFF;
// Send words address SRAM in words with an 18-bit field, so byte addresses stay below 1 MiB.
constexpr std::uint32_t SENDER_ADDRESS_LIMIT = (detail::SEND_BASE_MASK + 1) * 4;
// Ties the exported limit to the send word's base field, so a change to one without the other
// fails to compile.
static_assert(SENDER_ADDRESS_LIMIT == SEND_ADDRESS_LIMIT, "the published send address limit follows the word format");
// The point receiver's patch index must name one of the first eight words of the finalized row.
constexpr std::uint32_t MAX_POINT_PATCH_INDEX = 7;
// The source must fit the 13-bit c field of an XPIC delay word.
constexpr std::uint32_t MAX_SOURCE_PHYSICAL = 0x1FFF;

// Fields of a physical tile identifier that the timing model reads.
constexpr std::int32_t column_field(std::uint32_t tile) { return static_cast<std::int32_t>((tile >> 2) & 0xF); }
// Bit 5 is read both as the top column bit and as the half bit, and the parity bit is the low bit
// of the lane field.
constexpr std::int32_t half_bit(std::uint32_t tile) { return static_cast<std::int32_t>((tile >> 5) & 1); }
constexpr std::int32_t parity_bit(std::uint32_t tile) { return static_cast<std::int32_t>(tile & 1); }
constexpr std::int32_t lane_field(std::uint32_t tile) { return static_cast<std::int32_t>(tile & 3); }
constexpr std::int32_t row_field(std::uint32_t tile) { return static_cast<std::int32_t>((tile >> 6) & 0x1F); }

// Columns fold around the middle of the board: raw columns 8..15 mirror 7..0.
constexpr std::int32_t folded_column(std::int32_t raw_column) { return raw_column <= 7 ? raw_column : 15 - raw_column; }

// The distance in cycles from the board edge to a raw column, folded the same way.
constexpr std::int32_t edge_distance(std::int32_t raw_column) {
  // For raw columns 8..15, 4*raw uses only bits 5..2, so XOR with 0x3C equals 60 - 4*raw; raw 9
  // gives 36 ^ 60 = 24 = 4*folded_column(9).
  const std::int32_t edge = 4 * raw_column;
  return raw_column > 7 ? (edge ^ 0x3C) : edge;
}

[[nodiscard]] ExchangeError schedule_error(std::string_view reason) { return ExchangeError::Schedule{reason}; }

// Index of the first word of `row` of the given kind, or ROW_WORDS when there is none.
[[nodiscard]] std::size_t first_of_kind(const Row& row, WordKind kind) noexcept {
  // Scans from the start, so when several words match, the patches below touch only the first.
  const auto found =
      std::find_if(row.begin(), row.end(), [kind](std::uint32_t word) { return detail::classify(word) == kind; });
  return static_cast<std::size_t>(found - row.begin());
}

[[nodiscard]] std::size_t first_return(const Row& row) noexcept {
  // Matches the exact return word value rather than classifying, and yields the row length when it
  // is absent.
  return static_cast<std::size_t>(std::find(row.begin(), row.end(), RETURN_WORD) - row.begin());
}

void write_row(std::ostream& out, const Row& row) {
  // The caller's format flags are restored afterwards, so the stream is not left in hex.
  const std::ios_base::fmtflags flags = out.flags();
  out << '[' << std::hex;
  for (std::size_t i = 0; i < row.size(); ++i) out << (i == 0 ? "" : " ") << row[i];
  out << ']';
  out.flags(flags);
}

}  // namespace

// There is no range check: cycles is masked to the 19-bit field, and the word lasts n + 1 cycles
// (see instruction_advance), so delay(0) waits one cycle.
std::uint32_t delay(std::uint32_t cycles) noexcept {
  return detail::DELAY_PATTERN | (cycles & detail::DELAY_N_MASK);
}

// Operands are masked, not checked: a to 7 bits at 25..19, b to bit 18, c to 18 bits at 17..0.
std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return detail::PIC_PATTERN | ((a & detail::PIC_A_MASK) << detail::PIC_A_SHIFT) | ((b & 1u) << detail::PIC_B_SHIFT) |
         (c & detail::PIC_C_MASK);
}

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  return detail::XPIC_PATTERN | ((a & detail::XPIC_A_MASK) << detail::XPIC_A_SHIFT) |
         ((b & 1u) << detail::XPIC_B_SHIFT) | (c & detail::XPIC_C_MASK);
}

// Splits the 12-bit count across two 6-bit fields: 70 (0b1000110) puts 6 in bits 26..21 and 1 in
// bits 19..14. Excess operand bits are dropped, and base_word keeps only 11 bits.
std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) noexcept {
  const std::uint32_t low = count_minus_one & detail::SEND_N_MASK;
  const std::uint32_t high = (count_minus_one >> 6) & detail::SEND_N_MASK;
  return detail::SEND_OFF_PATTERN | (low << detail::SEND_N_SHIFT) | (high << detail::SEND_OFF_HIGH_SHIFT) |
         ((base_word & detail::SEND_OFF_BASE_MASK) << detail::SEND_BASE_SHIFT) | (direction & detail::DIRECTION_MASK);
}

std::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                                        std::uint32_t base_word) noexcept {
  // Unlike send_off, out-of-range operands are refused, so the fields can be ORed unmasked; one
  // send covers at most 64 words.
  if (count_minus_one > detail::SEND_N_MASK || direction > detail::DIRECTION_MASK ||
      base_word > detail::SEND_BASE_MASK) {
    return std::unexpected(schedule_error("send instruction operand"));
  }
  return detail::SEND_PATTERN | (count_minus_one << detail::SEND_N_SHIFT) | (base_word << detail::SEND_BASE_SHIFT) |
         direction;
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) noexcept {
  // Example: source tile 0 (mux 0) and destination tile 4 (column 1, lane 0, half 0) give base 6,
  // and because half equals lane the result is 7.
  const std::int32_t source_column = folded_column(column_field(source));
  const std::int32_t destination_column = folded_column(column_field(destination));
  const std::int32_t source_mux = source_column + (half_bit(source) ^ parity_bit(source));
  const std::int32_t base = (destination_column - source_mux) * 6;

  const std::int32_t destination_lane = lane_field(destination);
  const std::int32_t destination_half = half_bit(destination);
  if (destination_lane <= 1) return destination_half == destination_lane ? base + 1 : base + 5;
  return destination_half == parity_bit(destination) ? base + 2 : base + 4;
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) noexcept {
  // A positive displacement selects direction 1, and zero or a negative one selects 2; tile 0 to
  // tile 4 gives 7 and therefore 1.
  return route_displacement(source, destination) >= 1 ? 1 : 2;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) noexcept {
  const std::int32_t source_raw = column_field(source);
  const std::int32_t destination_raw = column_field(destination);
  const std::int32_t source_low = source_raw & 7;  // bits 4..2
  const std::int32_t displacement = route_displacement(source, destination);

  const std::int32_t local = ((source_raw & 8) | (source_low >> 1)) - destination_raw;
  const std::int32_t crossing = local + ((source_low / 2) ^ 3);
  const bool same_region = half_bit(source) == half_bit(destination);
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = row_field(source) - row_field(destination);

  // Example: for source 0 and destination 4, local is -1, crossing 2, turn 1, the edge distances 0
  // and 4, the row difference 0 and the displacement 7, so 2 + 0 + 1 - 4 + 0 + 7 - 34 = -28.
  // Results can be negative.
  return crossing + edge_distance(source_raw) + turn - edge_distance(destination_raw) + 2 * group_delta +
         std::abs(displacement) - 34;
}

std::expected<void, ExchangeError> validate_count(std::uint32_t count) noexcept {
  // The range is inclusive; zero and counts above MAX_TRANSFER_WORDS are reported with the
  // offending count.
  if (count < 1 || count > MAX_TRANSFER_WORDS) return std::unexpected(ExchangeError::Count{count});
  return {};
}

std::expected<Row, ExchangeError> finalize_point_receiver(const Row& patchable,
                                                          std::uint16_t source_physical) noexcept {
  // Word 0 is the patch index, not an instruction. Words 1.. shift down one place, so the index
  // counts positions in the finalized row, whose last word becomes zero.
  const std::uint32_t patch_index = patchable[0];
  if (patch_index > MAX_POINT_PATCH_INDEX || source_physical > MAX_SOURCE_PHYSICAL) {
    return std::unexpected(schedule_error("point receiver patch index"));
  }
  Row row{};
  std::copy(patchable.begin() + 1, patchable.end(), row.begin());
  // The source goes into the c field of an XPIC delay word; written anywhere else it would
  // corrupt the entry word or a timed word, so a malformed index is refused rather than applied.
  std::uint32_t& target = row[patch_index];
  if (detail::classify(target) != WordKind::XpicDelay) {
    return std::unexpected(schedule_error("point receiver patch index"));
  }
  // Only the c field changes; the word's a and b fields are kept.
  target = (target & ~detail::XPIC_C_MASK) | source_physical;
  return row;
}

std::expected<void, ExchangeError> patch_sender_address(Row& row, std::uint32_t byte_address) noexcept {
  // Example: byte address 0x400 becomes word 0x100 in bits 20..3 of the first send word; send-off
  // words keep their base.
  if (byte_address % 4 != 0 || byte_address >= SENDER_ADDRESS_LIMIT) {
    return std::unexpected(ExchangeError::Address{byte_address});
  }
  const std::size_t send = first_of_kind(row, WordKind::Send);
  if (send == ROW_WORDS) return std::unexpected(ExchangeError::Address{byte_address});

  constexpr std::uint32_t base_bits = detail::SEND_BASE_MASK << detail::SEND_BASE_SHIFT;
  row[send] = (row[send] & ~base_bits) | ((byte_address / 4) << detail::SEND_BASE_SHIFT);
  return {};
}

std::expected<void, ExchangeError> patch_receiver_address(Row& row, std::uint32_t byte_address) noexcept {
  if (byte_address < EXCHANGE_WINDOW_BASE || byte_address % 4 != 0) {
    return std::unexpected(ExchangeError::Address{byte_address});
  }
  // Example: EXCHANGE_WINDOW_BASE + 0x20 gives window word 8; the subtraction cannot wrap, because
  // smaller addresses were refused above.
  const std::uint32_t window_word = (byte_address - EXCHANGE_WINDOW_BASE) / 4;
  if (window_word > MAX_WINDOW_WORD) return std::unexpected(ExchangeError::Address{byte_address});
  const std::size_t pic = first_of_kind(row, WordKind::PicDelay);
  if (pic == ROW_WORDS) return std::unexpected(ExchangeError::Address{byte_address});

  // Bits 17, 15 and 13 of c and the a and b fields are kept; the receive flags are set in every
  // case.
  row[pic] = (row[pic] & ~PIC_ADDRESS_BITS) | PIC_RECEIVE_FLAGS | window_word;
  return {};
}

std::expected<void, ExchangeError> offset_plan(Row& row, std::uint32_t cycles) noexcept {
  // Zero inserts nothing, so the row is returned untouched without its shape being checked.
  if (cycles == 0) return {};
  if (row[0] != ENTRY_WORD) return std::unexpected(schedule_error("plan offset entry"));
  const std::size_t end = first_return(row);
  if (end == ROW_WORDS) return std::unexpected(schedule_error("plan offset return"));
  // The return word moves one place right and needs a free slot after it, and one delay word must
  // cover all the cycles.
  if (end + 1 >= ROW_WORDS || cycles > MAX_DELAY_CYCLES) return std::unexpected(schedule_error("plan offset range"));

  // Example: [entry, X, return, W] with 5 cycles becomes [entry, delay(4), X, return]; W is
  // overwritten.
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(end) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(end) + 2);
  row[1] = delay(cycles - 1);
  return {};
}

std::ostream& operator<<(std::ostream& out, const Plan& plan) {
  out << "Plan{sender: ";
  write_row(out, plan.sender);
  out << ", receiver: ";
  write_row(out, plan.receiver);
  return out << '}';
}

std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan) {
  out << "MulticastPlan{receivers: [";
  for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
    if (i != 0) out << ", ";
    write_row(out, plan.receivers[i]);
  }
  out << "], sender: ";
  write_row(out, plan.sender);
  return out << '}';
}

}  // namespace vek::exchange
