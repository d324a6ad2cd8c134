// Which elements of a graph tensor each tile of its layout holds. Private to the simulator.
//
// `compile` gives every tile of a layout `local_bytes` of the tensor and leaves the arrangement to
// the sharding label. The simulator reads the labels as follows: a `Columns` tensor (a 2-D weight)
// is cut into column slices, shard i holding columns [i × c, (i + 1) × c) with c = ⌈columns / n⌉,
// row-major; every other tensor is cut into runs of its row-major elements, shard i holding
// [i × e, (i + 1) × e) with e = ⌈elements / n⌉. Shards at the end may be short or empty.
#pragma once

#include <cstddef>
#include <vector>

#include "vek/compiler/graph.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::sim::detail {

// The row-major element indices of `tensor` that shard `shard` of `layout` holds, in storage order.
[[nodiscard]] std::vector<std::size_t> shard_elements(const compiler::Tensor& tensor, const compiler::Layout& layout,
                                                      std::size_t shard);

}  // namespace vek::sim::detail
