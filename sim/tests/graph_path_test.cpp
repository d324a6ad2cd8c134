// Schedules from `compile` run on the simulator against the graph's mathematics on the host.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "support/schedule_checks.hpp"
#include "vek/compiler/compile.hpp"
#include "vek/compiler/encoder.hpp"
#include "vek/sim.hpp"

namespace vek::sim {
namespace {

using compiler::CompilerOptions;
using compiler::Graph;
using compiler::TensorId;

struct GraphRun {
  std::vector<float> simulated;
  std::vector<float> expected;
  RunReport report;
};

// Deterministic values for every leaf tensor; compiles, simulates and evaluates the graph.
GraphRun run_graph(const Graph& graph, std::uint16_t tiles) {
  GraphRun result;
  CompilerOptions options;
  options.tile_count = tiles;
  auto schedule = compiler::compile(graph, options);
  EXPECT_TRUE(schedule.has_value()) << schedule.error();
  if (!schedule) return result;
  EXPECT_TRUE(compiler::testing::IsWellFormed(*schedule));
  std::map<TensorId, std::vector<float>> leaves;
  Machine machine(schedule->tile_count);
  for (const compiler::Tensor& tensor : graph.tensors) {
    if (tensor.producer) continue;
    std::vector<float> values(tensor.elements());
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<float>(static_cast<int>((i * 37 + tensor.id.value * 11) % 19) - 9) / 8.0f;
    }
    EXPECT_TRUE(load_graph_tensor(machine, graph, *schedule, tensor.id, values).has_value());
    leaves.emplace(tensor.id, std::move(values));
  }
  auto report = simulate_graph(machine, graph, *schedule, exchange::Topology::k318());
  EXPECT_TRUE(report.has_value()) << report.error();
  if (!report) return result;
  result.report = *report;
  EXPECT_TRUE(report->data_flow.empty()) << *report;
  auto expected = evaluate_graph(graph, leaves);
  EXPECT_TRUE(expected.has_value());
  const TensorId output = graph.outputs.front();
  result.expected = (*expected)[output.value];
  auto simulated = read_graph_tensor(machine, graph, *schedule, output);
  EXPECT_TRUE(simulated.has_value());
  if (simulated) result.simulated = *simulated;
  return result;
}

std::set<std::string> incomplete_operations(const RunReport& report) {
  std::set<std::string> names;
  for (const IncompleteOperation& incomplete : report.incomplete) names.insert(incomplete.operation);
  return names;
}

// A graph whose every operand fits one tile: nothing moves and every result is exact.
TEST(GraphPath, OneTileGraphEqualsTheHostBitForBit) {
  Graph graph;
  const TensorId x = graph.input("x", {8, 16});
  const TensorId w = graph.weight("w", {16, 8});
  auto y = graph.matmul("y", x, w);
  auto t = graph.transpose("t", *y, std::vector<std::size_t>{1, 0});
  auto n = graph.layer_norm("n", *t, 1e-5f);
  auto s = graph.softmax("s", *n, 1);
  auto g = graph.gelu("g", *s);
  auto sum = graph.add("sum", *g, *n);
  ASSERT_TRUE(sum.has_value());
  graph.mark_output(*sum);
  const GraphRun run = run_graph(graph, 4);
  EXPECT_TRUE(run.report.incomplete.empty()) << run.report;
  EXPECT_EQ(run.simulated, run.expected);
}

// x[64, 64] @ w[64, 64] on 16 tiles: the weight is cut into column slices over the same tiles as
// the row-sharded result, so the transfer rule moves nothing and tile t multiplies its rows with
// four columns of w only.
TEST(GraphPath, FindsTheOperandsTheTransferRuleLeavesOnOtherTiles) {
  Graph graph;
  const TensorId x = graph.input("x", {64, 64});
  const TensorId w = graph.weight("w", {64, 64});
  auto y = graph.matmul("y", x, w);
  ASSERT_TRUE(y.has_value());
  graph.mark_output(*y);
  const GraphRun run = run_graph(graph, 16);
  ASSERT_EQ(run.report.incomplete.size(), 16u) << run.report;
  EXPECT_EQ(run.report.incomplete.front(), (IncompleteOperation{0, 0, "y", w, 64 * 60}));
  EXPECT_EQ(to_string(run.report.incomplete.front()),
            "phase 0, tile 0: y needs 3840 elements of tensor 1 its tile does not hold");
  EXPECT_NE(run.simulated, run.expected);
}

// The reference encoder on the default options: the operations whose operands the transfer rule
// leaves on other tiles. The row-wise ones (layer norms, softmax, GeLU, the residual adds) and the
// operations whose right operand fits one tile read all they need.
TEST(GraphPath, EncoderOperationsIncompleteUnderTheTransferRule) {
  auto graph = compiler::encoder_graph({});
  ASSERT_TRUE(graph.has_value());
  const GraphRun run = run_graph(*graph, 64);
  EXPECT_EQ(incomplete_operations(run.report),
            (std::set<std::string>{"q", "k", "v", "k_transpose", "attention_scores", "attention_context",
                                   "attention_projection", "ffn_up", "ffn_down"}))
      << run.report;
  EXPECT_NE(run.simulated, run.expected);
}

}  // namespace
}  // namespace vek::sim
