/*
 * Tests for AllocationIndex, which chains a schedule's allocations by tensor and tile and picks
 * which allocation a step reads from or sends from. Each test builds an index over a short fixed
 * list of 64-byte allocations. It then checks the `at` chains by their positions in that list, and
 * `home_address`, `compute_input_address` and `exchange_source` at chosen tiles and phases. Two
 * helpers build the allocations: homes held from phase 0 to LIVE_TO_END, and staging copies whose
 * kind records the phase they arrive in. An index is only read after it is built, so one index
 * serves every case of a test.
 */
#include "vek/compiler/allocation_index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "expected_matchers.hpp"

namespace vek::compiler {
namespace {

using vek::testing::FailsWith;

Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address) {
  return Allocation{TensorId{tensor}, tile, address, 64, 0, LIVE_TO_END, AllocationKind::Home{}};
}

// The ExchangeStaging kind takes the same `from` as the live range, so in these tests a copy's
// arrival phase and its first live phase always agree.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::size_t from, std::size_t until) {
  return Allocation{TensorId{tensor}, tile, address, 64, from, until, AllocationKind::ExchangeStaging{from}};
}

// Flattens a chain into the list positions its iterator visits, in visiting order, so expectations
// can name allocations by their index in the input vector.
std::vector<std::size_t> positions(const AllocationCandidates& candidates) {
  std::vector<std::size_t> found;
  for (auto it = candidates.begin(); it != candidates.end(); ++it) found.push_back(it.position());
  return found;
}

// Positions 0 and 2 both hold tensor 0 on tile 0, and position 1, on tile 1, lies between them;
// the chain must skip it and keep list order.
TEST(AllocationIndex, ChainsEachLocationInScheduleOrder) {
  const std::vector<Allocation> allocations = {home(0, 0, 0x60000), staging(0, 1, 0x50000, 0, 1),
                                               staging(0, 0, 0x50100, 0, 1), home(1, 0, 0x61000)};
  const AllocationIndex index(allocations);
  EXPECT_EQ(positions(index.at(TensorId{0}, 0)), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(positions(index.at(TensorId{0}, 1)), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(index.at(TensorId{1}, 1).empty());

  // A copy of a range, or of an iterator, walks on independently.
  const AllocationCandidates chain = index.at(TensorId{0}, 0);
  auto first = chain.begin();
  // Advancing the copy must leave `first` on position 0 (0x60000) while `second` reaches position
  // 2 (0x50100).
  auto second = first;
  ++second;
  EXPECT_EQ(first->address, 0x60000u);
  EXPECT_EQ(second->address, 0x50100u);
}

TEST(AllocationIndex, KeepsTensorNumbersOfEveryWidthApart) {
  // Numbers from 2^48 up no longer pack with a tile into one word; they must still chain apart
  // from the small numbers whose packed keys they would otherwise collide with.
  constexpr std::size_t WIDE = std::size_t{1} << 48;
  const std::vector<Allocation> allocations = {home(WIDE + 1, 0, 0x60000), home(1, 0, 0x61000),
                                               staging(WIDE + 1, 0, 0x50000, 0, 1), home(WIDE, 1, 0x62000),
                                               home(0, 1, 0x63000)};
  const AllocationIndex index(allocations);
  EXPECT_EQ(positions(index.at(TensorId{WIDE + 1}, 0)), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(positions(index.at(TensorId{1}, 0)), (std::vector<std::size_t>{1}));
  EXPECT_EQ(index.home_address(TensorId{WIDE}, 1), 0x62000u);
  EXPECT_EQ(index.home_address(TensorId{0}, 1), 0x63000u);
  // WIDE has allocations only on tile 1, so tile 0 must come back empty and not fall into the
  // chain of WIDE + 1 or of 0.
  EXPECT_TRUE(index.at(TensorId{WIDE}, 0).empty());
}

TEST(AllocationIndex, FindsNothingOutsideOrBetweenTheTensorsItHolds) {
  // Tensors 10 and 14, held on tiles 3 and 1 out of order; every other lookup comes back empty.
  const std::vector<Allocation> allocations = {home(14, 3, 0x60000), home(10, 3, 0x61000), home(14, 1, 0x62000),
                                               staging(14, 3, 0x50000, 0, 1)};
  const AllocationIndex index(allocations);
  EXPECT_EQ(positions(index.at(TensorId{14}, 3)), (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(positions(index.at(TensorId{14}, 1)), (std::vector<std::size_t>{2}));
  struct Case {
    std::size_t tensor;
    std::uint16_t tile;
  };
  // Tensors 9, 12 and 15 lie just below, between and just above the held tensors on tile 3, and
  // tensor 0 lies far below. The other cases pair a held tensor with a tile where it has nothing.
  for (const Case c : {Case{0, 3}, Case{9, 3}, Case{12, 3}, Case{15, 3}, Case{10, 1}, Case{14, 2}, Case{14, 0}}) {
    SCOPED_TRACE(::testing::Message() << "tensor " << c.tensor << " tile " << c.tile);
    EXPECT_TRUE(index.at(TensorId{c.tensor}, c.tile).empty());
  }
  // An index over no allocations answers every lookup with an empty chain.
  EXPECT_TRUE(AllocationIndex(std::span<const Allocation>{}).at(TensorId{0}, 0).empty());
}

TEST(AllocationIndex, IndexesOnlyTheTensorsAskedFor) {
  // Tensors 5, 7 and 2^48 on two tiles; the narrow index holds 7 and 2^48 (asked for twice, and
  // with a tensor no allocation holds) and answers for them exactly as the full index does.
  constexpr std::size_t WIDE = std::size_t{1} << 48;
  const std::vector<Allocation> allocations = {home(7, 1, 0x60000),          home(5, 1, 0x61000),
                                               staging(7, 1, 0x50000, 0, 1), home(WIDE, 0, 0x62000),
                                               home(7, 0, 0x63000),          staging(5, 0, 0x50100, 0, 1)};
  const AllocationIndex full(allocations);
  const std::vector<TensorId> asked = {TensorId{WIDE}, TensorId{7}, TensorId{9}, TensorId{7}};
  // `asked` names 7 twice and names 9, which no allocation holds; neither may change the chains
  // the narrow index gives for 7 and WIDE.
  const AllocationIndex narrow(allocations, asked);
  for (const std::size_t tensor : {std::size_t{7}, WIDE}) {
    for (const std::uint16_t tile : {std::uint16_t{0}, std::uint16_t{1}}) {
      SCOPED_TRACE(::testing::Message() << "tensor " << tensor << " tile " << tile);
      EXPECT_EQ(positions(narrow.at(TensorId{tensor}, tile)), positions(full.at(TensorId{tensor}, tile)));
    }
  }
  EXPECT_EQ(positions(narrow.at(TensorId{7}, 1)), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(narrow.home_address(TensorId{WIDE}, 0), 0x62000u);
  EXPECT_FALSE(full.at(TensorId{5}, 1).empty());
  // Tensor 5 is held on tile 1 but was not asked for, so only the full index finds it.
  EXPECT_TRUE(narrow.at(TensorId{5}, 1).empty());
  EXPECT_TRUE(narrow.at(TensorId{9}, 0).empty());
  // An empty ask list leaves the index empty, even for tensors the allocations hold.
  EXPECT_TRUE(AllocationIndex(allocations, std::vector<TensorId>{}).at(TensorId{7}, 1).empty());
}

// Of the two homes on tile 2, the one earlier in the list wins. Tile 3 holds only a staging copy,
// which is not a home, so the lookup fails and names the tensor and tile.
TEST(AllocationIndex, HomeAddressTakesTheFirstHome) {
  const std::vector<Allocation> allocations = {staging(5, 3, 0x50000, 0, 1), home(5, 2, 0x60000), home(5, 2, 0x61000)};
  const AllocationIndex index(allocations);
  EXPECT_EQ(index.home_address(TensorId{5}, 2), 0x60000u);
  EXPECT_THAT(index.home_address(TensorId{5}, 3),
              FailsWith("SRAM allocation failed: missing home allocation for tensor 5 on tile 3"));
}

// Both copies arrive in phase 1. Phase 1 still reads the home, phases 2 and 3 read the copy
// earlier in the list, and phase 4 falls back to the home. Tile 9 holds nothing, so that lookup
// fails with the missing-home error.
TEST(AllocationIndex, ComputeInputPrefersLiveStaging) {
  const std::vector<Allocation> allocations = {home(7, 2, 0x60000), staging(7, 2, 0x52000, 1, 3),
                                               staging(7, 2, 0x53000, 1, 3)};
  const AllocationIndex index(allocations);
  struct Case {
    std::size_t phase;
    std::uint32_t address;
  };
  for (const Case c : {Case{1, 0x60000}, Case{2, 0x52000}, Case{3, 0x52000}, Case{4, 0x60000}}) {
    SCOPED_TRACE(c.phase);
    EXPECT_EQ(index.compute_input_address(TensorId{7}, 2, c.phase), c.address);
  }
  EXPECT_THAT(index.compute_input_address(TensorId{7}, 9, 2),
              FailsWith("SRAM allocation failed: missing home allocation for tensor 7 on tile 9"));
}

// The copy arriving in phase 5 is not a source in phase 5 itself, which still gives the home.
// Tensor 4 has no home on tile 1, so its copy is the source in phase 2, its arrival phase. In
// phase 3 it has none, and tensor 3 has nothing on tile 2; both give nullptr, not an error.
TEST(AllocationIndex, ExchangeSourcePrefersAnEarlierLiveCopyThenHomeThenARelay) {
  // Tensor 3 on tile 1: a home, a copy received in phase 1 and live until 4, a copy received in phase 5.
  const std::vector<Allocation> allocations = {home(3, 1, 0x60000), staging(3, 1, 0x51000, 1, 4),
                                               staging(3, 1, 0x52000, 5, 6), staging(4, 1, 0x53000, 2, 3)};
  const AllocationIndex index(allocations);
  struct Case {
    std::size_t tensor;
    std::size_t phase;
    std::uint32_t address;
  };
  // The phase-1 copy is live in phases 2 and 3; otherwise the home; tensor 4 has only its relay copy.
  for (const Case c :
       {Case{3, 1, 0x60000}, Case{3, 2, 0x51000}, Case{3, 3, 0x51000}, Case{3, 5, 0x60000}, Case{4, 2, 0x53000}}) {
    SCOPED_TRACE(::testing::Message() << "tensor " << c.tensor << " phase " << c.phase);
    const Allocation* source = index.exchange_source(TensorId{c.tensor}, 1, c.phase);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->address, c.address);
  }
  EXPECT_EQ(index.exchange_source(TensorId{4}, 1, 3), nullptr);
  EXPECT_EQ(index.exchange_source(TensorId{3}, 2, 2), nullptr);
}

}  // namespace
}  // namespace vek::compiler
