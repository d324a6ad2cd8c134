// Loaders and readers size their buffers by the caller's shapes and placements: each is checked
// before anything is allocated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "expected_matchers.hpp"
#include "vek/sim.hpp"

namespace vek::sim {
namespace {

using compiler::BlockPlacement;
using compiler::TensorId;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// A 4 × 4 matrix in two 4 × 2 blocks on tiles 0 and 1.
std::vector<BlockPlacement> two_blocks() {
  return {{TensorId{0}, 0, 0xa0000, 0, 0, 0, 4, 0, 2}, {TensorId{1}, 1, 0xa0000, 0, 1, 0, 4, 2, 2}};
}

TEST(Layouts, ReadersRefuseShapesBeyondTheirPlacementsBeforeAllocating) {
  Machine machine(2);
  const Matrix values{4, 4, std::vector<float>(16, 1.5f)};
  ASSERT_THAT(load_blocks(machine, two_blocks(), values, ElementFormat::F32), Succeeds());
  const auto read = read_blocks(machine, two_blocks(), 4, 4, ElementFormat::F32);
  ASSERT_THAT(read, Succeeds());
  EXPECT_EQ(*read, values);

  // 60000 × 60000 floats would be 14 GB for the 16 values the blocks hold.
  EXPECT_THAT(read_blocks(machine, two_blocks(), 60000, 60000, ElementFormat::F32),
              FailsWith("simulation failed: a 60000 × 60000 matrix reaches beyond the 4 × 4 its placements hold"));
  EXPECT_THAT(read_row_shards(machine, {}, 1, 1, ElementFormat::F16),
              FailsWith("simulation failed: a 1 × 1 matrix reaches beyond the 0 × 0 its placements hold"));
}

TEST(Layouts, BlocksBeyondTheTileSramAreRefusedBeforeTheirBufferIsMade) {
  Machine machine(1);
  // 65535 × 65535 F32 elements: 16 GiB, far more than any tile holds.
  const std::vector<BlockPlacement> huge = {{TensorId{3}, 0, 0xa0000, 0, 0, 0, 65535, 0, 65535}};
  EXPECT_THAT(read_blocks(machine, huge, 65535, 65535, ElementFormat::F32),
              FailsWith("simulation failed: tensor 3 on tile 0: 65535 × 65535 elements at 0xa0000 leave the tile's "
                        "SRAM (0xe8000 bytes)"));
}

}  // namespace
}  // namespace vek::sim
