// The output flags every subcommand shares: the memory view, the trace, `--json -`, and paths
// that cannot be written, reported before any planning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"

namespace vek::driver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using CommandFunction = int (*)(std::span<const std::string_view>, std::ostream&, std::ostream&);

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs one subcommand with string streams in place of standard output and error, and returns its
// exit status with everything it wrote to each.
Outcome run(CommandFunction command, std::vector<std::string_view> arguments) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = command(arguments, out, err);
  return {status, out.str(), err.str()};
}

// Reads the whole file in binary mode, so the text comes back byte for byte as the driver wrote
// it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// A 128 x 128 x 128 f32 GEMM with a row block of 64; the tests that plan successfully start from
// these arguments and append their own flags.
const std::vector<std::string_view> SMALL_F32_GEMM = {"--rows", "128",         "--inner", "128",         "--columns",
                                                      "128",    "--row-block", "64",      "--data-type", "f32"};

// Takes the first list by value and returns it with `more` appended; the views keep pointing into
// their strings, so those strings must outlive the run.
std::vector<std::string_view> with(std::vector<std::string_view> arguments, std::vector<std::string_view> more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// A scratch directory removed when the test ends.
class ScratchDirectory {
 public:
  // The directory name includes this object's address, so two scratch directories alive at the
  // same time never share a path.
  ScratchDirectory()
      : path_(std::filesystem::temp_directory_path() /
              ("vek-driver-views-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDirectory() {
    // Removal errors go into `ignored`, so a directory that cannot be removed never makes the
    // destructor throw.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Only builds a path inside the directory; the file itself is not created.
  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Each of the six subcommands' help text must list each shared output flag.
TEST(DriverViews, EveryCommandTakesTheOutputFlags) {
  const std::pair<const char*, CommandFunction> commands[] = {
      {"encoder", run_encoder},     {"gemm", run_gemm},           {"mlp", run_mlp},
      {"layernorm", run_layernorm}, {"attention", run_attention}, {"layer", run_layer}};
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    const Outcome outcome = run(command, {"--help"});
    for (const char* flag :
         {"--json FILE", "--memory-view FILE.html", "--trace FILE.json", "--tile T", "--clock-mhz N"}) {
      EXPECT_THAT(outcome.out, HasSubstr(flag));
    }
  }
}

TEST(DriverViews, WritesTheMemoryViewAndTheTrace) {
  const ScratchDirectory scratch;
  const std::string page = scratch.file("gemm.html");
  const std::string trace = scratch.file("gemm.trace.json");
  const Outcome outcome = run(
      run_gemm, with(SMALL_F32_GEMM, {"--memory-view", page, "--trace", trace, "--tile", "2", "--clock-mhz", "250"}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("memory view:        " + page));
  EXPECT_THAT(outcome.out, HasSubstr("trace:              " + trace));
  const std::string html = read_file(page);
  EXPECT_THAT(html, HasSubstr("<title>vek-driver gemm</title>"));
  EXPECT_THAT(html, HasSubstr(R"("initialTile":2)"));
  // With exceptions turned off, malformed text yields a discarded value instead of throwing, which
  // the next assertion checks.
  const nlohmann::json document = nlohmann::json::parse(read_file(trace), nullptr, false);
  ASSERT_FALSE(document.is_discarded());
  EXPECT_EQ(document.at("otherData").at("clock_mhz"), 250);
  EXPECT_FALSE(document.at("traceEvents").empty());
}

TEST(DriverViews, JsonToStandardOutputLeavesItThere) {
  // With `--json -` the document goes to standard output, so the human summary (here its `SRAM
  // peak:` line) must appear on standard error instead.
  const Outcome outcome = run(run_gemm, with(SMALL_F32_GEMM, {"--json", "-"}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const nlohmann::json document = nlohmann::json::parse(outcome.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << "standard output holds more than the document";
  EXPECT_EQ(document.at("command"), "gemm");
  EXPECT_FALSE(document.at("tensors").empty());
  EXPECT_THAT(outcome.err, HasSubstr("SRAM peak:"));
}

TEST(DriverViews, ReportsBadOutputsBeforePlanning) {
  // The configuration is one the GEMM rules reject: a path problem must be found first.
  const std::vector<std::string_view> rejected = {"--block", "48"};
  struct Case {
    std::vector<std::string_view> flags;
    int status;
    std::string message;
  };
  // An unwritable path: opening it fails with 'No such file or directory', which the first case
  // quotes in full.
  const std::string missing = "/nonexistent-vek-directory/out";
  // Unwritable paths exit with status 1; out-of-range values (a tile above 65535, a clock of 0)
  // exit with status 2.
  const Case kTests[] = {
      {{"--memory-view", "/nonexistent-vek-directory/out"},
       1,
       "vek-driver gemm: cannot open '" + missing + "' for writing: No such file or directory\n"},
      {{"--trace", "/nonexistent-vek-directory/out"}, 1, "cannot open '" + missing + "' for writing"},
      {{"--json", "/nonexistent-vek-directory/out"}, 1, "cannot open '" + missing + "' for writing"},
      {{"--tile", "65536"}, 2, "vek-driver gemm: --tile 65536 is not a tile number (0 to 65535)\n"},
      {{"--clock-mhz", "0"}, 2, "--clock-mhz: 0 is below the smallest accepted value 1"},
  };
  for (const Case& test : kTests) {
    SCOPED_TRACE(test.message);
    const Outcome outcome = run(run_gemm, with(rejected, test.flags));
    EXPECT_EQ(outcome.status, test.status);
    EXPECT_THAT(outcome.err, HasSubstr(test.message));
    // The `--block 48` rejection must not be reported, which shows the output flags were checked
    // first.
    EXPECT_THAT(outcome.err, Not(HasSubstr("--block 48")));
    EXPECT_EQ(outcome.out, "") << "nothing is planned";
  }
}

TEST(DriverViews, TheCheckLeavesNoFileBehindAndKeepsExistingOnes) {
  const ScratchDirectory scratch;
  const std::string fresh = scratch.file("fresh.html");
  const std::string kept = scratch.file("kept.json");
  // The temporary stream is destroyed at the end of this statement, so `old` is flushed to disk
  // before the driver runs.
  std::ofstream(kept) << "old";
  // The GEMM rules reject the configuration after the paths are checked, so nothing is written.
  const Outcome outcome = run(run_gemm, {"--block", "48", "--memory-view", fresh, "--json", kept});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(read_file(kept), "old");
}

}  // namespace
}  // namespace vek::driver
