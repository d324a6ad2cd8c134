/*
 * Appends one compute phase to an existing schedule that applies GeLU to a set of 64-column FP16
 * blocks, and returns the blocks of the new output tensors, each on its source block's tile. The
 * request is validated first: the data window, and every source block, which must sit at its
 * tensor's home address. The new phase's index is the schedule's current phase count, so the
 * source reads, the output allocations and the commands all name the phase that is pushed last.
 * Outputs get consecutive fresh tensor IDs and are placed in the window around whatever is live
 * from that phase on, plus the source blocks themselves.
 */
#include "vek/compiler/gelu_transition.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "append_support.hpp"
#include "band_storage.hpp"
#include "checked.hpp"
#include "profile_metadata.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/compiler/occupancy.hpp"

namespace vek::compiler {
namespace {

// Only blocks this wide are accepted; check_request rejects every other width before block_bytes
// is used on a block.
constexpr std::uint16_t BLOCK_COLUMNS = 64;
// data_base and every output address are multiples of this.
constexpr std::uint32_t OUTPUT_ALIGNMENT = 8;

[[nodiscard]] std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// rows × 64 FP16 values; at most 65535 × 128 bytes, so it always fits 32 bits.
[[nodiscard]] std::uint32_t block_bytes(const BlockPlacement& block) {
  return std::uint32_t{block.rows} * block.columns * 2;
}

// Accepts a block only when its tile exists and band_storage finds it exactly at its tensor's
// first home allocation on that tile and inside it; otherwise the error names the block's grid
// position and the reason.
[[nodiscard]] std::expected<void, CompileError> check_block(const BlockPlacement& block, const AllocationIndex& index,
                                                            std::uint16_t tile_count) {
  if (block.tile >= tile_count) {
    return graph_error(fill("blocked C16-to-A16 GeLU block ({}, {}) lies on tile {} beyond the schedule's {} tiles",
                            block.block_row, block.block_column, block.tile, tile_count));
  }
  // Each BlockStorage value other than AtHome sets a reason here before the shared error below.
  const char* problem = nullptr;
  switch (band_storage(index, block.tensor, block.tile, block.address, block_bytes(block))) {
    case BandStorage::AtHome:
      return {};
    case BandStorage::NoHome:
      problem = "has no home allocation";
      break;
    case BandStorage::NotAtHome:
      problem = "is not at its tensor's home address";
      break;
    case BandStorage::Overruns:
      problem = "does not fit its home allocation";
      break;
  }
  return graph_error(fill("blocked C16-to-A16 GeLU block ({}, {}) {} on tile {}", block.block_row, block.block_column,
                          problem, block.tile));
}

[[nodiscard]] std::expected<void, CompileError> check_request(const Schedule& schedule,
                                                              std::span<const BlockPlacement> source,
                                                              std::uint32_t data_base, std::uint32_t data_limit) {
  // True for an empty source, which the next check rejects on its own.
  const bool narrow_blocks =
      std::ranges::all_of(source, [](const BlockPlacement& block) { return block.columns == BLOCK_COLUMNS; });
  if (source.empty() || data_base % OUTPUT_ALIGNMENT != 0 || data_base >= data_limit || !narrow_blocks) {
    return graph_error("blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM");
  }
  // Half-open overlap test: [data_base, data_limit) and the exchange window intersect exactly when
  // each starts before the other ends.
  if (data_base < VEK21_EXCHANGE_LIMIT && VEK21_EXCHANGE_BASE < data_limit) {
    return graph_error("blocked C16-to-A16 GeLU data window overlaps the exchange window");
  }
  if (auto window = check_addressable_window("blocked C16-to-A16 GeLU data window", {data_base, data_limit}); !window) {
    return window;
  }
  // The index covers only the source tensors, which is all check_block looks up.
  const AllocationIndex index(schedule.allocations, tensors_of(source, &BlockPlacement::tensor));
  for (const BlockPlacement& block : source) {
    if (auto checked = check_block(block, index, schedule.tile_count); !checked) return checked;
  }
  return {};
}

// What the outputs must avoid: everything live from the GeLU phase on, and the source blocks,
// which the phase reads even if the caller has ended them just before it.
[[nodiscard]] TileOccupancy output_occupancy(const Schedule& schedule, std::span<const BlockPlacement> source,
                                             std::size_t phase, std::uint32_t data_base, std::uint32_t data_limit) {
  // Querying from `phase` to LIVE_TO_END collects every allocation still live when the new phase
  // runs or later, clipped to the data window.
  TileOccupancy occupied =
      occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, phase, LIVE_TO_END, data_base, data_limit);
  for (const BlockPlacement& block : source) {
    // Checked to lie inside the block's allocation, so the end does not wrap.
    const std::uint32_t start = std::max(block.address, data_base);
    const std::uint32_t end = std::min(block.address + block_bytes(block), data_limit);
    if (start < end) occupied[block.tile].push_back({start, end});
  }
  merge_occupied_intervals(occupied);
  return occupied;
}

// One command per block on the block's own tile, writing the output tensor and naming the source
// tensor as both inputs; metadata with the block's starting row and column is built only when
// profile metadata is retained.
[[nodiscard]] KernelCommand gelu_command(const BlockPlacement& block, TensorId output, AppendOptions options) {
  return KernelCommand{
      .tile = block.tile,
      .output = output,
      .inputs = {block.tensor, block.tensor},
      .arguments = six_worker_split(block.rows),
      .specialization = SpecializationKey{.operation = "gelu_f16_c16_to_a16",
                                          .shape = {block.rows, block.columns},
                                          .worker_count = 6,
                                          .role = "blocked-gelu",
                                          .alignment = 8},
      .metadata = profile_metadata(options.retain_profile_metadata,
                                   [&]() -> KernelMetadata {
                                     return {{"label", "blocked GeLU"},
                                             {"row_start", std::to_string(block.row_start)},
                                             {"column_start", std::to_string(block.column_start)}};
                                   }),
  };
}

std::expected<std::vector<BlockPlacement>, CompileError> append_c16_to_a16_blocks_gelu_f16_untraced(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base, std::uint32_t data_limit,
    AppendOptions options) {
  VEK_RETURN_IF_ERROR(check_request(schedule, source, data_base, data_limit));
  // The index the new phase will get, since it is pushed after every allocation below.
  const std::size_t phase = schedule.phases.size();
  std::vector<AppendRead> reads;
  reads.reserve(source.size());
  // Each source block is read in the new phase on its own tile.
  for (const BlockPlacement& block : source) reads.push_back({block.tensor, block.tile, phase});
  // The outputs keep clear of the source blocks, so one the caller ended just now can still be read.
  VEK_ASSIGN_OR_RETURN(const auto retained, check_inputs_live(schedule, reads, JustEndedInputKind::Retain));
  const auto first_tensor = first_fresh_tensor(schedule);
  // Guarantees that every output ID, first_tensor plus an index below source.size(), is
  // representable.
  if (!first_tensor || !checked_add(*first_tensor, source.size())) {
    return graph_error("blocked C16-to-A16 GeLU tensor ID overflow");
  }

  // Built once; outputs are then taken from it in source order.
  TileOccupancy occupied = output_occupancy(schedule, source, phase, data_base, data_limit);
  // Lowest fitting address, 8-byte aligned, inside [data_base, data_limit).
  const MemoryConstraint window{data_base, data_limit, OUTPUT_ALIGNMENT, MemoryPlacement::Low};
  std::vector<BlockPlacement> outputs;
  outputs.reserve(source.size());
  std::vector<KernelCommand> commands;
  commands.reserve(source.size());
  for (const BlockPlacement& block : source) {
    const std::uint32_t bytes = block_bytes(block);
    // Each output has the same byte size as its source and lands on the same tile.
    VEK_ASSIGN_OR_RETURN(const auto address, allocate_from_occupied(occupied[block.tile], bytes, window));
    // Outputs get consecutive IDs in source order, starting at first_tensor.
    const TensorId output{*first_tensor + outputs.size()};
    // Live from the new phase to the end of the schedule.
    schedule.allocations.push_back(
        Allocation{output, block.tile, address, bytes, phase, LIVE_TO_END, AllocationKind::Home{}});
    commands.push_back(gelu_command(block, output, options));
    // The returned block keeps the source's grid position, shape and tile; only the tensor and
    // address change.
    BlockPlacement placed = block;
    placed.tensor = output;
    placed.address = address;
    outputs.push_back(placed);
  }
  // Pushed after all the allocations, so it takes the index `phase` computed above.
  schedule.phases.push_back(Phase::Compute{OpId{phase}, std::move(commands)});
  // Applied once the phase exists, to the just-ended inputs that check_inputs_live reported.
  retain_inputs(schedule, retained);
  return outputs;
}

}  // namespace

std::expected<std::vector<BlockPlacement>, CompileError> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base, std::uint32_t data_limit,
    AppendOptions options) {
  // Progress is reported as done only when the append succeeds; an error is returned unchanged.
  progress::begun("append_c16_to_a16_blocks_gelu_f16", schedule);
  auto appended = append_c16_to_a16_blocks_gelu_f16_untraced(schedule, source, data_base, data_limit, options);
  if (appended) progress::done("append_c16_to_a16_blocks_gelu_f16", schedule);
  return appended;
}

}  // namespace vek::compiler
