// The subcommands end to end, in process: what they print, what they write and how they fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace vek::driver {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

using CommandFunction = int (*)(std::span<const std::string_view>, std::ostream&, std::ostream&);

// One command's exit status and everything it wrote to each stream; status starts at -1 so an
// outcome never filled in fails any status check.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a command in process on string streams, so tests see exactly what it would print without
// starting a process.
Outcome run(CommandFunction command, const std::vector<std::string_view>& arguments) {
  std::ostringstream out;
  std::ostringstream err;
  Outcome outcome;
  outcome.status = command(arguments, out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// A 128 x 128 x 128 f32 product with row block 64, reused by several tests, which expect it to
// plan as 10 phases on 1472 tiles.
const std::vector<std::string_view> SMALL_F32_GEMM = {"--rows", "128",         "--inner", "128",         "--columns",
                                                      "128",    "--row-block", "64",      "--data-type", "f32"};

// The layer assembly's test size: 4 row shards of 12 rows on 12 tiles.
const std::vector<std::string_view> SMALL_LAYER = {"--sequence",     "48",  "--hidden",    "128", "--heads", "2",
                                                   "--feed-forward", "256", "--row-block", "12",  "--tiles", "12"};

// Both vectors are taken by value and the first is returned extended, so shared lists such as
// SMALL_LAYER stay unchanged.
std::vector<std::string_view> with(std::vector<std::string_view> arguments, std::vector<std::string_view> more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// A file name in the temporary directory, removed when the test ends.
class TemporaryFile {
 public:
  // The name joins the stem, the run's random seed and this object's address, so that files made
  // at once in one process get distinct paths; the suffix is always .json.
  explicit TemporaryFile(std::string_view stem)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(stem) + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".json")) {}
  // Removal errors are ignored, so a file the command never wrote does not fail the test.
  ~TemporaryFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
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
  // Each case lists text that must appear in standard output. The figures are exact totals of the
  // planned schedule, so any change in planning shows up here.
  const Case cases[] = {
      // Every tile receives the operand elements it reads; ffn_up and ffn_down take three rounds each.
      {"encoder at its defaults",
       run_encoder,
       {},
       {"phases:           32 (19 compute, 13 exchange)", "allocations:      3981 (702 home, 3279 staging)",
        "transfers:        3279",
        "SRAM peak:        max 37888 bytes on tile 1 in phase 20, mean 19192 bytes over 64 tiles",
        "epochs:           13 (13 launches)", "tile programs:    64 (the longest has 32 steps)",
        "multi-head reference layer (computed in ",
        "  not the compiled graph: 4 heads with scores scaled by 1/\u221a16, where the graph has one head over the "
        "full width and no scale\n  values:           2048\n  sum:              -232.504\n"
        "  fingerprint:      0x2336e150f5753bd1",
        "lower programs:"}},
      // The simulated schedule computes what the graph says, on the reference layer's input and weights.
      {"encoder simulated",
       run_encoder,
       {"--simulate"},
       {"  max abs error:    0\n", "  data flow:        every read found the live data of its tensor",
        "simulated output (the compiled graph, on the reference layer's input and weights):\n  values:           2048",
        "multi-head reference layer"}},
      // The planner's worked example: 2 shards, 2 column blocks, 4 inner blocks on 1472 tiles.
      {"small F32 GEMM",
       run_gemm,
       SMALL_F32_GEMM,
       {"row block 64, 1472 tiles, data [0xa0000, 0xe8000)", "blocks: 8 left, 8 right, 4 output",
        "tiles:            1472 (16 hold data)", " \u00b5s at 1000 MHz (",
        "phases:           10 (5 compute, 5 exchange)", "allocations:      66 (32 home, 34 staging)",
        // Live bytes, not address ranges: the peak is in the first exchange, with both operands staged.
        "SRAM peak:        max 57344 bytes on tile 1 in phase 0, mean 21504 bytes over 16 tiles", "epochs:           5",
        "tile programs:    1472 (the longest has 10 steps)"}},
      {"FP8 weights",
       run_gemm,
       {"--rows", "64", "--inner", "64", "--columns", "64", "--block", "64", "--inner-block", "64", "--row-block", "64",
        "--tiles", "4", "--data-type", "f16-f8"},
       {"64 x 64 x 64 f16-f8", "phases:           5 (3 compute, 2 exchange)",
        "allocations:      9 (7 home, 2 staging)"}},
      // The layer norm's worked example: 61 shards, the last one of 9 rows holds the affine pair.
      {"layer norm",
       run_layernorm,
       {"--rows", "729", "--columns", "1152", "--row-block", "12"},
       {"row shards: 61 in, 61 out; the affine pair on tile 60", "phases:           2 (1 compute, 1 exchange)",
        "transfers:        120", "epochs:           1 (1 launch)"}},
      {"layer norm at its defaults",
       run_layernorm,
       {},
       {"layernorm: 8192 x 1024 FP16, row block 6, epsilon 1e-05, 1472 tiles", "row shards: 1366 in, 1366 out"}},
      {"attention",
       run_attention,
       {"--sequence", "128", "--hidden", "768", "--query-block", "16"},
       {"blocking: 128 query tasks of up to 16 rows", "head dimension 48",
        "phases:           6 (5 compute, 1 exchange)",
        "SRAM peak:        max 39168 bytes on tile 0 in phase 5, mean 37824 bytes over 128 tiles"}},
      // An exchange phase without transfers lowers to no epoch, so programs are one step short.
      {"MLP",
       run_mlp,
       {"--batch", "64", "--width", "256", "--layers", "2", "--data-type", "f32"},
       {"mlp: 2 layers, batch 64, width 256 f32, blocks 64 x 64, row block 13 (recommended)",
        "blocks: 20 input, 32 weight over 2 layers, 20 output", "phases:           22 (11 compute, 11 exchange)",
        "tile programs:    1472 (the longest has 21 steps)"}},
      // The layer's totals are pinned in the model's tests; here, what the summary shows.
      {"layer",
       run_layer,
       with(SMALL_LAYER, {"--checks", "each-step"}),
       {"layer: sequence 48, hidden 128, 2 heads, feed-forward 256, weights fp16 (attention) and fp8 (feed-forward), "
        "row block 12, epsilon 1e-06, 12 tiles",
        "\n  input                       0         4 ", "\n  attention residual         81 ",
        "\n  feed-forward residual     126 ", "phases:           126 (74 compute, 52 exchange)",
        "tile programs:    12"}},
      {"model",
       run_model,
       with(SMALL_LAYER, {"--layers", "3"}),
       {"model: 3 layers, sequence 48, hidden 128, 2 heads, feed-forward 256, weights fp16 (attention) and fp16 "
        "(feed-forward)",
        "layers (phases, planning ms):\n   1: 118, ", "  3: 118, ",
        "phases:           354 (198 compute, 156 exchange)"}},
      {"GEMM at its defaults",
       run_gemm,
       {},
       {"gemm: 1024 x 1024 x 1024 f16", "row block 13 (recommended), 1472 tiles",
        "blocks: 2528 left, 512 right, 1264 output", "phases:           66 (33 compute, 33 exchange)",
        "epochs:           33 (33 launches)", "tile programs:    1472 (the longest has 66 steps)"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Outcome outcome = run(test.command, test.arguments);
    // Success means status 0 and an empty error stream, since progress reaches err only when asked
    // for.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // Lines are matched as substrings anywhere in the output, not in order.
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
  // Status 2 covers what the command-line parser refuses before planning. Status 1 covers errors
  // the library returns later, printed with the command's prefix.
  const Case cases[] = {
      {run_encoder,
       {"--tiles", "65536"},
       2,
       "vek-driver encoder: --tiles: 65536 is above the largest accepted value 65535\n"},
      {run_encoder, {"--sequence", "ten"}, 2, "--sequence: expected a non-negative decimal"},
      {run_encoder, {"--bogus", "1"}, 2, "vek-driver encoder: unknown flag '--bogus'\n"},
      // What the driver has no rule for reaches the user in the library's words.
      {run_gemm, {"--tiles", "1"}, 1, "vek-driver gemm: SRAM allocation failed: GEMM resident data exhausts tile 0"},
      {run_gemm,
       {"--data-type", "f32", "--inner-block", "128", "--row-block", "64"},
       1,
       "vek-driver gemm: invalid graph: 32768-byte GEMM blocks exceed one exchange transfer\n"},
      {run_gemm,
       {"--rows", "11"},
       1,
       "vek-driver gemm: invalid graph: blocked GEMM requires a non-zero row block\n"
       "vek-driver gemm: no row-block height is recommended for this problem; --row-block sets one\n"},
      {run_layernorm,
       {"--columns", "16384"},
       1,
       "vek-driver layernorm: invalid graph: appended FP16 affine layer norm width 16384 does not fit the exchange "
       "window\n"},
      {run_gemm, {"--rows", "65536"}, 2, "vek-driver gemm: --rows: 65536 is above the largest accepted value 65535\n"},
      {run_gemm, {"--data-base", "0x1_0000"}, 2, "--data-base: expected a non-negative decimal or 0x-prefixed"},
      {run_gemm, {"--data-type", "f8"}, 2, "vek-driver gemm: --data-type: expected one of f32|f16|f16-f8, got 'f8'\n"},
      {run_gemm, {"--rows"}, 2, "vek-driver gemm: --rows: missing value\n"},
      {run_gemm, {"1024"}, 2, "vek-driver gemm: unexpected argument '1024'\n"},
      {run_layernorm, {"--epsilon", "inf"}, 2, "vek-driver layernorm: --epsilon: expected a finite number"},
      {run_layernorm, {"--epsilon", "1e-5x"}, 2, "vek-driver layernorm: --epsilon: expected a finite number"},
      {run_attention,
       {"--tiles", "100"},
       1,
       "vek-driver attention: SRAM allocation failed: attention score block for tile 0 exceeds interleaved SRAM\n"},
      {run_attention, {"--heads", "-1"}, 2, "vek-driver attention: --heads: expected a non-negative"},
      {run_layer,
       {"--epsilon", "1e-6", "--epsilon", "tiny"},
       2,
       "vek-driver layer: --epsilon: expected a finite number"},
      {run_layer,
       {"--feed-forward", "65536"},
       2,
       "vek-driver layer: --feed-forward: 65536 is above the largest accepted value 65535\n"},
      {run_layer, {"--layers", "2"}, 2, "vek-driver layer: unknown flag '--layers'\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.message);
    // Messages are matched as substrings, so a case may give only the start of a longer line.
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
  // Flags each subcommand's help must list, besides the shared output and progress flags checked
  // for all of them below.
  const Case cases[] = {
      {"encoder",
       run_encoder,
       {"--sequence N", "--hidden N", "--heads N", "--feed-forward N", "--tiles N", "--json FILE"}},
      {"gemm",
       run_gemm,
       {"--rows N", "--inner N", "--columns N", "--block N", "--inner-block N", "--row-block N", "--tiles N",
        "--data-base N", "--data-limit N", "--metadata, --no-metadata", "--data-type f32|f16|f16-f8", "--json FILE"}},
      {"mlp",
       run_mlp,
       {"--batch N", "--width N", "--layers N", "--block N", "--inner-block N", "--row-block N", "--tiles N",
        "--data-base N", "--data-limit N", "--metadata, --no-metadata", "--data-type f32|f16|f16-f8", "--json FILE"}},
      {"layernorm",
       run_layernorm,
       {"--rows N", "--columns N", "--row-block N", "--tiles N", "--data-base N", "--data-limit N",
        "--metadata, --no-metadata", "--epsilon X", "--json FILE"}},
      {"attention",
       run_attention,
       {"--batch N", "--sequence N", "--query-sequence N", "--hidden N", "--heads N", "--query-block N",
        "--key-block N", "--tiles N", "--data-base N", "--data-limit N", "--metadata, --no-metadata", "--json FILE"}},
      {"layer",
       run_layer,
       {"--sequence N", "--hidden N", "--heads N", "--feed-forward N", "--attention-weights", "--row-block N",
        "--tiles N", "--data-base N", "--data-limit N", "--metadata, --no-metadata", "--epsilon X", "--json FILE"}},
      {"model", run_model, {"--preset", "--layers N", "--sequence N", "--feed-forward-weights", "--json FILE"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // --rows 1 comes before --help to show that help wins over flags that would otherwise be
    // parsed.
    const Outcome outcome = run(test.command, {"--rows", "1", "--help"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_THAT(outcome.out, HasSubstr("usage: vek-driver " + std::string(test.name) + " [flags]"));
    for (std::string_view flag : test.flags) EXPECT_THAT(outcome.out, HasSubstr(std::string(flag)));
    // Every subcommand shares this output group and these progress flags.
    for (std::string_view flag : {"--clock-mhz N", "--quiet", "--verbose", "--progress", "\noutput:\n"}) {
      EXPECT_THAT(outcome.out, HasSubstr(std::string(flag)));
    }
  }
}

// Progress goes to standard error: with --progress one line per stage and library step, in order;
// --verbose every library event; --quiet nothing; and nothing unasked off a terminal.
TEST(DriverProgress, ReportsStagesAndStepsAsAsked) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> flags;
    std::vector<std::string_view> lines;  // in this order
  };
  // Lines are matched in order, so the stages must appear as plan, check, lower exchanges, lower
  // programs.
  const Case cases[] = {
      {"lines",
       {"--progress"},
       {"vek-driver gemm: ", "plan: plan_blocked_gemm ... (tiles 1472)\n", "plan: plan_blocked_gemm done (phases 10, ",
        "  check\n", "check: check_schedule done", "  lower exchanges\n", "lower exchanges: lower_exchanges done",
        "  lower programs\n", "lower programs: lower_tile_programs done"}},
      {"verbose",
       {"--verbose"},
       {" s  stage plan\n", "info vek_compiler: step begun step=plan_blocked_gemm tiles=1472\n",
        "info vek_compiler: step done step=plan_blocked_gemm phases=10 ", "stage check\n",
        "info vek_compiler: lowered exchange schedule phases=5 "}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Outcome outcome = run(run_gemm, with(SMALL_F32_GEMM, test.flags));
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::size_t from = 0;
    for (std::string_view line : test.lines) {
      // Each search starts just past the previous match, so a line found earlier in the stream
      // does not count.
      const std::size_t found = outcome.err.find(line, from);
      ASSERT_NE(found, std::string::npos) << "'" << line << "' after offset " << from << " in:\n" << outcome.err;
      from = found + line.size();
    }
  }
  // --quiet overrides --progress, and with no progress flag nothing is printed, because err is a
  // string stream and not a terminal.
  EXPECT_EQ(run(run_gemm, with(SMALL_F32_GEMM, {"--progress", "--quiet"})).err, "");
  EXPECT_EQ(run(run_gemm, SMALL_F32_GEMM).err, "");
}

// Asking for help runs nothing: `--json --help` prints the help and writes no file named --help.
TEST(DriverCommands, HelpAfterJsonWritesNoFile) {
  // The command runs from a scratch directory, so a file named --help would land there; the
  // working directory is restored right after the run.
  const std::filesystem::path directory = std::filesystem::temp_directory_path() / "vek-driver-help-test";
  std::filesystem::create_directories(directory);
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(directory);
  // --help stands where --json's value would be, and it must be read as help.
  const Outcome outcome = run(run_gemm, {"--json", "--help"});
  std::filesystem::current_path(previous);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_THAT(outcome.out, HasSubstr("usage: vek-driver gemm [flags]"));
  EXPECT_FALSE(std::filesystem::exists(directory / "--help"));
  std::filesystem::remove_all(directory);
}

// Runs the top-level driver, whose first argument selects the subcommand.
Outcome run_top(const std::vector<std::string_view>& arguments) { return run(run_driver, arguments); }

TEST(Driver, VersionUsageAndCommandSuggestions) {
  struct Case {
    std::vector<std::string_view> arguments;
    int status;
    std::string_view out;
    std::string_view err;
  };
  // An empty expectation matches any stream, since every string contains the empty substring. A
  // misspelt command gets a suggestion just as a misspelt flag does.
  const Case cases[] = {
      {{"--version"}, 0, "vek-driver 0.", ""},
      {{"--help"}, 0, "usage: vek-driver <command> [flags]", ""},
      {{}, 2, "", "usage: vek-driver <command> [flags]"},
      {{"no-such-command"}, 2, "", "vek-driver: unknown command 'no-such-command'\n"},
      {{"layr"}, 2, "", "vek-driver: unknown command 'layr'; did you mean 'layer'?\n"},
      {{"gemm", "--rows=128", "--inner=128", "--columns=128", "--row-block=64", "--data-type=f32", "--metadata"},
       0,
       "phases:           10 (5 compute, 5 exchange)",
       ""},
      {{"gemm", "--row", "64"}, 2, "", "vek-driver gemm: unknown flag '--row'; did you mean '--rows'?\n"},
  };
  for (const Case& test : cases) {
    // Traces each case by whichever stream it expects text on.
    SCOPED_TRACE(test.err.empty() ? test.out : test.err);
    const Outcome outcome = run_top(test.arguments);
    EXPECT_EQ(outcome.status, test.status);
    EXPECT_THAT(outcome.out, HasSubstr(std::string(test.out)));
    EXPECT_THAT(outcome.err, HasSubstr(std::string(test.err)));
  }
}

// The file parsed, or a discarded value when it is not well-formed JSON.
Json read_json(const std::string& path) { return Json::parse(read_file(path), nullptr, /*allow_exceptions=*/false); }

// Each command writes its schedule's document (whose layout the report library's tests check).
TEST(DriverJson, EveryCommandWritesItsSchedule) {
  struct Case {
    std::string_view name;
    CommandFunction command;
    std::vector<std::string_view> arguments;
    std::uint64_t tiles;
    std::size_t phases;
    std::size_t exchange_phases;
  };
  // tiles is the schedule's tile count and also the expected number of tile programs; phases
  // counts every phase, and exchange_phases only the exchange ones.
  const Case cases[] = {
      {"encoder", run_encoder, {}, 64, 32, 13},
      {"gemm", run_gemm, SMALL_F32_GEMM, 1472, 10, 5},
      {"mlp", run_mlp, {"--batch", "64", "--width", "256", "--layers", "2"}, 1472, 22, 11},
      {"layernorm", run_layernorm, {"--rows", "729", "--columns", "1152", "--row-block", "12"}, 1472, 2, 1},
      {"attention", run_attention, {"--sequence", "128", "--hidden", "768", "--query-block", "16"}, 1472, 6, 1},
      {"layer", run_layer, SMALL_LAYER, 12, 126, 52},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new file for each case, removed when the iteration ends.
    const TemporaryFile file(test.name);
    std::vector<std::string_view> arguments = test.arguments;
    const std::string path = file.path();
    // --json comes last, after the case's own flags.
    arguments.insert(arguments.end(), {"--json", path});
    const Outcome outcome = run(test.command, arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("JSON written to:    " + path));

    const Json document = read_json(path);
    ASSERT_FALSE(document.is_discarded()) << "not well-formed JSON";
    // The header names the format, version 1, the subcommand and the k318 topology.
    EXPECT_EQ(document["format"], "vek-driver-schedule");
    EXPECT_EQ(document["version"], 1u);
    EXPECT_EQ(document["command"], test.name);
    EXPECT_EQ(document["topology"], "k318");
    const Json& schedule = document["schedule"];
    EXPECT_EQ(schedule["tile_count"], test.tiles);
    EXPECT_EQ(schedule["phases"].size(), test.phases);
    EXPECT_EQ(document["exchange_phases"].size(), test.exchange_phases);
    EXPECT_EQ(document["tile_programs"].size(), test.tiles);
  }
}

// The summary's figures, recomputed from the JSON document of the same run: the tiles that hold
// data, the exchange time at the stated clock rate, and the payload in bytes.
TEST(DriverJson, SummaryFiguresAgreeWithTheDocument) {
  const TemporaryFile file("figures");
  std::vector<std::string_view> arguments = SMALL_F32_GEMM;
  const std::string path = file.path();
  // At 500 MHz instead of the default 1000, 1000 cycles print as 2.00 µs, so the time conversion
  // shows in the output.
  arguments.insert(arguments.end(), {"--json", path, "--clock-mhz=500"});
  const Outcome outcome = run(run_gemm, arguments);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  const Json document = read_json(path);
  ASSERT_FALSE(document.is_discarded());

  // The set counts each tile once however many allocations it holds, which gives the 'hold data'
  // figure.
  std::set<std::uint64_t> tiles;
  for (const Json& allocation : document["schedule"]["allocations"])
    tiles.insert(allocation["tile"].get<std::uint64_t>());
  std::uint64_t cycles = 0;
  std::uint64_t bytes = 0;
  // Sums each exchange phase's estimated cycles and every group's bytes over all epochs; the
  // summary reports these as exchange time and payload.
  for (const Json& phase : document["exchange_phases"]) {
    cycles += phase["cost"]["estimated_cycles"].get<std::uint64_t>();
    for (const Json& epoch : phase["epochs"]) {
      for (const Json& group : epoch["groups"]) bytes += group["bytes"].get<std::uint64_t>();
    }
  }
  // A total of zero would let the time check pass with 0.00 and prove nothing.
  ASSERT_GT(cycles, 0u);
  std::ostringstream microseconds;
  // Formatted with two decimals, as the summary prints it: 3000 cycles at 500 MHz give 6.00.
  microseconds << std::fixed << std::setprecision(2) << static_cast<double>(cycles) / 500.0;
  EXPECT_THAT(outcome.out, HasSubstr("tiles:            1472 (" + std::to_string(tiles.size()) + " hold data)\n"));
  EXPECT_THAT(outcome.out, HasSubstr("exchange time:    " + microseconds.str() + " \u00b5s at 500 MHz (" +
                                     std::to_string(cycles) + " estimated cycles"));
  EXPECT_THAT(outcome.out, HasSubstr("payload:          " + std::to_string(bytes) + " bytes sent"));
}

TEST(DriverJson, ReportsAFileItCannotWrite) {
  const std::string directory = std::filesystem::temp_directory_path().string();
  struct Case {
    std::string path;
    std::string message;
  };
  // The first two paths fail when opened, a missing directory and a directory itself; /dev/full
  // opens but fails when written.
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
    // Status 1 rather than 2: the paths are well-formed arguments that the file system refuses.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr(test.message));
    // No success line may be printed for a file that failed.
    EXPECT_THAT(outcome.out, ::testing::Not(HasSubstr("JSON written")));
  }
}

}  // namespace
}  // namespace vek::driver
