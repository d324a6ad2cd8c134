#include "vek/compiler/tile_programs.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "exchange_lowering_each.hpp"
#include "overload.hpp"
#include "progress.hpp"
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
  decltype(LoweredComputeCommand::input_addresses) input_addresses;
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

// The finished programs of one epoch in tile order, each in shared storage of its own.
using EpochRows = std::vector<std::pair<std::uint16_t, SharedExchangeRow>>;

// What the tile programs keep of a lowered exchange phase.
struct ExchangeRows {
  std::size_t phase = 0;
  std::vector<EpochRows> epochs;
};

// The storage of a lowered row, which the tile programs share with the lowered exchanges.
SharedExchangeRow shared_row(const SharedValue<std::vector<std::uint32_t>>& words) {
  if (words.storage()) return words.storage();
  return std::make_shared<const std::vector<std::uint32_t>>();  // an empty row holds no storage of its own
}

// What the tile programs keep of a lowered phase: its rows, shared. Its groups, which no tile
// program refers to, are not kept.
ExchangeRows keep_rows(const LoweredExchangePhase& lowered) {
  ExchangeRows rows{lowered.phase, {}};
  rows.epochs.reserve(lowered.epochs.size());
  for (const LoweredExchangeEpoch& epoch : lowered.epochs) {
    EpochRows& kept = rows.epochs.emplace_back();
    kept.reserve(epoch.tile_rows.size());
    for (const auto& [tile, words] : epoch.tile_rows) kept.emplace_back(tile, shared_row(words));
  }
  return rows;
}

// Appends one step per tile for every epoch of the lowered exchange phase.
void append_exchange_steps(std::vector<LoweredTileProgram>& programs, const ExchangeRows& rows,
                           const SharedExchangeRow& inactive) {
  for (std::size_t epoch = 0; epoch < rows.epochs.size(); ++epoch) {
    // Both the rows and the programs run in tile order, so one cursor finds every tile's row.
    auto next_row = rows.epochs[epoch].begin();
    const auto rows_end = rows.epochs[epoch].end();
    for (LoweredTileProgram& program : programs) {
      const bool has_row = next_row != rows_end && next_row->first == program.tile;
      program.steps.push_back(LoweredTileStep::Exchange{rows.phase, epoch, has_row ? next_row->second : inactive});
      if (has_row) ++next_row;
    }
  }
}

// Reserves every program's steps up front: one per epoch of each exchange phase, and per compute
// phase the tile's commands or one idle step. Commands on tiles outside the schedule are left to
// fail when they are lowered.
void reserve_steps(std::vector<LoweredTileProgram>& programs, const Schedule& schedule,
                   std::span<const ExchangeRows> exchange_rows) {
  std::size_t exchange_steps = 0;
  for (const ExchangeRows& rows : exchange_rows) exchange_steps += rows.epochs.size();
  std::vector<std::size_t> steps(programs.size(), exchange_steps);
  std::vector<std::size_t> commands_on(programs.size(), 0);
  for (const Phase& phase : schedule.phases) {
    const auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      if (command.tile < commands_on.size()) ++commands_on[command.tile];
    }
    for (std::size_t tile = 0; tile < programs.size(); ++tile) {
      steps[tile] += std::max<std::size_t>(commands_on[tile], 1);
      commands_on[tile] = 0;
    }
  }
  for (std::size_t tile = 0; tile < programs.size(); ++tile) programs[tile].steps.reserve(steps[tile]);
}

std::expected<void, CompileError> append_compute_steps(std::vector<LoweredTileProgram>& programs,
                                                       const Phase::Compute& compute, std::size_t phase,
                                                       std::uint16_t tile_count, const AllocationIndex& index) {
  std::vector<bool> active(programs.size(), false);
  // Commands look their tensors up at random places of a large index; asking for a later
  // command's entries early overlaps the waits.
  constexpr std::size_t LOOKAHEAD = 8;
  const auto prefetch = [&](const KernelCommand& command) {
    index.prefetch(command.output, command.tile);
    for (TensorId input : command.inputs) index.prefetch(input, command.tile);
  };
  // The phase's lowered commands share one block; each step holds the block through its command.
  auto lowered_commands = std::make_shared<std::vector<LoweredComputeCommand>>();
  lowered_commands->reserve(compute.commands.size());
  for (std::size_t i = 0; i < compute.commands.size(); ++i) {
    if (i + LOOKAHEAD < compute.commands.size()) prefetch(compute.commands[i + LOOKAHEAD]);
    const KernelCommand& command = compute.commands[i];
    auto lowered = lower_command(command, compute.op, phase, tile_count, index);
    if (!lowered) return std::unexpected(lowered.error());
    active[command.tile] = true;
    // Reserved above, so the block never moves and the steps' pointers stay valid.
    const LoweredComputeCommand& kept = lowered_commands->emplace_back(std::move(*lowered));
    programs[command.tile].steps.push_back(
        LoweredTileStep::Compute{std::shared_ptr<const LoweredComputeCommand>(lowered_commands, &kept)});
  }
  for (LoweredTileProgram& program : programs) {
    if (!active[program.tile]) program.steps.push_back(LoweredTileStep::IdleCompute{compute.op, phase});
  }
  return {};
}

// The programs of every tile, given the rows of every exchange phase in phase order.
std::expected<std::vector<LoweredTileProgram>, CompileError> build_programs(const Schedule& schedule,
                                                                            std::span<const ExchangeRows> exchange_rows,
                                                                            const AllocationIndex& index) {
  progress::begun("lower_tile_programs", schedule);
  const auto inactive =
      std::make_shared<const std::vector<std::uint32_t>>(INACTIVE_EXCHANGE_ROW.begin(), INACTIVE_EXCHANGE_ROW.end());
  std::vector<LoweredTileProgram> programs(schedule.tile_count);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) programs[tile].tile = tile;
  reserve_steps(programs, schedule, exchange_rows);

  // The rows come in phase order, one entry per exchange phase.
  auto next_exchange = exchange_rows.begin();
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    if (const auto* compute = schedule.phases[phase].compute()) {
      if (auto appended = append_compute_steps(programs, *compute, phase, schedule.tile_count, index); !appended) {
        return std::unexpected(appended.error());
      }
      continue;
    }
    append_exchange_steps(programs, *next_exchange, inactive);
    ++next_exchange;
  }
  log::info(log::COMPILER_TARGET, "lowered per-tile programs", {{"tiles", std::uint64_t{programs.size()}}});
  progress::done("lower_tile_programs", schedule);
  return programs;
}

// ---- exchanges lowered earlier ----

std::unexpected<CompileError> mismatch(const std::string& detail) {
  return std::unexpected(CompileError::graph("lowered exchanges do not match the schedule: " + detail));
}

// Marks the tiles an exchange phase's transfers name; a mark is the phase index plus one, so
// the marks of one phase need no clearing before the next.
class TileMarks {
 public:
  explicit TileMarks(std::uint16_t tile_count) : marks_(tile_count, 0) {}

  // Marks the phase's tiles and returns how many distinct ones there are, or fails for a tile
  // outside the schedule.
  std::expected<std::size_t, CompileError> mark(const Phase::Exchange& exchange, std::size_t phase) {
    std::size_t distinct = 0;
    for (const Transfer& transfer : exchange.transfers) {
      for (std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
        if (tile >= marks_.size()) {
          return std::unexpected(
              CompileError::graph(fill("exchange transfer tile {} exceeds tile count {}", tile, marks_.size())));
        }
        if (marks_[tile] == phase + 1) continue;
        marks_[tile] = phase + 1;
        ++distinct;
      }
    }
    return distinct;
  }

  [[nodiscard]] bool marked(std::uint16_t tile, std::size_t phase) const {
    return tile < marks_.size() && marks_[tile] == phase + 1;
  }

 private:
  std::vector<std::size_t> marks_;
};

// Whether an epoch's rows are for exactly the tiles that the phase's transfers name, which the
// exchange lowering gives every lowered phase.
std::expected<void, CompileError> check_epoch_tiles(const LoweredExchangePhase& lowered,
                                                    const Phase::Exchange& exchange, TileMarks& marks) {
  auto distinct = marks.mark(exchange, lowered.phase);
  if (!distinct) return std::unexpected(distinct.error());
  const std::size_t epochs_expected = exchange.transfers.empty() ? 0 : 1;
  if (lowered.epochs.size() != epochs_expected) {
    return mismatch(fill("phase {} has {} epochs for {} transfers", lowered.phase, lowered.epochs.size(),
                         exchange.transfers.size()));
  }
  if (lowered.epochs.empty()) return {};
  const auto& tile_rows = lowered.epochs.front().tile_rows;
  const bool same_tiles = tile_rows.size() == *distinct && std::ranges::all_of(tile_rows, [&](const auto& row) {
                            return marks.marked(row.first, lowered.phase);
                          });
  if (!same_tiles) return mismatch(fill("phase {} has rows for other tiles than its transfers", lowered.phase));
  return {};
}

// Whether `exchanges` can be the lowered exchanges of `schedule`: one lowered phase per exchange
// phase, in phase order, each with the epochs and tiles its transfers give. Linear in the
// transfers; the rows themselves are not re-derived.
std::expected<void, CompileError> check_lowered_exchanges(const Schedule& schedule,
                                                          const std::vector<LoweredExchangePhase>& exchanges) {
  const std::size_t exchange_phases = static_cast<std::size_t>(
      std::ranges::count_if(schedule.phases, [](const Phase& phase) { return phase.compute() == nullptr; }));
  if (exchanges.size() != exchange_phases) {
    return mismatch(fill("{} lowered phases for {} exchange phases", exchanges.size(), exchange_phases));
  }
  TileMarks marks(schedule.tile_count);
  auto next = exchanges.begin();
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const auto* exchange = schedule.phases[phase].exchange();
    if (exchange == nullptr) continue;
    if (next->phase != phase) {
      return mismatch(fill("lowered phase {} where exchange phase {} is", next->phase, phase));
    }
    if (auto tiles = check_epoch_tiles(*next, *exchange, marks); !tiles) return tiles;
    ++next;
  }
  return {};
}

std::vector<ExchangeRows> keep_all_rows(const std::vector<LoweredExchangePhase>& exchanges) {
  std::vector<ExchangeRows> rows;
  rows.reserve(exchanges.size());
  for (const LoweredExchangePhase& lowered : exchanges) rows.push_back(keep_rows(lowered));
  return rows;
}

}  // namespace

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
  const AllocationIndex index(allocations);
  // Each lowered phase gives up its rows as soon as it is done, so the groups of all phases are
  // never held at once.
  std::vector<ExchangeRows> exchange_rows;
  auto lowered = lower_exchanges_each(*this, topology, index,
                                      [&](LoweredExchangePhase&& phase) { exchange_rows.push_back(keep_rows(phase)); });
  if (!lowered) return std::unexpected(lowered.error());
  return build_programs(*this, exchange_rows, index);
}

std::expected<std::vector<LoweredTileProgram>, CompileError> Schedule::lower_tile_programs(
    const std::vector<LoweredExchangePhase>& exchanges, const exchange::Topology& topology) const {
  // The check `lower_exchanges` makes first, so that both paths fail alike.
  if (topology.tile_count() < tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  if (auto matched = check_lowered_exchanges(*this, exchanges); !matched) return std::unexpected(matched.error());
  const AllocationIndex index(allocations);
  return build_programs(*this, keep_all_rows(exchanges), index);
}

std::expected<LoweredSchedule, CompileError> Schedule::lower(const exchange::Topology& topology) const {
  const AllocationIndex index(allocations);
  auto exchanges = lower_exchanges_with_index(*this, topology, index);
  if (!exchanges) return std::unexpected(exchanges.error());
  auto programs = build_programs(*this, keep_all_rows(*exchanges), index);
  if (!programs) return std::unexpected(programs.error());
  return LoweredSchedule{std::move(*exchanges), std::move(*programs)};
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
                   out << "Exchange { phase: " << e.phase << ", epoch: " << e.epoch
                       << ", row: " << (e.row ? e.row->size() : 0) << " words }";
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

std::ostream& operator<<(std::ostream& out, const LoweredSchedule& lowered) {
  return out << "LoweredSchedule { exchanges: " << lowered.exchanges.size()
             << " phases, tile_programs: " << lowered.tile_programs.size() << " }";
}

}  // namespace vek::compiler
