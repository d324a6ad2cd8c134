// Library errors as Python exceptions: one class per variant of `CompileError`, all subclasses of
// `vek.CompileError`, whose text is the error's display text and whose attributes are the
// variant's fields.
#include <string>
#include <variant>

#include "bindings.hpp"

namespace vek::python {
namespace {

// ErrorClasses holds the four exception types that bind_errors creates and raise reads.
// bind_errors must therefore run before any CompileFailure is translated; otherwise raise would
// call an empty py::object.
struct ErrorClasses {
  py::object compile;
  py::object graph;
  py::object memory;
  py::object exchange;
};

// A function-local static, so bind_errors (which fills it) and raise (which reads it) share the
// one instance.
ErrorClasses& error_classes() {
  static ErrorClasses classes;
  return classes;
}

// PyErr_NewExceptionWithDoc returns a new reference, hence reinterpret_steal; null means a Python
// error is already set and is rethrown as error_already_set. The type's name is qualified, e.g.
// "vek.GraphError", but it is stored on the module under the bare name.
py::object make_class(py::module_& module, const char* name, py::handle base, const char* doc) {
  const std::string qualified = std::string("vek.") + name;
  auto type = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr));
  if (!type) throw py::error_already_set();
  module.attr(name) = type;
  return type;
}

// The exchange error's variant name and fields; the fields a variant does not have are None.
void set_exchange_fields(py::object& exception, const exchange::ExchangeError& error) {
  // The visitor always assigns `kind`. The other fields stay None unless the variant carries them:
  // Count with count 3 gives kind "Count", count 3 and tile, reason and address None.
  py::object kind, tile = py::none(), count = py::none(), reason = py::none(), address = py::none();
  std::visit(
      [&](const auto& variant) {
        using Variant = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Variant, exchange::ExchangeError::Tile>) {
          kind = py::str("Tile");
          tile = py::int_(variant.tile);
        } else if constexpr (std::is_same_v<Variant, exchange::ExchangeError::DuplicateTile>) {
          kind = py::str("DuplicateTile");
        } else if constexpr (std::is_same_v<Variant, exchange::ExchangeError::Count>) {
          kind = py::str("Count");
          count = py::int_(variant.count);
        } else if constexpr (std::is_same_v<Variant, exchange::ExchangeError::ReceiverSet>) {
          kind = py::str("ReceiverSet");
        } else if constexpr (std::is_same_v<Variant, exchange::ExchangeError::Schedule>) {
          kind = py::str("Schedule");
          reason = py::str(std::string(variant.reason));
        } else if constexpr (std::is_same_v<Variant, exchange::ExchangeError::Address>) {
          kind = py::str("Address");
          address = py::int_(variant.address);
        } else {
          // Every variant not matched by the branches above is reported as "HostPacket", with no
          // field set.
          kind = py::str("HostPacket");
        }
      },
      error.value);
  exception.attr("kind") = kind;
  exception.attr("tile") = tile;
  exception.attr("count") = count;
  exception.attr("reason") = reason;
  exception.attr("address") = address;
  exception.attr("debug") = py::str(exchange::debug_string(error));
}

// Calling the class with the display text makes str(exception) equal that text. The attributes are
// then set on the instance before it becomes the pending Python error.
void raise(const compiler::CompileError& error) {
  const ErrorClasses& classes = error_classes();
  const std::string text = compiler::to_string(error);
  py::object exception;
  std::visit(
      [&](const auto& variant) {
        using Variant = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Variant, compiler::CompileError::Exchange>) {
          exception = classes.exchange(text);
          set_exchange_fields(exception, variant.error);
        } else {
          // Graph maps to GraphError and every other non-exchange variant maps to MemoryError;
          // both carry their text as `message`.
          exception = (std::is_same_v<Variant, compiler::CompileError::Graph> ? classes.graph : classes.memory)(text);
          exception.attr("message") = py::str(variant.message);
        }
      },
      error.value);
  // The error type is taken from the instance itself, so the pending type always matches the class
  // that built it.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
}

}  // namespace

void bind_errors(py::module_& module) {
  ErrorClasses& classes = error_classes();
  // CompileError is created first because the three classes below use it as their base.
  classes.compile = make_class(module, "CompileError", PyExc_Exception,
                               "A failure of the compiler library; str() is its display text.");
  classes.graph = make_class(module, "GraphError", classes.compile,
                             "A malformed graph, option, configuration, layout or schedule; `message` holds "
                             "the text after \"invalid graph: \".");
  classes.memory = make_class(module, "MemoryError", classes.compile,
                              "An SRAM placement or address failure; `message` holds the text after \"SRAM "
                              "allocation failed: \".");
  classes.exchange = make_class(module, "ExchangeError", classes.compile,
                                "An exchange encoding failure. `kind` names the variant (\"Tile\", \"Count\", "
                                "\"Schedule\", ...); `tile`, `count`, `reason` and `address` hold its field "
                                "(None for the others); `debug` is its debug form.");
  // Only CompileFailure is handled here. Any other exception escapes the translator, and pybind11
  // passes it on to the translators registered before this one.
  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      if (pending) std::rethrow_exception(pending);
    } catch (const CompileFailure& failure) {
      raise(failure.error);
    }
  });
}

}  // namespace vek::python
