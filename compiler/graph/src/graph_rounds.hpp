// The phases of a compiled graph: per operation, the rounds that bring every result tile the
// operand elements it reads and compute its shard (see compile.hpp, "What moves" and "Rounds").
// Private to the compiler.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vek/compiler/compile.hpp"

namespace vek::compiler::detail {

struct GraphPhases {
  std::vector<Phase> phases;
  std::vector<ShardPiece> pieces;  // piece i is tensor id (graph tensors) + i
};

// Plans every operation in creation order, staging at most `window_bytes` bytes per tile at once.
// Requires a valid graph whose operations fit their operands (`check_operand_shapes`), a layout
// per tensor and tensors of at most 2^32 − 1 elements. Fails with `Memory` "operation {} needs {}
// bytes staged at once on tile {}, more than the {}-byte exchange window".
[[nodiscard]] std::expected<GraphPhases, CompileError> plan_graph_phases(const Graph& graph,
                                                                         std::span<const Layout> layouts,
                                                                         std::uint32_t window_bytes);

}  // namespace vek::compiler::detail
