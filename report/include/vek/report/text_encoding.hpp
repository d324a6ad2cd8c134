// Writing text into JSON and HTML that is always well formed, whatever the text holds.
//
// The names a schedule carries (kernel operations, roles, metadata, step and window names, titles)
// are bytes a caller chose: they may hold control characters or byte sequences that are not
// UTF-8. Every writer of the project puts them out through these functions, so its output is
// valid UTF-8 and parses: each invalid sequence becomes one U+FFFD (the replacement character,
// one per maximal ill-formed subpart, as Unicode recommends), and control characters are escaped.
//
//   std::ostringstream out;
//   vek::report::write_json_string(out, "gemm\xff\n");   // "gemm\ufffd\n" as UTF-8, quoted
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace vek::report {

// `text` as a JSON string literal, quotes included: `"` and `\` escaped, control characters
// (U+0000–U+001F, U+007F–U+009F) escaped, invalid UTF-8 replaced by U+FFFD. Also safe inside an
// HTML <script> element: '<', '>' and '&' are escaped, so no "</script>" can close it; and inside
// JavaScript source: U+2028 and U+2029 are escaped. Never fails; stream errors stay on `out`.
void write_json_string(std::ostream& out, std::string_view text);

// `text` as HTML character data: '<', '>' and '&' as character references, control characters
// other than tab, line feed and carriage return, and invalid UTF-8, as U+FFFD (HTML has no
// escape that yields them). Never fails; stream errors stay on `out`.
void write_html_text(std::ostream& out, std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD; valid text is returned unchanged.
[[nodiscard]] std::string valid_utf8(std::string_view text);

}  // namespace vek::report
