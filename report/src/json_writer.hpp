// The report library's streaming JSON writer: compact output, strings escaped as every writer of
// the project escapes them (vek/report/text_encoding.hpp: always valid UTF-8), commas placed for
// the caller.
//
//   JsonWriter json(out);
//   json.begin_object();
//   json.key("phases").value(std::uint64_t{3});
//   json.key("name").value("gemm");
//   json.end_object();              // {"phases":3,"name":"gemm"}
//
// The writer trusts its caller to nest calls correctly (a key before every value inside an
// object, every begin matched by an end); it checks nothing and never fails by itself. Stream
// errors stay on the stream for the caller to test.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

namespace vek::report::detail {

class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(std::uint64_t number);
  JsonWriter& value(bool flag);
  JsonWriter& null();

  // Narrower unsigned numbers widen to 64 bits.
  JsonWriter& value(std::uint32_t number) { return value(std::uint64_t{number}); }
  JsonWriter& value(std::uint16_t number) { return value(std::uint64_t{number}); }
  JsonWriter& value(std::uint8_t number) { return value(std::uint64_t{number}); }

 private:
  // Writes the comma that separates this value from the previous one at the same level.
  void separate();
  void write_string(std::string_view text);

  std::ostream& out_;
  std::vector<bool> level_has_items_;  // one entry per open object or array
  bool after_key_ = false;
};

}  // namespace vek::report::detail
