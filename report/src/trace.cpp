/*
 * Turns a compiled schedule and its lowered exchange phases into a trace-event JSON document with
 * two processes: one track of phase spans and one track per tile that takes part. `write_trace`
 * first rejects a clock rate that is not positive and checks that every exchange phase has its
 * lowered exchange, in the same order. `TraceWriter` then walks the phases in order and starts
 * each one where the previous one ended. An exchange phase lasts as long as its lowered cost
 * estimate; a compute phase lasts as long as its busiest tile's total of
 * `estimate_command_cycles`. Cycle counts become nanoseconds through `Clock`.
 */
#include "vek/report/trace.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "json_writer.hpp"
#include "vek/compiler/allocation_index.hpp"

namespace vek::report {
namespace {

using compiler::AllocationIndex;
using compiler::CompileError;
using compiler::KernelCommand;
using compiler::LoweredExchangePhase;
using compiler::Phase;
using compiler::Schedule;
using detail::JsonWriter;

// Process ids of the two groups of tracks; `write_track_names` also uses them as sort indices, so
// the schedule sorts above the tiles.
constexpr int PHASES_PROCESS = 1;
constexpr int TILES_PROCESS = 2;

// True when the operation name starts with any prefix in `matrix_operations`; an empty prefix list
// makes nothing a matrix product.
bool is_matrix_product(std::string_view operation, const ComputeCostModel& model) {
  return std::ranges::any_of(model.matrix_operations,
                             [&](const std::string& prefix) { return operation.starts_with(prefix); });
}

// With a three-dimensional shape the count is the product of its dimensions. Otherwise it is taken
// from byte sizes, assuming 2-byte elements: for M×K, K×N and M×N matrices the element counts
// multiply to M²K²N², whose square root is MKN. For example, three 64×64 blocks of 8192 bytes each
// give sqrt(4096³) = 262144 = 64³.
double multiply_accumulates(const compiler::SpecializationKey& key, double left_bytes, double right_bytes,
                            double result_bytes) {
  if (key.shape.size() == 3) {
    return static_cast<double>(key.shape[0]) * static_cast<double>(key.shape[1]) * static_cast<double>(key.shape[2]);
  }
  constexpr double ELEMENT_BYTES = 2;
  return std::sqrt(left_bytes / ELEMENT_BYTES * (right_bytes / ELEMENT_BYTES) * (result_bytes / ELEMENT_BYTES));
}

// Microsecond times from cycles, rounded to whole nanoseconds once, so that events that meet in
// cycles also meet in the text.
class Clock {
 public:
  // `mhz` is cycles per microsecond; `write_trace` rejects rates that are not positive before any
  // `Clock` is built.
  explicit Clock(double mhz) : mhz_(mhz) {}
  // cycles × 1000 / MHz gives nanoseconds, e.g. 1500 cycles at 1000 MHz is 1500 ns. Callers
  // convert absolute cycle counts rather than durations, so a span that ends at cycle c and the
  // next one that starts at c round to the same nanosecond.
  [[nodiscard]] std::uint64_t nanoseconds(std::uint64_t cycles) const {
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(cycles) * 1000.0 / mhz_));
  }

 private:
  double mhz_;
};

// What one tile does in one exchange phase.
struct TileExchange {
  // A tile that sends to itself is counted both as a sender and as a receiver.
  std::uint32_t sends = 0;
  std::uint32_t receives = 0;
  std::uint64_t bytes_sent = 0;
};

// Used once per document; it holds references to the schedule, the options and the lowered
// exchanges, so all of them must outlive it.
class TraceWriter {
 public:
  TraceWriter(std::ostream& out, const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges,
              const TraceOptions& options)
      : out_(out),
        json_(out),
        schedule_(schedule),
        exchanges_(exchanges),
        options_(options),
        clock_(options.clock_mhz),
        index_(schedule.allocations) {}

  // Writes the document, then a line break. The events are one per line.
  void write() {
    json_.begin_object();
    json_.key("displayTimeUnit").value("ns");
    // Describes the cost model beside the events, so that a reader of the trace can see how the
    // estimated durations were made.
    json_.key("otherData").begin_object();
    json_.key("title").value(options_.title);
    json_.key("clock_mhz").value(options_.clock_mhz);
    json_.key("compute_cycles")
        .value(
            "estimate: launch_cycles + max(bytes / bytes_per_cycle, multiply-accumulates / "
            "multiply_accumulates_per_cycle)");
    json_.key("launch_cycles").value(options_.compute.launch_cycles);
    json_.key("bytes_per_cycle").value(options_.compute.bytes_per_cycle);
    json_.key("multiply_accumulates_per_cycle").value(options_.compute.multiply_accumulates_per_cycle);
    json_.key("exchange_cycles").value("lowered epoch estimate");
    json_.end_object();
    // One event per line keeps large traces readable and easy to diff.
    json_.key("traceEvents").begin_array(JsonWriter::Items::OnePerLine);
    write_track_names();
    std::uint64_t start = 0;
    std::size_t lowered = 0;
    // `start` is the running cycle count: each phase begins where the previous one ended.
    for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
      const Phase& current = schedule_.phases[phase];
      if (current.exchange() != nullptr) {
        // Takes lowered exchanges in order; `exchanges_match` has already checked that the next
        // one belongs to this phase.
        start += write_exchange(phase, *current.exchange(), exchanges_[lowered++], start);
      } else {
        start += write_compute(phase, *current.compute(), start);
      }
    }
    json_.end_array();
    json_.end_object();
    out_ << '\n';
  }

 private:
  // An event's fields up to its arguments, which the caller writes and `end_event` closes.
  void begin_metadata(std::string_view name, int process, std::uint16_t track) {
    // Metadata events ("ph": "M") name processes and tracks; the caller writes the arguments and
    // must close the event with `end_event`.
    json_.begin_object();
    json_.key("name").value(name);
    json_.key("ph").value("M");
    json_.key("pid").value(process);
    json_.key("tid").value(track);
    json_.key("args").begin_object();
  }

  // Closes the "args" object and then the event object itself.
  void end_event() { json_.end_object().end_object(); }

  void write_track_names() {
    const std::pair<int, const char*> processes[] = {{PHASES_PROCESS, "schedule"}, {TILES_PROCESS, "tiles"}};
    for (const auto& [process, name] : processes) {
      begin_metadata("process_name", process, 0);
      json_.key("name").value(name);
      end_event();
      begin_metadata("process_sort_index", process, 0);
      json_.key("sort_index").value(process);
      end_event();
    }
    begin_metadata("thread_name", PHASES_PROCESS, 0);
    json_.key("name").value("phases");
    end_event();
    // One named track per tile that takes part, in ascending tile order because the set is sorted.
    for (const std::uint16_t tile : taking_part()) {
      begin_metadata("thread_name", TILES_PROCESS, tile);
      json_.key("name").value("tile " + std::to_string(tile));
      end_event();
    }
  }

  // Tiles that appear as the source or destination of a transfer, or that run a command. A phase
  // that is not an exchange is taken to be compute.
  std::set<std::uint16_t> taking_part() const {
    std::set<std::uint16_t> tiles;
    for (const Phase& phase : schedule_.phases) {
      if (const Phase::Exchange* exchange = phase.exchange()) {
        for (const compiler::Transfer& transfer : exchange->transfers) {
          tiles.insert(transfer.source_tile);
          tiles.insert(transfer.destination_tile);
        }
        continue;
      }
      for (const KernelCommand& command : phase.compute()->commands) tiles.insert(command.tile);
    }
    return tiles;
  }

  // A span's fields up to its arguments, which the caller writes and `end_event` closes. Times
  // are microseconds with three decimals.
  void begin_span(std::string_view name, std::string_view category, int process, std::uint16_t track,
                  std::uint64_t start, std::uint64_t cycles) {
    // Both endpoints are rounded from absolute cycles, and the duration is their difference, so
    // adjacent spans meet exactly.
    const std::uint64_t from = clock_.nanoseconds(start);
    const std::uint64_t to = clock_.nanoseconds(start + cycles);
    json_.begin_object();
    json_.key("name").value(name);
    json_.key("cat").value(category);
    json_.key("ph").value("X");
    json_.key("pid").value(process);
    json_.key("tid").value(track);
    // Nanoseconds with three decimals read as microseconds, e.g. 1500 ns is written 1.500.
    json_.key("ts").fixed_point(from, 3);
    json_.key("dur").fixed_point(to - from, 3);
    json_.key("args").begin_object();
  }

  // The argument "step" for a phase inside a named step.
  void write_step_argument(std::size_t phase) {
    // An index past the end means the phase lies in no named step, and then the argument is left
    // out.
    const std::size_t step = step_of_phase(options_.steps, phase);
    if (step >= options_.steps.size()) return;
    json_.key("step").value(options_.steps[step].name);
  }

  std::uint64_t write_exchange(std::size_t phase, const Phase::Exchange& exchange, const LoweredExchangePhase& lowered,
                               std::uint64_t start) {
    const std::uint64_t cycles = lowered.cost.estimated_cycles;
    std::size_t groups = 0;
    std::size_t slots = 0;
    // Groups and slots are summed over all epochs of the phase.
    for (const compiler::LoweredExchangeEpoch& epoch : lowered.epochs) {
      groups += epoch.groups.size();
      slots += epoch.slots;
    }
    begin_span("exchange phase " + std::to_string(phase), "exchange", PHASES_PROCESS, 0, start, cycles);
    json_.key("phase").value(phase);
    json_.key("estimated_cycles").value(cycles);
    json_.key("launches").value(lowered.cost.launches);
    json_.key("groups").value(groups);
    json_.key("slots").value(slots);
    json_.key("payload_words").value(lowered.cost.payload_words);
    json_.key("transfers").value(exchange.transfers.size());
    write_step_argument(phase);
    end_event();

    // A std::map so that tile spans come out in ascending tile order.
    std::map<std::uint16_t, TileExchange> tiles;
    for (const compiler::Transfer& transfer : exchange.transfers) {
      TileExchange& source = tiles[transfer.source_tile];
      ++source.sends;
      source.bytes_sent += transfer.bytes;
      ++tiles[transfer.destination_tile].receives;
    }
    // Each tile's exchange span covers the whole phase, with the same start and length as the
    // phase span.
    for (const auto& [tile, work] : tiles) {
      begin_span("exchange", "exchange", TILES_PROCESS, tile, start, cycles);
      json_.key("phase").value(phase);
      json_.key("sends").value(work.sends);
      json_.key("receives").value(work.receives);
      json_.key("bytes_sent").value(work.bytes_sent);
      end_event();
    }
    return cycles;
  }

  std::uint64_t write_compute(std::size_t phase, const Phase::Compute& compute, std::uint64_t start) {
    // Each tile's commands run one after another; the phase lasts as long as the busiest tile.
    std::map<std::uint16_t, std::uint64_t> busy;
    // Keys view the commands' own operation strings, so they stay valid while `compute` does;
    // counts come out ordered by name.
    std::map<std::string_view, std::size_t> kernels;
    std::vector<std::uint64_t> cycles;
    cycles.reserve(compute.commands.size());
    for (const KernelCommand& command : compute.commands) {
      cycles.push_back(estimate_command_cycles(command, phase, index_, options_.compute));
      busy[command.tile] += cycles.back();
      const compiler::SpecializationKey& key = command.specialization;
      const std::string& operation = key.operation;
      ++kernels[std::string_view(operation)];
    }
    // Without commands, `longest` stays 0 and the phase is a zero-length span.
    std::uint64_t longest = 0;
    for (const auto& [tile, total] : busy) longest = std::max(longest, total);

    begin_span("compute phase " + std::to_string(phase), "compute", PHASES_PROCESS, 0, start, longest);
    json_.key("phase").value(phase);
    json_.key("estimated_cycles").value(longest);
    json_.key("estimate").value(true);
    json_.key("commands").value(compute.commands.size());
    write_step_argument(phase);
    json_.key("kernels").begin_object();
    for (const auto& [operation, count] : kernels) json_.key(operation).value(count);
    json_.end_object();
    end_event();

    // Each tile's commands are laid back to back in command order from the phase start. For
    // example, a tile with commands of 100 and 250 cycles gets spans at start and at start + 100.
    std::map<std::uint16_t, std::uint64_t> next;
    for (std::size_t at = 0; at < compute.commands.size(); ++at) {
      const KernelCommand& command = compute.commands[at];
      std::uint64_t& offset = next[command.tile];
      const compiler::SpecializationKey& key = command.specialization;
      const std::string& operation = key.operation;
      begin_span(operation, "compute", TILES_PROCESS, command.tile, start + offset, cycles[at]);
      json_.key("phase").value(phase);
      json_.key("output").value(command.output.value);
      json_.key("estimated_cycles").value(cycles[at]);
      end_event();
      offset += cycles[at];
    }
    return longest;
  }

  std::ostream& out_;
  JsonWriter json_;  // onto `out_`
  const Schedule& schedule_;
  std::span<const LoweredExchangePhase> exchanges_;
  const TraceOptions& options_;
  Clock clock_;
  AllocationIndex index_;
};

// Each exchange phase, in order, must take the next lowered entry, and that entry's `phase` must
// equal its index; a missing, misplaced or extra entry is an error.
std::expected<void, CompileError> exchanges_match(const Schedule& schedule,
                                                  std::span<const LoweredExchangePhase> exchanges) {
  std::size_t lowered = 0;
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    if (schedule.phases[phase].exchange() == nullptr) continue;
    if (lowered >= exchanges.size() || exchanges[lowered].phase != phase) {
      return std::unexpected(CompileError::graph(
          "trace needs the schedule's lowered exchanges: none for exchange phase " + std::to_string(phase)));
    }
    ++lowered;
  }
  if (lowered != exchanges.size()) {
    return std::unexpected(CompileError::graph("trace needs the schedule's lowered exchanges: " +
                                               std::to_string(exchanges.size() - lowered) + " more than phases"));
  }
  return {};
}

}  // namespace

// Bytes moved are the output allocation plus each distinct input allocation other than the output;
// inputs without an allocation on this tile in this phase are skipped. Cycles are bytes /
// bytes_per_cycle, raised to the multiply-accumulate time for matrix products, then rounded up and
// added to the launch cost. For example, 24576 bytes at 64 per cycle gives 384 cycles, 262144
// multiply-accumulates at 512 per cycle gives 512, and with 100 launch cycles the total is 612.
std::uint64_t estimate_command_cycles(const KernelCommand& command, std::size_t phase, const AllocationIndex& index,
                                      const ComputeCostModel& model) {
  std::vector<const compiler::Allocation*> read;
  double operand_bytes[2] = {0, 0};
  const auto& inputs = command.inputs;
  for (std::size_t position = 0; position < inputs.size(); ++position) {
    const compiler::Allocation* allocation = index.compute_input(inputs[position], command.tile, phase);
    if (allocation == nullptr) continue;
    // Only the first two inputs count as the operands of a matrix product.
    if (position < 2) operand_bytes[position] = allocation->size;
    // An allocation read through several inputs is counted once.
    if (std::ranges::find(read, allocation) == read.end()) read.push_back(allocation);
  }
  const compiler::Allocation* written = index.home(command.output, command.tile);
  double bytes = written != nullptr ? written->size : 0;
  for (const compiler::Allocation* allocation : read) {
    if (allocation != written) bytes += allocation->size;
  }
  // The 1e-9 floor keeps a zero rate from dividing by zero.
  double cycles = bytes / std::max(model.bytes_per_cycle, 1e-9);
  const compiler::SpecializationKey& key = command.specialization;
  if (is_matrix_product(key.operation, model)) {
    const double products = multiply_accumulates(key, operand_bytes[0], operand_bytes[1], written ? written->size : 0);
    cycles = std::max(cycles, products / std::max(model.multiply_accumulates_per_cycle, 1e-9));
  }
  return model.launch_cycles + static_cast<std::uint64_t>(std::ceil(cycles));
}

std::expected<void, CompileError> write_trace(std::ostream& out, const Schedule& schedule,
                                              std::span<const LoweredExchangePhase> exchanges,
                                              const TraceOptions& options) {
  // Written as !(x > 0), so a NaN rate is rejected as well.
  if (!(options.clock_mhz > 0)) return std::unexpected(CompileError::graph("trace clock rate must be positive"));
  if (auto matched = exchanges_match(schedule, exchanges); !matched) return matched;
  TraceWriter(out, schedule, exchanges, options).write();
  return {};
}

}  // namespace vek::report
