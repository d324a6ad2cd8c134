// The exchange runner: runs an exchange phase from the encoded words of every tile's exchange
// program, not from the schedule's transfers. Each epoch's sends and receives are decoded, paired
// by timing and delivered in the order the data leaves its senders; every send is checked as a
// read of the tensor it names.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exchange_decode.hpp"
#include "run_state.hpp"
#include "text.hpp"
#include "vek/exchange/encoding.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::sim::detail {
namespace {

using compiler::LoweredTileStep;
using compiler::TensorId;

// Runs one exchange phase over the shared RunState. run gathers each tile's exchange steps by
// epoch, run_epoch decodes and pairs them, match ties each receive to one send, and check_send
// checks how each send's bytes read as a tensor.
class ExchangeRunner {
 public:
  explicit ExchangeRunner(RunState& state) : state_(state) {}

  // Moves each tile's cursor past its consecutive exchange steps of `phase` and stops at the first
  // step that is not one. Epochs then run in ascending order, because std::map keeps its keys
  // sorted.
  std::expected<void, SimError> run(std::size_t phase) {
    // Every program holds one step per epoch of the phase, in epoch order.
    std::map<std::size_t, std::vector<LoweredTileStep::Exchange>> epochs;
    for (std::size_t tile = 0; tile < state_.programs.size(); ++tile) {
      const auto& steps = state_.programs[tile].steps;
      // This is a reference into the run state, so the advance persists and a later phase starts
      // where this one stopped, even when this call fails partway through.
      std::size_t& cursor = state_.cursors[tile];
      for (; cursor < steps.size(); ++cursor) {
        const LoweredTileStep step = steps[cursor];  // built on reading: keep it while its parts are used
        const auto* exchange = step.exchange();
        if (!exchange || exchange->phase != phase) break;
        auto& rows = epochs[exchange->epoch];
        // Tiles are visited in order, so tile t must find exactly t rows already in the epoch. For
        // example, tile 2 with two steps for epoch 5 pushes the first one, making 3 rows, and the
        // second then fails here.
        if (rows.size() != tile) {
          return fail(fill("phase {} epoch {}: tile {} has no step or several steps", phase, exchange->epoch, tile));
        }
        rows.push_back(*exchange);
      }
    }
    for (const auto& [epoch, rows] : epochs) {
      // This catches tiles after the last one that gave a row; the per-tile check above only sees
      // gaps before a tile that takes part.
      if (rows.size() != state_.programs.size()) {
        return fail(
            fill("phase {} epoch {}: {} of {} tiles take part", phase, epoch, rows.size(), state_.programs.size()));
      }
      if (auto done = run_epoch(phase, epoch, rows); !done) return done;
    }
    return {};
  }

 private:
  // A decoded send tagged with the logical and physical tile that issues it. `receivers` counts
  // the receives that match pairs with it, and a send left at zero fails the epoch.
  struct Send {
    std::uint16_t tile = 0;
    std::uint16_t physical = 0;
    DecodedSend send;
    std::size_t receivers = 0;
  };
  struct Delivery {
    std::size_t send = 0;  // index into the epoch's sends
    std::uint16_t tile = 0;
    DecodedReceive receive;
  };

  // Works in three passes: decode every tile's program, pair each receive with one send, then copy
  // the data in send-cycle order. Every pairing error is found before any SRAM is read or written.
  std::expected<void, SimError> run_epoch(std::size_t phase, std::size_t epoch,
                                          const std::vector<LoweredTileStep::Exchange>& rows) {
    const std::string where = fill("phase {} epoch {}", phase, epoch);
    std::vector<Send> sends;
    std::vector<Delivery> deliveries;
    // Sends by tile, so that a receive finds the candidates of its sender directly.
    std::unordered_map<std::uint16_t, std::vector<std::size_t>> sends_of;
    std::vector<std::pair<std::uint16_t, DecodedReceive>> receives;
    for (std::uint16_t tile = 0; tile < rows.size(); ++tile) {
      if (!rows[tile].row) return fail(fill("{}: tile {} has no exchange program", where, tile));
      const std::uint16_t physical = *state_.topology.physical(tile);
      auto decoded = decode_exchange_program(*rows[tile].row, physical);
      if (!decoded) return fail(fill("{}: malformed exchange program on tile {}: {}", where, tile, decoded.error()));
      for (const auto& send : decoded->sends) {
        // The send's index is recorded before the push, so sends_of holds positions into the flat
        // `sends` vector.
        sends_of[tile].push_back(sends.size());
        sends.push_back(Send{tile, physical, send, 0});
      }
      for (const auto& receive : decoded->receives) receives.emplace_back(tile, receive);
    }
    // Receives are matched in tile order and then in decode order. Each one takes the first send
    // of its source whose timing fits.
    for (const auto& [tile, receive] : receives) {
      VEK_ASSIGN_OR_RETURN(auto matched, match(where, tile, receive, sends, sends_of));
      deliveries.push_back(Delivery{matched, tile, receive});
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
      // Because the sort is stable, deliveries of one send, and of sends leaving at the same
      // cycle, keep their tile order.
      return sends[a.send].send.cycle < sends[b.send].send.cycle;
    });
    std::vector<std::byte> buffer;
    // For each send, the tensor its bytes read as is looked up on its first delivery only.
    // `counted` marks that delivery, so a send with several receivers is checked and counted once.
    std::vector<std::optional<TensorId>> named(sends.size());
    std::vector<bool> counted(sends.size(), false);
    for (const Delivery& delivery : deliveries) {
      Send& send = sends[delivery.send];
      // Bounds the size before it becomes 4 * words bytes and the buffer is resized to it.
      if (send.send.words > TILE_SRAM_LIMIT / 4) {
        return fail(fill("{}: the send of {} words from tile {} is larger than a tile's SRAM", where, send.send.words,
                         send.tile));
      }
      const std::uint32_t bytes = 4 * send.send.words;
      buffer.resize(bytes);
      // The sender's SRAM is read anew for each delivery, after every earlier-cycle delivery has
      // been written, so a relay sends on the bytes it received.
      if (auto read = state_.machine.read(send.tile, send.send.address, buffer); !read) {
        return fail(fill("{}: send from tile {}: {}", where, send.tile, read.error().message));
      }
      if (!counted[delivery.send]) {
        counted[delivery.send] = true;
        named[delivery.send] =
            state_.allocations.sent_tensor(send.tile, send.send.address, send.send.address + bytes, phase);
        check_send(send, bytes, named[delivery.send], phase);
        ++state_.report.sends;
      }
      const std::uint32_t address = delivery.receive.address;
      // Widened to 64 bits so that address + bytes cannot wrap.
      if (address + std::uint64_t{bytes} > exchange::EXCHANGE_WINDOW_LIMIT) {
        return fail(fill("{}: {} bytes received at 0x{} on tile {} pass the end of the exchange window", where, bytes,
                         Hex{address}, delivery.tile));
      }
      // The received bytes hold the tensor whose staging buffer takes them (the sender may read
      // them under another name, such as the accumulator an output chunk views).
      const auto staged = state_.allocations.staged_tensor(delivery.tile, address, phase);
      const auto tensor = staged ? staged : named[delivery.send];
      // When neither lookup names a tensor, the writer carries the largest size_t as its tensor
      // id.
      const Writer writer{tensor.value_or(TensorId{std::numeric_limits<std::size_t>::max()}), phase};
      if (auto written = state_.machine.write(delivery.tile, address, buffer, writer); !written) {
        return fail(fill("{}: receive on tile {}: {}", where, delivery.tile, written.error().message));
      }
      state_.report.received_bytes += bytes;
    }
    return {};
  }

  // A send matches when it leaves time_to_mux cycles before the receive's arrival. For example, a
  // send at cycle 10 with a mux time of 7 matches an arrival at 17. Only the first timing match is
  // tried, and its length and direction must then agree; a mismatch fails instead of moving on to
  // another send.
  std::expected<std::size_t, SimError> match(
      const std::string& where, std::uint16_t tile, const DecodedReceive& receive, std::vector<Send>& sends,
      const std::unordered_map<std::uint16_t, std::vector<std::size_t>>& sends_of) const {
    const auto sender = logical_of(receive.source);
    if (!sender) {
      return fail(fill("{}: tile {} selects physical tile {}, which is not on the board", where, tile, receive.source));
    }
    const std::uint16_t physical = *state_.topology.physical(tile);
    const std::int32_t mux = exchange::time_to_mux(receive.source, physical);
    if (auto found = sends_of.find(*sender); found != sends_of.end()) {
      for (std::size_t index : found->second) {
        Send& send = sends[index];
        // Compared in signed 64 bits because the mux time is a signed 32-bit value.
        if (static_cast<std::int64_t>(send.send.cycle) + mux != static_cast<std::int64_t>(receive.arrival)) continue;
        if (send.send.words != receive.words) {
          return fail(fill("{}: tile {} sends {} words but tile {} receives {}", where, *sender, send.send.words, tile,
                           receive.words));
        }
        // Direction 3 passes for any receiver; any other direction must equal the one
        // exchange::direction gives for this source and receiver.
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

  // Builds the physical-to-logical table on first use in the shared run state, so later phases
  // reuse it. It has 0x2000 slots, matching the 0x1FFF mask xpic_source applies, and slots no tile
  // maps to hold the uint16 maximum.
  std::optional<std::uint16_t> logical_of(std::uint32_t physical) const {
    if (state_.physical_to_logical.empty()) {
      state_.physical_to_logical.assign(0x2000, std::numeric_limits<std::uint16_t>::max());
      for (std::size_t tile = 0; tile < state_.topology.tile_count(); ++tile) {
        state_.physical_to_logical[*state_.topology.physical(static_cast<std::uint16_t>(tile))] =
            static_cast<std::uint16_t>(tile);
      }
    }
    if (physical >= state_.physical_to_logical.size()) return std::nullopt;
    const std::uint16_t logical = state_.physical_to_logical[physical];
    // Rejects unmapped slots, whose value is the uint16 maximum, as well as tiles that have no
    // program.
    if (logical >= state_.programs.size()) return std::nullopt;
    return logical;
  }

  // A send whose bytes name no tensor is recorded as a data-flow issue with its byte range and no
  // tensor. Otherwise check_read judges the read against the named tensor.
  void check_send(const Send& send, std::uint32_t bytes, std::optional<TensorId> tensor, std::size_t phase) {
    const std::uint32_t begin = send.send.address;
    if (!tensor) {
      state_.report.data_flow.push_back(
          DataFlowIssue{send.tile, phase, std::nullopt, begin, begin + bytes, std::nullopt});
      return;
    }
    check_read(state_, send.tile, begin, bytes, *tensor, phase);
  }

  RunState& state_;
};

}  // namespace

// A new runner is built for each phase; all lasting state lives in RunState.
std::expected<void, SimError> run_exchange_phase(RunState& state, std::size_t phase) {
  return ExchangeRunner(state).run(phase);
}

}  // namespace vek::sim::detail
