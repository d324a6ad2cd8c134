// The `vek` Python module: the compiler library, its lowerings, views and log, for Python.
#include <string>

#include "bindings.hpp"
#include "vek/version.hpp"

// Each bind_ call below adds its classes and functions to this one module, in the listed order.
PYBIND11_MODULE(vek, module) {
  using namespace vek::python;
  module.doc() =
      "vek: an ahead-of-time compiler from tensor graphs and planner configurations to static schedules and "
      "per-tile programs for k318.\n\n"
      "Failures raise vek.GraphError, vek.MemoryError or vek.ExchangeError, all subclasses of "
      "vek.CompileError. Integer fields are checked: a value that does not fit raises ValueError naming "
      "the field, a value of the wrong type TypeError.";
  // __version__ is a Python str built from vek::VERSION.
  module.attr("__version__") = std::string(vek::VERSION);
  bind_errors(module);
  bind_log(module);
  bind_graph(module);
  bind_schedule(module);
  bind_planners(module);
  bind_model(module);
  bind_sim(module);
  bind_report(module);
#ifdef VEK_PYTHON_ONNX
  // This is compiled only when VEK_PYTHON_ONNX is defined; without it the module has no `onnx`
  // submodule.
  bind_onnx(module);
#endif
}
