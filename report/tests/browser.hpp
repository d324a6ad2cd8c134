// Headless Chromium for the page tests: loads a local file and returns its DOM after the scripts
// ran, with the browser's console output, or takes a screenshot of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vek::report::testing {

struct PageLoad {
  std::string dom;          // the document after load, as --dump-dom prints it
  std::string console;      // console lines the browser logged (messages and uncaught errors)
  bool screenshot = false;  // a screenshot was asked for and written
};

class HeadlessBrowser {
 public:
  // The browser on PATH, or none ("chromium is not on PATH").
  static HeadlessBrowser find(std::string* why_not);

  [[nodiscard]] bool usable() const { return !program_.empty(); }
  // Loads the page; with `png`, a second browser takes a width × height screenshot of it at the
  // same time. Nothing when the browser could not start (it prints a DOM for any page).
  [[nodiscard]] std::optional<PageLoad> load(const std::filesystem::path& page, const std::filesystem::path& png = {},
                                             int width = 1280, int height = 1400) const;

 private:
  explicit HeadlessBrowser(std::string program) : program_(std::move(program)) {}
  [[nodiscard]] std::string command(const std::string& arguments) const;

  std::string program_;
};

}  // namespace vek::report::testing
