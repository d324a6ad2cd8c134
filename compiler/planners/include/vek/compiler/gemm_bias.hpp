// Adding a bias row to the FP16 output blocks (C16 blocks) of a GEMM already in a schedule.
//
// One bias block of 64 FP16 values is stored per column block, resident, on the tile of the
// first output block of that column (in the caller's order), at the lowest free 8-byte aligned
// address of the arenas. One exchange phase brings a copy of the bias to every other tile that
// holds an output block of the column, staged once per tile in the exchange window and shared by
// all of that tile's blocks of the column; one compute phase then adds the bias to every output
// block in place ("add_bias_f16_c16").
//
//   auto biases = append_bias_f16_c16(schedule, appended->output, 0xa0000, 0xe8000);
//   // biases: one block per column block, in column order; the host fills them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// Appends the bias add with its bias blocks placed in `arenas` (tried in order; the bias region
// is their span). Returns the bias blocks, one per column block from 0 to the largest
// `block_column` of `output`, or fails with:
// - `Graph` "C16 bias add requires 64-column output blocks and aligned SRAM" when `output` is
//   empty, the region's base is not a multiple of 8 or not below its limit, or an output block is
//   not 64 columns wide;
// - `Graph` "C16 output block ({}, {}) lies on tile {} beyond the schedule's {} tiles";
// - `Memory` "C16 bias arena {} [0x{}, 0x{}) reaches past 0xe8000, the end of the tile's SRAM" (see
//   `check_addressable_window`);
// - `Graph` "tensor {} on tile {} is not live at phase {}, where the append reads it" when an
//   output block's home allocation is not live in the compute phase that adds to it in place;
// - `Graph` "C16 output has a missing column block" when a column block below the largest has no
//   output block;
// - the error of `allocate_from_occupied_arenas` when a bias block finds no room;
// - `Memory` "C16 bias staging address overflow" or "C16 bias staging exhausts tile {} exchange
//   window".
// Errors found before the first bias block is placed leave the schedule untouched. Later failures
// leave the bias allocations recorded so far, and staging failures also the staging allocations
// recorded so far; the two phases are appended only on success. The add commands carry metadata
// only with `options.retain_profile_metadata`.
[[nodiscard]] std::expected<std::vector<BlockPlacement>, CompileError> append_bias_f16_c16_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> output, std::span<const MemoryArena> arenas,
    AppendOptions options = {});

// As above with the single arena [data_base, data_limit).
[[nodiscard]] std::expected<std::vector<BlockPlacement>, CompileError> append_bias_f16_c16(
    Schedule& schedule, std::span<const BlockPlacement> output, std::uint32_t data_base, std::uint32_t data_limit,
    AppendOptions options = {});

}  // namespace vek::compiler
