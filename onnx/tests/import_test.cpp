// Models built here import onto the graph, compile, pass the schedule checker, lower and simulate
// to the numbers ONNX defines, computed on the host in the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>

#include "model_builder.hpp"
#include "model_runner.hpp"
#include "vek/onnx/import.hpp"

namespace vek::onnx {
namespace {

using compiler::OpKind;
using ::testing::HasSubstr;
using testing::ModelBuilder;
using testing::set_attribute;
using Values = std::vector<float>;

// Deterministic values in [-2, 2).
Values ramp(std::size_t count, std::size_t seed = 0) {
  // Element i is ((i*37 + seed*11 + 5) mod 32 - 16) / 8, a multiple of 1/8 from -2 to 1.875 that a
  // float holds exactly. With seed 0, i = 0 gives (5 - 16) / 8 = -1.375, and i = 1 gives (42 mod
  // 32 - 16) / 8 = -0.75. Since 37 is odd, any 32 consecutive elements are all distinct. Each seed
  // shifts the sequence, so inputs and weights differ.
  Values values(count);
  for (std::size_t i = 0; i < count; ++i) {
    values[i] = static_cast<float>(static_cast<int>((i * 37 + seed * 11 + 5) % 32) - 16) / 8.0f;
  }
  return values;
}

// [m, k] x [k, n], row-major.
Values host_matmul(const Values& a, const Values& b, std::size_t m, std::size_t k, std::size_t n) {
  // Accumulates in float in the order of p. Results are checked with relative and absolute
  // tolerances rather than for exact equality.
  Values c(m * n, 0.0f);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t p = 0; p < k; ++p) c[i * n + j] += a[i * k + p] * b[p * n + j];
    }
  }
  return c;
}

// Each row of `width` values normalized, scaled and shifted.
Values host_layer_norm(const Values& x, std::size_t width, float epsilon, const Values& scale, const Values& bias) {
  // Per row, the mean and the population variance (dividing by width, as ONNX's LayerNormalization
  // does) are taken in double, with epsilon added inside the square root. The normalized value is
  // rounded to float before the per-column scale and bias. x.size() must be a multiple of width,
  // or the trailing elements stay zero.
  Values y(x.size());
  for (std::size_t row = 0; row < x.size() / width; ++row) {
    double mean = 0.0;
    double squares = 0.0;
    for (std::size_t c = 0; c < width; ++c) mean += x[row * width + c];
    mean /= static_cast<double>(width);
    for (std::size_t c = 0; c < width; ++c) squares += std::pow(x[row * width + c] - mean, 2.0);
    const double inverse = 1.0 / std::sqrt(squares / static_cast<double>(width) + epsilon);
    for (std::size_t c = 0; c < width; ++c) {
      y[row * width + c] = static_cast<float>((x[row * width + c] - mean) * inverse) * scale[c] + bias[c];
    }
  }
  return y;
}

// Applies f to each element, writing into a new vector of the same size.
Values map(const Values& x, const std::function<float(float)>& f) {
  Values y(x.size());
  std::transform(x.begin(), x.end(), y.begin(), f);
  return y;
}

// Matches by the compiler's operation name, for example "add", "mul" or "layer_norm", so a case
// can check what an ONNX operator or pattern became.
std::size_t count_ops(const compiler::Graph& graph, std::string_view name) {
  return static_cast<std::size_t>(std::ranges::count_if(
      graph.ops, [&](const compiler::Op& op) { return compiler::operation_name(op.kind) == name; }));
}

struct OperatorCase {
  std::string name;
  std::function<void(ModelBuilder&)> build;  // inputs x (and y), output "out"
  // One vector per model input, in the order the builder declares the inputs.
  std::vector<Values> inputs;
  // Computes the expected output on the host from the same inputs.
  std::function<Values(const std::vector<Values>&)> expected;
  float tolerance = 1e-5f;  // absolute, besides 1e-4 of the expected magnitude
  // Checks nothing by default. Cases where an operator or pattern is rewritten check the resulting
  // graph here.
  std::function<void(const compiler::Graph&)> check_graph = [](const compiler::Graph&) {};
};

// Every operator the import takes, in the forms exporters write, against ONNX's definition.
TEST(OnnxImport, OperatorsComputeWhatOnnxDefines) {
  // w is read as [8, 6] by MatMul and as [6, 8] by Gemm with transB. c3 is a broadcast row, and
  // gamma and beta are the width-8 scale and bias. Each uses a different seed so they do not
  // repeat one another.
  const Values w = ramp(8 * 6, 1);
  const Values c3 = {0.5f, -1.0f, 2.0f};
  const Values gamma = ramp(8, 2);
  const Values beta = ramp(8, 3);
  const OperatorCase cases[] = {
      {"MatMul with a leading dimension of 1",
       [&](ModelBuilder& m) {
         // The leading 1 lets the host reference treat x as [4, 8] times [8, 6].
         m.input("x", {1, 4, 8}).initializer("w", {8, 6}, w).output("out", {1, 4, 6});
         m.node("MatMul", {"x", "w"}, {"out"});
       },
       {ramp(32)},
       [&](const std::vector<Values>& in) { return host_matmul(in[0], w, 4, 8, 6); }},
      {"Gemm with both transposes, alpha, beta and a broadcast bias",
       [&](ModelBuilder& m) {
         // transA makes x [8, 4] act as [4, 8], and transB makes w [6, 8] act as [8, 6]. The
         // output is 0.5 * A'B' + 2 * c, with c [6] added to every row.
         m.input("x", {8, 4}).initializer("w", {6, 8}, w).initializer("c", {6}, ramp(6, 4)).output("out", {4, 6});
         auto& gemm = m.node("Gemm", {"x", "w", "c"}, {"out"});
         set_attribute(gemm, "transA", std::int64_t{1});
         set_attribute(gemm, "transB", std::int64_t{1});
         set_attribute(gemm, "alpha", 0.5f);
         set_attribute(gemm, "beta", 2.0f);
       },
       {ramp(32)},
       [&](const std::vector<Values>& in) {
         // Builds both transposes explicitly, a[i][p] = x[p][i] and b[p][j] = w[j][p]. Rows are 6
         // wide, so the bias is c[i % 6].
         Values a(32), b(48);
         for (std::size_t i = 0; i < 4; ++i) {
           for (std::size_t p = 0; p < 8; ++p) a[i * 8 + p] = in[0][p * 4 + i];
         }
         for (std::size_t p = 0; p < 8; ++p) {
           for (std::size_t j = 0; j < 6; ++j) b[p * 6 + j] = w[j * 8 + p];
         }
         Values y = host_matmul(a, b, 4, 8, 6);
         const Values c = ramp(6, 4);
         for (std::size_t i = 0; i < y.size(); ++i) y[i] = 0.5f * y[i] + 2.0f * c[i % 6];
         return y;
       }},
      {"Add of an input broadcast to the other's shape",
       [](ModelBuilder& m) {
         // y [3] broadcasts along the rows of x [2, 3], so element i of the output pairs x[i] with
         // y[i % 3].
         m.input("x", {2, 3}).input("y", {3}).output("out", {2, 3});
         m.node("Add", {"x", "y"}, {"out"});
       },
       {ramp(6), ramp(3, 1)},
       [](const std::vector<Values>& in) {
         Values y(6);
         for (std::size_t i = 0; i < 6; ++i) y[i] = in[0][i] + in[1][i % 3];
         return y;
       }},
      {"Sub of a broadcast constant becomes an Add",
       [&](ModelBuilder& m) {
         m.input("x", {2, 3}).initializer("c", {3}, c3).output("out", {2, 3});
         m.node("Sub", {"x", "c"}, {"out"});
       },
       {ramp(6)},
       [&](const std::vector<Values>& in) {
         Values y(6);
         for (std::size_t i = 0; i < 6; ++i) y[i] = in[0][i] - c3[i % 3];
         return y;
       },
       1e-5f,
       [](const compiler::Graph& graph) {
         // The graph must hold exactly one op, an add, so no separate negation or subtraction
         // remains.
         EXPECT_EQ(graph.ops.size(), 1u);
         EXPECT_EQ(count_ops(graph, "add"), 1u);
       }},
      {"Div by a constant becomes a Mul",
       [&](ModelBuilder& m) {
         m.input("x", {2, 3}).initializer("c", {3}, c3).output("out", {2, 3});
         // The reference still divides, so the rewritten multiply must stay within the relative
         // tolerance of true division.
         m.node("Div", {"x", "c"}, {"out"});
       },
       {ramp(6)},
       [&](const std::vector<Values>& in) {
         Values y(6);
         for (std::size_t i = 0; i < 6; ++i) y[i] = in[0][i] / c3[i % 3];
         return y;
       },
       1e-5f,
       [](const compiler::Graph& graph) { EXPECT_EQ(count_ops(graph, "mul"), 1u); }},
      {"Sub and Mul of two inputs",
       [](ModelBuilder& m) {
         // Both operands are computed inputs of equal shape, so no broadcast is needed. d feeds
         // Mul together with x, which keeps an intermediate value in the graph.
         m.input("x", {4, 5}).input("y", {4, 5}).output("out", {4, 5});
         m.node("Sub", {"x", "y"}, {"d"});
         m.node("Mul", {"d", "x"}, {"out"});
       },
       {ramp(20), ramp(20, 7)},
       [](const std::vector<Values>& in) {
         Values y(20);
         for (std::size_t i = 0; i < 20; ++i) y[i] = (in[0][i] - in[1][i]) * in[0][i];
         return y;
       }},
      {"Reshape with 0 and -1, then Transpose",
       [](ModelBuilder& m) {
         // In the shape, 0 copies dimension 0 (2) and -1 takes the remainder, 24 / 2 = 12, giving
         // [2, 12]. Transpose without a perm reverses the axes to [12, 2], so the reference writes
         // y[c * 2 + r] = x[r * 12 + c].
         m.input("x", {2, 3, 4}).integer_initializer("shape", {2}, {0, -1}).output("out", {12, 2});
         m.node("Reshape", {"x", "shape"}, {"flat"});
         m.node("Transpose", {"flat"}, {"out"});
       },
       {ramp(24)},
       [](const std::vector<Values>& in) {
         Values y(24);
         for (std::size_t r = 0; r < 2; ++r) {
           for (std::size_t c = 0; c < 12; ++c) y[c * 2 + r] = in[0][r * 12 + c];
         }
         return y;
       }},
      {"LayerNormalization with scale and bias",
       [&](ModelBuilder& m) {
         m.input("x", {3, 8}).initializer("gamma", {8}, gamma).initializer("beta", {8}, beta).output("out", {3, 8});
         // Without an axis, LayerNormalization normalizes over the last axis, 8 wide, with the
         // epsilon of 1e-3 set here.
         set_attribute(m.node("LayerNormalization", {"x", "gamma", "beta"}, {"out"}), "epsilon", 1e-3f);
       },
       {ramp(24)},
       [&](const std::vector<Values>& in) { return host_layer_norm(in[0], 8, 1e-3f, gamma, beta); }},
      {"layer normalization written out of ReduceMean, Sub, Pow, Add, Sqrt and Div",
       [&](ModelBuilder& m) {
         // The steps of layer normalization written as separate nodes: the mean over the last
         // axis, the squared deviation through Pow by the constant 2, the variance plus epsilon,
         // the square root, the division, then scale and bias. They must fold into one layer_norm
         // whose epsilon (1e-5) comes from the initializer. At opset 17, ReduceMean still takes
         // axes as an attribute.
         m.input("x", {3, 8}).initializer("two", {}, {2.0f}).initializer("epsilon", {}, {1e-5f});
         m.initializer("gamma", {8}, gamma).initializer("beta", {8}, beta).output("out", {3, 8});
         set_attribute(m.node("ReduceMean", {"x"}, {"mean"}), "axes", std::vector<std::int64_t>{-1});
         m.node("Sub", {"x", "mean"}, {"deviation"});
         m.node("Pow", {"deviation", "two"}, {"square"});
         set_attribute(m.node("ReduceMean", {"square"}, {"variance"}), "axes", std::vector<std::int64_t>{-1});
         m.node("Add", {"variance", "epsilon"}, {"shifted"});
         m.node("Sqrt", {"shifted"}, {"deviation_scale"});
         m.node("Div", {"deviation", "deviation_scale"}, {"normalized"});
         m.node("Mul", {"normalized", "gamma"}, {"scaled"});
         m.node("Add", {"scaled", "beta"}, {"out"});
       },
       {ramp(24)},
       [&](const std::vector<Values>& in) { return host_layer_norm(in[0], 8, 1e-5f, gamma, beta); },
       1e-5f,
       [](const compiler::Graph& graph) { EXPECT_EQ(count_ops(graph, "layer_norm"), 1u); }},
      {"GeLU written out with Erf (the graph's tanh form is within 5e-4)",
       [](ModelBuilder& m) {
         // 0.5 * x * (1 + erf(x / √2)) written as five nodes with the constants √2, 1 and 0.5. The
         // check below requires the whole chain to become a single op, and the tolerance is
         // loosened to 5e-4.
         m.input("x", {4, 6}).initializer("root2", {}, {1.4142135f}).initializer("one", {}, {1.0f});
         m.initializer("half", {}, {0.5f}).output("out", {4, 6});
         m.node("Div", {"x", "root2"}, {"scaled"});
         m.node("Erf", {"scaled"}, {"erf"});
         m.node("Add", {"erf", "one"}, {"one_plus"});
         m.node("Mul", {"x", "one_plus"}, {"product"});
         m.node("Mul", {"product", "half"}, {"out"});
       },
       {ramp(24)},
       [](const std::vector<Values>& in) {
         return map(in[0], [](float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); });
       },
       5e-4f,
       [](const compiler::Graph& graph) { EXPECT_EQ(graph.ops.size(), 1u); }},
      {"Softmax over a negative axis",
       [](ModelBuilder& m) {
         // On rank 3, axis -2 is axis 1 (size 3). The reference normalizes over r for each pair
         // (b, c), reading index b*12 + r*4 + c.
         m.input("x", {2, 3, 4}).output("out", {2, 3, 4});
         set_attribute(m.node("Softmax", {"x"}, {"out"}), "axis", std::int64_t{-2});
       },
       {ramp(24)},
       [](const std::vector<Values>& in) {
         Values y(24);
         for (std::size_t b = 0; b < 2; ++b) {
           for (std::size_t c = 0; c < 4; ++c) {
             float total = 0.0f;
             for (std::size_t r = 0; r < 3; ++r) total += std::exp(in[0][b * 12 + r * 4 + c]);
             for (std::size_t r = 0; r < 3; ++r) y[b * 12 + r * 4 + c] = std::exp(in[0][b * 12 + r * 4 + c]) / total;
           }
         }
         return y;
       }},
      {"Constant and Identity",
       [](ModelBuilder& m) {
         m.input("x", {2, 2}).output("out", {2, 2});
         // A Constant given by value_floats, which makes c a [2] tensor. Broadcast over the rows
         // of the [2, 2] input, [1, 2, 3, 4] becomes [1*1, 2*2, 3*1, 4*2] = [1, 4, 3, 8].
         auto& constant = m.node("Constant", {}, {"c"});
         auto* value = constant.add_attribute();
         value->set_name("value_floats");
         value->set_type(::onnx::AttributeProto::FLOATS);
         for (float v : {1.0f, 2.0f}) value->add_floats(v);
         m.node("Identity", {"x"}, {"same"});
         m.node("Mul", {"same", "c"}, {"out"});
       },
       {Values{1, 2, 3, 4}},
       [](const std::vector<Values>&) {
         return Values{1, 4, 3, 8};
       }},
  };
  for (const OperatorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The GeLU case is built at opset 13 and every other case at opset 17.
    ModelBuilder builder(c.name.starts_with("GeLU") ? 13 : 17);
    c.build(builder);
    // Each case runs the whole path: import, the graph check, execution through run_model, and
    // comparison with relative 1e-4 plus the case's absolute tolerance.
    auto model = import_model(builder.bytes());
    ASSERT_TRUE(model.has_value()) << model.error();
    c.check_graph(model->graph);
    auto outputs = testing::run_model(*model, c.inputs);
    ASSERT_TRUE(outputs.has_value()) << outputs.error();
    ASSERT_EQ(outputs->size(), 1u);
    auto same = testing::compare(outputs->front(), c.expected(c.inputs), 1e-4f, c.tolerance);
    EXPECT_TRUE(same.has_value()) << same.error();
  }
}

// Before opset 13, Softmax normalizes the input flattened to two dimensions at its axis.
TEST(OnnxImport, SoftmaxBeforeOpset13NormalizesTheFlattenedTail) {
  // At opset 11, axis 1 of [2, 3, 4] flattens the input to [2, 12]. Each batch is normalized over
  // all 12 values rather than over the 3 along axis 1, which is what the reference loop computes.
  ModelBuilder builder(11);
  builder.input("x", {2, 3, 4}).output("out", {2, 3, 4});
  set_attribute(builder.node("Softmax", {"x"}, {"out"}), "axis", std::int64_t{1});
  auto model = import_model(builder.bytes());
  ASSERT_TRUE(model.has_value()) << model.error();
  const Values x = ramp(24);
  auto outputs = testing::run_model(*model, std::vector<Values>{x});
  ASSERT_TRUE(outputs.has_value()) << outputs.error();
  Values expected(24);
  for (std::size_t b = 0; b < 2; ++b) {
    float total = 0.0f;
    for (std::size_t i = 0; i < 12; ++i) total += std::exp(x[b * 12 + i]);
    for (std::size_t i = 0; i < 12; ++i) expected[b * 12 + i] = std::exp(x[b * 12 + i]) / total;
  }
  auto same = testing::compare(outputs->front(), expected);
  EXPECT_TRUE(same.has_value()) << same.error();
}

// The model's inputs and outputs keep their order and names; an initializer listed as an input
// (as older exporters write) is a weight, and an output that is an input is copied.
TEST(OnnxImport, InputsAndOutputsKeepTheModelsOrder) {
  ModelBuilder builder;
  // w is both a declared input and an initializer, so it becomes the single weight and only b and
  // a remain inputs. w is the identity matrix, so sum = a + b.
  builder.input("b", {2, 2}).input("a", {2, 2}).input("w", {2, 2}).initializer("w", {2, 2}, {1, 0, 0, 1});
  builder.output("sum", {2, 2}).output("a_again", {2, 2});
  builder.node("Add", {"a", "b"}, {"partial"});
  builder.node("MatMul", {"partial", "w"}, {"sum"});
  builder.node("Identity", {"a"}, {"a_again"});
  auto model = import_model(builder.bytes());
  ASSERT_TRUE(model.has_value()) << model.error();
  ASSERT_EQ(model->inputs.size(), 2u);
  EXPECT_EQ(model->inputs[0].name, "b");
  EXPECT_EQ(model->inputs[1].name, "a");
  ASSERT_EQ(model->outputs.size(), 2u);
  EXPECT_EQ(model->outputs[0].name, "sum");
  EXPECT_EQ(model->outputs[1].name, "a_again");
  EXPECT_EQ(model->weights.size(), 1u);
  EXPECT_EQ(model->opset, 17);
  // Values are given in the model's input order, b = [1, 2, 3, 4] then a = [10, 20, 30, 40]. This
  // gives sum [11, 22, 33, 44] and an a_again output equal to a.
  auto outputs = testing::run_model(*model, std::vector<Values>{{1, 2, 3, 4}, {10, 20, 30, 40}});
  ASSERT_TRUE(outputs.has_value()) << outputs.error();
  EXPECT_EQ((*outputs)[0], (Values{11, 22, 33, 44}));
  EXPECT_EQ((*outputs)[1], (Values{10, 20, 30, 40}));
}

// A symbolic dimension takes its size from the caller, and the caller's size must fit the model.
TEST(OnnxImport, SymbolicDimensionsTakeTheCallersSizes) {
  ModelBuilder builder;
  // The -1 dimension is symbolic, and the first case's message reports it as 'N'.
  builder.input("x", {-1, 4}).initializer("w", {4, 2}, ramp(8)).output("y", {-1, 2});
  builder.node("MatMul", {"x", "w"}, {"y"});
  struct Case {
    std::map<std::string, compiler::Shape, std::less<>> shapes;
    std::string error;  // empty: imports
  };
  // The cases are: no size given; the matching [3, 4]; a fixed dimension that differs; a size with
  // the wrong rank; and a name that is not a model input. An empty error string means the case
  // must import.
  const Case cases[] = {
      {{}, "input 'x' has the symbolic dimension 'N' at 0; give its size with input_shapes"},
      {{{"x", {3, 4}}}, ""},
      {{{"x", {3, 5}}}, "input 'x': dimension 1 is 4 in the model, 5 in the size given"},
      {{{"x", {3}}}, "input 'x': the size given, [3], has 1 dimensions, the model's 2"},
      {{{"x", {3, 4}}, {"z", {1}}}, "input_shapes names 'z', which is no model input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto model = import_model(builder.bytes(), ImportOptions{.input_shapes = c.shapes, .input_values = {}});
    if (c.error.empty()) {
      ASSERT_TRUE(model.has_value()) << model.error();
      EXPECT_EQ(model->inputs[0].shape, (compiler::Shape{3, 4}));
      // The caller's 3 flows through the MatMul, so the output tensor's shape becomes [3, 2].
      EXPECT_EQ(model->graph.tensors[model->outputs[0].tensor.value].shape, (compiler::Shape{3, 2}));
      continue;
    }
    ASSERT_FALSE(model.has_value());
    EXPECT_THAT(compiler::to_string(model.error()), HasSubstr(c.error));
  }
}

// What the graph vocabulary has no operation for is refused, naming what and why.
TEST(OnnxImport, RefusesWhatTheGraphCannotCompute) {
  struct Case {
    std::string name;
    std::function<void(ModelBuilder&)> build;
    std::string error;
  };
  const Case cases[] = {
      {"an operator vek does not take",
       [](ModelBuilder& m) {
         // Conv is not taken, and the expected message lists every operator that is taken, in
         // alphabetical order. It names the node 'y_node', the name the builder gives it after its
         // output.
         m.input("x", {1, 1, 4, 4}).initializer("k", {1, 1, 3, 3}, ramp(9)).output("y", {1, 1, 2, 2});
         m.node("Conv", {"x", "k"}, {"y"});
       },
       "node 'y_node' (Conv) of domain ai.onnx in a model of opset 17: operator not supported; vek takes Add, "
       "Constant, Div, Gelu, Gemm, Identity, LayerNormalization, MatMul, Mul, Reshape, Softmax, Sub, Transpose"},
      {"Erf outside the GeLU pattern",
       [](ModelBuilder& m) {
         m.input("x", {4}).output("y", {4});
         // Erf on its own is refused. It imports only as part of the GeLU chain above.
         m.node("Erf", {"x"}, {"y"});
       },
       "node 'y_node' (Erf) of domain ai.onnx in a model of opset 17: operator not supported"},
      {"a custom domain",
       [](ModelBuilder& m) {
         m.input("x", {4}).output("y", {4});
         // A node in a domain the model imports at version 1, so the domain, rather than the
         // operator name, must cause the refusal.
         m.node("Relu", {"x"}, {"y"}).set_domain("example.custom");
         auto* import = m.proto().add_opset_import();
         import->set_domain("example.custom");
         import->set_version(1);
       },
       "node 'y_node' (Relu) of domain example.custom in a model of opset 17: operator not supported"},
      {"division by a computed tensor",
       [](ModelBuilder& m) {
         m.input("x", {4}).input("z", {4}).output("y", {4});
         // Only a constant divisor is taken, as in the Div-to-Mul case above.
         m.node("Div", {"x", "z"}, {"y"});
       },
       "node 'y_node' (Div): divides by 'z', which is not a constant"},
      {"a batched matrix product",
       [](ModelBuilder& m) {
         m.input("x", {2, 3, 4}).input("z", {2, 4, 5}).output("y", {2, 3, 5});
         // Both operands have a leading batch of 2, which the graph has no product for, unlike the
         // leading 1 in the MatMul case above.
         m.node("MatMul", {"x", "z"}, {"y"});
       },
       "node 'y_node' (MatMul): matrix product of [2, 3, 4] and [2, 4, 5] is batched"},
      {"a computed tensor broadcast",
       [](ModelBuilder& m) {
         m.input("x", {3}).input("z", {2, 3}).output("y", {2, 3});
         // t is computed from x, so broadcasting [3] against [2, 3] is refused, even though the
         // same broadcast of a model input imports above.
         m.node("Transpose", {"x"}, {"t"});
         m.node("Add", {"t", "z"}, {"y"});
       },
       "vek broadcasts only constants and model inputs"},
      {"a Reshape to a computed shape",
       [](ModelBuilder& m) {
         // The shape comes from an INT64 model input, not from an initializer, so it is not a
         // known constant at import.
         m.input("x", {6}).input("shape", {2}, ::onnx::TensorProto::INT64).output("y", {-1, -1});
         m.node("Reshape", {"x", "shape"}, {"y"});
       },
       "node 'y_node' (Reshape): shape 'shape' is not an integer constant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder builder;
    c.build(builder);
    auto model = import_model(builder.bytes());
    ASSERT_FALSE(model.has_value());
    // These refusals are the Graph kind of CompileError, like the malformed models in
    // bad_input_test.cpp.
    EXPECT_TRUE(std::holds_alternative<compiler::CompileError::Graph>(model.error().value));
    EXPECT_THAT(compiler::to_string(model.error()), HasSubstr(c.error));
  }
}

// An integer input fixed at import is a constant: the shape a Reshape reads.
TEST(OnnxImport, FixedInputValuesBecomeConstants) {
  // Fixing 'shape' to [3, -1] makes it a constant, so it leaves the model's inputs and only x
  // remains. The -1 resolves to 6 / 3 = 2, which gives y the shape [3, 2].
  ModelBuilder builder;
  builder.input("x", {6}).input("shape", {2}, ::onnx::TensorProto::INT64).output("y", {3, 2});
  builder.node("Reshape", {"x", "shape"}, {"y"});
  ImportOptions options;
  options.input_values["shape"] = TensorData{"shape", {2}, std::vector<std::int64_t>{3, -1}};
  auto model = import_model(builder.bytes(), options);
  ASSERT_TRUE(model.has_value()) << model.error();
  ASSERT_EQ(model->inputs.size(), 1u);
  EXPECT_EQ(model->outputs[0].shape, (compiler::Shape{3, 2}));
}

}  // namespace
}  // namespace vek::onnx
