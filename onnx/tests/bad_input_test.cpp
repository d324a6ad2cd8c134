// Model files are untrusted input: each class of bad input is an error value naming the node,
// tensor or file at fault, and nothing is read outside the model's folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "model_builder.hpp"
#include "vek/onnx/import.hpp"

namespace vek::onnx {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ModelBuilder;
using testing::set_attribute;

// Copies the characters of `text` into a byte vector of the same length, the in-memory form that
// `import_model` takes.
std::vector<std::byte> as_bytes(std::string_view text) {
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

// x [2, 2] @ w [2, 2] -> y.
ModelBuilder small_matmul() {
  // The smallest model that imports: one MatMul of input x with the 2 x 2 float initializer w.
  // Tests corrupt its bytes or edit its proto. ExternalData moves w's data into a file and reaches
  // w as initializer 0.
  ModelBuilder builder;
  builder.input("x", {2, 2}).initializer("w", {2, 2}, {1, 2, 3, 4}).output("y", {2, 2});
  builder.node("MatMul", {"x", "w"}, {"y"});
  return builder;
}

// Returns the error text, or "(imported)" on success, so a HasSubstr check against a model that
// wrongly imports fails and shows that string. Every refusal here must also be the Graph kind of
// CompileError.
std::string import_error_text(std::span<const std::byte> bytes) {
  auto model = import_model(bytes);
  if (model) return "(imported)";
  EXPECT_TRUE(std::holds_alternative<compiler::CompileError::Graph>(model.error().value));
  return compiler::to_string(model.error());
}

// Bytes that are no ONNX model at all.
TEST(OnnxBadInput, BytesThatAreNoModel) {
  // The serialized bytes of a valid model. The truncated case keeps the first half by integer
  // division, for example 5 of 10 bytes, and that half must fail to parse rather than import as a
  // smaller model.
  const std::vector<std::byte> model = small_matmul().bytes();
  struct Case {
    std::string name;
    std::vector<std::byte> bytes;
    std::string error;
  };
  // However the bytes go wrong (random high bytes, another format's header, an image header, no
  // bytes at all, or a valid model cut short), the expected message is the same.
  const Case cases[] = {
      {"malformed protobuf", as_bytes("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"), "not an ONNX model"},
      {"the magic of another format", as_bytes("\x93NUMPY\x01\x00v\x00{'descr': '<f4'}"), "not an ONNX model"},
      {"an image", as_bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"), "not an ONNX model"},
      {"empty", {}, "not an ONNX model"},
      {"truncated",
       std::vector<std::byte>(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(model.size() / 2)),
       "not an ONNX model"},
  };
  // SCOPED_TRACE tags each failure with the case name, so the loop runs every case and reports
  // which one failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(import_error_text(c.bytes), HasSubstr(c.error));
  }
}

// Models that parse but are malformed, each refused naming the value or tensor at fault.
TEST(OnnxBadInput, MalformedModelsNameWhatIsWrong) {
  // `build` fills an empty builder. Every string in `fragments` must appear in the error text, so
  // a case can require both the value at fault and the reason.
  struct Case {
    std::string name;
    std::function<void(ModelBuilder&)> build;
    std::vector<std::string> fragments;
  };
  const Case cases[] = {
      {"dimensions whose product overflows",
       [](ModelBuilder& m) {
         m.input("x", {2, 2}).output("y", {2, 2}).node("Add", {"x", "huge"}, {"y"});
         // The initializer is added through the raw proto, with dimensions but no data, so that
         // only the dimension check can refuse it. 2^40 * 2^40 = 2^80 elements exceed any 64-bit
         // count, and the message must print both dimensions as written.
         auto* tensor = m.proto().mutable_graph()->add_initializer();
         tensor->set_name("huge");
         tensor->set_data_type(::onnx::TensorProto::FLOAT);
         for (std::int64_t d : {std::int64_t{1} << 40, std::int64_t{1} << 40}) tensor->add_dims(d);
       },
       {"initializer 'huge': dimensions [1099511627776, 1099511627776] hold more than"}},
      {"an input whose dimensions overflow",
       [](ModelBuilder& m) {
         // The same overflow on a graph input rather than an initializer, so the message names
         // input 'x'.
         m.input("x", {std::int64_t{1} << 40, std::int64_t{1} << 40})
             .output("y", {2, 2})
             .node("Identity", {"x"}, {"y"});
       },
       {"input 'x'", "hold more than"}},
      {"a negative dimension",
       [](ModelBuilder& m) {
         // The message gives the index and value of the bad dimension, here 1 and -3.
         // SymbolicDimensionsTakeTheCallersSizes uses -1 for a symbolic dimension, so a different
         // negative value is used here to get a refusal.
         m.input("x", {2, -3}).output("y", {2, 2}).node("Identity", {"x"}, {"y"});
       },
       {"input 'x'", "dimension 1 is -3"}},
      {"a zero dimension",
       [](ModelBuilder& m) {
         // A zero dimension is refused with the same index-and-value message as a negative one.
         m.input("x", {2, 0}).output("y", {2, 2}).node("Identity", {"x"}, {"y"});
       },
       {"input 'x'", "dimension 1 is 0"}},
      {"initializer data shorter than its shape",
       [](ModelBuilder& m) {
         // Five floats for a [2, 3] shape: 5 * 4 = 20 bytes of data against 2 * 3 * 4 = 24, and
         // the expected message counts in bytes.
         m.input("x", {2, 3}).initializer("w", {2, 3}, {1, 2, 3, 4, 5}).output("y", {2, 3});
         m.node("Add", {"x", "w"}, {"y"});
       },
       {"initializer 'w': 20 bytes of data, its dimensions [2, 3] hold 24"}},
      {"a cycle",
       [](ModelBuilder& m) {
         // a needs b and b needs a, so every value has a producer and only the cycle is wrong. The
         // expected text only requires 'b' to be named.
         m.input("x", {2}).output("b", {2});
         m.node("Add", {"x", "b"}, {"a"});
         m.node("Add", {"a", "x"}, {"b"});
       },
       {"'b'"}},
      {"a dangling input",
       [](ModelBuilder& m) {
         // 'nowhere' is not an input, an initializer or any node's output.
         m.input("x", {2}).output("y", {2});
         m.node("Add", {"x", "nowhere"}, {"y"});
       },
       {"nowhere"}},
      {"a value computed twice",
       [](ModelBuilder& m) {
         // Two nodes both write y, and the error must name it.
         m.input("x", {2}).output("y", {2});
         m.node("Identity", {"x"}, {"y"});
         m.node("Identity", {"x"}, {"y"});
       },
       {"'y'"}},
      // ONNX's shape inference of the statistics outputs indexes dimensions by the axis
      // unchecked: these crashed the import before it checked the axis itself (found by fuzzing).
      {"a LayerNormalization axis below minus the rank, with statistics",
       [](ModelBuilder& m) {
         // For rank 2 the valid axes are [-2, 2), and -5 lies below that range. The expected
         // message prints the range with the rank on both sides.
         m.input("x", {3, 4}).initializer("s", {4}, {1, 1, 1, 1}).output("y", {3, 4}).output("mean", {3, 1});
         set_attribute(m.node("LayerNormalization", {"x", "s"}, {"y", "mean"}), "axis", std::int64_t{-5});
       },
       {"node 0 (LayerNormalization)", "axis -5 is outside [-2, 2)"}},
      {"a LayerNormalization axis at the rank, with statistics",
       [](ModelBuilder& m) {
         // 2 equals the rank, which makes it the first value past the half-open range.
         m.input("x", {3, 4}).initializer("s", {4}, {1, 1, 1, 1}).output("y", {3, 4}).output("mean", {3, 1});
         set_attribute(m.node("LayerNormalization", {"x", "s"}, {"y", "mean"}), "axis", std::int64_t{2});
       },
       {"node 0 (LayerNormalization)", "axis 2 is outside [-2, 2)"}},
      {"a LayerNormalization of an input also declared as a scalar output, with statistics",
       [](ModelBuilder& m) {
         // The expected message shows that x, declared again as a scalar output, is seen with rank
         // 0. The default axis -1 then falls outside the empty range, which is printed as [-0, 0).
         m.input("x", {3, 4}).initializer("s", {4}, {1, 1, 1, 1}).output("y", {3, 4}).output("mean", {3, 1});
         m.output("x", {});
         m.node("LayerNormalization", {"x", "s"}, {"y", "mean"});
       },
       {"node 0 (LayerNormalization)", "axis -1 is outside [-0, 0)"}},
      {"a LayerNormalization of a scalar computed by an earlier node, with statistics",
       [](ModelBuilder& m) {
         // Reshaping the one-element x by an empty integer shape makes r a scalar. The rank-0
         // operand therefore reaches the node at index 1 through an intermediate value rather than
         // a model input.
         m.input("x", {1}).integer_initializer("scalar", {0}, {}).initializer("s", {1}, {1});
         m.output("y", {}).output("mean", {});
         m.node("Reshape", {"x", "scalar"}, {"r"});
         m.node("LayerNormalization", {"r", "s"}, {"y", "mean"});
       },
       {"node 1 (LayerNormalization)", "axis -1 is outside [-0, 0)"}},
      {"an initializer defined twice",
       [](ModelBuilder& m) {
         // The two definitions of w have equal shapes but different values, and the import must
         // refuse the duplicate name.
         m.input("x", {2}).initializer("w", {2}, {1, 2}).initializer("w", {2}, {3, 4}).output("y", {2});
         m.node("Add", {"x", "w"}, {"y"});
       },
       {"w initializer name is not unique"}},
      {"an output nothing computes",
       [](ModelBuilder& m) {
         // 'z' is declared as an output, but no node writes it.
         m.input("x", {2}).output("y", {2}).output("z", {2});
         m.node("Identity", {"x"}, {"y"});
       },
       {"'z'"}},
  };
  // Each case gets a fresh builder, so no case sees values added by another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelBuilder builder;
    c.build(builder);
    const std::string text = import_error_text(builder.bytes());
    for (const std::string& fragment : c.fragments) EXPECT_THAT(text, HasSubstr(fragment));
  }
}

// A scratch folder holding a model whose weight lies in an external file, removed afterwards.
class ExternalData : public ::testing::Test {
 protected:
  // The folder name combines the process id and the test name, so concurrent runs and tests do not
  // share files. Any leftover folder is removed first. weights.bin inside the model folder and
  // outside.bin beside it hold different values, so reading the wrong file shows in the weights.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vek_onnx_external_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "model");
    write(root_ / "model" / "weights.bin", {1, 2, 3, 4});
    write(root_ / "outside.bin", {5, 6, 7, 8});
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes each float's raw bytes, 4 per value, so four values make the 16 bytes that the default
  // length names.
  static void write(const fs::path& file, const std::vector<float>& values) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
  }

  // The model x @ w with w's data at `location`, written to the model folder.
  fs::path model_with_weights_at(const std::string& location, const std::string& length = "16") {
    // Replaces w's inline data with an external reference, given as key-value strings for location
    // and length. The default "16" matches 2 * 2 floats. The model is always written as model.onnx
    // in the model folder, which is the folder that locations resolve against.
    ModelBuilder builder = small_matmul();
    auto* weight = builder.proto().mutable_graph()->mutable_initializer(0);
    weight->clear_raw_data();
    weight->set_data_location(::onnx::TensorProto::EXTERNAL);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"location", location}, {"length", length}}) {
      auto* entry = weight->add_external_data();
      entry->set_key(key);
      entry->set_value(value);
    }
    const fs::path path = root_ / "model" / "model.onnx";
    std::ofstream out(path, std::ios::binary);
    builder.proto().SerializeToOstream(&out);
    return path;
  }

  fs::path root_;
};

TEST_F(ExternalData, IsReadFromTheModelsFolder) {
  auto model = import_model(model_with_weights_at("weights.bin"));
  ASSERT_TRUE(model.has_value()) << model.error();
  ASSERT_EQ(model->weights.size(), 1u);
  // The values 1 to 4 show the data came from weights.bin, not from outside.bin's 5 to 8.
  EXPECT_EQ(model->weights.begin()->second, (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(ExternalData, LocationsLeavingTheFolderAreRefused) {
  // link.bin is a plain name inside the folder but resolves to outside.bin, so it must be refused
  // by where it leads rather than by its text.
  fs::create_symlink(root_ / "outside.bin", root_ / "model" / "link.bin");
  struct Case {
    std::string location;
    std::string length;
    std::string error;
  };
  // An absolute path, a '..' step, the escaping symlink and a missing file are each refused. A
  // length of 12 is short of the 16 bytes that [2, 2] floats hold. A length of 32 runs past the
  // end of the 16-byte file.
  const Case cases[] = {
      {(root_ / "outside.bin").string(), "16", "is absolute"},
      {"../outside.bin", "16", "contains '..'"},
      {"link.bin", "16", "leads out of the model's folder"},
      {"missing.bin", "16", "external data file " + (root_ / "model" / "missing.bin").string() + " does not exist"},
      {"weights.bin", "12", "external data of 12 bytes, its dimensions [2, 2] hold 16"},
      {"weights.bin", "32", "lies outside file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto model = import_model(model_with_weights_at(c.location, c.length));
    ASSERT_FALSE(model.has_value());
    // Every refusal must name the tensor as well as the reason.
    EXPECT_THAT(compiler::to_string(model.error()), HasSubstr("tensor 'w'"));
    EXPECT_THAT(compiler::to_string(model.error()), HasSubstr(c.error));
  }
}

TEST_F(ExternalData, AModelGivenAsBytesCannotReferToAFile) {
  // The same model read back as raw bytes. With no folder to resolve against, the external
  // reference must be refused even though weights.bin exists.
  const fs::path path = model_with_weights_at("weights.bin");
  std::ifstream file(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_THAT(import_error_text(as_bytes(text)),
              HasSubstr("tensor 'w' keeps its data in an external file, which a model given as bytes cannot refer to"));
}

// A file over the 2 GiB a protobuf message can hold is refused before it is read (the file is
// sparse: it takes no disk space).
TEST_F(ExternalData, AModelFileOverTheProtobufLimitIsRefusedUnread) {
  // Resized to 2^31 = 2147483648 bytes, the count the expected message prints, and the size check
  // refuses it without reading it.
  const fs::path path = root_ / "model" / "huge.onnx";
  { std::ofstream create(path); }
  fs::resize_file(path, std::uintmax_t{1} << 31);
  auto model = import_model(path);
  ASSERT_FALSE(model.has_value());
  EXPECT_THAT(compiler::to_string(model.error()),
              HasSubstr("is 2147483648 bytes, more than the 2 GiB a protobuf message can hold"));
  // A path that does not exist fails with a read error rather than a parse or size error.
  EXPECT_THAT(compiler::to_string(import_model(root_ / "none.onnx").error()), HasSubstr("cannot read model file"));
}

}  // namespace
}  // namespace vek::onnx
