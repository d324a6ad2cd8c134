/*
 * Expands the compiler's element run for one shard into explicit element indices, mapping each
 * storage position from run.first up to run.end through compiler::element_at, in order.
 */
#include "graph_shards.hpp"

#include "vek/compiler/compile.hpp"

namespace vek::sim::detail {

std::vector<std::size_t> shard_elements(const compiler::Tensor& tensor, const compiler::Layout& layout,
                                        std::size_t shard) {
  const compiler::ElementRun run = compiler::shard_run(tensor, layout, shard);
  std::vector<std::size_t> indices;
  indices.reserve(run.count());
  for (std::size_t position = run.first; position < run.end; ++position) {
    indices.push_back(compiler::element_at(tensor, layout, position));
  }
  return indices;
}

}  // namespace vek::sim::detail
