// The log sink as a Python callable: `with vek.log_sink(callback, level=vek.LogLevel.INFO): ...`
// hands every event at that level and above, emitted on this thread, to `callback`.
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "bindings.hpp"
#include "vek/log/log.hpp"

namespace vek::python {
namespace {

// One event with owned strings, as the callback receives it.
struct LogEvent {
  log::Level level = log::Level::Info;
  std::string target;
  std::string message;
  py::dict fields;
};

py::object field_value(const log::FieldValue& value) {
  return std::visit(
      [](const auto& held) -> py::object {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::string>) {
          return py::str(held);
        } else {
          return py::int_(held);
        }
      },
      value);
}

// Installs the callback as this thread's sink between __enter__ and __exit__. Library calls
// release the GIL while they run, so the sink takes it back for each event. An exception the
// callback raises cannot pass through the library: it is reported as unraisable, and the call
// goes on.
class LogSink {
 public:
  LogSink(py::function callback, log::Level level) : callback_(std::move(callback)), level_(level) {}

  void enter() {
    if (scope_) throw py::value_error("log sink is already installed");
    thread_ = std::this_thread::get_id();
    auto callback = callback_;
    scope_ = std::make_unique<log::ScopedSink>(
        [callback](const log::Event& event) {
          py::gil_scoped_acquire gil;
          try {
            LogEvent copy{event.level, std::string(event.target), std::string(event.message), py::dict()};
            for (const log::Field& field : event.fields)
              copy.fields[py::str(std::string(field.name))] = field_value(field.value);
            callback(copy);
          } catch (py::error_already_set& error) {
            error.discard_as_unraisable("vek log sink");
          }
        },
        level_);
  }

  // The sink belongs to the thread that installed it.
  void exit() {
    if (scope_ && thread_ != std::this_thread::get_id()) {
      throw std::runtime_error("a log sink must be removed by the thread that installed it");
    }
    scope_.reset();
  }

 private:
  py::function callback_;
  log::Level level_;
  std::unique_ptr<log::ScopedSink> scope_;
  std::thread::id thread_;
};

}  // namespace

void bind_log(py::module_& module) {
  py::enum_<log::Level>(module, "LogLevel", "Event levels in increasing order of importance.", py::arithmetic())
      .value("TRACE", log::Level::Trace, "instruction words of every exchange row")
      .value("DEBUG", log::Level::Debug, "per-send and per-plan details")
      .value("INFO", log::Level::Info, "progress: each step begun and done, with counts")
      .value("WARNING", log::Level::Warning)
      .value("ERROR", log::Level::Error);

  py::class_<LogEvent>(module, "LogEvent", "One event: a level, a target, a fixed message and named fields.")
      .def_readonly("level", &LogEvent::level)
      .def_readonly("target", &LogEvent::target, "the library that emitted it: \"vek_compiler\" or \"vek_exchange\"")
      .def_readonly("message", &LogEvent::message)
      .def_readonly("fields", &LogEvent::fields, "field name to int or str")
      .def("__repr__", [](const LogEvent& event) {
        return "LogEvent(" + debug_text(event.level) + " " + event.target + ": " + event.message + " " +
               py::repr(event.fields).cast<std::string>() + ")";
      });

  py::class_<LogSink>(module, "log_sink",
                      "Context manager that hands every event at `level` and above, emitted on this thread, to "
                      "`callback(event)`:\n\n"
                      "    with vek.log_sink(events.append, vek.LogLevel.INFO):\n"
                      "        vek.plan_blocked_gemm(vek.GemmConfig.default())\n\n"
                      "Nest sinks to layer them; the previous sink is back after the block. An exception raised "
                      "by the callback is reported as unraisable and does not stop the call.")
      .def(py::init<py::function, log::Level>(), py::arg("callback"), py::arg("level") = log::Level::Info)
      .def("__enter__",
           [](py::object self) {
             self.cast<LogSink&>().enter();
             return self;
           })
      .def("__exit__", [](LogSink& self, const py::args&) {
        self.exit();
        return false;
      });
}

}  // namespace vek::python
