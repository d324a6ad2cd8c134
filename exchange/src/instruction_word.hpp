// Recognising exchange instruction words and reading their fields.
//
// Shared by the encoders, the patches and the program builder. A word belongs to a kind when its
// bits under the kind's mask equal the kind's pattern; the patterns are disjoint, and `classify`
// tries them in the hardware's documented order anyway.
#pragma once

#include <cstdint>

#include "vek/exchange/encoding.hpp"

namespace vek::exchange::detail {

enum class WordKind { Delay, PicDelay, XpicDelay, SendOff, Send, Entry, Return, Other };

inline constexpr std::uint32_t DELAY_MASK = 0xFFF80000;
inline constexpr std::uint32_t DELAY_PATTERN = 0x40A00000;
inline constexpr std::uint32_t PIC_MASK = 0xFC000000;
inline constexpr std::uint32_t PIC_PATTERN = 0x60000000;
inline constexpr std::uint32_t XPIC_MASK = 0xFC000000;
inline constexpr std::uint32_t XPIC_PATTERN = 0x64000000;
inline constexpr std::uint32_t SEND_OFF_MASK = 0xF8000000;
inline constexpr std::uint32_t SEND_OFF_PATTERN = 0x70000000;
inline constexpr std::uint32_t SEND_MASK = 0xF8000000;
inline constexpr std::uint32_t SEND_PATTERN = 0x78000000;

// Field layouts: the position of the lowest bit and the field mask once shifted down.
inline constexpr std::uint32_t DELAY_N_MASK = 0x7FFFF;  // bits 18..0

inline constexpr unsigned PIC_A_SHIFT = 19;  // bits 25..19
inline constexpr std::uint32_t PIC_A_MASK = 0x7F;
inline constexpr unsigned PIC_B_SHIFT = 18;
inline constexpr std::uint32_t PIC_C_MASK = 0x3FFFF;  // bits 17..0

inline constexpr unsigned XPIC_A_SHIFT = 14;  // bits 25..14
inline constexpr std::uint32_t XPIC_A_MASK = 0xFFF;
inline constexpr unsigned XPIC_B_SHIFT = 13;
inline constexpr std::uint32_t XPIC_C_MASK = 0x1FFF;  // bits 12..0

inline constexpr unsigned SEND_N_SHIFT = 21;  // bits 26..21 (send word n; send-off low 6 bits of n)
inline constexpr std::uint32_t SEND_N_MASK = 0x3F;
inline constexpr unsigned SEND_OFF_HIGH_SHIFT = 14;  // bits 19..14: high 6 bits of the send-off n
inline constexpr unsigned SEND_BASE_SHIFT = 3;
inline constexpr std::uint32_t SEND_BASE_MASK = 0x3FFFF;     // bits 20..3 of a send word
inline constexpr std::uint32_t SEND_OFF_BASE_MASK = 0x7FF;  // bits 13..3 of a send-off word
inline constexpr std::uint32_t DIRECTION_MASK = 0x7;        // bits 2..0

// Receive-side flags (bits 16 and 14 of the c field) that a PIC delay word carries once it holds
// a receive address.
inline constexpr std::uint32_t PIC_RECEIVE_FLAGS = 0x14000;

[[nodiscard]] constexpr WordKind classify(std::uint32_t word) noexcept {
  if ((word & DELAY_MASK) == DELAY_PATTERN) return WordKind::Delay;
  if ((word & PIC_MASK) == PIC_PATTERN) return WordKind::PicDelay;
  if ((word & XPIC_MASK) == XPIC_PATTERN) return WordKind::XpicDelay;
  if ((word & SEND_OFF_MASK) == SEND_OFF_PATTERN) return WordKind::SendOff;
  if ((word & SEND_MASK) == SEND_PATTERN) return WordKind::Send;
  if (word == ENTRY_WORD) return WordKind::Entry;
  if (word == RETURN_WORD) return WordKind::Return;
  return WordKind::Other;
}

// The 12-bit n of a send-off word: its high six bits sit in bits 19..14, its low six in 26..21.
[[nodiscard]] constexpr std::uint32_t send_off_count_minus_one(std::uint32_t word) noexcept {
  const std::uint32_t high = (word >> SEND_OFF_HIGH_SHIFT) & SEND_N_MASK;
  const std::uint32_t low = (word >> SEND_N_SHIFT) & SEND_N_MASK;
  return (high << 6) | low;
}

}  // namespace vek::exchange::detail
