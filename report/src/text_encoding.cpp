#include "vek/report/text_encoding.hpp"

#include <cstddef>
#include <cstdint>

#include "encoding.hpp"

namespace vek::report {
namespace {

constexpr std::string_view REPLACEMENT = "\xef\xbf\xbd";  // U+FFFD in UTF-8

// One step through UTF-8 text: a well-formed character, or the maximal ill-formed subpart at the
// position (at least one byte), which stands for one U+FFFD.
struct Utf8Step {
  std::size_t length = 0;
  std::uint32_t code_point = 0;  // valid only when `valid`
  bool valid = false;
};

// Decodes at `at` by the table of well-formed byte sequences: the second byte's range depends on
// the lead byte (which keeps out overlong forms, surrogates and code points above U+10FFFF).
Utf8Step utf8_step(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {1, lead, true};
  std::size_t continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  std::uint32_t code_point = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    continuation = 1;
    code_point = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    continuation = 2;
    code_point = lead & 0x0fu;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    continuation = 3;
    code_point = lead & 0x07u;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return {1, 0, false};
  }
  std::size_t length = 1;
  for (; length <= continuation; ++length) {
    if (at + length >= text.size()) return {length, 0, false};
    const auto next = static_cast<unsigned char>(text[at + length]);
    if (next < low || next > high) return {length, 0, false};
    code_point = code_point << 6 | (next & 0x3fu);
    low = 0x80;
    high = 0xbf;
  }
  return {length, code_point, true};
}

bool is_control(std::uint32_t code_point) { return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f); }

// Characters escaped so that the text is also safe inside an HTML <script> element and in
// JavaScript source.
bool is_markup_or_line_separator(std::uint32_t code_point) {
  return code_point == '<' || code_point == '>' || code_point == '&' || code_point == 0x2028 || code_point == 0x2029;
}

bool is_html_space(std::uint32_t code_point) { return code_point == '\t' || code_point == '\n' || code_point == '\r'; }

struct Replacement {
  std::uint32_t code_point;
  std::string_view text;
};

// JSON's short escapes; other control characters take the \u form.
constexpr Replacement JSON_ESCAPES[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
                                        {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};
constexpr Replacement HTML_REFERENCES[] = {{'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}};

// The text that stands for `code_point` in `table`, or nothing.
template <std::size_t N>
std::string_view replacement_in(const Replacement (&table)[N], std::uint32_t code_point) {
  for (const Replacement& entry : table) {
    if (entry.code_point == code_point) return entry.text;
  }
  return {};
}

// The length of the run of characters from `at` that JSON takes as they are: printable ASCII
// other than the quote, the backslash and markup.
std::size_t plain_ascii_run(std::string_view text, std::size_t at) {
  std::size_t end = at;
  for (; end < text.size(); ++end) {
    const auto byte = static_cast<unsigned char>(text[end]);
    if (byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\' || is_markup_or_line_separator(byte)) break;
  }
  return end - at;
}

// `\uXXXX` for `code_point`, given to `put` (as with every piece of a JSON string below).
template <typename Put>
void put_unicode_escape(Put& put, std::uint32_t code_point) {
  static constexpr char HEX[] = "0123456789abcdef";
  char escape[] = "\\u0000";
  for (unsigned digit = 0; digit < 4; ++digit) escape[5 - digit] = HEX[code_point >> (4 * digit) & 0xf];
  put(std::string_view(escape, 6));
}

// One character of a JSON string that is not plain ASCII: invalid UTF-8 as U+FFFD, then the short
// escapes, then \u escapes for controls and markup; any other character as it is.
template <typename Put>
void put_json_character(Put& put, const Utf8Step& step, std::string_view bytes) {
  if (!step.valid) {
    put(REPLACEMENT);
  } else if (const std::string_view escape = replacement_in(JSON_ESCAPES, step.code_point); !escape.empty()) {
    put(escape);
  } else if (is_control(step.code_point) || is_markup_or_line_separator(step.code_point)) {
    put_unicode_escape(put, step.code_point);
  } else {
    put(bytes);
  }
}

// `text` as a JSON string literal, quotes included, in pieces given to `put(std::string_view)`.
template <typename Put>
void put_json_string(Put put, std::string_view text) {
  put("\"");
  std::size_t at = 0;
  while (at < text.size()) {
    // Names are mostly plain ASCII: each run of it is written at once.
    const std::size_t run = plain_ascii_run(text, at);
    put(text.substr(at, run));
    at += run;
    if (at == text.size()) break;
    const Utf8Step step = utf8_step(text, at);
    put_json_character(put, step, text.substr(at, step.length));
    at += step.length;
  }
  put("\"");
}

// Calls `write(step, bytes)` for each character of `text` in order, valid or not.
template <class Write>
void for_each_character(std::string_view text, Write write) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = utf8_step(text, at);
    write(step, text.substr(at, step.length));
    at += step.length;
  }
}

}  // namespace

void write_json_string(std::ostream& out, std::string_view text) {
  put_json_string([&](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); },
                  text);
}

void detail::append_json_string(std::string& out, std::string_view text) {
  put_json_string([&](std::string_view piece) { out.append(piece); }, text);
}

void write_html_text(std::ostream& out, std::string_view text) {
  for_each_character(text, [&](const Utf8Step& step, std::string_view bytes) {
    if (!step.valid) {
      out << REPLACEMENT;
    } else if (const std::string_view reference = replacement_in(HTML_REFERENCES, step.code_point);
               !reference.empty()) {
      out << reference;
    } else if (is_control(step.code_point) && !is_html_space(step.code_point)) {
      out << REPLACEMENT;
    } else {
      out << bytes;
    }
  });
}

std::string valid_utf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  for_each_character(
      text, [&](const Utf8Step& step, std::string_view bytes) { valid.append(step.valid ? bytes : REPLACEMENT); });
  return valid;
}

}  // namespace vek::report
