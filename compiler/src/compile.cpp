/*
 * Turns a validated graph into a schedule for a tile array. Each tensor gets a layout over tiles 0
 * to n-1. Each operation then gets, in graph order, an exchange phase when some operand has to
 * move, followed by its compute phase. Finally every tensor's per-tile home storage is placed in
 * the data arenas, and every received share is staged in the exchange window. `compile` runs these
 * steps in that order and stops at the first error, then records each tile's peak SRAM. Phase
 * indices act as the shared clock: the lifetimes derived from them decide which allocations may
 * reuse the same bytes, and a staging region is live only in its own exchange phase.
 */
#include "vek/compiler/compile.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "checked.hpp"
#include "planner_limits.hpp"
#include "text.hpp"
#include "vek/compiler/detail/flat_table.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/log/log.hpp"

namespace vek::compiler {
namespace {

constexpr std::uint32_t LAYOUT_ALIGNMENT = 16;
constexpr std::uint32_t STAGING_ALIGNMENT = 16;
// A tensor asks for one tile per started block of this many bytes (see `choose_layout`).
constexpr std::size_t BYTES_PER_LAYOUT_TILE = 1024;
constexpr std::uint32_t EXCHANGE_WORD = 4;  // bytes; the exchange moves whole words

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// Requires at least one tile, a non-empty exchange window inside the target's window, and at least
// one data arena. Each arena must be non-empty and must start at or above the exchange limit. Each
// arena must also start after the previous arena has ended, so the arenas are sorted and disjoint.
// Example: with arenas [200, 300) and [250, 400), the second fails because 250 < 300.
bool options_are_valid(const CompilerOptions& options) {
  if (options.tile_count == 0) return false;
  if (options.exchange_base < target::EXCHANGE_WINDOW_BASE || options.exchange_limit > target::EXCHANGE_WINDOW_LIMIT) {
    return false;
  }
  if (options.exchange_base >= options.exchange_limit) return false;
  if (options.data_arenas.empty()) return false;
  for (std::size_t i = 0; i < options.data_arenas.size(); ++i) {
    const MemoryArena& arena = options.data_arenas[i];
    // Every arena lies wholly above the exchange window, so home storage and staging never share
    // addresses.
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
  // Only the arenas are checked for reach; the exchange window was already bounded by the target
  // window in `options_are_valid`.
  if (auto tiles = check_planner_tile_count("compiler", options.tile_count); !tiles) return tiles;
  for (std::size_t index = 0; index < options.data_arenas.size(); ++index) {
    auto window = check_addressable_window(fill("compiler data arena {}", index), options.data_arenas[index]);
    if (!window) return window;
  }
  return {};
}

// A size that overflows `size_t` becomes the maximum, so `choose_layout` and `local_bytes` still
// produce a value; `check_tensor_sizes` later rejects such a tensor.
std::size_t saturating_byte_size(const Tensor& tensor) {
  return tensor.byte_size().value_or(std::numeric_limits<std::size_t>::max());
}

// The graph data model bounds a tensor's byte size by a machine word and its per-tile size,
// rounded to the layout alignment, by 32 bits; anything larger is rejected before planning.
std::expected<void, CompileError> check_tensor_sizes(const Graph& graph, std::span<const Layout> layouts) {
  for (const Tensor& tensor : graph.tensors) {
    if (!tensor.byte_size()) {
      return graph_error(fill("tensor {} is too large: its byte size does not fit a machine word", tensor.name));
    }
    // Layouts are indexed by tensor id, one per tensor, as `compile` builds them.
    const Layout& layout = layouts[tensor.id.value];
    const std::size_t per_tile = local_bytes(tensor, layout);
    // Example: 1000 bytes per tile at alignment 16 rounds up to 1008. The rounded size must fit 32
    // bits because `plan_memory` and `operand_transfers` narrow it with a plain cast.
    const auto aligned = checked_align_up<std::size_t>(per_tile, layout.alignment);
    if (!aligned || !checked_narrow<std::uint32_t>(*aligned)) {
      return graph_error(fill("tensor {} is too large: {} bytes per tile do not fit 32 bits", tensor.name, per_tile));
    }
  }
  return {};
}

// The kernel command of `op` on one tile of its result layout.
KernelCommand command_for(const Graph& graph, const Op& op, const Layout& result_layout, std::size_t position) {
  const Tensor& output = graph.tensors[op.output.value];
  // Only the layout's last tile gets the "tail" role. With three tiles, positions 0 and 1 are
  // "body" and position 2 is "tail".
  const bool is_last = position + 1 == result_layout.tiles.size();
  return KernelCommand{
      .tile = result_layout.tiles[position],
      .output = op.output,
      .inputs = op.inputs,
      .arguments = {},
      .specialization =
          SpecializationKey{
              .operation = std::string(operation_name(op.kind)),
              .shape = output.shape,
              .worker_count = worker_count(output),
              .role = is_last ? "tail" : "body",
              .alignment = result_layout.alignment,
          },
      .metadata = {},
  };
}

// Transfers that bring every operand laid out differently from the result to the result's
// tiles. An operand named twice by one operation is brought over once. The exchange moves whole
// words, so a share of a tile that is not one is sent rounded up to the next word; both its home
// region and its staging are rounded up to 16 bytes, so the extra bytes lie inside them.
std::vector<Transfer> operand_transfers(const Graph& graph, const Op& op, std::span<const Layout> layouts) {
  const Layout& result_layout = layouts[op.output.value];
  std::vector<Transfer> transfers;
  std::set<TensorId> brought;
  for (TensorId input : op.inputs) {
    // `insert` reports false for an operand already seen, which is how repeats are skipped.
    if (!brought.insert(input).second) continue;
    const Layout& input_layout = layouts[input.value];
    // An operand on the same tiles with the same sharding already sits where the result is
    // computed, so it needs no transfer.
    if (input_layout.tiles == result_layout.tiles && input_layout.sharding == result_layout.sharding) continue;
    // The whole per-tile share is sent: a 1001-byte share becomes a 1004-byte transfer.
    const auto bytes =
        align_u32(static_cast<std::uint32_t>(local_bytes(graph.tensors[input.value], input_layout)), EXCHANGE_WORD);
    for (std::size_t position = 0; position < result_layout.tiles.size(); ++position) {
      const std::uint16_t destination = result_layout.tiles[position];
      // Positions wrap around the operand's tiles. With result tiles [0, 1, 2] and operand tiles
      // [0, 1], positions 0 and 1 read locally and are skipped, and position 2 sends from tile 0
      // to tile 2.
      const std::uint16_t source = input_layout.tiles[position % input_layout.tiles.size()];
      if (source == destination) continue;
      transfers.push_back(Transfer{source, destination, input, bytes});
    }
  }
  return transfers;
}

// The index of each pushed phase is what `home_lifetimes` and staging allocations refer to later,
// so the exchange phase must precede its compute phase.
std::expected<std::vector<Phase>, CompileError> build_phases(const Graph& graph, std::span<const Layout> layouts) {
  std::vector<Phase> phases;
  for (const Op& op : graph.ops) {
    std::vector<Transfer> transfers = operand_transfers(graph, op, layouts);
    if (!transfers.empty()) {
      // Checked before storing, so a duplicate destination or an empty send stops compilation here
      // rather than in the memory plan.
      if (auto valid = validate_transfers(transfers); !valid) return std::unexpected(valid.error());
      phases.push_back(Phase::Exchange{std::move(transfers)});
    }
    const Layout& result_layout = layouts[op.output.value];
    Phase::Compute compute{op.id, {}};
    compute.commands.reserve(result_layout.tiles.size());
    for (std::size_t position = 0; position < result_layout.tiles.size(); ++position) {
      compute.commands.push_back(command_for(graph, op, result_layout, position));
    }
    phases.push_back(std::move(compute));
  }
  return phases;
}

// For each tile, records the highest end of any allocation, measured from the lowest address the
// options allow. Example: with a memory base of 100, an allocation at 150 of 20 bytes gives a peak
// of 70.
std::map<std::uint16_t, std::uint32_t> peak_sram_of(std::span<const Allocation> allocations,
                                                    const CompilerOptions& options) {
  // `front` needs a data arena, which `options_are_valid` guarantees before this runs.
  const std::uint32_t memory_base = std::min(options.exchange_base, options.data_arenas.front().base);
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (const Allocation& allocation : allocations) {
    const std::uint32_t high = allocation.address + allocation.size - memory_base;
    auto [entry, inserted] = peaks.try_emplace(allocation.tile, high);
    if (!inserted) entry->second = std::max(entry->second, high);
  }
  return peaks;
}

// Widened to 64 bits so that address plus size cannot wrap.
std::uint64_t end_of(const Allocation& allocation) {
  return std::uint64_t{allocation.address} + allocation.size;
}

// `plan_memory` is public, so its inputs may not come from `compile`: every index it follows
// must name a tensor or operation of the graph.
bool memory_inputs_match(const Graph& graph, std::span<const Layout> layouts, std::span<const Phase> phases) {
  // Layouts and lifetimes are indexed by tensor id, so counts must match. A zero alignment or an
  // empty tile list is refused here, before any allocation.
  if (layouts.size() != graph.tensors.size()) return false;
  for (TensorId output : graph.outputs) {
    if (output.value >= graph.tensors.size()) return false;
  }
  for (const Layout& layout : layouts) {
    if (layout.alignment == 0 || layout.tiles.empty()) return false;
  }
  for (const Phase& phase : phases) {
    if (const auto* compute = phase.compute()) {
      if (compute->op.value >= graph.ops.size()) return false;
      continue;
    }
    // Any phase that is not a compute phase is read as an exchange phase.
    for (const Transfer& transfer : phase.exchange()->transfers) {
      if (transfer.tensor.value >= graph.tensors.size()) return false;
    }
  }
  return true;
}

// The half-open range of phase indices [produced, consumed) during which a tensor's home storage
// must keep its bytes. Tensors no operation produces keep `produced` at 0, so they are live from
// the first phase.
struct TensorLifetime {
  std::size_t produced = 0;
  std::size_t consumed = 0;
};

std::vector<TensorLifetime> home_lifetimes(const Graph& graph, std::span<const Phase> phases) {
  std::vector<TensorLifetime> lifetimes(graph.tensors.size());
  // Extends the end to one past the latest phase that touches the tensor, never shrinking it.
  const auto consume = [&](TensorId tensor, std::size_t phase) {
    lifetimes[tensor.value].consumed = std::max(lifetimes[tensor.value].consumed, phase + 1);
  };
  for (std::size_t phase = 0; phase < phases.size(); ++phase) {
    if (const auto* compute = phases[phase].compute()) {
      const Op& op = graph.ops[compute->op.value];
      lifetimes[op.output.value].produced = phase;
      // The compute phase writes its result even when nobody reads it, so the result's storage
      // must not be shared with data live in that phase.
      consume(op.output, phase);
      for (TensorId input : op.inputs) consume(input, phase);
      continue;
    }
    for (const Transfer& transfer : phases[phase].exchange()->transfers) consume(transfer.tensor, phase);
  }
  // Graph outputs stay live past the last phase. Example: a non-output tensor produced in phase 1,
  // sent in phase 2 and read in phase 3 gets [1, 4); if it were an output, its end would be the
  // phase count.
  for (TensorId output : graph.outputs) lifetimes[output.value].consumed = phases.size();
  return lifetimes;
}

}  // namespace

// Uses one tile per started 1024 bytes, clamped between 1 and `tile_count` (a count of 0 is
// treated as 1), and always places the tensor on the first tiles. Example: 2500 bytes on 8 tiles
// want 3 tiles (0, 1, 2); 20000 bytes want 20 and are clamped to 8.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  const std::size_t bytes = saturating_byte_size(tensor);
  const std::size_t wanted = bytes / BYTES_PER_LAYOUT_TILE + (bytes % BYTES_PER_LAYOUT_TILE != 0 ? 1 : 0);
  const std::size_t count = std::clamp<std::size_t>(wanted, 1, std::max<std::uint16_t>(tile_count, 1));

  Layout layout{tensor.id, {}, Sharding::Replicated, LAYOUT_ALIGNMENT};
  layout.tiles.reserve(count);
  for (std::size_t tile = 0; tile < count; ++tile) layout.tiles.push_back(static_cast<std::uint16_t>(tile));

  const std::size_t rank = tensor.shape.size();
  // Rank-2 weights are split by columns, any tensor above rank 2 by heads, and other rank-2
  // tensors by rows; rank 0 and rank 1 stay replicated.
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank > 2) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  }
  return layout;
}

// Ceiling division of the byte size over the tiles: 2500 bytes on 3 tiles give 834 per tile. An
// empty tile list counts as one tile.
std::size_t local_bytes(const Tensor& tensor, const Layout& layout) {
  const std::size_t bytes = saturating_byte_size(tensor);
  const std::size_t tiles = std::max<std::size_t>(layout.tiles.size(), 1);
  return bytes / tiles + (bytes % tiles != 0 ? 1 : 0);
}

std::uint8_t worker_count(const Tensor& tensor) { return tensor.elements() >= 96 ? 6 : 1; }

// Rejects a transfer to its own tile, a transfer of zero bytes, and a second delivery of one
// tensor to one destination tile, which would land in the same staging region.
std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers) {
  struct TargetHash {
    std::size_t operator()(const std::pair<std::uint16_t, TensorId>& target) const noexcept {
      return target.second.value << 16 ^ target.first;
    }
  };
  // Kept per thread and emptied for each call: checking and lowering call this once per exchange
  // phase, and a fresh table would initialise its slots every time.
  thread_local detail::FlatTable<std::pair<std::uint16_t, TensorId>, bool, TargetHash> targets;
  // Empties the per-thread table and sizes it for this call's transfers before any lookup.
  targets.reset(transfers.size());
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return graph_error("invalid exchange transfer");
    }
    if (!targets.try_emplace({transfer.destination_tile, transfer.tensor}, true).second) {
      return graph_error("multiple sends target one tensor region in an epoch");
    }
  }
  return {};
}

// First fit. Arenas are tried in order, and within each arena aligned addresses are tried from its
// base upward. A candidate is rejected only by an allocation on the same tile that overlaps both
// its bytes and its lifetime; the search then jumps to that allocation's aligned end. Example:
// arena [0, 256), alignment 16, 64 bytes, and a live region [0, 40) on the tile: 0 conflicts, 48
// is tried next, and [48, 112) is taken.
std::expected<void, CompileError> allocate_region(std::vector<Allocation>& allocations, TilePlacements& by_tile,
                                                  TensorId tensor, std::uint16_t tile, std::uint32_t size,
                                                  std::size_t live_from, std::size_t live_until,
                                                  std::uint32_t alignment, AllocationKind kind,
                                                  std::span<const MemoryArena> arenas, std::string_view label) {
  if (alignment == 0) return std::unexpected(CompileError::memory(fill("alignment 0 requested allocating {}", label)));
  std::vector<Allocation>& placed = by_tile[tile];
  const auto first_conflict = [&](std::uint32_t candidate, std::uint32_t end) {
    return std::find_if(placed.begin(), placed.end(), [&](const Allocation& other) {
      return lifetimes_overlap(live_from, live_until, other.live_from, other.live_until) &&
             candidate < end_of(other) && other.address < end;
    });
  };
  for (const MemoryArena& arena : arenas) {
    std::optional<std::uint32_t> candidate = checked_align_up(arena.base, alignment);
    while (candidate && *candidate < arena.limit) {
      const auto end = checked_add(*candidate, size);
      if (!end) return std::unexpected(CompileError::memory("address overflow"));
      // A region that would run past this arena's limit moves the search on to the next arena.
      if (*end > arena.limit) break;
      const auto conflict = first_conflict(*candidate, *end);
      if (conflict == placed.end()) {
        // Recorded in the tile's placements, which later calls consult for conflicts, as well as
        // in the caller's flat list.
        Allocation allocation{tensor, tile, *candidate, size, live_from, live_until, kind};
        placed.push_back(allocation);
        allocations.push_back(std::move(allocation));
        return {};
      }
      // Every address below the conflicting allocation's end overlaps it, so none is skipped.
      const auto conflict_end = checked_narrow<std::uint32_t>(end_of(*conflict));
      // An end that does not fit 32 bits ends the search in this arena.
      candidate = conflict_end ? checked_align_up(*conflict_end, alignment) : std::nullopt;
    }
  }
  return std::unexpected(CompileError::memory(fill("tile {} has no arena for {} bytes allocating {}", tile, size, label)));
}

// Home storage for every tensor on every tile of its layout is placed first, in tensor order. Then
// each exchange phase gets one staging region per destination tile and tensor in the exchange
// window, live only in that phase, so staging from different phases may reuse the same bytes.
std::expected<std::vector<Allocation>, CompileError> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                                                 std::span<const Phase> phases,
                                                                 const CompilerOptions& options) {
  if (!memory_inputs_match(graph, layouts, phases)) return graph_error("memory plan inputs do not match the graph");
  const std::vector<TensorLifetime> lifetimes = home_lifetimes(graph, phases);
  std::vector<Allocation> allocations;
  TilePlacements by_tile;

  for (const Tensor& tensor : graph.tensors) {
    const Layout& layout = layouts[tensor.id.value];
    // Each tile holds the per-tile share rounded up to the layout alignment, so 834 bytes at
    // alignment 16 take 848.
    const auto size = align_u32(static_cast<std::uint32_t>(local_bytes(tensor, layout)), layout.alignment);
    const TensorLifetime& lifetime = lifetimes[tensor.id.value];
    for (std::uint16_t tile : layout.tiles) {
      auto placed = allocate_region(allocations, by_tile, tensor.id, tile, size, lifetime.produced, lifetime.consumed,
                                    layout.alignment, AllocationKind::Home{}, options.data_arenas, tensor.name);
      if (!placed) return std::unexpected(placed.error());
    }
  }

  const MemoryArena exchange_window[] = {{options.exchange_base, options.exchange_limit}};
  std::set<std::pair<std::uint16_t, TensorId>> staged;
  for (std::size_t phase = 0; phase < phases.size(); ++phase) {
    const auto* exchange = phases[phase].exchange();
    if (exchange == nullptr) continue;
    // Cleared for each phase, so each phase gets its own staging even for a repeated tile and
    // tensor.
    staged.clear();
    for (const Transfer& transfer : exchange->transfers) {
      // A repeated destination and tensor shares one staging region. `compile`'s phases never
      // repeat one, but callers of this public function may pass phases that do.
      if (!staged.emplace(transfer.destination_tile, transfer.tensor).second) continue;
      const std::string label = fill("tensor {} exchange staging", transfer.tensor.value);
      auto placed = allocate_region(allocations, by_tile, transfer.tensor, transfer.destination_tile,
                                    align_u32(transfer.bytes, STAGING_ALIGNMENT), phase, phase + 1,
                                    STAGING_ALIGNMENT, AllocationKind::ExchangeStaging{phase}, exchange_window, label);
      if (!placed) return std::unexpected(placed.error());
    }
  }
  return allocations;
}

std::expected<Schedule, CompileError> compile(const Graph& graph, const CompilerOptions& options) {
  log::info(log::COMPILER_TARGET, "compiling graph",
            {{"operations", graph.ops.size()}, {"tensors", graph.tensors.size()}, {"tiles", options.tile_count}});

  // Runs first, because every later step indexes layouts and tensors by id.
  if (auto valid = graph.validate(); !valid) return std::unexpected(valid.error());
  if (!options_are_valid(options)) return graph_error("invalid compiler options");
  if (auto reachable = check_options_reach(options); !reachable) return std::unexpected(reachable.error());

  std::vector<Layout> layouts;
  layouts.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) layouts.push_back(choose_layout(tensor, options.tile_count));
  if (auto sizes = check_tensor_sizes(graph, layouts); !sizes) return std::unexpected(sizes.error());

  auto phases = build_phases(graph, layouts);
  if (!phases) return std::unexpected(phases.error());

  auto allocations = plan_memory(graph, layouts, *phases, options);
  if (!allocations) return std::unexpected(allocations.error());

  Schedule schedule{
      .layouts = std::move(layouts),
      .phases = std::move(*phases),
      .allocations = std::move(*allocations),
      .tile_count = options.tile_count,
      .peak_sram = {},
  };
  // Computed after the allocations have been moved into the schedule, so it reads the schedule's
  // own copy.
  schedule.peak_sram = peak_sram_of(schedule.allocations, options);

  std::uint32_t peak_bytes = 0;
  // The largest tile peak, used only for logging; it stays 0 when there are no allocations.
  for (const auto& [tile, bytes] : schedule.peak_sram) peak_bytes = std::max(peak_bytes, bytes);
  log::debug(log::COMPILER_TARGET, "planned tile SRAM", {{"peak_bytes", peak_bytes}});
  log::info(log::COMPILER_TARGET, "graph compilation completed",
            {{"phases", schedule.phases.size()}, {"allocations", schedule.allocations.size()}, {"peak_bytes", peak_bytes}});
  return schedule;
}

}  // namespace vek::compiler
