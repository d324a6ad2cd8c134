// Which elements of a graph tensor each tile of its layout holds. Private to the simulator.
//
// The arrangement is the compiler's (`vek::compiler::shard_run`): shard i holds a run of the
// tensor's elements in storage order, column-major for a weight laid out by columns and row-major
// otherwise.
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
