// The stages every subcommand shares once it holds a schedule: check it, lower it on k318,
// print the summary and, when asked, write it as JSON.
//
//   Stopwatch plan_clock;
//   auto plan = compiler::plan_blocked_gemm(config);
//   const double plan_ms = plan_clock.milliseconds();
//   if (!plan) return report_error(err, "gemm", plan.error());
//   return check_lower_and_report(plan->schedule, plan_ms, {"gemm", json_path}, out, err);
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "arguments.hpp"
#include "view_outputs.hpp"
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

struct ReportRequest {
  std::string_view command;                 // the subcommand's name, for messages and the JSON file
  OutputRequest outputs;                    // the files to write besides the summary
  std::vector<report::ScheduleStep> steps;  // the steps that built the schedule, when it was built in steps
  std::optional<compiler::MemoryArena> data_window;  // drawn in the memory view with the fixed windows
};

// Exit statuses: 0 success, 1 the library or the output file failed, 2 bad command line.
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// Prints "vek-driver <command>: <error>" and returns EXIT_FAILED.
int report_error(std::ostream& err, std::string_view command, const compiler::CompileError& error);
int report_error(std::ostream& err, std::string_view command, std::string_view message);

// The common part of every subcommand's command line. Prints usage on --help (returning 0), or
// the parse error (returning EXIT_USAGE); returns nothing when the subcommand should go on.
struct CommandLine {
  std::string_view command;
  std::string_view summary;  // one line saying what the subcommand compiles
  std::span<const NumericFlag> numbers;
  std::span<const TextFlag> words;
  OutputRequest* outputs = nullptr;  // the output flags (see view_outputs.hpp), checked before planning
};
[[nodiscard]] std::optional<int> parse_command_line(const CommandLine& line, std::span<const std::string_view> arguments,
                                                    std::ostream& out, std::ostream& err);

// The --json flag every subcommand takes.
[[nodiscard]] TextFlag json_flag(std::string* path);

// Checks the schedule, lowers it on k318 (exchanges once, then the tile programs), prints the
// summary with the time of each stage (planning took `plan_ms`) and writes the JSON file when
// requested. Returns 0, or prints the first failure and returns EXIT_FAILED.
[[nodiscard]] int check_lower_and_report(const compiler::Schedule& schedule, double plan_ms,
                                         const ReportRequest& request, std::ostream& out, std::ostream& err);

}  // namespace vek::driver
