/*
 * Turns an ONNX TensorProto into TensorData only after its dimensions, byte count and value count
 * have been checked against each other, so no copy reads past the data it is given.
 * checked_dimensions rejects negative dimensions and sizes beyond max_bytes, then requires the raw
 * bytes or the typed values to match the element count. tensor_values refuses external, segmented
 * and non-FLOAT/INT32/INT64 tensors before calling it, and only then copies values out through
 * read_values. read_tensor and read_tensor_file run the same path on a serialized tensor in memory
 * or in a file, limited only by overflow, since they pass SIZE_MAX.
 */
#include "tensor_proto.hpp"

#include <onnx/onnx_pb.h>

#include <bit>
#include <cstring>
#include <fstream>

#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::onnx {
namespace {

// from_raw copies the bytes straight into native values, which matches the stored layout only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little, "raw tensor data is little-endian");

// Copies `count` values of type T out of little-endian raw bytes.
template <class T>
std::vector<T> from_raw(const std::string& raw, std::size_t count) {
  std::vector<T> values(count);
  // The caller must have checked that raw holds at least count * sizeof(T) bytes. A count of 0
  // skips the copy, so an empty string's data pointer is never read.
  if (count != 0) std::memcpy(values.data(), raw.data(), count * sizeof(T));
  return values;
}

// The values of one of the typed repeated fields, widened to T.
template <class T, class Field>
std::vector<T> from_field(const Field& field) {
  return std::vector<T>(field.begin(), field.end());
}

// The values of `tensor` as T, from its raw data (of `width` bytes each) or its typed field, whose
// length `checked_dimensions` has checked.
template <class T, class Field>
std::vector<T> read_values(const ::onnx::TensorProto& tensor, const Field& field, std::size_t width,
                           std::size_t count) {
  // When raw_data is present it is read, and the typed field is ignored.
  if (!tensor.has_raw_data()) return from_field<T>(field);
  if constexpr (std::is_same_v<T, float>) {
    return from_raw<float>(tensor.raw_data(), count);
  } else if (width == 4) {
    // INT32 raw data is read as 32-bit values and then widened one by one to int64, so negative
    // values keep their sign.
    return from_field<T>(from_raw<std::int32_t>(tensor.raw_data(), count));
  } else {
    return from_raw<std::int64_t>(tensor.raw_data(), count);
  }
}

// The number of values a typed field of `tensor` holds.
std::size_t typed_values(const ::onnx::TensorProto& tensor) {
  // Anything other than FLOAT and INT32 is counted in int64_data. checked_dimensions calls this
  // only after element_width has accepted the type, so that case is INT64.
  switch (tensor.data_type()) {
    case ::onnx::TensorProto::FLOAT:
      return static_cast<std::size_t>(tensor.float_data_size());
    case ::onnx::TensorProto::INT32:
      return static_cast<std::size_t>(tensor.int32_data_size());
    default:
      return static_cast<std::size_t>(tensor.int64_data_size());
  }
}

}  // namespace

bool fits(const compiler::Shape& dimensions, std::size_t max_bytes) noexcept {
  // Counting starts at 4 bytes per element, so a scalar (no dimensions) is 4 bytes and [1000,
  // 1000] is 4,000,000. An overflow at any step fails at once, before the product can wrap.
  std::size_t bytes = 4;
  for (std::size_t dimension : dimensions) {
    if (__builtin_mul_overflow(bytes, dimension, &bytes)) return false;
  }
  return bytes <= max_bytes;
}

std::expected<compiler::Shape, compiler::CompileError> tensor_dimensions(const ::onnx::TensorProto& tensor,
                                                                         std::string_view what, std::size_t max_bytes) {
  compiler::Shape dimensions;
  dimensions.reserve(static_cast<std::size_t>(tensor.dims_size()));
  for (std::int64_t dimension : tensor.dims()) {
    // A negative dimension is rejected before the cast to size_t, where it would wrap into a huge
    // value.
    if (dimension < 0) return import_error(what, ": dimension ", dimension, " is negative");
    dimensions.push_back(static_cast<std::size_t>(dimension));
  }
  if (!fits(dimensions, max_bytes)) {
    return import_error(what, ": dimensions ", Dimensions{dimensions}, " hold more than ", max_bytes, " bytes");
  }
  return dimensions;
}

std::size_t element_width(int element_type) noexcept {
  switch (element_type) {
    case ::onnx::TensorProto::FLOAT:
    case ::onnx::TensorProto::INT32:
      return 4;
    case ::onnx::TensorProto::INT64:
      return 8;
    default:
      return 0;
  }
}

std::expected<compiler::Shape, compiler::CompileError> checked_dimensions(const ::onnx::TensorProto& tensor,
                                                                          std::string_view what,
                                                                          std::size_t max_bytes) {
  auto dimensions = tensor_dimensions(tensor, what, max_bytes);
  if (!dimensions) return std::unexpected(dimensions.error());
  const std::size_t width = element_width(tensor.data_type());
  // Unsupported element types return their dimensions without any data check. tensor_values
  // rejects those types before it gets here.
  if (width == 0) return dimensions;
  const std::size_t count = element_count(*dimensions);
  std::size_t bytes = 0;
  // fits assumed 4-byte elements, so for INT64 the 8-byte count can still overflow after it
  // passed. This check also makes element_count's product safe to use.
  if (__builtin_mul_overflow(count, width, &bytes)) {
    return import_error(what, ": dimensions ", Dimensions{*dimensions}, " hold too many bytes");
  }
  // External data is not in the model, so only the dimensions can be checked here.
  if (tensor.data_location() == ::onnx::TensorProto::EXTERNAL) return dimensions;
  if (tensor.has_raw_data()) {
    if (tensor.raw_data().size() == bytes) return dimensions;
    return import_error(what, ": ", tensor.raw_data().size(), " bytes of data, its dimensions ",
                        Dimensions{*dimensions}, " hold ", bytes);
  }
  if (typed_values(tensor) == count) return dimensions;
  return import_error(what, ": ", typed_values(tensor), " values, its dimensions ", Dimensions{*dimensions}, " hold ",
                      count);
}

std::expected<TensorData, compiler::CompileError> tensor_values(const ::onnx::TensorProto& tensor,
                                                                std::string_view what, std::size_t max_bytes) {
  // These refusals come before any dimension check, so an external or segmented tensor reports
  // that reason and not a size mismatch.
  if (tensor.data_location() == ::onnx::TensorProto::EXTERNAL) {
    return import_error(what, ": data in an external file cannot be read here");
  }
  if (tensor.has_segment()) return import_error(what, ": segmented tensors are not supported");
  if (element_width(tensor.data_type()) == 0) {
    return import_error(what, ": element type ", element_type_name(tensor.data_type()),
                        " is not supported; vek takes FLOAT data and INT32 or INT64 shapes");
  }
  VEK_ASSIGN_OR_RETURN(auto dimensions, checked_dimensions(tensor, what, max_bytes));
  const std::size_t count = element_count(dimensions);
  // The values start empty and are filled by the switch below, which chooses the variant
  // alternative: float for FLOAT, int64 for both integer types.
  TensorData data{.name = tensor.name(), .shape = std::move(dimensions), .values = {}};
  switch (tensor.data_type()) {
    case ::onnx::TensorProto::FLOAT:
      data.values = read_values<float>(tensor, tensor.float_data(), 4, count);
      break;
    case ::onnx::TensorProto::INT32:
      // INT32 data is stored as 64-bit integers, the same as INT64, so readers of TensorData see a
      // single integer type.
      data.values = read_values<std::int64_t>(tensor, tensor.int32_data(), 4, count);
      break;
    default:
      data.values = read_values<std::int64_t>(tensor, tensor.int64_data(), 8, count);
      break;
  }
  return data;
}

std::string_view element_type_name(int element_type) {
  if (!::onnx::TensorProto_DataType_IsValid(element_type)) return "unknown";
  return ::onnx::TensorProto_DataType_Name(static_cast<::onnx::TensorProto_DataType>(element_type));
}

std::size_t element_count(const compiler::Shape& shape) noexcept {
  std::size_t count = 1;
  for (std::size_t dimension : shape) count *= dimension;
  return count;
}

std::expected<TensorData, compiler::CompileError> read_tensor(std::span<const std::byte> bytes) {
  try {
    ::onnx::TensorProto tensor;
    // ParseFromArray takes an int length, so a buffer larger than INT32_MAX is refused before the
    // narrowing cast.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX) ||
        !tensor.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return import_error("not an ONNX tensor");
    }
    return tensor_values(tensor, concat("tensor '", tensor.name(), "'"), SIZE_MAX);
  } catch (const std::exception& error) {
    return import_error("reading a tensor: ", error.what());
  }
}

std::expected<TensorData, compiler::CompileError> read_tensor_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes;
  if (file) bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  // Reading to the end sets failbit together with eofbit. Only a failure without end of file, such
  // as a file that did not open, counts as a read error.
  if (!file && !file.eof()) return import_error("cannot read tensor file ", path.string());
  return read_tensor(std::as_bytes(std::span(bytes)));
}

}  // namespace vek::onnx
