#include "vek/compiler/tile_programs.hpp"

#include "overload.hpp"
#include "text.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/log/log.hpp"

namespace vek::compiler {
namespace {

// Resolves one command's addresses: the tile check, then the output, then the inputs in order.
std::expected<LoweredComputeCommand, CompileError> lower_command(const KernelCommand& command, OpId op,
                                                                 std::size_t phase, std::uint16_t tile_count,
                                                                 const AllocationIndex& index) {
  if (command.tile >= tile_count) {
    return std::unexpected(
        CompileError::graph(fill("compute command tile {} exceeds tile count {}", command.tile, tile_count)));
  }
  auto output_address = index.home_address(command.output, command.tile);
  if (!output_address) return std::unexpected(output_address.error());
  std::vector<std::uint32_t> input_addresses;
  input_addresses.reserve(command.inputs.size());
  for (TensorId input : command.inputs) {
    auto address = index.compute_input_address(input, command.tile, phase);
    if (!address) return std::unexpected(address.error());
    input_addresses.push_back(*address);
  }
  return LoweredComputeCommand{op,
                               phase,
                               command.output,
                               command.inputs,
                               *output_address,
                               std::move(input_addresses),
                               command.arguments,
                               command.specialization,
                               command.metadata};
}

// Appends one step per tile for every epoch of the lowered exchange phase.
void append_exchange_steps(std::vector<LoweredTileProgram>& programs, const LoweredExchangePhase& lowered,
                           const SharedExchangeRow& inactive) {
  for (std::size_t epoch = 0; epoch < lowered.epochs.size(); ++epoch) {
    const auto& tile_rows = lowered.epochs[epoch].tile_rows;
    for (LoweredTileProgram& program : programs) {
      const auto found = tile_rows.find(program.tile);
      SharedExchangeRow row =
          found == tile_rows.end() ? inactive : std::make_shared<const std::vector<std::uint32_t>>(found->second);
      program.steps.push_back(LoweredTileStep::Exchange{lowered.phase, epoch, std::move(row)});
    }
  }
}

std::expected<void, CompileError> append_compute_steps(std::vector<LoweredTileProgram>& programs,
                                                       const Phase::Compute& compute, std::size_t phase,
                                                       std::uint16_t tile_count, const AllocationIndex& index) {
  std::vector<bool> active(programs.size(), false);
  for (const KernelCommand& command : compute.commands) {
    auto lowered = lower_command(command, compute.op, phase, tile_count, index);
    if (!lowered) return std::unexpected(lowered.error());
    active[command.tile] = true;
    programs[command.tile].steps.push_back(
        LoweredTileStep::Compute{std::make_shared<const LoweredComputeCommand>(std::move(*lowered))});
  }
  for (LoweredTileProgram& program : programs) {
    if (!active[program.tile]) program.steps.push_back(LoweredTileStep::IdleCompute{compute.op, phase});
  }
  return {};
}

}  // namespace

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
  const AllocationIndex index(allocations);
  auto lowered_exchanges = lower_exchanges_with_index(*this, topology, index);
  if (!lowered_exchanges) return std::unexpected(lowered_exchanges.error());

  const auto inactive =
      std::make_shared<const std::vector<std::uint32_t>>(INACTIVE_EXCHANGE_ROW.begin(), INACTIVE_EXCHANGE_ROW.end());
  std::vector<LoweredTileProgram> programs(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) programs[tile].tile = tile;

  // Lowered exchange phases come in phase order, one per exchange phase.
  auto next_exchange = lowered_exchanges->begin();
  for (std::size_t phase = 0; phase < phases.size(); ++phase) {
    if (const auto* compute = phases[phase].compute()) {
      if (auto appended = append_compute_steps(programs, *compute, phase, tile_count, index); !appended) {
        return std::unexpected(appended.error());
      }
      continue;
    }
    append_exchange_steps(programs, *next_exchange, inactive);
    ++next_exchange;
  }
  log::info(log::COMPILER_TARGET, "lowered per-tile programs", {{"tiles", std::uint64_t{programs.size()}}});
  return programs;
}

std::ostream& operator<<(std::ostream& out, const LoweredComputeCommand& command) {
  out << "LoweredComputeCommand { op: " << command.op.value << ", phase: " << command.phase
      << ", output: " << command.output.value << " at 0x" << Hex{command.output_address} << ", inputs: [";
  for (std::size_t i = 0; i < command.inputs.size(); ++i) {
    out << (i == 0 ? "" : ", ") << command.inputs[i].value << " at 0x" << Hex{command.input_addresses[i]};
  }
  return out << "], arguments: " << Bracketed{command.arguments} << ", specialization: " << command.specialization
             << " }";
}

std::ostream& operator<<(std::ostream& out, const LoweredTileStep& step) {
  std::visit(Overload{
                 [&](const LoweredTileStep::Exchange& e) {
                   out << "Exchange { phase: " << e.phase << ", epoch: " << e.epoch << ", row: "
                       << (e.row ? e.row->size() : 0) << " words }";
                 },
                 [&](const LoweredTileStep::Compute& c) {
                   out << "Compute { ";
                   if (c.command) out << *c.command;
                   out << " }";
                 },
                 [&](const LoweredTileStep::IdleCompute& i) {
                   out << "IdleCompute { op: " << i.op.value << ", phase: " << i.phase << " }";
                 },
             },
             step.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const LoweredTileProgram& program) {
  out << "LoweredTileProgram { tile: " << program.tile << ", steps: [";
  for (const LoweredTileStep& step : program.steps) out << "\n  " << step;
  return out << "] }";
}

}  // namespace vek::compiler
