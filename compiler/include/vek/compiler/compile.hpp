// Graph compilation: the graph path of the compiler.
//
// `compile` validates a `Graph` and its `CompilerOptions`, lays every tensor out over tiles
// 0 to n − 1, emits per operation an exchange phase (when some operand must be brought to the
// result's tiles) and a compute phase with one command per result tile, plans tile SRAM
// first-fit with phase-accurate lifetimes and records each tile's SRAM high-water mark. The
// same graph and options always give an equal schedule.
//
//   auto graph = vek::compiler::encoder_graph({});
//   auto schedule = vek::compiler::compile(*graph, vek::compiler::CompilerOptions{});
//   if (!schedule) std::cerr << schedule.error() << '\n';
//
// Limitation: an operand is brought to the result's tiles by one rule only: result tile i receives
// the operand's shard at position i modulo the operand's tile count, and nothing when that is its
// own shard. Element-wise and row-wise operations on operands cut like their result get what they
// read; an operation that reads across shards does not: a matmul whose right operand spans several
// tiles (each result tile needs all of it), a matmul whose left operand is cut into other rows than
// the result, and a transpose. For `x[256, 256] @ w[256, 256]` on 256 tiles nothing moves and tile 0
// multiplies its row with one column of `w`; in the reference encoder q, k, v, k_transpose,
// attention_scores, attention_context, attention_projection, ffn_up and ffn_down are incomplete.
// The schedule is well formed and lowers, but its numbers are not the graph's;
// `vek::sim::simulate_graph` lists such operations.
//
// Log events (target "vek_compiler"): "compiling graph" (info: operations, tensors, tiles),
// "planned tile SRAM" (debug: peak_bytes), "graph compilation completed" (info: phases,
// allocations, peak_bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/graph.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/target.hpp"

namespace vek::compiler {

struct CompilerOptions {
  std::uint16_t tile_count = 64;                 // tiles used, numbered from 0
  std::uint32_t exchange_base = target::EXCHANGE_WINDOW_BASE;    // first byte of the window receiving exchanged data
  std::uint32_t exchange_limit = target::EXCHANGE_WINDOW_LIMIT;  // end (exclusive) of that window
  std::vector<MemoryArena> data_arenas = {       // home storage windows, tried in order; the default
      {0x58000, 0x80000}, {0x88000, 0xe0000}};   // leaves out the interleaved region [0x80000, 0x88000)
  friend bool operator==(const CompilerOptions&, const CompilerOptions&) = default;
};

// Compiles a graph into a schedule. Fails with the graph's `validate` error; with
// "invalid compiler options"; with `Graph` "compiler tile count {} is above the 1472 tiles of
// k318" (the graph path targets k318 like the planners); with `Memory` "compiler data arena {i}
// [0x{}, 0x{}) reaches past 0xe8000, the end of the tile's SRAM" (see
// `check_addressable_window`); with "tensor {} is too large: ..." when a tensor's byte size does
// not fit a machine word or its per-tile size does not fit 32 bits; with the transfer errors of
// `validate_transfers`; or with the `Memory` errors of `allocate_region`. The graph is not changed.
[[nodiscard]] std::expected<Schedule, CompileError> compile(const Graph& graph, const CompilerOptions& options);

// The layout of a tensor over tiles 0..n−1, n = ceil(bytes / 1024) clamped to [1, tile_count]
// (a tile_count of 0 is treated as 1); sharding by kind and rank; alignment 16.
[[nodiscard]] Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// Bytes per tile: the tensor's byte size divided by the layout's tile count, rounded up. A byte
// size that does not fit a machine word saturates.
[[nodiscard]] std::size_t local_bytes(const Tensor& tensor, const Layout& layout);

// Workers a kernel producing this tensor uses: 6 from 96 elements on, otherwise 1.
[[nodiscard]] std::uint8_t worker_count(const Tensor& tensor);

// Checks the transfers of one exchange phase in list order: "invalid exchange transfer" for a
// transfer to its own source tile or of zero bytes, "multiple sends target one tensor region in
// an epoch" for a second transfer of one tensor to one tile. Both are `CompileError::Graph`.
[[nodiscard]] std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers);

// Per tile, the allocations already placed on it, in creation order.
using TilePlacements = std::unordered_map<std::uint16_t, std::vector<Allocation>>;

// Plans every tensor's home storage and one staging buffer per (exchange phase, destination
// tile, tensor), first fit. Returns all home allocations, then all staging allocations, or the
// first `allocate_region` error. Fails with `Graph` "memory plan inputs do not match the graph"
// when the layouts or phases name tensors or operations the graph does not have, or a layout
// has no tiles or a zero alignment.
[[nodiscard]] std::expected<std::vector<Allocation>, CompileError> plan_memory(const Graph& graph,
                                                                               std::span<const Layout> layouts,
                                                                               std::span<const Phase> phases,
                                                                               const CompilerOptions& options);

// Places `size` bytes for [live_from, live_until) on `tile` at the lowest aligned address of the
// first arena that holds it without overlapping a live allocation already placed there, and
// records it in both `allocations` and `by_tile`. Fails with `Memory` "address overflow" when a
// candidate end does not fit 32 bits, "tile {} has no arena for {} bytes allocating {}", or
// "alignment 0 requested allocating {}". On failure nothing is recorded.
[[nodiscard]] std::expected<void, CompileError> allocate_region(std::vector<Allocation>& allocations,
                                                                TilePlacements& by_tile, TensorId tensor,
                                                                std::uint16_t tile, std::uint32_t size,
                                                                std::size_t live_from, std::size_t live_until,
                                                                std::uint32_t alignment, AllocationKind kind,
                                                                std::span<const MemoryArena> arenas,
                                                                std::string_view label);

// The smallest multiple of `alignment` at least `value`. Requires a non-zero alignment and a
// result that fits 32 bits.
[[nodiscard]] constexpr std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) noexcept {
  const std::uint32_t remainder = value % alignment;
  return remainder == 0 ? value : value + (alignment - remainder);
}

}  // namespace vek::compiler
