// Tile program lowering: one straight program per tile of a schedule.
//
// Every tile 0..tile_count−1 gets a program that passes through the schedule's phases in order:
// per epoch of an exchange phase, the tile's exchange program or the shared inactive row; per
// compute phase, the tile's kernel commands with every input and output address resolved, or
// one idle step.
//
//   auto programs = schedule.lower_tile_programs(vek::exchange::Topology::k318());
//
// A caller who wants the lowered exchanges as well lowers both at once, or builds the programs
// from exchanges it already holds, so that nothing is lowered twice:
//
//   auto lowered = schedule.lower(topology);  // lowered->exchanges, lowered->tile_programs
//   auto programs = schedule.lower_tile_programs(*exchanges, topology);
//
// Log events (target "vek_compiler"): "step begun" and "step done" with step
// "lower_tile_programs" (info: phases, allocations), "lowered per-tile programs" (info: tiles).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "vek/compiler/exchange_lowering.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// A kernel command with its phase and resolved SRAM addresses. Its specialization and metadata
// share the schedule's storage, so lowering copies no text, yet the lowered command stays valid
// after the schedule is gone.
struct LoweredComputeCommand {
  OpId op;
  std::size_t phase = 0;
  TensorId output;
  CommandInputs inputs;
  std::uint32_t output_address = 0;
  InlineVector<std::uint32_t, 3> input_addresses;  // one per input, where the tile reads it in this phase
  CommandArguments arguments;
  SharedValue<SpecializationKey> specialization;
  SharedValue<KernelMetadata> metadata;
  friend bool operator==(const LoweredComputeCommand&, const LoweredComputeCommand&) = default;
};

// An exchange program shared, immutable, by every step that runs it.
using SharedExchangeRow = std::shared_ptr<const std::vector<std::uint32_t>>;

struct LoweredTileStep {
  struct Exchange {
    std::size_t phase = 0;
    std::size_t epoch = 0;
    SharedExchangeRow row;
    // Rows compare by their words, not by which instance holds them.
    friend bool operator==(const Exchange& a, const Exchange& b) {
      return a.phase == b.phase && a.epoch == b.epoch && (a.row == b.row || (a.row && b.row && *a.row == *b.row));
    }
  };
  // Holds its command on the heap, so that exchange and idle steps stay small.
  struct Compute {
    std::shared_ptr<const LoweredComputeCommand> command;
    friend bool operator==(const Compute& a, const Compute& b) {
      return a.command == b.command || (a.command && b.command && *a.command == *b.command);
    }
  };
  struct IdleCompute {
    OpId op;
    std::size_t phase = 0;
    friend bool operator==(const IdleCompute&, const IdleCompute&) = default;
  };

  std::variant<Exchange, Compute, IdleCompute> value;

  LoweredTileStep(Exchange step) : value(std::move(step)) {}
  LoweredTileStep(Compute step) : value(std::move(step)) {}
  LoweredTileStep(IdleCompute step) : value(step) {}

  [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(&value); }
  [[nodiscard]] const IdleCompute* idle() const { return std::get_if<IdleCompute>(&value); }

  friend bool operator==(const LoweredTileStep&, const LoweredTileStep&) = default;
};

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;
  friend bool operator==(const LoweredTileProgram&, const LoweredTileProgram&) = default;
};

// What `Schedule::lower` returns: the lowered exchange phases and the tile programs built from
// them.
struct LoweredSchedule {
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> tile_programs;
  friend bool operator==(const LoweredSchedule&, const LoweredSchedule&) = default;
};

std::ostream& operator<<(std::ostream& out, const LoweredComputeCommand& command);
std::ostream& operator<<(std::ostream& out, const LoweredTileStep& step);
std::ostream& operator<<(std::ostream& out, const LoweredTileProgram& program);
std::ostream& operator<<(std::ostream& out, const LoweredSchedule& lowered);

}  // namespace vek::compiler
