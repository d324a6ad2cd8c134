// The board every planner plans for: k318. A planner's configuration carries its own tile count
// rather than a topology, so a count above k318's would plan and only fail when the schedule is
// lowered; the planners reject it up front instead, together with data windows that reach past
// the tile's SRAM (`check_addressable_window`, memory.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "text.hpp"
#include "vek/compiler/error.hpp"
#include "vek/exchange/topology.hpp"

namespace vek::compiler {

inline constexpr std::uint16_t PLANNER_TILE_LIMIT = exchange::K318_TILE_COUNT;

// Fails with `Graph` "{planner} tile count {} is above the 1472 tiles of k318".
[[nodiscard]] inline std::expected<void, CompileError> check_planner_tile_count(std::string_view planner,
                                                                                std::uint16_t tile_count) {
  if (tile_count <= PLANNER_TILE_LIMIT) return {};
  return std::unexpected(CompileError::graph(
      fill("{} tile count {} is above the {} tiles of k318", planner, tile_count, PLANNER_TILE_LIMIT)));
}

}  // namespace vek::compiler
