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

#include "arguments.hpp"
#include "progress.hpp"
#include "vek/compiler.hpp"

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

// What every subcommand's output flags ask for.
struct OutputOptions {
  std::string json_path;           // --json: where to write the JSON form; empty for none
  std::uint32_t clock_mhz = 1000;  // --clock-mhz: the clock rate exchange cycles are converted at
  bool quiet = false;              // --quiet: no progress on standard error
  bool verbose = false;            // --verbose: every progress event on its own line
  bool progress = false;           // --progress: progress even when standard error is not a terminal
};

// The output flags every subcommand takes, in an "output" group: --json, --clock-mhz, --quiet,
// --verbose and --progress.
void add_output_flags(CommandLine& line, OutputOptions& options);

// The progress display the output flags ask for on `err`: in place when `err` is the process's
// standard error and that is a terminal.
[[nodiscard]] ProgressMode progress_mode_for(const OutputOptions& options, const std::ostream& err);

struct ReportRequest {
  std::string_view command;  // the subcommand's name, for messages and the JSON file
  OutputOptions options;
};

// Prints "vek-driver <command>: <error>" and returns EXIT_FAILED.
int report_error(std::ostream& err, std::string_view command, const compiler::CompileError& error);
int report_error(std::ostream& err, std::string_view command, std::string_view message);

// Checks the schedule, lowers it on k318 (exchanges once, then the tile programs), prints the
// summary with the time of each stage (planning took `plan_ms`) and writes the JSON file when
// requested, showing each stage on `progress`. Returns 0, or prints the first failure and returns
// EXIT_FAILED.
[[nodiscard]] int check_lower_and_report(const compiler::Schedule& schedule, double plan_ms,
                                         const ReportRequest& request, Progress& progress, std::ostream& out,
                                         std::ostream& err);

}  // namespace vek::driver
