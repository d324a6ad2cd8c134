#include "vek/compiler/schedule_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "expected_matchers.hpp"
#include "vek/compiler/compile.hpp"
#include "vek/compiler/encoder.hpp"
#include "vek/compiler/tile_programs.hpp"
#include "vek/exchange/topology.hpp"

namespace vek::compiler {
namespace {

using vek::testing::FailsWith;
using vek::testing::Succeeds;

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t from = 0,
                std::size_t until = LIVE_TO_END) {
  return Allocation{TensorId{tensor}, tile, address, size, from, until, AllocationKind::Home{}};
}

Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::size_t phase) {
  return Allocation{TensorId{tensor}, tile, address, 64, phase, phase + 1, AllocationKind::ExchangeStaging{phase}};
}

// Tensor 0 lives on tile 0 and is sent to tile 1, where phase 1 reads it to write tensor 1.
Schedule valid_schedule() {
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.allocations = {home(0, 0, 0x60000, 64), staging(0, 1, 0x50000, 0), home(1, 1, 0x60000, 64)};
  schedule.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}});
  schedule.phases.push_back(Phase::Compute{
      OpId{1}, {KernelCommand{1, TensorId{1}, {TensorId{0}}, {}, SpecializationKey{"gelu", {16}, 1, "tail", 16}, {}}}});
  return schedule;
}

TEST(CheckSchedule, AcceptsWhatThePlannersPromise) {
  EXPECT_THAT(check_schedule(valid_schedule()), Succeeds());
  auto compiled = compile(encoder_graph({}).value(), CompilerOptions{});
  ASSERT_THAT(compiled, Succeeds());
  EXPECT_THAT(check_schedule(*compiled), Succeeds());

  // Views of one storage: one inside another, and two neighbours inside a live third.
  Schedule aliases;
  aliases.tile_count = 1;
  aliases.allocations = {home(1, 0, 0x60000, 0x100), home(2, 0, 0x60000, 0x80), home(3, 0, 0x60040, 0x80, 1, 3)};
  EXPECT_THAT(check_schedule(aliases), Succeeds());
}

// A copy staged in the phase and sent on in it runs after the send that delivers it.
TEST(CheckSchedule, AcceptsRelaysDeliveredInThePhase) {
  Schedule relay = valid_schedule();
  relay.tile_count = 3;
  relay.allocations.push_back(staging(0, 2, 0x50000, 0));
  relay.phases[0].exchange()->transfers.push_back(Transfer{1, 2, TensorId{0}, 64});
  EXPECT_THAT(check_schedule(relay), Succeeds());
  EXPECT_THAT(lower_tile_programs(relay, exchange::Topology::k318()), Succeeds());
}

// One tile sending its tensor in 130 different lengths needs 130 slots of about 4150 cycles each:
// later slots start further into the epoch than one delay word can reach.
TEST(CheckSchedule, RejectsAnEpochLongerThanItsRowsCanBeShifted) {
  Schedule schedule;
  schedule.tile_count = 200;
  schedule.allocations.push_back(home(0, 0, 0x60000, 16592));
  std::vector<Transfer> transfers;
  for (std::uint16_t i = 0; i < 130; ++i) {
    const auto bytes = static_cast<std::uint32_t>(16592 - 4 * i);
    transfers.push_back(Transfer{0, static_cast<std::uint16_t>(i + 1), TensorId{0}, bytes});
    schedule.allocations.push_back(Allocation{TensorId{0}, static_cast<std::uint16_t>(i + 1), 0x50000, bytes, 0, 1,
                                              AllocationKind::ExchangeStaging{0}});
  }
  schedule.phases.push_back(Phase::Exchange{transfers});
  EXPECT_THAT(check_schedule(schedule),
              FailsWith("invalid graph: exchange phase 0: its sends do not fit one epoch: exchange lowering failed: "
                        "exchange schedule is not encodable: plan offset range"));
  // With fewer lengths the epoch is long too, but its last slot is still reachable.
  schedule.phases[0].exchange()->transfers.resize(100);
  EXPECT_THAT(check_schedule(schedule), Succeeds());
  EXPECT_THAT(lower_exchanges(schedule, exchange::Topology::k318()), Succeeds());
}

// Tile 0 multicasts tensor 0 to tiles 1..60, and tile 100 + i sends tensor i to tile i. Counted
// by the tiles each send shares, the epoch could need 61 slots of 2048 words, longer than a delay
// word reaches; coloured, it needs two. The checker measures the slots lowering will run.
TEST(CheckSchedule, MeasuresALongLookingEpochSlotBySlot) {
  constexpr std::uint32_t BYTES = 8192;
  constexpr std::uint16_t RECEIVERS = 60;
  Schedule schedule;
  schedule.tile_count = 200;
  schedule.allocations.push_back(home(0, 0, 0x60000, BYTES));
  std::vector<Transfer> transfers;
  for (std::uint16_t tile = 1; tile <= RECEIVERS; ++tile) {
    const auto sender = static_cast<std::uint16_t>(100 + tile);
    schedule.allocations.push_back(home(tile, sender, 0x60000, BYTES));
    for (const auto& [tensor, address] : {std::pair<std::size_t, std::uint32_t>{0, 0x50000}, {tile, 0x52000}}) {
      schedule.allocations.push_back(
          Allocation{TensorId{tensor}, tile, address, BYTES, 0, 1, AllocationKind::ExchangeStaging{0}});
    }
    transfers.push_back(Transfer{0, tile, TensorId{0}, BYTES});
    transfers.push_back(Transfer{sender, tile, TensorId{tile}, BYTES});
  }
  schedule.phases.push_back(Phase::Exchange{transfers});
  EXPECT_THAT(check_schedule(schedule), Succeeds());
  const auto lowered = lower_exchanges(schedule, exchange::Topology::k318());
  ASSERT_THAT(lowered, Succeeds());
  EXPECT_EQ(lowered->front().epochs.front().slots, 2u);
}

TEST(CheckSchedule, TopologyFormChecksTheTileCount) {
  const exchange::Topology k318 = exchange::Topology::k318();
  Schedule schedule = valid_schedule();
  EXPECT_THAT(check_schedule(schedule, k318), Succeeds());
  schedule.tile_count = 1473;
  EXPECT_THAT(check_schedule(schedule), Succeeds());
  EXPECT_THAT(check_schedule(schedule, k318),
              FailsWith("invalid graph: the schedule spans 1473 tiles, more than the 1472 of the topology"));
}

TEST(CheckSchedule, RejectsBrokenSchedulesWithTheirPlaces) {
  const std::pair<std::string, std::function<void(Schedule&)>> cases[] = {
      {"allocation 2: tensor 1 at [0x60000, 0x60040) live [0, end) is on tile 2, at or above the tile count 2",
       [](Schedule& s) { s.allocations[2].tile = 2; }},
      // The tile's SRAM ends at 0xe8000, well below where a send or 32 bits would stop.
      {"allocation 0: tensor 0 at [0xe7fe0, 0xe8020) live [0, end) on tile 0 reaches past 0xe8000, the end of the "
       "tile's SRAM",
       [](Schedule& s) { s.allocations[0].address = 0xe7fe0; }},
      {"allocation 0: tensor 0 at [0xffffffe0, 0x100000020) live [0, end) on tile 0 reaches past 0xe8000, the end "
       "of the tile's SRAM",
       [](Schedule& s) { s.allocations[0].address = 0xffffffe0; }},
      {"allocation 1: staging of tensor 0 at [0x57fe0, 0x58020) live [0, 1) on tile 1 lies outside the exchange "
       "window [0x50000, 0x58000)",
       [](Schedule& s) { s.allocations[1].address = 0x57fe0; }},
      {"allocation 1: staging of tensor 0 at [0x50000, 0x50040) live [0, 1) on tile 1 names phase 1, which is not an "
       "exchange phase",
       [](Schedule& s) { s.allocations[1].kind = AllocationKind::ExchangeStaging{1}; }},
      {"tile 1: tensor 1 at [0x60000, 0x60040) live [0, end) and tensor 7 at [0x60020, 0x60060) live [1, 2) share "
       "bytes while both are live",
       [](Schedule& s) { s.allocations.push_back(home(7, 1, 0x60020, 64, 1, 2)); }},
      {"tile 1: staging of tensor 0 at [0x50000, 0x50040) live [0, 1) and of tensor 5 at [0x50000, 0x50040) live "
       "[0, 1) for exchange phase 0 share bytes",
       [](Schedule& s) { s.allocations.push_back(staging(5, 1, 0x50000, 0)); }},
      {"exchange phase 0: multiple sends target one tensor region in an epoch",
       [](Schedule& s) {
         s.phases[0].exchange()->transfers.push_back(Transfer{0, 1, TensorId{0}, 64});
       }},
      {"exchange phase 0: transfer of tensor 0 from tile 0 to tile 3 names a tile at or above the tile count 2",
       [](Schedule& s) { s.phases[0].exchange()->transfers[0].destination_tile = 3; }},
      {"exchange phase 0: tensor 0 has no source allocation on tile 0",
       [](Schedule& s) {
         s.allocations[0].tile = 1;
         s.allocations[0].address = 0x70000;
       }},
      {"exchange phase 0: tensor 0 has no staging allocation for the phase on tile 1",
       [](Schedule& s) { s.allocations[1].tensor = TensorId{4}; }},
      {"exchange phase 0: staging of tensor 0 at [0x50000, 0x50040) live [0, 1) on tile 1 is smaller than the 128 "
       "bytes sent",
       [](Schedule& s) { s.phases[0].exchange()->transfers[0].bytes = 128; }},
      {"exchange phase 0: tile 0 sends from tensor 0 at [0x60000, 0x60040) live [1, end), which is not live in the "
       "phase",
       [](Schedule& s) { s.allocations[0].live_from = 1; }},
      {"exchange phase 0: tile 1 receives into staging of tensor 0 at [0x50000, 0x50040) live [0, 0), which is not "
       "live in the phase",
       [](Schedule& s) { s.allocations[1].live_until = 0; }},
      {"compute phase 1: tile 1 writes tensor 1 at [0x60000, 0x60040) live [0, 1), which is not live in the phase",
       [](Schedule& s) { s.allocations[2].live_until = 1; }},
      // Lowering writes to the first home allocation in schedule order, not to a later live one.
      {"compute phase 1: tile 1 writes tensor 1 at [0x60000, 0x60040) live [2, 3), which is not live in the phase",
       [](Schedule& s) {
         s.allocations[2].live_from = 2;
         s.allocations[2].live_until = 3;
         s.allocations.push_back(home(1, 1, 0x61000, 64));
       }},
      {"compute phase 1: the command writing tensor 1 on tile 1 reads tensor 8 at [0x61000, 0x61040) live [2, 4), "
       "which is not live in the phase",
       [](Schedule& s) {
         s.allocations.push_back(home(8, 1, 0x61000, 64, 2, 4));
         s.phases[1].compute()->commands[0].inputs.push_back(TensorId{8});
       }},
      {"compute phase 1: a command of tensor 1 runs on tile 5, at or above the tile count 2",
       [](Schedule& s) { s.phases[1].compute()->commands[0].tile = 5; }},
      {"compute phase 1: output tensor 1 has no home allocation on tile 1",
       [](Schedule& s) { s.allocations.pop_back(); }},
      {"compute phase 1: input tensor 9 of the command writing tensor 1 does not resolve on tile 1",
       [](Schedule& s) { s.phases[1].compute()->commands[0].inputs.push_back(TensorId{9}); }},
      // What lowering could not encode.
      {"exchange phase 0: transfer of tensor 0 from tile 0 to tile 1 moves 6 bytes, not whole 4-byte words",
       [](Schedule& s) { s.phases[0].exchange()->transfers[0].bytes = 6; }},
      {"exchange phase 0: transfer of tensor 0 from tile 0 to tile 1 moves 16596 bytes, more than the 16592 bytes "
       "(4148 words) one transfer carries",
       [](Schedule& s) { s.phases[0].exchange()->transfers[0].bytes = 16596; }},
      {"exchange phase 0: tile 0 sends from tensor 0 at [0x60002, 0x60042) live [0, end), which is not 4-byte aligned",
       [](Schedule& s) { s.allocations[0].address = 0x60002; }},
      {"exchange phase 0: tile 0 sends 128 bytes from tensor 0 at [0xe7fc0, 0xe8000) live [0, end), reaching past "
       "0xe8000, the end of the tile's SRAM",
       [](Schedule& s) {
         s.allocations[0].address = 0xe7fc0;
         s.phases[0].exchange()->transfers[0].bytes = 128;
       }},
      {"exchange phase 0: tile 1 receives into staging of tensor 0 at [0x50002, 0x50042) live [0, 1), which is not "
       "4-byte aligned",
       [](Schedule& s) { s.allocations[1].address = 0x50002; }},
      {"exchange phase 0 staging dependencies contain a cycle or missing source: tensor 5 on tile 1",
       [](Schedule& s) {
         s.allocations.push_back(staging(5, 1, 0x50040, 0));
         s.allocations.push_back(staging(5, 0, 0x50040, 0));
         s.phases[0].exchange()->transfers.push_back(Transfer{1, 0, TensorId{5}, 64});
       }},
      {"exchange phase 0 staging dependencies contain a cycle or missing source: tensor 5 on tile 1, tensor 5 on "
       "tile 0",
       [](Schedule& s) {
         s.allocations.push_back(staging(5, 1, 0x50040, 0));
         s.allocations.push_back(staging(5, 0, 0x50040, 0));
         s.phases[0].exchange()->transfers.push_back(Transfer{1, 0, TensorId{5}, 64});
         s.phases[0].exchange()->transfers.push_back(Transfer{0, 1, TensorId{5}, 64});
       }},
      // Phase 1 still reads the staged copy, so the output written there must not sit on it, whether
      // it covers the copy exactly or in part.
      {"tile 1: tensor 0 at [0x50000, 0x50040) live [0, 1) and tensor 1 at [0x50000, 0x50040) live [1, end) share "
       "bytes while both are live",
       [](Schedule& s) {
         s.allocations[2].address = 0x50000;
         s.allocations[2].live_from = 1;
       }},
      {"tile 1: tensor 0 at [0x50000, 0x50040) live [0, 1) and tensor 1 at [0x50020, 0x50060) live [1, end) share "
       "bytes while both are live",
       [](Schedule& s) {
         s.allocations[2].address = 0x50020;
         s.allocations[2].live_from = 1;
       }},
  };
  for (const auto& [message, edit] : cases) {
    SCOPED_TRACE(message);
    Schedule broken = valid_schedule();
    edit(broken);
    EXPECT_THAT(check_schedule(broken), FailsWith("invalid graph: " + message));
  }
}

// The address sweep the checker used before it swept phases, kept as the oracle of which
// allocation sets overlap wrongly: quadratic where the same bytes are reused phase after phase, but
// plain. Unlike the checker it records the message of every offending pair.
class AddressSweep {
 public:
  explicit AddressSweep(const std::vector<Allocation>& allocations) : allocations_(allocations) {}

  std::set<std::string> violations() {
    std::vector<std::size_t> order(allocations_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const Allocation& x = allocations_[a];
      const Allocation& y = allocations_[b];
      if (x.tile != y.tile) return x.tile < y.tile;
      if (x.address != y.address) return x.address < y.address;
      if (end_of(x) != end_of(y)) return end_of(x) > end_of(y);
      return a < b;
    });
    std::vector<std::size_t> active;
    for (std::size_t position = 0; position < order.size(); ++position) {
      const Allocation& current = allocations_[order[position]];
      if (position > 0 && allocations_[order[position - 1]].tile != current.tile) active.clear();
      std::erase_if(active, [&](std::size_t other) { return end_of(allocations_[other]) <= current.address; });
      if (current.size == 0) continue;
      for (std::size_t other : active) check_pair(allocations_[other], current, active);
      active.push_back(order[position]);
    }
    return std::move(violations_);
  }

 private:
  static std::uint64_t end_of(const Allocation& allocation) {
    return std::uint64_t{allocation.address} + allocation.size;
  }

  static std::size_t held_until(const Allocation& allocation) {
    const bool read_at_end = allocation.kind.staging() != nullptr && allocation.live_from < allocation.live_until &&
                             allocation.live_until != LIVE_TO_END;
    return read_at_end ? allocation.live_until + 1 : allocation.live_until;
  }

  static bool contains(const Allocation& outer, const Allocation& inner) {
    return outer.address <= inner.address && end_of(inner) <= end_of(outer);
  }

  static std::string describe(const Allocation& allocation) {
    std::ostringstream text;
    text << "tensor " << allocation.tensor.value << " at [0x" << std::hex << allocation.address << ", 0x"
         << end_of(allocation) << std::dec << ") live [" << allocation.live_from << ", ";
    if (allocation.live_until == LIVE_TO_END) {
      text << "end)";
    } else {
      text << allocation.live_until << ")";
    }
    return text.str();
  }

  void check_pair(const Allocation& earlier, const Allocation& later, const std::vector<std::size_t>& active) {
    const auto* earlier_staging = earlier.kind.staging();
    const auto* later_staging = later.kind.staging();
    if (earlier_staging != nullptr && later_staging != nullptr && earlier_staging->phase == later_staging->phase) {
      violations_.insert("tile " + std::to_string(later.tile) + ": staging of " + describe(earlier) + " and of " +
                         describe(later) + " for exchange phase " + std::to_string(later_staging->phase) +
                         " share bytes");
      return;
    }
    if (!lifetimes_overlap(earlier.live_from, held_until(earlier), later.live_from, held_until(later))) return;
    const bool one_is_staging = (earlier_staging != nullptr) != (later_staging != nullptr);
    if (contains(earlier, later) && !one_is_staging) return;
    const std::size_t both_from = std::max(earlier.live_from, later.live_from);
    const std::size_t both_until = std::min(held_until(earlier), held_until(later));
    const auto encloses_both = [&](std::size_t third) {
      const Allocation& outer = allocations_[third];
      return &outer != &earlier && contains(outer, earlier) && contains(outer, later) && outer.live_from <= both_from &&
             both_until <= held_until(outer);
    };
    if (std::any_of(active.begin(), active.end(), encloses_both)) return;
    violations_.insert("tile " + std::to_string(later.tile) + ": " + describe(earlier) + " and " + describe(later) +
                       " share bytes while both are live");
  }

  const std::vector<Allocation>& allocations_;
  std::set<std::string> violations_;
};

// A few allocations on two tiles in the exchange window, drawn to collide: most are copies of an
// earlier one's bytes, pieces of them or ranges straddling their ends, on a coarse grid of addresses
// and sizes, with short lifetimes (some empty, some to the end) and staging for one of three phases.
Schedule colliding_allocations(std::mt19937& engine) {
  const auto between = [&](std::size_t low, std::size_t high) { return low + engine() % (high - low + 1); };
  Schedule schedule;
  schedule.tile_count = 2;
  for (std::size_t phase = 0; phase < 5; ++phase) {
    if (phase % 2 == 0) {
      schedule.phases.push_back(Phase::Exchange{});
    } else {
      schedule.phases.push_back(Phase::Compute{OpId{1}, {}});
    }
  }
  const std::size_t count = between(2, 9);
  for (std::size_t tensor = 0; tensor < count; ++tensor) {
    Allocation allocation{TensorId{tensor},      between(0, 6) == 0 ? std::uint16_t{1} : std::uint16_t{0}, 0, 0, 0, 0,
                          AllocationKind::Home{}};
    allocation.address = static_cast<std::uint32_t>(0x50000 + 4 * between(0, 6));
    allocation.size = static_cast<std::uint32_t>(4 * between(0, 6));
    if (tensor > 0 && between(0, 2) != 0) {
      const Allocation& base = schedule.allocations[between(0, tensor - 1)];
      allocation.tile = base.tile;
      const std::uint32_t words = base.size / 4;
      switch (between(0, 2)) {
        case 0:  // the same bytes
          allocation.address = base.address;
          allocation.size = base.size;
          break;
        case 1: {  // a piece of them
          const auto skip = static_cast<std::uint32_t>(between(0, words));
          allocation.address = base.address + 4 * skip;
          allocation.size = static_cast<std::uint32_t>(4 * between(0, words - skip));
          break;
        }
        default:  // from inside them to beyond their end
          allocation.address = base.address + 4 * static_cast<std::uint32_t>(between(0, words));
          allocation.size =
              base.address + base.size - allocation.address + 4 * static_cast<std::uint32_t>(between(1, 3));
          break;
      }
    }
    allocation.live_from = between(0, 4);
    const std::size_t until = between(0, 7);
    allocation.live_until = until == 7 ? LIVE_TO_END : until;
    if (between(0, 2) == 0) allocation.kind = AllocationKind::ExchangeStaging{2 * between(0, 2)};
    schedule.allocations.push_back(allocation);
  }
  return schedule;
}

std::string listing(const std::vector<Allocation>& allocations) {
  std::ostringstream text;
  for (const Allocation& allocation : allocations) {
    text << "\n  tensor " << allocation.tensor.value << " tile " << allocation.tile << " [0x" << std::hex
         << allocation.address << ", +0x" << allocation.size << std::dec << ") live [" << allocation.live_from << ", "
         << allocation.live_until << ")";
    if (const auto* staging = allocation.kind.staging()) text << " staging " << staging->phase;
  }
  return text.str();
}

// Resident storage for `count` more tensors on tile 0, side by side above the exchange window:
// none overlaps another, but all are live at once, beside whatever the schedule holds.
void add_resident_neighbours(Schedule& schedule, std::size_t count) {
  const std::size_t first_tensor = schedule.allocations.size();
  for (std::size_t i = 0; i < count; ++i) {
    schedule.allocations.push_back({TensorId{first_tensor + i}, 0, static_cast<std::uint32_t>(0x60000 + 16 * i), 16, 0,
                                    LIVE_TO_END, AllocationKind::Home{}});
  }
}

// The sweep over phases judges every allocation set as the address sweep did, and names a pair the
// address sweep finds at fault: with the few allocations live at once that a planned tile holds,
// and with more live at once than the sweep keeps in a plain list, some joining before the switch
// to its tree and some after.
TEST(CheckSchedule, JudgesOverlapsAsTheAddressSweepDid) {
  struct Case {
    std::size_t neighbours;
    int trials;
  };
  for (const auto [neighbours, trials] : {Case{0, 20000}, Case{100, 4000}}) {
    SCOPED_TRACE(neighbours);
    std::mt19937 engine(14);
    int accepted = 0;
    int rejected = 0;
    for (int trial = 0; trial < trials; ++trial) {
      Schedule schedule = colliding_allocations(engine);
      add_resident_neighbours(schedule, neighbours);
      const std::set<std::string> violations = AddressSweep(schedule.allocations).violations();
      const auto checked = check_schedule(schedule);
      if (violations.empty()) {
        ++accepted;
        ASSERT_TRUE(checked.has_value()) << to_string(checked.error()) << listing(schedule.allocations);
        continue;
      }
      ++rejected;
      ASSERT_FALSE(checked.has_value()) << *violations.begin() << listing(schedule.allocations);
      const auto* graph = std::get_if<CompileError::Graph>(&checked.error().value);
      ASSERT_NE(graph, nullptr) << to_string(checked.error());
      ASSERT_TRUE(violations.contains(graph->message)) << graph->message << listing(schedule.allocations);
    }
    // Both verdicts are common, so neither side of the comparison is idle.
    EXPECT_GT(accepted, trials / 10);
    EXPECT_GT(rejected, trials / 10);
  }
}

}  // namespace
}  // namespace vek::compiler
