/*
 * Provides the tail that subcommands share once they hold a schedule. `check_lower_and_report`
 * runs the checker, lowers the exchanges on the k318 topology, and builds the tile programs from
 * those lowered exchanges. When asked, it writes JSON and views, then prints a summary and the
 * time of each stage and, with --simulate, runs the simulation. Each stage is announced on the
 * `Progress` first, and the progress line is cleared before any error message or the summary is
 * printed. The file also registers the output flags and validates them before planning starts; the
 * count helpers turn a schedule and its lowering into the totals the summary prints.
 */
#include "report.hpp"
#include "simulation.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "figures.hpp"
#include "sram_summary.hpp"
#include "vek/exchange.hpp"
#include "vek/report/schedule_json.hpp"

namespace vek::driver {
namespace {

using namespace compiler;

// Counts split by phase kind and by allocation kind, for the summary.
struct ScheduleTotals {
  std::size_t compute_phases = 0;
  std::size_t exchange_phases = 0;
  std::size_t transfers = 0;
  std::size_t commands = 0;
  std::size_t home_allocations = 0;
  std::size_t staging_allocations = 0;
};

// A phase that is not an exchange is treated as compute, and its `compute()` is dereferenced
// without a check.
ScheduleTotals count_schedule(const Schedule& schedule) {
  ScheduleTotals totals;
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Exchange* exchange = phase.exchange()) {
      ++totals.exchange_phases;
      totals.transfers += exchange->transfers.size();
      continue;
    }
    ++totals.compute_phases;
    totals.commands += phase.compute()->commands.size();
  }
  for (const Allocation& allocation : schedule.allocations) {
    // The conditional yields a reference to one of the two counters, and that counter is
    // incremented.
    ++(allocation.kind.is_home() ? totals.home_allocations : totals.staging_allocations);
  }
  return totals;
}

struct LoweringTotals {
  std::size_t epochs = 0;
  std::size_t groups = 0;
  std::size_t slots = 0;
  std::uint64_t launches = 0;
  std::uint64_t estimated_cycles = 0;
  std::uint64_t payload_words = 0;
};

// Epochs, groups and slots are summed over every epoch of every phase; launches, cycles and words
// come from each phase's cost.
LoweringTotals count_lowering(std::span<const LoweredExchangePhase> phases) {
  LoweringTotals totals;
  for (const LoweredExchangePhase& phase : phases) {
    totals.epochs += phase.epochs.size();
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      totals.groups += epoch.groups.size();
      totals.slots += epoch.slots;
    }
    totals.launches += phase.cost.launches;
    totals.estimated_cycles += phase.cost.estimated_cycles;
    totals.payload_words += phase.cost.payload_words;
  }
  return totals;
}

// The optional stages stay empty unless they ran, so `print_times` lists only those rows.
struct StageTimes {
  double plan_ms = 0;
  double check_ms = 0;
  double lower_exchanges_ms = 0;
  double lower_programs_ms = 0;
  std::optional<double> json_ms;   // only when a JSON file was written
  std::optional<double> views_ms;  // only when a memory view or a trace was written
};

// Tiles with at least one allocation: those that hold data at some point of the schedule.
std::size_t tiles_holding_data(const Schedule& schedule) {
  // A tile is counted once however many allocations it holds; a tile index past `tile_count` is
  // skipped rather than counted.
  std::vector<bool> holds(schedule.tile_count, false);
  std::size_t count = 0;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile >= holds.size() || holds[allocation.tile]) continue;
    holds[allocation.tile] = true;
    ++count;
  }
  return count;
}

// Yields 0 when there are no programs.
std::size_t longest_program(std::span<const LoweredTileProgram> programs) {
  std::size_t longest = 0;
  for (const LoweredTileProgram& program : programs) longest = std::max(longest, program.steps.size());
  return longest;
}

void print_summary(std::ostream& out, const Schedule& schedule, std::span<const LoweredExchangePhase> lowered,
                   std::span<const LoweredTileProgram> programs, const OutputOptions& options,
                   const report::TensorTable& tensors) {
  const ScheduleTotals totals = count_schedule(schedule);
  const LoweringTotals lowering = count_lowering(lowered);
  // Cycles at `clock_mhz` million cycles a second: cycles / MHz microseconds.
  const double exchange_us = static_cast<double>(lowering.estimated_cycles) / options.clock_mhz;
  out << "schedule:\n"
      << "  tiles:            " << schedule.tile_count << " (" << tiles_holding_data(schedule) << " hold data)\n"
      << "  phases:           " << schedule.phases.size() << " (" << totals.compute_phases << " compute, "
      << totals.exchange_phases << " exchange)\n"
      << "  kernel commands:  " << totals.commands << "\n"
      << "  transfers:        " << totals.transfers << "\n"
      << "  allocations:      " << schedule.allocations.size() << " (" << totals.home_allocations << " home, "
      << totals.staging_allocations << " staging)\n";
  print_sram_peak(out, sram_usage(schedule));
  print_tensor_summary(out, tensors);
  // Payload words are shown as four bytes each.
  out << "lowered on k318:\n"
      << "  epochs:           " << lowering.epochs << " (" << counted(lowering.launches, "launch", "launches") << ")\n"
      << "  groups:           " << lowering.groups
      << " (sends: the transfers of the same bytes from one tile, merged)\n"
      << "  slots:            " << lowering.slots << " (rounds of groups that share no tile, one after another)\n"
      << "  exchange time:    " << fixed_point(exchange_us, 2) << " \u00b5s at " << options.clock_mhz << " MHz ("
      << lowering.estimated_cycles << " estimated cycles; --clock-mhz sets the rate)\n"
      << "  payload:          " << bytes(lowering.payload_words * 4) << " sent, each send counted once\n"
      << "  tile programs:    " << programs.size() << " (the longest has " << counted(longest_program(programs), "step")
      << ")\n";
}

void print_times(std::ostream& out, const StageTimes& times) {
  // The total adds the plan time passed in to the stages measured here; stages that did not run
  // add 0.
  const double total = times.plan_ms + times.check_ms + times.lower_exchanges_ms + times.lower_programs_ms +
                       times.json_ms.value_or(0) + times.views_ms.value_or(0);
  out << "time (ms):\n"
      << "  plan:             " << fixed_point(times.plan_ms, 2) << "\n"
      << "  check:            " << fixed_point(times.check_ms, 2) << "\n"
      << "  lower exchanges:  " << fixed_point(times.lower_exchanges_ms, 2) << "\n"
      << "  lower programs:   " << fixed_point(times.lower_programs_ms, 2) << "\n";
  if (times.json_ms) out << "  write JSON:       " << fixed_point(*times.json_ms, 2) << "\n";
  if (times.views_ms) out << "  write views:      " << fixed_point(*times.views_ms, 2) << "\n";
  out << "  total:            " << fixed_point(total, 2) << "\n";
}

// ": <system message>" for a set errno, nothing otherwise (streams do not always set it).
std::string reason(int error) { return error == 0 ? std::string() : std::string(": ") + std::strerror(error); }

// Writes the JSON file; returns a message naming the path when it cannot be opened or written.
std::expected<void, std::string> write_json_file(const std::string& path, std::string_view command,
                                                 const Schedule& schedule,
                                                 std::span<const LoweredExchangePhase> lowered,
                                                 std::span<const LoweredTileProgram> programs,
                                                 const report::TensorTable& tensors, std::ostream& out) {
  // "-" writes to the stream passed in, and only that stream's state decides success.
  if (path == "-") {
    report::write_schedule_json(out, command, schedule, lowered, programs, tensors);
    if (!out) return std::unexpected("writing the JSON to standard output failed");
    return {};
  }
  // Clearing errno keeps a value left by an earlier call out of the message.
  errno = 0;
  // `trunc` replaces any existing file.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return std::unexpected("cannot open '" + path + "' for writing" + reason(errno));
  report::write_schedule_json(file, command, schedule, lowered, programs, tensors);
  // Closing flushes the buffer, so a write failure that happens only during the flush is still
  // seen by the check below.
  file.close();
  if (!file) return std::unexpected("writing '" + path + "' failed, the file is incomplete" + reason(errno));
  return {};
}

}  // namespace

// Returns EXIT_FAILED, so callers can write `return report_error(...)`.
int report_error(std::ostream& err, std::string_view command, std::string_view message) {
  err << "vek-driver " << command << ": " << message << '\n';
  return EXIT_FAILED;
}

int report_error(std::ostream& err, std::string_view command, const CompileError& error) {
  return report_error(err, command, to_string(error));
}

void add_output_flags(CommandLine& line, OutputOptions& options) {
  // The upper bound passed to the --clock-mhz flag.
  constexpr std::uint64_t MAXIMUM_CLOCK_MHZ = 100000;
  line.group("output")
      .word("json", &options.json_path, "FILE",
            "write the schedule and the lowered tile programs as JSON to FILE (- for standard output)")
      .word("memory-view", &options.memory_view, "FILE.html",
            "write a page showing SRAM over time per tile (open it in a browser)")
      .word("trace", &options.trace, "FILE.json",
            "write a phase and exchange timeline in trace-event JSON (Perfetto, chrome://tracing)")
      .word("tile", &options.tile, "T", "the tile the memory view shows first (default: the peak tile)")
      .number("clock-mhz", &options.clock_mhz, "clock rate at which exchange and trace cycles are shown as time",
              "MHz", MAXIMUM_CLOCK_MHZ, 1)
      .flag("quiet", &options.quiet, "print no progress on standard error")
      .flag("verbose", &options.verbose, "print every progress event of the library on its own line")
      .flag("progress", &options.progress, "show progress even when standard error is not a terminal")
      .flag("simulate", &options.simulate,
            "run the lowered programs on the host simulator with deterministic inputs and compare with host maths");
}

std::optional<int> prepare_outputs(OutputOptions& options, std::string_view command, std::ostream& out,
                                   std::ostream& err) {
  // A usage problem exits with EXIT_USAGE and any other problem with EXIT_FAILED, before any
  // planning is spent.
  if (auto problem = check_outputs(options)) {
    err << "vek-driver " << command << ": " << problem->message << "\n";
    return problem->usage ? EXIT_USAGE : EXIT_FAILED;
  }
  // Reached only once the checks pass.
  send_json_to_standard_output(options, out, err);
  return std::nullopt;
}

ProgressMode progress_mode_for(const OutputOptions& options, const std::ostream& err) {
  // `err` is compared by address, so any stream other than `std::cerr` is treated as not a
  // terminal.
  return progress_mode(options, &err == &std::cerr && standard_error_is_terminal());
}

int check_lower_and_report(const Schedule& schedule, double plan_ms, const ReportRequest& request, Progress& progress,
                           std::ostream& out, std::ostream& err, const SimulationWorkload* simulation) {
  StageTimes times;
  times.plan_ms = plan_ms;
  // Clearing first keeps the error from being printed after a half-drawn progress line. Being
  // generic, the lambda picks the `report_error` overload for both `CompileError`s and string
  // messages.
  const auto fail = [&](const auto& error) {
    progress.clear();
    return report_error(err, request.command, error);
  };

  // The checker first: a schedule that breaks its own promises would make lowering fail with a
  // less precise message, or succeed on wrong addresses.
  progress.stage("check");
  const Stopwatch check_clock;
  const auto checked = check_schedule(schedule);
  times.check_ms = check_clock.milliseconds();
  if (!checked) return fail(checked.error());

  // The same topology serves both lowerings.
  const exchange::Topology k318 = exchange::Topology::k318();
  progress.stage("lower exchanges");
  const Stopwatch exchange_clock;
  auto lowered = lower_exchanges(schedule, k318);
  times.lower_exchanges_ms = exchange_clock.milliseconds();
  if (!lowered) return fail(lowered.error());

  // The programs are built from the exchanges just lowered, so nothing is lowered twice.
  progress.stage("lower programs");
  const Stopwatch programs_clock;
  // A failure here is reported only after the exchange time has been recorded.
  auto programs = lower_tile_programs(schedule, *lowered, k318);
  times.lower_programs_ms = programs_clock.milliseconds();
  if (!programs) return fail(programs.error());

  // With `--json -`, `out` already writes to the error stream (see send_json_to_standard_output).
  const OutputOptions& options = request.options;
  // Built once and shared by the JSON file and the summary.
  const report::TensorTable tensors = report::describe_tensors(schedule, request.steps);
  if (!options.json_path.empty()) {
    progress.stage("write JSON");
    const Stopwatch json_clock;
    // When `json_stream` is set, the JSON for "-" goes there rather than to `out`.
    std::ostream& standard_output = options.json_stream ? *options.json_stream : out;
    auto written =
        write_json_file(options.json_path, request.command, schedule, *lowered, *programs, tensors, standard_output);
    times.json_ms = json_clock.milliseconds();
    if (!written) return fail(written.error());
  }
  // View messages are gathered here and printed after the summary, so they appear below it rather
  // than while progress is shown.
  std::ostringstream views_lines;
  if (!options.memory_view.empty() || !options.trace.empty()) {
    progress.stage("write views");
    const Stopwatch views_clock;
    auto views = write_views(options, request.command, schedule, *lowered,
                             {.steps = request.steps, .data_window = request.data_window}, views_lines);
    times.views_ms = views_clock.milliseconds();
    if (!views) return fail(views.error());
  }
  // Clears the progress line so the summary starts on a clean line.
  progress.clear();
  print_summary(out, schedule, *lowered, *programs, options, tensors);
  // "-" is excluded because that JSON went to a stream, not to a file.
  if (!options.json_path.empty() && options.json_path != "-") out << "JSON written to:    " << options.json_path << "\n";
  out << views_lines.str();
  print_times(out, times);
  if (!options.simulate) return 0;
  // The summary has already been printed, yet the command fails because no simulation was passed.
  if (!simulation) return report_error(err, request.command, "--simulate is not available for this command yet");
  return simulate_and_report(request.command, schedule, *programs, *simulation, out, err);
}

}  // namespace vek::driver
