// The files a subcommand writes besides its summary, and what each needs: the JSON form of the
// schedule (--json FILE, or - for standard output), the memory view page (--memory-view FILE,
// showing --tile T first) and the timeline trace (--trace FILE, at --clock-mhz).
//
// Every path is tried for writing right after the command line is read, so that a typing error
// costs no planning time; the files are written once the schedule is lowered.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "vek/compiler.hpp"
#include "vek/report.hpp"

namespace vek::driver {

// What every subcommand's output flags ask for.
struct OutputOptions {
  std::string json_path;           // --json: empty for none, "-" for standard output
  std::string memory_view;         // --memory-view
  std::string trace;               // --trace
  std::string tile;                // --tile: the memory view's first tile, the peak tile when empty
  std::uint32_t clock_mhz = 1000;  // --clock-mhz: the clock rate cycles are shown as time at
  bool quiet = false;              // --quiet: no progress on standard error
  bool verbose = false;            // --verbose: every progress event on its own line
  bool progress = false;           // --progress: progress even when standard error is not a terminal
  bool simulate = false;           // --simulate: run the programs on the host simulator and check the numbers
  // Where `--json -` writes: the command's standard output, whose own text then goes to the error
  // stream (see `send_json_to_standard_output`).
  std::shared_ptr<std::ostream> json_stream;
};

// For `--json -`: keeps `out`'s destination for the JSON and points `out` at `err`'s, so that
// every line the command prints from here on goes to the error stream and standard output holds
// the JSON document alone. Does nothing for other requests.
void send_json_to_standard_output(OutputOptions& request, std::ostream& out, std::ostream& err);

// Checks the request before planning: every named file can be opened for writing (a file that
// did not exist is removed again) and --tile is a tile number.
// Returns the message to print; `usage` tells whether it is a command-line error (exit status 2)
// rather than a file that cannot be written (1).
struct OutputProblem {
  std::string message;
  bool usage = false;
};
[[nodiscard]] std::optional<OutputProblem> check_outputs(const OutputOptions& request);

// What the views say about how the schedule was made.
struct ScheduleOrigin {
  std::span<const report::ScheduleStep> steps;       // when it was built in named steps
  std::optional<compiler::MemoryArena> data_window;  // the window its planner placed data in
};

// Writes the memory view and the trace that `request` asks for, printing where each went to `out`.
// Returns a message naming the file that failed, or a --tile not below the schedule's tile count.
[[nodiscard]] std::expected<void, std::string> write_views(const OutputOptions& request, std::string_view command,
                                                           const compiler::Schedule& schedule,
                                                           std::span<const compiler::LoweredExchangePhase> exchanges,
                                                           const ScheduleOrigin& origin, std::ostream& out);

// The summary's tensor lines: how many tensors of each kind, and the largest ones by name.
void print_tensor_summary(std::ostream& out, const report::TensorTable& tensors);

}  // namespace vek::driver
