// Reading the values of an ONNX `TensorProto` with every length and size checked: its data comes
// from an untrusted file.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "vek/compiler/error.hpp"
#include "vek/onnx/tensor_data.hpp"

namespace onnx {
class TensorProto;
class TensorShapeProto;
}  // namespace onnx

namespace vek::onnx {

// The dimensions of `tensor`. Fails with "{what}: dimension {} is negative" and "{what}: dimensions
// [..] hold more than {max_bytes} bytes" (also when their product overflows).
[[nodiscard]] std::expected<compiler::Shape, compiler::CompileError> tensor_dimensions(
    const ::onnx::TensorProto& tensor, std::string_view what, std::size_t max_bytes);

// The dimensions of `tensor` (as `tensor_dimensions`), whose byte count must fit a machine word for
// a float, int32 or int64 tensor, with its data checked to hold exactly their count of values when
// it lies in the model: "{what}: {} bytes of data, its dimensions hold {}" or "{what}: {} values,
// its dimensions hold {}".
[[nodiscard]] std::expected<compiler::Shape, compiler::CompileError> checked_dimensions(
    const ::onnx::TensorProto& tensor, std::string_view what, std::size_t max_bytes);

// The bytes one element of an ONNX element type takes in raw data: 4 for float and int32, 8 for
// int64, and 0 for the types vek does not read.
[[nodiscard]] std::size_t element_width(int element_type) noexcept;

// Whether `dimensions` of 4-byte elements stay within `max_bytes` (and their product fits).
[[nodiscard]] bool fits(const compiler::Shape& dimensions, std::size_t max_bytes) noexcept;

// The values of `tensor`: float tensors as floats, int32 and int64 tensors as 64-bit integers,
// from the typed fields or the little-endian raw data. Fails, naming `what`, when the element type
// is another, the data lies in an external file (resolve it first), or the number of values does
// not match the dimensions; and as `tensor_dimensions`.
[[nodiscard]] std::expected<TensorData, compiler::CompileError> tensor_values(const ::onnx::TensorProto& tensor,
                                                                              std::string_view what,
                                                                              std::size_t max_bytes);

// The name of an ONNX element type ("FLOAT", "INT64", ...).
[[nodiscard]] std::string_view element_type_name(int element_type);

}  // namespace vek::onnx
