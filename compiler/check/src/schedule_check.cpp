#include "vek/compiler/schedule_check.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "exchange_lowering_each.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/schedule_rules.hpp"
#include "vek/exchange/encoding.hpp"
#include "vek/exchange/error.hpp"
#include "vek/target.hpp"

namespace vek::compiler {
namespace {

using target::EXCHANGE_WINDOW_BASE;
using target::EXCHANGE_WINDOW_LIMIT;
using target::TILE_SRAM_BYTES;
constexpr std::uint32_t EXCHANGE_WORD_BYTES = 4;
constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * EXCHANGE_WORD_BYTES;

std::unexpected<CompileError> violation(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

std::uint64_t end_of(const Allocation& allocation) { return std::uint64_t{allocation.address} + allocation.size; }

// Live in `phase` as storage: written or read there, so nothing else may hold its bytes.
bool is_live(const Allocation& allocation, std::size_t phase) {
  return allocation.live_from <= phase && phase < allocation.live_until;
}

constexpr std::size_t NOT_STAGING = std::numeric_limits<std::size_t>::max();

// What the overlap sweep reads of an allocation, copied together so that a tile's sweep stays in
// cache however the tile's allocations lie in the schedule.
struct Held {
  std::uint32_t address = 0;
  std::uint64_t end = 0;
  std::size_t from = 0;
  std::size_t until = 0;  // `held_until`
  std::size_t staging_phase = NOT_STAGING;
  std::size_t index = 0;  // in the schedule

  Held(const Allocation& allocation, std::size_t position)
      : address(allocation.address),
        end(end_of(allocation)),
        from(allocation.live_from),
        until(held_until(allocation)),
        staging_phase(allocation.kind.staging() != nullptr ? allocation.kind.staging()->phase : NOT_STAGING),
        index(position) {}

  [[nodiscard]] bool staging() const { return staging_phase != NOT_STAGING; }
  [[nodiscard]] bool contains(const Held& inner) const { return address <= inner.address && inner.end <= end; }

  // The rank order on a tile: by address, the larger of two at one address first, then in schedule
  // order, so that an allocation comes after everything that holds it.
  friend bool operator<(const Held& x, const Held& y) {
    if (x.address != y.address) return x.address < y.address;
    if (x.end != y.end) return x.end > y.end;
    return x.index < y.index;
  }
};

// The live allocations of one tile by rank, asked which of them overlap a range of bytes.
//
// A tile holds few allocations live at once however many it holds over the program, so while
// they are few they are kept in a short list that each question scans: the work then stays flat
// as the schedule grows. A tile that holds more at once (a hand-built schedule may hold thousands)
// moves to a tree over the ranks, where a leaf holds the end of its allocation's bytes while it
// is live and 0 otherwise and an inner node the furthest end below it; a question then visits
// only the paths that lead to the answers.
class LiveReach {
 public:
  void reset(std::size_t count) {
    count_ = count;
    listed_.clear();
    list_position_.assign(count, NOT_LISTED);
    in_tree_ = false;
  }

  // Marks `rank`, whose bytes are [address, end), live.
  void join(std::size_t rank, std::uint32_t address, std::uint64_t end) {
    if (in_tree_) return set_leaf(rank, end);
    if (list_position_[rank] != NOT_LISTED) return;
    if (listed_.size() == MAX_LISTED) {
      move_to_tree();
      return set_leaf(rank, end);
    }
    list_position_[rank] = listed_.size();
    listed_.push_back({rank, address, end});
  }

  // Marks `rank` no longer live.
  void leave(std::size_t rank) {
    if (in_tree_) return set_leaf(rank, 0);
    const std::size_t position = list_position_[rank];
    if (position == NOT_LISTED) return;
    list_position_[listed_.back().rank] = position;
    listed_[position] = listed_.back();
    listed_.pop_back();
    list_position_[rank] = NOT_LISTED;
  }

  // Appends, in rank order, the live ranks whose bytes overlap [address, end). `limit()` gives the
  // first rank whose bytes start at or beyond `end` (ranks go by address); only the tree asks it.
  template <typename Limit>
  void collect(std::uint64_t address, std::uint64_t end, Limit&& limit, std::vector<std::size_t>& ranks) const {
    if (in_tree_) return collect(1, 0, leaves_, std::forward<Limit>(limit)(), address, ranks);
    const std::size_t first = ranks.size();
    for (const Listed& live : listed_) {
      if (live.address < end && live.end > address) ranks.push_back(live.rank);
    }
    std::sort(ranks.begin() + static_cast<std::ptrdiff_t>(first), ranks.end());
  }

 private:
  // How many live allocations the list holds before the tile moves to the tree.
  static constexpr std::size_t MAX_LISTED = 64;
  static constexpr std::size_t NOT_LISTED = std::numeric_limits<std::size_t>::max();

  struct Listed {
    std::size_t rank = 0;
    std::uint32_t address = 0;
    std::uint64_t end = 0;
  };

  void move_to_tree() {
    leaves_ = std::bit_ceil(std::max<std::size_t>(count_, 1));
    reach_.assign(2 * leaves_, 0);
    for (const Listed& live : listed_) set_leaf(live.rank, live.end);
    listed_.clear();
    in_tree_ = true;
  }

  void set_leaf(std::size_t rank, std::uint64_t end) {
    std::size_t node = leaves_ + rank;
    reach_[node] = end;
    for (node /= 2; node > 0; node /= 2) reach_[node] = std::max(reach_[2 * node], reach_[2 * node + 1]);
  }

  void collect(std::size_t node, std::size_t first, std::size_t last, std::size_t limit, std::uint64_t address,
               std::vector<std::size_t>& ranks) const {
    if (first >= limit || reach_[node] <= address) return;
    if (node >= leaves_) {
      ranks.push_back(node - leaves_);
      return;
    }
    const std::size_t middle = first + (last - first) / 2;
    collect(2 * node, first, middle, limit, address, ranks);
    collect(2 * node + 1, middle, last, limit, address, ranks);
  }

  std::size_t count_ = 0;
  // While the tile holds few at once: the live ones in no order, and each rank's place among them.
  std::vector<Listed> listed_;
  std::vector<std::size_t> list_position_;
  // Once it holds more.
  bool in_tree_ = false;
  std::size_t leaves_ = 1;
  std::vector<std::uint64_t> reach_;
};

// "tensor 3 at [0x50000, 0x50040) live [2, 3)"
std::string describe(const Allocation& allocation) {
  std::string lifetime = allocation.live_until == LIVE_TO_END ? "end" : std::to_string(allocation.live_until);
  return fill("tensor {} at [0x{}, 0x{}) live [{}, {})", allocation.tensor.value, Hex{allocation.address},
              Hex{end_of(allocation)}, allocation.live_from, lifetime);
}

class ScheduleChecker {
 public:
  explicit ScheduleChecker(const Schedule& schedule) : schedule_(schedule), index_(schedule.allocations) {}

  std::expected<void, CompileError> run() {
    if (auto checked = check_allocations(); !checked) return checked;
    if (auto checked = check_overlaps(); !checked) return checked;
    for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
      const Phase& record = schedule_.phases[phase];
      auto checked = record.exchange() != nullptr ? check_exchange(phase, *record.exchange())
                                                  : check_compute(phase, *record.compute());
      if (!checked) return checked;
    }
    return {};
  }

 private:
  std::expected<void, CompileError> check_allocations() const {
    for (std::size_t i = 0; i < schedule_.allocations.size(); ++i) {
      const Allocation& allocation = schedule_.allocations[i];
      if (allocation.tile >= schedule_.tile_count) {
        return violation(fill("allocation {}: {} is on tile {}, at or above the tile count {}", i, describe(allocation),
                              allocation.tile, schedule_.tile_count));
      }
      if (end_of(allocation) > TILE_SRAM_BYTES) {
        return violation(fill("allocation {}: {} on tile {} reaches past 0x{}, the end of the tile's SRAM", i,
                              describe(allocation), allocation.tile, Hex{TILE_SRAM_BYTES}));
      }
      const auto* staging = allocation.kind.staging();
      if (staging == nullptr) continue;
      if (allocation.address < EXCHANGE_WINDOW_BASE || end_of(allocation) > EXCHANGE_WINDOW_LIMIT) {
        return violation(
            fill("allocation {}: staging of {} on tile {} lies outside the exchange window "
                 "[0x50000, 0x58000)",
                 i, describe(allocation), allocation.tile));
      }
      if (staging->phase >= schedule_.phases.size() || schedule_.phases[staging->phase].exchange() == nullptr) {
        return violation(fill("allocation {}: staging of {} on tile {} names phase {}, which is not an exchange phase",
                              i, describe(allocation), allocation.tile, staging->phase));
      }
    }
    return {};
  }

  // Tile by tile: staging of one exchange phase, then everything that holds bytes at once.
  std::expected<void, CompileError> check_overlaps() {
    const auto& allocations = schedule_.allocations;
    // The allocations with bytes, grouped by tile in schedule order (the tiles are checked above).
    std::vector<std::size_t> first_of_tile(std::size_t{schedule_.tile_count} + 1, 0);
    for (const Allocation& allocation : allocations) {
      if (allocation.size != 0) ++first_of_tile[allocation.tile + 1];
    }
    std::partial_sum(first_of_tile.begin(), first_of_tile.end(), first_of_tile.begin());
    std::vector<std::size_t> by_tile(first_of_tile.back());
    std::vector<std::size_t> next = first_of_tile;
    for (std::size_t i = 0; i < allocations.size(); ++i) {
      if (allocations[i].size != 0) by_tile[next[allocations[i].tile]++] = i;
    }
    for (std::size_t tile = 0; tile < schedule_.tile_count; ++tile) {
      held_.clear();
      for (std::size_t position = first_of_tile[tile]; position < first_of_tile[tile + 1]; ++position) {
        held_.emplace_back(allocations[by_tile[position]], by_tile[position]);
      }
      std::sort(held_.begin(), held_.end());
      if (auto checked = check_staging_phases(); !checked) return checked;
      if (auto checked = check_tile(); !checked) return checked;
    }
    return {};
  }

  // Two staging buffers of one exchange phase on a tile share no byte, whatever their lifetimes.
  // Sorted by address, a buffer that reaches into a later one reaches into its successor too.
  std::expected<void, CompileError> check_staging_phases() {
    staged_.clear();
    for (std::size_t rank = 0; rank < held_.size(); ++rank) {
      if (held_[rank].staging()) staged_.emplace_back(held_[rank].staging_phase, rank);
    }
    std::sort(staged_.begin(), staged_.end());
    for (std::size_t position = 1; position < staged_.size(); ++position) {
      const auto [previous_phase, previous_rank] = staged_[position - 1];
      const auto [phase, rank] = staged_[position];
      if (previous_phase != phase || held_[previous_rank].end <= held_[rank].address) continue;
      const Allocation& previous = schedule_.allocations[held_[previous_rank].index];
      const Allocation& current = schedule_.allocations[held_[rank].index];
      return violation(fill("tile {}: staging of {} and of {} for exchange phase {} share bytes", current.tile,
                            describe(previous), describe(current), phase));
    }
    return {};
  }

  // A sweep over the phases of a tile (`held_`, in rank order). In each phase where allocations
  // start, those whose bytes are free again leave the live set, the starting ones join it, and each
  // starting one is compared with the live ones it reaches into. A pair that holds bytes together
  // does so from the later start on, so it meets there exactly once; a third allocation holding
  // both whenever both are live is live in that phase too.
  std::expected<void, CompileError> check_tile() {
    starts_.clear();  // an empty lifetime holds no bytes, so it never joins
    for (std::size_t rank = 0; rank < held_.size(); ++rank) {
      if (held_[rank].from < held_[rank].until) starts_.push_back(rank);
    }
    ends_ = starts_;
    std::stable_sort(starts_.begin(), starts_.end(),
                     [&](std::size_t a, std::size_t b) { return held_[a].from < held_[b].from; });
    std::sort(ends_.begin(), ends_.end(),
              [&](std::size_t a, std::size_t b) { return held_[a].until < held_[b].until; });
    live_.reset(held_.size());
    auto ending = ends_.begin();
    for (auto first = starts_.begin(); first != starts_.end();) {
      const std::size_t phase = held_[*first].from;
      for (; ending != ends_.end() && held_[*ending].until <= phase; ++ending) live_.leave(*ending);
      const auto last = std::find_if(first, starts_.end(), [&](std::size_t rank) { return held_[rank].from != phase; });
      for (auto start = first; start != last; ++start) live_.join(*start, held_[*start].address, held_[*start].end);
      for (auto start = first; start != last; ++start) {
        if (auto checked = check_started(*start, phase); !checked) return checked;
      }
      first = last;
    }
    return {};
  }

  // The allocation of rank `started` has just started holding its bytes in `phase`.
  std::expected<void, CompileError> check_started(std::size_t started, std::size_t phase) {
    const Held& current = held_[started];
    // From the first allocation at or beyond the current one's end on, none reaches into it.
    const auto beyond = [&] {
      const auto first_beyond = std::partition_point(held_.begin() + static_cast<std::ptrdiff_t>(started), held_.end(),
                                                     [&](const Held& other) { return other.address < current.end; });
      return static_cast<std::size_t>(first_beyond - held_.begin());
    };
    reaching_.clear();
    live_.collect(current.address, current.end, beyond, reaching_);
    enclosing_.clear();
    for (std::size_t rank : reaching_) {
      if (rank != started && held_[rank].contains(current)) enclosing_.push_back(rank);
    }
    for (std::size_t other : reaching_) {
      // Another one starting in the phase meets this one once, when the later in rank is compared.
      if (other == started || (held_[other].from == phase && other > started)) continue;
      const std::size_t earlier = std::min(started, other);
      const std::size_t later = std::max(started, other);
      if (may_share(earlier, later, other)) continue;
      const Allocation& first = schedule_.allocations[held_[earlier].index];
      const Allocation& second = schedule_.allocations[held_[later].index];
      return violation(
          fill("tile {}: {} and {} share bytes while both are live", second.tile, describe(first), describe(second)));
    }
    return {};
  }

  // Whether two allocations that hold bytes in a common phase may share them. They are given by
  // rank, `earlier` < `later`; `other` is the one of them whose start the sweep has not just
  // reached, and `enclosing_` holds the live ones around the one whose start it has.
  bool may_share(std::size_t earlier, std::size_t later, std::size_t other) const {
    const Held& first = held_[earlier];
    const Held& second = held_[later];
    // Staging of one phase never shares bytes; `check_staging_phases` has already said so.
    if (first.staging() && first.staging_phase == second.staging_phase) return true;
    // A view lies inside the storage it shows; received bytes are nobody's view, so a staging
    // buffer and another tensor's storage never nest. Of two in rank order only the earlier can
    // hold the later, unless they cover the same bytes.
    if (first.contains(second) && first.staging() == second.staging()) return true;
    // A third allocation holding both byte ranges whenever both are live: they are views of it. It
    // holds the started one's bytes from its start on, so it is among the live ones around it. Of
    // allocations covering the very same bytes, only one before the later of the two in rank counts.
    const std::size_t both_until = std::min(first.until, second.until);
    return std::any_of(enclosing_.begin(), enclosing_.end(), [&](std::size_t third) {
      return third != other && third < later && held_[third].contains(held_[other]) && both_until <= held_[third].until;
    });
  }

  // The buffer lowering receives into: the first staging allocation of the phase.
  const Allocation* staging_for(const Transfer& transfer, std::size_t phase) const {
    for (const Allocation& allocation : index_.at(transfer.tensor, transfer.destination_tile)) {
      const auto* staging = allocation.kind.staging();
      if (staging != nullptr && staging->phase == phase) return &allocation;
    }
    return nullptr;
  }

  std::expected<void, CompileError> check_exchange(std::size_t phase, const Phase::Exchange& exchange) const {
    if (auto valid = validate_transfers(exchange.transfers); !valid) {
      const auto* graph = std::get_if<CompileError::Graph>(&valid.error().value);
      return violation(
          fill("exchange phase {}: {}", phase, graph != nullptr ? graph->message : to_string(valid.error())));
    }
    for (const Transfer& transfer : exchange.transfers) {
      if (auto checked = check_transfer(phase, transfer); !checked) return checked;
    }
    // Relays wait for the slot that delivers their copy, and late slots must still be reachable.
    return check_exchange_phase(schedule_, index_, phase);
  }

  std::expected<void, CompileError> check_transfer(std::size_t phase, const Transfer& transfer) const {
    const std::uint16_t highest = std::max(transfer.source_tile, transfer.destination_tile);
    if (highest >= schedule_.tile_count) {
      return violation(
          fill("exchange phase {}: transfer of tensor {} from tile {} to tile {} names a tile at or "
               "above the tile count {}",
               phase, transfer.tensor.value, transfer.source_tile, transfer.destination_tile, schedule_.tile_count));
    }
    if (transfer.bytes % EXCHANGE_WORD_BYTES != 0) {
      return violation(
          fill("exchange phase {}: transfer of tensor {} from tile {} to tile {} moves {} bytes, not "
               "whole 4-byte words",
               phase, transfer.tensor.value, transfer.source_tile, transfer.destination_tile, transfer.bytes));
    }
    if (transfer.bytes > MAX_TRANSFER_BYTES) {
      return violation(
          fill("exchange phase {}: transfer of tensor {} from tile {} to tile {} moves {} bytes, more "
               "than the {} bytes ({} words) one transfer carries",
               phase, transfer.tensor.value, transfer.source_tile, transfer.destination_tile, transfer.bytes,
               MAX_TRANSFER_BYTES, exchange::MAX_TRANSFER_WORDS));
    }
    const Allocation* source = index_.exchange_source(transfer.tensor, transfer.source_tile, phase);
    if (source == nullptr) {
      return violation(fill("exchange phase {}: tensor {} has no source allocation on tile {}", phase,
                            transfer.tensor.value, transfer.source_tile));
    }
    if (!is_live(*source, phase)) {
      return violation(fill("exchange phase {}: tile {} sends from {}, which is not live in the phase", phase,
                            transfer.source_tile, describe(*source)));
    }
    if (source->address % EXCHANGE_WORD_BYTES != 0) {
      return violation(fill("exchange phase {}: tile {} sends from {}, which is not 4-byte aligned", phase,
                            transfer.source_tile, describe(*source)));
    }
    // Every SRAM byte can be sent (it lies below the send limit), so the SRAM's end is the bound.
    if (std::uint64_t{source->address} + transfer.bytes > TILE_SRAM_BYTES) {
      return violation(
          fill("exchange phase {}: tile {} sends {} bytes from {}, reaching past 0x{}, the end of the "
               "tile's SRAM",
               phase, transfer.source_tile, transfer.bytes, describe(*source), Hex{TILE_SRAM_BYTES}));
    }
    const Allocation* staging = staging_for(transfer, phase);
    if (staging == nullptr) {
      return violation(fill("exchange phase {}: tensor {} has no staging allocation for the phase on tile {}", phase,
                            transfer.tensor.value, transfer.destination_tile));
    }
    if (staging->size < transfer.bytes) {
      return violation(fill("exchange phase {}: staging of {} on tile {} is smaller than the {} bytes sent", phase,
                            describe(*staging), transfer.destination_tile, transfer.bytes));
    }
    if (staging->address % EXCHANGE_WORD_BYTES != 0) {
      return violation(fill("exchange phase {}: tile {} receives into staging of {}, which is not 4-byte aligned",
                            phase, transfer.destination_tile, describe(*staging)));
    }
    if (!is_live(*staging, phase)) {
      return violation(fill("exchange phase {}: tile {} receives into staging of {}, which is not live in the phase",
                            phase, transfer.destination_tile, describe(*staging)));
    }
    return {};
  }

  std::expected<void, CompileError> check_compute(std::size_t phase, const Phase::Compute& compute) const {
    for (const KernelCommand& command : compute.commands) {
      if (command.tile >= schedule_.tile_count) {
        return violation(fill("compute phase {}: a command of tensor {} runs on tile {}, at or above the tile count {}",
                              phase, command.output.value, command.tile, schedule_.tile_count));
      }
      const Allocation* output = index_.home(command.output, command.tile);
      if (output == nullptr) {
        return violation(fill("compute phase {}: output tensor {} has no home allocation on tile {}", phase,
                              command.output.value, command.tile));
      }
      if (!is_live(*output, phase)) {
        return violation(fill("compute phase {}: tile {} writes {}, which is not live in the phase", phase,
                              command.tile, describe(*output)));
      }
      for (TensorId input : command.inputs) {
        const Allocation* resolved = index_.compute_input(input, command.tile, phase);
        if (resolved == nullptr) {
          return violation(
              fill("compute phase {}: input tensor {} of the command writing tensor {} does not resolve "
                   "on tile {}",
                   phase, input.value, command.output.value, command.tile));
        }
        // Staging is resolved only in the compute phases that read it, so only home storage can be dead here.
        if (resolved->kind.is_home() && !is_live(*resolved, phase)) {
          return violation(
              fill("compute phase {}: the command writing tensor {} on tile {} reads {}, which is not "
                   "live in the phase",
                   phase, command.output.value, command.tile, describe(*resolved)));
        }
      }
    }
    return {};
  }

  const Schedule& schedule_;
  AllocationIndex index_;
  // Scratch of the overlap sweep, kept between tiles.
  std::vector<Held> held_;
  std::vector<std::pair<std::size_t, std::size_t>> staged_;  // (exchange phase, rank)
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> ends_;
  std::vector<std::size_t> reaching_;
  std::vector<std::size_t> enclosing_;
  LiveReach live_;
};

}  // namespace

std::expected<void, CompileError> check_schedule(const Schedule& schedule) {
  progress::begun("check_schedule", schedule);
  auto checked = ScheduleChecker(schedule).run();
  if (checked) progress::done("check_schedule", schedule);
  return checked;
}

std::expected<void, CompileError> check_schedule(const Schedule& schedule, const exchange::Topology& topology) {
  if (schedule.tile_count > topology.tile_count()) {
    return violation(fill("the schedule spans {} tiles, more than the {} of the topology", schedule.tile_count,
                          topology.tile_count()));
  }
  return check_schedule(schedule);
}

}  // namespace vek::compiler
