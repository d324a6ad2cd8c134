// Row shards, the lifetime editors and the row-sharded residual add.
//
// Row-wise kernels work on FP16 matrices split by rows over tiles: each tile holds a band of
// whole rows (`RowShardPlacement`) in the home allocation of the band's tensor. The helpers here
// are the glue between planners that extend one schedule step by step:
//
//   // The residual stream gets the attention output added in place...
//   auto added = append_add_f16_row_shards_in_place(schedule, residual, attention_output);
//   // ...after which the attention output's storage may be reused by the next planner,
//   end_tensor_lifetimes(schedule, attention_ids);
//   // while the weights stay put for the whole run.
//   make_tensors_resident(schedule, weight_ids);
//
// Lowering resolves a tensor on a tile to its first home allocation there, so every band must
// sit at exactly that allocation's address and fit inside it; the add checks this rather than
// let a kernel read or write the wrong bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <ranges>
#include <span>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/ids.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// One band of rows of an FP16 matrix on one tile: `rows` × `columns` values in `rows` × `columns`
// × 2 bytes from `address`. The row-wise planners hand the band to their kernels whole, so the
// order of its values is the kernels' business; the attention composition addresses a band in
// the A16 arrangement: columns in panels of 16, panel p at `address` + p × `rows` × 32.
struct RowShardPlacement {
  std::uint16_t tile = 0;       // tile that holds the band
  std::uint16_t row_start = 0;  // first row of the band within the whole matrix
  std::uint16_t rows = 0;       // rows in the band
  std::uint16_t columns = 0;    // the full row width
  TensorId tensor;              // tensor whose home allocation holds the band
  std::uint32_t address = 0;    // first byte of the band on `tile`
  friend bool operator==(const RowShardPlacement&, const RowShardPlacement&) = default;
};

std::ostream& operator<<(std::ostream& out, const RowShardPlacement& placement);

namespace detail {

// The tensor ids of any range whose elements convert to `TensorId`, collected in order.
template <std::ranges::input_range Ids>
requires std::convertible_to<std::ranges::range_reference_t<Ids>, TensorId>
[[nodiscard]] std::vector<TensorId> collect_tensor_ids(Ids&& ids) {
  std::vector<TensorId> collected;
  if constexpr (std::ranges::sized_range<Ids>) collected.reserve(std::ranges::size(ids));
  for (auto&& id : ids) collected.push_back(static_cast<TensorId>(id));
  return collected;
}

}  // namespace detail

// Ends, at the schedule's current phase count, every home allocation that is live to the end and
// lies in storage the given tensors still hold: their own live-to-end home allocations and any
// other live-to-end home allocation wholly inside them on the same tile (an in-place result).
// Storage a tensor gave up earlier (an allocation with a finite end) is not counted, so ending a
// tensor twice never ends what was later placed in its old bytes. Duplicate ids are ignored.
// Fails, with the schedule unchanged, with `Graph` "cannot end unknown tensor {}" when an id has
// no allocation at all, or "cannot end tensor {} on tile {} outside the schedule's {} tiles" when
// one of its live-to-end home allocations names such a tile. Fails with `Graph` "tensor cannot
// end before an alias becomes live" when an allocation to be ended starts at or after the current
// phase count; allocations before it in list order have then already been ended.
[[nodiscard]] std::expected<void, CompileError> end_tensor_lifetimes(Schedule& schedule,
                                                                     std::span<const TensorId> tensors);

template <std::ranges::input_range Ids>
requires(!std::convertible_to<Ids, std::span<const TensorId>>)
    [[nodiscard]] std::expected<void, CompileError> end_tensor_lifetimes(Schedule& schedule, Ids&& tensors) {
  const std::vector<TensorId> ids = detail::collect_tensor_ids(std::forward<Ids>(tensors));
  return end_tensor_lifetimes(schedule, std::span<const TensorId>(ids));
}

// Makes every home allocation of the given tensors live from phase 0 to the end. Duplicate ids
// are ignored. Fails, with the schedule unchanged, with `Memory` "cannot retain tensor {} on tile
// {}: tensor {} reuses its storage at 0x{}" when some other allocation shares bytes with one of
// those home allocations outside its current lifetime (storage reused after the tensor ended, or
// before it began), since the widened lifetime would overlap it. Fails with `Graph` "cannot
// retain unknown tensor {}" when an id has no home allocation; the tensors found have then
// already been made resident.
[[nodiscard]] std::expected<void, CompileError> make_tensors_resident(Schedule& schedule,
                                                                      std::span<const TensorId> tensors);

template <std::ranges::input_range Ids>
requires(!std::convertible_to<Ids, std::span<const TensorId>>)
    [[nodiscard]] std::expected<void, CompileError> make_tensors_resident(Schedule& schedule, Ids&& tensors) {
  const std::vector<TensorId> ids = detail::collect_tensor_ids(std::forward<Ids>(tensors));
  return make_tensors_resident(schedule, std::span<const TensorId>(ids));
}

// Appends an exchange phase (also when empty) and a compute phase that add each source band to
// the destination band with the same `row_start` and `rows`, in place ("add_f16"). A source band
// on another tile is sent to the destination tile and staged in its exchange window, the bands
// of one tile one after another from 0x50000, each start rounded up to 32 bytes. The caller's
// home allocations are not touched. Returns a copy of `destination`. The add commands carry
// metadata only with `options.retain_profile_metadata`.
//
// Checked before anything is appended, for every destination band and its source band (all
// `Graph`): "row-sharded add requires matching non-empty inputs"; "row-sharded add band on tile
// {} is outside the schedule's {} tiles"; "row-sharded add band at row {} on tile {} is empty";
// "row-sharded add band at row {} on tile {} is larger than tile memory can address";
// "row-sharded add band of tensor {} has no home allocation on tile {}"; "row-sharded add band of
// tensor {} on tile {} is not at its tensor's home address"; "row-sharded add band of tensor {} on
// tile {} does not fit its home allocation"; "row-sharded add stages tensor {} twice on tile {}"
// (one exchange phase can deliver a tensor to a tile only once); "row-sharded add reads tensor {}
// on tile {} both staged and in place"; "tensor {} on tile {} is not live at phase {}, where the
// append reads it" when a band's home allocation is not live in the phase that reads it (the
// exchange phase for a source band sent from another tile, else the compute phase): storage that
// has ended may hold another tensor's data by then.
//
// Checked band by band while staging (a failure leaves the staging allocations of earlier bands
// in the schedule, and appends no phase): `Graph` "row-sharded add source is missing";
// `Graph` "row-sharded add inputs have incompatible columns" (differing or odd);
// `Graph` "row-sharded add source exceeds one exchange transfer" for a remote band above 16592
// bytes (one transfer is also less than the 32768-byte exchange window, so that bound never
// binds); `Memory` "row-sharded add staging exhausts tile {} exchange window" when a tile's
// staged bands pass 0x58000.
[[nodiscard]] std::expected<std::vector<RowShardPlacement>, CompileError> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source,
    AppendOptions options = {});

}  // namespace vek::compiler
