// Fuzz target: the exchange library's encoding entry points with arbitrary integers.
//
// The bytes are a sequence of operations: word encoders, route and timing functions, plans from
// `Topology::point_to_point` and `Topology::multicast`, the patch and offset operations on rows
// (from plans or made of arbitrary words) and a `PlanProgramBuilder`. Nothing may crash or throw,
// and the promises the headers make about results are held: operand ranges of `encode_send`, the
// counts `validate_count` accepts, the tiles `Topology::physical` maps, rows and builders left
// unchanged by a failure, and a finished program lasting exactly its horizon.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/fuzz_input.hpp"
#include "support/promises.hpp"

namespace vek::fuzz {
namespace {

using exchange::ExchangeError;
using exchange::PlanProgramBuilder;
using exchange::Row;

// Caps the steps of one input at 64; `run` also stops early once the input is used up.
constexpr std::size_t MAX_OPERATIONS = 64;
// `keep` drops rows silently once 16 are held, so the pool holds the first 16 rows that earlier
// steps produced.
constexpr std::size_t MAX_ROWS = 16;

// Renders an error both ways, so that every error's display and debug forms are exercised.
void render(const ExchangeError& error) {
  if (to_string(error).empty() || debug_string(error).empty()) fail("an exchange error renders empty");
}

void require(bool holds, const char* promise) {
  if (!holds) fail(promise);
}

class EncodingSession {
 public:
  explicit EncodingSession(FuzzInput& input) : input_(input) {}

  // Each step draws its choices from the input, so the same bytes always replay the same sequence
  // of calls.
  void run() {
    for (std::size_t i = 0; i < MAX_OPERATIONS && !input_.empty(); ++i) step();
  }

 private:
  // Small values, values at the field and range limits, or anything.
  std::uint32_t value() {
    // The edge is shifted by -4..+4 in unsigned arithmetic, so neighbours on both sides are hit
    // and the sum wraps: 0 - 4 gives 0xfffffffc, and 0xffffffff + 4 gives 3.
    static constexpr std::uint32_t kEdges[] = {0,       1,       63,       64,      4147,    4148,
                                               4149,    0x1fff,  0x3ffff,  0x40000, 0x7ffff, 0x80000,
                                               0x80001, 0xfffff, 0x100000, 0x50000, 0x58000, 0xffffffff};
    // Cases 2 and 3 both fall to the default, drawing a full 32-bit value.
    switch (input_.between(0, 3)) {
      case 0:
        return input_.between(0, 200);
      case 1:
        return input_.pick(std::span<const std::uint32_t>(kEdges)) + input_.between(0, 8) - 4;
      default:
        return input_.u32();
    }
  }

  // 1471 is the last tile on the board; the other branch draws any 16-bit value, so planners also
  // see tiles off the board.
  std::uint16_t tile() { return input_.chance(90) ? input_.between<std::uint16_t>(0, 1471) : input_.u16(); }

  // A word count, mostly valid.
  std::uint32_t count() { return input_.chance(85) ? input_.between(1, exchange::MAX_TRANSFER_WORDS) : value(); }

  // Three values drawn in order (function arguments are evaluated in no fixed order, and every
  // build must decode an input the same way).
  std::array<std::uint32_t, 3> values() {
    const std::uint32_t a = value();
    const std::uint32_t b = value();
    const std::uint32_t c = value();
    return {a, b, c};
  }

  // A word of any kind the rows hold.
  std::uint32_t word() {
    // Cases 3 to 6 feed drawn operands through the encoders, so rows hold words the library itself
    // produces as well as raw ones.
    switch (input_.between(0, 7)) {
      case 0:
        return exchange::ENTRY_WORD;
      case 1:
        return exchange::RETURN_WORD;
      case 2:
        return 0;
      case 3:
        return exchange::delay(value());
      case 4: {
        const auto [a, b, c] = values();
        return exchange::delay_pic(a, b, c);
      }
      case 5: {
        const auto [a, b, c] = values();
        return exchange::delay_xpic(a, b, c);
      }
      case 6: {
        const auto [a, b, c] = values();
        return exchange::send_off(a, b, c);
      }
      default:
        return input_.u32();
    }
  }

  // A row from an earlier plan, or one of arbitrary words.
  Row row() {
    // Reusing a row a plan produced lets later patch, offset and append steps start from
    // well-formed rows, not only from random words.
    if (!rows_.empty() && input_.chance(75)) return rows_[input_.between<std::size_t>(0, rows_.size() - 1)];
    // Zero-initialized, then every slot is overwritten with a drawn word.
    Row made{};
    for (std::uint32_t& slot : made) slot = word();
    return made;
  }

  void keep(const Row& kept) {
    if (rows_.size() < MAX_ROWS) rows_.push_back(kept);
  }

  void step() {
    // The range runs to 13, one past the last numbered case, so the default draw resets the
    // builder.
    switch (input_.between(0, 13)) {
      case 0:
        return word_encoders();
      case 1:
        return send();
      case 2:
        return routes();
      case 3:
        return counts();
      case 4:
        return physical();
      case 5:
        return point_to_point();
      case 6:
        return multicast();
      case 7:
        return finalize();
      case 8:
        return patch();
      case 9:
        return offset();
      case 10:
        return advance();
      case 11:
        return append();
      case 12:
        return finish();
      default:
        builder_.reset();
        // Compares against a freshly constructed builder, so a reset must clear every rule the
        // builder's equality covers.
        require(builder_ == PlanProgramBuilder{}, "a reset builder equals a new one");
    }
  }

  void word_encoders() {
    const std::uint32_t cycles = value();
    // The delay count wraps at `MAX_DELAY_CYCLES`, so cycles equal to `MAX_DELAY_CYCLES` yield a
    // word lasting 1 cycle, not `MAX_DELAY_CYCLES + 1`.
    require(exchange::instruction_advance(exchange::delay(cycles)) == cycles % exchange::MAX_DELAY_CYCLES + 1,
            "a delay word lasts its cycles + 1");
    // The three composite encoders are only decoded, not checked: they must accept any operands
    // without crashing.
    for (std::uint32_t kind = 0; kind < 3; ++kind) {
      const auto [a, b, c] = values();
      const std::uint32_t encoded = kind == 0   ? exchange::delay_pic(a, b, c)
                                    : kind == 1 ? exchange::delay_xpic(a, b, c)
                                                : exchange::send_off(a, b, c);
      (void)exchange::instruction_advance(encoded);
    }
    (void)exchange::instruction_advance(input_.u32());
  }

  void send() {
    const std::uint32_t count_minus_one = value();
    const std::uint32_t direction = value();
    const std::uint32_t base_word = value();
    auto encoded = exchange::encode_send(count_minus_one, direction, base_word);
    // Acceptance must match the ranges exactly: for example, count_minus_one 64 must fail even
    // when the other operands fit, and 63 must pass.
    require(encoded.has_value() == (count_minus_one <= 63 && direction <= 7 && base_word <= 0x3ffff),
            "encode_send accepts exactly the operands its fields hold");
    if (!encoded) return render(encoded.error());
    // A send of count_minus_one 63 must last 64 cycles.
    require(exchange::instruction_advance(*encoded) == count_minus_one + 1, "a send word lasts its count");
  }

  void routes() {
    const bool on_board = input_.chance(80);
    // The modulo keeps the logical tile on the board, so the source is a real physical tile; off
    // the board it is any 32-bit value, and only the direction rule is checked.
    const std::uint32_t source = on_board ? exchange::k318_logical_to_physical(tile() % 1472) : input_.u32();
    const std::uint32_t destination = on_board ? exchange::k318_logical_to_physical(tile() % 1472) : input_.u32();
    const std::int32_t displacement = exchange::route_displacement(source, destination);
    const std::uint32_t direction = exchange::direction(source, destination);
    // A displacement of 1 or more gives direction 1; zero (the same tile) or a negative one gives
    // 2.
    require(direction == (displacement >= 1 ? 1u : 2u), "the direction follows the route displacement");
    const std::int32_t mux = exchange::time_to_mux(source, destination);
    if (on_board) require(mux >= -78 && mux <= 112, "time to mux on k318 lies in -78..112");
  }

  void counts() {
    const std::uint32_t words = value();
    auto valid = exchange::validate_count(words);
    // Zero words must be refused as well as anything past the maximum.
    require(valid.has_value() == (words >= 1 && words <= exchange::MAX_TRANSFER_WORDS),
            "validate_count accepts exactly 1..=4148");
    if (!valid) render(valid.error());
  }

  void physical() {
    // The full 16-bit range lands on both sides of `K318_TILE_COUNT`.
    const std::uint16_t logical = input_.u16();
    auto mapped = k318().physical(logical);
    require(mapped.has_value() == (logical < exchange::K318_TILE_COUNT), "physical maps exactly the board's tiles");
    if (!mapped) return render(mapped.error());
    require(*mapped == exchange::k318_logical_to_physical(logical), "physical agrees with the k318 map");
  }

  void point_to_point() {
    const std::uint16_t sender = tile();
    const std::uint16_t receiver_tile = tile();
    const std::uint32_t words = count();
    auto plan = k318().point_to_point(sender, receiver_tile, words);
    if (!plan) return render(plan.error());
    keep(plan->sender);
    // The plan accepted the sender, so mapping it must succeed; the receiver row, finalized
    // against that sender, must then succeed as well.
    auto sender_physical = k318().physical(sender);
    require(sender_physical.has_value(), "a planned sender is a board tile");
    auto receiver = exchange::finalize_point_receiver(plan->receiver, *sender_physical);
    require(receiver.has_value(), "a point plan's receiver finalizes with its own sender");
    keep(*receiver);
  }

  void multicast() {
    // Zero to six receivers, so an empty receiver list reaches the planner too.
    std::vector<std::uint16_t> receivers(input_.between<std::size_t>(0, 6));
    for (std::uint16_t& receiver : receivers) receiver = tile();
    const std::uint16_t sender = tile();
    const std::uint32_t words = count();
    const std::uint32_t offset = input_.chance(70) ? input_.between(0, 64) : value();
    auto plan = k318().multicast(sender, receivers, words, offset);
    if (!plan) return render(plan.error());
    require(plan->receivers.size() == receivers.size(), "a multicast plan has a row per receiver");
    keep(plan->sender);
    for (const Row& receiver : plan->receivers) keep(receiver);
  }

  void finalize() {
    const std::uint16_t source = input_.chance(80) ? tile() : input_.u16();
    // The row may be arbitrary words, so refusals are expected here; only successful results join
    // the pool.
    auto finalized = exchange::finalize_point_receiver(row(), source);
    if (!finalized) return render(finalized.error());
    keep(*finalized);
  }

  // A failed patch leaves the row as it was.
  void patch() {
    Row patched = row();
    // Kept so that a refusal can be checked against the row as it was.
    const Row before = patched;
    const std::uint32_t address = value();
    auto result = input_.chance(50) ? exchange::patch_sender_address(patched, address)
                                    : exchange::patch_receiver_address(patched, address);
    if (!result) {
      require(patched == before, "a failed patch leaves the row unchanged");
      return render(result.error());
    }
    keep(patched);
  }

  void offset() {
    Row shifted = row();
    const Row before = shifted;
    auto result = exchange::offset_plan(shifted, value());
    if (!result) {
      require(shifted == before, "a failed offset leaves the row unchanged");
      return render(result.error());
    }
    keep(shifted);
  }

  void advance() {
    std::uint32_t instruction = word();
    const std::uint32_t before = instruction;
    const std::uint32_t cycles = value();
    // Changes the word in place; on success, reading the advance back must give exactly the cycles
    // asked for.
    auto result = exchange::set_instruction_advance(instruction, cycles);
    if (!result) {
      require(instruction == before, "a failed advance change leaves the word unchanged");
      return render(result.error());
    }
    require(exchange::instruction_advance(instruction) == cycles, "a word lasts the advance it was given");
    const Row words = row();
    // Summing an arbitrary row only has to answer without crashing.
    auto total = exchange::plan_event_cycles(std::span<const std::uint32_t>(words));
    if (!total) render(total.error());
  }

  void append() {
    // Copied before the append so that a refusal can be compared against the full prior builder
    // state.
    const PlanProgramBuilder before = builder_;
    auto appended = builder_.append_scheduled_row(row());
    if (appended) return;
    require(builder_ == before, "a failed append leaves the builder unchanged");
    render(appended.error());
  }

  // `finished` is `finish` on a copy, and the program lasts exactly the horizon.
  void finish() {
    // Horizons stay mostly in 0..5000 and otherwise take edge or arbitrary values.
    const std::uint32_t horizon = input_.chance(80) ? input_.between(0, 5000) : value();
    auto finished = builder_.finished(horizon);
    // `finish` consumes its builder, so it runs on a copy and `builder_` keeps its rows for later
    // steps.
    PlanProgramBuilder copy = builder_;
    auto consumed = std::move(copy).finish(horizon);
    require(finished == consumed, "finished equals finish on a copy");
    if (!finished) return render(finished.error());
    auto cycles = exchange::plan_event_cycles(std::span<const std::uint32_t>(*finished));
    // The program's words must add up to the horizon exactly, neither short nor over.
    require(cycles.has_value() && *cycles == horizon, "a finished program lasts exactly its horizon");
  }

  // Held by reference: the `FuzzInput` must outlive the session.
  FuzzInput& input_;
  std::vector<Row> rows_;
  // Persists across steps, so appends, finishes and resets within one input act on the same
  // builder.
  PlanProgramBuilder builder_;
};

}  // namespace
}  // namespace vek::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vek::fuzz::FuzzInput input(data, size);
  // Each input gets a fresh session, so no rows or builder state carry over from one input to the
  // next.
  vek::fuzz::EncodingSession(input).run();
  return 0;
}
