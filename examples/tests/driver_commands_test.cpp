// The subcommands end to end, in process: what they print, what they write and how they fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "json_reader.hpp"

namespace vek::driver {
namespace {

using ::testing::HasSubstr;
using testing::JsonReader;
using testing::JsonValue;

using CommandFunction = int (*)(std::span<const std::string_view>, std::ostream&, std::ostream&);

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome run(CommandFunction command, const std::vector<std::string_view>& arguments) {
  std::ostringstream out;
  std::ostringstream err;
  Outcome outcome;
  outcome.status = command(arguments, out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

const std::vector<std::string_view> SMALL_F32_GEMM = {"--rows", "128", "--inner", "128", "--columns", "128",
                                                      "--row-block", "64", "--data-type", "f32"};

// The layer assembly's test size: 4 row shards of 12 rows on 12 tiles.
const std::vector<std::string_view> SMALL_LAYER = {"--sequence", "48",     "--hidden",    "128", "--heads", "2",
                                                   "--feed-forward", "256", "--row-block", "12",  "--tiles", "12"};

std::vector<std::string_view> with(std::vector<std::string_view> arguments, std::vector<std::string_view> more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// A file name in the temporary directory, removed when the test ends.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string_view stem)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(stem) + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".json")) {}
  ~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(DriverCommands, SummariseTheirSchedules) {
  struct Case {
    std::string_view name;
    CommandFunction command;
    std::vector<std::string_view> arguments;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"encoder at its defaults", run_encoder, {},
       {"phases:           17 (15 compute, 2 exchange)", "allocations:      388 (360 home, 28 staging)",
        "transfers:        28",
        "SRAM peak:        max 9216 bytes on tile 0 in phase 1, mean 3968 bytes over 64 tiles", "epochs:           2 (2 launches)",
        "tile programs:    64 (the longest has 17 steps)", "fingerprint:      0x", "lower programs:"}},
      // The planner's worked example: 2 shards, 2 column blocks, 4 inner blocks on 1472 tiles.
      {"small F32 GEMM", run_gemm, SMALL_F32_GEMM,
       {"row block 64, 1472 tiles, data [0xa0000, 0xe8000)", "blocks: 8 left, 8 right, 4 output",
        "phases:           10 (5 compute, 5 exchange)", "allocations:      66 (32 home, 34 staging)",
        // Live bytes, not address ranges: the peak is in the first exchange, with both operands staged.
        "SRAM peak:        max 57344 bytes on tile 1 in phase 0, mean 21504 bytes over 16 tiles", "epochs:           5",
        "tile programs:    1472 (the longest has 10 steps)"}},
      {"FP8 weights", run_gemm,
       {"--rows", "64", "--inner", "64", "--columns", "64", "--block", "64", "--inner-block", "64", "--row-block", "64",
        "--tiles", "4", "--data-type", "f16-f8"},
       {"64 x 64 x 64 f16-f8", "phases:           5 (3 compute, 2 exchange)", "allocations:      9 (7 home, 2 staging)"}},
      // The layer norm's worked example: 61 shards, the last one of 9 rows holds the affine pair.
      {"layer norm", run_layernorm, {"--rows", "729", "--columns", "1152", "--row-block", "12"},
       {"row shards: 61 in, 61 out; the affine pair on tile 60", "phases:           2 (1 compute, 1 exchange)",
        "transfers:        120", "epochs:           1 (1 launches)"}},
      {"layer norm at its defaults", run_layernorm, {},
       {"layernorm: 8192 x 1024 FP16, row block 6, epsilon 1e-05, 1472 tiles", "row shards: 1366 in, 1366 out"}},
      {"attention", run_attention, {"--sequence", "128", "--hidden", "768", "--query-block", "16"},
       {"blocking: 128 query tasks of up to 16 rows", "head dimension 48",
        "phases:           6 (5 compute, 1 exchange)",
        "SRAM peak:        max 39168 bytes on tile 0 in phase 5, mean 37824 bytes over 128 tiles"}},
      // An exchange phase without transfers lowers to no epoch, so programs are one step short.
      {"MLP", run_mlp, {"--batch", "64", "--width", "256", "--layers", "2", "--data-type", "f32"},
       {"mlp: 2 layers, batch 64, width 256 f32, blocks 64 x 64, row block 13 (recommended)",
        "blocks: 20 input, 32 weight over 2 layers, 20 output", "phases:           22 (11 compute, 11 exchange)",
        "tile programs:    1472 (the longest has 21 steps)"}},
      // The layer's totals are pinned in layer_assembly_test.cpp; here, what the summary shows.
      {"layer", run_layer, with(SMALL_LAYER, {"--checks", "each-step"}),
       {"layer: sequence 48, hidden 128, 2 heads, feed-forward 256, row block 12, epsilon 1e-06, 12 tiles",
        "row shards: 4 of up to 12 rows", "attention: 8 query tasks, 8 key/value blocks, head dimension 64",
        "up GEMM: 8 weight blocks, 16 output blocks", "down GEMM: 8 FP8 weight blocks, 8 output blocks",
        "\n  input              0        4 ", "\n  residual add      33 ", "\n  down bias         68 ",
        "checks after the steps: ", "phases:           68 (43 compute, 25 exchange)", "tile programs:    12"}},
      {"GEMM at its defaults", run_gemm, {},
       {"gemm: 1024 x 1024 x 1024 f16", "row block 13 (recommended), 1472 tiles",
        "blocks: 2528 left, 512 right, 1264 output", "phases:           66 (33 compute, 33 exchange)",
        "epochs:           33 (33 launches)", "tile programs:    1472 (the longest has 66 steps)"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Outcome outcome = run(test.command, test.arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    for (std::string_view line : test.lines) EXPECT_THAT(outcome.out, HasSubstr(std::string(line)));
  }
}

// Bad command lines exit with 2; configurations the library refuses, in its words, with 1. The
// driver's own field rules are tested in driver_field_rules_test.cpp.
TEST(DriverCommands, FailWithTheLibrarysTextAndANonZeroStatus) {
  struct Case {
    CommandFunction command;
    std::vector<std::string_view> arguments;
    int status;
    std::string_view message;
  };
  const Case cases[] = {
      {run_encoder, {"--tiles", "65536"}, 2, "vek-driver encoder: --tiles: 65536 is above the largest accepted value 65535\n"},
      {run_encoder, {"--sequence", "ten"}, 2, "--sequence: expected a non-negative decimal"},
      {run_encoder, {"--bogus", "1"}, 2, "vek-driver encoder: unknown flag '--bogus'\n"},
      // What the driver has no rule for reaches the user in the library's words.
      {run_gemm, {"--tiles", "1"}, 1, "vek-driver gemm: SRAM allocation failed: GEMM resident data exhausts tile 0"},
      {run_gemm, {"--data-type", "f32", "--inner-block", "128", "--row-block", "64"}, 1,
       "vek-driver gemm: invalid graph: 32768-byte GEMM blocks exceed one exchange transfer\n"},
      {run_gemm, {"--rows", "11"}, 1,
       "vek-driver gemm: invalid graph: blocked GEMM requires a non-zero row block\n"
       "vek-driver gemm: no row-block height is recommended for this problem; --row-block sets one\n"},
      {run_layernorm, {"--columns", "16384"}, 1,
       "vek-driver layernorm: invalid graph: appended FP16 affine layer norm width 16384 does not fit the exchange "
       "window\n"},
      {run_gemm, {"--rows", "65536"}, 2, "vek-driver gemm: --rows: 65536 is above the largest accepted value 65535\n"},
      {run_gemm, {"--data-base", "0x1_0000"}, 2, "--data-base: expected a non-negative decimal or 0x-prefixed"},
      {run_gemm, {"--data-type", "f8"}, 2, "vek-driver gemm: --data-type: expected one of f32|f16|f16-f8, got 'f8'\n"},
      {run_gemm, {"--rows"}, 2, "vek-driver gemm: --rows: missing value\n"},
      {run_gemm, {"1024"}, 2, "vek-driver gemm: unexpected argument '1024'\n"},
      {run_layernorm, {"--epsilon", "inf"}, 2, "vek-driver layernorm: --epsilon: expected a finite number"},
      {run_layernorm, {"--epsilon", "1e-5x"}, 2, "vek-driver layernorm: --epsilon: expected a finite number"},
      {run_attention, {"--tiles", "100"}, 1,
       "vek-driver attention: SRAM allocation failed: attention score block for tile 0 exceeds interleaved SRAM\n"},
      {run_attention, {"--heads", "-1"}, 2, "vek-driver attention: --heads: expected a non-negative"},
      {run_layer, {"--epsilon", "1e-6", "--epsilon", "tiny"}, 2, "vek-driver layer: --epsilon: expected a finite number"},
      {run_layer, {"--feed-forward", "65536"}, 2,
       "vek-driver layer: --feed-forward: 65536 is above the largest accepted value 65535\n"},
      {run_layer, {"--layers", "2"}, 2, "vek-driver layer: unknown flag '--layers'\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    const Outcome outcome = run(test.command, test.arguments);
    EXPECT_EQ(outcome.status, test.status);
    EXPECT_THAT(outcome.err, HasSubstr(std::string(test.message)));
  }
}

TEST(DriverCommands, HelpDocumentsEveryFlag) {
  struct Case {
    std::string_view name;
    CommandFunction command;
    std::vector<std::string_view> flags;
  };
  const Case cases[] = {
      {"encoder", run_encoder, {"--sequence N", "--hidden N", "--heads N", "--feed-forward N", "--tiles N", "--json FILE"}},
      {"gemm", run_gemm,
       {"--rows N", "--inner N", "--columns N", "--block N", "--inner-block N", "--row-block N", "--tiles N",
        "--data-base N", "--data-limit N", "--metadata N", "--data-type f32|f16|f16-f8", "--json FILE"}},
      {"mlp", run_mlp,
       {"--batch N", "--width N", "--layers N", "--block N", "--inner-block N", "--row-block N", "--tiles N",
        "--data-base N", "--data-limit N", "--metadata N", "--data-type f32|f16|f16-f8", "--json FILE"}},
      {"layernorm", run_layernorm,
       {"--rows N", "--columns N", "--row-block N", "--tiles N", "--data-base N", "--data-limit N", "--metadata N",
        "--epsilon X", "--json FILE"}},
      {"attention", run_attention,
       {"--batch N", "--sequence N", "--query-sequence N", "--hidden N", "--heads N", "--query-block N",
        "--key-block N", "--tiles N", "--data-base N", "--data-limit N", "--metadata N", "--json FILE"}},
      {"layer", run_layer,
       {"--sequence N", "--hidden N", "--heads N", "--feed-forward N", "--row-block N", "--tiles N", "--data-base N",
        "--data-limit N", "--metadata N", "--epsilon X", "--json FILE"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Outcome outcome = run(test.command, {"--rows", "1", "--help"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_THAT(outcome.out, HasSubstr("usage: vek-driver " + std::string(test.name) + " [flags]"));
    for (std::string_view flag : test.flags) EXPECT_THAT(outcome.out, HasSubstr(std::string(flag)));
  }
}

// Every step names a phase of the schedule, in program order (an exchange phase without
// transfers has no step); every exchange step names a row of the table.
void expect_programs_refer_to_the_document(const JsonValue& document) {
  const std::size_t rows = document.find("exchange_rows")->array()->size();
  const std::size_t phases = document.find("schedule")->find("phases")->array()->size();
  for (const JsonValue& program : *document.find("tile_programs")->array()) {
    std::uint64_t previous_phase = 0;
    for (const JsonValue& step : *program.find("steps")->array()) {
      const std::uint64_t phase = *step.find("phase")->number();
      ASSERT_LT(phase, phases);
      ASSERT_GE(phase, previous_phase);
      previous_phase = phase;
      if (*step.find("kind")->string() == "exchange") {
        ASSERT_LT(*step.find("row")->number(), rows);
      }
    }
  }
}

TEST(DriverJson, WritesTheDocumentedLayout) {
  struct Case {
    std::string_view name;
    CommandFunction command;
    std::vector<std::string_view> arguments;
    std::uint64_t tiles;
    std::size_t phases;
    std::size_t exchange_phases;
  };
  const Case cases[] = {
      {"encoder", run_encoder, {}, 64, 17, 2},
      {"gemm", run_gemm, SMALL_F32_GEMM, 1472, 10, 5},
      {"mlp", run_mlp, {"--batch", "64", "--width", "256", "--layers", "2"}, 1472, 22, 11},
      {"layernorm", run_layernorm, {"--rows", "729", "--columns", "1152", "--row-block", "12"}, 1472, 2, 1},
      {"attention", run_attention, {"--sequence", "128", "--hidden", "768", "--query-block", "16"}, 1472, 6, 1},
      {"layer", run_layer, SMALL_LAYER, 12, 68, 25},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const TemporaryFile file(test.name);
    std::vector<std::string_view> arguments = test.arguments;
    const std::string path = file.path();
    arguments.insert(arguments.end(), {"--json", path});
    const Outcome outcome = run(test.command, arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("JSON written to:    " + path));

    const auto document = JsonReader::parse(read_file(path));
    ASSERT_TRUE(document) << "not well-formed JSON";
    EXPECT_EQ(document->keys(), (std::vector<std::string>{"format", "version", "command", "topology", "schedule",
                                                          "exchange_phases", "exchange_rows", "tensors", "tile_programs"}));
    EXPECT_EQ(*document->find("format")->string(), "vek-driver-schedule");
    EXPECT_EQ(*document->find("version")->number(), 1u);
    EXPECT_EQ(*document->find("command")->string(), test.name);
    const JsonValue& schedule = *document->find("schedule");
    EXPECT_EQ(schedule.keys(),
              (std::vector<std::string>{"tile_count", "layouts", "phases", "allocations", "peak_sram"}));
    EXPECT_EQ(*schedule.find("tile_count")->number(), test.tiles);
    EXPECT_EQ(schedule.find("phases")->array()->size(), test.phases);
    EXPECT_EQ(document->find("exchange_phases")->array()->size(), test.exchange_phases);
    EXPECT_EQ(document->find("tile_programs")->array()->size(), test.tiles);
    expect_programs_refer_to_the_document(*document);
  }
}

TEST(DriverJson, ResidentAllocationsLiveToTheEndAsNull) {
  const TemporaryFile file("resident");
  std::vector<std::string_view> arguments = SMALL_F32_GEMM;
  const std::string path = file.path();
  arguments.insert(arguments.end(), {"--json", path});
  ASSERT_EQ(run(run_gemm, arguments).status, 0);
  const auto document = JsonReader::parse(read_file(path));
  ASSERT_TRUE(document);
  std::set<std::string> kinds;
  std::size_t to_the_end = 0;
  for (const JsonValue& allocation : *document->find("schedule")->find("allocations")->array()) {
    kinds.insert(*allocation.find("kind")->string());
    if (allocation.find("live_until")->is_null()) ++to_the_end;
    if (*allocation.find("kind")->string() == "staging") {
      EXPECT_NE(allocation.find("exchange_phase"), nullptr);
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"home", "staging"}));
  EXPECT_GT(to_the_end, 0u);
}

TEST(DriverJson, ReportsAFileItCannotWrite) {
  const std::string directory = std::filesystem::temp_directory_path().string();
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"/nonexistent-vek-directory/out.json",
       "vek-driver gemm: cannot open '/nonexistent-vek-directory/out.json' for writing: No such file or directory\n"},
      {directory, "vek-driver gemm: cannot open '" + directory + "' for writing"},
      // Opens, but every write fails: the failure must not be reported as success.
      {"/dev/full", "vek-driver gemm: writing '/dev/full' failed, the file is incomplete: No space left on device\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    std::vector<std::string_view> arguments = SMALL_F32_GEMM;
    arguments.insert(arguments.end(), {"--json", test.path});
    const Outcome outcome = run(run_gemm, arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr(test.message));
    EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("JSON written")));
  }
}

}  // namespace
}  // namespace vek::driver
