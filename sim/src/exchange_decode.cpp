#include "exchange_decode.hpp"
#include "text.hpp"

#include <array>

#include "vek/exchange/encoding.hpp"
#include "vek/exchange/program.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::sim::detail {
namespace {

using exchange::ENTRY_WORD;
using exchange::EXCHANGE_WINDOW_BASE;
using exchange::NO_SOURCE;
using exchange::RETURN_WORD;

// The row a tile runs in an epoch it has no part in.
constexpr std::array<std::uint32_t, 9> INACTIVE_ROW{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

enum class WordKind { Delay, PicDelay, XpicDelay, SendOff, Send, Entry, Return, Other };

// Kinds are tried in the order of the word formats: masks overlap, so the order matters.
WordKind kind_of(std::uint32_t word) {
  if ((word & 0xFFF80000u) == 0x40A00000u) return WordKind::Delay;
  if ((word & 0xFC000000u) == 0x60000000u) return WordKind::PicDelay;
  if ((word & 0xFC000000u) == 0x64000000u) return WordKind::XpicDelay;
  if ((word & 0xF8000000u) == 0x70000000u) return WordKind::SendOff;
  if ((word & 0xF8000000u) == 0x78000000u) return WordKind::Send;
  if (word == ENTRY_WORD) return WordKind::Entry;
  if (word == RETURN_WORD) return WordKind::Return;
  return WordKind::Other;
}

std::uint32_t xpic_source(std::uint32_t word) { return word & 0x1FFFu; }
std::uint32_t xpic_cycles(std::uint32_t word) { return (word >> 14) & 0xFFFu; }  // the field a
std::uint32_t pic_cycles(std::uint32_t word) { return (word >> 19) & 0x7Fu; }    // the field a
std::uint32_t send_words(std::uint32_t word) { return ((word >> 21) & 0x3Fu) + 1; }
std::uint32_t send_off_words(std::uint32_t word) {
  return ((((word >> 14) & 0x3Fu) << 6) | ((word >> 21) & 0x3Fu)) + 1;
}

constexpr std::uint32_t PIC_FLAGS = 0x14000;

struct Decoder {
  std::span<const std::uint32_t> words;
  std::uint32_t receiver_phase = 0;  // twice the tile's row, as the receive layouts use it
  DecodedProgram result;

  std::string malformed(std::size_t index, std::string_view what) const {
    return fill("word {} (0x{}): {}", index, Hex{index < words.size() ? words[index] : 0u}, what);
  }

  // The receive whose selecting word is at `index`, starting at `cycle`; returns the index of the
  // last word that belongs to it.
  std::expected<std::size_t, std::string> receive(std::size_t index, std::uint64_t cycle) {
    const std::uint32_t select = words[index];
    DecodedReceive decoded{xpic_source(select), cycle + xpic_cycles(select), 0, 0};
    auto word_at = [&](std::size_t at) { return at < words.size() ? words[at] : 0u; };
    const std::uint32_t first = word_at(index + 1);
    const std::uint32_t second = word_at(index + 2);
    std::size_t pic_index = 0;
    if (kind_of(first) == WordKind::XpicDelay && xpic_source(first) == NO_SOURCE) {
      // Up to 51 words: the multiplexer idles for the data, then the PIC word waits out the rest.
      decoded.words = xpic_cycles(first) + 1;
      pic_index = index + 2;
      if (kind_of(second) != WordKind::PicDelay || decoded.words > 51 ||
          pic_cycles(second) != 51 - decoded.words + receiver_phase) {
        return std::unexpected(malformed(index + 2, "receive layout does not match its length"));
      }
    } else if (kind_of(first) == WordKind::PicDelay) {
      pic_index = index + 1;
      const std::uint32_t wait = pic_cycles(first);
      if (wait == receiver_phase + 50 && kind_of(second) == WordKind::XpicDelay && xpic_source(second) == NO_SOURCE &&
          xpic_cycles(second) == 0) {
        decoded.words = 52;
      } else if (wait == receiver_phase + 51 && kind_of(second) == WordKind::XpicDelay &&
                 xpic_source(second) == NO_SOURCE) {
        decoded.words = xpic_cycles(second) + 53;
      } else if (wait == receiver_phase + 51 && kind_of(second) == WordKind::Delay) {
        decoded.words = 1;
      } else {
        return std::unexpected(malformed(index + 1, "receive layout does not match the tile's row"));
      }
    } else {
      return std::unexpected(malformed(index + 1, "a receive has no PIC delay word"));
    }
    const std::uint32_t pic = words[pic_index];
    if ((pic & PIC_FLAGS) != PIC_FLAGS) return std::unexpected(malformed(pic_index, "receive address not patched"));
    decoded.address = EXCHANGE_WINDOW_BASE + 4 * (pic & 0x1FFFu);
    result.receives.push_back(decoded);
    // A receive ends with its PIC word, but for 52 words and more with the XPIC word after it. (A
    // one-word receive of a multicast has its PIC word first; of a point-to-point plan, second.)
    return decoded.words >= 52 ? pic_index + 1 : pic_index;
  }

  std::expected<void, std::string> run() {
    if (words.empty() || words[0] != ENTRY_WORD) return std::unexpected(malformed(0, "no entry word"));
    std::uint64_t cycle = 0;
    for (std::size_t index = 1; index < words.size(); ++index) {
      const std::uint32_t word = words[index];
      const WordKind kind = kind_of(word);
      if (kind == WordKind::Return) return {};
      if (kind == WordKind::Entry || kind == WordKind::Other) return std::unexpected(malformed(index, "unknown word"));
      if (kind == WordKind::SendOff) return std::unexpected(malformed(index, "send-off without a send"));
      if (kind == WordKind::PicDelay) return std::unexpected(malformed(index, "PIC delay word outside a receive"));
      if (kind == WordKind::Send) {
        DecodedSend send{cycle, 4 * ((word >> 3) & 0x3FFFFu), send_words(word), word & 7u};
        std::uint64_t advance = exchange::instruction_advance(word);
        while (index + 1 < words.size() && kind_of(words[index + 1]) == WordKind::SendOff) {
          ++index;
          send.words += send_off_words(words[index]);
          advance += exchange::instruction_advance(words[index]);
        }
        result.sends.push_back(send);
        cycle += advance;
        continue;
      }
      if (kind == WordKind::XpicDelay && xpic_source(word) != NO_SOURCE) {
        VEK_ASSIGN_OR_RETURN(auto last, receive(index, cycle));
        for (; index <= last; ++index) cycle += exchange::instruction_advance(words[index]);
        --index;
        continue;
      }
      cycle += exchange::instruction_advance(word);
    }
    return std::unexpected(malformed(words.size(), "no return word"));
  }
};

}  // namespace

std::expected<DecodedProgram, std::string> decode_exchange_program(std::span<const std::uint32_t> words,
                                                                   std::uint16_t physical) {
  if (std::equal(words.begin(), words.end(), INACTIVE_ROW.begin(), INACTIVE_ROW.end())) return DecodedProgram{};
  Decoder decoder{words, static_cast<std::uint32_t>(physical / 64) * 2, {}};
  VEK_RETURN_IF_ERROR(decoder.run());
  return std::move(decoder.result);
}

}  // namespace vek::sim::detail
