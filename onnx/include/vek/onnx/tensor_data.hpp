// Host tensors in and out of ONNX's serialized `TensorProto` form: the test data of ONNX's
// node tests (`input_0.pb`, `output_0.pb`) and the values a caller fixes at import.
//
//   auto expected = vek::onnx::read_tensor_file("test_data_set_0/output_0.pb");
//   if (!expected) return expected.error();
//   const auto& values = std::get<std::vector<float>>(expected->values);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/graph.hpp"

namespace vek::onnx {

// A tensor's dimensions ([] for a scalar) and its values in row-major order: float for data,
// 64-bit integers for shapes and indices.
struct TensorData {
  std::string name;
  compiler::Shape shape;
  std::variant<std::vector<float>, std::vector<std::int64_t>> values;
  friend bool operator==(const TensorData&, const TensorData&) = default;
};

// The tensor serialized in `bytes` as a `TensorProto`. Fails with `Graph` "not an ONNX tensor" when
// the bytes do not parse, "tensor {}: ..." when a dimension is negative or the product overflows,
// the data does not match the dimensions, the data lies in an external file, or the element type
// is neither float nor int32/int64 (int32 values are widened).
[[nodiscard]] std::expected<TensorData, compiler::CompileError> read_tensor(std::span<const std::byte> bytes);

// As `read_tensor`, for the file at `path`. Fails also with "cannot read tensor file {}".
[[nodiscard]] std::expected<TensorData, compiler::CompileError> read_tensor_file(const std::filesystem::path& path);

// The number of values the dimensions hold (1 for a scalar).
[[nodiscard]] std::size_t element_count(const compiler::Shape& shape) noexcept;

}  // namespace vek::onnx
