// Appending an FP16 GEMM to a schedule whose left operand already lives in it as A16 blocks.
//
// A model is compiled by extending one schedule step by step. When the left operand of the next
// matrix multiply is already distributed over the tiles as FP16 activation blocks (A16 blocks, for
// example from the GeLU transition), the GEMM is planned on its own with `plan_blocked_gemm` and
// then fitted into the schedule:
//
// 1. the plan is rotated over the tiles so that its new resident weights land where the schedule
//    keeps the least data in the resident arenas;
// 2. every operand block moves to free SRAM: weights (live to the end) into the resident arenas,
//    at their high end, clear of everything the schedule ever stores; left and output blocks into
//    the transient arenas, at their low end, clear of what is live from now on;
// 3. its tensors are renumbered above every tensor the schedule uses;
// 4. a two-phase prelude copies each A16 block into the storage of the matching left block,
//    staging blocks from other tiles in the exchange window;
// 5. the plan's phases are appended after the prelude, and the left blocks live only from the
//    prelude's copy to the end of the GEMM.
//
//   auto appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
//       schedule, gelu_blocks, config, policy);
//   // appended->right: the weights to load; appended->output: the result blocks.
//
// The lower-level steps are public so that other planners can fit a GEMM the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <set>
#include <span>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right;   // the weight blocks as finally placed, in plan order
  std::vector<BlockPlacement> output;  // the FP16 output blocks as finally placed, in plan order
  friend bool operator==(const AppendedBlockedGemm&, const AppendedBlockedGemm&) = default;
};

std::ostream& operator<<(std::ostream& out, const AppendedBlockedGemm& appended);

// Appends the GEMM under `memory`. `input` must hold, for every left block, an A16 block covering
// exactly its rows and columns (other blocks are ignored); `config.tile_count` must equal the
// schedule's. `config.retain_profile_metadata` decides for the GEMM's commands; the prelude's copy
// commands always carry theirs (a label and the block's first row and column). Fails, in this
// order, with:
// - `Graph` "A16 block composition requires an FP16 GEMM" for `F32`;
// - the error of `MemoryPolicy::validate`;
// - `Graph` "composed schedules have different tile counts", or `Graph` "GEMM input block ({}, {})
//   lies on tile {} beyond the schedule's {} tiles";
// - the errors of `plan_appended_blocked_gemm_with_memory_policy` and `remap_gemm_tensors`;
// - `Graph` "tensor {} on tile {} is not live at phase {}, where the append reads it" when the
//   home allocation of an A16 block the prelude reads is not live in the phase that reads it (the
//   prelude's exchange phase for a block sent to another tile, else its copy phase): the
//   relocation takes ended storage as free;
// - `Graph` "GEMM input block ({}, {}) is missing" (the left block's grid position);
// - `Memory` "A16 staging address overflow" or "distributed A16 GEMM input staging exhausts tile
//   {} exchange window"; `Graph` "A16 copy size overflow";
// - the errors of `append_child_schedule`.
// Failures before the prelude leave the schedule untouched. A failure while building the prelude
// leaves the staging allocations already recorded for earlier blocks; a failure while composing
// leaves the two prelude phases and their staging allocations.
[[nodiscard]] std::expected<AppendedBlockedGemm, CompileError>
append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(Schedule& schedule, std::span<const BlockPlacement> input,
                                                           const BlockedGemmConfig& config, const MemoryPolicy& memory);

// As above with a policy whose resident arenas are `arenas`, whose one transient arena is the
// configuration's [data_base, data_limit), balanced resident tiles and a fresh occupancy cache.
[[nodiscard]] std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas);

// As above with the configuration's [data_base, data_limit) as the one resident arena too.
[[nodiscard]] std::expected<AppendedBlockedGemm, CompileError> append_blocked_gemm_f16_with_a16_blocks(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config);

// Plans the GEMM stand-alone, rotates it by the policy's resident tile assignment and moves every
// left, right and output block (and the allocations inside them) into free SRAM of `parent`,
// largest blocks first. The plan keeps its own tensor numbering and phase numbering from 0.
// Fails with `Graph` "composed schedules have different tile counts" when the configuration's
// tile count differs from the parent's; with the errors of `plan_blocked_gemm` and
// `rotate_gemm_plan_tiles`; with `Memory` "appended GEMM requires at least one SRAM arena";
// with `Memory` "appended GEMM scratch 0x{}..0x{} on tile {} overlaps live data of the schedule"
// when the plan's fixed-address storage (accumulators, widened weights, staging) meets data the
// parent keeps live from its current phase on; with `Memory` "cannot place {}-byte {} GEMM tensor
// {} on tile {}: {}" (size, "resident" or "transient", stand-alone tensor index, tile, the
// allocator's message); or with `Memory` "appended GEMM allocation address overflow".
[[nodiscard]] std::expected<BlockedGemmPlan, CompileError> plan_appended_blocked_gemm_with_memory_policy(
    const Schedule& parent, const BlockedGemmConfig& config, const MemoryPolicy& memory);

// The rotation r (0 ≤ r < the parent's tile count) that moves each child block from tile s to
// (s + r) mod tile count such that the per-tile sum of the parent's bytes in `arenas` (counting
// its allocations from index `allocation_start` on, over all phases) and the child's resident
// bytes (rows × columns × `element_bytes`) has the smallest maximum, then the smallest sum of
// squares, then the smallest r. 0 for a parent without tiles. Child blocks on tiles the parent
// does not have are not counted. Never fails.
[[nodiscard]] std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                                    std::span<const BlockPlacement> child_resident,
                                                                    std::uint32_t element_bytes,
                                                                    std::span<const MemoryArena> arenas,
                                                                    std::size_t allocation_start);

// Moves every tile number t of the plan (placements, allocations, transfers, commands and
// `peak_sram` keys) to (t + rotation) mod the plan's tile count. Does nothing for rotation 0 or a
// plan without tiles. Fails with `Graph` "GEMM tile rotation produced duplicate peak SRAM entries"
// when two `peak_sram` keys meet; the plan is then unchanged.
[[nodiscard]] std::expected<void, CompileError> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

// Adds `base` to every tensor id of the plan (placements, allocations, transfers, command outputs
// and inputs). Fails with `Graph` "GEMM tensor ID overflow" when an id would overflow; the plan is
// then unchanged.
[[nodiscard]] std::expected<void, CompileError> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base);

// Narrows the plan's transient lifetimes before it is appended: the home storage of every left
// block ends with the plan's last phase, and that of every output block starts at phase 1 (so that
// appending shifts it instead of keeping it live from the start of the program).
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// Sets `live_from` of every home allocation of a tensor in `left_tensors`.
void set_appended_gemm_left_start(std::span<Allocation> allocations, const std::set<TensorId>& left_tensors,
                                  std::size_t live_from);

}  // namespace vek::compiler
