/*
 * Finds groups of ONNX nodes that compute layer normalization or GeLU, so each group can be fused
 * into one. Dataflow indexes the graph once, recording each value's readers and producer and the
 * graph outputs. Matcher follows each pattern from its anchor node, a ReduceMean or an Erf, along
 * those links, asking the caller's lookups for scalar constants and ranks. find_fusions tries
 * every node in order and keeps each match whose nodes no earlier fusion has claimed, so a node
 * belongs to at most one fusion.
 */
#include "patterns.hpp"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace vek::onnx {
namespace {

using ::onnx::NodeProto;

// A domain of '' or 'ai.onnx' is treated as the default domain.
bool is_default_domain(const NodeProto& node) { return node.domain().empty() || node.domain() == "ai.onnx"; }

bool close_to(std::optional<float> value, double wanted) {
  // The tolerance is relative: wanted 0.5 accepts values within 5e-5 of it, and wanted 0 accepts
  // only exact 0. A missing value never matches.
  return value && std::abs(static_cast<double>(*value) - wanted) <= 1e-4 * std::abs(wanted);
}

// The graph's nodes and who reads each value.
class Dataflow {
 public:
  explicit Dataflow(const ::onnx::GraphProto& graph) : graph_(graph) {
    for (int n = 0; n < graph.node_size(); ++n) {
      // Each node's inputs are pushed together and in node order, so a node that reads a value
      // twice leaves adjacent duplicates in a non-decreasing list. This is what lets std::unique
      // in readers_of remove them.
      for (const std::string& input : graph.node(n).input()) readers_[input].push_back(static_cast<std::size_t>(n));
      // The first node that writes a value is its producer.
      for (const std::string& output : graph.node(n).output())
        producers_.try_emplace(output, static_cast<std::size_t>(n));
    }
    for (const auto& output : graph.output()) outputs_.insert(output.name());
  }

  const NodeProto& node(std::size_t index) const { return graph_.node(static_cast<int>(index)); }

  // The one node reading `value`, when exactly one does and it is no graph output.
  std::optional<std::size_t> only_reader(const std::string& value) const {
    auto readers = readers_of(value);
    // A value that is a graph output must survive, so it cannot sit inside a fusion even when only
    // one node reads it.
    if (readers.size() != 1 || outputs_.contains(value)) return std::nullopt;
    return readers.front();
  }

  // The distinct nodes reading `value` (a node reading it twice counts once).
  std::vector<std::size_t> readers_of(const std::string& value) const {
    auto found = readers_.find(value);
    if (found == readers_.end()) return {};
    std::vector<std::size_t> readers = found->second;
    readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
    return readers;
  }

  bool is_output(const std::string& value) const { return outputs_.contains(value); }

  // The node producing `value`. Looked up, not scanned: a model is untrusted, and one with many
  // candidate patterns would otherwise cost a pass over the graph for each.
  std::optional<std::size_t> producer(const std::string& value) const {
    auto found = producers_.find(value);
    if (found == producers_.end()) return std::nullopt;
    return found->second;
  }

 private:
  // A reference into the graph, so a Dataflow must not outlive the graph it was built from.
  const ::onnx::GraphProto& graph_;
  std::unordered_map<std::string, std::vector<std::size_t>> readers_;
  std::unordered_map<std::string, std::size_t> producers_;
  std::unordered_set<std::string> outputs_;
};

bool is_op(const NodeProto& node, std::string_view type, int inputs) {
  // The input count must match exactly, and at least one output is required, so output(0) can
  // always be read.
  return is_default_domain(node) && node.op_type() == type && node.input_size() == inputs && node.output_size() >= 1;
}

// The operand of a two-input node other than `value`, if `value` is one of them.
std::optional<std::string> other_operand(const NodeProto& node, const std::string& value) {
  // For x·x, where both inputs are `value`, this returns `value` itself.
  if (node.input_size() != 2) return std::nullopt;
  if (node.input(0) == value) return node.input(1);
  if (node.input(1) == value) return node.input(0);
  return std::nullopt;
}

class Matcher {
 public:
  Matcher(const Dataflow& flow, const ScalarLookup& scalar,
          const std::function<std::optional<std::size_t>(std::string_view)>& rank)
      : flow_(flow), scalar_(scalar), rank_(rank) {}

  // Layer normalization starting at the first ReduceMean.
  std::optional<std::pair<Fusion, std::vector<std::size_t>>> layer_norm(std::size_t first) const {
    // Matches (x − mean(x)) / sqrt(mean((x − mean)²) + ε) node by node. Every intermediate must
    // have a single reader and not be a graph output, except the deviation, which has exactly two,
    // so fusing the seven nodes drops no value that is read elsewhere.
    const NodeProto& mean = flow_.node(first);
    if (!is_last_axis_mean(mean)) return std::nullopt;
    const std::string& x = mean.input(0);
    auto sub = flow_.only_reader(mean.output(0));
    if (!sub || !is_op(flow_.node(*sub), "Sub", 2) || flow_.node(*sub).input(0) != x ||
        flow_.node(*sub).input(1) != mean.output(0)) {
      return std::nullopt;
    }
    const std::string& deviation = flow_.node(*sub).output(0);
    auto readers = flow_.readers_of(deviation);
    if (readers.size() != 2 || flow_.is_output(deviation)) return std::nullopt;
    // One reader squares the deviation, the other divides it by the standard deviation.
    std::size_t square = readers[0];
    std::size_t divide = readers[1];
    // Readers come in node order, so either of the two may be the square. The swap tries the other
    // before giving up.
    if (!is_square(flow_.node(square), deviation)) std::swap(square, divide);
    if (!is_square(flow_.node(square), deviation)) return std::nullopt;
    auto variance = flow_.only_reader(flow_.node(square).output(0));
    if (!variance || !is_last_axis_mean(flow_.node(*variance))) return std::nullopt;
    auto add = flow_.only_reader(flow_.node(*variance).output(0));
    if (!add || !is_op(flow_.node(*add), "Add", 2)) return std::nullopt;
    auto epsilon_name = other_operand(flow_.node(*add), flow_.node(*variance).output(0));
    if (!epsilon_name) return std::nullopt;
    const auto epsilon = scalar_(*epsilon_name);
    // Writing the test as !(ε >= 0) also refuses a NaN epsilon.
    if (!epsilon || !(*epsilon >= 0.0f)) return std::nullopt;
    auto root = flow_.only_reader(flow_.node(*add).output(0));
    if (!root || !is_op(flow_.node(*root), "Sqrt", 1)) return std::nullopt;
    auto quotient = flow_.only_reader(flow_.node(*root).output(0));
    const NodeProto& div = flow_.node(divide);
    // The Div must be the Sqrt's only reader and the deviation's other reader, with the deviation
    // as the dividend and the root as the divisor.
    if (!quotient || *quotient != divide || !is_op(div, "Div", 2) || div.input(0) != deviation ||
        div.input(1) != flow_.node(*root).output(0)) {
      return std::nullopt;
    }
    std::vector<std::size_t> nodes = {first, *sub, square, *variance, *add, *root, divide};
    // The fusion maps x to the Div's output. find_fusions sets `last` once the match is accepted.
    return std::pair{Fusion{Fusion::Kind::LayerNorm, x, div.output(0), *epsilon, 0}, std::move(nodes)};
  }

  // GeLU starting at the Erf.
  std::optional<std::pair<Fusion, std::vector<std::size_t>>> gelu(std::size_t erf_index) const {
    // Matches x·0.5·(1 + erf(x/√2)) in three orderings of the products, anchored at the Erf.
    const NodeProto& erf = flow_.node(erf_index);
    if (!is_op(erf, "Erf", 1)) return std::nullopt;
    auto scaled = flow_.producer(erf.input(0));
    // The scaled value must feed only this Erf, so that its producer can be fused away.
    if (!scaled || flow_.only_reader(erf.input(0)) != erf_index) return std::nullopt;
    auto x = scaled_input(flow_.node(*scaled));
    if (!x) return std::nullopt;
    auto add = flow_.only_reader(erf.output(0));
    if (!add || !is_op(flow_.node(*add), "Add", 2) ||
        !close_to(scalar_(other_operand(flow_.node(*add), erf.output(0)).value_or("")), 1.0)) {
      return std::nullopt;
    }
    const std::string& one_plus = flow_.node(*add).output(0);
    auto first = flow_.only_reader(one_plus);
    if (!first || !is_op(flow_.node(*first), "Mul", 2)) return std::nullopt;
    const std::string factor = other_operand(flow_.node(*first), one_plus).value_or("");
    std::vector<std::size_t> nodes = {*scaled, erf_index, *add, *first};
    std::optional<std::size_t> last;
    // If the first product's other factor is x or 0.5, a second Mul must bring the remaining one.
    // Otherwise that factor must itself be a separately computed x·0.5.
    if (factor == *x || close_to(scalar_(factor), 0.5)) {
      // (1 + erf) · x · 0.5 or (1 + erf) · 0.5 · x: the next product brings the other factor.
      auto second = flow_.only_reader(flow_.node(*first).output(0));
      if (!second || !is_op(flow_.node(*second), "Mul", 2)) return std::nullopt;
      auto rest = other_operand(flow_.node(*second), flow_.node(*first).output(0)).value_or("");
      // If the first factor was x, the second product must bring 0.5; if it was 0.5, it must bring
      // x.
      const bool completes = factor == *x ? close_to(scalar_(rest), 0.5) : rest == *x;
      if (!completes) return std::nullopt;
      last = *second;
    } else {
      // (x · 0.5) · (1 + erf), the half computed on its own.
      auto half = flow_.producer(factor);
      // The half must come from a Mul that only this product reads, so it can be fused away.
      if (!half || flow_.only_reader(factor) != *first || !is_op(flow_.node(*half), "Mul", 2)) return std::nullopt;
      auto rest = other_operand(flow_.node(*half), *x);
      if (!rest || !close_to(scalar_(*rest), 0.5)) return std::nullopt;
      nodes.push_back(*half);
      last = *first;
    }
    nodes.push_back(*last);
    return std::pair{Fusion{Fusion::Kind::Gelu, *x, flow_.node(*last).output(0), 0.0f, 0}, std::move(nodes)};
  }

 private:
  // A ReduceMean over the last axis only, keeping it.
  bool is_last_axis_mean(const NodeProto& node) const {
    // Only the attribute form of axes is read. The single-input check leaves out a ReduceMean that
    // takes axes as an input.
    if (!is_op(node, "ReduceMean", 1)) return false;
    std::vector<std::int64_t> axes;
    // keepdims defaults to 1, so a missing attribute counts as keeping the axis.
    bool keep = true;
    for (const auto& attribute : node.attribute()) {
      if (attribute.name() == "axes") axes.assign(attribute.ints().begin(), attribute.ints().end());
      if (attribute.name() == "keepdims") keep = attribute.i() != 0;
    }
    const auto rank = rank_(node.input(0));
    if (!keep || axes.size() != 1) return false;
    if (!rank) return true;  // any one axis, while ranks are unknown
    // For example, at rank 3 both -1 and 2 name the last axis.
    return axes[0] == -1 || axes[0] == static_cast<std::int64_t>(*rank) - 1;
  }

  bool is_square(const NodeProto& node, const std::string& value) const {
    if (is_op(node, "Mul", 2)) return node.input(0) == value && node.input(1) == value;
    // A Pow counts only with a constant exponent close to 2.
    return is_op(node, "Pow", 2) && node.input(0) == value && close_to(scalar_(node.input(1)), 2.0);
  }

  // x of x / √2 or x · (1/√2).
  std::optional<std::string> scaled_input(const NodeProto& node) const {
    // x/√2 needs the constant as the divisor. x·(1/√2) accepts 1/√2 on either side of the Mul.
    if (is_op(node, "Div", 2) && close_to(scalar_(node.input(1)), std::sqrt(2.0))) return node.input(0);
    if (!is_op(node, "Mul", 2)) return std::nullopt;
    if (close_to(scalar_(node.input(1)), std::sqrt(0.5))) return node.input(0);
    if (close_to(scalar_(node.input(0)), std::sqrt(0.5))) return node.input(1);
    return std::nullopt;
  }

  // The Matcher keeps references to its arguments, so they must outlive it, as find_fusions'
  // locals and parameters do.
  const Dataflow& flow_;
  const ScalarLookup& scalar_;
  const std::function<std::optional<std::size_t>(std::string_view)>& rank_;
};

}  // namespace

Fusions find_fusions(const ::onnx::GraphProto& graph, const ScalarLookup& scalar,
                     const std::function<std::optional<std::size_t>(std::string_view)>& rank) {
  const Dataflow flow(graph);
  const Matcher matcher(flow, scalar, rank);
  Fusions fusions;
  // One slot per node, empty until a fusion claims that node; a slot then holds the fusion's index
  // in `found`.
  fusions.fusion_of_node.resize(static_cast<std::size_t>(graph.node_size()));
  for (std::size_t n = 0; n < fusions.fusion_of_node.size(); ++n) {
    if (fusions.fusion_of_node[n]) continue;
    const NodeProto& node = flow.node(n);
    // Dispatch is by op_type alone. Each matcher checks the domain and input count itself through
    // is_op.
    auto match = node.op_type() == "ReduceMean" ? matcher.layer_norm(n)
                 : node.op_type() == "Erf"      ? matcher.gelu(n)
                                                : std::nullopt;
    if (!match) continue;
    auto& [fusion, nodes] = *match;
    // A match that shares a node with an earlier fusion is dropped, so the first match in node
    // order wins.
    const bool overlaps = std::any_of(nodes.begin(), nodes.end(),
                                      [&](std::size_t member) { return fusions.fusion_of_node[member].has_value(); });
    if (overlaps) continue;
    // `last` is the highest node index among the members. For example, members {4,5,7,8,9,10,6}
    // give 10.
    fusion.last = *std::max_element(nodes.begin(), nodes.end());
    for (std::size_t member : nodes) fusions.fusion_of_node[member] = fusions.found.size();
    fusions.found.push_back(std::move(fusion));
  }
  return fusions;
}

}  // namespace vek::onnx
