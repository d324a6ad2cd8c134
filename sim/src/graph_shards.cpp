#include "graph_shards.hpp"

#include <algorithm>

namespace vek::sim::detail {

std::vector<std::size_t> shard_elements(const compiler::Tensor& tensor, const compiler::Layout& layout,
                                        std::size_t shard) {
  const std::size_t tiles = std::max<std::size_t>(layout.tiles.size(), 1);
  const std::size_t elements = tensor.elements();
  std::vector<std::size_t> indices;
  if (layout.sharding == compiler::Sharding::Columns && tensor.shape.size() == 2) {
    const std::size_t rows = tensor.shape[0];
    const std::size_t columns = tensor.shape[1];
    const std::size_t width = (columns + tiles - 1) / tiles;
    const std::size_t first = std::min(columns, shard * width);
    const std::size_t last = std::min(columns, first + width);
    indices.reserve(rows * (last - first));
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = first; c < last; ++c) indices.push_back(r * columns + c);
    }
    return indices;
  }
  const std::size_t run = (elements + tiles - 1) / tiles;
  const std::size_t first = std::min(elements, shard * run);
  const std::size_t last = std::min(elements, first + run);
  indices.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) indices.push_back(i);
  return indices;
}

}  // namespace vek::sim::detail
