// Helpers shared by the operations that extend a caller's schedule: the first tensor id no
// allocation uses yet, per-tile cursors that hand out staging buffers in the exchange window, and
// the check that every input an append reads still holds its data in the phase that reads it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "checked.hpp"
#include "text.hpp"
#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/compiler/occupancy.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// 1 + the largest tensor index among the schedule's allocations (1 when it has none), or nothing
// when that does not fit a machine word.
[[nodiscard]] inline std::optional<std::size_t> first_fresh_tensor(const Schedule& schedule) {
  std::size_t largest = 0;
  for (const Allocation& allocation : schedule.allocations) largest = std::max(largest, allocation.tensor.value);
  if (schedule.allocations.empty()) return 1;
  return checked_add<std::size_t>(largest, 1);
}

// One cursor per tile, each starting at the base of the exchange window. Every buffer taken
// advances its tile's cursor by its size rounded up to 32 bytes, so buffers of one exchange phase
// never overlap; no buffer may reach beyond the window.
class StagingCursors {
 public:
  enum class Failure { AddressOverflow, WindowExhausted };

  explicit StagingCursors(std::size_t tile_count) : cursors_(tile_count, VEK21_EXCHANGE_BASE) {}

  // The address of a `bytes`-byte buffer on `tile` (below the tile count given at construction).
  [[nodiscard]] std::expected<std::uint32_t, Failure> take(std::uint16_t tile, std::uint32_t bytes) {
    const std::uint32_t address = cursors_[tile];
    const auto end = checked_add(address, bytes);
    const auto next = end ? checked_align_up<std::uint32_t>(*end, 32) : std::nullopt;
    if (!next) return std::unexpected(Failure::AddressOverflow);
    if (*next > VEK21_EXCHANGE_LIMIT) return std::unexpected(Failure::WindowExhausted);
    cursors_[tile] = *next;
    return address;
  }

 private:
  std::vector<std::uint32_t> cursors_;
};

// ---- inputs read by an append ----

// The tensor of every record in `records`, for an index over just the tensors an append reads.
template <typename Record>
[[nodiscard]] std::vector<TensorId> tensors_of(std::span<const Record> records, TensorId Record::*tensor) {
  std::vector<TensorId> tensors;
  tensors.reserve(records.size());
  for (const Record& record : records) tensors.push_back(record.*tensor);
  return tensors;
}

// A tensor an append reads on a tile, and the appended phase that reads it there.
struct AppendRead {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::size_t phase = 0;
};

// What an append does with an input the caller ended exactly where the schedule ends (its
// `live_until` is the phase count, as `end_tensor_lifetimes` leaves it just before the append).
enum class JustEndedInputKind {
  Refuse,  // the append places storage as if the input were gone, so it must not read it
  Retain,  // the append keeps its own storage clear of the input and extends it over the read
};

// A home allocation to keep live until `live_until`, the phase after the last read of it.
struct RetainedInput {
  std::size_t position = 0;
  std::size_t live_until = 0;
};

namespace detail {

[[nodiscard]] inline bool shares_bytes(const OccupiedList& occupied, const Allocation& allocation) {
  const std::uint32_t end =
      checked_add(allocation.address, allocation.size).value_or(std::numeric_limits<std::uint32_t>::max());
  const auto after = std::ranges::upper_bound(occupied, allocation.address, {}, &OccupiedInterval::end);
  return after != occupied.end() && after->start < end;
}

[[nodiscard]] inline std::unexpected<CompileError> dead_read(const AppendRead& read) {
  return std::unexpected(
      CompileError::graph(fill("tensor {} on tile {} is not live at phase {}, where the append reads it",
                               read.tensor.value, read.tile, read.phase)));
}

}  // namespace detail

// Checks, before an append changes the schedule, that every read finds its data: the home
// allocation lowering reads the tensor from on the tile (the first one there) must be live in the
// reading phase, live_from <= phase < live_until. Storage that has ended may already hold another
// tensor's bytes. With `Retain`, an allocation ended exactly at the schedule's phase count passes
// too, provided no other allocation holds any of its bytes from that phase through the last read;
// the allocations to extend are returned for `retain_inputs`. Reads of a tile at or above the tile
// count, or of a tensor without home storage on the tile, are left to the append's own checks.
// Fails with `Graph` "tensor {} on tile {} is not live at phase {}, where the append reads it" for
// the first read, in phase order, that does not pass.
//
// This form takes an index the append has already built over the schedule's allocations; it must
// hold every tensor the reads name (an index of fewer tensors would pass reads it cannot see).
[[nodiscard]] inline std::expected<std::vector<RetainedInput>, CompileError> check_inputs_live(
    const Schedule& schedule, const AllocationIndex& index, std::span<const AppendRead> reads,
    JustEndedInputKind just_ended_kind) {
  const std::size_t end_phase = schedule.phases.size();
  std::vector<std::pair<AppendRead, const Allocation*>> ended;
  std::size_t last_read = end_phase;
  // In phase order, so that a refusal names the first phase that reads the tensor.
  std::vector<AppendRead> ordered(reads.begin(), reads.end());
  std::ranges::stable_sort(ordered, {}, &AppendRead::phase);
  for (const AppendRead& read : ordered) {
    const Allocation* home = read.tile < schedule.tile_count ? index.home(read.tensor, read.tile) : nullptr;
    if (home == nullptr || (home->live_from <= read.phase && read.phase < home->live_until)) continue;
    const bool just_ended = home->live_from < end_phase && home->live_until == end_phase && read.phase >= end_phase;
    if (just_ended_kind == JustEndedInputKind::Refuse || !just_ended) return detail::dead_read(read);
    ended.emplace_back(read, home);
    last_read = std::max(last_read, read.phase);
  }
  std::vector<RetainedInput> retained;
  if (ended.empty()) return retained;

  // What the other allocations hold from the schedule's end through the last read; the inputs
  // ended at that phase take no part.
  const TileOccupancy held = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, end_phase,
                                                        last_read + 1, 0, std::numeric_limits<std::uint32_t>::max());
  retained.reserve(ended.size());
  for (const auto& [read, home] : ended) {
    if (detail::shares_bytes(held[read.tile], *home)) return detail::dead_read(read);
    const auto position = static_cast<std::size_t>(home - schedule.allocations.data());
    retained.push_back(RetainedInput{position, read.phase + 1});
  }
  return retained;
}

// As above, with an index of just the tensors the reads name.
[[nodiscard]] inline std::expected<std::vector<RetainedInput>, CompileError> check_inputs_live(
    const Schedule& schedule, std::span<const AppendRead> reads, JustEndedInputKind just_ended_kind) {
  const AllocationIndex index(schedule.allocations, tensors_of(reads, &AppendRead::tensor));
  return check_inputs_live(schedule, index, reads, just_ended_kind);
}

// Extends the allocations `check_inputs_live` returned over the reads, on the schedule it checked.
inline void retain_inputs(Schedule& schedule, std::span<const RetainedInput> retained) {
  for (const RetainedInput& input : retained) {
    Allocation& allocation = schedule.allocations[input.position];
    allocation.live_until = std::max(allocation.live_until, input.live_until);
  }
}

// The three arguments of a kernel whose `units` of work are split over six workers.
[[nodiscard]] inline std::vector<std::uint32_t> six_worker_split(std::uint32_t units) {
  return {units, units / 6, units % 6};
}

// Calls `visit` on every tensor id the plan carries.
template <class Visit>
void for_each_tensor(BlockedGemmPlan& plan, Visit visit) {
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks) visit(block.tensor);
  }
  for (Allocation& allocation : plan.schedule.allocations) visit(allocation.tensor);
  for (Phase& phase : plan.schedule.phases) {
    if (auto* exchange = phase.exchange()) {
      for (Transfer& transfer : exchange->transfers) visit(transfer.tensor);
      continue;
    }
    for (KernelCommand& command : phase.compute()->commands) {
      visit(command.output);
      for (TensorId& input : command.inputs) visit(input);
    }
  }
}

}  // namespace vek::compiler
