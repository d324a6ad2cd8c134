// The graph path's mathematics on the host: every operation of a graph on whole tensors, in the
// same FP32 arithmetic as the graph kernels the simulator runs on each tile (see kernels.hpp).
// A schedule from `compile` is right when its simulated results equal these.
//
//   auto values = vek::sim::evaluate_graph(graph, {{input_id, input_values}, {weight_id, weights}});
//   const std::vector<float>& output = (*values)[output_id.value];
#pragma once

#include <expected>
#include <map>
#include <vector>

#include "vek/compiler/graph.hpp"
#include "vek/sim/error.hpp"

namespace vek::sim {

// The values of every tensor of `graph` (index = tensor id), given the values of each tensor that
// no operation produces. Fails when such a tensor has no values or values of the wrong size, an
// operation reads a tensor not computed before it, or an operation does not fit the shapes of its
// operands (`vek::compiler::check_operand_shapes`).
[[nodiscard]] std::expected<std::vector<std::vector<float>>, SimError> evaluate_graph(
    const compiler::Graph& graph, const std::map<compiler::TensorId, std::vector<float>>& leaves);

}  // namespace vek::sim
