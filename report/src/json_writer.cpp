/*
 * Builds each JSON document as text in `text_`, with one entry in `levels_` for every open object
 * or array. Each method that writes an item first calls separate() to add the comma or line break,
 * then appends its text. Closing brackets and scalar values then call wrote(), which hands the
 * text to `out_` once the outermost value is complete or 64 KiB are held. key() sets `after_key_`,
 * so the value that follows it gets no separator.
 */
#include "json_writer.hpp"

#include <charconv>

#include "encoding.hpp"

namespace vek::report::detail {
namespace {

// How much text the writer collects before it hands it to the stream in the middle of a document.
constexpr std::size_t FLUSH_BYTES = 64 * 1024;

template <typename Number, typename... Format>
void append_number(std::string& text, Number number, Format... format) {
  // 64 characters hold any 64-bit integer and any double in general format with six digits, so the
  // result of to_chars is not checked.
  char digits[64];
  const auto written = std::to_chars(digits, digits + sizeof digits, number, format...);
  text.append(digits, written.ptr);
}

}  // namespace

void JsonWriter::flush() {
  if (text_.empty()) return;
  out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
  text_.clear();
}

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value at the top level has no sibling, so nothing separates it.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_items) text_ += ',';
  if (level.items_on_lines) text_ += '\n';
  level.has_items = true;
}

void JsonWriter::wrote() {
  // An empty `levels_` means the outermost value has just closed. For example, value(3u) written
  // at the top level reaches the stream at once.
  if (levels_.empty() || text_.size() >= FLUSH_BYTES) flush();
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  text_ += '{';
  levels_.push_back({});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  text_ += '}';
  levels_.pop_back();
  wrote();
  return *this;
}

JsonWriter& JsonWriter::begin_array(Items items) {
  separate();
  text_ += '[';
  levels_.push_back({.has_items = false, .items_on_lines = items == Items::OnePerLine});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  text_ += ']';
  levels_.pop_back();
  wrote();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(text_, name);
  text_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  append_json_string(text_, text);
  wrote();
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  text_ += flag ? "true" : "false";
  wrote();
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  text_ += "null";
  wrote();
  return *this;
}

JsonWriter& JsonWriter::unsigned_number(std::uint64_t number) {
  separate();
  append_number(text_, number);
  wrote();
  return *this;
}

JsonWriter& JsonWriter::signed_number(std::int64_t number) {
  separate();
  append_number(text_, number);
  wrote();
  return *this;
}

JsonWriter& JsonWriter::value(double number) {
  separate();
  append_number(text_, number, std::chars_format::general, 6);
  wrote();
  return *this;
}

JsonWriter& JsonWriter::fixed_point(std::uint64_t scaled, unsigned decimals) {
  separate();
  std::uint64_t unit = 1;
  // unit = 10^decimals. 10^19 is the largest power of ten a uint64 holds, which sets the
  // 19-decimal limit.
  for (unsigned digit = 0; digit < decimals; ++digit) unit *= 10;
  append_number(text_, scaled / unit);
  if (decimals > 0) {
    text_ += '.';
    // The remainder is below 10^19, so it has at most 19 digits.
    char digits[20];
    const auto written = std::to_chars(digits, digits + sizeof digits, scaled % unit);
    // Leading zeros restore the dropped places. In fixed_point(5, 3), unit is 1000, the integer
    // part is 0 and the remainder "5" has 1 digit, so 2 zeros are added and the output is 0.005.
    text_.append(decimals - static_cast<std::size_t>(written.ptr - digits), '0');
    text_.append(digits, written.ptr);
  }
  wrote();
  return *this;
}

}  // namespace vek::report::detail
