// The compute runner: runs a compute phase's commands on every tile with the reference kernels,
// resolving each operand to the allocation it names and checking every read.
#include <optional>
#include <utility>
#include <vector>

#include "kernel_context.hpp"
#include "run_state.hpp"
#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::sim::detail {
namespace {

using compiler::Allocation;
using compiler::LoweredComputeCommand;
using compiler::LoweredTileStep;
using compiler::TensorId;

// Runs one compute phase on every tile. All progress lives in `state_.cursors`, so each tile's
// next phase resumes at the step where this one stopped.
class ComputeRunner {
 public:
  explicit ComputeRunner(RunState& state) : state_(state) {}

  std::expected<void, SimError> run(std::size_t phase) {
    for (std::size_t tile = 0; tile < state_.programs.size(); ++tile) {
      const auto& steps = state_.programs[tile].steps;
      std::size_t& cursor = state_.cursors[tile];
      // An idle step for this phase means the tile has no commands in it. The step is consumed and
      // the tile skipped, and it is not re-examined by the loop below.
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
        // Stops at the first step that is not a compute command of this phase, leaving the cursor
        // on it for the next phase's runner.
        if (!compute || !compute->command || compute->command->phase != phase) break;
        // A kernel failure returns at once, with the cursor on the failed command; earlier tiles'
        // outputs stay written in the machine.
        if (auto done = run_command(static_cast<std::uint16_t>(tile), *compute->command); !done) return done;
      }
    }
    return {};
  }

 private:
  std::expected<void, SimError> run_command(std::uint16_t tile, const LoweredComputeCommand& command) {
    const std::size_t phase = command.phase;
    const auto& operation = command.specialization->operation;
    // Resolves an operand's size from its allocation, preferring one live in this phase. With no
    // allocation of that tensor at that address, the command fails.
    auto operand = [&](TensorId tensor, std::uint32_t address) -> std::expected<Operand, SimError> {
      const auto size = state_.allocations.operand_size(tensor, tile, address, phase);
      if (!size) {
        return fail(fill("kernel {} on tile {} in phase {}: tensor {} has no allocation at 0x{}", operation, tile,
                         phase, tensor.value, Hex{address}));
      }
      return Operand{tensor, address, *size};
    };
    // Checked before the loop indexes `input_addresses` by input position.
    if (command.input_addresses.size() != command.inputs.size()) {
      return fail(fill("kernel {} on tile {} in phase {}: {} inputs but {} input addresses", operation, tile, phase,
                       command.inputs.size(), command.input_addresses.size()));
    }
    VEK_ASSIGN_OR_RETURN(auto output, operand(command.output, command.output_address));
    std::vector<Operand> inputs;
    inputs.reserve(command.inputs.size());
    for (std::size_t i = 0; i < command.inputs.size(); ++i) {
      VEK_ASSIGN_OR_RETURN(auto input, operand(command.inputs[i], command.input_addresses[i]));
      inputs.push_back(input);
    }
    // Each kernel read goes to `check_read` with this command's phase. The second callback lets a
    // kernel find the allocation live in this phase that starts at a given address on this tile.
    KernelContext context(
        state_.machine, command, tile, output, std::move(inputs),
        [this, phase](std::uint16_t at, std::uint32_t address, std::uint32_t size, TensorId tensor) {
          check_read(state_, at, address, size, tensor, phase);
        },
        [this, tile, phase](std::uint32_t address) -> std::optional<Operand> {
          const Allocation* found = state_.allocations.starting_at(tile, address, phase);
          if (!found) return std::nullopt;
          return Operand{found->tensor, found->address, found->size};
        });
    context.graph = state_.graph;
    context.schedule = &state_.schedule;
    if (auto done = run_kernel(context); !done) return done;
    // Only commands whose kernel succeeded are counted.
    ++state_.report.commands;
    return {};
  }

  RunState& state_;
};

}  // namespace

std::expected<void, SimError> run_compute_phase(RunState& state, std::size_t phase) {
  return ComputeRunner(state).run(phase);
}

}  // namespace vek::sim::detail
