// Planner schedules run on the simulator and compared with plain host mathematics.
#include <gtest/gtest.h>

#include "host_math.hpp"
#include "support/schedule_checks.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/sim.hpp"

namespace vek::sim {
namespace {

using compiler::BlockedGemmConfig;
using compiler::GemmDataType;
using testing::deterministic_matrix;
using testing::max_abs_error;
using testing::multiply;

const exchange::Topology& board() {
  static const exchange::Topology topology = exchange::Topology::k318();
  return topology;
}

struct GemmCase {
  const char* name;
  std::uint16_t rows, inner, columns, row_block, tiles;
  GemmDataType type;
  bool metadata;
  double tolerance;
};

TEST(GemmNumerics, PlannedProductsMatchHostMultiply) {
  const GemmCase kTests[] = {
      {"f32 one wave", 64, 64, 128, 32, 16, GemmDataType::F32{}, true, 1e-4},
      {"f32 several waves, shapes from sizes", 48, 96, 128, 12, 3, GemmDataType::F32{}, false, 1e-4},
      {"f16 uneven shards", 25, 64, 64, 13, 8, GemmDataType::F16{}, true, 0.05},
      {"f16 two tiles", 24, 32, 64, 24, 2, GemmDataType::F16{}, false, 0.05},
  };
  for (const GemmCase& test : kTests) {
    SCOPED_TRACE(test.name);
    BlockedGemmConfig config{.rows = test.rows, .inner_dimension = test.inner, .columns = test.columns,
                             .block_dimension = 64, .inner_block_dimension = 32, .row_block_dimension = test.row_block,
                             .tile_count = test.tiles, .data_base = 0xa0000, .data_limit = 0xe8000,
                             .data_type = test.type, .retain_profile_metadata = test.metadata};
    auto plan = compiler::plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_TRUE(compiler::testing::IsWellFormed(plan->schedule));
    const ElementFormat format = test.type.element_bytes() == 4 ? ElementFormat::F32 : ElementFormat::F16;
    const Matrix left = deterministic_matrix(test.rows, test.inner, 1, 1.0f, format);
    const Matrix right = deterministic_matrix(test.inner, test.columns, 2, 1.0f, format);
    Machine machine(plan->schedule.tile_count);
    ASSERT_TRUE(load_blocks(machine, plan->left, left, format).has_value());
    ASSERT_TRUE(load_blocks(machine, plan->right, right, format).has_value());
    auto report = simulate(machine, plan->schedule, board());
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_TRUE(report->data_flow.empty()) << *report;
    auto product = read_blocks(machine, plan->output, test.rows, test.columns, format);
    ASSERT_TRUE(product.has_value()) << product.error();
    EXPECT_LE(max_abs_error(*product, multiply(left, right)), test.tolerance);
  }
}

}  // namespace
}  // namespace vek::sim
