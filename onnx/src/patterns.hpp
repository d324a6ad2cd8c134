// Finding the operations exporters write out of smaller operators, before the nodes are
// translated one by one:
//
// - layer normalization over the last axis, as older exporters write it:
//     m = ReduceMean(x); d = Sub(x, m); p = Pow(d, 2) (or Mul(d, d)); v = ReduceMean(p);
//     e = Add(v, ε); s = Sqrt(e); y = Div(d, s)
// - GeLU in its erf form: y = x · 0.5 · (1 + Erf(x / √2)), with the division written as a
//   product by 1/√2 or not, and the three factors multiplied in any order.
//
// A match needs every intermediate value read only inside the pattern and none of them a graph
// output; anything else is left to the node-by-node translation (which refuses Erf, Pow, Sqrt
// and ReduceMean on their own).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vek/compiler/graph.hpp"

namespace onnx {
class GraphProto;
}  // namespace onnx

namespace vek::onnx {

struct Fusion {
  enum class Kind { LayerNorm, Gelu };
  Kind kind = Kind::Gelu;
  std::string input;     // x
  std::string output;    // y, the output of node `last`
  float epsilon = 0.0f;  // of a layer normalization
  std::size_t last = 0;  // the node, among the pattern's, that comes last in the graph
};

struct Fusions {
  std::vector<Fusion> found;
  std::vector<std::optional<std::size_t>> fusion_of_node;  // per node: the index of its fusion
};

// The value of a constant holding one float, if `name` is one.
using ScalarLookup = std::function<std::optional<float>(std::string_view name)>;

// The patterns in `graph`'s nodes. `rank` gives the rank of a value where shape inference knows it
// (a reduction must be over the last axis; where the rank is unknown, any one axis matches).
[[nodiscard]] Fusions find_fusions(const ::onnx::GraphProto& graph, const ScalarLookup& scalar,
                                   const std::function<std::optional<std::size_t>(std::string_view)>& rank);

}  // namespace vek::onnx
