// A strict little JSON reader for the driver's tests: enough to prove that what the driver
// writes is well-formed JSON and to look inside it. Objects keep their keys in file order, so a
// test can check the documented order too. Numbers are unsigned integers or null, the only
// kinds the driver writes; anything else is a parse failure.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vek::driver::testing {

// Declared ahead because `JsonObject` and `JsonArray` hold `JsonValue` elements inside the variant
// below.
struct JsonValue;
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;
using JsonArray = std::vector<JsonValue>;

struct JsonValue {
  std::variant<std::nullptr_t, bool, std::uint64_t, std::string, JsonArray, JsonObject> value;

  [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  // Each accessor returns nullptr when the value holds a different kind, so a test can chain
  // checks without throwing.
  [[nodiscard]] const JsonObject* object() const { return std::get_if<JsonObject>(&value); }
  [[nodiscard]] const JsonArray* array() const { return std::get_if<JsonArray>(&value); }
  [[nodiscard]] const std::string* string() const { return std::get_if<std::string>(&value); }
  [[nodiscard]] const std::uint64_t* number() const { return std::get_if<std::uint64_t>(&value); }

  // The member named `key` of an object, or nullptr.
  [[nodiscard]] const JsonValue* find(std::string_view key) const {
    // A linear search in file order; when an object repeats a key, the first member with that name
    // is returned.
    const JsonObject* members = object();
    if (members == nullptr) return nullptr;
    for (const auto& [name, member] : *members) {
      if (name == key) return &member;
    }
    return nullptr;
  }

  // The object's keys in file order; empty for anything else.
  [[nodiscard]] std::vector<std::string> keys() const {
    std::vector<std::string> names;
    if (const JsonObject* members = object()) {
      for (const auto& member : *members) names.push_back(member.first);
    }
    return names;
  }
};

// A recursive descent parser over a borrowed view; the constructor is private, so `parse` is the
// only entry point.
class JsonReader {
 public:
  // The whole text as one value (surrounding white space allowed), or nothing when malformed.
  static std::optional<JsonValue> parse(std::string_view text) {
    JsonReader reader(text);
    auto value = reader.read_value();
    reader.skip_space();
    // Text left after the value is rejected: for "1 2" the value 1 is read, but the position stops
    // at the 2 instead of at the end.
    if (!value || reader.position_ != text.size()) return std::nullopt;
    return value;
  }

 private:
  explicit JsonReader(std::string_view text) : text_(text) {}

  void skip_space() {
    // Only the four JSON white-space characters are skipped.
    while (position_ < text_.size() && std::string_view(" \t\r\n").find(text_[position_]) != std::string_view::npos) {
      ++position_;
    }
  }

  // Skips white space before comparing; on a mismatch the position stays past that white space.
  bool take(char c) {
    skip_space();
    if (position_ >= text_.size() || text_[position_] != c) return false;
    ++position_;
    return true;
  }

  bool take_word(std::string_view word) {
    // `substr` clamps at the end of the text, so a word cut short by the end simply fails to
    // match.
    if (text_.substr(position_, word.size()) != word) return false;
    position_ += word.size();
    return true;
  }

  std::optional<JsonValue> read_value() {
    skip_space();
    if (position_ >= text_.size()) return std::nullopt;
    const char c = text_[position_];
    if (c == '{') return read_object();
    if (c == '[') return read_array();
    if (c == '"') {
      auto text = read_string();
      if (!text) return std::nullopt;
      return JsonValue{std::move(*text)};
    }
    if (take_word("null")) return JsonValue{nullptr};
    if (take_word("true")) return JsonValue{true};
    if (take_word("false")) return JsonValue{false};
    // Anything that is not an object, array, string or literal is tried as a number; a non-digit
    // there makes the value fail.
    return read_number();
  }

  // Accepts digits only, with no sign, fraction or exponent: "-1" fails here, and "1.5" reads 1
  // and then fails at the caller on the '.'.
  std::optional<JsonValue> read_number() {
    const std::size_t start = position_;
    std::uint64_t number = 0;
    while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
      number = number * 10 + static_cast<std::uint64_t>(text_[position_] - '0');
      ++position_;
    }
    if (position_ == start) return std::nullopt;
    return JsonValue{number};
  }

  std::optional<std::string> read_string() {
    // `take` skips leading white space, so an object's key may follow a comma after spaces or
    // newlines.
    if (!take('"')) return std::nullopt;
    std::string text;
    while (position_ < text_.size()) {
      const char c = text_[position_++];
      if (c == '"') return text;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;  // control characters must be escaped
      if (c != '\\') {
        text += c;
        continue;
      }
      if (position_ >= text_.size()) return std::nullopt;
      const char escaped = text_[position_++];
      switch (escaped) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case '/': text += '/'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'u': {
          unsigned code = 0;
          const char* digits = text_.data() + position_;
          if (position_ + 4 > text_.size() || std::from_chars(digits, digits + 4, code, 16).ptr != digits + 4) {
            return std::nullopt;
          }
          position_ += 4;
          if (code >= 0x80) return std::nullopt;  // the driver only escapes control characters
          text += static_cast<char>(code);
          break;
        }
        default: return std::nullopt;
      }
    }
    // Reaching the end of the text before the closing quote means the string is unterminated.
    return std::nullopt;
  }

  std::optional<JsonValue> read_array() {
    // `read_value` has already seen the '[' without consuming it; this `take` consumes it.
    take('[');
    JsonArray items;
    if (take(']')) return JsonValue{std::move(items)};
    // "[1,]" fails because the value after the comma fails to read; an empty array was handled
    // above.
    do {
      auto item = read_value();
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
    } while (take(','));
    if (!take(']')) return std::nullopt;
    return JsonValue{std::move(items)};
  }

  std::optional<JsonValue> read_object() {
    take('{');
    JsonObject members;
    if (take('}')) return JsonValue{std::move(members)};
    // Members are appended in file order, duplicates included, which is what `keys` and `find`
    // report.
    do {
      skip_space();
      auto name = read_string();
      if (!name || !take(':')) return std::nullopt;
      auto member = read_value();
      if (!member) return std::nullopt;
      members.emplace_back(std::move(*name), std::move(*member));
    } while (take(','));
    if (!take('}')) return std::nullopt;
    return JsonValue{std::move(members)};
  }

  // A view into the caller's text, which `parse` keeps alive for the whole read; `position_` is
  // the index of the next unread character.
  std::string_view text_;
  std::size_t position_ = 0;
};

}  // namespace vek::driver::testing
