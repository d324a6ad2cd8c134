// Helpers shared by the binding files of the `vek` Python module.
//
// - `unwrap` turns a failed `std::expected` into a `CompileFailure`, which the module translates
//   into the Python exception of the error's variant (errors.cpp).
// - `convert<T>(value, "field")` converts a Python value to a C++ field type and names the field
//   when the value has the wrong type (TypeError) or does not fit (ValueError): an integer never
//   wraps around.
// - `RecordClass` binds a plain record: keyword construction, one checked property per field,
//   `replace`, equality and a readable repr.
// - `View<T>` is a read-only sequence over records that some owner keeps alive: indexing hands out
//   references into the owner, never a copy of the whole list.
// - `ScheduleHandle` is the Python `Schedule`: shared, immutable while anything looks into it, and
//   copied before an append changes it when a view of the old state is still alive.
// - `without_gil` runs a library call with the GIL released, holding the schedules (or machine) it
//   works on meanwhile.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vek/compiler.hpp"

namespace vek::python {

namespace py = pybind11;

// A library error on its way to Python.
struct CompileFailure {
  compiler::CompileError error;
};

template <typename T>
T unwrap(std::expected<T, compiler::CompileError>&& result) {
  if (!result) throw CompileFailure{std::move(result.error())};
  return std::move(*result);
}

inline void unwrap(std::expected<void, compiler::CompileError>&& result) {
  if (!result) throw CompileFailure{std::move(result.error())};
}

// Registers the exception classes and the translator of `CompileFailure`.
void bind_errors(py::module_& module);

// The name of a Python value's type, for messages.
inline std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

inline std::string field_prefix(std::string_view field) { return std::string(field) + ": "; }

// A Python int (or an object with __index__, such as a NumPy integer) as T. Fails with TypeError
// for anything else, bool included, and with ValueError when the value is outside T's range.
template <std::integral T>
T to_integer(py::handle value, std::string_view field) {
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    throw py::type_error(field_prefix(field) + "expected an integer, got " + type_name(value));
  }
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  const auto out_of_range = [&] {
    std::ostringstream message;
    message << field_prefix(field) << py::str(number).cast<std::string>() << " is out of range for "
            << (std::is_signed_v<T> ? "a signed " : "an unsigned ") << 8 * sizeof(T) << "-bit integer ("
            << +std::numeric_limits<T>::min() << " to " << +std::numeric_limits<T>::max() << ")";
    return py::value_error(message.str());
  };
  if constexpr (std::is_signed_v<T>) {
    int overflow = 0;
    const long long wide = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (wide == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) {
      throw out_of_range();
    }
    return static_cast<T>(wide);
  } else {
    const int negative = PyObject_RichCompareBool(number.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (negative == 1) throw out_of_range();
    const unsigned long long wide = PyLong_AsUnsignedLongLong(number.ptr());
    if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      throw out_of_range();
    }
    if (wide > std::numeric_limits<T>::max()) throw out_of_range();
    return static_cast<T>(wide);
  }
}

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

// A Python value as the C++ type `T` of the named field (see the file comment).
template <typename T>
T convert(py::handle value, std::string_view field) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!PyBool_Check(value.ptr())) {
      throw py::type_error(field_prefix(field) + "expected a bool, got " + type_name(value));
    }
    return value.ptr() == Py_True;
  } else if constexpr (std::is_integral_v<T>) {
    return to_integer<T>(value, field);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()))) {
      throw py::type_error(field_prefix(field) + "expected a number, got " + type_name(value));
    }
    return static_cast<T>(value.cast<double>());
  } else if constexpr (std::is_same_v<T, compiler::TensorId>) {
    return compiler::TensorId{to_integer<std::size_t>(value, field)};
  } else if constexpr (std::is_same_v<T, compiler::OpId>) {
    return compiler::OpId{to_integer<std::size_t>(value, field)};
  } else if constexpr (is_vector<T>::value) {
    if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value)) {
      throw py::type_error(field_prefix(field) + "expected a sequence, got " + type_name(value));
    }
    T items;
    const auto sequence = py::reinterpret_borrow<py::sequence>(value);
    items.reserve(sequence.size());
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      items.push_back(convert<typename T::value_type>(sequence[i], std::string(field) + "[" + std::to_string(i) + "]"));
    }
    return items;
  } else {
    try {
      return value.cast<T>();
    } catch (const py::cast_error&) {
      const py::handle expected = py::detail::get_type_handle(typeid(T), false);
      const std::string expected_name =
          expected ? "vek." + expected.attr("__name__").cast<std::string>() : std::string("another type");
      throw py::type_error(field_prefix(field) + "expected " + expected_name + ", got " + type_name(value));
    }
  }
}

// A Python value for a field of type T (ids as plain integers).
template <typename T>
py::object to_python(const T& value) {
  if constexpr (std::is_same_v<T, compiler::TensorId> || std::is_same_v<T, compiler::OpId>) {
    return py::int_(value.value);
  } else if constexpr (std::is_same_v<T, std::vector<compiler::TensorId>>) {
    py::list items;
    for (const auto& item : value) items.append(py::int_(item.value));
    return items;
  } else {
    return py::cast(value);
  }
}

// The debug form of a record (its `operator<<`).
template <typename T>
std::string debug_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Binds a record type field by field; see the file comment. With `writable` false the fields are
// read-only and there is no keyword constructor (records that only the library makes).
template <typename Record, typename... Options>
class RecordClass {
 public:
  using Class = py::class_<Record, Options...>;

  RecordClass(py::handle scope, const char* name, const char* doc, bool writable = true)
      : class_(scope, name, doc), fields_(std::make_shared<std::vector<Field>>()), writable_(writable) {
    auto fields = fields_;
    if constexpr (std::is_default_constructible_v<Record>) {
      if (writable_) bind_construction();
    }
    class_.def("__eq__", [](const Record& a, const py::object& b) {
      if (!py::isinstance<Record>(b)) return false;
      return a == b.cast<const Record&>();
    });
    class_.attr("__hash__") = py::none();
    const std::string class_name = std::string("vek.") + name;
    class_.def("__repr__", [fields, class_name](const Record& self) {
      std::string text = class_name + "(";
      for (std::size_t i = 0; i < fields->size(); ++i) {
        if (i > 0) text += ", ";
        text += (*fields)[i].name + "=" + std::string(py::str(py::repr((*fields)[i].get(self))));
      }
      return text + ")";
    });
  }

  template <typename V>
  RecordClass& field(const char* name, V Record::*member, const char* doc) {
    const std::string field_name = name;
    fields_->push_back(
        {field_name, [member](const Record& record) { return to_python(record.*member); },
         [member, field_name](Record& record, py::handle value) { record.*member = convert<V>(value, field_name); }});
    auto getter = [member](const Record& record) { return to_python(record.*member); };
    if (writable_) {
      class_.def_property(
          name, getter,
          [member, field_name](Record& record, const py::object& value) {
            record.*member = convert<V>(value, field_name);
          },
          doc);
    } else {
      class_.def_property_readonly(name, getter, doc);
    }
    return *this;
  }

  Class& cls() { return class_; }

 private:
  void bind_construction() {
    auto fields = fields_;
    class_.def(py::init([fields](const py::kwargs& values) {
                 Record record{};
                 assign(*fields, record, values);
                 return record;
               }),
               "Builds the record from keyword arguments; fields not named keep their default.");
    class_.def(
        "replace",
        [fields](const Record& self, const py::kwargs& values) {
          Record record = self;
          assign(*fields, record, values);
          return record;
        },
        "A copy with the named fields changed.");
  }

  struct Field {
    std::string name;
    std::function<py::object(const Record&)> get;
    std::function<void(Record&, py::handle)> set;
  };

  static void assign(const std::vector<Field>& fields, Record& record, const py::kwargs& values) {
    for (const auto& [key, value] : values) {
      const auto name = key.template cast<std::string>();
      const Field* found = nullptr;
      for (const Field& field : fields) {
        if (field.name == name) found = &field;
      }
      if (found == nullptr) throw py::type_error("unexpected keyword argument '" + name + "'");
      found->set(record, value);
    }
  }

  Class class_;
  std::shared_ptr<std::vector<Field>> fields_;
  bool writable_;
};

// Keeps a Python object alive from C++, as the owner of a view made from it.
inline std::shared_ptr<const void> python_owner(py::object object) {
  return std::shared_ptr<const void>(new py::object(std::move(object)), [](const void* held) {
    py::gil_scoped_acquire gil;
    delete static_cast<const py::object*>(held);
  });
}

// A read-only sequence of records that `owner` keeps alive.
template <typename T>
struct View {
  std::shared_ptr<const void> owner;
  std::span<const T> items;
};

template <typename T>
View<T> view_of(std::shared_ptr<const std::vector<T>> items) {
  const std::span<const T> span(*items);
  return {std::move(items), span};
}

// The element of a view as Python sees it: by default a reference that keeps the view alive.
template <typename T>
py::object view_item(const T& item, py::handle view) {
  return py::cast(&item, py::return_value_policy::reference_internal, view);
}

// Binds View<T> as a sequence class: len, indexing (negative from the end), slices (a list of the
// elements), iteration through indexing, and `to_list()`. `item` makes the Python object of one element.
template <typename T>
void bind_view(py::module_& module, const char* name, const char* doc,
               py::object (*item)(const T&, py::handle) = &view_item<T>) {
  py::class_<View<T>>(module, name, doc)
      .def("__len__", [](const View<T>& self) { return self.items.size(); })
      .def("__getitem__",
           [item](py::object self, std::ptrdiff_t index) {
             const auto& view = self.cast<const View<T>&>();
             const auto size = static_cast<std::ptrdiff_t>(view.items.size());
             if (index < 0) index += size;
             if (index < 0 || index >= size) throw py::index_error("index out of range");
             return item(view.items[static_cast<std::size_t>(index)], self);
           })
      .def("__getitem__",
           [item](py::object self, const py::slice& range) {
             const auto& view = self.cast<const View<T>&>();
             py::ssize_t start = 0, stop = 0, step = 0, length = 0;
             if (!range.compute(static_cast<py::ssize_t>(view.items.size()), &start, &stop, &step, &length)) {
               throw py::error_already_set();
             }
             py::list items;
             for (py::ssize_t i = 0; i < length; ++i) {
               items.append(item(view.items[static_cast<std::size_t>(start + i * step)], self));
             }
             return items;
           })
      .def(
          "to_list",
          [item](py::object self) {
            const auto& view = self.cast<const View<T>&>();
            py::list items;
            for (const T& element : view.items) items.append(item(element, self));
            return items;
          },
          "Every element in a Python list.")
      .def("__repr__", [name = std::string(name)](const View<T>& self) {
        return name + "(" + std::to_string(self.items.size()) + " items)";
      });
}

// The records a function reads from a Python argument: a view is read in place, any other
// sequence is converted element by element.
template <typename T>
struct RecordsArgument {
  std::vector<T> converted;
  std::span<const T> items;
};

template <typename T>
RecordsArgument<T> records_argument(py::handle value, std::string_view field) {
  RecordsArgument<T> argument;
  if (py::isinstance<View<T>>(value)) {
    argument.items = value.cast<const View<T>&>().items;
    return argument;
  }
  argument.converted = convert<std::vector<T>>(value, field);
  argument.items = argument.converted;
  return argument;
}

// The Python `Schedule`.
//
// A change runs with the GIL released, so another thread may reach the same schedule meanwhile:
// while an `Edit` lives, reading or changing the schedule from Python raises RuntimeError instead
// of racing with the change. (The flag is read and written with the GIL held.)
class ScheduleHandle {
 public:
  ScheduleHandle() : schedule_(std::make_shared<compiler::Schedule>()) {}
  explicit ScheduleHandle(compiler::Schedule schedule)
      : schedule_(std::make_shared<compiler::Schedule>(std::move(schedule))) {}

  [[nodiscard]] const compiler::Schedule& get() const { return *shared(); }
  // The current state, which stays as it is while the returned pointer is held.
  [[nodiscard]] const std::shared_ptr<compiler::Schedule>& shared() const {
    if (changing_) throw std::runtime_error("the schedule is being changed by another call");
    return schedule_;
  }

  // Exclusive access for one change.
  class Edit {
   public:
    explicit Edit(ScheduleHandle& handle) : handle_(handle) {
      if (handle_.changing_) throw std::runtime_error("the schedule is being changed by another call");
      handle_.changing_ = true;
    }
    ~Edit() { handle_.changing_ = false; }
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

    compiler::Schedule& operator*() const { return *handle_.schedule_; }
    compiler::Schedule* operator->() const { return handle_.schedule_.get(); }

   private:
    ScheduleHandle& handle_;
  };

  // The schedule for a change: a private copy first when a view still reads the current state.
  // Destroy the result only with the GIL held.
  [[nodiscard]] std::unique_ptr<Edit> edit() {
    auto scope = std::make_unique<Edit>(*this);
    if (schedule_.use_count() > 1) schedule_ = std::make_shared<compiler::Schedule>(*schedule_);
    return scope;
  }

 private:
  std::shared_ptr<compiler::Schedule> schedule_;
  bool changing_ = false;
};

using SharedSchedule = std::shared_ptr<ScheduleHandle>;

// What `without_gil` holds of a schedule while the call runs, and what it hands the call.
// Exclusive access for a change (`ScheduleHandle::edit`): the call gets `compiler::Schedule&`.
struct Editing {
  using Held = std::unique_ptr<ScheduleHandle::Edit>;
  ScheduleHandle& handle;
  [[nodiscard]] Held hold() const { return handle.edit(); }
  static compiler::Schedule& get(const Held& held) { return **held; }
};

// The current state, unchanged while held (`ScheduleHandle::shared`): the call gets
// `const compiler::Schedule&`.
struct Reading {
  using Held = std::shared_ptr<compiler::Schedule>;
  const ScheduleHandle& handle;
  [[nodiscard]] Held hold() const { return handle.shared(); }
  static const compiler::Schedule& get(const Held& held) { return *held; }
};

// Runs `call` with the GIL released and returns what it returns. This is the one way a binding
// calls into the library for longer than a moment: its Python arguments converted first, it takes
// hold of the objects the call works on (`Editing`, `Reading`, or another access with the same
// members), in the order given and with the GIL held, so that an object another call holds raises
// its RuntimeError before anything runs; then it releases the GIL for the call, and lets go of the
// objects only once the GIL is back, since letting go touches what Python reads. An exception of
// `call` leaves the same way.
//
//   return without_gil(
//       [&](compiler::Schedule& target) { return unwrap(end_tensor_lifetimes(target, ids)); },
//       Editing{schedule});
template <typename Call, typename... Access>
decltype(auto) without_gil(Call&& call, const Access&... access) {
  // A braced list is evaluated left to right: the objects are taken in the order given.
  const std::tuple<typename Access::Held...> held{access.hold()...};
  py::gil_scoped_release release;
  return std::apply([&](const typename Access::Held&... each) -> decltype(auto) { return call(Access::get(each)...); },
                    held);
}

// A planner's result: its schedule as a Python `Schedule` and the rest of the plan, whose
// placement lists views read in place.
template <typename Plan>
struct PlanHandle {
  SharedSchedule schedule;
  std::shared_ptr<const Plan> rest;  // the plan without its schedule

  static PlanHandle from(Plan plan) {
    PlanHandle handle;
    handle.schedule = std::make_shared<ScheduleHandle>(std::move(plan.schedule));
    plan.schedule = {};
    handle.rest = std::make_shared<const Plan>(std::move(plan));
    return handle;
  }

  // The whole plan again, for a library call that takes one.
  [[nodiscard]] Plan assemble() const {
    Plan plan = *rest;
    plan.schedule = schedule->get();
    return plan;
  }

  template <typename T>
  View<T> list(const std::vector<T> Plan::*member) const {
    return {rest, std::span<const T>(*rest.*member)};
  }
};

// Binding entry points of the other files.
void bind_graph(py::module_& module);
void bind_schedule(py::module_& module);
void bind_planners(py::module_& module);
void bind_report(py::module_& module);
void bind_log(py::module_& module);
void bind_model(py::module_& module);
void bind_sim(py::module_& module);
#ifdef VEK_PYTHON_ONNX
// `vek.onnx`, with the ONNX import.
void bind_onnx(py::module_& module);
#endif

}  // namespace vek::python
