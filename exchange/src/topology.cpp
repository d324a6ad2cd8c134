#include "vek/exchange/topology.hpp"

namespace vek::exchange {
namespace {

// Logical tiles come in pairs; 23 pairs, one per row, form a block running down one column;
// 32 blocks fill the board, two neighbouring blocks sharing a column.
constexpr std::uint32_t PAIRS_PER_BLOCK = 23;
constexpr std::uint32_t TILES_PER_ROW = 64;

}  // namespace

std::uint16_t k318_logical_to_physical(std::uint16_t logical) noexcept {
  const std::uint32_t pair = logical / 2u;
  const std::uint32_t lane = logical % 2u;
  const std::uint32_t block = pair / PAIRS_PER_BLOCK;
  const bool odd_block = block % 2u == 1;
  // Odd blocks climb back up the rows, so the board is covered in one snake.
  const std::uint32_t row = odd_block ? PAIRS_PER_BLOCK - 1 - pair % PAIRS_PER_BLOCK : pair % PAIRS_PER_BLOCK;
  const std::uint32_t column = (block / 2u) * 4u + block % 2u;
  // Even for logical 65535 this stays below 4300, so the narrowing cannot lose bits.
  return static_cast<std::uint16_t>(row * TILES_PER_ROW + column + lane * 2u);
}

Topology Topology::k318() {
  std::vector<std::uint16_t> logical_to_physical;
  logical_to_physical.reserve(K318_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < K318_TILE_COUNT; ++logical) {
    logical_to_physical.push_back(k318_logical_to_physical(logical));
  }
  return Topology(std::move(logical_to_physical));
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const noexcept {
  if (logical >= logical_to_physical_.size()) return std::unexpected(ExchangeError::Tile{logical});
  return logical_to_physical_[logical];
}

std::ostream& operator<<(std::ostream& out, const Topology& topology) {
  return out << "Topology(" << topology.tile_count() << " tiles)";
}

}  // namespace vek::exchange
