// Progress of a subcommand on standard error: the stage under way ("plan", "check", ...), the
// library step inside it (from the library's "step begun"/"step done" log events) and the time
// since the start.
//
// On a terminal one line is rewritten in place, once the run has taken longer than a second (a
// quick run prints nothing); `--progress` prints the same updates one per line where standard
// error is not a terminal; `--verbose` prints every library event at info level and above on its
// own line; `--quiet` prints nothing. Without any of them and off a terminal nothing is printed
// and no log sink is installed, so the library's events cost nothing.
//
//   Progress progress(err, "gemm", progress_mode(output, &err == &std::cerr && standard_error_is_terminal()));
//   progress.stage("plan");
//   auto plan = compiler::plan_blocked_gemm(config);
//   progress.clear();  // before printing to a terminal that shows the line
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "vek/log/log.hpp"

namespace vek::driver {

struct OutputOptions;

enum class ProgressMode {
  Off,      // nothing
  InPlace,  // one line, rewritten, on a terminal after the first second
  Lines,    // every update on its own line
  Verbose,  // every library event on its own line
};

// The mode the output flags and the kind of standard error ask for: --quiet wins, then --verbose,
// then a terminal (in place) or --progress (lines).
[[nodiscard]] ProgressMode progress_mode(const OutputOptions& options, bool terminal);

// True when the process's standard error is a terminal.
[[nodiscard]] bool standard_error_is_terminal();

class Progress {
 public:
  // How long a run goes before its progress line appears on a terminal.
  static constexpr std::chrono::milliseconds QUIET_START{1000};

  Progress(std::ostream& err, std::string_view command, ProgressMode mode);
  ~Progress();  // clears the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Starts a stage of the driver's own ("plan", "check", "lower exchanges", ...).
  void stage(std::string_view name);
  // Removes the progress line, so that other output starts on a clean line; the next update
  // draws it again.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;

  void on_event(const log::Event& event);
  void update(const std::string& detail);
  [[nodiscard]] std::string elapsed() const;

  std::ostream& err_;
  std::string command_;
  ProgressMode mode_;
  Clock::time_point start_ = Clock::now();
  std::string stage_;
  bool drawn_ = false;  // the in-place line is on the terminal
  std::optional<log::ScopedSink> sink_;
};

}  // namespace vek::driver
