#include "run_state.hpp"

#include <optional>

namespace vek::sim::detail {

// Reports the bytes of [address, address + size) on `tile` that do not hold `tensor`'s live data
// in `phase`. Bytes written by another tensor are accepted when `tensor` is live there and the
// writer is a view of the same storage: live there now (an output chunk inside its accumulator),
// a view with an empty lifetime that only names the storage for the command that wrote it, a
// view that wrote while `tensor` was already live there (a head written into its columns of a
// gathered row shard), or a view of storage that stayed live from the write through the read.
void check_read(RunState& state, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                compiler::TensorId tensor, std::size_t phase) {
  const std::uint32_t end = address + size;
  std::optional<bool> reader_live;
  auto issues = state.machine.check_read(tile, address, size, tensor, phase, [&](const Writer& writer) {
    if (!reader_live) reader_live = state.allocations.live_in(tensor, tile, address, end, phase);
    if (!*reader_live) return false;
    if (state.allocations.live_in(writer.tensor, tile, address, end, phase)) return true;
    if (state.allocations.view_written_in(writer.tensor, tile, address, end, writer.phase)) return true;
    if (writer.phase == HOST_PHASE) return false;
    // A view that wrote into the reader's storage while the reader was already live there.
    if (state.allocations.live_in(writer.tensor, tile, address, end, writer.phase) &&
        state.allocations.live_in(tensor, tile, address, end, writer.phase)) {
      return true;
    }
    // Two views of one storage held from the write through the read (a row shard written
    // through one view of it and read through another).
    return state.allocations.held_throughout(tile, address, end, writer.phase, phase);
  });
  state.report.data_flow.insert(state.report.data_flow.end(), issues.begin(), issues.end());
}

}  // namespace vek::sim::detail
