// The JSON export, the memory view, the timeline trace, the tensor table, live SRAM and a short
// text summary of a schedule.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "vek/report.hpp"

namespace vek::python {
namespace {

using namespace vek::compiler;

// A None `steps` gives an empty list, so omitting the argument passes no named steps on. Any other
// object goes through convert, which is given the name "steps" for its errors.
std::vector<report::ScheduleStep> steps_argument(const py::object& steps) {
  if (steps.is_none()) return {};
  return convert<std::vector<report::ScheduleStep>>(steps, "steps");
}

// Only the bound View of lowered exchange phases is accepted. Anything else raises TypeError with
// the received type's name. The returned span points into that view's items rather than copying
// them, so it is used only within the binding call that received the object.
std::span<const LoweredExchangePhase> exchanges_argument(const py::object& value) {
  if (!py::isinstance<View<LoweredExchangePhase>>(value)) {
    throw py::type_error(
        "exchanges: expected vek.LoweredExchanges (Schedule.lower_exchanges() or "
        "LoweredSchedule.exchanges), got " +
        type_name(value));
  }
  return value.cast<const View<LoweredExchangePhase>&>().items;
}

// A few lines on what the schedule holds and, when lowered, what its exchanges cost.
std::string summary(const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges,
                    std::span<const LoweredTileProgram> programs) {
  // A phase without compute() is dereferenced as an exchange. So the exchange count printed below
  // is the phase total minus the compute phases, and transfers are summed only from those exchange
  // phases.
  std::size_t compute_phases = 0, commands = 0, transfers = 0, staging = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      ++compute_phases;
      commands += compute->commands.size();
    } else {
      transfers += phase.exchange()->transfers.size();
    }
  }
  // Any allocation whose kind is not home counts as staging, and the home count printed below is
  // the total minus staging. For example, 5 allocations with 2 staging print "5 (3 home, 2
  // staging)".
  for (const Allocation& allocation : schedule.allocations) staging += allocation.kind.is_home() ? 0 : 1;
  // The SRAM peak line reads the peak bytes, tile and phase from the same sram_usage result that
  // the Python sram_usage function returns.
  const SramUsage usage = sram_usage(schedule);
  std::ostringstream out;
  out << "schedule:\n"
      << "  tiles:            " << schedule.tile_count << "\n"
      << "  phases:           " << schedule.phases.size() << " (" << compute_phases << " compute, "
      << schedule.phases.size() - compute_phases << " exchange)\n"
      << "  kernel commands:  " << commands << "\n"
      << "  transfers:        " << transfers << "\n"
      << "  allocations:      " << schedule.allocations.size() << " (" << schedule.allocations.size() - staging
      << " home, " << staging << " staging)\n"
      << "  SRAM peak:        " << usage.peak.bytes << " bytes on tile " << usage.peak.tile << " in phase "
      << usage.peak.phase << "\n";
  // When both spans are empty, only the schedule section is returned. The summary binding passes
  // empty spans when `lowered` is None.
  if (exchanges.empty() && programs.empty()) return out.str();
  // Epochs, launches, estimated cycles and payload words are totals over every lowered exchange
  // phase.
  std::uint64_t epochs = 0, launches = 0, cycles = 0, words = 0;
  for (const LoweredExchangePhase& phase : exchanges) {
    epochs += phase.epochs.size();
    launches += phase.cost.launches;
    cycles += phase.cost.estimated_cycles;
    words += phase.cost.payload_words;
  }
  std::size_t longest = 0;
  // The longest program is the maximum step count over all tile programs, and stays 0 when there
  // are none.
  for (const LoweredTileProgram& program : programs) longest = std::max(longest, program.steps.size());
  out << "lowered:\n"
      << "  epochs:           " << epochs << " (" << launches << " launches)\n"
      << "  exchange cycles:  " << cycles << " (estimated)\n"
      << "  payload:          " << words * 4 << " bytes\n"
      << "  tile programs:    " << programs.size() << " (the longest has " << longest << " steps)\n";
  return out.str();
}

// Two non-owning spans into a LoweredSchedule's views. A default-constructed value holds empty
// spans, which summary treats as a schedule that was not lowered.
struct LoweredParts {
  std::span<const LoweredExchangePhase> exchanges;
  std::span<const LoweredTileProgram> programs;
};

// The exchanges and programs of a `LoweredSchedule` Python object.
LoweredParts lowered_argument(const py::object& lowered) {
  LoweredParts parts;
  // Both attributes are cast to the bound View types, and a missing attribute or wrong type raises
  // a Python error here. The spans then refer to those views' items.
  parts.exchanges = lowered.attr("exchanges").cast<const View<LoweredExchangePhase>&>().items;
  parts.programs = lowered.attr("tile_programs").cast<const View<LoweredTileProgram>&>().items;
  return parts;
}

// The record and enum types are registered before the functions that return them, describe_tensors
// and sram_usage.
void bind_tables(py::module_& module) {
  RecordClass<report::ScheduleStep>(module, "ScheduleStep",
                                    "One named step of a schedule built in steps, with the phase and allocation counts "
                                    "the schedule held after it.")
      .field("name", &report::ScheduleStep::name, "")
      .field("phases", &report::ScheduleStep::phases, "")
      .field("allocations", &report::ScheduleStep::allocations, "");

  py::enum_<report::TensorRoleKind>(module, "TensorRoleKind", "How a tensor first appears in a schedule.")
      .value("COMPUTED", report::TensorRoleKind::Computed)
      .value("INPUT", report::TensorRoleKind::Input)
      .value("MOVED", report::TensorRoleKind::Moved)
      .value("UNUSED", report::TensorRoleKind::Unused);
  RecordClass<report::TensorEntry>(module, "TensorEntry", "A tensor of a schedule with a human name.", false)
      .field("tensor", &report::TensorEntry::tensor, "")
      .field("kind", &report::TensorEntry::kind, "")
      .field("role", &report::TensorEntry::role, "")
      .field("name", &report::TensorEntry::name, "")
      .field("step", &report::TensorEntry::step, "")
      .field("bytes", &report::TensorEntry::bytes, "over all its home allocations")
      .field("allocations", &report::TensorEntry::allocations, "home and staging");
  module.def(
      "describe_tensors",
      [](const ScheduleHandle& schedule, const py::object& steps) {
        // Python-side conversion of `steps` is done here, before the callable handed to
        // without_gil runs on the schedule snapshot.
        const auto named = steps_argument(steps);
        return without_gil(
            [&](const Schedule& snapshot) {
              const report::TensorTable table = report::describe_tensors(snapshot, named);
              // The entries are copied into a vector so that the returned value no longer depends
              // on the table, which ends with this lambda.
              return std::vector<report::TensorEntry>(table.entries().begin(), table.entries().end());
            },
            Reading{schedule});
      },
      py::arg("schedule"), py::arg("steps") = py::none(),
      "Every tensor the schedule names, in tensor order, with its role and name.");

  RecordClass<SramPeak>(module, "SramPeak", "The most live bytes on one tile in one phase.", false)
      .field("bytes", &SramPeak::bytes, "")
      .field("tile", &SramPeak::tile, "")
      .field("phase", &SramPeak::phase, "");
  py::class_<SramUsage>(module, "SramUsage", "Live SRAM of every tile over the phases.")
      .def_readonly("phase_count", &SramUsage::phase_count)
      .def_readonly("peak", &SramUsage::peak)
      .def(
          "live_bytes",
          [](const SramUsage& usage, const py::object& tile, const py::object& phase) {
            // The tile is converted to a 16-bit number and the phase to a size, each named for its
            // conversion error, before live_bytes is asked.
            return usage.live_bytes(convert<std::uint16_t>(tile, "tile"), convert<std::size_t>(phase, "phase"));
          },
          py::arg("tile"), py::arg("phase"), "Bytes the tile holds in the phase.")
      .def(
          "tile_peaks",
          [](const SramUsage& usage) {
            py::dict peaks;
            // The dict is keyed by tile number and holds that tile's own peak. Only tiles listed
            // in usage.tiles appear, so a tile missing from the dict is one the usage does not
            // list.
            for (const TileSramUsage& tile : usage.tiles) peaks[py::int_(tile.tile)] = py::int_(tile.peak_bytes);
            return peaks;
          },
          "tile -> its own peak bytes, for the tiles that hold data");
  module.def(
      "sram_usage",
      [](const ScheduleHandle& schedule) {
        // The usage is computed on the snapshot obtained through Reading and returned by value.
        return without_gil([&](const Schedule& snapshot) { return sram_usage(snapshot); }, Reading{schedule});
      },
      py::arg("schedule"), "How many bytes of each tile's SRAM the schedule holds in each phase.");
}

void bind_views(py::module_& module) {
  module.def(
      "schedule_json",
      [](const ScheduleHandle& schedule, const py::object& lowered, const std::string& command,
         const py::object& steps) {
        // `lowered` has no default here, so a JSON export always carries exchanges and tile
        // programs. Both it and `steps` are read before the schedule work starts.
        const LoweredParts parts = lowered_argument(lowered);
        const auto named = steps_argument(steps);
        return without_gil(
            [&](const Schedule& snapshot) {
              std::ostringstream out;
              report::write_schedule_json(out, command, snapshot, parts.exchanges, parts.programs,
                                          report::describe_tensors(snapshot, named));
              return out.str();
            },
            Reading{schedule});
      },
      py::arg("schedule"), py::arg("lowered"), py::arg("command") = "python", py::arg("steps") = py::none(),
      "The JSON document of a lowered schedule, as `vek-driver <command> --json` writes it (format "
      "\"vek-driver-schedule\", version 1). `lowered` is the result of schedule.lower().");
  module.def(
      "memory_view",
      [](const ScheduleHandle& schedule, const std::string& title, const py::object& tile, const py::object& steps,
         const py::object& windows) {
        // Every option is filled from the Python arguments before the snapshot is read. A None
        // `tile` leaves options.tile at its default, which the docstring calls the peak tile.
        report::MemoryViewOptions options;
        options.title = title;
        if (!tile.is_none()) options.tile = convert<std::uint16_t>(tile, "tile");
        options.steps = steps_argument(steps);
        if (!windows.is_none()) {
          // Each (name, MemoryArena) pair is appended in the order given, after whatever
          // options.windows already holds.
          for (const auto& [name, arena] :
               convert<std::vector<std::pair<std::string, MemoryArena>>>(windows, "windows")) {
            options.windows.push_back({name, arena});
          }
        }
        return without_gil(
            [&](const Schedule& snapshot) {
              std::ostringstream out;
              report::write_memory_view(out, snapshot, options);
              return out.str();
            },
            Reading{schedule});
      },
      py::arg("schedule"), py::arg("title") = "vek memory view", py::arg("tile") = py::none(),
      py::arg("steps") = py::none(), py::arg("windows") = py::none(),
      "The memory view: one self-contained HTML page of how the schedule uses SRAM over time. `tile` is shown "
      "first (the peak tile by default); `windows` adds (name, MemoryArena) bands to the fixed windows.");
  module.def(
      "trace",
      [](const ScheduleHandle& schedule, const py::object& exchanges_object, const py::object& clock,
         const std::string& title, const py::object& steps) {
        // The exchanges are checked first, so an object of the wrong type raises TypeError before
        // the clock or steps are converted.
        const auto exchanges = exchanges_argument(exchanges_object);
        report::TraceOptions options;
        // The clock is only converted to a double here. The positive-rate error in the docstring
        // reaches Python through unwrap of write_trace's result.
        options.clock_mhz = convert<double>(clock, "clock_mhz");
        options.title = title;
        options.steps = steps_argument(steps);
        return without_gil(
            [&](const Schedule& snapshot) {
              std::ostringstream out;
              // The trace's result passes through unwrap before the stream is read, so a failed
              // write surfaces as an error instead of returning partial text.
              unwrap(report::write_trace(out, snapshot, exchanges, options));
              return out.str();
            },
            Reading{schedule});
      },
      py::arg("schedule"), py::arg("exchanges"), py::arg("clock_mhz") = 1000.0, py::arg("title") = "vek schedule",
      py::arg("steps") = py::none(),
      "The timeline trace (trace-event JSON) of the schedule with its lowered exchanges. Raises GraphError \"trace "
      "needs the schedule's lowered exchanges: {}\" or \"trace clock rate must be positive\".");
  module.def(
      "summary",
      [](const ScheduleHandle& schedule, const py::object& lowered) {
        // With `lowered` None, both spans stay empty and summary prints only the schedule section.
        LoweredParts parts;
        if (!lowered.is_none()) parts = lowered_argument(lowered);
        // The summary is built from schedule.get() directly, without without_gil or a Reading
        // snapshot, unlike the other report functions here.
        return summary(schedule.get(), parts.exchanges, parts.programs);
      },
      py::arg("schedule"), py::arg("lowered") = py::none(),
      "A few lines on the schedule's phases, commands, transfers, allocations and SRAM peak, and with `lowered` "
      "(schedule.lower()) on its epochs, exchange cycles, payload and tile programs.");
}

}  // namespace

// Tables first, then views: the record types, enum and SRAM classes are registered before the
// functions that produce text from a schedule.
void bind_report(py::module_& module) {
  bind_tables(module);
  bind_views(module);
}

}  // namespace vek::python
