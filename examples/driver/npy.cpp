/*
 * Parses NumPy `.npy` bytes into an `NpyArray` and reads such files from disk. `parse_npy` checks
 * the magic prefix and the major version, then reads the header length as a little-endian integer.
 * It takes `descr`, `fortran_order` and `shape` out of the header's dictionary text by plain
 * string searches, checks that the data after the header is exactly the size the shape needs, and
 * copies the floats. `read_npy` loads the whole file into a string and passes its bytes to
 * `parse_npy`, prefixing any failure with the path.
 */
#include "npy.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>

namespace vek::driver {
namespace {

constexpr std::string_view MAGIC = "\x93NUMPY";

// The text after `'key':` in the header dictionary, up to the next top-level comma or the end.
std::string_view header_value(std::string_view header, std::string_view key) {
  // The key is searched with its quotes and the first match wins. For `{'descr': '<f4',
  // 'fortran_order': False, 'shape': (3, 4), }` the results are `'<f4'`, `False` and `(3, 4)`.
  const std::string quoted = "'" + std::string(key) + "'";
  std::size_t at = header.find(quoted);
  if (at == std::string_view::npos) return {};
  at = header.find(':', at + quoted.size());
  if (at == std::string_view::npos) return {};
  std::string_view rest = header.substr(at + 1);
  // `min` keeps an all-space rest from asking to remove `npos` characters; it empties the view
  // instead.
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  // A tuple value runs to its closing parenthesis, because its own commas are not the end. Without
  // a `)`, `npos + 1` wraps to 0 and the value comes back empty.
  const std::size_t end = rest.starts_with('(') ? rest.find(')') + 1 : rest.find_first_of(",}");
  // With no comma or brace left, `end` is `npos` and the value runs to the end of the header.
  return rest.substr(0, std::min(end, rest.size()));
}

// "(3, 4)", "(5,)" or "()" as a shape; nothing for anything else.
std::expected<std::vector<std::size_t>, std::string> parse_shape(std::string_view text) {
  // The returned error carries the offending text, so the caller's message can show it.
  if (!text.starts_with('(') || !text.ends_with(')')) return std::unexpected("shape " + std::string(text));
  text = text.substr(1, text.size() - 2);
  std::vector<std::size_t> shape;
  // Each pass reads one number and an optional comma. The trailing comma of "(5,)" leaves the text
  // empty, which ends the loop, and "()" yields an empty shape.
  while (!text.empty()) {
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    if (text.empty()) break;
    std::size_t value = 0;
    // `from_chars` rejects a sign or a non-digit, and a number too large for `size_t` gives
    // `result_out_of_range`; both fail here.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) return std::unexpected("shape (" + std::string(text) + ")");
    shape.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
    // After a number only a comma or the end may follow, so "(3 4)" fails as "shape (4)".
    if (text.starts_with(','))
      text.remove_prefix(1);
    else if (!text.empty())
      return std::unexpected("shape (" + std::string(text) + ")");
  }
  return shape;
}

// Walks from the last byte down, so the last byte ends up most significant. For the bytes 0x76,
// 0x01 the value is 0x0176 = 374.
std::uint32_t little_endian(std::span<const std::byte> bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | std::to_integer<std::uint32_t>(bytes[i]);
  return value;
}

}  // namespace

std::expected<NpyArray, std::string> parse_npy(std::span<const std::byte> bytes) {
  // Ten bytes cover the magic, the two version bytes at 6 and 7, and the shortest two-byte header
  // length.
  if (bytes.size() < 10 || std::memcmp(bytes.data(), MAGIC.data(), MAGIC.size()) != 0) {
    return std::unexpected("not a .npy file");
  }
  const auto major = std::to_integer<unsigned>(bytes[6]);
  if (major < 1 || major > 3) return std::unexpected("not a .npy file: format version " + std::to_string(major));
  // Version 1 stores the header length in two bytes; versions 2 and 3 store it in four.
  const std::size_t length_bytes = major == 1 ? 2 : 4;
  if (bytes.size() < 8 + length_bytes) return std::unexpected("not a .npy file: truncated header");
  const std::size_t header_length = little_endian(bytes.subspan(8, length_bytes));
  const std::size_t data_start = 8 + length_bytes + header_length;
  if (bytes.size() < data_start) return std::unexpected("not a .npy file: truncated header");
  // The header is a view into `bytes`, and so are the `header_value` results taken from it.
  const std::string_view header(reinterpret_cast<const char*>(bytes.data()) + 8 + length_bytes, header_length);

  const std::string_view descr = header_value(header, "descr");
  if (descr.empty()) return std::unexpected("the header '" + std::string(header) + "' is not understood");
  // `header_value` returns the raw text, quotes included, so the comparison is against the quoted
  // form.
  if (descr != "'<f4'") {
    return std::unexpected("holds " + std::string(descr) + " values; only little-endian float32 ('<f4') is read");
  }
  // Only the exact text `False` passes; `True` or a missing key is refused.
  if (header_value(header, "fortran_order") != "False") return std::unexpected("is in Fortran order; C order is read");
  auto shape = parse_shape(header_value(header, "shape"));
  if (!shape) return std::unexpected("the header's " + shape.error() + " is not understood");

  std::size_t count = 1;
  for (std::size_t dimension : *shape) {
    // Refuses a shape whose total byte count would overflow `size_t`, checking before each
    // multiplication. A zero dimension is skipped to avoid dividing by zero; it makes the count 0,
    // which then needs 0 data bytes.
    if (dimension != 0 && count > std::numeric_limits<std::size_t>::max() / sizeof(float) / dimension) {
      return std::unexpected("its shape holds more values than memory can");
    }
    count *= dimension;
  }
  const std::size_t data_bytes = bytes.size() - data_start;
  // The size must match exactly, so both short data and trailing bytes are refused. Shape (3, 4)
  // needs 12 × 4 = 48 bytes.
  if (data_bytes != count * sizeof(float)) {
    return std::unexpected("holds " + std::to_string(data_bytes) + " bytes of data, its shape needs " +
                           std::to_string(count * sizeof(float)));
  }
  NpyArray array{std::move(*shape), std::vector<float>(count)};
  // `memcpy` rather than a cast, because the header length can leave the data at an offset that is
  // not aligned for `float`.
  std::memcpy(array.values.data(), bytes.data() + data_start, data_bytes);
  // Compiled only for big-endian hosts, where each 4-byte value is byte-swapped from the file's
  // little-endian order.
  if constexpr (std::endian::native != std::endian::little) {
    for (float& value : array.values) value = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(value)));
  }
  return array;
}

std::expected<NpyArray, std::string> read_npy(const std::filesystem::path& path) {
  // Binary mode keeps newline translation from altering the data bytes.
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("cannot read " + path.string());
  // The extra parentheses make this a variable definition rather than a function declaration.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Only `bad()` signals a read error here; reaching end of file sets `eof` and `fail`, which are
  // expected.
  if (file.bad()) return std::unexpected("cannot read " + path.string());
  // `text` outlives the call, and the array returned holds its own copies of the shape and values.
  auto array = parse_npy(std::as_bytes(std::span(text.data(), text.size())));
  if (!array) return std::unexpected(path.string() + ": " + array.error());
  return array;
}

}  // namespace vek::driver
