// One tile's exchange program for one epoch, and the cycle arithmetic on instruction words.
//
// An epoch may give a tile several roles (receive one transfer, then send another), each a row
// timed from cycle 0 of the epoch. The tile runs one straight-line program, so
// `PlanProgramBuilder` lays the rows end to end, shortening the leading delay of each later row by
// the cycles already used so every event keeps the cycle its plan gave it, and rejects rows whose
// events would overlap. `finish` pads the program to the epoch's common length (the horizon) so
// that all tiles leave the exchange together.
//
//   PlanProgramBuilder builder;
//   if (auto appended = builder.append_scheduled_row(receiver_row); !appended) return appended.error();
//   if (auto appended = builder.append_scheduled_row(later_sender_row); !appended) return appended.error();
//   auto program = std::move(builder).finish(horizon);  // entry word ... return word
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <vector>

#include "vek/exchange/encoding.hpp"
#include "vek/exchange/error.hpp"

namespace vek::exchange {

// The number of cycles a tile spends on `instruction`: n + 1 for delay, send and send-off words,
// a + 1 for PIC and XPIC delay words, 0 for every other word (entry, return, zero).
[[nodiscard]] std::uint32_t instruction_advance(std::uint32_t instruction) noexcept;

// Makes a delay, PIC delay or XPIC delay word last exactly `advance` cycles, leaving its other
// fields alone. Fails with `Schedule` "zero event advance" for 0, "delay advance overflow",
// "PIC delay advance overflow" or "XPIC delay advance overflow" when the word's field cannot hold
// `advance` - 1, and "first scheduled event is not a delay" for any other kind of word; the word
// is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                                         std::uint32_t advance) noexcept;

// The total advance of `words`, or `Schedule` "plan event horizon overflow" when it does not fit
// 32 bits.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> plan_event_cycles(
    std::span<const std::uint32_t> words) noexcept;

// Builds one tile's program for one epoch from the rows of its roles, in the order they run.
class PlanProgramBuilder {
 public:
  // A program holding only the entry word, ending at cycle 0.
  PlanProgramBuilder();

  // Appends the body of `row` (the words between its entry and return words) so that its events
  // keep the cycles the row gives them. Unless the program is still empty of time, the row's first
  // timed word is shortened by the cycles already used; it must be a delay-type word that lasts
  // beyond them. Fails with `Schedule` "exchange row entry" / "exchange row return" for a row
  // without its entry word first or without a return word, "exchange row has no timed event",
  // "overlapping tile exchange roles", the failures of `set_instruction_advance`, and
  // "plan event horizon overflow". The builder is unchanged after any failure.
  [[nodiscard]] std::expected<void, ExchangeError> append_scheduled_row(const Row& row);

  // The finished program, padded with delay words to last exactly `horizon` cycles and closed with
  // the return word. Paddings beyond MAX_DELAY_CYCLES take several delay words. Fails with
  // `Schedule` "plan horizon precedes tile events" when the program already runs past `horizon`.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish(std::uint32_t horizon) &&;

  // The program `finish` would return, in storage of its own sized to it; the builder is left as
  // it was. With `reset`, one builder can serve many programs without reallocating.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finished(std::uint32_t horizon) const;

  // Back to the state of a new builder, keeping the storage.
  void reset();

  friend bool operator==(const PlanProgramBuilder&, const PlanProgramBuilder&) = default;
  friend std::ostream& operator<<(std::ostream& out, const PlanProgramBuilder& builder);

 private:
  std::vector<std::uint32_t> words_;  // entry word, then the bodies of the rows appended
  std::uint32_t event_cycles_ = 0;    // total advance of words_: where the program so far ends
};

}  // namespace vek::exchange
