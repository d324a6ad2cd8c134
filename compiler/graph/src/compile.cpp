#include "vek/compiler/compile.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "checked.hpp"
#include "graph_rounds.hpp"
#include "text.hpp"
#include "vek/compiler/detail/flat_table.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/log/log.hpp"

namespace vek::compiler {
namespace {

using detail::FlatTable;

constexpr std::uint32_t LAYOUT_ALIGNMENT = 16;
constexpr std::uint32_t STAGING_ALIGNMENT = 16;
constexpr std::size_t BYTES_PER_LAYOUT_TILE = 1024;
constexpr std::uint32_t ELEMENT_BYTES = 4;  // every graph tensor is F32
// The fixed bounds at the start of a graph command's arguments (see `GraphCommandArguments`).
constexpr std::size_t GRAPH_ARGUMENT_BOUNDS = 6;

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

bool options_are_valid(const CompilerOptions& options) {
  if (options.tile_count == 0) return false;
  if (options.exchange_base < target::EXCHANGE_WINDOW_BASE || options.exchange_limit > target::EXCHANGE_WINDOW_LIMIT) {
    return false;
  }
  if (options.exchange_base >= options.exchange_limit) return false;
  if (options.data_arenas.empty()) return false;
  for (std::size_t i = 0; i < options.data_arenas.size(); ++i) {
    const MemoryArena& arena = options.data_arenas[i];
    if (arena.base >= arena.limit || arena.base < options.exchange_limit) return false;
    if (i == 0) continue;
    const MemoryArena& previous = options.data_arenas[i - 1];
    if (arena.base <= previous.base || arena.base < previous.limit) return false;
  }
  return true;
}

// Options that are well formed but that k318 cannot run: more tiles than the board has, or a data
// arena beyond the tile's SRAM.
std::expected<void, CompileError> check_options_reach(const CompilerOptions& options) {
  if (auto tiles = check_planner_tile_count("compiler", options.tile_count); !tiles) return tiles;
  for (std::size_t index = 0; index < options.data_arenas.size(); ++index) {
    auto window = check_addressable_window(fill("compiler data arena {}", index), options.data_arenas[index]);
    if (!window) return window;
  }
  return {};
}

std::size_t saturating_byte_size(const Tensor& tensor) {
  return tensor.byte_size().value_or(std::numeric_limits<std::size_t>::max());
}

// The graph data model bounds a tensor's byte size by a machine word and its per-tile size,
// rounded to the layout alignment, by 32 bits; commands name elements in 32 bits. A tensor's share
// of a tile that no data arena could hold fails here as it would in `allocate_region`, before the
// transfers of a tensor that cannot be placed are planned.
std::expected<void, CompileError> check_tensor_sizes(const Graph& graph, std::span<const Layout> layouts,
                                                     const CompilerOptions& options) {
  std::uint32_t largest_arena = 0;
  for (const MemoryArena& arena : options.data_arenas) {
    largest_arena = std::max(largest_arena, arena.limit - arena.base);
  }
  for (const Tensor& tensor : graph.tensors) {
    if (!tensor.byte_size()) {
      return graph_error(fill("tensor {} is too large: its byte size does not fit a machine word", tensor.name));
    }
    const Layout& layout = layouts[tensor.id.value];
    const std::size_t per_tile = local_bytes(tensor, layout);
    const auto aligned = checked_align_up<std::size_t>(per_tile, layout.alignment);
    if (!aligned || !checked_narrow<std::uint32_t>(*aligned)) {
      return graph_error(fill("tensor {} is too large: {} bytes per tile do not fit 32 bits", tensor.name, per_tile));
    }
    if (!checked_narrow<std::uint32_t>(tensor.elements())) {
      return graph_error(
          fill("tensor {} is too large: its {} elements do not fit 32 bits", tensor.name, tensor.elements()));
    }
    if (*aligned > largest_arena) {
      return std::unexpected(CompileError::memory(
          fill("tile {} has no arena for {} bytes allocating {}", layout.tiles.front(), *aligned, tensor.name)));
    }
  }
  return {};
}

std::expected<void, CompileError> check_operations(const Graph& graph) {
  for (const Op& op : graph.ops) {
    if (auto fits = check_operand_shapes(graph, op); !fits) return fits;
  }
  return {};
}

std::map<std::uint16_t, std::uint32_t> peak_sram_of(std::span<const Allocation> allocations,
                                                    const CompilerOptions& options) {
  const std::uint32_t memory_base = std::min(options.exchange_base, options.data_arenas.front().base);
  // Gathered per tile in an array first: a schedule holds up to millions of allocations.
  std::vector<std::optional<std::uint32_t>> by_tile(std::size_t{options.tile_count});
  for (const Allocation& allocation : allocations) {
    if (allocation.tile >= by_tile.size()) by_tile.resize(std::size_t{allocation.tile} + 1);
    const std::uint32_t high = allocation.address + allocation.size - memory_base;
    std::optional<std::uint32_t>& peak = by_tile[allocation.tile];
    peak = std::max(peak.value_or(0), high);
  }
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (std::size_t tile = 0; tile < by_tile.size(); ++tile) {
    if (by_tile[tile]) peaks.emplace_hint(peaks.end(), static_cast<std::uint16_t>(tile), *by_tile[tile]);
  }
  return peaks;
}

std::uint64_t end_of(const Allocation& allocation) { return std::uint64_t{allocation.address} + allocation.size; }

// `allocate_region` on the list of the allocations already placed on `tile`.
std::expected<void, CompileError> first_fit(std::vector<Allocation>& allocations, std::vector<Allocation>& placed,
                                            TensorId tensor, std::uint16_t tile, std::uint32_t size,
                                            std::size_t live_from, std::size_t live_until, std::uint32_t alignment,
                                            AllocationKind kind, std::span<const MemoryArena> arenas,
                                            std::string_view label) {
  if (alignment == 0) return std::unexpected(CompileError::memory(fill("alignment 0 requested allocating {}", label)));
  // The allocations live at the same time, by address: the gaps between them are swept once per
  // arena, which finds the lowest fitting address as jumping past each conflict in turn would.
  // Kept per thread, since a schedule places hundreds of thousands of regions.
  thread_local std::vector<const Allocation*> live;
  live.clear();
  bool by_address = true;  // placed one above the other, as staging mostly is: no sort needed
  for (const Allocation& other : placed) {
    if (!lifetimes_overlap(live_from, live_until, other.live_from, other.live_until)) continue;
    by_address = by_address && (live.empty() || live.back()->address <= other.address);
    live.push_back(&other);
  }
  if (!by_address) {
    std::sort(live.begin(), live.end(),
              [](const Allocation* a, const Allocation* b) { return a->address < b->address; });
  }
  for (const MemoryArena& arena : arenas) {
    std::optional<std::uint32_t> candidate = checked_align_up(arena.base, alignment);
    auto next = live.begin();
    while (candidate && *candidate < arena.limit) {
      const auto end = checked_add(*candidate, size);
      if (!end) return std::unexpected(CompileError::memory("address overflow"));
      if (*end > arena.limit) break;
      // Skip what ends at or before the candidate; the first of the rest decides.
      while (next != live.end() && end_of(**next) <= *candidate) ++next;
      if (next == live.end() || *end <= (*next)->address) {
        Allocation allocation{tensor, tile, *candidate, size, live_from, live_until, kind};
        placed.push_back(allocation);
        allocations.push_back(std::move(allocation));
        return {};
      }
      // Every address below the conflicting allocation's end overlaps it, so none is skipped.
      const auto conflict_end = checked_narrow<std::uint32_t>(end_of(**next));
      candidate = conflict_end ? checked_align_up(*conflict_end, alignment) : std::nullopt;
    }
  }
  return std::unexpected(
      CompileError::memory(fill("tile {} has no arena for {} bytes allocating {}", tile, size, label)));
}

// `plan_memory` is public, so its inputs may not come from `compile`: every index it follows
// must name a tensor, piece, shard or operation of the graph.
bool memory_inputs_match(const Graph& graph, std::span<const Layout> layouts, std::span<const ShardPiece> pieces,
                         std::span<const Phase> phases) {
  if (layouts.size() != graph.tensors.size()) return false;
  for (TensorId output : graph.outputs) {
    if (output.value >= graph.tensors.size()) return false;
  }
  for (const Layout& layout : layouts) {
    if (layout.alignment == 0 || layout.tiles.empty()) return false;
  }
  for (const ShardPiece& piece : pieces) {
    if (piece.tensor.value >= graph.tensors.size()) return false;
    const Layout& layout = layouts[piece.tensor.value];
    if (piece.shard >= layout.tiles.size() || piece.count == 0) return false;
    const ElementRun shard = shard_run(graph.tensors[piece.tensor.value], layout, piece.shard);
    if (piece.first < shard.first || piece.count > shard.end - std::min(shard.end, piece.first)) return false;
  }
  const std::size_t ids = graph.tensors.size() + pieces.size();
  for (const Phase& phase : phases) {
    if (const auto* compute = phase.compute()) {
      if (compute->op.value >= graph.ops.size()) return false;
      for (const KernelCommand& command : compute->commands) {
        if (std::ranges::any_of(command.inputs, [&](TensorId input) { return input.value >= ids; })) return false;
      }
      continue;
    }
    for (const Transfer& transfer : phase.exchange()->transfers) {
      if (transfer.tensor.value >= ids) return false;
    }
  }
  return true;
}

// The phases over which a region holds its data: [from, until).
struct Lifetime {
  std::size_t from = std::numeric_limits<std::size_t>::max();
  std::size_t until = 0;
  void include(std::size_t phase) {
    from = std::min(from, phase);
    until = std::max(until, phase + 1);
  }
  [[nodiscard]] bool empty() const { return from >= until; }
};

struct StagingKeyHash {
  std::size_t operator()(std::uint64_t key) const noexcept { return key; }
};

// When each home, view and staging buffer is used, from one pass over the phases. Every transfer
// receives into a staging buffer of its own, written in its exchange phase, unless an earlier
// transfer of the phase brought the same tensor to the same tile; the buffers are numbered in
// transfer order.
struct MemoryUses {
  std::vector<Lifetime> homes;             // per graph tensor
  std::vector<Lifetime> views;             // per piece: the exchange phases that send it
  std::vector<std::size_t> staging_until;  // per staging buffer: the last compute phase reading it
  std::vector<bool> shares_buffer;         // per transfer, in phase order
};

// The operation each phase serves: a compute phase its own, an exchange phase that of the next
// compute phase (none after the last), and the transfers that serve each operation.
struct PhaseScopes {
  std::vector<std::optional<OpId>> served;
  std::vector<std::size_t> transfers;  // per operation
};

PhaseScopes phase_scopes(const Graph& graph, std::span<const Phase> phases) {
  PhaseScopes scopes{std::vector<std::optional<OpId>>(phases.size()), std::vector<std::size_t>(graph.ops.size(), 0)};
  std::optional<OpId> next;
  for (std::size_t phase = phases.size(); phase-- > 0;) {
    if (const auto* compute = phases[phase].compute()) next = compute->op;
    scopes.served[phase] = next;
    const auto* exchange = phases[phase].exchange();
    if (exchange != nullptr && next) scopes.transfers[next->value] += exchange->transfers.size();
  }
  return scopes;
}

// A home is live from its first write (phase 0 for a leaf) or first read, whichever comes first,
// through its last read or write; a graph output to the end. A tensor never read nor written gets
// an empty lifetime. A staging buffer serves the operation of the compute phases after its
// exchange: it is read up to the last of them on its tile that names it before it is received
// again.
MemoryUses memory_uses(const Graph& graph, std::span<const ShardPiece> pieces, std::span<const Phase> phases) {
  MemoryUses uses{std::vector<Lifetime>(graph.tensors.size()), std::vector<Lifetime>(pieces.size()), {}, {}};
  for (const Tensor& tensor : graph.tensors) {
    if (!tensor.producer) uses.homes[tensor.id.value].from = 0;
  }
  const std::size_t graph_tensors = graph.tensors.size();
  const PhaseScopes scopes = phase_scopes(graph, phases);
  std::size_t transfers = 0;
  for (std::size_t count : scopes.transfers) transfers += count;
  uses.staging_until.reserve(transfers);
  uses.shares_buffer.reserve(transfers);
  // (tensor, tile) -> its latest staging buffer for the operation served. Insert-only: a buffer
  // received again replaces it; emptied for each operation, so that it stays small.
  FlatTable<std::uint64_t, std::size_t, StagingKeyHash> latest;
  std::optional<OpId> serving;
  const auto key = [](TensorId tensor, std::uint16_t tile) { return std::uint64_t{tensor.value} << 16 | tile; };
  for (std::size_t phase = 0; phase < phases.size(); ++phase) {
    if (const std::optional<OpId> served = scopes.served[phase]; served && served != serving) {
      latest.reset(scopes.transfers[served->value]);
      serving = served;
    }
    if (const auto* compute = phases[phase].compute()) {
      const Op& op = graph.ops[compute->op.value];
      uses.homes[op.output.value].include(phase);
      for (TensorId input : op.inputs) uses.homes[input.value].include(phase);
      for (const KernelCommand& command : compute->commands) {
        for (TensorId input : command.inputs) {
          if (const std::size_t* found = latest.find(key(input, command.tile))) uses.staging_until[*found] = phase;
        }
      }
      continue;
    }
    const std::size_t first_of_phase = uses.staging_until.size();
    for (const Transfer& transfer : phases[phase].exchange()->transfers) {
      const bool is_piece = transfer.tensor.value >= graph_tensors;
      const TensorId sent = is_piece ? pieces[transfer.tensor.value - graph_tensors].tensor : transfer.tensor;
      uses.homes[sent.value].include(phase);
      if (is_piece) uses.views[transfer.tensor.value - graph_tensors].include(phase);
      const auto [entry, inserted] = latest.try_emplace(key(transfer.tensor, transfer.destination_tile), 0);
      const bool shares = !inserted && *entry >= first_of_phase;
      uses.shares_buffer.push_back(shares);
      if (shares) continue;
      *entry = uses.staging_until.size();
      uses.staging_until.push_back(phase + 1);
    }
  }
  for (TensorId output : graph.outputs) {
    Lifetime& lifetime = uses.homes[output.value];
    lifetime.from = std::min(lifetime.from, phases.size());
    lifetime.until = phases.size();
  }
  return uses;
}

// One tile's staging buffers while they are placed: those still live, by address, and their bytes.
struct LiveStaging {
  std::vector<Allocation> live;
  std::optional<std::size_t> pruned_for;  // the phase `live` was last emptied of dead buffers for
  std::uint64_t held = 0;

  // Drops the buffers no longer live in `phase` or after it.
  void prune(std::size_t phase) {
    if (pruned_for == phase) return;
    pruned_for = phase;
    std::erase_if(live, [&](const Allocation& allocation) { return allocation.live_until <= phase; });
    held = 0;
    for (const Allocation& allocation : live) held += allocation.size;
  }

  // Where first fit places `size` bytes when the live buffers fill the window from `base` without
  // a gap, as the buffers of one round do: right above them. Nothing when there is a gap.
  [[nodiscard]] std::optional<std::uint32_t> above_all(std::uint32_t base, std::uint32_t size,
                                                       std::uint32_t limit) const {
    const std::uint64_t top = live.empty() ? base : std::uint64_t{live.back().address} + live.back().size;
    if (size == 0 || top - base != held || top + size > limit) return std::nullopt;
    return static_cast<std::uint32_t>(top);
  }

  // Records a buffer placed by first fit, keeping `live` by address.
  void add(const Allocation& allocation) {
    const auto at = std::ranges::upper_bound(live, allocation.address, {}, &Allocation::address);
    live.insert(at, allocation);
    held += allocation.size;
  }
};

// The staging buffers, first fit in the exchange window. They are placed in phase order and
// only ever conflict with staging, so each tile keeps only those still live; where they lie one
// above the other, first fit is the address above them and needs no search.
std::expected<void, CompileError> place_staging(const Graph& graph, std::span<const ShardPiece> pieces,
                                                std::span<const Phase> phases, const MemoryUses& uses,
                                                const CompilerOptions& options, std::vector<Allocation>& allocations) {
  const MemoryArena exchange_window[] = {{options.exchange_base, options.exchange_limit}};
  const std::optional<std::uint32_t> base = checked_align_up(options.exchange_base, STAGING_ALIGNMENT);
  std::vector<LiveStaging> tiles;
  std::size_t transfer_index = 0;
  std::size_t buffer = 0;
  for (std::size_t phase = 0; phase < phases.size(); ++phase) {
    const auto* exchange = phases[phase].exchange();
    if (exchange == nullptr) continue;
    for (const Transfer& transfer : exchange->transfers) {
      if (uses.shares_buffer[transfer_index++]) continue;
      const std::size_t until = uses.staging_until[buffer++];
      const std::uint16_t tile = transfer.destination_tile;
      if (tile >= tiles.size()) tiles.resize(std::size_t{tile} + 1);
      LiveStaging& staging = tiles[tile];
      staging.prune(phase);
      const std::uint32_t size = align_u32(transfer.bytes, STAGING_ALIGNMENT);
      const AllocationKind kind = AllocationKind::ExchangeStaging{phase};
      if (const auto address = base ? staging.above_all(*base, size, options.exchange_limit) : std::nullopt) {
        allocations.push_back(Allocation{transfer.tensor, tile, *address, size, phase, until, kind});
        staging.live.push_back(allocations.back());
        staging.held += size;
        continue;
      }
      const auto place = [&](std::string_view label) {
        return first_fit(allocations, staging.live, transfer.tensor, tile, size, phase, until, STAGING_ALIGNMENT, kind,
                         exchange_window, label);
      };
      if (place({})) {
        // First fit appends the buffer; it belongs at its address.
        const Allocation placed = staging.live.back();
        staging.live.pop_back();
        staging.add(placed);
        continue;
      }
      // The label names the graph tensor; it is only written into an error, so it is made for one.
      const bool is_piece = transfer.tensor.value >= graph.tensors.size();
      const TensorId named = is_piece ? pieces[transfer.tensor.value - graph.tensors.size()].tensor : transfer.tensor;
      return place(fill("tensor {} exchange staging", named.value));
    }
  }
  return {};
}

}  // namespace

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  const std::size_t bytes = saturating_byte_size(tensor);
  const std::size_t wanted = bytes / BYTES_PER_LAYOUT_TILE + (bytes % BYTES_PER_LAYOUT_TILE != 0 ? 1 : 0);
  const std::size_t count = std::clamp<std::size_t>(wanted, 1, std::max<std::uint16_t>(tile_count, 1));

  Layout layout{tensor.id, {}, Sharding::Replicated, LAYOUT_ALIGNMENT};
  layout.tiles.reserve(count);
  for (std::size_t tile = 0; tile < count; ++tile) layout.tiles.push_back(static_cast<std::uint16_t>(tile));

  const std::size_t rank = tensor.shape.size();
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank > 2) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  }
  return layout;
}

std::size_t local_bytes(const Tensor& tensor, const Layout& layout) {
  const std::size_t bytes = saturating_byte_size(tensor);
  const std::size_t tiles = std::max<std::size_t>(layout.tiles.size(), 1);
  return bytes / tiles + (bytes % tiles != 0 ? 1 : 0);
}

bool is_column_major(const Tensor& tensor, const Layout& layout) {
  return layout.sharding == Sharding::Columns && tensor.shape.size() == 2 && !tensor.producer;
}

std::size_t storage_position(const Tensor& tensor, const Layout& layout, std::size_t index) {
  if (!is_column_major(tensor, layout)) return index;
  const std::size_t rows = tensor.shape[0];
  const std::size_t columns = tensor.shape[1];
  return index % columns * rows + index / columns;
}

std::size_t element_at(const Tensor& tensor, const Layout& layout, std::size_t position) {
  if (!is_column_major(tensor, layout)) return position;
  const std::size_t rows = tensor.shape[0];
  const std::size_t columns = tensor.shape[1];
  return position % rows * columns + position / rows;
}

ElementRun shard_run(const Tensor& tensor, const Layout& layout, std::size_t shard) {
  const std::size_t elements = tensor.elements();
  const std::size_t tiles = std::max<std::size_t>(layout.tiles.size(), 1);
  const std::size_t per_shard = elements / tiles + (elements % tiles != 0 ? 1 : 0);
  const std::size_t first = shard < tiles ? std::min(elements, shard * per_shard) : elements;
  return {first, std::min(elements, first + per_shard)};
}

CommandArguments encode_graph_arguments(const GraphCommandArguments& arguments) {
  CommandArguments words;
  words.reserve(GRAPH_ARGUMENT_BOUNDS + arguments.inputs_per_operand.size() + 2 * arguments.held.size());
  const auto word = [&](std::size_t value) { words.push_back(static_cast<std::uint32_t>(value)); };
  for (std::size_t bound : {arguments.first, arguments.end, arguments.column_first, arguments.column_end,
                            arguments.inner_first, arguments.inner_end}) {
    word(bound);
  }
  for (std::size_t inputs : arguments.inputs_per_operand) word(inputs);
  for (const ElementRun& held : arguments.held) {
    word(held.first);
    word(held.count());
  }
  return words;
}

std::optional<GraphCommandArguments> decode_graph_arguments(std::span<const std::uint32_t> words, std::size_t operands,
                                                            std::size_t inputs) {
  if (words.size() != GRAPH_ARGUMENT_BOUNDS + operands + 2 * inputs) return std::nullopt;
  GraphCommandArguments arguments{words[0], words[1], words[2], words[3], words[4], words[5], {}, {}};
  if (arguments.first > arguments.end || arguments.column_first > arguments.column_end ||
      arguments.inner_first > arguments.inner_end) {
    return std::nullopt;
  }
  std::size_t counted = 0;
  for (std::size_t i = 0; i < operands; ++i) {
    arguments.inputs_per_operand.push_back(words[GRAPH_ARGUMENT_BOUNDS + i]);
    counted += arguments.inputs_per_operand.back();
  }
  if (counted != inputs) return std::nullopt;
  for (std::size_t j = 0; j < inputs; ++j) {
    const std::size_t first = words[GRAPH_ARGUMENT_BOUNDS + operands + 2 * j];
    arguments.held.push_back({first, first + words[GRAPH_ARGUMENT_BOUNDS + operands + 2 * j + 1]});
  }
  return arguments;
}

std::uint8_t worker_count(const Tensor& tensor) { return tensor.elements() >= 96 ? 6 : 1; }

std::expected<void, CompileError> allocate_region(std::vector<Allocation>& allocations, TilePlacements& by_tile,
                                                  TensorId tensor, std::uint16_t tile, std::uint32_t size,
                                                  std::size_t live_from, std::size_t live_until,
                                                  std::uint32_t alignment, AllocationKind kind,
                                                  std::span<const MemoryArena> arenas, std::string_view label) {
  return first_fit(allocations, by_tile[tile], tensor, tile, size, live_from, live_until, alignment, kind, arenas,
                   label);
}

std::expected<std::vector<Allocation>, CompileError> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                                                 std::span<const ShardPiece> pieces,
                                                                 std::span<const Phase> phases,
                                                                 const CompilerOptions& options) {
  if (!memory_inputs_match(graph, layouts, pieces, phases)) {
    return graph_error("memory plan inputs do not match the graph");
  }
  const MemoryUses uses = memory_uses(graph, pieces, phases);
  std::vector<Allocation> allocations;
  std::size_t homes = 0;
  for (const Layout& layout : layouts) homes += layout.tiles.size();
  allocations.reserve(homes + pieces.size() + uses.staging_until.size());
  TilePlacements by_tile;

  // Home storage; each tensor's first allocation is kept for the views into it.
  std::vector<std::size_t> first_home(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) {
    const Layout& layout = layouts[tensor.id.value];
    const auto size = align_u32(static_cast<std::uint32_t>(local_bytes(tensor, layout)), layout.alignment);
    const Lifetime& lifetime = uses.homes[tensor.id.value];
    const std::size_t from = lifetime.empty() ? 0 : lifetime.from;
    first_home[tensor.id.value] = allocations.size();
    for (std::uint16_t tile : layout.tiles) {
      auto placed = allocate_region(allocations, by_tile, tensor.id, tile, size, from, lifetime.until, layout.alignment,
                                    AllocationKind::Home{}, options.data_arenas, tensor.name);
      if (!placed) return std::unexpected(placed.error());
    }
  }

  // A piece is sent from its shard's home: a view over its elements there.
  for (std::size_t index = 0; index < pieces.size(); ++index) {
    const Lifetime& lifetime = uses.views[index];
    if (lifetime.empty()) continue;
    const ShardPiece& piece = pieces[index];
    const Allocation& home = allocations[first_home[piece.tensor.value] + piece.shard];
    const ElementRun shard = shard_run(graph.tensors[piece.tensor.value], layouts[piece.tensor.value], piece.shard);
    const auto offset = static_cast<std::uint32_t>((piece.first - shard.first) * ELEMENT_BYTES);
    allocations.push_back(Allocation{TensorId{graph.tensors.size() + index}, home.tile, home.address + offset,
                                     static_cast<std::uint32_t>(piece.count * ELEMENT_BYTES), lifetime.from,
                                     lifetime.until, AllocationKind::Home{}});
  }

  VEK_RETURN_IF_ERROR(place_staging(graph, pieces, phases, uses, options, allocations));
  return allocations;
}

std::expected<Schedule, CompileError> compile(const Graph& graph, const CompilerOptions& options) {
  log::info(log::COMPILER_TARGET, "compiling graph",
            {{"operations", graph.ops.size()}, {"tensors", graph.tensors.size()}, {"tiles", options.tile_count}});

  VEK_RETURN_IF_ERROR(graph.validate());
  VEK_RETURN_IF_ERROR(check_operations(graph));
  if (!options_are_valid(options)) return graph_error("invalid compiler options");
  VEK_RETURN_IF_ERROR(check_options_reach(options));

  std::vector<Layout> layouts;
  layouts.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) layouts.push_back(choose_layout(tensor, options.tile_count));
  VEK_RETURN_IF_ERROR(check_tensor_sizes(graph, layouts, options));

  auto planned = detail::plan_graph_phases(graph, layouts, options.exchange_limit - options.exchange_base);
  if (!planned) return std::unexpected(planned.error());

  auto allocations = plan_memory(graph, layouts, planned->pieces, planned->phases, options);
  if (!allocations) return std::unexpected(allocations.error());

  Schedule schedule{
      .layouts = std::move(layouts),
      .phases = std::move(planned->phases),
      .allocations = std::move(*allocations),
      .tile_count = options.tile_count,
      .peak_sram = {},
  };
  schedule.peak_sram = peak_sram_of(schedule.allocations, options);

  std::uint32_t peak_bytes = 0;
  for (const auto& [tile, bytes] : schedule.peak_sram) peak_bytes = std::max(peak_bytes, bytes);
  log::debug(log::COMPILER_TARGET, "planned tile SRAM", {{"peak_bytes", peak_bytes}});
  log::info(
      log::COMPILER_TARGET, "graph compilation completed",
      {{"phases", schedule.phases.size()}, {"allocations", schedule.allocations.size()}, {"peak_bytes", peak_bytes}});
  return schedule;
}

}  // namespace vek::compiler
