/*
 * Appends a blocked half-precision bias add after output blocks of 64 columns. The steps run in
 * order: validate the blocks, the tiles and the memory arenas, then place one resident bias block
 * per column block on the tile of that column's first output block. Then stage a copy on each
 * other tile that needs it and emit one exchange phase and one compute phase. The returned bias
 * placements are indexed by column block, and the schedule's allocations and phases are extended
 * in place.
 */
#include "vek/compiler/gemm_bias.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "append_support.hpp"
#include "checked.hpp"
#include "profile_metadata.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/compiler/occupancy.hpp"

namespace vek::compiler {
namespace {

// The kernel handles exactly this many columns, so a bias block is 64 half-precision values, which
// is 128 bytes.
constexpr std::uint16_t BIAS_COLUMNS = 64;
constexpr std::uint32_t BIAS_ALIGNMENT = 8;
// Marks a column block that no output block covers.
constexpr std::size_t NO_BLOCK = std::numeric_limits<std::size_t>::max();

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

// Covers every arena, from the lowest base to the highest limit; empty arenas give {0, 0}, which
// the base < limit check rejects.
struct BiasRegion {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
};

// Example: arenas [64, 128) and [256, 512) give {64, 512}, gaps included, so only that outer base
// is checked for alignment.
BiasRegion span_of(std::span<const MemoryArena> arenas) {
  if (arenas.empty()) return {};
  return BiasRegion{std::ranges::min(arenas, {}, &MemoryArena::base).base,
                    std::ranges::max(arenas, {}, &MemoryArena::limit).limit};
}

std::expected<void, CompileError> check_inputs(const Schedule& schedule, std::span<const BlockPlacement> output,
                                               BiasRegion region) {
  const bool narrow_blocks =
      std::ranges::all_of(output, [](const BlockPlacement& block) { return block.columns == BIAS_COLUMNS; });
  // An empty output is rejected here, which column_owners relies on, since it takes the maximum of
  // the blocks.
  if (output.empty() || region.base % BIAS_ALIGNMENT != 0 || region.base >= region.limit || !narrow_blocks) {
    return graph_error("C16 bias add requires 64-column output blocks and aligned SRAM");
  }
  // Tile numbers index per-tile occupancy and staging cursors below.
  for (const BlockPlacement& block : output) {
    if (block.tile < schedule.tile_count) continue;
    return graph_error(fill("C16 output block ({}, {}) lies on tile {} beyond the schedule's {} tiles", block.block_row,
                            block.block_column, block.tile, schedule.tile_count));
  }
  return {};
}

// Position in `output` of the first block of every column block 0 .. the largest, or NO_BLOCK.
std::vector<std::size_t> column_owners(std::span<const BlockPlacement> output) {
  // Requires non-empty output; column numbers need not be dense, and gaps stay NO_BLOCK.
  const std::uint16_t last_column = std::ranges::max(output, {}, &BlockPlacement::block_column).block_column;
  std::vector<std::size_t> owners(std::size_t{last_column} + 1, NO_BLOCK);
  for (std::size_t index = 0; index < output.size(); ++index) {
    std::size_t& owner = owners[output[index].block_column];
    // Keeping only the first block makes the owner deterministic when a column spans many row
    // blocks.
    if (owner == NO_BLOCK) owner = index;
  }
  return owners;
}

// Places one resident bias block per column block and records its allocation at once.
std::expected<std::vector<BlockPlacement>, CompileError> place_biases(Schedule& schedule,
                                                                      std::span<const BlockPlacement> output,
                                                                      std::span<const MemoryArena> arenas,
                                                                      BiasRegion region) {
  // Bias tensor IDs are consecutive from the first fresh ID, one per column index, so their order
  // matches the column order.
  const auto first_tensor = first_fresh_tensor(schedule);
  if (!first_tensor) return graph_error("C16 bias tensor ID overflow");
  // Bias blocks are resident: they must avoid everything the schedule ever stores.
  TileOccupancy occupied =
      occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0, LIVE_TO_END, region.base, region.limit);
  const std::vector<std::size_t> owners = column_owners(output);
  std::vector<BlockPlacement> biases;
  biases.reserve(owners.size());
  for (std::size_t column = 0; column < owners.size(); ++column) {
    // Every column up to the largest must have an output block, because the caller indexes the
    // result by block_column.
    if (owners[column] == NO_BLOCK) return graph_error("C16 output has a missing column block");
    const BlockPlacement& owner = output[owners[column]];
    const auto tensor = checked_add(*first_tensor, column);
    if (!tensor) return graph_error("C16 bias tensor ID overflow");
    // Two bytes per half-precision element.
    const std::uint32_t size = std::uint32_t{owner.columns} * 2;
    // The allocation is taken on the owner's tile, so a bias never needs a transfer to its own
    // tile.
    const auto address =
        allocate_from_occupied_arenas(occupied[owner.tile], size, arenas, BIAS_ALIGNMENT, MemoryPlacement::Low);
    if (!address) return std::unexpected(address.error());
    const BlockPlacement bias{TensorId{*tensor},  owner.tile,   *address, owner.block_row, owner.block_column, 0, 1,
                              owner.column_start, owner.columns};
    // The Home allocation spans from phase 0 to LIVE_TO_END, which matches the occupancy window
    // the address was chosen against.
    schedule.allocations.push_back(
        Allocation{bias.tensor, bias.tile, bias.address, size, 0, LIVE_TO_END, AllocationKind::Home{}});
    biases.push_back(bias);
  }
  return biases;
}

// Each command adds the bias to the output block in place: the block tensor is both the output and
// the first input.
KernelCommand bias_command(const BlockPlacement& block, const BlockPlacement& bias, AppendOptions options) {
  return KernelCommand{block.tile,
                       block.tensor,
                       {block.tensor, bias.tensor},
                       six_worker_split(block.rows),
                       SpecializationKey{"add_bias_f16_c16", {block.rows, block.columns}, 6, "blocked-bias", 8},
                       profile_metadata(options.retain_profile_metadata, [&]() -> KernelMetadata {
                         // The metadata lambda is only a producer; profile_metadata is given the
                         // retain flag together with it.
                         return {{"label", "blocked bias add"},
                                 {"row_start", std::to_string(block.row_start)},
                                 {"column_start", std::to_string(block.column_start)}};
                       })};
}

std::expected<std::vector<BlockPlacement>, CompileError> append_bias_f16_c16_in_arenas_untraced(
    Schedule& schedule, std::span<const BlockPlacement> output, std::span<const MemoryArena> arenas,
    AppendOptions options) {
  // Each arena's window is checked separately below, because the region itself may span
  // unaddressable gaps.
  const BiasRegion region = span_of(arenas);
  VEK_RETURN_IF_ERROR(check_inputs(schedule, output, region));
  for (std::size_t index = 0; index < arenas.size(); ++index) {
    auto window = check_addressable_window(fill("C16 bias arena {}", index), arenas[index]);
    if (!window) return std::unexpected(std::move(window.error()));
  }
  // The two new phases go right after the existing ones, so their indices are known before
  // anything is appended.
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  std::vector<AppendRead> reads;
  reads.reserve(output.size());
  for (const BlockPlacement& block : output) reads.push_back({block.tensor, block.tile, compute_phase});
  // Each output block must still be live on its own tile when the new compute phase runs; inputs
  // that have just ended are refused.
  VEK_RETURN_IF_ERROR(check_inputs_live(schedule, reads, JustEndedInputKind::Refuse));

  auto biases = place_biases(schedule, output, arenas, region);
  if (!biases) return biases;

  // One copy of a bias per tile: a second send of one tensor to one tile in one exchange phase
  // cannot be lowered, and every output block of the column on that tile can read the same copy.
  StagingCursors cursors(schedule.tile_count);
  // Keyed by (bias tensor, destination tile). Example: two row blocks of column 2 on tile 5, with
  // the bias on tile 1, cause one 128-byte transfer and one staging allocation, and both blocks
  // read that copy.
  std::set<std::pair<TensorId, std::uint16_t>> staged;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(output.size());
  for (const BlockPlacement& block : output) {
    const BlockPlacement& bias = (*biases)[block.block_column];
    if (bias.tile != block.tile && staged.insert({bias.tensor, block.tile}).second) {
      const std::uint32_t bytes = std::uint32_t{bias.columns} * 2;
      // Staging addresses come from a per-tile cursor, so several bias copies on one tile get
      // separate slots.
      const auto address = cursors.take(block.tile, bytes);
      // Address overflow is told apart from running out of the tile's exchange window, and each
      // gets its own message.
      if (!address && address.error() == StagingCursors::Failure::AddressOverflow) {
        return memory_error("C16 bias staging address overflow");
      }
      if (!address) return memory_error(fill("C16 bias staging exhausts tile {} exchange window", block.tile));
      transfers.push_back(Transfer{bias.tile, block.tile, bias.tensor, bytes});
      // The staging copy lives from the exchange phase through the compute phase that reads it.
      schedule.allocations.push_back(Allocation{bias.tensor, block.tile, *address, bytes, exchange_phase, compute_phase,
                                                AllocationKind::ExchangeStaging{exchange_phase}});
    }
    commands.push_back(bias_command(block, bias, options));
  }
  // Both phases are appended even when no transfer is needed, which keeps compute_phase equal to
  // the index computed above.
  schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.emplace_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return biases;
}

}  // namespace

std::expected<std::vector<BlockPlacement>, CompileError> append_bias_f16_c16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> output, std::span<const MemoryArena> arenas,
    AppendOptions options) {
  // Completion is reported only on success; a failed append reports its start but not its end.
  progress::begun("append_bias_f16_c16", schedule);
  auto appended = append_bias_f16_c16_in_arenas_untraced(schedule, output, arenas, options);
  if (appended) progress::done("append_bias_f16_c16", schedule);
  return appended;
}

std::expected<std::vector<BlockPlacement>, CompileError> append_bias_f16_c16(Schedule& schedule,
                                                                             std::span<const BlockPlacement> output,
                                                                             std::uint32_t data_base,
                                                                             std::uint32_t data_limit,
                                                                             AppendOptions options) {
  // Wraps the single data range as one arena, so base and limit go through the same checks as the
  // multi-arena form.
  const MemoryArena region{data_base, data_limit};
  return append_bias_f16_c16_in_arenas(schedule, output, std::span(&region, 1), options);
}

}  // namespace vek::compiler
