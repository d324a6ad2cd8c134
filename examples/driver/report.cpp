#include "report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>

#include "schedule_json.hpp"
#include "sram_summary.hpp"
#include "vek/exchange.hpp"

namespace vek::driver {
namespace {

using namespace compiler;

// The number with `decimals` digits after the point, leaving the caller's stream settings alone.
std::string fixed_point(double value, int decimals) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

struct ScheduleTotals {
  std::size_t compute_phases = 0;
  std::size_t exchange_phases = 0;
  std::size_t transfers = 0;
  std::size_t commands = 0;
  std::size_t home_allocations = 0;
  std::size_t staging_allocations = 0;
};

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

struct StageTimes {
  double plan_ms = 0;
  double check_ms = 0;
  double lower_exchanges_ms = 0;
  double lower_programs_ms = 0;
  std::optional<double> json_ms;   // only when a JSON file was written
  std::optional<double> views_ms;  // only when a memory view or a trace was written
};

std::size_t longest_program(std::span<const LoweredTileProgram> programs) {
  std::size_t longest = 0;
  for (const LoweredTileProgram& program : programs) longest = std::max(longest, program.steps.size());
  return longest;
}

void print_summary(std::ostream& out, const Schedule& schedule, std::span<const LoweredExchangePhase> lowered,
                   std::span<const LoweredTileProgram> programs, const report::TensorTable& tensors) {
  const ScheduleTotals totals = count_schedule(schedule);
  const LoweringTotals lowering = count_lowering(lowered);
  out << "schedule:\n"
      << "  tiles:            " << schedule.tile_count << "\n"
      << "  phases:           " << schedule.phases.size() << " (" << totals.compute_phases << " compute, "
      << totals.exchange_phases << " exchange)\n"
      << "  kernel commands:  " << totals.commands << "\n"
      << "  transfers:        " << totals.transfers << "\n"
      << "  allocations:      " << schedule.allocations.size() << " (" << totals.home_allocations << " home, "
      << totals.staging_allocations << " staging)\n";
  print_sram_peak(out, sram_usage(schedule));
  print_tensor_summary(out, tensors);
  out << "lowered on k318:\n"
      << "  epochs:           " << lowering.epochs << " (" << lowering.launches << " launches)\n"
      << "  groups:           " << lowering.groups << "\n"
      << "  slots:            " << lowering.slots << "\n"
      << "  exchange cycles:  " << lowering.estimated_cycles << " (estimated)\n"
      << "  payload words:    " << lowering.payload_words << "\n"
      << "  tile programs:    " << programs.size() << " (the longest has " << longest_program(programs)
      << " steps)\n";
}

void print_times(std::ostream& out, const StageTimes& times) {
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
  if (path == "-") {
    write_schedule_json(out, command, schedule, lowered, programs, tensors);
    if (!out) return std::unexpected("writing the JSON to standard output failed");
    return {};
  }
  errno = 0;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return std::unexpected("cannot open '" + path + "' for writing" + reason(errno));
  write_schedule_json(file, command, schedule, lowered, programs, tensors);
  file.close();
  if (!file) return std::unexpected("writing '" + path + "' failed, the file is incomplete" + reason(errno));
  return {};
}

}  // namespace

int report_error(std::ostream& err, std::string_view command, std::string_view message) {
  err << "vek-driver " << command << ": " << message << '\n';
  return EXIT_FAILED;
}

int report_error(std::ostream& err, std::string_view command, const CompileError& error) {
  return report_error(err, command, to_string(error));
}

std::optional<int> parse_command_line(const CommandLine& line, std::span<const std::string_view> arguments,
                                      std::ostream& out, std::ostream& err) {
  std::vector<TextFlag> words(line.words.begin(), line.words.end());
  if (line.outputs != nullptr) {
    const auto outputs = output_flags(line.outputs);
    words.insert(words.end(), outputs.begin(), outputs.end());
  }
  if (wants_help(arguments)) {
    out << "usage: vek-driver " << line.command << " [flags]\n"
        << line.summary << "\n"
        << "flags:\n"
        << flags_help(line.numbers, words);
    return 0;
  }
  if (auto parsed = parse_flags(arguments, line.numbers, words); !parsed) {
    err << "vek-driver " << line.command << ": " << parsed.error() << "\n"
        << "run 'vek-driver " << line.command << " --help' for the flags\n";
    return EXIT_USAGE;
  }
  if (line.outputs == nullptr) return std::nullopt;
  if (auto problem = check_outputs(*line.outputs)) {
    err << "vek-driver " << line.command << ": " << problem->message << "\n";
    return problem->usage ? EXIT_USAGE : EXIT_FAILED;
  }
  send_json_to_standard_output(*line.outputs, out, err);
  return std::nullopt;
}

TextFlag json_flag(std::string* path) {
  return {"json", "write the schedule and the lowered tile programs as JSON to FILE", path, "FILE"};
}

int check_lower_and_report(const Schedule& schedule, double plan_ms, const ReportRequest& request,
                           std::ostream& out, std::ostream& err) {
  StageTimes times;
  times.plan_ms = plan_ms;

  // The checker first: a schedule that breaks its own promises would make lowering fail with a
  // less precise message, or succeed on wrong addresses.
  const Stopwatch check_clock;
  const auto checked = check_schedule(schedule);
  times.check_ms = check_clock.milliseconds();
  if (!checked) return report_error(err, request.command, checked.error());

  const exchange::Topology k318 = exchange::Topology::k318();
  const Stopwatch exchange_clock;
  auto lowered = schedule.lower_exchanges(k318);
  times.lower_exchanges_ms = exchange_clock.milliseconds();
  if (!lowered) return report_error(err, request.command, lowered.error());

  // The programs are built from the exchanges just lowered, so nothing is lowered twice.
  const Stopwatch programs_clock;
  auto programs = schedule.lower_tile_programs(*lowered, k318);
  times.lower_programs_ms = programs_clock.milliseconds();
  if (!programs) return report_error(err, request.command, programs.error());

  // With `--json -`, `out` already writes to the error stream (see send_json_to_standard_output).
  const std::string& json_path = request.outputs.json;
  std::ostream& summary = out;
  const report::TensorTable tensors = report::describe_tensors(schedule, request.steps);
  print_summary(summary, schedule, *lowered, *programs, tensors);
  if (!json_path.empty()) {
    const Stopwatch json_clock;
    std::ostream& standard_output = request.outputs.json_stream ? *request.outputs.json_stream : out;
    auto written =
        write_json_file(json_path, request.command, schedule, *lowered, *programs, tensors, standard_output);
    times.json_ms = json_clock.milliseconds();
    if (!written) return report_error(err, request.command, written.error());
    if (json_path != "-") summary << "JSON written to:    " << json_path << "\n";
  }
  if (!request.outputs.memory_view.empty() || !request.outputs.trace.empty()) {
    const Stopwatch views_clock;
    auto views = write_views(request.outputs, request.command, schedule, *lowered,
                             {.steps = request.steps, .data_window = request.data_window}, summary);
    times.views_ms = views_clock.milliseconds();
    if (!views) return report_error(err, request.command, views.error());
  }
  print_times(summary, times);
  return 0;
}

}  // namespace vek::driver
