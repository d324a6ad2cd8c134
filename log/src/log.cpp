#include "vek/log/log.hpp"

#include <algorithm>
#include <utility>

namespace vek::log {

namespace detail {
const Sink*& current_sink() noexcept {
  thread_local const Sink* sink = nullptr;
  return sink;
}
}  // namespace detail

ScopedSink::ScopedSink(Sink sink) : sink_(std::move(sink)), previous_(detail::current_sink()) {
  detail::current_sink() = &sink_;
}

ScopedSink::~ScopedSink() { detail::current_sink() = previous_; }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const Sink* sink = detail::current_sink();
  if (sink == nullptr || !*sink) return;
  (*sink)(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

const FieldValue* RecordedEvent::field(std::string_view name) const {
  auto found = std::find_if(fields.begin(), fields.end(), [&](const auto& entry) { return entry.first == name; });
  return found == fields.end() ? nullptr : &found->second;
}

Capture::Capture()
    : scope_([this](const Event& event) {
        RecordedEvent recorded{event.level, std::string(event.target), std::string(event.message), {}};
        for (const Field& field : event.fields) recorded.fields.emplace_back(std::string(field.name), field.value);
        events_.push_back(std::move(recorded));
      }) {}

std::vector<RecordedEvent> Capture::with_message(std::string_view message) const {
  std::vector<RecordedEvent> matching;
  for (const RecordedEvent& event : events_) {
    if (event.message == message) matching.push_back(event);
  }
  return matching;
}

std::ostream& operator<<(std::ostream& out, Level level) {
  return out << (level == Level::Debug ? "debug" : "info");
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
