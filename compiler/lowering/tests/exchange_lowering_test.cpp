/*
 * Tests lowering of a Schedule's exchange phases, with their home and staging allocations, into
 * per-phase epochs of multicast groups, per-tile instruction rows and a cost. Helpers build the
 * inputs: home and staging make allocations, and single_exchange derives a one-phase schedule from
 * a transfer list. expect_epoch_invariants checks the shape that every lowered phase must keep.
 * The tests cover the TileRows container, merging and colouring groups into slots, relays and
 * forwarding from staging copies, determinism, agreement with a brute-force colouring, a compiled
 * encoder with its logging, and each error. All lowering calls share the one k318 topology.
 */
#include "vek/compiler/exchange_lowering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <tuple>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/compile.hpp"
#include "vek/compiler/encoder.hpp"
#include "vek/exchange/encoding.hpp"
#include "vek/exchange/program.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/log/log.hpp"

namespace vek::compiler {
namespace {

using exchange::Row;
using exchange::Topology;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

constexpr std::uint32_t HOME = 0x62000;
constexpr std::uint32_t STAGING = 0x52000;

// A function-local static is built on first call only, so every test shares one Topology and the
// returned reference stays valid for the whole run.
const Topology& k318() {
  static const Topology topology = Topology::k318();
  return topology;
}

// A home copy runs from phase 0 to LIVE_TO_END, so the source tile can read it in every phase; its
// size defaults to 0x1000 bytes.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address = HOME, std::uint32_t size = 0x1000) {
  return Allocation{TensorId{tensor}, tile, address, size, 0, LIVE_TO_END, AllocationKind::Home{}};
}

// A live_until of 0 means the copy lasts just its own phase, so phase 0 ends at 1; a larger value,
// such as 2 in ForwardsAnEarlierPhasesCopy, keeps the copy readable in later phases.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::size_t phase, std::uint32_t address = STAGING,
                   std::size_t live_until = 0, std::uint32_t size = 0x400) {
  return Allocation{TensorId{tensor},
                    tile,
                    address,
                    size,
                    phase,
                    live_until == 0 ? phase + 1 : live_until,
                    AllocationKind::ExchangeStaging{phase}};
}

// One exchange phase: every source holds the tensor at home at 0x62000; every destination
// receives it in phase-0 staging from 0x52000 on, each further copy on a tile just after the last.
Schedule single_exchange(std::vector<Transfer> transfers, std::uint16_t tile_count = 64) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  // The sets give each (tensor, tile) pair one allocation, even when one source serves many
  // transfers or a tile receives the same tensor twice; the staging size then comes from the first
  // such transfer.
  std::set<std::pair<std::size_t, std::uint16_t>> homes, stagings;
  // Per-destination cursor that try_emplace starts at STAGING the first time a tile receives
  // anything.
  std::map<std::uint16_t, std::uint32_t> next_staging;
  for (const Transfer& t : transfers) {
    if (homes.insert({t.tensor.value, t.source_tile}).second)
      schedule.allocations.push_back(home(t.tensor.value, t.source_tile));
    if (stagings.insert({t.tensor.value, t.destination_tile}).second) {
      auto [cursor, inserted] = next_staging.try_emplace(t.destination_tile, STAGING);
      schedule.allocations.push_back(staging(t.tensor.value, t.destination_tile, 0, cursor->second, 0, t.bytes));
      // Advances by the size rounded up to 16 bytes, so copies on one tile never overlap: 64 bytes
      // then 128 bytes on tile 1 land at 0x52000 and 0x52040, and a 6-byte copy still takes 16.
      cursor->second += (t.bytes + 15) / 16 * 16;
    }
  }
  // The transfers are moved only after the loop, since the loop reads them.
  schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  return schedule;
}

// Gives EXPECT_EQ a concrete vector to compare row_for's result with, so no call site spells out
// the type.
std::vector<std::uint32_t> words(std::initializer_list<std::uint32_t> list) { return list; }

// The promises every lowered epoch keeps: one entry and one return word per tile program, every
// program lasting exactly the epoch's estimated cycles, one destination per transfer.
void expect_epoch_invariants(const LoweredExchangePhase& phase, std::size_t transfer_count) {
  // An ASSERT in this void helper returns from the helper only; the calling test goes on with its
  // own checks.
  ASSERT_EQ(phase.epochs.size(), 1u);
  const LoweredExchangeEpoch& epoch = phase.epochs[0];
  // With a single epoch, the phase's cost must equal that epoch's cost exactly.
  EXPECT_EQ(phase.cost, epoch.cost);
  EXPECT_EQ(epoch.cost.launches, 1u);
  std::size_t destinations = 0;
  // Summing destinations over groups proves that merging neither drops nor duplicates a transfer.
  for (const LoweredExchangeGroup& group : epoch.groups) destinations += group.destination_tiles.size();
  EXPECT_EQ(destinations, transfer_count);
  for (const auto& [tile, program] : epoch.tile_rows) {
    SCOPED_TRACE(tile);
    EXPECT_EQ(std::count(program.begin(), program.end(), exchange::ENTRY_WORD), 1);
    EXPECT_EQ(std::count(program.begin(), program.end(), exchange::RETURN_WORD), 1);
    EXPECT_EQ(program->front(), exchange::ENTRY_WORD);
    EXPECT_EQ(program->back(), exchange::RETURN_WORD);
    // Each tile program must take exactly the epoch's estimated cycles, so all tiles of an epoch
    // run for the same length.
    EXPECT_EQ(exchange::plan_event_cycles(program), epoch.cost.estimated_cycles);
  }
}

// TileRows must act like std::map keyed by tile: a brace list keeps the first duplicate, a hint
// never breaks ordering, operator[] inserts or overwrites, and at throws on a missing key.
TEST(TileRows, KeepsOneRowPerTileInTileOrderAsAMapDoes) {
  using Words = std::vector<std::uint32_t>;
  TileRows rows = {{5, Words{5}}, {2, Words{2}}, {5, Words{6}}};  // the first row of a tile is kept
  rows.emplace_hint(rows.end(), 9, Words{9});
  rows.emplace_hint(rows.end(), 1, Words{1});  // out of order: placed by tile all the same
  // Tile 2 already has a row, so emplace returns false and leaves {2} in place.
  EXPECT_FALSE(rows.emplace(2, Words{7}).second);
  rows[7] = Words{7};
  // operator[] on an existing key replaces tile 9's row {9} with {10}.
  rows[9] = Words{10};

  std::map<std::uint16_t, Words> expected = {{1, {1}}, {2, {2}}, {5, {5}}, {7, {7}}, {9, {10}}};
  std::map<std::uint16_t, Words> read;
  std::vector<std::uint16_t> order;
  for (const auto& [tile, row] : rows) {
    // get() yields the row's words as a vector, so the rows can be compared with a plain map.
    read.emplace(tile, row.get());
    order.push_back(tile);
  }
  EXPECT_EQ(read, expected);
  EXPECT_TRUE(std::ranges::is_sorted(order));
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.at(5), Words{5});
  EXPECT_TRUE(rows.contains(7));
  EXPECT_EQ(rows.find(3), rows.end());
  EXPECT_THROW((void)rows.at(3), std::out_of_range);

  rows.erase(rows.find(5));
  EXPECT_FALSE(rows.contains(5));
  EXPECT_EQ(rows.size(), 4u);
  // After erasing tile 5, four rows remain, so the container differs from an empty one.
  EXPECT_NE(rows, TileRows{});
}

TEST(ExchangeLowering, MergesOneSourceIntoAMulticastGroup) {
  // Transfers 0→1 and 0→2 share source and tensor, so they merge into one group with destinations
  // {1, 2}; 3→4 stays alone.
  const Schedule schedule =
      single_exchange({{0, 1, TensorId{0}, 64}, {0, 2, TensorId{0}, 64}, {3, 4, TensorId{1}, 128}});
  auto lowered = lower_exchanges(schedule, k318());
  ASSERT_THAT(lowered, Succeeds());
  ASSERT_EQ(lowered->size(), 1u);
  expect_epoch_invariants((*lowered)[0], 3);
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];
  ASSERT_EQ(epoch.groups.size(), 2u);
  EXPECT_EQ(epoch.groups[0].destination_tiles, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(epoch.groups[1].destination_tiles, (std::vector<std::uint16_t>{4}));
  EXPECT_EQ(epoch.groups[0].addressing, ExchangeAddressing::Absolute);
  // Payload counts a multicast once: 64 bytes is 16 words for the merged group plus 128 bytes,
  // which is 32 words, giving 48.
  EXPECT_EQ(epoch.cost.payload_words, 48u);
  std::vector<std::uint16_t> tiles;
  for (const auto& [tile, program] : epoch.tile_rows) tiles.push_back(tile);
  // Only tiles that send or receive get rows, listed in tile order.
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
  // Tile 15 takes no part, yet row_for still returns a nine-word program for it.
  EXPECT_EQ(epoch.row_for(15), words({0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0}));
  // For a tile that has a row, row_for returns the stored row.
  EXPECT_EQ(epoch.row_for(3), epoch.tile_rows.at(3));
}

// An epoch's rows live in one block of storage, and a row kept alone outlives the lowered
// exchanges and every other row.
TEST(ExchangeLowering, AnEpochsRowsShareOneBlock) {
  const Schedule schedule =
      single_exchange({{0, 1, TensorId{0}, 64}, {0, 2, TensorId{0}, 64}, {3, 4, TensorId{1}, 128}});
  auto lowered = lower_exchanges(schedule, k318());
  ASSERT_THAT(lowered, Succeeds());
  const TileRows& rows = (*lowered)[0].epochs.at(0).tile_rows;
  ASSERT_EQ(rows.size(), 5u);
  // storage() exposes the owner of the row's words; owner_before is the standard shared-ownership
  // order.
  const auto& first = rows.begin()->second.storage();
  for (const auto& [tile, row] : rows) {
    // Two owners where neither orders before the other share one control block, so every row
    // points into the same block.
    EXPECT_FALSE(first.owner_before(row.storage()) || row.storage().owner_before(first)) << "tile " << tile;
  }

  // The plain vector is an independent copy to compare against once everything else is gone.
  const std::vector<std::uint32_t> expected = rows.at(4);
  const TileRows::mapped_type kept = rows.at(4);
  // Destroying the lowered result frees every other row; kept must still read the same words, so a
  // kept row holds the block alive.
  lowered = {};
  EXPECT_EQ(kept, expected);
}

TEST(ExchangeLowering, SingleTransferIsAPatchedPointToPointPlan) {
  // One transfer yields one group whose sender and single receiver rows are checked word for word.
  const Schedule schedule = single_exchange({{0, 1, TensorId{0}, 64}});
  auto lowered = lower_exchanges(schedule, k318());
  ASSERT_THAT(lowered, Succeeds());
  const LoweredExchangeGroup& group = (*lowered)[0].epochs[0].groups.at(0);
  EXPECT_EQ(group.sender, (Row{0x41800003, 0x40A0008B, 0x79EC4001, 0x43A00000, 0, 0, 0, 0, 0}));
  ASSERT_EQ(group.receivers.size(), 1u);
  EXPECT_EQ(group.receivers[0], (Row{0x41800003, 0x641C0000, 0x6403C640, 0x61194800, 0x40A00014, 0x43A00000, 0, 0, 0}));
  // 64 bytes is 16 words.
  EXPECT_EQ((*lowered)[0].cost.payload_words, 16u);
}

// Group 1→2 touches both busy tiles, so it has the largest degree, is coloured first and runs
// in the first slot; the other two share the second slot.
TEST(ExchangeLowering, ColoursByDegreeAndSharesOneTimeline) {
  // The tile sets are {0,1}, {2,3} and {1,2}; only the last meets both others, so it has degree 2
  // while the others have 1.
  const Schedule schedule =
      single_exchange({{0, 1, TensorId{0}, 64}, {2, 3, TensorId{1}, 64}, {1, 2, TensorId{2}, 64}});
  auto lowered = lower_exchanges(schedule, k318());
  ASSERT_THAT(lowered, Succeeds());
  expect_epoch_invariants((*lowered)[0], 3);
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];
  ASSERT_EQ(epoch.groups.size(), 3u);
  // Within a slot the groups keep first-transfer order, so 0→1 comes before 2→3.
  EXPECT_EQ(epoch.groups[0].source_tile, 1);
  EXPECT_EQ(epoch.groups[1].source_tile, 0);
  EXPECT_EQ(epoch.groups[2].source_tile, 2);
  EXPECT_EQ(epoch.slots, 2u);
  // The later slot's rows start with the shift that places them after the first slot.
  EXPECT_EQ(epoch.groups[1].sender[1] & 0xFFF80000u, 0x40A00000u);
}

TEST(ExchangeLowering, RelaySendsFromTheCopyDeliveredInThePhase) {
  // Tile 3 sends its home copy of x to tile 1, and tile 1 sends x back to tile 3 in the same
  // phase, so the second send depends on the first.
  Schedule schedule;
  schedule.tile_count = 8;
  const TensorId x{5};
  // Tile 3 holds x twice: at home at 0x62000 and in staging at 0x53000, the place where the
  // relayed copy lands.
  schedule.allocations = {home(5, 3), staging(5, 1, 0, 0x52000), staging(5, 3, 0, 0x53000)};
  schedule.phases.push_back(Phase::Exchange{{{3, 1, x, 256}, {1, 3, x, 256}}});
  auto lowered = lower_exchanges(schedule, k318());
  ASSERT_THAT(lowered, Succeeds());
  expect_epoch_invariants((*lowered)[0], 2);
  const LoweredExchangeEpoch& epoch = (*lowered)[0].epochs[0];
  ASSERT_EQ(epoch.groups.size(), 2u);
  EXPECT_EQ(epoch.groups[0].source_tile, 3);
  EXPECT_EQ(epoch.groups[1].source_tile, 1);
  // The relay reads tile 1's same-phase staging buffer: base word 0x52000 / 4 in its send word.
  const auto send = std::find_if(epoch.groups[1].sender.begin(), epoch.groups[1].sender.end(),
                                 [](std::uint32_t word) { return (word & 0xF8000000u) == 0x78000000u; });
  ASSERT_NE(send, epoch.groups[1].sender.end());
  // Bits 3 to 20 of that word hold a word address; 0x52000 / 4 is 0x14800.
  EXPECT_EQ((*send >> 3) & 0x3FFFFu, 0x52000u / 4);
}

TEST(ExchangeLowering, ReportsDependencyCycles) {
  Schedule schedule;
  schedule.tile_count = 8;
  // No tile has a home copy, so each send reads a staging buffer that no transfer in the phase
  // fills.
  schedule.allocations = {staging(1, 2, 0), staging(1, 4, 0, 0x53000), staging(2, 4, 0, 0x54000),
                          staging(2, 2, 0, 0x55000)};
  schedule.phases.push_back(Phase::Exchange{{{2, 4, TensorId{1}, 64}, {4, 2, TensorId{2}, 64}}});
  // The message names both unresolved sources, in the order it reports them.
  EXPECT_THAT(lower_exchanges(schedule, k318()),
              FailsWith("invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: "
                        "tensor 2 on tile 4, tensor 1 on tile 2"));
}

TEST(ExchangeLowering, ForwardsAnEarlierPhasesCopy) {
  Schedule schedule;
  schedule.tile_count = 4;
  // Tile 1's staging copy lasts until phase 2, so phase 1 may send from it.
  schedule.allocations = {home(0, 0), staging(0, 1, 0, 0x52000, 2), staging(0, 2, 1, 0x53000)};
  schedule.phases.push_back(Phase::Exchange{{{0, 1, TensorId{0}, 64}}});
  schedule.phases.push_back(Phase::Exchange{{{1, 2, TensorId{0}, 64}}});
  auto lowered = lower_exchanges(schedule, k318());
  ASSERT_THAT(lowered, Succeeds());
  ASSERT_EQ(lowered->size(), 2u);
  expect_epoch_invariants((*lowered)[0], 1);
  expect_epoch_invariants((*lowered)[1], 1);
  const LoweredExchangeEpoch& second = (*lowered)[1].epochs[0];
  // Tile 1 is a sender in the second phase, so it has a row there.
  EXPECT_TRUE(second.tile_rows.contains(1));
  // Here the send word is the sender's third word, and its address field points at tile 1's
  // staging buffer from phase 0.
  EXPECT_EQ((second.groups[0].sender[2] >> 3) & 0x3FFFFu, 0x52000u / 4);
}

TEST(ExchangeLowering, LargeRegularPatternsLowerIntoOneEpoch) {
  std::vector<Transfer> pairs;
  // 736 disjoint pairs 2a→2a+1 cover all 1472 tiles with 4-byte tensors.
  for (std::uint16_t a = 0; a < 736; ++a) {
    pairs.push_back({static_cast<std::uint16_t>(2 * a), static_cast<std::uint16_t>(2 * a + 1), TensorId{a}, 4});
  }
  std::vector<Transfer> ring;
  // A ring of 16 tiles, each sending its own tensor to the next.
  for (std::uint16_t a = 0; a < 16; ++a) ring.push_back({a, static_cast<std::uint16_t>((a + 1) % 16), TensorId{a}, 64});
  std::vector<Transfer> all_to_all;
  for (std::uint16_t a = 0; a < 8; ++a) {
    for (std::uint16_t b = 0; b < 8; ++b) {
      // Each tile a sends tensor a to the seven others, which merge into 8 groups of seven
      // destinations.
      if (a != b) all_to_all.push_back({a, b, TensorId{a}, 64});
    }
  }
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::size_t groups;
  };
  const Case cases[] = {{"pairs", pairs, 736}, {"ring", ring, 16}, {"all to all", all_to_all, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tile count is passed as 1472, since the default 64 would make pairs reach beyond the
    // schedule's tiles.
    auto lowered = lower_exchanges(single_exchange(c.transfers, 1472), k318());
    ASSERT_THAT(lowered, Succeeds());
    expect_epoch_invariants((*lowered)[0], c.transfers.size());
    EXPECT_EQ((*lowered)[0].epochs[0].groups.size(), c.groups);
  }
}

TEST(ExchangeLowering, RandomGroupsLowerDeterministically) {
  // A fixed seed makes every round repeat run to run.
  std::mt19937 random(1234);
  // Word counts just below, at and above 16 and 64, plus 127 and 256, each multiplied by 4 into
  // bytes.
  const std::uint32_t sizes[] = {1, 2, 15, 16, 17, 63, 64, 65, 127, 256};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<Transfer> transfers;
    for (std::size_t group = 0; group < 24; ++group) {
      const auto source = static_cast<std::uint16_t>(random() % 64);
      const std::uint32_t bytes = 4 * sizes[random() % std::size(sizes)];
      std::set<std::uint16_t> destinations;
      const std::size_t wanted = 1 + random() % 4;
      // The destination set excludes the source and ends with 1 to 4 distinct tiles.
      while (destinations.size() < wanted) {
        const auto destination = static_cast<std::uint16_t>(random() % 64);
        if (destination != source) destinations.insert(destination);
      }
      for (std::uint16_t destination : destinations) transfers.push_back({source, destination, TensorId{group}, bytes});
    }
    const Schedule schedule = single_exchange(transfers);
    auto first = lower_exchanges(schedule, k318());
    ASSERT_THAT(first, Succeeds());
    // A second lowering of the same schedule must compare equal to the first.
    EXPECT_EQ(lower_exchanges(schedule, k318()), first);
    expect_epoch_invariants((*first)[0], transfers.size());
  }
}

// Saturation-degree colouring as the rule reads, scanning every uncoloured group at each step;
// returns the groups (by first-transfer order) in the order the epoch should list them.
std::vector<std::pair<std::uint16_t, std::size_t>> reference_group_order(const std::vector<Transfer>& transfers) {
  struct Group {
    std::uint16_t source;
    std::size_t tensor;
    std::set<std::uint16_t> tiles;
  };
  std::vector<Group> groups;
  for (const Transfer& t : transfers) {
    auto found = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& g) { return g.source == t.source_tile && g.tensor == t.tensor.value; });
    if (found == groups.end())
      found = groups.insert(groups.end(), Group{t.source_tile, t.tensor.value, {t.source_tile}});
    found->tiles.insert(t.destination_tile);
  }
  const std::size_t n = groups.size();
  std::vector<std::vector<std::size_t>> neighbours(n);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      const bool share = std::any_of(groups[a].tiles.begin(), groups[a].tiles.end(),
                                     [&](std::uint16_t tile) { return groups[b].tiles.contains(tile); });
      // Every group shares tiles with itself, so a != b keeps it out of its own neighbour list.
      if (a != b && share) neighbours[a].push_back(b);
    }
  }
  std::vector<int> colour(n, -1);
  for (std::size_t step = 0; step < n; ++step) {
    using Key = std::tuple<std::size_t, std::size_t, std::uint16_t, std::size_t, std::size_t>;
    std::optional<Key> best;
    for (std::size_t g = 0; g < n; ++g) {
      if (colour[g] >= 0) continue;
      std::set<int> seen;
      for (std::size_t other : neighbours[g]) {
        if (colour[other] >= 0) seen.insert(colour[other]);
      }
      const Key key{seen.size(), neighbours[g].size(), groups[g].source, groups[g].tensor, g};
      if (!best || key > *best) best = key;
    }
    // Each step has at least one uncoloured group, so best is always set here.
    const std::size_t chosen = std::get<4>(*best);
    std::set<int> taken;
    // Uncoloured neighbours add -1, which never blocks the search that starts at 0.
    for (std::size_t other : neighbours[chosen]) taken.insert(colour[other]);
    int smallest = 0;
    while (taken.contains(smallest)) ++smallest;
    colour[chosen] = smallest;
  }
  std::vector<std::size_t> order(n);
  for (std::size_t g = 0; g < n; ++g) order[g] = g;
  // stable_sort keeps first-transfer order among groups of equal colour, which is the order the
  // epoch must list.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return colour[a] < colour[b]; });
  std::vector<std::pair<std::uint16_t, std::size_t>> listed;
  for (std::size_t g : order) listed.emplace_back(groups[g].source, groups[g].tensor);
  return listed;
}

TEST(ExchangeLowering, ColouringMatchesTheRuleOnRandomPhases) {
  std::mt19937 random(77);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Denser rounds share fewer tiles among more groups, so saturations climb higher.
    const auto tiles = static_cast<std::uint16_t>(12 + 8 * (round % 4));
    std::vector<Transfer> transfers;
    for (std::size_t group = 0; group < 40; ++group) {
      // The 40 groups, each with 1 to 3 destinations, spread over 12, 20, 28 or 36 tiles.
      const auto source = static_cast<std::uint16_t>(random() % tiles);
      std::set<std::uint16_t> destinations;
      const std::size_t wanted = 1 + random() % 3;
      while (destinations.size() < wanted) {
        const auto destination = static_cast<std::uint16_t>(random() % tiles);
        if (destination != source) destinations.insert(destination);
      }
      for (std::uint16_t destination : destinations) transfers.push_back({source, destination, TensorId{group}, 4});
    }
    auto lowered = lower_exchanges(single_exchange(transfers), k318());
    ASSERT_THAT(lowered, Succeeds());
    std::vector<std::pair<std::uint16_t, std::size_t>> listed;
    for (const LoweredExchangeGroup& group : (*lowered)[0].epochs[0].groups) {
      listed.emplace_back(group.source_tile, group.tensor.value);
    }
    EXPECT_EQ(listed, reference_group_order(transfers));
  }
}

// The colouring has no upper bound: a hub sending one-word tensors to k tiles needs k slots, and
// dense phases over a few tiles climb far past 64 colours in an order the rule fixes.
TEST(ExchangeLowering, ColouringHasNoUpperBound) {
  // Every group includes tile 0, so all of them conflict pairwise and need one slot each: 64, 65
  // and 300.
  for (const std::size_t sends : {64, 65, 300}) {
    SCOPED_TRACE(sends);
    std::vector<Transfer> transfers;
    for (std::size_t i = 0; i < sends; ++i) transfers.push_back({0, static_cast<std::uint16_t>(i + 1), TensorId{i}, 4});
    // 512 tiles leave room for destination tile 300.
    auto lowered = lower_exchanges(single_exchange(transfers, 512), k318());
    ASSERT_THAT(lowered, Succeeds());
    expect_epoch_invariants((*lowered)[0], sends);
    EXPECT_EQ((*lowered)[0].epochs[0].slots, sends);
  }
  std::mt19937 random(5);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const auto tiles = static_cast<std::uint16_t>(5 + round);
    std::vector<Transfer> transfers;
    for (std::size_t group = 0; group < 240; ++group) {
      const auto source = static_cast<std::uint16_t>(random() % tiles);
      // Adding 1 to tiles-1 and wrapping never lands back on the source.
      const auto destination = static_cast<std::uint16_t>((source + 1 + random() % (tiles - 1)) % tiles);
      transfers.push_back({source, destination, TensorId{group}, 4});
    }
    Schedule schedule;
    schedule.tile_count = tiles;
    for (const Transfer& t : transfers) {
      // Each tensor gets its own 4-byte home and staging word at 4 × tensor past the base, so
      // tensor 10 sits at 0x62028 and 0x52028 and no two tensors share bytes on a tile.
      schedule.allocations.push_back(
          home(t.tensor.value, t.source_tile, HOME + 4 * static_cast<std::uint32_t>(t.tensor.value), 4));
      schedule.allocations.push_back(staging(t.tensor.value, t.destination_tile, 0,
                                             STAGING + 4 * static_cast<std::uint32_t>(t.tensor.value), 0, 4));
    }
    schedule.phases.push_back(Phase::Exchange{transfers});
    auto lowered = lower_exchanges(schedule, k318());
    ASSERT_THAT(lowered, Succeeds());
    // 240 groups over 5 to 8 tiles meet each other so often that the colours pass 64.
    EXPECT_GT((*lowered)[0].epochs[0].slots, 64u);
    std::vector<std::pair<std::uint16_t, std::size_t>> listed;
    for (const LoweredExchangeGroup& group : (*lowered)[0].epochs[0].groups) {
      listed.emplace_back(group.source_tile, group.tensor.value);
    }
    EXPECT_EQ(listed, reference_group_order(transfers));
  }
}

TEST(ExchangeLowering, CompiledEncoderLowers) {
  // The encoder graph compiled with default options gives a real schedule.
  auto schedule = compile(encoder_graph({}).value(), CompilerOptions{});
  ASSERT_THAT(schedule, Succeeds());
  // The capture records the log events raised while lowering.
  log::Capture capture;
  auto lowered = lower_exchanges(*schedule, k318());
  ASSERT_THAT(lowered, Succeeds());
  ASSERT_EQ(lowered->size(), 13u);
  // The first lowered exchange is schedule phase 1.
  EXPECT_EQ((*lowered)[0].phase, 1u);
  std::size_t groups = 0;
  for (const LoweredExchangePhase& phase : *lowered) {
    SCOPED_TRACE(phase.phase);
    // The expected transfer count comes from the schedule phase that the lowered entry names.
    expect_epoch_invariants(phase, schedule->phases[phase.phase].exchange()->transfers.size());
    groups += phase.epochs[0].groups.size();
  }
  // q's 120 transfers are the 16 slices of wq, each sent once to the 7 or 8 tiles that read it.
  EXPECT_EQ((*lowered)[0].epochs[0].groups.size(), 16u);
  const auto summary = capture.with_message("lowered exchange schedule");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(*summary[0].field("phases"), log::FieldValue(std::uint64_t{13}));
  EXPECT_EQ(*summary[0].field("launches"), log::FieldValue(std::uint64_t{13}));
  // One rows event per group over all phases, and one programs event per phase.
  EXPECT_EQ(capture.with_message("lowered multicast rows").size(), groups);
  EXPECT_EQ(capture.with_message("composed exchange programs").size(), 13u);
  // Both carry instruction words, so they are trace events, out of an info or debug sink's way.
  for (std::string_view message : {"lowered multicast rows", "composed exchange programs"}) {
    for (const log::RecordedEvent& event : capture.with_message(message)) EXPECT_EQ(event.level, log::Level::Trace);
  }
}

TEST(ExchangeLowering, EmptyAndComputePhasesYieldNoEpochs) {
  Schedule schedule;
  schedule.tile_count = 2;
  // A compute phase produces no entry at all.
  schedule.phases.push_back(Phase::Compute{OpId{0}, {}});
  schedule.phases.push_back(Phase::Exchange{{}});
  auto lowered = lower_exchanges(schedule, k318());
  ASSERT_THAT(lowered, Succeeds());
  ASSERT_EQ(lowered->size(), 1u);
  // The empty exchange still yields an entry for phase 1, but with no epochs and a
  // value-initialised cost.
  EXPECT_EQ((*lowered)[0], (LoweredExchangePhase{1, {}, {}}));
}

TEST(ExchangeLowering, Errors) {
  // Each schedule below differs from a passing one in a single way; this one has one tile too many
  // for the topology.
  Schedule too_wide = single_exchange({{0, 1, TensorId{0}, 64}}, 1473);
  // 6 bytes is not a whole number of 4-byte words.
  Schedule odd_size = single_exchange({{0, 1, TensorId{0}, 6}});
  Schedule no_staging = single_exchange({{0, 1, TensorId{0}, 64}});
  // The allocations are pushed home first and staging second, so pop_back removes the staging.
  no_staging.allocations.pop_back();
  Schedule no_source = single_exchange({{0, 1, TensorId{0}, 64}});
  // Erasing the first allocation removes the home, leaving the send with no source.
  no_source.allocations.erase(no_source.allocations.begin());
  // Deduplication gives tile 1 one staging allocation for tensor 0, which two sends then target.
  Schedule duplicate = single_exchange({{0, 1, TensorId{0}, 64}, {2, 1, TensorId{0}, 64}});
  Schedule beyond = single_exchange({{0, 9, TensorId{0}, 64}}, 8);
  // 4 × 4149 bytes is 4149 words, one past the limit of 4148.
  Schedule oversized = single_exchange({{0, 1, TensorId{0}, 4 * 4149}});
  Schedule outside_window = single_exchange({{0, 1, TensorId{0}, 64}});
  outside_window.allocations.back().address = 0x60000;
  Schedule small_staging = single_exchange({{0, 1, TensorId{0}, 64}});
  // 32 bytes cannot hold the 64 it receives.
  small_staging.allocations.back().size = 32;
  // Two tensors received by tile 1 at the same fixed address would overwrite each other.
  Schedule shared_staging = single_exchange({{0, 1, TensorId{0}, 64}, {2, 1, TensorId{1}, 64}});
  for (Allocation& allocation : shared_staging.allocations) {
    // Both staging copies move to STAGING + 32, so their bytes overlap.
    if (allocation.kind.staging() != nullptr) allocation.address = STAGING + 32;
  }

  struct Case {
    const char* name;
    const Schedule& schedule;
    std::string error;
  };
  // Each message begins with its category: invalid graph, SRAM allocation failed, or exchange
  // lowering failed.
  const Case cases[] = {
      {"too few tiles", too_wide, "invalid graph: exchange topology has too few tiles"},
      {"odd size", odd_size, "invalid graph: tensor 0 exchange size is not whole words"},
      {"no staging", no_staging, "SRAM allocation failed: missing staging allocation for tensor 0 on tile 1"},
      {"no source", no_source,
       "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: tensor 0 on tile 0"},
      {"duplicate", duplicate, "invalid graph: multiple sends target one tensor region in an epoch"},
      {"tile beyond schedule", beyond, "invalid graph: exchange transfer tile 9 exceeds tile count 8"},
      {"oversized", oversized, "exchange lowering failed: exchange count 4149 is outside 1..=4148"},
      {"outside window", outside_window, "exchange lowering failed: tile address 0x60000 is not encodable"},
      {"small staging", small_staging,
       "SRAM allocation failed: staging allocation for tensor 0 on tile 1 is smaller than the 64 bytes it receives"},
      {"shared staging", shared_staging,
       "SRAM allocation failed: exchange phase 0 receives tensors 0 and 1 into overlapping bytes on tile 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(lower_exchanges(c.schedule, k318()), FailsWith(c.error));
  }
}

}  // namespace
}  // namespace vek::compiler
