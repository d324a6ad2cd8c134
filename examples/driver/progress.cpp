/*
 * Shows a subcommand's progress on an error stream. Unless the mode is Off, the constructor
 * installs a log sink whose callback forwards library events to `on_event`. `stage()` and step
 * events both go through `update()`, which builds one line and writes it as the mode asks. In the
 * in-place mode the line is rewritten behind an erase sequence and `drawn_` records that it is on
 * screen, so `clear()` and the destructor erase only when something was drawn. All times are
 * measured from construction.
 */
#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <variant>

#include "report.hpp"

namespace vek::driver {
namespace {

// Moves to the start of the line and erases it.
constexpr std::string_view ERASE_LINE = "\r\x1b[K";

std::string field_text(const log::FieldValue& value) {
  std::ostringstream text;
  log::operator<<(text, value);  // a std::variant: argument-dependent lookup would not find it
  return text.str();
}

// "append_bias_f16_c16 (phases 416, allocations 292563)" for a step event.
std::string step_text(const log::Event& event, std::string_view verb) {
  // The `step` field names the step, and every other field becomes a "name value" pair in the
  // parentheses.
  std::string step;
  std::string counts;
  for (const log::Field& field : event.fields) {
    if (field.name == "step") {
      step = field_text(field.value);
      continue;
    }
    counts += (counts.empty() ? "" : ", ") + std::string(field.name) + " " + field_text(field.value);
  }
  std::string text = step + " " + std::string(verb);
  if (!counts.empty()) text += " (" + counts + ")";
  return text;
}

// Columns of the terminal on standard error; a line longer than that would wrap, and erasing it
// would leave its first rows behind.
std::size_t terminal_columns() {
  winsize size{};
  // Falls back to 80 when the ioctl fails, as it does when standard error is not a terminal, or
  // when it reports a width of zero.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

// The order of the tests sets precedence. On a terminal the mode is InPlace whether or not
// --progress was given.
ProgressMode progress_mode(const OutputOptions& options, bool terminal) {
  if (options.quiet) return ProgressMode::Off;
  if (options.verbose) return ProgressMode::Verbose;
  if (terminal) return ProgressMode::InPlace;
  return options.progress ? ProgressMode::Lines : ProgressMode::Off;
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

Progress::Progress(std::ostream& err, std::string_view command, ProgressMode mode)
    : err_(err), command_(command), mode_(mode) {
  if (mode_ == ProgressMode::Off) return;
  // The callback captures `this`, which stays valid because copying is deleted. `sink_` is
  // declared last, so it is destroyed before the members the callback reads.
  sink_.emplace([this](const log::Event& event) { on_event(event); }, log::Level::Info);
}

Progress::~Progress() { clear(); }

// An empty detail marks a stage change; in Verbose mode only this case prints a "stage" line.
void Progress::stage(std::string_view name) {
  stage_ = name;
  update("");
}

void Progress::clear() {
  // Erasing only after a draw keeps Lines and Verbose output, and an in-place run that never drew,
  // free of stray escape sequences.
  if (!drawn_) return;
  err_ << ERASE_LINE << std::flush;
  drawn_ = false;
}

void Progress::on_event(const log::Event& event) {
  if (mode_ == ProgressMode::Verbose) {
    err_ << elapsed() << "  " << event << '\n';
    return;
  }
  // In the non-verbose modes every other event is ignored.
  if (event.message == log::STEP_BEGUN) {
    update(step_text(event, "..."));
  } else if (event.message == log::STEP_DONE) {
    update(step_text(event, "done"));
  }
}

void Progress::update(const std::string& detail) {
  std::string line = "vek-driver " + command_ + ": " + elapsed() + "  " + stage_;
  if (!detail.empty()) line += ": " + detail;
  switch (mode_) {
    case ProgressMode::Off:
      return;
    case ProgressMode::Verbose:
      if (detail.empty()) err_ << elapsed() << "  stage " << stage_ << '\n';
      return;
    case ProgressMode::Lines:
      err_ << line << '\n';
      return;
    case ProgressMode::InPlace:
      // Nothing is drawn in the first second and `drawn_` stays false, so a run that ends sooner
      // leaves the terminal untouched.
      if (Clock::now() - start_ < QUIET_START) return;
      // Cutting the line to one less than the width stops it from wrapping. With 80 columns, a
      // 95-character line is cut to 79.
      if (const std::size_t columns = terminal_columns(); line.size() >= columns) line.resize(columns - 1);
      err_ << ERASE_LINE << line << std::flush;
      drawn_ = true;
      return;
  }
}

std::string Progress::elapsed() const {
  std::ostringstream text;
  // For example "12.3 s", with one decimal.
  text << std::fixed << std::setprecision(1) << std::chrono::duration<double>(Clock::now() - start_).count() << " s";
  return text.str();
}

}  // namespace vek::driver
