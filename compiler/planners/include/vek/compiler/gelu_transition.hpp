// The GeLU transition from a GEMM's C16 output blocks to the A16 blocks the next GEMM reads.
//
// A blocked FP16 GEMM leaves its result as C16 blocks, one per tile. The transition appends one
// compute phase in which every tile applies GeLU to its own C16 block and writes the result as a
// fresh A16 block on the same tile ("gelu_f16_c16_to_a16"); nothing moves between tiles. The
// outputs go to the lowest free 8-byte aligned addresses of a caller-given window, clear of
// everything still live from the new phase on and of the blocks being read:
//
//   auto a16 = append_c16_to_a16_blocks_gelu_f16(schedule, appended->output, 0xa0000, 0xe8000);
//   auto next = append_blocked_gemm_f16_with_a16_blocks(schedule, *a16, next_config);
//
// The C16 blocks are left alone; a caller that no longer needs them ends them with
// `end_tensor_lifetimes`, after the transition or just before it: a block whose lifetime ends
// where the schedule ends is kept live through the new phase. The outputs are live to the end of
// the program until ended.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// Appends the transition over the 64-column FP16 blocks of `source`, placing outputs in
// [data_base, data_limit) on each block's tile. Returns the A16 blocks in source order: each is
// its source block with a fresh tensor and the new address. Fails, with the schedule unchanged,
// with `Graph` "blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM" for an empty
// `source`, a window base that is not a multiple of 8 or not below its limit, or a block that is
// not 64 columns wide; `Graph` "blocked C16-to-A16 GeLU data window overlaps the exchange window"
// (staging lands there without consulting occupancy); `Memory` "blocked C16-to-A16 GeLU data
// window [0x{}, 0x{}) reaches past 0xe8000, the end of the tile's SRAM";
// `Graph` "blocked C16-to-A16 GeLU block ({},
// {}) lies on tile {} beyond the schedule's {} tiles"; `Graph` "blocked C16-to-A16 GeLU block
// ({}, {}) has no home allocation on tile {}", "... is not at its tensor's home address on tile
// {}" or "... does not fit its home allocation on tile {}" (the kernel reads the block's tensor
// where lowering finds it); `Graph` "tensor {} on tile {} is not live at phase {}, where the
// append reads it" when a block's home allocation is not live in the new phase and did not end
// exactly where the schedule ends, or did but other storage holds its bytes from then on; `Graph`
// "blocked C16-to-A16 GeLU tensor ID overflow". When a block
// finds no room, fails with the allocator's error; the home allocations of the blocks placed
// before it then remain, and no phase is appended. The commands carry metadata only with
// `options.retain_profile_metadata`.
[[nodiscard]] std::expected<std::vector<BlockPlacement>, CompileError> append_c16_to_a16_blocks_gelu_f16(
    Schedule& schedule, std::span<const BlockPlacement> source, std::uint32_t data_base, std::uint32_t data_limit,
    AppendOptions options = {});

}  // namespace vek::compiler
