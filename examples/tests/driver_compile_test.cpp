// `vek-driver compile MODEL.onnx` end to end, in process, on models the tests write: what it
// prints, the outputs' comparison under --simulate, and how it fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "model_builder.hpp"

namespace vek::driver {
namespace {

using onnx::testing::ModelBuilder;
using ::testing::HasSubstr;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Calls run_compile in process, with string streams standing in for stdout and stderr, so each
// test can inspect the status and both outputs; the status of -1 only lasts until the call
// returns.
Outcome run(const std::vector<std::string_view>& arguments) {
  std::ostringstream out;
  std::ostringstream err;
  Outcome outcome;
  outcome.status = run_compile(arguments, out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

// A model written to the temporary directory, removed when the test ends.
class ModelFile {
 public:
  // The name joins the stem with this object's address, so files alive at the same time get
  // distinct paths, even if they share a stem.
  ModelFile(std::string_view stem, const ModelBuilder& model)
      : path_((std::filesystem::temp_directory_path() /
               (std::string(stem) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".onnx"))
                  .string()) {
    const std::vector<std::byte> bytes = model.bytes();
    // The unnamed stream is flushed and closed at the end of this statement, so the whole model is
    // on disk before any test hands the path to the driver.
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~ModelFile() {
    // The error_code overload means a file that cannot be removed does not throw out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  // Held by the file, so that views of it stay valid as long as it.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A .npy file of `descr` values with the header's `shape` text and `data_bytes` bytes of data
// (the values 0, 0.25, 0.5, ... as float32).
class NpyFile {
 public:
  // Writes the whole file once in the constructor and removes it in the destructor, like
  // ModelFile; the driver reads it only through path().
  NpyFile(std::string_view stem, std::string_view descr, std::string_view shape, std::size_t data_bytes)
      : path_((std::filesystem::temp_directory_path() /
               (std::string(stem) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".npy"))
                  .string()) {
    std::string header =
        "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': " + std::string(shape) + ", }";
    // Pads with spaces so the 10 bytes before the header (magic, version, two-byte length) plus
    // the header and its newline fill a multiple of 64; a 70-byte header gets (10 + 70 + 1) % 64 =
    // 17, so 47 spaces, and 10 + 118 = 128.
    header.append(64 - (10 + header.size() + 1) % 64, ' ');
    header += '\n';
    std::ofstream file(path_, std::ios::binary);
    // The header length follows the magic and version, low byte first, as a 16-bit little-endian
    // count that includes the padding and newline.
    file << "\x93NUMPY\x01" << '\0' << static_cast<char>(header.size() & 0xff) << static_cast<char>(header.size() >> 8)
         << header;
    // Writes only whole float32 values: with data_bytes = 94 that is 23 floats, 92 bytes, running
    // from 0 up to 5.5.
    for (std::size_t i = 0; i < data_bytes / sizeof(float); ++i) {
      const float value = static_cast<float>(i) * 0.25f;
      file.write(reinterpret_cast<const char*>(&value), sizeof value);
    }
    // The remainder goes out as zero bytes, so the file holds exactly data_bytes bytes of data
    // even when that is not a multiple of 4; 94 leaves two trailing zeros.
    file.write("\0\0\0", static_cast<std::streamsize>(data_bytes % sizeof(float)));
  }
  ~NpyFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// y = softmax(x · w + b) with a symbolic row count: x is [N, 4].
ModelBuilder projection_model() {
  ModelBuilder model;
  std::vector<float> weights(12);
  // The weights cycle through -1, -0.5, 0, 0.5, 1; weight 7 is (7 % 5) * 0.5 - 1 = 0.
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i % 5) * 0.5f - 1.0f;
  // The -1 marks the row count of x and y as symbolic, so the driver needs --shape or an --input
  // file to size them.
  model.input("x", {-1, 4})
      .initializer("w", {4, 3}, weights)
      .initializer("b", {3}, {0.25f, -0.5f, 1.0f})
      .output("y", {-1, 3});
  model.node("MatMul", {"x", "w"}, {"xw"});
  model.node("Add", {"xw", "b"}, {"z"});
  model.node("Softmax", {"z"}, {"y"});
  return model;
}

ModelBuilder relu_model() {
  ModelBuilder model;
  // Every size is fixed, so only the Relu operator can make compilation fail, which is the failure
  // the error table expects from this model.
  model.input("x", {2, 3}).output("y", {2, 3});
  model.node("Relu", {"x"}, {"y"});
  return model;
}

TEST(DriverCompile, ImportsCompilesAndSimulatesAModel) {
  const ModelFile model("projection", projection_model());
  struct Case {
    std::string_view name;
    std::vector<std::string_view> arguments;
    std::vector<std::string_view> lines;
  };
  // Each case lists substrings that must all appear somewhere in stdout, in any order; the second
  // case also covers the --shape=VALUE spelling of the flag.
  const Case cases[] = {
      {"summary",
       {"--shape", "x=8,4"},
       {"opset 17", "  input x [8, 4]\n  output y [8, 3]\n", "graph: ", "3 operations, 2 weights",
        "phases:", "tile programs:    64"}},
      {"simulated, --shape=",
       {"--shape=x=8,4", "--simulate", "--tiles", "4"},
       {"tiles:            4", "every output, 24 values", "data flow:        every read found the live data",
        "outputs (simulated against the host, deterministic inputs):\n  y [8, 3]: max abs error "}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The model path comes first and the case's flags follow; these views point into model and
    // cases, and both outlive the call.
    std::vector<std::string_view> arguments = {model.path()};
    arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
    const Outcome outcome = run(arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    for (std::string_view line : test.lines) EXPECT_THAT(outcome.out, HasSubstr(line));
  }
}

// The simulated outputs equal the host's: the comparison's errors are within FP32 rounding.
TEST(DriverCompile, SimulatedOutputsMatchTheHost) {
  const ModelFile model("projection", projection_model());
  const Outcome outcome = run({model.path(), "--shape", "x=8,4", "--simulate"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The label is 20 characters long, so the number starts right after it; if the label is missing,
  // the ASSERT_NE below ends the test before substr runs.
  const std::size_t at = outcome.out.find("  max abs error:    ");
  ASSERT_NE(at, std::string::npos);
  // stod reads the leading number and stops at the first character that cannot belong to it, so
  // the rest of the output is ignored.
  EXPECT_LE(std::stod(outcome.out.substr(at + 20)), 1e-6) << outcome.out;
}

TEST(DriverCompile, FailsWithAClearMessageAndStatus) {
  const ModelFile projection("projection", projection_model());
  const ModelFile relu("relu", relu_model());
  struct Case {
    std::string_view name;
    std::vector<std::string_view> arguments;
    int status;
    std::string_view error;
  };
  // In these rows, status 2 goes with a malformed command line and 1 with a file, model or size
  // the driver cannot use; a row passes only if both the status and the substring match.
  const Case cases[] = {
      {"no model", {}, 2, "a model file is needed: vek-driver compile MODEL.onnx"},
      {"flags but no model", {"--tiles", "4"}, 2, "a model file is needed"},
      {"no such file", {"no-such-model.onnx"}, 1, "cannot read model file no-such-model.onnx"},
      {"symbolic input without its size", {projection.path()}, 1, "x"},
      {"size that is not a number",
       {projection.path(), "--shape", "x=8,four"},
       2,
       "dimension 'four' is not a positive"},
      {"zero size", {projection.path(), "--shape", "x=0,4"}, 2, "dimension '0' is not a positive"},
      {"no name", {projection.path(), "--shape", "=8,4"}, 2, "expected NAME=DIMS"},
      {"size given twice", {projection.path(), "--shape", "x=8,4", "--shape", "x=2,4"}, 2, "given twice"},
      {"--shape without a value", {projection.path(), "--shape"}, 2, "--shape needs a value"},
      {"size that disagrees", {projection.path(), "--shape", "x=8,5"}, 1, "x"},
      {"unsupported operator", {relu.path()}, 1, "(Relu) of domain ai.onnx in a model of opset 17: operator not"},
      {"unknown flag", {projection.path(), "--bogus", "1"}, 2, "unknown flag '--bogus'"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Outcome outcome = run(test.arguments);
    EXPECT_EQ(outcome.status, test.status) << outcome.err;
    // Every failure message must carry the command's prefix as well as its own text.
    EXPECT_THAT(outcome.err, HasSubstr("vek-driver compile"));
    EXPECT_THAT(outcome.err, HasSubstr(test.error));
  }
}

// --input NAME=FILE.npy gives an input's values, and its size when --shape does not.
TEST(DriverCompile, TakesInputValuesFromNpyFiles) {
  const ModelFile model("projection", projection_model());
  // 6 * 4 float32 values make 96 bytes, which matches the header's shape; no --shape is given, so
  // the driver takes x's row count, 6, from this file.
  const NpyFile x("x", "<f4", "(6, 4)", 6 * 4 * 4);
  const std::string input = "x=" + x.path();
  const Outcome outcome = run({model.path(), "--input", input, "--simulate"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("  input x [6, 4]\n"));
  EXPECT_THAT(outcome.out, HasSubstr("outputs (simulated against the host, given inputs):\n  y [6, 3]: max abs error"));
}

TEST(DriverCompile, RefusesInputFilesThatDoNotFit) {
  const ModelFile model("projection", projection_model());
  // 192 bytes match the shape at 8 bytes a value, so the value type is the only thing wrong with
  // this file.
  const NpyFile doubles("doubles", "<f8", "(6, 4)", 6 * 4 * 8);
  // At 94 bytes the data is two short of the 96 its shape needs, while the header itself is well
  // formed.
  const NpyFile short_data("short", "<f4", "(6, 4)", 6 * 4 * 4 - 2);
  // 120 bytes match (6, 5), so the file is consistent; only the disagreement with --shape x=6,4
  // gets it refused.
  const NpyFile wrong_shape("wrong-shape", "<f4", "(6, 5)", 6 * 5 * 4);
  const std::string not_npy = model.path();  // an ONNX model is no .npy file
  struct Case {
    std::string_view name;
    std::string input;
    std::vector<std::string_view> more;
    int status;
    std::string_view error;
  };
  const Case cases[] = {
      {"not a .npy file", "x=" + not_npy, {}, 1, "not a .npy file"},
      {"float64 values", "x=" + doubles.path(), {}, 1, "holds '<f8' values; only little-endian float32"},
      {"data shorter than the shape", "x=" + short_data.path(), {}, 1, "holds 94 bytes of data, its shape needs 96"},
      {"a shape other than the input's",
       "x=" + wrong_shape.path(),
       {"--shape", "x=6,4", "--simulate"},
       1,
       "--input x: the file holds [6, 5], the input is [6, 4]"},
      {"no such file", "x=no-such-file.npy", {}, 1, "cannot read no-such-file.npy"},
      {"no file named", "x", {}, 1, "expected NAME=FILE.npy"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The --input value comes right after the model path; `more` holds the extra flags that some
    // rows add.
    std::vector<std::string_view> arguments = {model.path(), "--input", test.input};
    arguments.insert(arguments.end(), test.more.begin(), test.more.end());
    const Outcome outcome = run(arguments);
    EXPECT_EQ(outcome.status, test.status) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(test.error));
  }
}

TEST(DriverCompile, HelpNeedsNoModel) {
  // With --help the driver prints its usage to stdout and exits with 0, and no model path is
  // given.
  const Outcome outcome = run({"--help"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_THAT(outcome.out, HasSubstr("--shape NAME=DIMS"));
  EXPECT_THAT(outcome.out, HasSubstr("--input NAME=FILE.npy"));
  EXPECT_THAT(outcome.out, HasSubstr("--simulate"));
}

}  // namespace
}  // namespace vek::driver
