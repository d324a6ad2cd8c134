// Filling the system's fixed message texts, shared by the libraries built on the compiler.
//
// Messages are written in the code exactly as they read, with `{}` placeholders:
//   fill("tile {} has no arena for {} bytes allocating {}", tile, size, label)
// Numbers print in decimal; wrap a value in `Hex` to print lower-case hexadecimal without
// leading zeros (the literal "0x" stays in the message text).
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace vek::compiler::detail {

struct Hex {
  std::uint64_t value;
};

inline std::ostream& operator<<(std::ostream& out, Hex hex) { return out << std::hex << hex.value << std::dec; }

// Writes a sequence as a bracketed list with comma-and-space separators, for example [32, 64].
template <class Range>
struct Bracketed {
  const Range& items;
};

template <class Range>
std::ostream& operator<<(std::ostream& out, Bracketed<Range> list) {
  out << '[';
  bool first = true;
  for (const auto& item : list.items) {
    if (!first) out << ", ";
    first = false;
    if constexpr (sizeof(item) == 1 && std::is_integral_v<std::remove_cvref_t<decltype(item)>>) {
      out << static_cast<int>(item);
    } else {
      out << item;
    }
  }
  return out << ']';
}

namespace text {

inline void fill_into(std::ostringstream& out, std::string_view pattern) { out << pattern; }

template <class First, class... Rest>
void fill_into(std::ostringstream& out, std::string_view pattern, const First& first, const Rest&... rest) {
  const std::size_t slot = pattern.find("{}");
  if (slot == std::string_view::npos) {
    out << pattern;
    return;
  }
  out << pattern.substr(0, slot);
  if constexpr (std::is_same_v<First, std::uint8_t> || std::is_same_v<First, std::int8_t>) {
    out << static_cast<int>(first);
  } else {
    out << first;
  }
  fill_into(out, pattern.substr(slot + 2), rest...);
}

}  // namespace text

template <class... Args>
[[nodiscard]] std::string fill(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
  text::fill_into(out, pattern, args...);
  return out.str();
}

}  // namespace vek::compiler::detail
