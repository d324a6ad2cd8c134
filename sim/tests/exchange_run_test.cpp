// Exchanges run from the encoded words: what arrives where, and what a damaged program is told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "schedule_checks.hpp"
#include "vek/sim.hpp"

namespace vek::sim {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::KernelCommand;
using compiler::LIVE_TO_END;
using compiler::LoweredTileProgram;
using compiler::Phase;
using compiler::Schedule;
using compiler::SpecializationKey;
using compiler::TensorId;
using compiler::Transfer;
using ::testing::HasSubstr;

// Built on first use and shared by every test in this file.
const exchange::Topology& board() {
  static const exchange::Topology topology = exchange::Topology::k318();
  return topology;
}

// A home allocation, live from phase 0 to the end of the run.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return Allocation{TensorId{tensor}, tile, address, size, 0, LIVE_TO_END, AllocationKind::Home{}};
}

// A staging allocation live from `phase` until `until`, marked as staging for the exchange of
// `phase`.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t phase,
                   std::size_t until) {
  return Allocation{TensorId{tensor}, tile, address, size, phase, until, AllocationKind::ExchangeStaging{phase}};
}

// Byte i is (7i + seed) mod 256, so seed 1 gives 1, 8, 15 and so on. Because 7 is odd, the pattern
// repeats only every 256 bytes, and a chunk shifted by less than that fails to compare equal.
std::vector<std::byte> pattern(std::size_t size, int seed) {
  std::vector<std::byte> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>((i * 7 + seed) & 0xff);
  return bytes;
}

// A failed read adds a non-fatal failure and returns zero bytes.
std::vector<std::byte> read(const Machine& machine, std::uint16_t tile, std::uint32_t address, std::size_t size) {
  std::vector<std::byte> bytes(size);
  EXPECT_TRUE(machine.read(tile, address, bytes).has_value());
  return bytes;
}

// One exchange phase: tensor 0 (64 bytes) from tile 0 to tile 1, then tile 1 copies it into its
// tensor 1 with copy_u64.
Schedule point_to_point() {
  Schedule schedule;
  schedule.tile_count = 4;
  // Tile 1 stages tensor 0 at 0x52000 until phase 1, so the phase 1 copy reads it while it is
  // still live, as the empty data-flow report below requires.
  schedule.allocations = {home(0, 0, 0x62000, 64), staging(0, 1, 0x52000, 64, 0, 1), home(1, 1, 0x60000, 64)};
  KernelCommand copy{
      1, TensorId{1}, {TensorId{0}, TensorId{0}}, {8, 1, 2}, SpecializationKey{"copy_u64", {}, 6, "copy", 8}, {}};
  // Phase 0 is the exchange and phase 1 the compute that reads its result. The 64 bytes travel as
  // 16 words, the count the damaged-program messages quote.
  schedule.phases = {Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}}, Phase::Compute{compiler::OpId{1}, {copy}}};
  return schedule;
}

TEST(ExchangeRun, DeliversPointToPointMulticastAndRelayedSends) {
  // Point to point, read on by a kernel.
  {
    const Schedule schedule = point_to_point();
    EXPECT_TRUE(compiler::testing::IsWellFormed(schedule));
    Machine machine(4);
    ASSERT_TRUE(machine.write(0, 0x62000, pattern(64, 1), {TensorId{0}, HOST_PHASE}).has_value());
    auto report = simulate(machine, schedule, board());
    ASSERT_TRUE(report.has_value()) << report.error();
    // The copy's output on tile 1 equals the host pattern, so the bytes crossed the exchange and
    // the kernel intact.
    EXPECT_EQ(read(machine, 1, 0x60000, 64), pattern(64, 1));
    EXPECT_EQ(report->sends, 1u);
    EXPECT_TRUE(report->data_flow.empty()) << *report;
  }
  // A multicast to tiles 1 and 2 beside a point send from 3 to 4, then a relay: tile 5's
  // tensor 2 goes to tile 6, which sends its staged copy on to tile 7 in the same epoch.
  Schedule schedule;
  schedule.tile_count = 8;
  schedule.allocations = {home(0, 0, 0x62000, 64),           staging(0, 1, 0x52000, 64, 0, 1),
                          staging(0, 2, 0x52000, 64, 0, 1),  home(1, 3, 0x62000, 128),
                          staging(1, 4, 0x53000, 128, 0, 1), home(2, 5, 0x64000, 256),
                          staging(2, 6, 0x50000, 256, 0, 1), staging(2, 7, 0x50100, 256, 0, 1)};
  // The test expects four sends from these five transfers, with tile 0's two transfers of tensor 0
  // counted as one multicast. Received bytes count every receiver: 64 · 2 + 128 + 256 · 2 = 768.
  schedule.phases = {Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}, Transfer{0, 2, TensorId{0}, 64},
                                      Transfer{3, 4, TensorId{1}, 128}, Transfer{5, 6, TensorId{2}, 256},
                                      Transfer{6, 7, TensorId{2}, 256}}}};
  EXPECT_TRUE(compiler::testing::IsWellFormed(schedule));
  Machine machine(8);
  ASSERT_TRUE(machine.write(0, 0x62000, pattern(64, 1), {TensorId{0}, HOST_PHASE}).has_value());
  ASSERT_TRUE(machine.write(3, 0x62000, pattern(128, 2), {TensorId{1}, HOST_PHASE}).has_value());
  ASSERT_TRUE(machine.write(5, 0x64000, pattern(256, 3), {TensorId{2}, HOST_PHASE}).has_value());
  auto report = simulate(machine, schedule, board());
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->sends, 4u);
  EXPECT_EQ(report->received_bytes, 64u * 2 + 128 + 256 * 2);
  EXPECT_EQ(read(machine, 1, 0x52000, 64), pattern(64, 1));
  EXPECT_EQ(read(machine, 2, 0x52000, 64), pattern(64, 1));
  EXPECT_EQ(read(machine, 4, 0x53000, 128), pattern(128, 2));
  // Tile 5 sends only to tile 6, so tile 7's bytes can only have come on from tile 6's staged
  // copy.
  EXPECT_EQ(read(machine, 7, 0x50100, 256), pattern(256, 3));
  EXPECT_TRUE(report->data_flow.empty()) << *report;
}

// Every receive layout arrives whole, point to point and by multicast: one word (whose PIC word
// comes second in a point receiver and first in a multicast one), a few, 52, and past 52.
TEST(ExchangeRun, DeliversEveryTransferSize) {
  // Each size in words is four bytes a word: 53 words is 212 bytes and 300 words is 1200.
  for (const std::uint32_t words : {1u, 2u, 51u, 52u, 53u, 300u}) {
    for (const bool multicast : {false, true}) {
      SCOPED_TRACE(::testing::Message() << words << " words" << (multicast ? " to two tiles" : ""));
      const std::uint32_t bytes = 4 * words;
      Schedule schedule;
      schedule.tile_count = 4;
      schedule.allocations = {home(0, 0, 0x62000, bytes), staging(0, 1, 0x52000, bytes, 0, 1)};
      schedule.phases = {Phase::Exchange{{Transfer{0, 1, TensorId{0}, bytes}}}};
      if (multicast) {
        schedule.allocations.push_back(staging(0, 2, 0x52000, bytes, 0, 1));
        // A second receiver of the same tensor at the same address turns the send into a
        // multicast.
        schedule.phases[0].exchange()->transfers.push_back(Transfer{0, 2, TensorId{0}, bytes});
      }
      Machine machine(4);
      ASSERT_TRUE(machine.write(0, 0x62000, pattern(bytes, 5), {TensorId{0}, HOST_PHASE}).has_value());
      auto report = simulate(machine, schedule, board());
      ASSERT_TRUE(report.has_value()) << report.error();
      EXPECT_EQ(read(machine, 1, 0x52000, bytes), pattern(bytes, 5));
      if (multicast) {
        EXPECT_EQ(read(machine, 2, 0x52000, bytes), pattern(bytes, 5));
      }
    }
  }
}

// Replaces the exchange row of `tile` in the first epoch.
void edit_row(std::vector<LoweredTileProgram>& programs, std::uint16_t tile,
              const std::function<void(std::vector<std::uint32_t>&)>& edit) {
  // Only the first exchange step is edited; a tile without one is left unchanged.
  for (auto& step : programs[tile].steps.edit()) {
    auto* exchange = std::get_if<compiler::LoweredTileStep::Exchange>(&step.value);
    if (!exchange) continue;
    auto row = *exchange->row;
    edit(row);
    // The row sits behind a pointer to const, so it is copied, edited and installed behind a new
    // pointer. The old row, which other copies of the program may still share, stays as it was.
    exchange->row = std::make_shared<const std::vector<std::uint32_t>>(std::move(row));
    return;
  }
}

void edit_command(std::vector<LoweredTileProgram>& programs, std::uint16_t tile,
                  const std::function<void(compiler::LoweredComputeCommand&)>& edit) {
  // Like edit_row, this replaces only the first compute step's command, through a fresh pointer.
  for (auto& step : programs[tile].steps.edit()) {
    auto* compute = std::get_if<compiler::LoweredTileStep::Compute>(&step.value);
    if (!compute) continue;
    auto command = *compute->command;
    edit(command);
    compute->command = std::make_shared<const compiler::LoweredComputeCommand>(std::move(command));
    return;
  }
}

// The index of the first word of `row` under `mask` equal to `pattern`.
std::size_t find_word(const std::vector<std::uint32_t>& row, std::uint32_t mask, std::uint32_t pattern) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    if ((row[i] & mask) == pattern) return i;
  }
  // With no match the test fails but carries on, and the caller's edit hits word 0.
  ADD_FAILURE() << "no such word";
  return 0;
}

// The masks and patterns find_word uses to pick out the first send word and the first PIC word of
// a row.
constexpr std::uint32_t SEND_MASK = 0xF8000000;
constexpr std::uint32_t SEND = 0x78000000;
constexpr std::uint32_t PIC_MASK = 0xFC000000;
constexpr std::uint32_t PIC = 0x60000000;

TEST(ExchangeRun, DamagedProgramsFailWithClearErrors) {
  using Programs = std::vector<LoweredTileProgram>;
  // The row both "dropped" cases put in place of a whole row. On tile 1 it leaves tile 0's send
  // with no receiver; on tile 0 it leaves tile 1's receive with no send.
  const std::vector<std::uint32_t> inactive{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::function<void(Programs&)> damage;
    const char* message;
  };
  // Each case damages one copy of the lowered programs and names a substring of the error `run`
  // must return. Subtracting 1 << 21 from the send word takes its length from 16 words to 15.
  // Phase 7 lies past the schedule's two phases, so no phase runs that step and the final cursor
  // check in `run` reports it. Dropping the last program fails the shape check before any phase
  // runs.
  const Case kTests[] = {
      {"an unknown word", [](Programs& p) { edit_row(p, 0, [](auto& row) { row[1] = 0x12345678; }); },
       "malformed exchange program on tile 0: word 1 (0x12345678): unknown word"},
      {"no return word", [](Programs& p) { edit_row(p, 1, [](auto& row) { std::erase(row, exchange::RETURN_WORD); }); },
       "no return word"},
      {"no entry word", [](Programs& p) { edit_row(p, 1, [](auto& row) { row[0] = 0; }); }, "no entry word"},
      {"the receive dropped", [&](Programs& p) { edit_row(p, 1, [&](auto& row) { row = inactive; }); },
       "phase 0 epoch 0: the send of 16 words from tile 0 at cycle 140 reaches no receiver"},
      {"the send dropped", [&](Programs& p) { edit_row(p, 0, [&](auto& row) { row = inactive; }); },
       "phase 0 epoch 0: tile 1 expects 16 words from tile 0 at cycle 112 that no send of it delivers"},
      {"a send address outside SRAM",
       [](Programs& p) { edit_row(p, 0, [](auto& row) { row[find_word(row, SEND_MASK, SEND)] |= 0x3FFFFu << 3; }); },
       "leave the tile's SRAM"},
      {"a receive address whose length passes the window",
       [](Programs& p) { edit_row(p, 1, [](auto& row) { row[find_word(row, PIC_MASK, PIC)] |= 0x1FFF; }); },
       "pass the end of the exchange window"},
      {"sender and receiver lengths differ",
       [](Programs& p) { edit_row(p, 0, [](auto& row) { row[find_word(row, SEND_MASK, SEND)] -= 1u << 21; }); },
       "tile 0 sends 15 words but tile 1 receives 16"},
      {"a command output outside any allocation",
       [](Programs& p) { edit_command(p, 1, [](auto& command) { command.output_address = 0xFFFF0; }); },
       "kernel copy_u64 on tile 1 in phase 1: tensor 1 has no allocation at 0xffff0"},
      {"an unknown kernel",
       [](Programs& p) {
         // The key is copied and renamed to copy_u128; the run must then stop at this command with
         // an unknown-kernel error.
         edit_command(p, 1, [](auto& command) {
           auto key = *command.specialization;
           key.operation = "copy_u128";
           command.specialization = key;
         });
       },
       "kernel copy_u128 on tile 1 in phase 1: unknown kernel"},
      {"a step past the schedule", [](Programs& p) { edit_command(p, 1, [](auto& command) { command.phase = 7; }); },
       "out of phase order"},
      {"a missing program", [](Programs& p) { p.pop_back(); }, "3 tile programs for a schedule of 4 tiles"},
  };
  // The programs are lowered once from the undamaged schedule.
  const Schedule schedule = point_to_point();
  const auto lowered = lower_tile_programs(schedule, board());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.name);
    // A fresh copy for each case keeps one case's damage out of the next.
    Programs programs = *lowered;
    test.damage(programs);
    Machine machine(4);
    // `run` takes the damaged programs as they are; `simulate` would lower them again from the
    // schedule and lose the damage.
    auto report = run(machine, schedule, programs, board());
    ASSERT_FALSE(report.has_value());
    // Only a substring is matched, so each case pins the part of the message that identifies its
    // fault.
    EXPECT_THAT(to_string(report.error()), HasSubstr(test.message));
  }
}

}  // namespace
}  // namespace vek::sim
