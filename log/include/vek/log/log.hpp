// The structured-logging interface of vek.
//
// vek reports progress as events: a level, a target naming the library that emits it
// ("vek_compiler" or "vek_exchange"), a fixed message and named fields. The host decides where
// events go by installing a sink for the current thread, with a threshold: the sink sees events at
// that level and above. With no sink installed, or below the threshold, emitting an event costs a
// call and a comparison and builds no strings.
//
//   // Progress of every planner, append, check and lowering step; no instruction words.
//   vek::log::ScopedSink sink([](const vek::log::Event& event) { std::clog << event << '\n'; },
//                             vek::log::Level::Info);
//   auto schedule = vek::compiler::compile(graph, options);  // events reach the lambda
//
// Levels, from the most detailed: trace (instruction words of every exchange row), debug
// (per-send and per-plan details), info (progress: each step begun and done, with counts),
// warning, error. No behaviour of the libraries depends on whether a sink is installed.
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

// Event levels in increasing order of importance.
enum class Level { Trace, Debug, Info, Warning, Error };

inline constexpr std::string_view COMPILER_TARGET = "vek_compiler";
inline constexpr std::string_view EXCHANGE_TARGET = "vek_exchange";

// The messages of progress events: every planner, append operation, the checker and the lowerings
// emit "step begun" when they start and "step done" when they succeed, at info level, each with a
// `step` field naming the operation (for example "plan_blocked_gemm") and counts as further
// fields. A failed step emits no "step done".
inline constexpr std::string_view STEP_BEGUN = "step begun";
inline constexpr std::string_view STEP_DONE = "step done";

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
  Field(std::string_view field_name, std::string_view text) : name(field_name), value(std::string(text)) {}
  Field(std::string_view field_name, const char* text) : name(field_name), value(std::string(text)) {}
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
// sink that was installed before. The sink sees the events at `threshold` and above. Not
// copyable or movable: nest scopes to layer sinks.
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink, Level threshold = Level::Trace);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

  // The installed sink and its threshold, as the emitting functions read them.
  struct State {
    Sink sink;
    Level threshold;
  };

 private:
  State state_;
  const State* previous_;
};

namespace detail {
const ScopedSink::State*& current_sink() noexcept;
}  // namespace detail

// True when the current thread has a sink that takes events of `level`. Callers test it before
// building costly fields.
[[nodiscard]] inline bool enabled(Level level) noexcept {
  const ScopedSink::State* state = detail::current_sink();
  return state != nullptr && level >= state->threshold;
}

// Sends an event to the current thread's sink, if it takes events of `level`.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Trace)) emit(Level::Trace, target, message, fields);
}

inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Debug)) emit(Level::Debug, target, message, fields);
}

inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Info)) emit(Level::Info, target, message, fields);
}

inline void warning(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Warning)) emit(Level::Warning, target, message, fields);
}

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Error)) emit(Level::Error, target, message, fields);
}

// A progress event at info level: `STEP_BEGUN` or `STEP_DONE` with the field `step` first, then
// `counts`.
void emit_step(std::string_view target, std::string_view message, std::string_view step,
               std::initializer_list<Field> counts);

inline void step_begun(std::string_view target, std::string_view step, std::initializer_list<Field> counts = {}) {
  if (enabled(Level::Info)) emit_step(target, STEP_BEGUN, step, counts);
}

inline void step_done(std::string_view target, std::string_view step, std::initializer_list<Field> counts = {}) {
  if (enabled(Level::Info)) emit_step(target, STEP_DONE, step, counts);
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

// Records every event of the current thread at `threshold` and above while it lives (for tests
// and diagnostics).
class Capture {
 public:
  explicit Capture(Level threshold = Level::Trace);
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
