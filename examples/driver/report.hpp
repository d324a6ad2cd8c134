// The stages every subcommand shares once it holds a schedule: check it, lower it on k318,
// print the summary and, when asked, write it as JSON.
//
//   Progress progress(err, "gemm", progress_mode_for(output, err));
//   progress.stage("plan");
//   Stopwatch plan_clock;
//   auto plan = compiler::plan_blocked_gemm(config);
//   const double plan_ms = plan_clock.milliseconds();
//   progress.clear();
//   if (!plan) return report_error(err, "gemm", plan.error());
//   return check_lower_and_report(plan->schedule, plan_ms, {"gemm", output}, progress, out, err);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "progress.hpp"
#include "simulation.hpp"
#include "vek/compiler.hpp"
#include "view_outputs.hpp"

namespace vek::driver {

// Time since construction, in milliseconds.
class Stopwatch {
 public:
  [[nodiscard]] double milliseconds() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};


// The output flags every subcommand takes, in an "output" group: --json, --memory-view, --trace,
// --tile, --clock-mhz, --quiet, --verbose and --progress.
void add_output_flags(CommandLine& line, OutputOptions& options);

// Checks the output flags right after the command line is read, before any planning: prints the
// problem and returns its exit status (2 for a bad --tile, 1 for a file that cannot be written),
// or returns nothing and, for `--json -`, points `out` at the error stream (see
// `send_json_to_standard_output`).
[[nodiscard]] std::optional<int> prepare_outputs(OutputOptions& options, std::string_view command,
                                                 std::ostream& out, std::ostream& err);

// The progress display the output flags ask for on `err`: in place when `err` is the process's
// standard error and that is a terminal.
[[nodiscard]] ProgressMode progress_mode_for(const OutputOptions& options, const std::ostream& err);

struct ReportRequest {
  std::string_view command;  // the subcommand's name, for messages and the JSON file
  OutputOptions options;
  std::vector<report::ScheduleStep> steps;  // the steps that built the schedule, when it was built in steps
  std::optional<compiler::MemoryArena> data_window;  // drawn in the memory view with the fixed windows
};

// Prints "vek-driver <command>: <error>" and returns EXIT_FAILED.
int report_error(std::ostream& err, std::string_view command, const compiler::CompileError& error);
int report_error(std::ostream& err, std::string_view command, std::string_view message);

// Checks the schedule, lowers it on k318 (exchanges once, then the tile programs), prints the
// summary with the time of each stage (planning took `plan_ms`) and writes the JSON file when
// requested, showing each stage on `progress`. Returns 0, or prints the first failure and returns
// EXIT_FAILED. With --simulate it then runs `simulation` (see simulation.hpp); a command that passes
// none has no simulation yet and fails with a message saying so.
[[nodiscard]] int check_lower_and_report(const compiler::Schedule& schedule, double plan_ms,
                                         const ReportRequest& request, Progress& progress, std::ostream& out,
                                         std::ostream& err, const SimulationWorkload* simulation = nullptr);

}  // namespace vek::driver
