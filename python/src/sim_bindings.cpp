// Bindings of the simulator (`vek.sim`): a machine of tile SRAMs, loaders that put NumPy matrices
// into a schedule's placements and read them back, and the run of a schedule's lowered programs.
#include <cstring>
#include <memory>
#include <string>

#include "bindings.hpp"
#include "vek/sim.hpp"

namespace vek::python {
namespace {

using namespace compiler;

// A simulator error on its way to Python, raised as `vek.sim.SimulationError`.
struct SimulationFailure {
  // The whole simulator error is kept, so that the exception translator can format it into the
  // Python message.
  sim::SimError error;
};

template <typename T>
T unwrap_sim(std::expected<T, sim::SimError>&& result) {
  // A failed result throws SimulationFailure carrying the moved error. For void results nothing is
  // returned, and for other results the value is moved out.
  if (!result) throw SimulationFailure{std::move(result.error())};
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A float32 matrix from a 2-D array (any numeric type NumPy can convert).
sim::Matrix matrix_of(const py::object& values) {
  // ensure converts any numeric input to a C-ordered float32 array, copying when needed, and
  // returns null when conversion fails. Both a failed conversion and a non-2-D array raise
  // ValueError.
  const auto array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(values);
  if (!array || array.ndim() != 2) throw py::value_error("values: expected a two-dimensional array");
  sim::Matrix matrix{static_cast<std::size_t>(array.shape(0)), static_cast<std::size_t>(array.shape(1)), {}};
  // Values are copied in row-major order. For example, a 2×3 input gives rows 2, columns 3 and six
  // values, row by row.
  matrix.values.assign(array.data(), array.data() + array.size());
  return matrix;
}

// The Python `Machine`.
//
// A run writes the machine with the GIL released, so another thread may reach the same machine
// meanwhile: while a run lives, running it again, loading into it or reading it raises
// RuntimeError instead of racing with the run. (The flag is read and written with the GIL held.)
class MachineHandle {
  static constexpr const char* BUSY = "the machine is being run by another call";

 public:
  explicit MachineHandle(std::uint16_t tile_count) : machine_(tile_count) {}

  [[nodiscard]] sim::Machine& get() {
    // Loads and reads use get(), so they raise RuntimeError while a run holds the machine.
    if (running_) throw std::runtime_error(BUSY);
    return machine_;
  }
  // Fixed when the machine is made, so readable while it runs.
  [[nodiscard]] std::uint16_t tile_count() const { return machine_.tile_count(); }

  // Exclusive use for one run; destroy it only with the GIL held.
  class Run {
   public:
    explicit Run(MachineHandle& handle) : handle_(handle) {
      // The check comes before the flag is set, so a refused second Run throws without
      // constructing. Its destructor never runs, and the first run's flag is left set.
      if (handle_.running_) throw std::runtime_error(BUSY);
      handle_.running_ = true;
    }
    // Clearing the flag here means any exit from the run, including an exception, frees the
    // machine.
    ~Run() { handle_.running_ = false; }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Reads the machine directly, without the busy check, because this Run is the holder that set
    // the flag.
    [[nodiscard]] sim::Machine& machine() const { return handle_.machine_; }

   private:
    MachineHandle& handle_;
  };

 private:
  sim::Machine machine_;
  bool running_ = false;
};

// What `without_gil` holds of a machine while a run writes it (`MachineHandle::Run`): the call
// gets `sim::Machine&`.
struct Running {
  using Held = std::unique_ptr<MachineHandle::Run>;
  MachineHandle& handle;
  // Creating the Run raises RuntimeError if the machine is busy. Held keeps the Run on the heap
  // until without_gil drops it, so the machine stays marked busy for the whole call.
  [[nodiscard]] Held hold() const { return std::make_unique<MachineHandle::Run>(handle); }
  static sim::Machine& get(const Held& held) { return held->machine(); }
};

py::array_t<float> array_of(const sim::Matrix& matrix) {
  // The shape is (rows, columns). The copy is skipped for an empty matrix, so its possibly null
  // data pointer is never passed to memcpy.
  py::array_t<float> array({matrix.rows, matrix.columns});
  if (!matrix.values.empty())
    std::memcpy(array.mutable_data(), matrix.values.data(), matrix.values.size() * sizeof(float));
  return array;
}

void bind_machine(py::module_& module) {
  py::enum_<sim::ElementFormat>(module, "ElementFormat", "How a value is stored in tile SRAM.")
      .value("F32", sim::ElementFormat::F32)
      .value("F16", sim::ElementFormat::F16)
      .value("F8", sim::ElementFormat::F8);
  py::enum_<sim::Arrangement>(module, "Arrangement", "How a block keeps its values: row-major, or in panels.")
      .value("ROW_MAJOR", sim::Arrangement::RowMajor)
      .value("PANELS", sim::Arrangement::Panels);
  py::class_<MachineHandle>(module, "Machine",
                            "One sparse SRAM image per tile. One call at a time uses a machine: a second call "
                            "while `simulate` runs on it raises RuntimeError.")
      .def(py::init([](const py::object& tiles) { return MachineHandle(convert<std::uint16_t>(tiles, "tile_count")); }),
           py::arg("tile_count"))
      .def_property_readonly("tile_count", &MachineHandle::tile_count);

  module.def(
      "load_blocks",
      [](MachineHandle& machine, const py::object& blocks_object, const py::object& values, sim::ElementFormat format,
         sim::Arrangement arrangement) {
        const auto blocks = records_argument<BlockPlacement>(blocks_object, "blocks");
        // machine.get() raises RuntimeError while simulate runs on this machine.
        unwrap_sim(sim::load_blocks(machine.get(), blocks.items, matrix_of(values), format, arrangement));
      },
      py::arg("machine"), py::arg("blocks"), py::arg("values"), py::arg("format") = sim::ElementFormat::F16,
      py::arg("arrangement") = sim::Arrangement::RowMajor,
      "Stores each block's part of the matrix `values` at the block's address, rounded to `format`.");
  module.def(
      "read_blocks",
      [](MachineHandle& machine, const py::object& blocks_object, const py::object& rows, const py::object& columns,
         sim::ElementFormat format, sim::Arrangement arrangement) {
        const auto blocks = records_argument<BlockPlacement>(blocks_object, "blocks");
        // The result is copied into a new float32 array of the requested rows × columns.
        return array_of(unwrap_sim(sim::read_blocks(machine.get(), blocks.items, convert<std::size_t>(rows, "rows"),
                                                    convert<std::size_t>(columns, "columns"), format, arrangement)));
      },
      py::arg("machine"), py::arg("blocks"), py::arg("rows"), py::arg("columns"),
      py::arg("format") = sim::ElementFormat::F16, py::arg("arrangement") = sim::Arrangement::RowMajor,
      "The rows × columns float32 matrix the blocks hold; elements no block covers are zero.");
  module.def(
      "load_row_shards",
      [](MachineHandle& machine, const py::object& shards_object, const py::object& values, sim::ElementFormat format) {
        const auto shards = records_argument<RowShardPlacement>(shards_object, "shards");
        // The shards are read from the Python records, then stored through the same busy check as
        // load_blocks.
        unwrap_sim(sim::load_row_shards(machine.get(), shards.items, matrix_of(values), format));
      },
      py::arg("machine"), py::arg("shards"), py::arg("values"), py::arg("format") = sim::ElementFormat::F16,
      "Stores each row shard's rows of `values` (A16: 16-column panels).");
  module.def(
      "read_row_shards",
      [](MachineHandle& machine, const py::object& shards_object, const py::object& rows, const py::object& columns,
         sim::ElementFormat format) {
        const auto shards = records_argument<RowShardPlacement>(shards_object, "shards");
        return array_of(unwrap_sim(sim::read_row_shards(machine.get(), shards.items, convert<std::size_t>(rows, "rows"),
                                                        convert<std::size_t>(columns, "columns"), format)));
      },
      py::arg("machine"), py::arg("shards"), py::arg("rows"), py::arg("columns"),
      py::arg("format") = sim::ElementFormat::F16, "The matrix the row shards hold.");
}

void bind_run(py::module_& module) {
  py::class_<sim::RunReport>(module, "RunReport", "What a run did, and the reads that found other data.")
      .def_property_readonly(
          "data_flow",
          [](const sim::RunReport& report) {
            py::list issues;
            // Each data-flow issue is turned into one text line through sim::to_string.
            for (const auto& issue : report.data_flow) issues.append(sim::to_string(issue));
            return issues;
          },
          "one line per read of bytes that did not hold the named tensor's live data")
      .def_readonly("commands", &sim::RunReport::commands)
      .def_readonly("sends", &sim::RunReport::sends)
      .def_readonly("received_bytes", &sim::RunReport::received_bytes);

  module.def(
      "simulate",
      [](MachineHandle& machine, const ScheduleHandle& schedule, const exchange::Topology* topology) {
        // Built once on first use and used whenever the topology argument is None.
        static const exchange::Topology k318 = exchange::Topology::k318();
        // Both holds last for the call: the schedule is read while the machine is marked busy with
        // the GIL released. The result is unwrapped only after the GIL is back, so
        // SimulationFailure is thrown with the GIL held.
        auto report = without_gil(
            [&](const Schedule& snapshot, sim::Machine& target) {
              return sim::simulate(target, snapshot, topology != nullptr ? *topology : k318);
            },
            Reading{schedule}, Running{machine});
        return unwrap_sim(std::move(report));
      },
      py::arg("machine"), py::arg("schedule"), py::arg("topology") = nullptr,
      "Lowers the schedule and runs its tile programs on the machine: exchanges from the encoded words, "
      "kernels on the host. Raises SimulationError for a program it cannot run, RuntimeError while another "
      "call runs on the machine.");
}

}  // namespace

void bind_sim(py::module_& module) {
  py::module_ sim_module = module.def_submodule("sim", "The host simulator of lowered programs.");
  // Static so that the exception type lives as long as the module. Its base is RuntimeError, so
  // handlers catching RuntimeError also catch SimulationError.
  static py::exception<SimulationFailure> failure(sim_module, "SimulationError", PyExc_RuntimeError);
  // Only SimulationFailure is caught here. Any other exception leaves this translator and is
  // handled elsewhere.
  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      if (pending) std::rethrow_exception(pending);
    } catch (const SimulationFailure& error) {
      // The Python message is the text of the simulator error.
      PyErr_SetString(failure.ptr(), sim::to_string(error.error).c_str());
    }
  });
  bind_machine(sim_module);
  bind_run(sim_module);
}

}  // namespace vek::python
