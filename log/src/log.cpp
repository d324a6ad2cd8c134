/*
 * Keeps one sink pointer per thread, which each ScopedSink swaps in and later restores, so only
 * the innermost live scope receives events. emit and emit_step filter by that scope's threshold
 * and pass the sink borrowed views, which Capture copies into owned strings.
 */
#include "vek/log/log.hpp"

#include <algorithm>
#include <utility>

namespace vek::log {

namespace detail {
const ScopedSink::State*& current_sink() noexcept {
  // Each thread starts with no sink, so a new thread emits nothing until it installs its own.
  thread_local const ScopedSink::State* sink = nullptr;
  return sink;
}
}  // namespace detail

ScopedSink::ScopedSink(Sink sink, Level threshold)
    : state_{std::move(sink), threshold}, previous_(detail::current_sink()) {
  // previous_ was read in the initializer list before this overwrite. The pointer targets state_
  // itself, which is why the scope cannot be copied or moved.
  detail::current_sink() = &state_;
}

// Restoring assumes scopes end in the reverse order they began, as nested blocks do.
ScopedSink::~ScopedSink() { detail::current_sink() = previous_; }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const ScopedSink::State* state = detail::current_sink();
  // The threshold is tested again because emit can be called directly, not only through the level
  // wrappers. The empty-function test keeps an empty Sink from throwing std::bad_function_call.
  if (state == nullptr || level < state->threshold || !state->sink) return;
  state->sink(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

void emit_step(std::string_view target, std::string_view message, std::string_view step,
               std::initializer_list<Field> counts) {
  const ScopedSink::State* state = detail::current_sink();
  if (state == nullptr || Level::Info < state->threshold || !state->sink) return;
  // The vector lives until the sink returns, so the span inside the Event stays valid for the
  // whole call.
  std::vector<Field> fields;
  fields.reserve(counts.size() + 1);
  fields.emplace_back("step", step);
  fields.insert(fields.end(), counts.begin(), counts.end());
  state->sink(Event{Level::Info, target, message, fields});
}

const FieldValue* RecordedEvent::field(std::string_view name) const {
  // A linear search; when names repeat, the first field with that name wins.
  auto found = std::find_if(fields.begin(), fields.end(), [&](const auto& entry) { return entry.first == name; });
  return found == fields.end() ? nullptr : &found->second;
}

// events_ is declared before scope_, so it exists before the sink is installed and is destroyed
// only after scope_ has uninstalled it.
Capture::Capture(Level threshold)
    : scope_(
          [this](const Event& event) {
            RecordedEvent recorded{event.level, std::string(event.target), std::string(event.message), {}};
            for (const Field& field : event.fields) recorded.fields.emplace_back(std::string(field.name), field.value);
            events_.push_back(std::move(recorded));
          },
          threshold) {}

std::vector<RecordedEvent> Capture::with_message(std::string_view message) const {
  std::vector<RecordedEvent> matching;
  for (const RecordedEvent& event : events_) {
    if (event.message == message) matching.push_back(event);
  }
  return matching;
}

std::ostream& operator<<(std::ostream& out, Level level) {
  switch (level) {
    case Level::Trace:
      return out << "trace";
    case Level::Debug:
      return out << "debug";
    case Level::Info:
      return out << "info";
    case Level::Warning:
      return out << "warning";
    case Level::Error:
      return out << "error";
  }
  // Reached only for a value outside the enumerators; for example, static_cast<Level>(7) prints
  // "level 7".
  return out << "level " << static_cast<int>(level);
}

std::ostream& operator<<(std::ostream& out, const FieldValue& value) {
  std::visit([&](const auto& held) { out << held; }, value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Event& event) {
  out << event.level << ' ' << event.target << ": " << event.message;
  for (const Field& field : event.fields) out << ' ' << field.name << '=' << field.value;
  return out;
}

}  // namespace vek::log
