// The structured-logging interface of vek.
//
// vek reports progress as events: a level, a target naming the library that emits it
// ("vek_compiler" or "vek_exchange"), a fixed message and named fields. The host decides where
// events go by installing a sink for the current thread; with no sink installed, emitting an
// event costs one branch and builds no strings.
//
//   vek::log::ScopedSink sink([](const vek::log::Event& event) { /* forward to the host's logger */ });
//   auto schedule = vek::compiler::compile(graph, options);  // events reach the lambda
//
// No behaviour of the libraries depends on whether a sink is installed.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vek::log {

enum class Level { Debug, Info };

inline constexpr std::string_view COMPILER_TARGET = "vek_compiler";
inline constexpr std::string_view EXCHANGE_TARGET = "vek_exchange";

// A field value: an integer, or text (lists and records are passed in their debug form).
using FieldValue = std::variant<std::uint64_t, std::int64_t, std::string>;

struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view field_name, std::uint64_t number) : name(field_name), value(number) {}
  Field(std::string_view field_name, std::uint32_t number) : name(field_name), value(std::uint64_t{number}) {}
  Field(std::string_view field_name, std::uint16_t number) : name(field_name), value(std::uint64_t{number}) {}
  Field(std::string_view field_name, std::int64_t number) : name(field_name), value(number) {}
  Field(std::string_view field_name, std::string text) : name(field_name), value(std::move(text)) {}
};

// One event as a sink sees it. The views are valid only for the duration of the sink call.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` for the current thread for the lifetime of this object, then restores the
// sink that was installed before. Not copyable or movable: nest scopes to layer sinks.
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink sink_;
  const Sink* previous_;
};

namespace detail {
const Sink*& current_sink() noexcept;
}  // namespace detail

// True when the current thread has a sink. Callers test it before building costly fields.
[[nodiscard]] inline bool enabled() noexcept { return detail::current_sink() != nullptr; }

// Sends an event to the current thread's sink, if any.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled()) emit(Level::Info, target, message, fields);
}

inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled()) emit(Level::Debug, target, message, fields);
}

// An event with owned strings, as kept by `Capture`.
struct RecordedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, FieldValue>> fields;

  // The value of the named field, or nullptr when the event has no such field.
  [[nodiscard]] const FieldValue* field(std::string_view name) const;
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

// Records every event of the current thread while it lives (for tests and diagnostics).
class Capture {
 public:
  Capture();
  [[nodiscard]] const std::vector<RecordedEvent>& events() const { return events_; }
  // The recorded events with the given message, in emission order.
  [[nodiscard]] std::vector<RecordedEvent> with_message(std::string_view message) const;

 private:
  std::vector<RecordedEvent> events_;
  ScopedSink scope_;
};

std::ostream& operator<<(std::ostream& out, Level level);
std::ostream& operator<<(std::ostream& out, const FieldValue& value);
// Writes "<level> <target>: <message> name=value ..." on one line, without a newline.
std::ostream& operator<<(std::ostream& out, const Event& event);

}  // namespace vek::log
