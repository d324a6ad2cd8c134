// Flash attention composed into a schedule that holds its query, key and value as row shards.
//
// Earlier planners leave activations as row shards (`RowShardPlacement`): bands of whole rows of
// an FP16 matrix, one band per tile, whose columns hold all heads side by side. Here they are
// read in the A16 arrangement: the columns are cut into panels of 16, panel p (columns 16p to
// 16p + 15) starting at `address` + p × `rows` × 32 and taking `rows` × 32 bytes. A band whose
// `columns` is not a multiple of 16 therefore occupies `rows` × round_up(`columns`, 16) × 2 bytes:
// callers allocate A16 bands padded to whole panels, and the gather below allocates its output
// bands that way. Head h owns columns h × d to h × d + d − 1 (d the head dimension).
//
// `append_flash_attention_from_a16_qkv` plans attention for the shards, moves every SRAM region
// of the plan into space the schedule leaves free, renumbers the plan's tensors to fresh ids,
// appends three pack phase pairs (exchange, compute) that cut each head's columns out of the
// shards into the plan's query, key and value storage, and appends the attention program.
// `append_flash_attention_to_a16_row_shards` then gathers the heads of every query block into
// one new row shard per block:
//
//   auto plan = append_flash_attention_from_a16_qkv(schedule, query, key, value, config);
//   if (!plan) return std::unexpected(plan.error());
//   auto output = append_flash_attention_to_a16_row_shards(schedule, *plan, 0xc0000, 0xe8000);
//
// Both support a single batch. Lifetimes in the composed schedule (P = phases before the call,
// F = the plan's phase count): the pack phases are P to P + 5 and the attention follows from
// P + 6; the plan's storage is live from P (the pack phases write it) to P + 6 + F, except each
// task's output, which is live from the last attention phase to the end: the results stay put,
// whatever is appended next, until the gather has read them and ends them. The slice aliases of
// the pack phases are live from their pack phase to the end, so the shard bytes they name stay
// reserved until the caller ends the shard tensors (`end_tensor_lifetimes` ends them together).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <vector>

#include "vek/compiler/attention.hpp"
#include "vek/compiler/error.hpp"
#include "vek/compiler/rowwise.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// What a pack phase fills.
enum class AttentionPackKind { Query, Key, Value };

// Plans attention for one batch of row-sharded query, key and value and appends it, after its
// three pack phase pairs, to `schedule`. The plan's query and key blocks are the largest shard
// heights (the configured block sizes are ignored), so the shards must be cut like
// `balanced_partition` cuts (blocks differing by at most one row, the longer ones first); the
// configuration's window is where the plan's data goes. Returns the plan with final tensor ids
// and addresses; its schedule's phases and allocations have moved into `schedule`.
//
// Fails, before anything changes, with `Graph`: "row-sharded FlashAttention composition currently
// requires one batch and matching K/V shards"; "row-sharded query layout does not match the
// attention configuration"; "row-sharded K/V layouts do not match the attention configuration";
// "composed schedules have different tile counts"; "attention row shard tile {} is not below the
// tile count {}"; any `plan_flash_attention` error; "tensor {} on tile {} is not live at phase {},
// where the append reads it" when the home allocation of a shard a pack phase reads is not live
// in that phase (the pack's exchange phase for a slice sent to another tile, else its compute
// phase); the errors of `relocate_appended_attention`
// and `remap_attention_tensors`; "attention tensor ID overflow". Then with the errors of
// `append_attention_pack_phase` (the pack phases of earlier kinds and the slices placed before
// the failure stay in the schedule) and of `append_child_schedule` (the three pack phases stay).
[[nodiscard]] std::expected<FlashAttentionPlan, CompileError> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
    std::span<const RowShardPlacement> value, const FlashAttentionConfig& config);

// Appends an exchange and a compute phase that gather, for every block of query rows of a
// composed plan, the FP16 outputs of all heads into one new A16 row shard in [data_base,
// data_limit), free from the compute phase on; shard i lies on tile i. Returns the shards in
// row order. The tasks' outputs end after the compute phase (their live-to-end home allocations
// get the new phase count as end); the new shards stay live to the end. The gather commands carry
// metadata only with `options.retain_profile_metadata`.
//
// Fails, with `schedule` unchanged, with `Graph` "attention output gather requires tasks and an
// aligned SRAM arena"; `Memory` "attention SRAM window 0x{}..0x{} overlaps the exchange window
// 0x50000..0x58000"; `Memory` "attention data window [0x{}, 0x{}) reaches past 0xe8000, the end of
// the tile's SRAM"; `Graph` "attention plan tile {} is not below the tile count {}"; "row-sharded
// attention output currently requires one batch"; "attention hidden size overflow"; "tensor {} on
// tile {} is not live at phase {}, where the append reads it" when a task output's home allocation
// is not live in the phase that reads it (the exchange phase for an output sent to another tile,
// else the compute phase); "attention tensor ID overflow". Then, block by block (the allocations of
// earlier blocks stay; no phase is appended): "attention output has incomplete head coverage";
// "attention destination tile overflow"; "attention output needs more row-shard destination tiles";
// "attention row shard is {} bytes, larger than the exchange window"; or the error of
// `find_free_region`.
[[nodiscard]] std::expected<std::vector<RowShardPlacement>, CompileError> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base, std::uint32_t data_limit,
    AppendOptions options = {});

// Moves every SRAM region of `plan` to addresses free in `parent` from its current phase count
// on: the scores blocks into the interleaved region while it has room, else into [data_base,
// data_limit); everything else, largest first, into [data_base, data_limit). The parent's
// occupancy is taken over [min(data_base, 0x80000), max(data_limit, 0x88000)), so parent data in
// either the window or the interleaved region is seen. Empties the plan schedule's `peak_sram`.
// Fails, with `plan` unchanged, with `Memory` "attention SRAM window 0x{}..0x{} overlaps the
// exchange window 0x50000..0x58000"; `Memory` "attention data window [0x{}, 0x{}) reaches past
// 0xe8000, the end of the tile's SRAM"; `Graph` "attention plan tile {} is not below the tile count
// {}"; "attention allocation overflow"; or an allocator error.
[[nodiscard]] std::expected<void, CompileError> relocate_appended_attention(const Schedule& parent,
                                                                            FlashAttentionPlan& plan,
                                                                            std::uint32_t data_base,
                                                                            std::uint32_t data_limit);

// Adds `base` to every tensor id of the plan: task and block tensors, allocations, transfers and
// kernel commands. Fails, with `plan` unchanged, with `Graph` "attention tensor ID overflow".
[[nodiscard]] std::expected<void, CompileError> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base);

// Appends an exchange and a compute phase that fill the plan's query storage (per task) or key or
// value storage (per key/value block) from the row shards in `source`: for each, a slice alias
// over the whole panels of its head in the shard cut like it, sent to the task's or owner's tile
// unless it is there already, and a pack command. The slices one tile receives are staged one
// after another from 0x50000. Takes alias ids from `next_tensor` on and advances it. The pack
// commands carry metadata only with `options.retain_profile_metadata`.
//
// Fails, with `schedule` unchanged, with `Graph` "attention row shard tile {} is not below the
// tile count {}"; "attention plan tile {} is not below the tile count {}"; or "tensor {} on tile
// {} is not live at phase {}, where the append reads it" when a shard's home allocation is not
// live in the phase that reads it (the exchange phase for a slice sent to another tile, else the
// compute phase). Then, slice by slice
// (the allocations of earlier slices stay; no phase is appended): `Graph` "attention query shard
// is missing" or "attention key/value shard is missing"; `Graph` "attention head {} does not fit
// its {}-column row shard"; `Graph` "attention source shard is {} bytes, larger than one exchange
// transfer"; `Graph` "attention tensor ID overflow"; `Memory` "attention source address overflow";
// `Memory` "attention pack staging exhausts tile {} exchange window".
[[nodiscard]] std::expected<void, CompileError> append_attention_pack_phase(
    Schedule& schedule, std::size_t& next_tensor, std::span<const RowShardPlacement> source,
    const FlashAttentionPlan& plan, AttentionPackKind kind, AppendOptions options = {});

std::ostream& operator<<(std::ostream& out, AttentionPackKind kind);

}  // namespace vek::compiler
