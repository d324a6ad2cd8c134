// Moving an FP16 activation between its two arrangements: row shards and 64-column blocks.
//
// The row-wise kernels (layer norm, the residual add) and the attention work on row shards: each
// tile holds a band of whole rows in the A16 arrangement, its columns in panels of 16, panel p at
// the band's address + p × rows × 32. A GEMM reads A16 blocks of 64 columns and writes C16
// blocks: rows × 64 FP16 values, row-major. Two operations join the arrangements:
//
//   // Row shards -> A16 blocks: a view, nothing moves. Columns [64c, 64c + 64) of a band are
//   // four consecutive panels, one contiguous block at address + c × rows × 128.
//   auto blocks = view_row_shards_as_a16_blocks(schedule, normalised);
//   auto projected = append_blocked_gemm_f16_with_a16_blocks(schedule, *blocks, config);
//   // C16 blocks -> row shards: one exchange and one compute phase (more when a tile receives
//   // more than its exchange window holds at once).
//   auto shards = append_c16_blocks_to_a16_row_shards(schedule, projected->output, 0xa0000, 0xe8000);
//
// The view only holds when the GEMM's row cut matches the shards: its left blocks must cover
// exactly the rows of one shard each, which holds when both cut the rows alike (for example
// ⌈rows / row_block⌉ balanced shards, the longer ones first) and its inner blocks are 64 deep.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/compiler/rowwise.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// The kernel that copies one C16 block into its place in an A16 band, on the band's tile:
//   inputs     [block, block]: the C16 block (the staged copy when it came from another tile),
//              in both slots as the other two-input kernels that read one operand
//   output     a view of the whole band (its own tensor, live in the copying phase only)
//   arguments  [rows, rows / 6, rows % 6, first column]: a six-worker split of the rows and the
//              block's first column within the band, a multiple of 64
//   shape      [rows, 64]
// Row r, column j of the block goes to panel (first column + j) / 16 of the band, at the band's
// address + ((first column + j) / 16) × rows × 32 + r × 32 + (j % 16) × 2.
inline constexpr std::string_view C16_TO_A16_BAND_KERNEL = "copy_f16_c16_to_a16_band";

struct BlocksToRowShardsOptions {
  // End the input blocks after the last phase that reads them (their live-to-end home
  // allocations end there), so the storage they held is free for what comes next.
  bool end_inputs = false;
  bool retain_profile_metadata = false;  // fill each command's descriptive metadata
  friend bool operator==(const BlocksToRowShardsOptions&, const BlocksToRowShardsOptions&) = default;
};

// Brings the 64-column C16 blocks of one FP16 matrix back into A16 row shards: one shard per
// block row (the blocks sharing a row range), in row order, shard i on tile i, its storage
// (rows × columns × 2 bytes, 8-byte aligned) taken from `memory`'s transient arenas clear of
// everything live from the first compute phase on. Each block on another tile is sent to the
// shard's tile and staged in its exchange window, one buffer after another from 0x50000 (each
// start a multiple of 32); when a tile's buffers would pass 0x58000, the rest go to a further
// exchange and compute phase pair. Each compute phase copies the blocks staged in the exchange
// before it, and in the first one also the blocks already on the shard's tile, into their bands
// (`C16_TO_A16_BAND_KERNEL`). The shards are live from the first compute phase to the end.
//
// Fails, with the schedule unchanged, with (all `Graph` unless said):
// - "blocks to row shards requires 64-column blocks" for no blocks, or a block that is not 64
//   columns wide, has no rows or does not start at column 64 × its block column;
// - "blocks to row shards block ({}, {}) lies on tile {} beyond the schedule's {} tiles";
// - "blocks to row shards block ({}, {}) has no home allocation on tile {}", "... is not at its
//   tensor's home address on tile {}" or "... does not fit its home allocation on tile {}";
// - "blocks to row shards block ({}, {}) of {} bytes exceeds one exchange transfer" (16592 bytes);
// - "blocks to row shards block row {} does not have one row range" when blocks of a block row
//   cover different rows, "blocks to row shards block rows overlap at row {}" when two block rows
//   share a row;
// - "blocks to row shards is missing block ({}, {})" or "... has block ({}, {}) twice" when a
//   block row lacks a column block up to the largest, or has one twice;
// - "blocks to row shards needs {} row shards but only {} tiles are available";
// - "blocks to row shards block ({}, {}) on tile {} reaches past 0xe8000, the end of the tile's
//   SRAM" for a block that lies beyond the SRAM;
// - "blocks to row shards row width {} does not fit 16 bits";
// - "tensor {} on tile {} is not live at phase {}, where the append reads it" when a block's home
//   allocation is not live in the phase that reads it (its exchange phase when it is sent, else the
//   compute phase);
// - "blocks to row shards tensor ID overflow";
// - the error of `MemoryPolicy::validate`, or of `allocate_from_occupied_arenas` when a shard
//   finds no room (`Memory`).
// The copy commands carry metadata only with `options.retain_profile_metadata`.
[[nodiscard]] std::expected<std::vector<RowShardPlacement>, CompileError>
append_c16_blocks_to_a16_row_shards_with_memory_policy(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                                       const MemoryPolicy& memory,
                                                       BlocksToRowShardsOptions options = {});

// As above with one transient arena [data_base, data_limit) (and the same as resident arena).
// Fails as above, with `Memory` "invalid tile-memory policy" for an empty window.
[[nodiscard]] std::expected<std::vector<RowShardPlacement>, CompileError> append_c16_blocks_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::uint32_t data_base, std::uint32_t data_limit,
    BlocksToRowShardsOptions options = {});

// Describes A16 row shards as A16 blocks without moving anything: column block c of shard i is
// the block (i, c) at the shard's address + c × rows × 128 on the shard's tile, with a fresh
// tensor whose home allocation lies inside the shard (a view, live from the schedule's current
// phase count to the end). Ending a shard's tensor with `end_tensor_lifetimes` ends its views
// too. Returns the blocks shard by shard, column blocks in order.
//
// Fails, with the schedule unchanged, with `Graph` "A16 view requires row shards of whole 64-column
// blocks" for no shards or a shard without rows or whose width is not a non-zero multiple of 64;
// "A16 view shard on tile {} is outside the schedule's {} tiles"; "A16 view shard of tensor {} has
// no home allocation on tile {}", "... is not at its tensor's home address on tile {}" or "...
// does not fit its home allocation on tile {}"; "A16 view tensor ID overflow".
[[nodiscard]] std::expected<std::vector<BlockPlacement>, CompileError> view_row_shards_as_a16_blocks(
    Schedule& schedule, std::span<const RowShardPlacement> shards);

}  // namespace vek::compiler
