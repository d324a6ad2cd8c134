/*
 * Test helpers that drive a headless Chromium through the shell. `find` probes PATH for the
 * program, and `command` wraps every run with a timeout and a fresh profile directory that is
 * removed afterwards. `load` optionally starts a screenshot run, loads the page to dump its DOM
 * while stderr goes to a log file, then keeps only the console lines of that log. Scratch files
 * carry the process id so that test processes running at once do not collide.
 */
#include "browser.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace vek::report::testing {
namespace {

// Runs a shell command and returns its standard output, or nothing when it fails to run.
std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, read);
  // A non-zero exit status counts as failure, which is how `find` treats a `command -v` that finds
  // nothing.
  if (pclose(pipe) != 0) return std::nullopt;
  return text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

// The console lines among the browser's log lines.
std::string console_lines(const std::string& log) {
  std::istringstream lines(log);
  std::string console;
  for (std::string line; std::getline(lines, line);) {
    // Chromium marks console messages in its log with ":CONSOLE"; all other log lines are dropped.
    if (line.find(":CONSOLE") != std::string::npos) console += line + '\n';
  }
  return console;
}

std::filesystem::path scratch(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("vek-report-browser-" + std::to_string(::getpid()) + "-" + name);
}

}  // namespace

HeadlessBrowser HeadlessBrowser::find(std::string* why_not) {
  for (const char* program : {"chromium", "chromium-browser"}) {
    if (output_of(std::string("command -v ") + program + " >/dev/null 2>&1")) return HeadlessBrowser(program);
  }
  *why_not = "chromium is not on PATH (Debian package chromium)";
  // An empty program makes `usable()` false.
  return HeadlessBrowser("");
}

std::string HeadlessBrowser::command(const std::string& arguments) const {
  // A fresh profile per run, so that browsers running together do not share one.
  static int runs = 0;
  // The counter separates runs within one process, and the process id in `scratch` separates
  // processes.
  const std::filesystem::path profile = scratch("profile-" + std::to_string(runs++));
  // `timeout` caps each run at 120 seconds; the exit status is saved before the profile is
  // removed, so the command still reports the browser's result.
  return "timeout 120 " + program_ +
         " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" + shell_quoted(profile.string()) +
         " " + arguments + "; status=$?; rm -rf " + shell_quoted(profile.string()) + "; exit $status";
}

std::optional<PageLoad> HeadlessBrowser::load(const std::filesystem::path& page, const std::filesystem::path& png,
                                              int width, int height) const {
  const std::string url = shell_quoted("file://" + page.string());
  // The screenshot runs beside the load: starting a browser is most of the time either takes.
  FILE* screenshot = nullptr;
  if (!png.empty()) {
    // Removing the old file first means the existence check below reflects this run only.
    std::filesystem::remove(png);
    screenshot =
        popen(command("--hide-scrollbars --window-size=" + std::to_string(width) + "," + std::to_string(height) +
                      " --screenshot=" + shell_quoted(png.string()) + " " + url + " >/dev/null 2>&1")
                  .c_str(),
              "r");
  }
  const std::filesystem::path log = scratch("log.txt");
  const auto dom =
      output_of(command("--enable-logging=stderr --v=0 --dump-dom " + url + " 2>" + shell_quoted(log.string())));
  PageLoad load{.dom = dom.value_or(""), .console = console_lines(read_file(log)), .screenshot = false};
  std::filesystem::remove(log);
  if (screenshot != nullptr) {
    // Waits for the screenshot run, which counts only if it exited cleanly and wrote a non-empty
    // file.
    load.screenshot = pclose(screenshot) == 0 && std::filesystem::exists(png) && std::filesystem::file_size(png) > 0;
  }
  // An empty or missing DOM means the browser did not run, since it prints a DOM for any page that
  // loads.
  if (!dom || dom->empty()) return std::nullopt;
  return load;
}

}  // namespace vek::report::testing
