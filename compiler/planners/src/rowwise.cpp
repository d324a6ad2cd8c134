#include "vek/compiler/rowwise.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "append_support.hpp"
#include "band_storage.hpp"
#include "checked.hpp"
#include "profile_metadata.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/exchange/error.hpp"

namespace vek::compiler {
namespace {

constexpr std::uint32_t LARGEST_ADDRESS = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t TRANSFER_LIMIT_BYTES = exchange::MAX_TRANSFER_WORDS * 4;

[[nodiscard]] std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

[[nodiscard]] std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

[[nodiscard]] std::uint32_t saturated_end(const Allocation& allocation) {
  return checked_add(allocation.address, allocation.size).value_or(LARGEST_ADDRESS);
}

// ---- ending lifetimes ----

// A byte range of one tile that an ended tensor still held.
struct TileRegion {
  std::uint16_t tile = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

[[nodiscard]] bool region_before(const TileRegion& a, const TileRegion& b) {
  return std::tie(a.tile, a.start, a.end) < std::tie(b.tile, b.start, b.end);
}

// Sorts the regions and joins those of one tile that overlap or touch.
void merge_regions(std::vector<TileRegion>& regions) {
  std::sort(regions.begin(), regions.end(), region_before);
  std::size_t kept = 0;
  for (const TileRegion& region : regions) {
    if (kept > 0 && regions[kept - 1].tile == region.tile && regions[kept - 1].end >= region.start) {
      regions[kept - 1].end = std::max(regions[kept - 1].end, region.end);
      continue;
    }
    regions[kept++] = region;
  }
  regions.resize(kept);
}

// True when one merged region of the allocation's tile holds it wholly. Merged regions of a tile
// are disjoint, so the only candidate is the last one starting at or below the allocation.
[[nodiscard]] bool inside_regions(const std::vector<TileRegion>& merged, const Allocation& allocation) {
  const TileRegion probe{allocation.tile, allocation.address, LARGEST_ADDRESS};
  const auto after = std::upper_bound(merged.begin(), merged.end(), probe, region_before);
  if (after == merged.begin()) return false;
  const TileRegion& candidate = *std::prev(after);
  return candidate.tile == allocation.tile && candidate.start <= allocation.address &&
         saturated_end(allocation) <= candidate.end;
}

[[nodiscard]] bool live_to_end_home(const Allocation& allocation) {
  return allocation.kind.is_home() && allocation.live_until == LIVE_TO_END;
}

// ---- making tensors resident ----

// Positions of a schedule's allocations sorted by (tile, address), with the largest end reached
// so far within each tile, so that everything overlapping a range is found by walking back from
// the range's end until no earlier allocation can reach its start.
class TileAddressOrder {
 public:
  explicit TileAddressOrder(const std::vector<Allocation>& allocations) : allocations_(allocations) {
    order_.reserve(allocations.size());
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      if (allocations[i].size != 0) order_.push_back(i);
    }
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      return std::tie(allocations[a].tile, allocations[a].address, a) <
             std::tie(allocations[b].tile, allocations[b].address, b);
    });
    reach_.reserve(order_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) {
      const Allocation& allocation = allocations[order_[i]];
      const bool same_tile = i > 0 && allocations[order_[i - 1]].tile == allocation.tile;
      reach_.push_back(std::max(same_tile ? reach_[i - 1] : 0, saturated_end(allocation)));
    }
  }

  // Calls `visit(position)` for every allocation on `tile` sharing a byte with [start, end),
  // until it returns true; returns whether one did.
  template <class Visit>
  bool any_overlapping(std::uint16_t tile, std::uint32_t start, std::uint32_t end, Visit visit) const {
    const auto below_end =
        std::lower_bound(order_.begin(), order_.end(), std::pair{tile, end},
                         [&](std::size_t position, const std::pair<std::uint16_t, std::uint32_t>& key) {
                           const Allocation& allocation = allocations_[position];
                           return std::pair{allocation.tile, allocation.address} < key;
                         });
    for (auto i = static_cast<std::size_t>(below_end - order_.begin()); i-- > 0;) {
      const Allocation& allocation = allocations_[order_[i]];
      if (allocation.tile != tile || reach_[i] <= start) break;
      if (saturated_end(allocation) > start && visit(order_[i])) return true;
    }
    return false;
  }

 private:
  const std::vector<Allocation>& allocations_;
  std::vector<std::size_t> order_;
  std::vector<std::uint32_t> reach_;
};

[[nodiscard]] bool non_empty(std::size_t live_from, std::size_t live_until) { return live_from < live_until; }

// The first pinned allocation whose widened lifetime would meet storage it did not share before,
// as an error; nothing when every widened lifetime is sound.
[[nodiscard]] std::optional<CompileError> reused_storage(const std::vector<Allocation>& allocations,
                                                         const std::vector<bool>& pinned) {
  const auto changes = [&](std::size_t i) { return pinned[i] && !is_resident(allocations[i]); };
  bool any_change = false;
  for (std::size_t i = 0; i < allocations.size() && !any_change; ++i) any_change = changes(i);
  if (!any_change) return std::nullopt;

  const TileAddressOrder order(allocations);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    if (!changes(i) || allocations[i].size == 0) continue;
    const Allocation& widened = allocations[i];
    std::size_t clash = 0;
    const bool found = order.any_overlapping(widened.tile, widened.address, saturated_end(widened), [&](std::size_t j) {
      if (j == i) return false;
      const Allocation& other = allocations[j];
      const bool overlapped_before =
          lifetimes_overlap(widened.live_from, widened.live_until, other.live_from, other.live_until);
      const bool overlaps_after = pinned[j] || non_empty(other.live_from, other.live_until);
      clash = j;
      return overlaps_after && !overlapped_before;
    });
    if (!found) continue;
    const Allocation& other = allocations[clash];
    return CompileError::memory(fill("cannot retain tensor {} on tile {}: tensor {} reuses its storage at 0x{}",
                                     widened.tensor.value, widened.tile, other.tensor.value,
                                     Hex{std::max(widened.address, other.address)}));
  }
  return std::nullopt;
}

// ---- the row-sharded add ----

// A destination band with the source band added to it; `source` is null when none matches.
struct BandPair {
  const RowShardPlacement* destination = nullptr;
  const RowShardPlacement* source = nullptr;
};

// The first source band for each (row_start, rows), so that pairing is one lookup per band.
[[nodiscard]] std::vector<BandPair> pair_bands(std::span<const RowShardPlacement> destination,
                                               std::span<const RowShardPlacement> source) {
  const auto key = [](const RowShardPlacement& band) {
    return std::uint32_t{band.row_start} << 16 | std::uint32_t{band.rows};
  };
  std::unordered_map<std::uint32_t, const RowShardPlacement*> first_source;
  first_source.reserve(source.size());
  for (const RowShardPlacement& band : source) first_source.try_emplace(key(band), &band);
  std::vector<BandPair> pairs;
  pairs.reserve(destination.size());
  for (const RowShardPlacement& band : destination) {
    const auto found = first_source.find(key(band));
    pairs.push_back({&band, found == first_source.end() ? nullptr : found->second});
  }
  return pairs;
}

[[nodiscard]] std::expected<void, CompileError> check_band(const RowShardPlacement& band, const AllocationIndex& index,
                                                           std::uint16_t tile_count) {
  if (band.tile >= tile_count) {
    return graph_error(
        fill("row-sharded add band on tile {} is outside the schedule's {} tiles", band.tile, tile_count));
  }
  if (band.rows == 0 || band.columns == 0) {
    return graph_error(fill("row-sharded add band at row {} on tile {} is empty", band.row_start, band.tile));
  }
  const auto bytes = band_bytes(band.rows, band.columns, 2);
  if (!bytes) {
    return graph_error(fill("row-sharded add band at row {} on tile {} is larger than tile memory can address",
                            band.row_start, band.tile));
  }
  switch (band_storage(index, band.tensor, band.tile, band.address, *bytes)) {
    case BandStorage::AtHome:
      return {};
    case BandStorage::NoHome:
      return graph_error(
          fill("row-sharded add band of tensor {} has no home allocation on tile {}", band.tensor.value, band.tile));
    case BandStorage::NotAtHome:
      return graph_error(fill("row-sharded add band of tensor {} on tile {} is not at its tensor's home address",
                              band.tensor.value, band.tile));
    case BandStorage::Overruns:
      return graph_error(fill("row-sharded add band of tensor {} on tile {} does not fit its home allocation",
                              band.tensor.value, band.tile));
  }
  return {};
}

[[nodiscard]] bool is_remote(const BandPair& pair) {
  return pair.source != nullptr && pair.source->tile != pair.destination->tile;
}

// One exchange phase delivers a tensor to a tile at most once, and a compute command reads a
// tensor staged on its tile from the staging buffer: a tensor staged on a tile can be neither
// staged there again nor read there in place in the same add.
[[nodiscard]] std::expected<void, CompileError> check_staged_reads(const std::vector<BandPair>& pairs) {
  struct Read {
    std::uint16_t tile;
    std::size_t tensor;
    bool staged;
  };
  std::vector<Read> reads;
  reads.reserve(pairs.size() * 2);
  for (const BandPair& pair : pairs) {
    const std::uint16_t tile = pair.destination->tile;
    reads.push_back({tile, pair.destination->tensor.value, false});
    if (pair.source != nullptr) reads.push_back({tile, pair.source->tensor.value, is_remote(pair)});
  }
  // Staged reads sort after in-place ones of the same tensor, so each one meets its neighbour.
  std::sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) {
    return std::tie(a.tile, a.tensor, a.staged) < std::tie(b.tile, b.tensor, b.staged);
  });
  for (std::size_t i = 1; i < reads.size(); ++i) {
    const Read& before = reads[i - 1];
    const Read& read = reads[i];
    if (!read.staged || before.tile != read.tile || before.tensor != read.tensor) continue;
    if (before.staged) {
      return graph_error(fill("row-sharded add stages tensor {} twice on tile {}", read.tensor, read.tile));
    }
    return graph_error(
        fill("row-sharded add reads tensor {} on tile {} both staged and in place", read.tensor, read.tile));
  }
  return {};
}

// Everything about the bands that can be judged before staging starts.
[[nodiscard]] std::expected<void, CompileError> check_pairs(const std::vector<BandPair>& pairs,
                                                            const Schedule& schedule) {
  std::vector<TensorId> banded;
  banded.reserve(pairs.size() * 2);
  for (const BandPair& pair : pairs) {
    banded.push_back(pair.destination->tensor);
    if (pair.source != nullptr) banded.push_back(pair.source->tensor);
  }
  const AllocationIndex index(schedule.allocations, banded);
  for (const BandPair& pair : pairs) {
    if (auto checked = check_band(*pair.destination, index, schedule.tile_count); !checked) return checked;
    if (pair.source == nullptr) continue;
    if (auto checked = check_band(*pair.source, index, schedule.tile_count); !checked) return checked;
  }
  return check_staged_reads(pairs);
}

// The add reads each destination band, and a source band on the same tile, in its compute phase;
// a source band on another tile is read where it is sent, in the exchange phase.
[[nodiscard]] std::vector<AppendRead> add_reads(const std::vector<BandPair>& pairs, std::size_t exchange_phase) {
  std::vector<AppendRead> reads;
  reads.reserve(pairs.size() * 2);
  for (const BandPair& pair : pairs) {
    reads.push_back({pair.destination->tensor, pair.destination->tile, exchange_phase + 1});
    if (pair.source == nullptr) continue;
    reads.push_back({pair.source->tensor, pair.source->tile, is_remote(pair) ? exchange_phase : exchange_phase + 1});
  }
  return reads;
}

[[nodiscard]] KernelCommand add_command(const RowShardPlacement& destination, const RowShardPlacement& source,
                                        std::uint32_t bytes, AppendOptions options) {
  return KernelCommand{
      .tile = destination.tile,
      .output = destination.tensor,
      .inputs = {destination.tensor, source.tensor},
      .arguments = six_worker_split(bytes / 4),
      .specialization = SpecializationKey{.operation = "add_f16",
                                          .shape = {destination.rows, destination.columns},
                                          .worker_count = 6,
                                          .role = "row-sharded-residual",
                                          .alignment = 4},
      .metadata = profile_metadata(options.retain_profile_metadata,
                                   [&]() -> KernelMetadata {
                                     return {{"label", "row-sharded residual add"},
                                             {"row_start", std::to_string(destination.row_start)},
                                             {"rows", std::to_string(destination.rows)},
                                             {"columns", std::to_string(destination.columns)}};
                                   }),
  };
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const RowShardPlacement& placement) {
  return out << "RowShardPlacement { tile: " << placement.tile << ", row_start: " << placement.row_start
             << ", rows: " << placement.rows << ", columns: " << placement.columns
             << ", tensor: " << placement.tensor.value << ", address: 0x" << Hex{placement.address} << " }";
}

std::expected<void, CompileError> end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  if (tensors.empty()) return {};
  const std::size_t end_phase = schedule.phases.size();
  const std::unordered_set<TensorId> requested(tensors.begin(), tensors.end());
  // The requested tensors are usually recent ones: a range test turns most allocations of a long
  // schedule away before the set lookup.
  const auto [lowest, highest] = std::ranges::minmax(tensors);
  std::unordered_set<TensorId> found;
  std::vector<TileRegion> regions;
  const Allocation* outside = nullptr;
  // Only storage live to the end can end here, and a long schedule holds little of it: the second
  // pass visits just these positions.
  std::vector<std::size_t> live_to_end;
  for (std::size_t position = 0; position < schedule.allocations.size(); ++position) {
    const Allocation& allocation = schedule.allocations[position];
    if (live_to_end_home(allocation)) live_to_end.push_back(position);
    if (allocation.tensor < lowest || highest < allocation.tensor || !requested.contains(allocation.tensor)) continue;
    found.insert(allocation.tensor);
    // Storage given up earlier may hold newer data by now; only what the tensor still holds ends.
    if (!live_to_end_home(allocation)) continue;
    if (allocation.tile >= schedule.tile_count) {
      if (outside == nullptr) outside = &allocation;
      continue;
    }
    regions.push_back({allocation.tile, allocation.address, saturated_end(allocation)});
  }
  for (TensorId tensor : tensors) {
    if (!found.contains(tensor)) return graph_error(fill("cannot end unknown tensor {}", tensor.value));
  }
  if (outside != nullptr) {
    return graph_error(fill("cannot end tensor {} on tile {} outside the schedule's {} tiles", outside->tensor.value,
                            outside->tile, schedule.tile_count));
  }
  merge_regions(regions);

  for (const std::size_t position : live_to_end) {
    Allocation& allocation = schedule.allocations[position];
    if (!inside_regions(regions, allocation)) continue;
    if (allocation.live_from >= end_phase) return graph_error("tensor cannot end before an alias becomes live");
    allocation.live_until = end_phase;
  }
  return {};
}

std::expected<void, CompileError> make_tensors_resident(Schedule& schedule, std::span<const TensorId> tensors) {
  const std::unordered_set<TensorId> requested(tensors.begin(), tensors.end());
  std::vector<bool> pinned(schedule.allocations.size(), false);
  std::unordered_set<TensorId> found;
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const Allocation& allocation = schedule.allocations[i];
    if (!allocation.kind.is_home() || !requested.contains(allocation.tensor)) continue;
    pinned[i] = true;
    found.insert(allocation.tensor);
  }
  if (auto clash = reused_storage(schedule.allocations, pinned)) return std::unexpected(std::move(*clash));

  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    if (!pinned[i]) continue;
    schedule.allocations[i].live_from = 0;
    schedule.allocations[i].live_until = LIVE_TO_END;
  }
  for (TensorId tensor : tensors) {
    if (!found.contains(tensor)) return graph_error(fill("cannot retain unknown tensor {}", tensor.value));
  }
  return {};
}

namespace {

std::expected<std::vector<RowShardPlacement>, CompileError> append_add_f16_row_shards_in_place_untraced(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source,
    AppendOptions options) {
  if (destination.empty() || destination.size() != source.size()) {
    return graph_error("row-sharded add requires matching non-empty inputs");
  }
  const std::vector<BandPair> pairs = pair_bands(destination, source);
  VEK_RETURN_IF_ERROR(check_pairs(pairs, schedule));
  const std::size_t exchange_phase = schedule.phases.size();
  VEK_RETURN_IF_ERROR(check_inputs_live(schedule, add_reads(pairs, exchange_phase), JustEndedInputKind::Refuse));

  const std::size_t compute_phase = exchange_phase + 1;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(pairs.size());
  StagingCursors staging(schedule.tile_count);

  for (const BandPair& pair : pairs) {
    if (pair.source == nullptr) return graph_error("row-sharded add source is missing");
    const RowShardPlacement& target = *pair.destination;
    const RowShardPlacement& addend = *pair.source;
    if (target.columns != addend.columns || target.columns % 2 != 0) {
      return graph_error("row-sharded add inputs have incompatible columns");
    }
    // Checked against 32 bits with the bands above.
    const std::uint32_t bytes = *band_bytes(target.rows, target.columns, 2);
    if (is_remote(pair)) {
      if (bytes > TRANSFER_LIMIT_BYTES) return graph_error("row-sharded add source exceeds one exchange transfer");
      // Passing the 32-bit range would pass the end of the window first: both are exhaustion.
      const auto address = staging.take(target.tile, bytes);
      if (!address) return memory_error(fill("row-sharded add staging exhausts tile {} exchange window", target.tile));
      transfers.push_back({addend.tile, target.tile, addend.tensor, bytes});
      schedule.allocations.push_back(Allocation{addend.tensor, target.tile, *address, bytes, exchange_phase,
                                                compute_phase, AllocationKind::ExchangeStaging{exchange_phase}});
    }
    commands.push_back(add_command(target, addend, bytes, options));
  }

  schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.push_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace

std::expected<std::vector<RowShardPlacement>, CompileError> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination, std::span<const RowShardPlacement> source,
    AppendOptions options) {
  progress::begun("append_add_f16_row_shards_in_place", schedule);
  auto appended = append_add_f16_row_shards_in_place_untraced(schedule, destination, source, options);
  if (appended) progress::done("append_add_f16_row_shards_in_place", schedule);
  return appended;
}

}  // namespace vek::compiler
