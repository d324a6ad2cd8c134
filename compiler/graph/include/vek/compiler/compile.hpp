// Graph compilation: the graph path of the compiler.
//
// `compile` validates a `Graph` and its `CompilerOptions`, lays every tensor out over tiles
// 0 to n − 1, emits per operation an exchange phase (when some result tile reads operand elements
// it does not hold) and a compute phase with one command per result tile, repeated in rounds where
// the operands do not fit the exchange window at once, plans tile SRAM first-fit with
// phase-accurate lifetimes and records each tile's SRAM high-water mark. The same graph and options
// always give an equal schedule. For the reference encoder on the default options that is 32
// phases (13 of them exchanges, 3279 transfers): ffn_up and ffn_down read a 64 KiB weight on each
// tile and run in three rounds each.
//
//   auto graph = vek::compiler::encoder_graph({});
//   auto schedule = vek::compiler::compile(*graph, vek::compiler::CompilerOptions{});
//   if (!schedule) std::cerr << schedule.error() << '\n';
//
// What moves. Every tile of a result receives, before it computes, every operand element its
// shard reads that it does not hold itself: the left operand's rows and the right operand's
// columns of its slice of a matmul, every shard holding an element of a transpose, the rows of a
// layer norm or the blocks of a softmax, the same elements of an element-wise operation. Sending
// only the shard at the tile's own position, as an earlier rule did, left a matmul one column
// slice of its weight and a transpose its own shard. Each shard is a run of its tensor's elements
// (see `shard_run`); a shard is cut into stretches of `MAX_TRANSFER_WORDS` elements, and what a
// tile reads of one stretch is sent as one `ShardPiece`: the run from the first element it reads
// there to the last. A piece is a tensor of the schedule of its own (ids after the graph's), so
// that one tile can receive several pieces of one tensor in one exchange; on its source tile it is
// a view inside the tensor's home storage, on the receiving tile a staging buffer. Tiles that read
// the same piece share one multicast send.
//
// Rounds. A tile's pieces are staged in the exchange window. When they do not all fit it at once,
// the operation runs in rounds, each an exchange phase (left out when nothing moves) and a compute
// phase: a tile computes a slice of its shard per round, receiving what that slice reads. A matmul
// with a weight (column-major) right operand splits its columns into groups, keeping the left rows
// staged across them; one with a row-major right operand splits the inner dimension, each round
// adding its products to the partial sums the output holds, in ascending order, so that the sums
// are those of one pass. Other operations split their shard into runs. Slices are sized as if the
// tile held none of the shards it reads, so that tiles reading the same elements cut them alike and
// their pieces share sends; only where its own shards crowd out the smallest slice is a tile's own
// share left out of the count. A slice that cannot fit even for one element (one row or one column
// of a matmul) fails with `Memory` "operation {} needs {} bytes staged at once on tile {}, more
// than the {}-byte exchange window".
//
// The commands of the graph path say what they compute and what each input holds in their
// arguments (`GraphCommandArguments`); their inputs are, operand after operand, the tensor itself
// when the tile reads its own shard, then the pieces it receives.
//
// Log events (target "vek_compiler"): "compiling graph" (info: operations, tensors, tiles),
// "planned tile SRAM" (debug: peak_bytes), "graph compilation completed" (info: phases,
// allocations, peak_bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/graph.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/compiler/schedule_rules.hpp"
#include "vek/target.hpp"

namespace vek::compiler {

struct CompilerOptions {
  std::uint16_t tile_count = 64;                                 // tiles used, numbered from 0
  std::uint32_t exchange_base = target::EXCHANGE_WINDOW_BASE;    // first byte of the window receiving exchanged data
  std::uint32_t exchange_limit = target::EXCHANGE_WINDOW_LIMIT;  // end (exclusive) of that window
  std::vector<MemoryArena> data_arenas = {                       // home storage windows, tried in order; the default
      {0x58000, 0x80000},
      {0x88000, 0xe0000}};  // leaves out the interleaved region [0x80000, 0x88000)
  friend bool operator==(const CompilerOptions&, const CompilerOptions&) = default;
};

// Compiles a graph into a schedule. Fails with the graph's `validate` error; with an operation's
// `check_operand_shapes` error; with "invalid compiler options"; with `Graph` "compiler tile
// count {} is above the 1472 tiles of k318" (the graph path targets k318 like the planners); with
// `Memory` "compiler data arena {i} [0x{}, 0x{}) reaches past 0xe8000, the end of the tile's SRAM"
// (see `check_addressable_window`); with "tensor {} is too large: ..." when a tensor's byte size does
// not fit a machine word, its element count or its per-tile size does not fit 32 bits; with
// `Memory` "tile {} has no arena for {} bytes allocating {}" when a tensor's share of a tile is
// larger than every data arena; with the staging error above; with the transfer errors of
// `validate_transfers`; or with the `Memory` errors of `allocate_region`. The graph is not changed.
[[nodiscard]] std::expected<Schedule, CompileError> compile(const Graph& graph, const CompilerOptions& options);

// The layout of a tensor over tiles 0..n−1, n = ceil(bytes / 1024) clamped to [1, tile_count]
// (a tile_count of 0 is treated as 1); sharding by kind and rank; alignment 16.
[[nodiscard]] Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// Bytes per tile: the tensor's byte size divided by the layout's tile count, rounded up. A byte
// size that does not fit a machine word saturates.
[[nodiscard]] std::size_t local_bytes(const Tensor& tensor, const Layout& layout);

// Storage positions [first, end) of a tensor's elements.
struct ElementRun {
  std::size_t first = 0;
  std::size_t end = 0;
  [[nodiscard]] std::size_t count() const { return end > first ? end - first : 0; }
  friend bool operator==(const ElementRun&, const ElementRun&) = default;
};

// Whether a layout stores its tensor column by column: a `Columns` layout of a rank-2 tensor (a
// weight, whose columns are what a matmul reads of it). Every other layout stores it row-major.
[[nodiscard]] bool is_column_major(const Tensor& tensor, const Layout& layout);

// The storage position of the element at row-major index `index`, and the row-major index of the
// element at storage position `position`. Both require an index below the tensor's elements.
[[nodiscard]] std::size_t storage_position(const Tensor& tensor, const Layout& layout, std::size_t index);
[[nodiscard]] std::size_t element_at(const Tensor& tensor, const Layout& layout, std::size_t position);

// The elements shard `shard` of a layout holds, in storage order: [shard × e, (shard + 1) × e)
// with e = ⌈elements / tiles⌉, cut at the tensor's end, so that the last shards may be short or
// empty. A shard holds at most `local_bytes`; its tile stores it from its home address on.
[[nodiscard]] ElementRun shard_run(const Tensor& tensor, const Layout& layout, std::size_t shard);

// A run of one shard that one transfer sends: the elements [first, first + count) in storage
// order of shard `shard` of graph tensor `tensor`. A schedule from `compile` names the piece at
// index i of its pieces by tensor id (graph tensors) + i.
struct ShardPiece {
  TensorId tensor;
  std::size_t shard = 0;
  std::size_t first = 0;
  std::size_t count = 0;
  friend bool operator==(const ShardPiece&, const ShardPiece&) = default;
};

// What one command of the graph path computes and what its inputs hold.
//
// It computes the result elements at row-major indices [first, end) whose column (the index
// modulo the result's last dimension) lies in [column_first, column_end). A matmul sums the
// products of the inner indices [inner_first, inner_end) in ascending order, starting from zero
// when `inner_first` is 0 and otherwise from what the output holds for the element; other
// operations have the inner range [0, 0). Its inputs are, in operand order, `inputs_per_operand[i]`
// inputs for operand i, and input j holds the elements `held[j]` of that operand, in storage
// order from its address on.
struct GraphCommandArguments {
  std::size_t first = 0;
  std::size_t end = 0;
  std::size_t column_first = 0;
  std::size_t column_end = 0;
  std::size_t inner_first = 0;
  std::size_t inner_end = 0;
  std::vector<std::size_t> inputs_per_operand;
  std::vector<ElementRun> held;
  friend bool operator==(const GraphCommandArguments&, const GraphCommandArguments&) = default;
};

// The arguments of a graph command: the six bounds, the input count of each operand, then the
// first position and count of each input's run. Requires values that fit 32 bits, as `compile`
// ensures by rejecting tensors of more elements.
[[nodiscard]] CommandArguments encode_graph_arguments(const GraphCommandArguments& arguments);

// The record `encode_graph_arguments` wrote, for an operation of `operands` operands whose command
// has `inputs` inputs; nothing when the words are not such a record (wrong length, input counts
// that do not add up to `inputs`, or a bound past its end).
[[nodiscard]] std::optional<GraphCommandArguments> decode_graph_arguments(std::span<const std::uint32_t> words,
                                                                          std::size_t operands, std::size_t inputs);

// Workers a kernel producing this tensor uses: 6 from 96 elements on, otherwise 1.
[[nodiscard]] std::uint8_t worker_count(const Tensor& tensor);

// Per tile, the allocations already placed on it, in creation order.
using TilePlacements = std::unordered_map<std::uint16_t, std::vector<Allocation>>;

// Plans a compiled graph's SRAM: every tensor's home storage first fit in the data arenas, live
// from its first write (or first read) through its last read; every piece a transfer sends as a
// view inside its tensor's home on the source tile, live over the exchange phases that send it;
// and one staging buffer per (exchange phase, destination tile, piece), first fit in the exchange
// window, live until the last compute phase on that tile that reads it before it is received
// again. Transfers and command inputs name graph tensors by their ids and the pieces by the ids
// after them. Returns the home allocations, then the views, then the staging buffers, or the first
// `allocate_region` error. Fails with `Graph` "memory plan inputs do not match the graph" when the
// layouts, pieces or phases name tensors, shards or operations the graph does not have, or a
// layout has no tiles or a zero alignment.
[[nodiscard]] std::expected<std::vector<Allocation>, CompileError> plan_memory(const Graph& graph,
                                                                               std::span<const Layout> layouts,
                                                                               std::span<const ShardPiece> pieces,
                                                                               std::span<const Phase> phases,
                                                                               const CompilerOptions& options);

// Places `size` bytes for [live_from, live_until) on `tile` at the lowest aligned address of the
// first arena that holds it without overlapping a live allocation already placed there, and
// records it in both `allocations` and `by_tile`. Fails with `Memory` "address overflow" when a
// candidate end does not fit 32 bits, "tile {} has no arena for {} bytes allocating {}", or
// "alignment 0 requested allocating {}". On failure nothing is recorded.
[[nodiscard]] std::expected<void, CompileError> allocate_region(
    std::vector<Allocation>& allocations, TilePlacements& by_tile, TensorId tensor, std::uint16_t tile,
    std::uint32_t size, std::size_t live_from, std::size_t live_until, std::uint32_t alignment, AllocationKind kind,
    std::span<const MemoryArena> arenas, std::string_view label);

// The smallest multiple of `alignment` at least `value`. Requires a non-zero alignment and a
// result that fits 32 bits.
[[nodiscard]] constexpr std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) noexcept {
  const std::uint32_t remainder = value % alignment;
  return remainder == 0 ? value : value + (alignment - remainder);
}

}  // namespace vek::compiler
