#include "vek/exchange/program.hpp"

#include <algorithm>
#include <ios>

#include "checked.hpp"
#include "instruction_word.hpp"

namespace vek::exchange {
namespace {

using detail::WordKind;

[[nodiscard]] ExchangeError schedule_error(std::string_view reason) { return ExchangeError::Schedule{reason}; }

// Replaces the field of `word` at `shift` (of width `mask`) with `value`, which the caller has
// checked fits the field.
[[nodiscard]] constexpr std::uint32_t with_field(std::uint32_t word, std::uint32_t mask, unsigned shift,
                                                 std::uint32_t value) noexcept {
  return (word & ~(mask << shift)) | (value << shift);
}

}  // namespace

std::uint32_t instruction_advance(std::uint32_t instruction) noexcept {
  switch (detail::classify(instruction)) {
    case WordKind::Delay:
      return (instruction & detail::DELAY_N_MASK) + 1;
    case WordKind::PicDelay:
      return ((instruction >> detail::PIC_A_SHIFT) & detail::PIC_A_MASK) + 1;
    case WordKind::XpicDelay:
      return ((instruction >> detail::XPIC_A_SHIFT) & detail::XPIC_A_MASK) + 1;
    case WordKind::SendOff:
      return detail::send_off_count_minus_one(instruction) + 1;
    case WordKind::Send:
      return ((instruction >> detail::SEND_N_SHIFT) & detail::SEND_N_MASK) + 1;
    case WordKind::Entry:
    case WordKind::Return:
    case WordKind::Other:
      return 0;
  }
  return 0;
}

std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                           std::uint32_t advance) noexcept {
  if (advance == 0) return std::unexpected(schedule_error("zero event advance"));
  const std::uint32_t immediate = advance - 1;
  switch (detail::classify(instruction)) {
    case WordKind::Delay:
      if (immediate > detail::DELAY_N_MASK) return std::unexpected(schedule_error("delay advance overflow"));
      instruction = with_field(instruction, detail::DELAY_N_MASK, 0, immediate);
      return {};
    case WordKind::PicDelay:
      if (immediate > detail::PIC_A_MASK) return std::unexpected(schedule_error("PIC delay advance overflow"));
      instruction = with_field(instruction, detail::PIC_A_MASK, detail::PIC_A_SHIFT, immediate);
      return {};
    case WordKind::XpicDelay:
      if (immediate > detail::XPIC_A_MASK) return std::unexpected(schedule_error("XPIC delay advance overflow"));
      instruction = with_field(instruction, detail::XPIC_A_MASK, detail::XPIC_A_SHIFT, immediate);
      return {};
    case WordKind::SendOff:
    case WordKind::Send:
    case WordKind::Entry:
    case WordKind::Return:
    case WordKind::Other:
      break;
  }
  return std::unexpected(schedule_error("first scheduled event is not a delay"));
}

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words) noexcept {
  std::uint32_t total = 0;
  for (const std::uint32_t word : words) {
    const auto sum = detail::checked_add(total, instruction_advance(word));
    if (!sum) return std::unexpected(schedule_error("plan event horizon overflow"));
    total = *sum;
  }
  return total;
}

PlanProgramBuilder::PlanProgramBuilder() {
  // Room for a few rows and the closing words, so that a typical tile program grows without
  // reallocating.
  words_.reserve(4 * ROW_WORDS);
  words_.push_back(ENTRY_WORD);
}

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(const Row& row) {
  if (row[0] != ENTRY_WORD) return std::unexpected(schedule_error("exchange row entry"));
  const auto end = std::find(row.begin(), row.end(), RETURN_WORD);
  if (end == row.end()) return std::unexpected(schedule_error("exchange row return"));

  // Work on a copy so that a failure leaves the builder as it was.
  Row body_words{};
  const auto body_end = std::copy(row.begin() + 1, end, body_words.begin());
  const std::span<std::uint32_t> body(body_words.begin(), body_end);

  if (event_cycles_ != 0) {
    // The row is timed from cycle 0 of the epoch; its first event must end after everything the
    // program already does, and its leading delay shrinks by the cycles already used.
    const auto first_timed =
        std::find_if(body.begin(), body.end(), [](std::uint32_t word) { return instruction_advance(word) != 0; });
    if (first_timed == body.end()) return std::unexpected(schedule_error("exchange row has no timed event"));
    const std::uint32_t first_advance = instruction_advance(*first_timed);
    if (first_advance <= event_cycles_) return std::unexpected(schedule_error("overlapping tile exchange roles"));
    if (auto shortened = set_instruction_advance(*first_timed, first_advance - event_cycles_); !shortened) {
      return shortened;
    }
  }

  // Summing only the new body keeps appends linear; the total is the same as over all words.
  const auto body_cycles = plan_event_cycles(body);
  if (!body_cycles) return std::unexpected(body_cycles.error());
  const auto total = detail::checked_add(event_cycles_, *body_cycles);
  if (!total) return std::unexpected(schedule_error("plan event horizon overflow"));

  words_.insert(words_.end(), body.begin(), body.end());
  event_cycles_ = *total;
  return {};
}

namespace {

// Pads `words` with delay words lasting `padding` cycles, then closes them with the return word.
// One delay word lasts at most MAX_DELAY_CYCLES; a longer padding takes several, so that every
// tile's program lasts exactly the horizon however long the epoch.
void close_program(std::vector<std::uint32_t>& words, std::uint32_t padding) {
  while (padding != 0) {
    const std::uint32_t cycles = std::min(padding, MAX_DELAY_CYCLES);
    words.push_back(delay(cycles - 1));
    padding -= cycles;
  }
  words.push_back(RETURN_WORD);
}

std::size_t closing_words(std::uint32_t padding) { return padding / MAX_DELAY_CYCLES + 2; }

}  // namespace

std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  const auto padding = detail::checked_sub(horizon, event_cycles_);
  if (!padding) return std::unexpected(schedule_error("plan horizon precedes tile events"));
  words_.reserve(words_.size() + closing_words(*padding));
  close_program(words_, *padding);
  return std::move(words_);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finished(std::uint32_t horizon) const {
  const auto padding = detail::checked_sub(horizon, event_cycles_);
  if (!padding) return std::unexpected(schedule_error("plan horizon precedes tile events"));
  std::vector<std::uint32_t> program;
  program.reserve(words_.size() + closing_words(*padding));
  program.assign(words_.begin(), words_.end());
  close_program(program, *padding);
  return program;
}

void PlanProgramBuilder::reset() {
  words_.resize(1);  // the entry word
  event_cycles_ = 0;
}

std::ostream& operator<<(std::ostream& out, const PlanProgramBuilder& builder) {
  const std::ios_base::fmtflags flags = out.flags();
  out << "PlanProgramBuilder{words: [" << std::hex;
  for (std::size_t i = 0; i < builder.words_.size(); ++i) out << (i == 0 ? "" : " ") << builder.words_[i];
  out << std::dec << "], event_cycles: " << builder.event_cycles_ << '}';
  out.flags(flags);
  return out;
}

}  // namespace vek::exchange
