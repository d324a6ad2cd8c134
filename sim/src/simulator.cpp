#include "vek/sim/simulator.hpp"
#include "text.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "exchange_decode.hpp"
#include "kernel_context.hpp"
#include "vek/exchange/encoding.hpp"

namespace vek::sim {

using detail::fill;
using detail::Hex;
namespace {

using compiler::Allocation;
using compiler::LoweredComputeCommand;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::Schedule;
using compiler::TensorId;

std::unexpected<SimError> fail(std::string message) { return std::unexpected(SimError{std::move(message)}); }

// Whether an allocation holds its data in phase `phase`: home storage from `live_from` up to
// `live_until`, a staging buffer from the exchange that writes it up to the last phase that reads
// it.
bool live_at(const Allocation& allocation, std::size_t phase) {
  if (allocation.kind.staging()) return allocation.live_from <= phase && phase <= allocation.live_until;
  return allocation.live_from <= phase && phase < allocation.live_until;
}

bool overlaps(const Allocation& allocation, std::uint32_t begin, std::uint32_t end) {
  return allocation.address < end && begin < allocation.address + std::uint64_t{allocation.size};
}

// The schedule's allocations by tile, for the questions the simulator asks of them.
class AllocationTable {
 public:
  explicit AllocationTable(const Schedule& schedule) : by_tile_(schedule.tile_count) {
    for (const Allocation& allocation : schedule.allocations) {
      if (allocation.tile < by_tile_.size()) by_tile_[allocation.tile].push_back(&allocation);
    }
  }

  // The size of `tensor`'s allocation at `address` on `tile`, preferring one live in `phase`.
  [[nodiscard]] std::optional<std::uint32_t> operand_size(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                                                          std::size_t phase) const {
    std::optional<std::uint32_t> found;
    for (const Allocation* allocation : on(tile)) {
      if (allocation->tensor != tensor || allocation->address != address) continue;
      if (live_at(*allocation, phase)) return allocation->size;
      if (!found) found = allocation->size;
    }
    return found;
  }

  // Whether `tensor` has an allocation with an empty lifetime starting at `phase` that overlaps
  // [begin, end) on `tile`: a view that names storage for the one command writing through it.
  [[nodiscard]] bool view_written_in(TensorId tensor, std::uint16_t tile, std::uint32_t begin, std::uint32_t end,
                                     std::size_t phase) const {
    return std::ranges::any_of(on(tile), [&](const Allocation* allocation) {
      return allocation->tensor == tensor && overlaps(*allocation, begin, end) &&
             allocation->live_from >= allocation->live_until && allocation->live_from == phase;
    });
  }

  // The allocation live in `phase` that starts at `address` on `tile`.
  [[nodiscard]] const Allocation* starting_at(std::uint16_t tile, std::uint32_t address, std::size_t phase) const {
    for (const Allocation* allocation : on(tile)) {
      if (allocation->address == address && live_at(*allocation, phase)) return allocation;
    }
    return nullptr;
  }

  // Whether one allocation on `tile` holds all of [begin, end) from phase `from` through phase
  // `through`: storage nothing else may write meanwhile except through views of it.
  [[nodiscard]] bool held_throughout(std::uint16_t tile, std::uint32_t begin, std::uint32_t end, std::size_t from,
                                     std::size_t through) const {
    return std::ranges::any_of(on(tile), [&](const Allocation* allocation) {
      const std::uint64_t allocation_end = allocation->address + std::uint64_t{allocation->size};
      return allocation->address <= begin && end <= allocation_end && allocation->live_from <= from &&
             through < allocation->live_until;
    });
  }

  [[nodiscard]] bool live_in(TensorId tensor, std::uint16_t tile, std::uint32_t begin, std::uint32_t end,
                             std::size_t phase) const {
    return std::ranges::any_of(on(tile), [&](const Allocation* allocation) {
      return allocation->tensor == tensor && overlaps(*allocation, begin, end) && live_at(*allocation, phase);
    });
  }

  // The tensor a send of [begin, end) from `tile` in `phase` reads: among the live allocations that
  // are exactly that range the one made live last (a view made for this exchange rather than the
  // storage it views), else the smallest live one containing the range.
  [[nodiscard]] std::optional<TensorId> sent_tensor(std::uint16_t tile, std::uint32_t begin, std::uint32_t end,
                                                    std::size_t phase) const {
    const Allocation* exact = nullptr;
    const Allocation* smallest = nullptr;
    for (const Allocation* allocation : on(tile)) {
      const std::uint64_t allocation_end = allocation->address + std::uint64_t{allocation->size};
      if (!live_at(*allocation, phase) || allocation->address > begin || allocation_end < end) continue;
      if (allocation->address == begin && allocation_end == end) {
        if (!exact || allocation->live_from > exact->live_from) exact = allocation;
      }
      if (!smallest || allocation->size < smallest->size) smallest = allocation;
    }
    if (const Allocation* chosen = exact ? exact : smallest) return chosen->tensor;
    return std::nullopt;
  }

  // The tensor whose staging buffer for exchange phase `phase` starts at `address` on `tile`.
  [[nodiscard]] std::optional<TensorId> staged_tensor(std::uint16_t tile, std::uint32_t address,
                                                      std::size_t phase) const {
    for (const Allocation* allocation : on(tile)) {
      const auto* staging = allocation->kind.staging();
      if (staging && staging->phase == phase && allocation->address == address) return allocation->tensor;
    }
    return std::nullopt;
  }

  [[nodiscard]] std::span<const Allocation* const> on(std::uint16_t tile) const {
    if (tile >= by_tile_.size()) return {};
    return by_tile_[tile];
  }

  std::vector<std::vector<const Allocation*>> by_tile_;
};

class Runner {
 public:
  Runner(Machine& machine, const Schedule& schedule, std::span<const LoweredTileProgram> programs,
         const exchange::Topology& topology, const compiler::Graph* graph)
      : machine_(machine),
        schedule_(schedule),
        programs_(programs),
        topology_(topology),
        graph_(graph),
        allocations_(schedule),
        cursors_(programs.size(), 0) {}

  std::expected<RunReport, SimError> run() {
    if (auto checked = check_shape(); !checked) return std::unexpected(checked.error());
    for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
      const bool is_exchange = schedule_.phases[phase].exchange() != nullptr;
      auto outcome = is_exchange ? run_exchange_phase(phase) : run_compute_phase(phase);
      if (!outcome) return std::unexpected(outcome.error());
    }
    for (std::size_t tile = 0; tile < programs_.size(); ++tile) {
      if (cursors_[tile] != programs_[tile].steps.size()) {
        return fail(fill("tile {} program has a step out of phase order or past the schedule's {} phases", tile,
                         schedule_.phases.size()));
      }
    }
    return std::move(report_);
  }

 private:
  std::expected<void, SimError> check_shape() const {
    if (machine_.tile_count() < schedule_.tile_count) {
      return fail(
          fill("machine of {} tiles cannot run a schedule of {} tiles", machine_.tile_count(), schedule_.tile_count));
    }
    if (programs_.size() != schedule_.tile_count) {
      return fail(fill("{} tile programs for a schedule of {} tiles", programs_.size(), schedule_.tile_count));
    }
    if (topology_.tile_count() < schedule_.tile_count) {
      return fail(
          fill("topology of {} tiles cannot run a schedule of {} tiles", topology_.tile_count(), schedule_.tile_count));
    }
    for (std::size_t tile = 0; tile < programs_.size(); ++tile) {
      if (programs_[tile].tile != tile) {
        return fail(fill("program {} is for tile {}", tile, programs_[tile].tile));
      }
    }
    return {};
  }

  // ---------------------------------------------------------------------------------------------
  // Exchange phases.

  struct Send {
    std::uint16_t tile = 0;
    std::uint16_t physical = 0;
    detail::DecodedSend send;
    std::size_t receivers = 0;
  };
  struct Delivery {
    std::size_t send = 0;  // index into the epoch's sends
    std::uint16_t tile = 0;
    detail::DecodedReceive receive;
  };

  std::expected<void, SimError> run_exchange_phase(std::size_t phase) {
    // Every program holds one step per epoch of the phase, in epoch order.
    std::map<std::size_t, std::vector<LoweredTileStep::Exchange>> epochs;
    for (std::size_t tile = 0; tile < programs_.size(); ++tile) {
      const auto& steps = programs_[tile].steps;
      std::size_t& cursor = cursors_[tile];
      for (; cursor < steps.size(); ++cursor) {
        const LoweredTileStep step = steps[cursor];  // built on reading: keep it while its parts are used
        const auto* exchange = step.exchange();
        if (!exchange || exchange->phase != phase) break;
        auto& rows = epochs[exchange->epoch];
        if (rows.size() != tile) {
          return fail(fill("phase {} epoch {}: tile {} has no step or several steps", phase, exchange->epoch, tile));
        }
        rows.push_back(*exchange);
      }
    }
    for (const auto& [epoch, rows] : epochs) {
      if (rows.size() != programs_.size()) {
        return fail(fill("phase {} epoch {}: {} of {} tiles take part", phase, epoch, rows.size(), programs_.size()));
      }
      if (auto done = run_epoch(phase, epoch, rows); !done) return done;
    }
    return {};
  }

  std::expected<void, SimError> run_epoch(std::size_t phase, std::size_t epoch,
                                          const std::vector<LoweredTileStep::Exchange>& rows) {
    const std::string where = fill("phase {} epoch {}", phase, epoch);
    std::vector<Send> sends;
    std::vector<Delivery> deliveries;
    // Sends by tile, so that a receive finds the candidates of its sender directly.
    std::unordered_map<std::uint16_t, std::vector<std::size_t>> sends_of;
    std::vector<std::pair<std::uint16_t, detail::DecodedReceive>> receives;
    for (std::uint16_t tile = 0; tile < rows.size(); ++tile) {
      if (!rows[tile].row) return fail(fill("{}: tile {} has no exchange program", where, tile));
      const std::uint16_t physical = *topology_.physical(tile);
      auto decoded = detail::decode_exchange_program(*rows[tile].row, physical);
      if (!decoded) return fail(fill("{}: malformed exchange program on tile {}: {}", where, tile, decoded.error()));
      for (const auto& send : decoded->sends) {
        sends_of[tile].push_back(sends.size());
        sends.push_back(Send{tile, physical, send, 0});
      }
      for (const auto& receive : decoded->receives) receives.emplace_back(tile, receive);
    }
    for (const auto& [tile, receive] : receives) {
      auto matched = match(where, tile, receive, sends, sends_of);
      if (!matched) return std::unexpected(matched.error());
      deliveries.push_back(Delivery{*matched, tile, receive});
    }
    for (const Send& send : sends) {
      if (send.receivers == 0) {
        return fail(fill("{}: the send of {} words from tile {} at cycle {} reaches no receiver", where,
                         send.send.words, send.tile, send.send.cycle));
      }
    }
    // Deliver in the order the data leaves its senders, so that a relayed copy is received before
    // it is sent on.
    std::ranges::stable_sort(deliveries, [&](const Delivery& a, const Delivery& b) {
      return sends[a.send].send.cycle < sends[b.send].send.cycle;
    });
    std::vector<std::byte> buffer;
    std::vector<std::optional<TensorId>> named(sends.size());
    std::vector<bool> counted(sends.size(), false);
    for (const Delivery& delivery : deliveries) {
      Send& send = sends[delivery.send];
      if (send.send.words > TILE_SRAM_LIMIT / 4) {
        return fail(fill("{}: the send of {} words from tile {} is larger than a tile's SRAM", where, send.send.words,
                         send.tile));
      }
      const std::uint32_t bytes = 4 * send.send.words;
      buffer.resize(bytes);
      if (auto read = machine_.read(send.tile, send.send.address, buffer); !read) {
        return fail(fill("{}: send from tile {}: {}", where, send.tile, read.error().message));
      }
      if (!counted[delivery.send]) {
        counted[delivery.send] = true;
        named[delivery.send] = allocations_.sent_tensor(send.tile, send.send.address, send.send.address + bytes, phase);
        check_send(send, bytes, named[delivery.send], phase);
        ++report_.sends;
      }
      const std::uint32_t address = delivery.receive.address;
      if (address + std::uint64_t{bytes} > exchange::EXCHANGE_WINDOW_LIMIT) {
        return fail(fill("{}: {} bytes received at 0x{} on tile {} pass the end of the exchange window", where, bytes,
                         Hex{address}, delivery.tile));
      }
      // The received bytes hold the tensor whose staging buffer takes them (the sender may read
      // them under another name, such as the accumulator an output chunk views).
      const auto staged = allocations_.staged_tensor(delivery.tile, address, phase);
      const auto tensor = staged ? staged : named[delivery.send];
      const Writer writer{tensor.value_or(TensorId{std::numeric_limits<std::size_t>::max()}), phase};
      if (auto written = machine_.write(delivery.tile, address, buffer, writer); !written) {
        return fail(fill("{}: receive on tile {}: {}", where, delivery.tile, written.error().message));
      }
      report_.received_bytes += bytes;
    }
    return {};
  }

  std::expected<std::size_t, SimError> match(
      const std::string& where, std::uint16_t tile, const detail::DecodedReceive& receive, std::vector<Send>& sends,
      const std::unordered_map<std::uint16_t, std::vector<std::size_t>>& sends_of) const {
    const auto sender = logical_of(receive.source);
    if (!sender) {
      return fail(fill("{}: tile {} selects physical tile {}, which is not on the board", where, tile, receive.source));
    }
    const std::uint16_t physical = *topology_.physical(tile);
    const std::int32_t mux = exchange::time_to_mux(receive.source, physical);
    if (auto found = sends_of.find(*sender); found != sends_of.end()) {
      for (std::size_t index : found->second) {
        Send& send = sends[index];
        if (static_cast<std::int64_t>(send.send.cycle) + mux != static_cast<std::int64_t>(receive.arrival)) continue;
        if (send.send.words != receive.words) {
          return fail(fill("{}: tile {} sends {} words but tile {} receives {}", where, *sender, send.send.words, tile,
                           receive.words));
        }
        if (send.send.direction != 3 && send.send.direction != exchange::direction(receive.source, physical)) {
          return fail(fill("{}: the send from tile {} in direction {} cannot reach tile {}", where, *sender,
                           send.send.direction, tile));
        }
        ++send.receivers;
        return index;
      }
    }
    return fail(fill("{}: tile {} expects {} words from tile {} at cycle {} that no send of it delivers", where, tile,
                     receive.words, *sender, receive.arrival));
  }

  std::optional<std::uint16_t> logical_of(std::uint32_t physical) const {
    if (physical_to_logical_.empty()) {
      physical_to_logical_.assign(0x2000, std::numeric_limits<std::uint16_t>::max());
      for (std::size_t tile = 0; tile < topology_.tile_count(); ++tile) {
        physical_to_logical_[*topology_.physical(static_cast<std::uint16_t>(tile))] = static_cast<std::uint16_t>(tile);
      }
    }
    if (physical >= physical_to_logical_.size()) return std::nullopt;
    const std::uint16_t logical = physical_to_logical_[physical];
    if (logical >= programs_.size()) return std::nullopt;
    return logical;
  }

  void check_send(const Send& send, std::uint32_t bytes, std::optional<TensorId> tensor, std::size_t phase) {
    const std::uint32_t begin = send.send.address;
    if (!tensor) {
      report_.data_flow.push_back(DataFlowIssue{send.tile, phase, std::nullopt, begin, begin + bytes, std::nullopt});
      return;
    }
    check_read(send.tile, begin, bytes, *tensor, phase);
  }

  // Reports the bytes of [address, address + size) on `tile` that do not hold `tensor`'s live data
  // in `phase`. Bytes written by another tensor are accepted when `tensor` is live there and the
  // writer is a view of the same storage: live there now (an output chunk inside its accumulator),
  // a view with an empty lifetime that only names the storage for the command that wrote it, a
  // view that wrote while `tensor` was already live there (a head written into its columns of a
  // gathered row shard), or a view of storage that stayed live from the write through the read.
  void check_read(std::uint16_t tile, std::uint32_t address, std::uint32_t size, TensorId tensor, std::size_t phase) {
    const std::uint32_t end = address + size;
    std::optional<bool> reader_live;
    auto issues = machine_.check_read(tile, address, size, tensor, phase, [&](const Writer& writer) {
      if (!reader_live) reader_live = allocations_.live_in(tensor, tile, address, end, phase);
      if (!*reader_live) return false;
      if (allocations_.live_in(writer.tensor, tile, address, end, phase)) return true;
      if (allocations_.view_written_in(writer.tensor, tile, address, end, writer.phase)) return true;
      if (writer.phase == HOST_PHASE) return false;
      // A view that wrote into the reader's storage while the reader was already live there.
      if (allocations_.live_in(writer.tensor, tile, address, end, writer.phase) &&
          allocations_.live_in(tensor, tile, address, end, writer.phase)) {
        return true;
      }
      // Two views of one storage held from the write through the read (a row shard written
      // through one view of it and read through another).
      return allocations_.held_throughout(tile, address, end, writer.phase, phase);
    });
    report_.data_flow.insert(report_.data_flow.end(), issues.begin(), issues.end());
  }

  // ---------------------------------------------------------------------------------------------
  // Compute phases.

  std::expected<void, SimError> run_compute_phase(std::size_t phase) {
    for (std::size_t tile = 0; tile < programs_.size(); ++tile) {
      const auto& steps = programs_[tile].steps;
      std::size_t& cursor = cursors_[tile];
      if (cursor < steps.size()) {
        const LoweredTileStep step = steps[cursor];
        if (const auto* idle = step.idle(); idle && idle->phase == phase) {
          ++cursor;
          continue;
        }
      }
      for (; cursor < steps.size(); ++cursor) {
        const LoweredTileStep step = steps[cursor];  // holds the command while it runs
        const auto* compute = step.compute();
        if (!compute || !compute->command || compute->command->phase != phase) break;
        if (auto done = run_command(static_cast<std::uint16_t>(tile), *compute->command); !done) return done;
      }
    }
    return {};
  }

  std::expected<void, SimError> run_command(std::uint16_t tile, const LoweredComputeCommand& command) {
    const std::size_t phase = command.phase;
    const auto& operation = command.specialization->operation;
    auto operand = [&](TensorId tensor, std::uint32_t address) -> std::expected<detail::Operand, SimError> {
      const auto size = allocations_.operand_size(tensor, tile, address, phase);
      if (!size) {
        return fail(fill("kernel {} on tile {} in phase {}: tensor {} has no allocation at 0x{}", operation, tile,
                         phase, tensor.value, Hex{address}));
      }
      return detail::Operand{tensor, address, *size};
    };
    if (command.input_addresses.size() != command.inputs.size()) {
      return fail(fill("kernel {} on tile {} in phase {}: {} inputs but {} input addresses", operation, tile, phase,
                       command.inputs.size(), command.input_addresses.size()));
    }
    auto output = operand(command.output, command.output_address);
    if (!output) return std::unexpected(output.error());
    std::vector<detail::Operand> inputs;
    inputs.reserve(command.inputs.size());
    for (std::size_t i = 0; i < command.inputs.size(); ++i) {
      auto input = operand(command.inputs[i], command.input_addresses[i]);
      if (!input) return std::unexpected(input.error());
      inputs.push_back(*input);
    }
    detail::KernelContext context(
        machine_, command, tile, *output, std::move(inputs),
        [this, phase](std::uint16_t at, std::uint32_t address, std::uint32_t size, TensorId tensor) {
          check_read(at, address, size, tensor, phase);
        },
        [this, tile, phase](std::uint32_t address) -> std::optional<detail::Operand> {
          const Allocation* found = allocations_.starting_at(tile, address, phase);
          if (!found) return std::nullopt;
          return detail::Operand{found->tensor, found->address, found->size};
        });
    context.graph = graph_;
    context.schedule = &schedule_;
    if (auto done = detail::run_kernel(context); !done) return done;
    ++report_.commands;
    return {};
  }

  Machine& machine_;
  const Schedule& schedule_;
  std::span<const LoweredTileProgram> programs_;
  const exchange::Topology& topology_;
  const compiler::Graph* graph_;
  AllocationTable allocations_;
  std::vector<std::size_t> cursors_;
  mutable std::vector<std::uint16_t> physical_to_logical_;
  RunReport report_;
};

}  // namespace

std::expected<RunReport, SimError> run(Machine& machine, const Schedule& schedule,
                                       std::span<const LoweredTileProgram> programs, const exchange::Topology& topology,
                                       const compiler::Graph* graph) {
  return Runner(machine, schedule, programs, topology, graph).run();
}

std::expected<RunReport, SimError> simulate_graph(Machine& machine, const compiler::Graph& graph,
                                                  const Schedule& schedule, const exchange::Topology& topology) {
  auto programs = lower_tile_programs(schedule, topology);
  if (!programs) return fail(compiler::to_string(programs.error()));
  return run(machine, schedule, *programs, topology, &graph);
}

std::expected<RunReport, SimError> simulate(Machine& machine, const Schedule& schedule,
                                            const exchange::Topology& topology) {
  auto programs = lower_tile_programs(schedule, topology);
  if (!programs) return fail(compiler::to_string(programs.error()));
  return run(machine, schedule, *programs, topology);
}

std::ostream& operator<<(std::ostream& out, const RunReport& report) {
  out << report.commands << " commands, " << report.sends << " sends, " << report.received_bytes << " bytes received, "
      << report.data_flow.size() << " data-flow issues\n";
  for (const DataFlowIssue& issue : report.data_flow) out << "  " << issue << '\n';
  return out;
}

}  // namespace vek::sim
