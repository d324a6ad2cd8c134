/*
 * Checks the k318 board's logical-to-physical tile map: all 1472 logical tiles land on distinct
 * physical tiles below 1472, `Topology::physical` agrees with `k318_logical_to_physical`, chosen
 * tiles land where the table puts them, and indices past the board fail with a `Tile` error
 * carrying the index.
 */
#include "vek/exchange/topology.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "exchange_matchers.hpp"
#include "expected_matchers.hpp"

namespace vek::exchange {
namespace {

using ::testing::Each;
using testing::FailsWithError;
using vek::testing::Succeeds;

TEST(K318Topology, MapsLogicalTilesOneToOneOntoThePhysicalTiles) {
  const Topology board = Topology::k318();
  ASSERT_EQ(board.tile_count(), 1472u);
  // After all 1472 logical tiles, a count of one on every physical tile proves the map is a
  // bijection, with no tile missed or hit twice.
  std::vector<int> times_seen(1472, 0);
  for (std::uint16_t logical = 0; logical < 1472; ++logical) {
    const auto physical = board.physical(logical);
    ASSERT_THAT(physical, Succeeds());
    // Asserted before the count is indexed, so an out-of-range result stops the test instead of
    // writing past the vector.
    ASSERT_LT(*physical, 1472) << "logical " << logical;
    EXPECT_EQ(*physical, k318_logical_to_physical(logical));
    ++times_seen[*physical];
  }
  EXPECT_THAT(times_seen, Each(1));
}

TEST(K318Topology, SnakesThroughTheBoard) {
  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  const Case cases[] = {
      // Consecutive pairs fill consecutive rows of column 0.
      {0, 0}, {1, 2}, {2, 64}, {3, 66}, {4, 128}, {5, 130}, {6, 192}, {7, 194}, {8, 256}, {9, 258}, {10, 320},
      {11, 322}, {12, 384}, {13, 386}, {14, 448}, {15, 450},
      // Block 0 ends on row 22; block 1 starts on row 22 of the odd column and climbs.
      {44, 1408}, {45, 1410}, {46, 1409}, {47, 1411}, {90, 1}, {91, 3}, {92, 4},
      // The last block ends at the top of the last column.
      {1470, 61}, {1471, 63},
  };
  const Topology board = Topology::k318();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "logical " << c.logical);
    EXPECT_EQ(k318_logical_to_physical(c.logical), c.physical);
    const auto physical = board.physical(c.logical);
    ASSERT_THAT(physical, Succeeds());
    EXPECT_EQ(*physical, c.physical);
  }
}

TEST(K318Topology, PhysicalRejectsTilesBeyondTheBoard) {
  const Topology board = Topology::k318();
  // 1472 is the first index past the board and 65535 the largest a uint16_t holds; each must come
  // back inside the error.
  EXPECT_THAT(board.physical(1472), FailsWithError(ExchangeError::Tile{1472}));
  EXPECT_THAT(board.physical(65535), FailsWithError(ExchangeError::Tile{65535}));
}

}  // namespace
}  // namespace vek::exchange
