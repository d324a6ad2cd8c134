// Schedules from `compile` run on the simulator against the graph's mathematics on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "schedule_checks.hpp"
#include "vek/compiler/compile.hpp"
#include "vek/compiler/encoder.hpp"
#include "vek/sim.hpp"

namespace vek::sim {
namespace {

using compiler::CompilerOptions;
using compiler::Graph;
using compiler::OpKind;
using compiler::Shape;
using compiler::TensorId;

// Deterministic values for every leaf tensor.
std::map<TensorId, std::vector<float>> leaf_values(const Graph& graph) {
  std::map<TensorId, std::vector<float>> leaves;
  for (const compiler::Tensor& tensor : graph.tensors) {
    if (tensor.producer) continue;
    std::vector<float> values(tensor.elements());
    for (std::size_t i = 0; i < values.size(); ++i) {
      values[i] = static_cast<float>(static_cast<int>((i * 37 + tensor.id.value * 11) % 19) - 9) / 8.0f;
    }
    leaves.emplace(tensor.id, std::move(values));
  }
  return leaves;
}

// Loads the leaves, runs the lowered schedule and reads every graph output back.
std::expected<std::vector<std::vector<float>>, SimError> simulate_outputs(
    const Graph& graph, const compiler::Schedule& schedule, const std::map<TensorId, std::vector<float>>& leaves) {
  Machine machine(schedule.tile_count);
  for (const auto& [tensor, values] : leaves) {
    if (auto loaded = load_graph_tensor(machine, graph, schedule, tensor, values); !loaded) {
      return std::unexpected(loaded.error());
    }
  }
  auto report = simulate_graph(machine, graph, schedule, exchange::Topology::k318());
  if (!report) return std::unexpected(report.error());
  if (!report->data_flow.empty()) return std::unexpected(SimError{::testing::PrintToString(*report)});
  std::vector<std::vector<float>> outputs;
  for (TensorId output : graph.outputs) {
    auto values = read_graph_tensor(machine, graph, schedule, output);
    if (!values) return std::unexpected(values.error());
    outputs.push_back(std::move(*values));
  }
  return outputs;
}

// The schedule passes the checker and lowers, and every output the simulator computes equals the
// graph's own mathematics on whole tensors within FP32 rounding.
::testing::AssertionResult ComputesTheGraph(const Graph& graph, const compiler::Schedule& schedule) {
  if (auto checked = compiler::testing::IsWellFormed(schedule); !checked) return checked;
  const auto leaves = leaf_values(graph);
  auto simulated = simulate_outputs(graph, schedule, leaves);
  if (!simulated) return ::testing::AssertionFailure() << simulated.error();
  auto expected = evaluate_graph(graph, leaves);
  if (!expected) return ::testing::AssertionFailure() << expected.error();
  for (std::size_t o = 0; o < graph.outputs.size(); ++o) {
    const std::vector<float>& want = (*expected)[graph.outputs[o].value];
    const std::vector<float>& got = (*simulated)[o];
    if (got.size() != want.size()) return ::testing::AssertionFailure() << "output " << o << " has the wrong size";
    for (std::size_t i = 0; i < got.size(); ++i) {
      const float tolerance = 1e-5f * std::max(1.0f, std::abs(want[i]));
      if (std::abs(got[i] - want[i]) <= tolerance) continue;
      return ::testing::AssertionFailure() << graph.tensors[graph.outputs[o].value].name << "[" << i << "] is "
                                           << got[i] << ", the graph gives " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

std::size_t exchange_phases(const compiler::Schedule& schedule) {
  return static_cast<std::size_t>(
      std::ranges::count_if(schedule.phases, [](const compiler::Phase& phase) { return phase.exchange() != nullptr; }));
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
  CompilerOptions options;
  options.tile_count = 4;
  auto schedule = compiler::compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  EXPECT_EQ(exchange_phases(*schedule), 0u);
  const auto leaves = leaf_values(graph);
  auto simulated = simulate_outputs(graph, *schedule, leaves);
  ASSERT_TRUE(simulated.has_value()) << simulated.error();
  EXPECT_EQ(simulated->front(), (*evaluate_graph(graph, leaves))[sum->value]);
}

// x[64, 64] @ w[64, 64] on 16 tiles: the weight lies by columns over the same tiles as the
// row-sharded result, and each result tile receives the fifteen column slices it does not hold.
TEST(GraphPath, EveryResultTileReceivesTheColumnsItMultipliesBy) {
  Graph graph;
  const TensorId x = graph.input("x", {64, 64});
  const TensorId w = graph.weight("w", {64, 64});
  auto y = graph.matmul("y", x, w);
  ASSERT_TRUE(y.has_value());
  graph.mark_output(*y);
  CompilerOptions options;
  options.tile_count = 16;
  auto schedule = compiler::compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  ASSERT_EQ(schedule->phases.size(), 2u);
  EXPECT_EQ(schedule->phases[0].exchange()->transfers.size(), 16u * 15u);
  EXPECT_TRUE(ComputesTheGraph(graph, *schedule));
}

// A command whose inputs lack an element it reads is an error of the run, naming what it lacks.
TEST(GraphPath, ACommandShortOfAnOperandIsAnError) {
  Graph graph;
  const TensorId x = graph.input("x", {64, 64});
  auto y = graph.matmul("y", x, graph.weight("w", {64, 64}));
  ASSERT_TRUE(y.has_value());
  graph.mark_output(*y);
  CompilerOptions options;
  options.tile_count = 16;
  auto schedule = compiler::compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  // Tile 0 claims to hold one column slice of w fewer: the last input is dropped from its command.
  compiler::KernelCommand& command = schedule->phases[1].compute()->commands[0];
  auto arguments = compiler::decode_graph_arguments(std::as_const(command.arguments), 2, command.inputs.size());
  ASSERT_TRUE(arguments.has_value());
  arguments->held.pop_back();
  --arguments->inputs_per_operand.back();
  command.arguments = compiler::encode_graph_arguments(*arguments);
  command.inputs = compiler::CommandInputs(command.inputs.begin(), command.inputs.end() - 1);
  Machine machine(schedule->tile_count);
  for (const auto& [tensor, values] : leaf_values(graph)) {
    ASSERT_TRUE(load_graph_tensor(machine, graph, *schedule, tensor, values).has_value());
  }
  auto report = simulate_graph(machine, graph, *schedule, exchange::Topology::k318());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message,
            "kernel matmul on tile 0 in phase 1: y needs 256 elements of tensor 1 its tile does not hold");
}

// The reference encoder graph at three sizes computes what the graph says.
TEST(GraphPath, EncoderComputesItsGraph) {
  struct Case {
    compiler::EncoderConfig config;
    std::uint16_t tiles;
  };
  const Case cases[] = {
      {{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16}, 4},
      {{}, 64},  // the default: 32 × 64, feed-forward 256
      {{.sequence = 48, .hidden = 96, .heads = 4, .feed_forward = 384}, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.config.sequence << " x " << c.config.hidden << " on " << c.tiles);
    auto graph = compiler::encoder_graph(c.config);
    ASSERT_TRUE(graph.has_value());
    CompilerOptions options;
    options.tile_count = c.tiles;
    auto schedule = compiler::compile(*graph, options);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    EXPECT_TRUE(ComputesTheGraph(*graph, *schedule));
  }
}

// With a 2 KiB exchange window, the feed-forward matmuls of the default encoder (each tile reads
// 64 KiB of weight) and the attention products run in several rounds, and still compute right.
TEST(GraphPath, OperandsLargerThanTheWindowTakeSeveralRounds) {
  auto graph = compiler::encoder_graph({});
  ASSERT_TRUE(graph.has_value());
  CompilerOptions options;
  options.exchange_limit = options.exchange_base + 2048;
  auto schedule = compiler::compile(*graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  std::map<std::string, std::size_t> rounds;
  for (const compiler::Phase& phase : schedule->phases) {
    if (const auto* compute = phase.compute()) ++rounds[graph->ops[compute->op.value].name];
  }
  EXPECT_GT(rounds["ffn_up"], 32u);  // 64 KiB in 2 KiB windows
  EXPECT_GT(rounds["ffn_down"], 32u);
  EXPECT_GT(rounds["attention_scores"], 1u);  // a row-major right operand: rounds over the inner dimension
  EXPECT_EQ(rounds["norm1"], 1u);
  for (const compiler::Allocation& allocation : schedule->allocations) {
    if (!allocation.kind.staging()) continue;
    EXPECT_LE(allocation.address + allocation.size, options.exchange_limit);
  }
  EXPECT_TRUE(ComputesTheGraph(*graph, *schedule));
}

// Random small graphs of every operation kind on random tile counts and exchange windows.
class RandomGraph {
 public:
  explicit RandomGraph(std::uint32_t seed) : random_(seed) {}

  Graph build() {
    Graph graph;
    pool_ = {graph.input("x", {between(1, 40), between(1, 72)})};
    const std::size_t operations = between(1, 6);
    for (std::size_t i = 0; i < operations; ++i) {
      auto result = add_operation(graph, "t" + std::to_string(i));
      if (result) pool_.push_back(*result);
    }
    graph.mark_output(pool_.back());
    if (pool_.size() > 2 && between(0, 2) == 0) graph.mark_output(pool_[1]);
    return graph;
  }

  std::size_t between(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random_);
  }

 private:
  std::expected<TensorId, compiler::CompileError> add_operation(Graph& graph, const std::string& name) {
    const TensorId operand = pool_[between(0, pool_.size() - 1)];
    const Shape shape = graph.tensors[operand.value].shape;
    const std::size_t rank = shape.size();
    switch (between(0, 8)) {
      case 0:
        if (rank != 2) break;
        // A weight, laid out by columns, on either side.
        if (between(0, 2) == 0)
          return graph.matmul(name, graph.weight(name + ".v", {between(1, 40), shape[0]}), operand);
        return graph.matmul(name, operand, graph.weight(name + ".w", {shape[1], between(1, 80)}));
      case 1: {
        if (rank != 2) break;
        // A row-major right operand: another computed tensor, transposed to fit.
        auto right = graph.transpose(name + ".t", operand, std::vector<std::size_t>{1, 0});
        if (!right) return right;
        return graph.matmul(name, operand, *right);
      }
      case 2:
        return between(0, 1) == 0 ? graph.add(name, operand, operand)
                                  : graph.add(name, operand, graph.weight(name + ".b", shape));
      case 3:
        return graph.binary(name, OpKind::Mul{}, operand, graph.input(name + ".m", shape));
      case 4:
        return graph.gelu(name, operand);
      case 5:
        return graph.softmax(name, operand, between(0, rank - 1));
      case 6:
        return graph.layer_norm(name, operand, 1e-5f);
      case 7: {
        std::vector<std::size_t> permutation(rank);
        for (std::size_t d = 0; d < rank; ++d) permutation[d] = d;
        std::shuffle(permutation.begin(), permutation.end(), random_);
        return graph.transpose(name, operand, permutation);
      }
      default:
        break;
    }
    // A reshape into three dimensions when the elements split so, else into one row.
    const std::size_t elements = graph.tensors[operand.value].elements();
    Shape reshaped = {1, elements};
    if (elements % 4 == 0 && elements >= 8) reshaped = {2, 2, elements / 4};
    return graph.op(name, OpKind::Reshape{reshaped}, std::vector<TensorId>{operand}, reshaped);
  }

  std::mt19937 random_;
  std::vector<TensorId> pool_;
};

TEST(GraphPath, RandomGraphsComputeTheirMathematics) {
  constexpr std::uint32_t GRAPHS = 300;
  std::size_t with_rounds = 0;
  std::size_t too_large = 0;
  for (std::uint32_t seed = 0; seed < GRAPHS; ++seed) {
    RandomGraph random(seed);
    const Graph graph = random.build();
    CompilerOptions options;
    const std::uint16_t tile_counts[] = {1, 2, 3, 5, 8, 16, 64};
    options.tile_count = tile_counts[random.between(0, 6)];
    const bool narrow = random.between(0, 3) == 0;
    if (narrow) options.exchange_limit = options.exchange_base + 0x800;
    auto schedule = compiler::compile(graph, options);
    if (!schedule && narrow) {
      // A narrow window may be too small for a tile's smallest slice; it says so.
      EXPECT_NE(compiler::to_string(schedule.error()).find("more than the 2048-byte exchange window"),
                std::string::npos)
          << "seed " << seed << ": " << schedule.error();
      ++too_large;
      continue;
    }
    ASSERT_TRUE(schedule.has_value()) << "seed " << seed << ": " << schedule.error() << "\n" << graph;
    std::size_t computes = 0;
    for (const compiler::Phase& phase : schedule->phases) computes += phase.compute() != nullptr ? 1 : 0;
    if (computes > graph.ops.size()) ++with_rounds;
    EXPECT_TRUE(ComputesTheGraph(graph, *schedule)) << "seed " << seed << " on " << options.tile_count << " tiles:\n"
                                                    << graph;
  }
  // The sample covers what it is for: graphs run in rounds, and few are refused.
  EXPECT_GT(with_rounds, 10u);
  EXPECT_LT(too_large, GRAPHS / 10);
}

}  // namespace
}  // namespace vek::sim
