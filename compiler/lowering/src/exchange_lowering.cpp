#include "vek/compiler/exchange_lowering.hpp"

#include "exchange_lowering_each.hpp"
#include "progress.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "text.hpp"
#include "vek/compiler/detail/flat_table.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/compiler/schedule_rules.hpp"
#include "vek/exchange/encoding.hpp"
#include "vek/exchange/program.hpp"
#include "vek/log/log.hpp"

namespace vek::compiler {
namespace {

using exchange::ExchangeError;
using exchange::PlanProgramBuilder;

// One send before encoding. `destinations` points into the grouping's storage, valid until the
// next phase is grouped.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  std::span<const std::uint16_t> destinations;  // ascending, no repeats
};

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

std::unexpected<CompileError> encoding_error(const ExchangeError& error) {
  return std::unexpected(CompileError(error));
}

// Transfers that name a tile outside the schedule would index past the board; they are
// rejected before anything is grouped.
std::expected<void, CompileError> check_transfer_tiles(std::span<const Transfer> transfers, std::uint16_t tile_count) {
  for (const Transfer& transfer : transfers) {
    for (std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
      if (tile >= tile_count)
        return graph_error(fill("exchange transfer tile {} exceeds tile count {}", tile, tile_count));
    }
  }
  return {};
}

// What makes transfers one send: the same bytes of one tensor from one tile.
struct GroupKey {
  std::uint16_t source = 0;
  std::size_t tensor = 0;
  std::uint32_t bytes = 0;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    return (key.tensor << 16 ^ key.source) * 0x9e3779b97f4a7c15ull ^ key.bytes;
  }
};

// Merges transfers of one (source, tensor, size) into one group, in order of first transfer.
// One instance serves every phase of a lowering and keeps its storage from phase to phase, so
// grouping allocates only while the largest phase seen so far grows.
class TransferGrouping {
 public:
  std::span<const PendingGroup> group(std::span<const Transfer> transfers) {
    group_of_.reset(transfers.size());
    groups_.clear();
    group_of_transfer_.clear();
    for (const Transfer& transfer : transfers) {
      const auto [group, inserted] =
          group_of_.try_emplace({transfer.source_tile, transfer.tensor.value, transfer.bytes}, groups_.size());
      if (inserted) groups_.push_back(PendingGroup{transfer.source_tile, transfer.tensor, transfer.bytes, {}});
      group_of_transfer_.push_back(*group);
    }
    gather_destinations(transfers);
    return groups_;
  }

 private:
  // Every group's destinations as one run of a flat array, sorted and without repeats.
  void gather_destinations(std::span<const Transfer> transfers) {
    run_start_.assign(groups_.size() + 1, 0);
    for (std::size_t group : group_of_transfer_) ++run_start_[group + 1];
    for (std::size_t g = 0; g < groups_.size(); ++g) run_start_[g + 1] += run_start_[g];
    cursor_.assign(run_start_.begin(), run_start_.end() - 1);
    destinations_.resize(transfers.size());
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      destinations_[cursor_[group_of_transfer_[t]]++] = transfers[t].destination_tile;
    }
    // Runs only shrink, so each one can be moved down over the space the earlier ones freed.
    std::size_t kept = 0;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const auto first = destinations_.begin() + static_cast<std::ptrdiff_t>(run_start_[g]);
      const auto last = destinations_.begin() + static_cast<std::ptrdiff_t>(run_start_[g + 1]);
      std::sort(first, last);
      const auto unique_end = std::unique(first, last);
      std::copy(first, unique_end, destinations_.begin() + static_cast<std::ptrdiff_t>(kept));
      run_start_[g] = kept;
      kept += static_cast<std::size_t>(unique_end - first);
    }
    run_start_[groups_.size()] = kept;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      groups_[g].destinations =
          std::span<const std::uint16_t>(destinations_).subspan(run_start_[g], run_start_[g + 1] - run_start_[g]);
    }
  }

  detail::FlatTable<GroupKey, std::size_t, GroupKeyHash> group_of_;
  std::vector<PendingGroup> groups_;
  std::vector<std::size_t> group_of_transfer_;
  std::vector<std::size_t> run_start_;
  std::vector<std::size_t> cursor_;
  std::vector<std::uint16_t> destinations_;
};

// The conflict graph in compressed form: the neighbours of group g are
// `neighbours[offsets[g] .. offsets[g + 1])`, without repeats. Two groups are neighbours when
// they touch a common tile. Built from per-tile buckets, so the cost follows the number of
// groups per tile rather than the square of all groups; the storage is reused from phase to phase.
class ConflictGraph {
 public:
  void build(std::span<const PendingGroup> groups, std::uint16_t tile_count) {
    bucket_groups(groups, tile_count);
    offsets_.clear();
    neighbours_.clear();
    offsets_.push_back(0);
    last_added_for_.assign(groups.size(), NOBODY);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      add_bucket(g, groups[g].source);
      for (std::uint16_t destination : groups[g].destinations) add_bucket(g, destination);
      offsets_.push_back(neighbours_.size());
    }
  }

  [[nodiscard]] std::span<const std::size_t> of(std::size_t group) const {
    return std::span<const std::size_t>(neighbours_).subspan(offsets_[group], offsets_[group + 1] - offsets_[group]);
  }

 private:
  static constexpr std::size_t NOBODY = std::numeric_limits<std::size_t>::max();

  // Buckets the groups by the tiles they touch; a counting sort keeps group order in each bucket.
  void bucket_groups(std::span<const PendingGroup> groups, std::uint16_t tile_count) {
    bucket_start_.assign(std::size_t{tile_count} + 1, 0);
    for (const PendingGroup& group : groups) {
      ++bucket_start_[group.source + 1];
      for (std::uint16_t destination : group.destinations) ++bucket_start_[destination + 1];
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile) bucket_start_[tile + 1] += bucket_start_[tile];
    bucket_.resize(bucket_start_.back());
    cursor_.assign(bucket_start_.begin(), bucket_start_.end() - 1);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      bucket_[cursor_[groups[g].source]++] = g;
      for (std::uint16_t destination : groups[g].destinations) bucket_[cursor_[destination]++] = g;
    }
  }

  void add_bucket(std::size_t g, std::uint16_t tile) {
    for (std::size_t i = bucket_start_[tile]; i < bucket_start_[tile + 1]; ++i) {
      const std::size_t other = bucket_[i];
      if (other == g || last_added_for_[other] == g) continue;
      last_added_for_[other] = g;
      neighbours_.push_back(other);
    }
  }

  std::vector<std::size_t> bucket_start_;
  std::vector<std::size_t> bucket_;
  std::vector<std::size_t> cursor_;
  std::vector<std::size_t> last_added_for_;
  std::vector<std::size_t> offsets_;
  std::vector<std::size_t> neighbours_;
};

// The colours each group's coloured neighbours have, and how many (the group's saturation): a
// bit mask per group for the first 64 colours, which almost every exchange stays within, and a
// sorted list for the rare group that sees more. Reset for each phase without reallocating.
class NeighbourColours {
 public:
  void reset(std::size_t groups) {
    low_.assign(groups, 0);
    saturation_.assign(groups, 0);
    high_.clear();
  }

  // Records that a neighbour of `group` has `colour`; false when one already had it.
  bool insert(std::size_t group, std::size_t colour) {
    if (colour < 64) {
      const std::uint64_t bit = std::uint64_t{1} << colour;
      if ((low_[group] & bit) != 0) return false;
      low_[group] |= bit;
    } else {
      std::vector<std::size_t>& taken = high_[group];
      const auto slot = std::lower_bound(taken.begin(), taken.end(), colour);
      if (slot != taken.end() && *slot == colour) return false;
      taken.insert(slot, colour);
    }
    ++saturation_[group];
    return true;
  }

  [[nodiscard]] std::size_t saturation(std::size_t group) const { return saturation_[group]; }

  // The smallest colour none of the group's neighbours has.
  [[nodiscard]] std::size_t smallest_missing(std::size_t group) const {
    if (low_[group] != ~std::uint64_t{0}) return static_cast<std::size_t>(std::countr_one(low_[group]));
    std::size_t candidate = 64;
    const auto high = high_.find(group);
    if (high == high_.end()) return candidate;
    for (std::size_t taken : high->second) {
      if (taken != candidate) break;
      ++candidate;
    }
    return candidate;
  }

 private:
  std::vector<std::uint64_t> low_;
  std::vector<std::size_t> saturation_;
  std::map<std::size_t, std::vector<std::size_t>> high_;
};

// A max-heap of keys that each stand for one item and only ever grow, with the position of every
// item kept so that a key can be raised in place: each item is in the heap at most once.
class RaisableHeap {
 public:
  static constexpr std::size_t ABSENT = std::numeric_limits<std::size_t>::max();

  // Empties the heap for items 0 .. items − 1.
  void reset(std::size_t items) {
    heap_.clear();
    position_.assign(items, ABSENT);
  }

  [[nodiscard]] bool empty() const { return heap_.empty(); }

  // Puts `item` in with `key`, or raises its key to `key`; a key never falls.
  void raise(std::size_t item, std::uint64_t key) {
    std::size_t at = position_[item];
    if (at == ABSENT) {
      at = heap_.size();
      heap_.push_back({key, item});
    } else {
      heap_[at].key = key;
    }
    sift_up(at);
  }

  // Removes the item with the largest key and returns it.
  std::size_t pop() {
    const std::size_t top = heap_.front().item;
    position_[top] = ABSENT;
    heap_.front() = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) sift_down(0);
    return top;
  }

 private:
  struct Entry {
    std::uint64_t key = 0;
    std::size_t item = 0;
  };

  void place(std::size_t at, const Entry& entry) {
    heap_[at] = entry;
    position_[entry.item] = at;
  }

  void sift_up(std::size_t at) {
    const Entry moving = heap_[at];
    while (at > 0) {
      const std::size_t parent = (at - 1) / 2;
      if (heap_[parent].key >= moving.key) break;
      place(at, heap_[parent]);
      at = parent;
    }
    place(at, moving);
  }

  void sift_down(std::size_t at) {
    const Entry moving = heap_[at];
    for (;;) {
      std::size_t child = 2 * at + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && heap_[child + 1].key > heap_[child].key) ++child;
      if (heap_[child].key <= moving.key) break;
      place(at, heap_[child]);
      at = child;
    }
    place(at, moving);
  }

  std::vector<Entry> heap_;
  std::vector<std::size_t> position_;
};

// Saturation-degree colouring: repeatedly colour the uncoloured group with the largest
// (saturation, degree, source, tensor, index) with the smallest colour none of its coloured
// neighbours has.
//
// Only the saturation changes, so the rest of the key is ranked once and a pick compares
// (saturation, rank). Groups nobody has constrained yet are taken in falling rank order from the
// ranked list; a group moves to a max-heap once a neighbour is coloured, and its key is raised in
// place whenever its saturation grows. Any group in the heap outranks every unconstrained one, so
// the heap is asked first. The heap holds only the frontier of the colouring, each group at most
// once, and each pick is logarithmic in it.
class GroupColouring {
 public:
  static constexpr std::size_t UNCOLOURED = std::numeric_limits<std::size_t>::max();

  // The colour of every group; valid until the next call.
  std::span<const std::size_t> colour(std::span<const PendingGroup> groups, const ConflictGraph& graph) {
    rank_groups(groups, graph);
    colour_.assign(groups.size(), UNCOLOURED);
    seen_.reset(groups.size());
    frontier_.reset(groups.size());
    std::size_t unconstrained = groups.size();  // by_static_key_[0 .. unconstrained) not yet passed
    for (;;) {
      const std::size_t group = pick(unconstrained);
      if (group == UNCOLOURED) break;
      const std::size_t chosen = seen_.smallest_missing(group);
      colour_[group] = chosen;
      for (std::size_t neighbour : graph.of(group)) {
        if (colour_[neighbour] != UNCOLOURED || !seen_.insert(neighbour, chosen)) continue;
        frontier_.raise(neighbour, key(neighbour));
      }
    }
    return colour_;
  }

 private:
  // Sorts the groups by (degree, source, tensor, index) once.
  void rank_groups(std::span<const PendingGroup> groups, const ConflictGraph& graph) {
    static_keys_.clear();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      static_keys_.emplace_back(graph.of(g).size(), groups[g].source, groups[g].tensor.value, g);
    }
    std::sort(static_keys_.begin(), static_keys_.end());
    by_static_key_.resize(groups.size());
    rank_.resize(groups.size());
    for (std::size_t position = 0; position < static_keys_.size(); ++position) {
      const std::size_t g = std::get<3>(static_keys_[position]);
      by_static_key_[position] = g;
      rank_[g] = position;
    }
  }

  // (saturation, rank) in one word. Both are below the number of groups, which fits 32 bits in
  // any phase a schedule can hold (transfers are at least one word each).
  [[nodiscard]] std::uint64_t key(std::size_t g) const { return std::uint64_t{seen_.saturation(g)} << 32 | rank_[g]; }

  // The uncoloured group with the largest key, or UNCOLOURED when every group has a colour.
  std::size_t pick(std::size_t& unconstrained) {
    if (!frontier_.empty()) return frontier_.pop();
    while (unconstrained > 0) {
      const std::size_t group = by_static_key_[--unconstrained];
      if (colour_[group] == UNCOLOURED && seen_.saturation(group) == 0) return group;
    }
    return UNCOLOURED;
  }

  std::vector<std::tuple<std::size_t, std::uint16_t, std::size_t, std::size_t>> static_keys_;
  std::vector<std::size_t> by_static_key_;
  std::vector<std::uint64_t> rank_;
  std::vector<std::size_t> colour_;
  NeighbourColours seen_;
  RaisableHeap frontier_;
};

std::vector<std::vector<std::size_t>> colour_classes(std::span<const std::size_t> colour) {
  std::vector<std::vector<std::size_t>> classes;
  for (std::size_t group = 0; group < colour.size(); ++group) {
    if (colour[group] >= classes.size()) classes.resize(colour[group] + 1);
    classes[colour[group]].push_back(group);
  }
  return classes;
}

template <class Range>
std::string debug_list(const Range& items) {
  std::ostringstream text;
  text << Bracketed{items};
  return text.str();
}

std::string hex_row(const ExchangeRow& row) {
  std::ostringstream text;
  text << '[';
  for (std::size_t i = 0; i < row.size(); ++i) text << (i == 0 ? "" : ", ") << "0x" << Hex{row[i]};
  text << ']';
  return text.str();
}

std::string tile_rows_text(const TileRows& tile_rows) {
  std::ostringstream text;
  text << '{';
  bool first = true;
  for (const auto& [tile, words] : tile_rows) {
    text << (first ? "" : ", ") << tile << ": [";
    for (std::size_t i = 0; i < words.size(); ++i) text << (i == 0 ? "" : ", ") << "0x" << Hex{words[i]};
    text << ']';
    first = false;
  }
  text << '}';
  return text.str();
}

// The bytes one destination of a group writes.
struct Receive {
  std::uint16_t tile = 0;
  std::uint64_t address = 0;
  std::uint64_t end = 0;
  std::size_t tensor = 0;
};

// Orders the colour classes so that every group's source copy exists before its slot runs: a class
// runs once each of its groups either had its source before the phase (`existed`) or receives it
// from a class already placed. Fails with the "staging dependencies" error when no remaining class
// is ready.
template <class Predicate>
std::unexpected<CompileError> missing_sources_error(std::size_t phase, std::span<const PendingGroup> groups,
                                                    const std::vector<std::vector<std::size_t>>& remaining,
                                                    const Predicate& source_available) {
  std::string missing;
  for (const auto& members : remaining) {
    for (std::size_t group : members) {
      if (source_available(group)) continue;
      if (!missing.empty()) missing += ", ";
      missing += fill("tensor {} on tile {}", groups[group].tensor.value, groups[group].source);
    }
  }
  return graph_error(
      fill("exchange phase {} staging dependencies contain a cycle or missing source: {}", phase, missing));
}

std::expected<std::vector<std::vector<std::size_t>>, CompileError> order_slots_by_sources(
    std::size_t phase, std::span<const PendingGroup> groups, const std::vector<bool>& existed,
    std::vector<std::vector<std::size_t>> remaining) {
  const bool any_relay = std::find(existed.begin(), existed.end(), false) != existed.end();
  // Copies delivered by the slots placed so far, sorted for lookup; kept only when needed.
  std::vector<std::pair<std::size_t, std::uint16_t>> delivered;
  const auto source_available = [&](std::size_t group) {
    return existed[group] ||
           std::binary_search(delivered.begin(), delivered.end(),
                              std::pair<std::size_t, std::uint16_t>{groups[group].tensor.value, groups[group].source});
  };
  std::vector<std::vector<std::size_t>> slots;
  slots.reserve(remaining.size());
  while (!remaining.empty()) {
    const auto ready = std::find_if(remaining.begin(), remaining.end(), [&](const std::vector<std::size_t>& members) {
      return std::all_of(members.begin(), members.end(), source_available);
    });
    if (ready == remaining.end()) return missing_sources_error(phase, groups, remaining, source_available);
    if (any_relay) {
      const auto old_end = static_cast<std::ptrdiff_t>(delivered.size());
      for (std::size_t group : *ready) {
        for (std::uint16_t destination : groups[group].destinations) {
          delivered.emplace_back(groups[group].tensor.value, destination);
        }
      }
      std::sort(delivered.begin() + old_end, delivered.end());
      std::inplace_merge(delivered.begin(), delivered.begin() + old_end, delivered.end());
    }
    slots.push_back(std::move(*ready));
    remaining.erase(ready);
  }
  return slots;
}

// Had before `phase`: a home allocation, or a staging copy written earlier and live in the phase.
bool available_before(const AllocationIndex& index, TensorId tensor, std::uint16_t tile, std::size_t phase) {
  for (const Allocation& allocation : index.at(tensor, tile)) {
    const auto* staging = allocation.kind.staging();
    if (staging == nullptr) return true;
    if (staging->phase < phase && allocation.live_from <= phase && phase < allocation.live_until) return true;
  }
  return false;
}

// Lowers the exchange phases of one schedule; holds what every phase shares.
class ExchangeLowering {
 public:
  ExchangeLowering(const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index)
      : schedule_(schedule), topology_(topology), index_(index) {}

  // Lowers the exchange phases in order, handing each to `consume` as soon as it is done.
  std::expected<void, CompileError> run(const LoweredExchangeConsumer& consume) {
    std::uint64_t phases = 0;
    std::uint64_t launches = 0;
    for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
      current_phase_ = phase;
      const auto* exchange = schedule_.phases[phase].exchange();
      if (exchange == nullptr) continue;
      VEK_ASSIGN_OR_RETURN(auto result, lower_phase(phase, exchange->transfers));
      ++phases;
      launches += result.cost.launches;
      consume(std::move(result));
    }
    log::info(log::COMPILER_TARGET, "lowered exchange schedule", {{"phases", phases}, {"launches", launches}});
    return {};
  }

  // Lowers one exchange phase on its own; `phase` must name an exchange phase.
  std::expected<LoweredExchangePhase, CompileError> lower_single_phase(std::size_t phase) {
    current_phase_ = phase;
    return lower_phase(phase, schedule_.phases[phase].exchange()->transfers);
  }

 private:
  std::expected<LoweredExchangePhase, CompileError> lower_phase(std::size_t phase,
                                                                std::span<const Transfer> transfers) {
    VEK_RETURN_IF_ERROR(validate_transfers(transfers));
    if (auto tiles = check_transfer_tiles(transfers, schedule_.tile_count); !tiles)
      return std::unexpected(tiles.error());

    const std::span<const PendingGroup> groups = grouping_.group(transfers);
    conflicts_.build(groups, schedule_.tile_count);
    VEK_ASSIGN_OR_RETURN(auto slots, order_slots(phase, groups, colour_classes(colouring_.colour(groups, conflicts_))));
    return encode(phase, groups, slots);
  }

  // How many groups ahead the index is asked to load what a group will look up.
  static constexpr std::size_t LOOKAHEAD = 8;

  void prefetch_staging(const PendingGroup& group) const {
    for (std::uint16_t destination : group.destinations) index_.prefetch(group.tensor, destination);
  }

  // Orders the colour classes so that every group's source copy exists before its slot runs.
  std::expected<std::vector<std::vector<std::size_t>>, CompileError> order_slots(
      std::size_t phase, std::span<const PendingGroup> groups, std::vector<std::vector<std::size_t>> remaining) {
    // Most sources exist before the phase; only relays wait for a copy delivered by a slot.
    existed_.assign(groups.size(), false);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (g + LOOKAHEAD < groups.size()) index_.prefetch(groups[g + LOOKAHEAD].tensor, groups[g + LOOKAHEAD].source);
      existed_[g] = available_before(index_, groups[g].tensor, groups[g].source, current_phase_);
    }
    return order_slots_by_sources(phase, groups, existed_, std::move(remaining));
  }

  // The allocation a group sends from: a copy that existed before the phase is read from its
  // earlier staging or home storage; a copy delivered within the phase from this phase's staging.
  std::expected<std::uint32_t, CompileError> source_address(std::size_t phase, const PendingGroup& group) const {
    if (const Allocation* source = index_.exchange_source(group.tensor, group.source, phase)) return source->address;
    return memory_error(fill("missing source allocation for tensor {} on tile {}", group.tensor.value, group.source));
  }

  // The buffer a destination receives the group into. A buffer smaller than the transfer would
  // let the receive run over whatever lies after it.
  std::expected<std::uint32_t, CompileError> staging_address(std::size_t phase, const PendingGroup& group,
                                                             std::uint16_t destination) const {
    for (const Allocation& allocation : index_.at(group.tensor, destination)) {
      const auto* staging = allocation.kind.staging();
      if (staging == nullptr || staging->phase != phase) continue;
      if (allocation.size < group.bytes) {
        return memory_error(fill("staging allocation for tensor {} on tile {} is smaller than the {} bytes it receives",
                                 group.tensor.value, destination, group.bytes));
      }
      return allocation.address;
    }
    return memory_error(fill("missing staging allocation for tensor {} on tile {}", group.tensor.value, destination));
  }

  // Receives of one phase all land during the same epoch, so two of them writing the same bytes
  // of one tile would corrupt each other whatever their slots. The receives are grouped by tile
  // with a counting sort and each tile's few are then sorted by address, which gives the order of
  // one sort by (tile, address, tensor) for far fewer comparisons. Receive tiles were checked
  // against the tile count before encoding.
  std::expected<void, CompileError> check_receives_separate(std::size_t phase, const std::vector<Receive>& receives) {
    std::vector<std::size_t>& starts = receive_starts_;
    starts.assign(std::size_t{schedule_.tile_count} + 1, 0);
    for (const Receive& receive : receives) ++starts[receive.tile + 1];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    std::vector<Receive>& by_tile = receives_by_tile_;
    by_tile.resize(receives.size());
    std::vector<std::size_t>& next = receive_next_;
    next.assign(starts.begin(), starts.end() - 1);
    for (const Receive& receive : receives) by_tile[next[receive.tile]++] = receive;

    for (std::size_t tile = 0; tile < schedule_.tile_count; ++tile) {
      const auto first = by_tile.begin() + static_cast<std::ptrdiff_t>(starts[tile]);
      const auto last = by_tile.begin() + static_cast<std::ptrdiff_t>(starts[tile + 1]);
      if (last - first < 2) continue;
      std::sort(first, last, [](const Receive& a, const Receive& b) {
        return std::tie(a.address, a.tensor) < std::tie(b.address, b.tensor);
      });
      // Sorted by address, some two receives overlap exactly when two neighbours do.
      for (auto after = first + 1; after != last; ++after) {
        const Receive& before = *(after - 1);
        if (after->address >= before.end) continue;
        return memory_error(fill("exchange phase {} receives tensors {} and {} into overlapping bytes on tile {}",
                                 phase, before.tensor, after->tensor, after->tile));
      }
    }
    return {};
  }

  // The sender and receiver rows of one group, timed from `schedule_offset`, addresses patched.
  std::expected<LoweredExchangeGroup, CompileError> encode_group(std::size_t phase, const PendingGroup& group,
                                                                 std::uint32_t words, std::uint64_t schedule_offset) {
    auto source = source_address(phase, group);
    if (!source) return std::unexpected(source.error());
    std::vector<std::uint32_t>& destination_addresses = destination_addresses_;
    destination_addresses.clear();
    for (std::uint16_t destination : group.destinations) {
      VEK_ASSIGN_OR_RETURN(auto address, staging_address(phase, group, destination));
      destination_addresses.push_back(address);
    }

    LoweredExchangeGroup lowered{group.source,
                                 {group.destinations.begin(), group.destinations.end()},
                                 group.tensor,
                                 group.bytes,
                                 ExchangeAddressing::Absolute,
                                 {},
                                 {}};
    if (auto planned = plan_rows(group, words, schedule_offset, lowered); !planned)
      return std::unexpected(planned.error());
    if (auto patched = exchange::patch_sender_address(lowered.sender, *source); !patched) {
      return encoding_error(patched.error());
    }
    for (std::size_t i = 0; i < lowered.receivers.size(); ++i) {
      if (auto patched = exchange::patch_receiver_address(lowered.receivers[i], destination_addresses[i]); !patched) {
        return encoding_error(patched.error());
      }
    }
    // The rows' instruction words: trace, since at model scale they run to tens of megabytes.
    if (log::enabled(log::Level::Trace)) {
      std::string receivers;
      for (const ExchangeRow& row : lowered.receivers) receivers += (receivers.empty() ? "" : ", ") + hex_row(row);
      log::trace(log::COMPILER_TARGET, "lowered multicast rows",
                 {{"source", group.source},
                  {"destinations", debug_list(group.destinations)},
                  {"destination_addresses", debug_list(destination_addresses)},
                  {"sender", hex_row(lowered.sender)},
                  {"receivers", "[" + receivers + "]"}});
    }
    return lowered;
  }

  // A single destination in the first slot gets a point-to-point plan; everything else a
  // multicast plan shifted to the slot's offset.
  std::expected<void, CompileError> plan_rows(const PendingGroup& group, std::uint32_t words,
                                              std::uint64_t schedule_offset, LoweredExchangeGroup& lowered) const {
    if (group.destinations.size() == 1 && schedule_offset == 0) {
      auto plan = topology_.point_to_point(group.source, group.destinations[0], words);
      if (!plan) return encoding_error(plan.error());
      auto source_physical = topology_.physical(group.source);
      if (!source_physical) return encoding_error(source_physical.error());
      auto receiver = exchange::finalize_point_receiver(plan->receiver, *source_physical);
      if (!receiver) return encoding_error(receiver.error());
      lowered.sender = plan->sender;
      lowered.receivers = {*receiver};
      return {};
    }
    auto plan = topology_.multicast(group.source, group.destinations, words, 0);
    if (!plan) return encoding_error(plan.error());
    lowered.sender = plan->sender;
    lowered.receivers = std::move(plan->receivers);
    // An offset beyond 32 bits is far past what a row can be shifted by; offset_plan rejects it.
    const auto offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(schedule_offset, UINT32_MAX));
    if (offset == 0) return {};
    if (auto shifted = exchange::offset_plan(lowered.sender, offset); !shifted) return encoding_error(shifted.error());
    for (ExchangeRow& row : lowered.receivers) {
      if (auto shifted = exchange::offset_plan(row, offset); !shifted) return encoding_error(shifted.error());
    }
    return {};
  }

  // Finishes the program of every taking-part tile (`taking_part_`, ascending) into `tile_rows`
  // and makes the builders fresh for the next phase. The rows live in one block of storage that
  // each row shares, so a row costs one heap block (its words) instead of three; a row equal to
  // one of the few rows kept just before it is held once, as values built one after another are.
  std::expected<void, CompileError> finish_rows(std::uint32_t finish_at, TileRows& tile_rows) {
    constexpr std::size_t RECENT = 4;
    auto block = std::make_shared<std::vector<std::vector<std::uint32_t>>>();
    block->reserve(taking_part_.size());
    std::vector<std::size_t>& held_at = held_at_;  // each tile's row in the block
    held_at.clear();
    for (std::uint16_t tile : taking_part_) {
      auto program = builders_[tile].finished(finish_at);
      if (!program) return encoding_error(program.error());
      builders_[tile].reset();
      taking_[tile] = false;
      const std::size_t recent_from = block->size() - std::min(block->size(), RECENT);
      const auto recent =
          std::ranges::subrange(block->begin() + static_cast<std::ptrdiff_t>(recent_from), block->end());
      const auto equal = std::ranges::find(recent, *program);
      held_at.push_back(static_cast<std::size_t>(equal - block->begin()));
      if (equal == recent.end()) block->push_back(std::move(*program));
    }
    const std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> rows = std::move(block);
    tile_rows.reserve(taking_part_.size());
    for (std::size_t k = 0; k < taking_part_.size(); ++k) {
      const std::shared_ptr<const std::vector<std::uint32_t>> row(rows, &(*rows)[held_at[k]]);
      tile_rows.emplace_hint(tile_rows.end(), taking_part_[k], TileRows::mapped_type::held_in(row));
    }
    return {};
  }

  static std::expected<std::uint32_t, CompileError> row_cycles(const ExchangeRow& row) {
    auto cycles = exchange::plan_event_cycles(row);
    if (!cycles) return encoding_error(cycles.error());
    return *cycles;
  }

  // Encodes the slots one after another on one timeline and merges each tile's rows.
  std::expected<LoweredExchangePhase, CompileError> encode(std::size_t phase, std::span<const PendingGroup> groups,
                                                           const std::vector<std::vector<std::size_t>>& slots) {
    LoweredExchangePhase lowered{phase, {}, {}};
    if (slots.empty()) return lowered;

    LoweredExchangeEpoch epoch;
    epoch.groups.reserve(groups.size());
    epoch.cost.launches = 1;
    epoch.slots = slots.size();
    builders_.resize(schedule_.tile_count);
    taking_part_.clear();
    taking_.resize(schedule_.tile_count, false);
    const auto append_row = [&](std::uint16_t tile, const ExchangeRow& row) -> std::expected<void, CompileError> {
      if (!taking_[tile]) {
        taking_[tile] = true;
        taking_part_.push_back(tile);
      }
      if (auto appended = builders_[tile].append_scheduled_row(row); !appended) return encoding_error(appended.error());
      return {};
    };

    std::vector<Receive>& receives = receives_;
    receives.clear();
    std::uint64_t horizon = 0;
    for (const std::vector<std::size_t>& slot : slots) {
      const std::uint64_t schedule_offset = horizon == 0 ? 0 : horizon + 1;
      std::uint64_t slot_horizon = horizon;
      for (std::size_t position = 0; position < slot.size(); ++position) {
        if (position + LOOKAHEAD < slot.size()) prefetch_staging(groups[slot[position + LOOKAHEAD]]);
        const PendingGroup& group = groups[slot[position]];
        if (group.bytes == 0 || group.bytes % 4 != 0) {
          return graph_error(fill("tensor {} exchange size is not whole words", group.tensor.value));
        }
        const std::uint32_t words = group.bytes / 4;
        VEK_ASSIGN_OR_RETURN(auto encoded, encode_group(phase, group, words, schedule_offset));
        for (std::size_t i = 0; i < group.destinations.size(); ++i) {
          const std::uint64_t address = destination_addresses_[i];
          receives.push_back({group.destinations[i], address, address + group.bytes, group.tensor.value});
        }

        if (auto appended = append_row(group.source, encoded.sender); !appended)
          return std::unexpected(appended.error());
        auto group_cycles = row_cycles(encoded.sender);
        if (!group_cycles) return std::unexpected(group_cycles.error());
        for (std::size_t i = 0; i < group.destinations.size(); ++i) {
          VEK_RETURN_IF_ERROR(append_row(group.destinations[i], encoded.receivers[i]));
          VEK_ASSIGN_OR_RETURN(auto cycles, row_cycles(encoded.receivers[i]));
          group_cycles = std::max(*group_cycles, cycles);
        }
        slot_horizon = std::max<std::uint64_t>(slot_horizon, *group_cycles);
        epoch.cost.payload_words += words;
        epoch.groups.push_back(std::move(encoded));
      }
      horizon = slot_horizon;
    }
    epoch.cost.estimated_cycles = horizon;
    VEK_RETURN_IF_ERROR(check_receives_separate(phase, receives));

    // Rows are timed in 32-bit cycles, so a horizon the rows reached fits 32 bits.
    const auto finish_at = static_cast<std::uint32_t>(horizon);
    std::sort(taking_part_.begin(), taking_part_.end());
    VEK_RETURN_IF_ERROR(finish_rows(finish_at, epoch.tile_rows));
    if (log::enabled(log::Level::Trace)) {
      log::trace(log::COMPILER_TARGET, "composed exchange programs",
                 {{"horizon", horizon}, {"tile_rows", tile_rows_text(epoch.tile_rows)}});
    }
    lowered.cost = epoch.cost;
    lowered.epochs.push_back(std::move(epoch));
    return lowered;
  }

  const Schedule& schedule_;
  const exchange::Topology& topology_;
  const AllocationIndex& index_;
  std::size_t current_phase_ = 0;  // the phase being lowered
  // Storage reused by every phase.
  TransferGrouping grouping_;
  ConflictGraph conflicts_;
  GroupColouring colouring_;
  std::vector<std::uint32_t> destination_addresses_;
  std::vector<std::size_t> held_at_;  // scratch of `finish_rows`
  // One builder per tile, fresh between phases; `taking_` marks the tiles of the current phase,
  // `taking_part_` lists them.
  std::vector<PlanProgramBuilder> builders_;
  std::vector<bool> taking_;
  std::vector<std::uint16_t> taking_part_;
  std::vector<Receive> receives_;
  // Scratch of `check_receives_separate`.
  std::vector<Receive> receives_by_tile_;
  std::vector<std::size_t> receive_starts_;
  std::vector<std::size_t> receive_next_;
  std::vector<bool> existed_;
};

// More cycles than any one send takes beyond one cycle per word: its first receive starts within
// 4096 cycles of the slot (plans refuse later ones), and what follows the last word is short.
constexpr std::uint64_t SEND_LATENCY_BOUND = 8192;

// An upper bound on an exchange phase's horizon, from counts alone. Greedy colouring gives at most
// one more slot than the largest number of groups that share a tile with one group, and no slot
// lasts longer than its longest send.
std::uint64_t horizon_bound(std::span<const PendingGroup> groups, std::uint16_t tile_count) {
  std::vector<std::uint32_t> touching(tile_count);
  std::uint32_t longest = 0;
  for (const PendingGroup& group : groups) {
    ++touching[group.source];
    for (std::uint16_t destination : group.destinations) ++touching[destination];
    longest = std::max(longest, group.bytes / 4);
  }
  std::uint64_t most_neighbours = 0;
  for (const PendingGroup& group : groups) {
    std::uint64_t neighbours = touching[group.source] - 1;
    for (std::uint16_t destination : group.destinations) neighbours += touching[destination] - 1;
    most_neighbours = std::max(most_neighbours, neighbours);
  }
  return (most_neighbours + 1) * (longest + SEND_LATENCY_BOUND + 1);
}

// An upper bound on the horizon of the slots lowering runs one after another: no slot lasts longer
// than its own longest send.
std::uint64_t slots_horizon_bound(std::span<const PendingGroup> groups,
                                  const std::vector<std::vector<std::size_t>>& slots) {
  std::uint64_t bound = 0;
  for (const std::vector<std::size_t>& slot : slots) {
    std::uint32_t longest = 0;
    for (std::size_t group : slot) longest = std::max(longest, groups[group].bytes / 4);
    bound += std::uint64_t{longest} + SEND_LATENCY_BOUND + 1;
  }
  return bound;
}

}  // namespace

std::expected<void, CompileError> check_exchange_phase(const Schedule& schedule, const AllocationIndex& index,
                                                       std::size_t phase) {
  const auto* exchange = schedule.phases[phase].exchange();
  if (exchange == nullptr) return {};
  TransferGrouping grouping;
  const std::span<const PendingGroup> groups = grouping.group(exchange->transfers);
  std::vector<bool> existed(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    existed[g] = available_before(index, groups[g].tensor, groups[g].source, phase);
  }
  const bool any_relay = std::find(existed.begin(), existed.end(), false) != existed.end();
  const bool short_by_counts = horizon_bound(groups, schedule.tile_count) <= exchange::MAX_DELAY_CYCLES;
  if (!any_relay && short_by_counts) return {};
  // Relays need an order of slots in which every copy arrives before it is sent on; a long epoch
  // is measured slot by slot. Both follow the colouring lowering makes.
  ConflictGraph conflicts;
  conflicts.build(groups, schedule.tile_count);
  GroupColouring colouring;
  VEK_ASSIGN_OR_RETURN(auto slots, order_slots_by_sources(phase, groups, existed, colour_classes(colouring.colour(groups, conflicts))));
  if (short_by_counts || slots_horizon_bound(groups, slots) <= exchange::MAX_DELAY_CYCLES) return {};

  // A long epoch: every slot's rows must still be shiftable to where the slot starts. Where the
  // bound cannot promise it, only lowering the phase tells; on a board too small for the schedule
  // nothing lowers anyway.
  const exchange::Topology board = exchange::Topology::k318();
  if (board.tile_count() < schedule.tile_count) return {};
  auto lowered = ExchangeLowering(schedule, board, index).lower_single_phase(phase);
  if (lowered) return {};
  return graph_error(fill("exchange phase {}: its sends do not fit one epoch: {}", phase, to_string(lowered.error())));
}

TileRows::TileRows(std::initializer_list<value_type> rows) {
  rows_.reserve(rows.size());
  for (const value_type& row : rows) emplace(row.first, row.second);
}

std::vector<TileRows::value_type>::iterator TileRows::lower_bound(std::uint16_t tile) {
  return std::ranges::lower_bound(rows_, tile, {}, &value_type::first);
}

TileRows::const_iterator TileRows::find(std::uint16_t tile) const {
  const auto found = std::ranges::lower_bound(rows_, tile, {}, &value_type::first);
  return found != rows_.end() && found->first == tile ? found : rows_.end();
}

const TileRows::mapped_type& TileRows::at(std::uint16_t tile) const {
  const auto found = find(tile);
  if (found == end()) throw std::out_of_range(fill("no exchange row for tile {}", tile));
  return found->second;
}

TileRows::mapped_type& TileRows::operator[](std::uint16_t tile) {
  auto found = lower_bound(tile);
  if (found == rows_.end() || found->first != tile) found = rows_.insert(found, value_type{tile, {}});
  return found->second;
}

std::pair<TileRows::const_iterator, bool> TileRows::emplace(std::uint16_t tile, mapped_type row) {
  const auto found = lower_bound(tile);
  if (found != rows_.end() && found->first == tile) return {found, false};
  return {rows_.insert(found, value_type{tile, std::move(row)}), true};
}

TileRows::const_iterator TileRows::emplace_hint(const_iterator /*hint*/, std::uint16_t tile, mapped_type row) {
  if (rows_.empty() || rows_.back().first < tile) {
    rows_.emplace_back(tile, std::move(row));
    return std::prev(rows_.end());
  }
  return emplace(tile, std::move(row)).first;
}

TileRows::const_iterator TileRows::erase(const_iterator position) { return rows_.erase(position); }

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  const auto found = tile_rows.find(tile);
  if (found != tile_rows.end()) return found->second;
  return std::vector<std::uint32_t>(INACTIVE_EXCHANGE_ROW.begin(), INACTIVE_EXCHANGE_ROW.end());
}

std::expected<void, CompileError> lower_exchanges_each(const Schedule& schedule, const exchange::Topology& topology,
                                                       const AllocationIndex& index,
                                                       const LoweredExchangeConsumer& consume) {
  if (topology.tile_count() < schedule.tile_count) return graph_error("exchange topology has too few tiles");
  progress::begun("lower_exchanges", schedule);
  auto lowered = ExchangeLowering(schedule, topology, index).run(consume);
  if (lowered) progress::done("lower_exchanges", schedule);
  return lowered;
}

std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges_with_index(
    const Schedule& schedule, const exchange::Topology& topology, const AllocationIndex& index) {
  std::vector<LoweredExchangePhase> lowered;
  auto done = lower_exchanges_each(schedule, topology, index,
                                   [&](LoweredExchangePhase&& phase) { lowered.push_back(std::move(phase)); });
  if (!done) return std::unexpected(done.error());
  return lowered;
}

std::expected<std::vector<LoweredExchangePhase>, CompileError> lower_exchanges(const Schedule& schedule,
                                                                               const exchange::Topology& topology) {
  const AllocationIndex index(schedule.allocations);
  return lower_exchanges_with_index(schedule, topology, index);
}

std::ostream& operator<<(std::ostream& out, ExchangeAddressing addressing) {
  return out << (addressing == ExchangeAddressing::Absolute ? "Absolute" : "Relative");
}

std::ostream& operator<<(std::ostream& out, const ExchangeCost& cost) {
  return out << "ExchangeCost { launches: " << cost.launches << ", estimated_cycles: " << cost.estimated_cycles
             << ", payload_words: " << cost.payload_words << " }";
}

std::ostream& operator<<(std::ostream& out, const LoweredExchangeGroup& group) {
  return out << "LoweredExchangeGroup { source_tile: " << group.source_tile
             << ", destination_tiles: " << Bracketed{group.destination_tiles} << ", tensor: " << group.tensor.value
             << ", bytes: " << group.bytes << ", addressing: " << group.addressing
             << ", sender: " << hex_row(group.sender) << ", receivers: " << group.receivers.size() << " rows }";
}

std::ostream& operator<<(std::ostream& out, const LoweredExchangeEpoch& epoch) {
  return out << "LoweredExchangeEpoch { groups: " << Bracketed{epoch.groups}
             << ", tile_rows: " << tile_rows_text(epoch.tile_rows) << ", cost: " << epoch.cost
             << ", slots: " << epoch.slots << " }";
}

std::ostream& operator<<(std::ostream& out, const LoweredExchangePhase& phase) {
  return out << "LoweredExchangePhase { phase: " << phase.phase << ", epochs: " << Bracketed{phase.epochs}
             << ", cost: " << phase.cost << " }";
}

}  // namespace vek::compiler
