/*
 * Checks a finished schedule against the rules exchange lowering relies on, and reports the first
 * violation as a graph error naming the phase, tile and allocation. `ScheduleChecker` first checks
 * each allocation alone: its tile must be in range, it must stay inside the 32-bit address space,
 * and staging must lie in the exchange window and name an exchange phase. Next it sweeps each tile
 * by address, refusing allocations that share bytes while both are live unless one nests inside
 * the other or a third encloses both. Finally it walks the phases in order, resolving every
 * transfer's source and staging, and every compute command's output and inputs, through one
 * `AllocationIndex` built at construction. The topology overload also refuses a schedule spanning
 * more tiles than the topology has.
 */
#include "vek/compiler/schedule_check.hpp"

#include <algorithm>
#include <vector>

#include "exchange_lowering_each.hpp"
#include "text.hpp"
#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/compile.hpp"
#include "vek/exchange/encoding.hpp"
#include "vek/exchange/error.hpp"

namespace vek::compiler {
namespace {

constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
constexpr std::uint32_t EXCHANGE_WINDOW_LIMIT = 0x58000;
constexpr std::uint64_t ADDRESS_SPACE_END = std::uint64_t{1} << 32;
constexpr std::uint32_t EXCHANGE_WORD_BYTES = 4;
constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * EXCHANGE_WORD_BYTES;

std::unexpected<CompileError> violation(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// Widened to 64 bits so that an allocation ending past 2^32 can be seen rather than wrapping.
std::uint64_t end_of(const Allocation& allocation) { return std::uint64_t{allocation.address} + allocation.size; }

// The phases in which an allocation's bytes are taken: its lifetime, and for staging also the phase
// `live_until` itself, since a compute phase reads staging up to and including it.
std::size_t held_until(const Allocation& allocation) {
  // Example: staging for exchange phase 4 has lifetime [4, 5) and is held over [4, 6), covering
  // compute phase 5, which reads it. An empty lifetime, or one running to the end, is left
  // unchanged.
  const bool read_at_end = allocation.kind.staging() != nullptr && allocation.live_from < allocation.live_until &&
                           allocation.live_until != LIVE_TO_END;
  return read_at_end ? allocation.live_until + 1 : allocation.live_until;
}

// Holding bytes in a common phase; an empty lifetime holds them in none.
bool live_together(const Allocation& a, const Allocation& b) {
  return lifetimes_overlap(a.live_from, held_until(a), b.live_from, held_until(b));
}

// Live in `phase` as storage: written or read there, so nothing else may hold its bytes.
bool is_live(const Allocation& allocation, std::size_t phase) {
  // Uses the plain lifetime, without the extra phase `held_until` adds to staging.
  return allocation.live_from <= phase && phase < allocation.live_until;
}

bool contains(const Allocation& outer, const Allocation& inner) {
  return outer.address <= inner.address && end_of(inner) <= end_of(outer);
}

// "tensor 3 at [0x50000, 0x50040) live [2, 3)"
std::string describe(const Allocation& allocation) {
  // A lifetime running to the end prints as "end" instead of a number.
  std::string lifetime = allocation.live_until == LIVE_TO_END ? "end" : std::to_string(allocation.live_until);
  return fill("tensor {} at [0x{}, 0x{}) live [{}, {})", allocation.tensor.value, Hex{allocation.address},
              Hex{end_of(allocation)}, allocation.live_from, lifetime);
}

// Holds a reference to the schedule, so it must not outlive it; the index is built once, when the
// checker is constructed.
class ScheduleChecker {
 public:
  explicit ScheduleChecker(const Schedule& schedule) : schedule_(schedule), index_(schedule.allocations) {}

  // All allocation checks finish before any phase is checked, and the first failure is returned.
  std::expected<void, CompileError> run() {
    if (auto checked = check_allocations(); !checked) return checked;
    if (auto checked = check_overlaps(); !checked) return checked;
    for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
      const Phase& record = schedule_.phases[phase];
      // Any phase that is not an exchange phase is taken to be a compute phase.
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
      if (end_of(allocation) > ADDRESS_SPACE_END) {
        return violation(fill("allocation {}: {} on tile {} runs past the 32-bit address space", i,
                              describe(allocation), allocation.tile));
      }
      const auto* staging = allocation.kind.staging();
      if (staging == nullptr) continue;
      if (allocation.address < EXCHANGE_WINDOW_BASE || end_of(allocation) > EXCHANGE_WINDOW_LIMIT) {
        return violation(
            fill("allocation {}: staging of {} on tile {} lies outside the exchange window "
                 "[0x50000, 0x58000)",
                 i, describe(allocation), allocation.tile));
      }
      // Both the phase index and the phase's kind are checked, so staging that names a compute
      // phase, or a phase past the end, is refused.
      if (staging->phase >= schedule_.phases.size() || schedule_.phases[staging->phase].exchange() == nullptr) {
        return violation(fill("allocation {}: staging of {} on tile {} names phase {}, which is not an exchange phase",
                              i, describe(allocation), allocation.tile, staging->phase));
      }
    }
    return {};
  }

  // Per tile, a sweep by address: the active allocations are those whose bytes reach the
  // current one. Sorting containers before what they contain lets a third, enclosing allocation
  // be found among the active ones.
  std::expected<void, CompileError> check_overlaps() const {
    std::vector<std::size_t> order(schedule_.allocations.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto& allocations = schedule_.allocations;
    // Sorted by tile, then by start address, then by end descending, so a container comes before a
    // region that starts where it starts. The original index breaks ties, which keeps the order
    // deterministic.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const Allocation& x = allocations[a];
      const Allocation& y = allocations[b];
      if (x.tile != y.tile) return x.tile < y.tile;
      if (x.address != y.address) return x.address < y.address;
      if (end_of(x) != end_of(y)) return end_of(x) > end_of(y);
      return a < b;
    });

    std::vector<std::size_t> active;
    for (std::size_t position = 0; position < order.size(); ++position) {
      const Allocation& current = allocations[order[position]];
      // Allocations on different tiles never conflict, so the active set restarts at each tile
      // change.
      if (position > 0 && allocations[order[position - 1]].tile != current.tile) active.clear();
      // Regions ending at or before this start can overlap neither this region nor any later one,
      // since later regions start no earlier.
      std::erase_if(active, [&](std::size_t other) { return end_of(allocations[other]) <= current.address; });
      // Empty regions take no bytes; they are neither checked nor kept active.
      if (current.size == 0) continue;
      for (std::size_t other_index : active) {
        // Each remaining active region starts at or before `current` and ends after its start, so
        // the two share at least the byte at `current.address`.
        if (auto checked = check_pair(allocations[other_index], current, active); !checked) return checked;
      }
      active.push_back(order[position]);
    }
    return {};
  }

  // `earlier` starts at or before `later` and reaches into it.
  std::expected<void, CompileError> check_pair(const Allocation& earlier, const Allocation& later,
                                               const std::vector<std::size_t>& active) const {
    const auto* earlier_staging = earlier.kind.staging();
    const auto* later_staging = later.kind.staging();
    // Two staging buffers of one exchange phase may not share bytes at all, whatever their
    // lifetimes.
    if (earlier_staging != nullptr && later_staging != nullptr && earlier_staging->phase == later_staging->phase) {
      return violation(fill("tile {}: staging of {} and of {} for exchange phase {} share bytes", later.tile,
                            describe(earlier), describe(later), later_staging->phase));
    }
    if (!live_together(earlier, later)) return {};
    // A view lies inside the storage it shows; received bytes are nobody's view, so a staging
    // buffer and another tensor's storage never nest.
    const bool one_is_staging = (earlier_staging != nullptr) != (later_staging != nullptr);
    // Nesting is accepted only when both are staging or both are storage. A staging buffer inside
    // a tensor's home, or a home inside staging, still has to pass the enclosing check below.
    if (contains(earlier, later) && !one_is_staging) return {};
    // A third allocation holding both bytes ranges whenever both are live: they are views of it.
    const std::size_t both_from = std::max(earlier.live_from, later.live_from);
    // This is the range of phases in which both regions are held; the enclosing region must be
    // live over all of it.
    const std::size_t both_until = std::min(held_until(earlier), held_until(later));
    const auto encloses_both = [&](std::size_t third) {
      const Allocation& outer = schedule_.allocations[third];
      // `later` is not yet in the active set, and `earlier` is excluded here, so only a third
      // allocation can qualify.
      return &outer != &earlier && contains(outer, earlier) && contains(outer, later) && outer.live_from <= both_from &&
             both_until <= held_until(outer);
    };
    if (std::any_of(active.begin(), active.end(), encloses_both)) return {};
    return violation(
        fill("tile {}: {} and {} share bytes while both are live", later.tile, describe(earlier), describe(later)));
  }

  // The buffer lowering receives into: the first staging allocation of the phase.
  const Allocation* staging_for(const Transfer& transfer, std::size_t phase) const {
    // Other allocations of the tensor on the tile, such as its home, are passed over.
    for (const Allocation& allocation : index_.at(transfer.tensor, transfer.destination_tile)) {
      const auto* staging = allocation.kind.staging();
      if (staging != nullptr && staging->phase == phase) return &allocation;
    }
    return nullptr;
  }

  std::expected<void, CompileError> check_exchange(std::size_t phase, const Phase::Exchange& exchange) const {
    if (auto valid = validate_transfers(exchange.transfers); !valid) {
      // A graph error keeps its own message; any other error is turned into text. Either way it is
      // reported with the phase added.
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

  // Checks run in this order: tiles in range, whole words, the per-transfer size cap, then the
  // source allocation and finally the staging allocation, each of which must exist, be live and be
  // word aligned.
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
    // Summed in 64 bits, so a source near the top of the address space cannot wrap past the limit.
    if (std::uint64_t{source->address} + transfer.bytes > exchange::SEND_ADDRESS_LIMIT) {
      return violation(
          fill("exchange phase {}: tile {} sends {} bytes from {}, reaching past 0x{}, the end of what "
               "an exchange can address",
               phase, transfer.source_tile, transfer.bytes, describe(*source), Hex{exchange::SEND_ADDRESS_LIMIT}));
    }
    const Allocation* staging = staging_for(transfer, phase);
    if (staging == nullptr) {
      return violation(fill("exchange phase {}: tensor {} has no staging allocation for the phase on tile {}", phase,
                            transfer.tensor.value, transfer.destination_tile));
    }
    // Staging may be larger than the transfer: a 1004-byte transfer fits 1008-byte staging.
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

  // Every command must run on a tile in range and write a home allocation that is live in this
  // phase, and each input must resolve through the index for that tile and phase.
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
};

}  // namespace

std::expected<void, CompileError> check_schedule(const Schedule& schedule) { return ScheduleChecker(schedule).run(); }

std::expected<void, CompileError> check_schedule(const Schedule& schedule, const exchange::Topology& topology) {
  // Compares tile counts only; the remaining rules are checked by the overload without a topology.
  if (schedule.tile_count > topology.tile_count()) {
    return violation(fill("the schedule spans {} tiles, more than the {} of the topology", schedule.tile_count,
                          topology.tile_count()));
  }
  return check_schedule(schedule);
}

}  // namespace vek::compiler
