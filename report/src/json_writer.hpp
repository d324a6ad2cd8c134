// The one JSON writer of the project: compact output, strings escaped as write_json_string escapes
// them (vek/report/text_encoding.hpp: always valid UTF-8, safe inside an HTML <script> element),
// commas placed for the caller. The schedule document, the trace and the memory view's data all
// go through it.
//
//   JsonWriter json(out);
//   json.begin_object();
//   json.key("phases").value(3u);
//   json.key("name").value("gemm");
//   json.key("tiles").begin_array().value(0u).value(1u).end_array();
//   json.end_object();              // {"phases":3,"name":"gemm","tiles":[0,1]}
//
// The writer collects its text and hands it to the stream in large pieces: when a document (the
// outermost value) is complete, every 64 KiB in between and on `flush`. A caller that writes to
// the stream itself does so between documents. The text does not depend on the stream's
// formatting flags.
//
// The writer trusts its caller to nest calls correctly (a key before every value inside an
// object, every begin matched by an end); it checks nothing and never fails by itself. Stream
// errors stay on the stream for the caller to test. It writes no line break after a document.
#pragma once

#include <concepts>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vek::report::detail {

// The integer types a JsonWriter writes as numbers: every one but bool and the character types.
template <typename T>
concept JsonInteger =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

class JsonWriter {
 public:
  // How an array sets out its items: all on one line, or each at the start of a line of its own
  // (`[\n{...},\n{...}]`), so that a large document can be read and compared line by line.
  enum class Items : std::uint8_t { OnOneLine, OnePerLine };

  explicit JsonWriter(std::ostream& out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array(Items items = Items::OnOneLine);
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(bool flag);
  JsonWriter& null();

  // An integer in decimal.
  template <JsonInteger Number>
  JsonWriter& value(Number number) {
    if constexpr (std::signed_integral<Number>) {
      return signed_number(number);
    } else {
      return unsigned_number(number);
    }
  }

  // A floating-point number with six significant digits, as a stream writes it by default
  // (1000, 0.5, 1e-09). The caller keeps it finite: JSON has no infinity or NaN.
  JsonWriter& value(double number);

  // The fixed-point number `scaled` / 10^`decimals`, with exactly `decimals` digits after the
  // point: fixed_point(1234, 3) writes 1.234 and fixed_point(5, 3) writes 0.005. At most 19
  // decimals.
  JsonWriter& fixed_point(std::uint64_t scaled, unsigned decimals);

  // Hands what the writer has collected to the stream.
  void flush();

 private:
  JsonWriter& unsigned_number(std::uint64_t number);
  JsonWriter& signed_number(std::int64_t number);

  // Appends what separates this item from the previous one at the same level: a comma, and a
  // line break in an array whose items are one per line.
  void separate();
  // After an item: hands the text to the stream when the document is complete or enough is held.
  void wrote();

  struct Level {
    bool has_items = false;
    bool items_on_lines = false;
  };

  std::ostream& out_;
  std::string text_;           // collected, not yet handed to `out_`
  std::vector<Level> levels_;  // one entry per open object or array
  bool after_key_ = false;
};

}  // namespace vek::report::detail
