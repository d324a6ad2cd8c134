// The timeline trace: a schedule's phases and each tile's work as a trace-event JSON document,
// which Perfetto (ui.perfetto.dev, "Open trace file") and chrome://tracing open.
//
// Process 1, "schedule", has one track of phases; process 2, "tiles", one track per tile that
// takes part in any phase. Each exchange phase lasts its epoch's estimated cycles from the
// lowering (`LoweredExchangePhase::cost`) and carries its launches, groups, slots and payload
// words; each tile sending or receiving in it shows the epoch on its track. Each compute phase
// lasts as long as its busiest tile, whose kernel commands run one after another.
//
// Compute phases carry no cost in the schedule, so their cycles are an estimate from
// `ComputeCostModel` and are labelled so in the trace: every command costs `launch_cycles` plus
// the larger of its streaming time (the bytes of the allocations it reads and writes, each
// counted once, at `bytes_per_cycle`) and, for a matrix-product kernel (its operation name
// starts with one of `matrix_operations`), its multiply-accumulates at
// `multiply_accumulates_per_cycle`. The multiply-accumulates are m × k × n from a shape of three
// entries when the planner kept shapes, otherwise √(a · b · c) for operands and result of a, b
// and c two-byte elements. Times are microseconds at `clock_mhz` (default 1000 MHz, so a cycle
// is a nanosecond).
//
//   auto lowered = lower_exchanges(schedule, vek::exchange::Topology::k318());
//   std::ofstream file("layer.trace.json");
//   if (auto written = vek::report::write_trace(file, schedule, *lowered, {}); !written) ...
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/exchange_lowering.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/report/tensor_table.hpp"

namespace vek::report {

struct ComputeCostModel {
  std::uint64_t launch_cycles = 100;
  double bytes_per_cycle = 16;
  double multiply_accumulates_per_cycle = 64;
  std::vector<std::string> matrix_operations = {"gemm_", "attention_qk", "attention_pv", "matmul"};
};

struct TraceOptions {
  double clock_mhz = 1000;
  ComputeCostModel compute;
  std::vector<ScheduleStep> steps;  // named in each phase's arguments when given
  std::string title = "vek schedule";
};

// The estimated cycles of `command` in compute phase `phase` under `model`, with its operands
// resolved as lowering resolves them (an operand with no allocation counts no bytes).
[[nodiscard]] std::uint64_t estimate_command_cycles(const compiler::KernelCommand& command, std::size_t phase,
                                                    const compiler::AllocationIndex& index,
                                                    const ComputeCostModel& model);

// Writes the trace of `schedule` with its lowered exchanges. Fails with `Graph` "trace needs the
// schedule's lowered exchanges: {}" when `exchanges` does not hold one lowered phase per
// exchange phase in phase order, or "trace clock rate must be positive" (nothing is written
// then). Stream errors are left on the stream.
[[nodiscard]] std::expected<void, compiler::CompileError> write_trace(
    std::ostream& out, const compiler::Schedule& schedule, std::span<const compiler::LoweredExchangePhase> exchanges,
    const TraceOptions& options = {});

}  // namespace vek::report
