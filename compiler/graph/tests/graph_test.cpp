/*
 * Tests Graph building and checking. Builders derive result shapes and producers, and a failing
 * builder call reports its operation while leaving the graph untouched. Operations made through
 * the low-level op are checked separately by check_operand_shapes. validate reports structural
 * faults, and mark_output changes a tensor's kind. The default encoder graph's tensor, operation,
 * leaf and output counts are also checked.
 */
#include "vek/compiler/graph.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "expected_matchers.hpp"
#include "vek/compiler/encoder.hpp"

namespace vek::compiler {
namespace {

using vek::testing::FailsWith;
using vek::testing::Succeeds;

TEST(GraphBuilder, MatmulDerivesShapeAndProducer) {
  Graph graph;
  const TensorId a = graph.input("a", {2, 3});
  const TensorId b = graph.weight("b", {3, 4});
  auto product = graph.matmul("p", a, b);
  ASSERT_THAT(product, Succeeds());
  const Tensor& result = graph.tensors[product->value];
  EXPECT_EQ(result.shape, (Shape{2, 4}));
  EXPECT_EQ(result.name, "p");
  EXPECT_EQ(result.kind, TensorKind::Intermediate);
  EXPECT_EQ(result.producer, OpId{0});
  EXPECT_EQ(graph.ops[0].inputs, (std::vector<TensorId>{a, b}));
  EXPECT_EQ(graph.ops[0].output, *product);

  graph.mark_output(*product);
  // Marking an output changes the tensor's kind but keeps its producer.
  EXPECT_EQ(graph.tensors[product->value].kind, TensorKind::Output);
  EXPECT_EQ(graph.tensors[product->value].producer, OpId{0});
  EXPECT_THAT(graph.validate(), Succeeds());
}

// Operations assembled through the low-level `op` are checked against what their kind computes
// on; those the builders make always fit.
TEST(CheckOperandShapes, AcceptsWhatTheKindComputesOn) {
  Graph graph;
  const TensorId m23 = graph.input("m23", {2, 3});
  const TensorId m34 = graph.input("m34", {3, 4});
  const TensorId v6 = graph.input("v6", {6});
  struct Case {
    std::string name;
    OpKind kind;
    std::vector<TensorId> inputs;
    Shape shape;
    bool fits;
  };
  const std::size_t swap[] = {1, 0};
  // Add and mul compare only element counts: [2, 3] and [6] both hold 6 elements and fit, while
  // [2, 3] and [3, 4] do not. Softmax axis 2 is past rank 2.
  const Case cases[] = {
      {"matmul", OpKind::MatMul{}, {m23, m34}, {2, 4}, true},
      {"matmul of the wrong result", OpKind::MatMul{}, {m23, m34}, {4, 2}, false},
      {"matmul of one operand", OpKind::MatMul{}, {m23}, {2, 3}, false},
      {"add of equal counts", OpKind::Add{}, {m23, v6}, {3, 2}, true},
      {"mul of other counts", OpKind::Mul{}, {m23, m34}, {2, 3}, false},
      {"reshape", OpKind::Reshape{{6}}, {m23}, {6}, true},
      {"transpose", OpKind::Transpose{{swap, swap + 2}}, {m23}, {3, 2}, true},
      {"transpose into the wrong shape", OpKind::Transpose{{swap, swap + 2}}, {m23}, {2, 3}, false},
      {"softmax past the rank", OpKind::Softmax{2}, {m23}, {2, 3}, false},
      {"gelu of two", OpKind::Gelu{}, {m23, m23}, {2, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a fresh copy. op accepts every case, and only check_operand_shapes judges
    // the fit.
    Graph g = graph;
    auto result = g.op("r", c.kind, c.inputs, c.shape);
    ASSERT_THAT(result, Succeeds());
    if (c.fits) {
      EXPECT_THAT(check_operand_shapes(g, g.ops.back()), Succeeds());
    } else {
      EXPECT_THAT(check_operand_shapes(g, g.ops.back()),
                  FailsWith("invalid graph: operation r does not fit the shapes of its operands"));
    }
  }
}

// Each failing builder call names its operation and leaves the graph exactly as it was.
TEST(GraphBuilder, ShapeErrorsLeaveTheGraphUnchanged) {
  Graph graph;
  const TensorId m23 = graph.input("m23", {2, 3});
  const TensorId m45 = graph.input("m45", {4, 5});
  const TensorId v3 = graph.input("v3", {3});
  const TensorId m48 = graph.input("m48", {4, 8});
  const TensorId m84 = graph.input("m84", {8, 4});
  const TensorId unknown{99};
  const Graph before = graph;

  struct Case {
    std::string name;
    std::expected<TensorId, CompileError> result;
    std::string error;
  };
  const std::size_t repeated[] = {1, 1};
  const std::size_t too_short[] = {0};
  const std::size_t out_of_rank[] = {0, 2};
  // Every builder call runs while this array is initialized, in order and against the same graph,
  // so one unchanged check after the loop covers all of them.
  Case cases[] = {
      {"matmul", graph.matmul("q", m23, m45), "invalid graph: q: incompatible matmul [2, 3] x [4, 5]"},
      {"matmul rank", graph.matmul("q", v3, m23), "invalid graph: q: incompatible matmul [3] x [2, 3]"},
      {"matmul unknown", graph.matmul("q", m23, unknown), "invalid graph: q: unknown input"},
      {"add", graph.add("s", m48, m84), "invalid graph: s: binary shapes differ"},
      {"transpose repeated", graph.transpose("t", m48, repeated), "invalid graph: t: invalid transpose permutation"},
      {"transpose short", graph.transpose("t", m48, too_short), "invalid graph: t: invalid transpose permutation"},
      {"transpose range", graph.transpose("t", m48, out_of_rank), "invalid graph: t: invalid transpose permutation"},
      {"softmax", graph.softmax("sm", m48, 2), "invalid graph: sm: softmax axis out of range"},
      {"gelu unknown", graph.gelu("g", unknown), "invalid graph: g: unknown input"},
      {"op unknown", graph.op("o", OpKind::Gelu{}, std::vector<TensorId>{unknown}, {1}),
       "invalid graph: o: unknown input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.result, FailsWith(c.error));
  }
  EXPECT_EQ(graph, before);
}

TEST(GraphBuilder, ValidShapeOperations) {
  Graph graph;
  const TensorId x = graph.input("x", {4, 8});
  const std::size_t swap[] = {1, 0};
  auto transposed = graph.transpose("t", x, swap);
  ASSERT_THAT(transposed, Succeeds());
  EXPECT_EQ(graph.tensors[transposed->value].shape, (Shape{8, 4}));
  EXPECT_EQ(graph.ops.back().kind, OpKind(OpKind::Transpose{{1, 0}}));

  auto softmax = graph.softmax("s", x, 1);
  ASSERT_THAT(softmax, Succeeds());
  EXPECT_EQ(graph.ops.back().kind, OpKind(OpKind::Softmax{1}));

  auto product = graph.binary("m", OpKind::Mul{}, x, x);
  ASSERT_THAT(product, Succeeds());
  EXPECT_EQ(operation_name(graph.ops.back().kind), "mul");

  auto reshaped = graph.op("r", OpKind::Reshape{{32}}, std::vector<TensorId>{x}, {32});
  ASSERT_THAT(reshaped, Succeeds());
  EXPECT_EQ(graph.tensors[reshaped->value].shape, (Shape{32}));
}

TEST(GraphValidate, StructuralErrorsInOrder) {
  Graph unmarked;
  const TensorId x = unmarked.input("x", {4});
  ASSERT_THAT(unmarked.gelu("g", x), Succeeds());
  EXPECT_THAT(unmarked.validate(), FailsWith("invalid graph: graph has no outputs"));

  Graph empty_shape = unmarked;
  // The graph still has no outputs, yet the tensor error is reported, so tensor checks run before
  // the output check.
  empty_shape.tensor("scalar", {}, TensorKind::Input, std::nullopt);
  EXPECT_THAT(empty_shape.validate(), FailsWith("invalid graph: invalid tensor scalar"));

  Graph zero_dimension = unmarked;
  zero_dimension.tensor("hollow", {3, 0}, TensorKind::Input, std::nullopt);
  EXPECT_THAT(zero_dimension.validate(), FailsWith("invalid graph: invalid tensor hollow"));

  Graph wrong_producer = unmarked;
  // Tensor 1 is g, the result of op 0. Dropping its producer makes op 0 invalid.
  wrong_producer.tensors[1].producer.reset();
  wrong_producer.mark_output(TensorId{1});
  EXPECT_THAT(wrong_producer.validate(), FailsWith("invalid graph: invalid op g"));

  Graph stray_output = unmarked;
  stray_output.outputs.push_back(TensorId{7});
  EXPECT_THAT(stray_output.validate(), FailsWith("invalid graph: invalid output 7"));

  // mark_output ignores an id that names no tensor rather than recording it.
  Graph ignored = unmarked;
  ignored.mark_output(TensorId{7});
  EXPECT_TRUE(ignored.outputs.empty());
}

TEST(GraphValidate, EncoderGraphShape) {
  auto graph = encoder_graph({});
  ASSERT_THAT(graph, Succeeds());
  EXPECT_EQ(graph->tensors.size(), 22u);
  EXPECT_EQ(graph->ops.size(), 15u);
  const auto leaves = std::count_if(graph->tensors.begin(), graph->tensors.end(),
                                    [](const Tensor& t) { return !t.producer.has_value(); });
  // 7 leaves have no producer: the input and the weights.
  EXPECT_EQ(leaves, 7);
  ASSERT_EQ(graph->outputs.size(), 1u);
  EXPECT_EQ(graph->tensors[graph->outputs[0].value].name, "ffn_residual");
  EXPECT_THAT(graph->validate(), Succeeds());
}

}  // namespace
}  // namespace vek::compiler
