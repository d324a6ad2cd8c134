#include "vek/compiler/tile_programs.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "exchange_lowering_each.hpp"
#include "overload.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/log/log.hpp"

namespace vek::compiler {
namespace {

// Appends one command's resolved addresses to `addresses`: the output's, then each input's in
// order. Checks the tile first, then the output, then the inputs in order.
std::expected<void, CompileError> resolve_addresses(const KernelCommand& command, std::size_t phase,
                                                    std::uint16_t tile_count, const AllocationIndex& index,
                                                    std::vector<std::uint32_t>& addresses) {
  if (command.tile >= tile_count) {
    return std::unexpected(
        CompileError::graph(fill("compute command tile {} exceeds tile count {}", command.tile, tile_count)));
  }
  VEK_ASSIGN_OR_RETURN(auto output_address, index.home_address(command.output, command.tile));
  addresses.push_back(output_address);
  for (TensorId input : command.inputs) {
    VEK_ASSIGN_OR_RETURN(auto address, index.compute_input_address(input, command.tile, phase));
    addresses.push_back(address);
  }
  return {};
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

}  // namespace

// Everything the programs of one lowering share; each tile's steps are read from it.
struct detail::LoweredProgramTable {
  // A stretch every program passes through: one epoch of an exchange phase, or a compute phase.
  struct Segment {
    std::size_t phase = 0;
    std::size_t epoch = 0;  // of an exchange phase
    OpId op;                // of a compute phase
    bool compute = false;
    std::size_t entry = 0;  // into `epochs`, or into `computes`
  };
  // A compute phase's commands, shared with the schedule, their resolved addresses, and which of
  // them each tile runs. A lowered command is built from these when a step is read.
  struct ComputeSegment {
    std::shared_ptr<const std::vector<KernelCommand>> commands;
    std::vector<std::uint32_t> addresses;       // per command, the output's and then the inputs'
    std::vector<std::uint32_t> address_starts;  // per command, its first entry in `addresses`; one more at the end
    std::vector<std::uint16_t> tiles;           // the tiles with commands, ascending
    std::vector<std::uint32_t> starts;   // per tile in `tiles`, its first entry in `by_tile`; one more at the end
    std::vector<std::uint32_t> by_tile;  // command indices grouped by tile, in command order
  };
  // A compute segment in which a tile runs more than one command, which moves the tile's later
  // steps back; `extra_before` counts the steps earlier such segments added.
  struct Multiple {
    std::size_t segment = 0;
    std::size_t count = 0;
    std::size_t extra_before = 0;
    [[nodiscard]] std::size_t first_step() const { return segment + extra_before; }
  };

  std::vector<Segment> segments;
  std::vector<EpochRows> epochs;
  std::vector<ComputeSegment> computes;
  std::vector<std::vector<Multiple>> multiples;  // per tile, in segment order
  SharedExchangeRow inactive;

  [[nodiscard]] std::size_t step_count(std::uint16_t tile) const {
    const std::vector<Multiple>& tile_multiples = multiples[tile];
    if (tile_multiples.empty()) return segments.size();
    const Multiple& last = tile_multiples.back();
    return segments.size() + last.extra_before + last.count - 1;
  }

  [[nodiscard]] LoweredTileStep step(std::uint16_t tile, std::size_t index) const {
    // The last segment with several commands on the tile that starts at or before `index`.
    const std::vector<Multiple>& tile_multiples = multiples[tile];
    const auto after = std::ranges::upper_bound(tile_multiples, index, {}, &Multiple::first_step);
    if (after == tile_multiples.begin()) return step_in(tile, index, 0);
    const Multiple& multiple = *std::prev(after);
    const std::size_t first = multiple.first_step();
    if (index < first + multiple.count) return step_in(tile, multiple.segment, index - first);
    return step_in(tile, multiple.segment + 1 + (index - first - multiple.count), 0);
  }

 private:
  // The `offset`-th step of `tile` in one segment.
  [[nodiscard]] LoweredTileStep step_in(std::uint16_t tile, std::size_t segment_index, std::size_t offset) const {
    const Segment& segment = segments[segment_index];
    if (!segment.compute) {
      const EpochRows& rows = epochs[segment.entry];
      const auto row = std::ranges::lower_bound(rows, tile, {}, &EpochRows::value_type::first);
      const bool has_row = row != rows.end() && row->first == tile;
      return LoweredTileStep::Exchange{segment.phase, segment.epoch, has_row ? row->second : inactive};
    }
    const ComputeSegment& compute = computes[segment.entry];
    const auto found = std::ranges::lower_bound(compute.tiles, tile);
    if (found == compute.tiles.end() || *found != tile) return LoweredTileStep::IdleCompute{segment.op, segment.phase};
    const auto position = static_cast<std::size_t>(found - compute.tiles.begin());
    const std::uint32_t command = compute.by_tile[compute.starts[position] + offset];
    return LoweredTileStep::Compute{lowered_command(segment, compute, command)};
  }

  [[nodiscard]] static std::shared_ptr<const LoweredComputeCommand> lowered_command(const Segment& segment,
                                                                                    const ComputeSegment& compute,
                                                                                    std::uint32_t index) {
    const KernelCommand& command = (*compute.commands)[index];
    const std::uint32_t* addresses = compute.addresses.data() + compute.address_starts[index];
    const std::uint32_t* end = compute.addresses.data() + compute.address_starts[index + 1];
    return std::make_shared<const LoweredComputeCommand>(
        LoweredComputeCommand{segment.op, segment.phase, command.output, command.inputs, addresses[0],
                              decltype(LoweredComputeCommand::input_addresses)(addresses + 1, end), command.arguments,
                              command.specialization, command.metadata});
  }
};

namespace {

using ProgramTable = detail::LoweredProgramTable;

// Resolves a compute phase's addresses, in command order, and groups its commands by tile.
std::expected<ProgramTable::ComputeSegment, CompileError> lower_compute_phase(const Phase::Compute& compute,
                                                                              std::size_t phase,
                                                                              std::uint16_t tile_count,
                                                                              const AllocationIndex& index) {
  // Commands look their tensors up at random places of a large index; asking for a later
  // command's entries early overlaps the waits.
  constexpr std::size_t LOOKAHEAD = 8;
  const auto prefetch = [&](const KernelCommand& command) {
    index.prefetch(command.output, command.tile);
    for (TensorId input : command.inputs) index.prefetch(input, command.tile);
  };
  ProgramTable::ComputeSegment segment;
  const std::vector<KernelCommand>& commands = compute.commands;
  std::size_t address_count = 0;
  for (const KernelCommand& command : commands) address_count += 1 + command.inputs.size();
  segment.addresses.reserve(address_count);
  segment.address_starts.reserve(commands.size() + 1);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i + LOOKAHEAD < commands.size()) prefetch(commands[i + LOOKAHEAD]);
    segment.address_starts.push_back(static_cast<std::uint32_t>(segment.addresses.size()));
    VEK_RETURN_IF_ERROR(resolve_addresses(commands[i], phase, tile_count, index, segment.addresses));
  }
  segment.address_starts.push_back(static_cast<std::uint32_t>(segment.addresses.size()));

  // (tile, command index) pairs in order: within a tile, the commands keep their order.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> by_tile(commands.size());
  for (std::size_t i = 0; i < by_tile.size(); ++i) by_tile[i] = {commands[i].tile, static_cast<std::uint32_t>(i)};
  std::ranges::sort(by_tile);
  segment.by_tile.reserve(by_tile.size());
  for (std::size_t k = 0; k < by_tile.size(); ++k) {
    if (k == 0 || by_tile[k].first != by_tile[k - 1].first) {
      segment.tiles.push_back(by_tile[k].first);
      segment.starts.push_back(static_cast<std::uint32_t>(k));
    }
    segment.by_tile.push_back(by_tile[k].second);
  }
  segment.starts.push_back(static_cast<std::uint32_t>(by_tile.size()));
  segment.commands = compute.commands.storage();
  return segment;
}

// Records, for each tile that runs more than one command of the segment, the steps it adds.
void note_multiples(ProgramTable& table, const ProgramTable::ComputeSegment& compute, std::size_t segment,
                    std::vector<std::size_t>& extra_steps) {
  for (std::size_t k = 0; k < compute.tiles.size(); ++k) {
    const std::size_t count = compute.starts[k + 1] - compute.starts[k];
    if (count < 2) continue;
    const std::uint16_t tile = compute.tiles[k];
    table.multiples[tile].push_back({segment, count, extra_steps[tile]});
    extra_steps[tile] += count - 1;
  }
}

// The programs of every tile, given the rows of every exchange phase in phase order.
std::expected<std::vector<LoweredTileProgram>, CompileError> build_programs(const Schedule& schedule,
                                                                            std::vector<ExchangeRows> exchange_rows,
                                                                            const AllocationIndex& index) {
  progress::begun("lower_tile_programs", schedule);
  auto table = std::make_shared<ProgramTable>();
  table->inactive =
      std::make_shared<const std::vector<std::uint32_t>>(INACTIVE_EXCHANGE_ROW.begin(), INACTIVE_EXCHANGE_ROW.end());
  table->multiples.resize(schedule.tile_count);
  std::vector<std::size_t> extra_steps(schedule.tile_count, 0);

  // The rows come in phase order, one entry per exchange phase.
  auto next_exchange = exchange_rows.begin();
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    if (const auto* compute = schedule.phases[phase].compute()) {
      VEK_ASSIGN_OR_RETURN(auto lowered, lower_compute_phase(*compute, phase, schedule.tile_count, index));
      note_multiples(*table, lowered, table->segments.size(), extra_steps);
      table->segments.push_back(
          {.phase = phase, .epoch = 0, .op = compute->op, .compute = true, .entry = table->computes.size()});
      table->computes.push_back(std::move(lowered));
      continue;
    }
    for (std::size_t epoch = 0; epoch < next_exchange->epochs.size(); ++epoch) {
      table->segments.push_back(
          {.phase = phase, .epoch = epoch, .op = OpId{}, .compute = false, .entry = table->epochs.size()});
      table->epochs.push_back(std::move(next_exchange->epochs[epoch]));
    }
    ++next_exchange;
  }
  std::vector<LoweredTileProgram> programs;
  programs.reserve(schedule.tile_count);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) programs.push_back({tile, {table, tile}});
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
  VEK_ASSIGN_OR_RETURN(auto distinct, marks.mark(exchange, lowered.phase));
  const std::size_t epochs_expected = exchange.transfers.empty() ? 0 : 1;
  if (lowered.epochs.size() != epochs_expected) {
    return mismatch(fill("phase {} has {} epochs for {} transfers", lowered.phase, lowered.epochs.size(),
                         exchange.transfers.size()));
  }
  if (lowered.epochs.empty()) return {};
  const auto& tile_rows = lowered.epochs.front().tile_rows;
  const bool same_tiles = tile_rows.size() == distinct && std::ranges::all_of(tile_rows, [&](const auto& row) {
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

std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(const Schedule& schedule,
                                                                                 const exchange::Topology& topology) {
  const AllocationIndex index(schedule.allocations);
  // Each lowered phase gives up its rows as soon as it is done, so the groups of all phases are
  // never held at once.
  std::vector<ExchangeRows> exchange_rows;
  auto lowered = lower_exchanges_each(schedule, topology, index,
                                      [&](LoweredExchangePhase&& phase) { exchange_rows.push_back(keep_rows(phase)); });
  if (!lowered) return std::unexpected(lowered.error());
  return build_programs(schedule, std::move(exchange_rows), index);
}

std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchanges, const exchange::Topology& topology) {
  // The check `lower_exchanges` makes first, so that both paths fail alike.
  if (topology.tile_count() < schedule.tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  VEK_RETURN_IF_ERROR(check_lowered_exchanges(schedule, exchanges));
  const AllocationIndex index(schedule.allocations);
  return build_programs(schedule, keep_all_rows(exchanges), index);
}

std::expected<LoweredSchedule, CompileError> lower(const Schedule& schedule, const exchange::Topology& topology) {
  const AllocationIndex index(schedule.allocations);
  VEK_ASSIGN_OR_RETURN(auto exchanges, lower_exchanges_with_index(schedule, topology, index));
  VEK_ASSIGN_OR_RETURN(auto programs, build_programs(schedule, keep_all_rows(exchanges), index));
  return LoweredSchedule{std::move(exchanges), std::move(programs)};
}

LoweredTileSteps::LoweredTileSteps(std::shared_ptr<const detail::LoweredProgramTable> table, std::uint16_t tile)
    : table_(std::move(table)), tile_(tile) {}

std::size_t LoweredTileSteps::size() const { return table_ ? table_->step_count(tile_) : own_.size(); }

LoweredTileStep LoweredTileSteps::operator[](std::size_t index) const {
  return table_ ? table_->step(tile_, index) : own_[index];
}

std::vector<LoweredTileStep>& LoweredTileSteps::edit() {
  if (table_) {
    own_ = to_vector();
    table_.reset();
  }
  return own_;
}

std::vector<LoweredTileStep> LoweredTileSteps::to_vector() const {
  if (!table_) return own_;
  std::vector<LoweredTileStep> steps;
  steps.reserve(size());
  for (const LoweredTileStep& step : *this) steps.push_back(step);
  return steps;
}

bool operator==(const LoweredTileSteps& a, const LoweredTileSteps& b) {
  if (a.table_ && a.table_ == b.table_ && a.tile_ == b.tile_) return true;
  if (a.size() != b.size()) return false;
  return std::ranges::equal(a, b);
}

std::size_t step_storage_bytes(const std::vector<LoweredTileProgram>& programs) {
  const auto vector_bytes = [](const auto& values) { return values.capacity() * sizeof(values[0]); };
  std::size_t bytes = 0;
  const detail::LoweredProgramTable* counted = nullptr;  // the programs of one lowering share one table
  for (const LoweredTileProgram& program : programs) {
    const auto* table = program.steps.table_.get();
    bytes += vector_bytes(program.steps.own_);
    if (table == nullptr || table == counted) continue;
    counted = table;
    bytes += vector_bytes(table->segments) + vector_bytes(table->epochs) + vector_bytes(table->computes) +
             vector_bytes(table->multiples);
    for (const auto& rows : table->epochs) bytes += vector_bytes(rows);
    for (const auto& compute : table->computes) {
      bytes += vector_bytes(compute.addresses) + vector_bytes(compute.address_starts) + vector_bytes(compute.tiles) +
               vector_bytes(compute.starts) + vector_bytes(compute.by_tile);
    }
    for (const auto& multiples : table->multiples) bytes += vector_bytes(multiples);
  }
  return bytes;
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
