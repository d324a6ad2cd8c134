// The schedule and its records, the checker, the board topology and the lowerings.
//
// Records are read in place: a list such as `schedule.allocations` is a view whose elements are
// references into the schedule, which stays alive as long as any of them does.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"

namespace vek::python {
namespace {

using namespace vek::compiler;
using SharedRow = std::shared_ptr<const std::vector<std::uint32_t>>;

// A read-only NumPy view of an exchange row that keeps the row alive.
py::array_t<std::uint32_t> row_array(const SharedRow& row) {
  if (!row) return py::array_t<std::uint32_t>(0);
  // The shared_ptr is copied onto the heap so that the capsule owns one reference of its own. The
  // row's vector therefore outlives this call and stays alive while NumPy keeps the array, or any
  // array derived from it. When that last array goes, the capsule's destructor deletes the copy
  // and drops the reference.
  auto* held = new SharedRow(row);
  const py::capsule base(held, [](void* pointer) { delete static_cast<SharedRow*>(pointer); });
  // The array borrows row->data() directly, with the capsule as its base, and uses a stride of one
  // uint32 per element. For example, a 9-word row gives shape (9,) with a 4-byte stride and no
  // words copied.
  py::array_t<std::uint32_t> array({row->size()}, {sizeof(std::uint32_t)}, row->data(), base);
  // The buffer is the shared row itself, so a write from Python would change every step and epoch
  // that shares this row. Clearing the write flag makes such writes raise instead.
  array.attr("setflags")(py::arg("write") = false);
  return array;
}

// Copies a fixed-size word array into a freshly owned NumPy array. Unlike row_array, the result is
// writable and independent of its source. For example, the nine sender words become a new (9,)
// array.
template <std::size_t N>
py::array_t<std::uint32_t> words_array(const std::array<std::uint32_t, N>& words) {
  py::array_t<std::uint32_t> array(static_cast<py::ssize_t>(N));
  std::memcpy(array.mutable_data(), words.data(), N * sizeof(std::uint32_t));
  return array;
}

// Builds a new Python list on every call, converting each element through to_python. The list is a
// copy, so later changes to the record do not show in it.
template <typename Vector>
py::list int_list(const Vector& values) {
  py::list items;
  for (const auto& value : values) items.append(to_python(value));
  return items;
}

// Copies each key and value into a new dict as Python str. Empty metadata gives an empty dict.
py::dict metadata_dict(const KernelMetadata& metadata) {
  py::dict entries;
  for (const auto& [key, value] : metadata) entries[py::str(key)] = py::str(value);
  return entries;
}

// Casts whichever alternative the phase's variant holds, exchange or compute, so PhaseList
// elements come out as ExchangePhase or ComputePhase. reference_internal ties the result to
// `view`, so the element refers to the phase in place and keeps the view, and the schedule behind
// it, alive.
py::object phase_item(const Phase& phase, py::handle view) {
  return std::visit(
      [&](const auto& variant) { return py::cast(&variant, py::return_value_policy::reference_internal, view); },
      phase.value);
}

// A step as Python sees it: the step is built when read, so Python holds its own copy, which
// shares the lowering's command and row.
py::object step_object(LoweredTileStep step) {
  // The variant is moved out and cast by value, so each read makes a new Python object. Two reads
  // of the same index therefore give two distinct objects, and `is` between them is False.
  return std::visit([](auto&& variant) { return py::cast(std::move(variant)); }, std::move(step.value));
}

// The steps of one tile program, read in place while the program's owner lives.
struct StepList {
  // owner keeps alive whatever holds the vector that `steps` points into. The pointer is valid
  // only while owner lives, which is why each step is built from it on demand.
  std::shared_ptr<const void> owner;
  const LoweredTileSteps* steps = nullptr;
};

void bind_step_list(py::module_& module) {
  py::class_<StepList>(module, "TileStepList", "The steps of a tile program, each built when read.")
      .def("__len__", [](const StepList& self) { return self.steps->size(); })
      .def("__getitem__",
           [](const StepList& self, std::ptrdiff_t index) {
             // Negative indices count from the end, as in Python. With 5 steps, -1 becomes 4,
             // while -6 becomes -1 and then fails the range check with IndexError.
             const auto size = static_cast<std::ptrdiff_t>(self.steps->size());
             if (index < 0) index += size;
             if (index < 0 || index >= size) throw py::index_error("index out of range");
             return step_object((*self.steps)[static_cast<std::size_t>(index)]);
           })
      .def("__getitem__",
           [](const StepList& self, const py::slice& range) {
             py::ssize_t start = 0, stop = 0, step = 0, length = 0;
             // compute clamps start and stop to the length and resolves negative strides. It
             // returns false only when Python has already set an error, for example for a zero
             // step, and error_already_set carries that error back.
             if (!range.compute(static_cast<py::ssize_t>(self.steps->size()), &start, &stop, &step, &length)) {
               throw py::error_already_set();
             }
             py::list items;
             for (py::ssize_t i = 0; i < length; ++i) {
               // Each selected index is start + i * step. For 10 steps and the slice 8:2:-3,
               // compute gives start 8, step -3 and length 2, so steps 8 and 5 are picked.
               items.append(step_object((*self.steps)[static_cast<std::size_t>(start + i * step)]));
             }
             return items;
           })
      .def(
          "to_list",
          [](const StepList& self) {
            py::list items;
            // The loop variable is a copy of each stored step, so it can be moved into step_object
            // while the program's own steps stay unchanged.
            for (LoweredTileStep step : *self.steps) items.append(step_object(std::move(step)));
            return items;
          },
          "Every element in a Python list.")
      .def("__repr__",
           [](const StepList& self) { return "TileStepList(" + std::to_string(self.steps->size()) + " items)"; });
}

// A null topology, which is what Python None becomes, falls back to a k318 board built once on
// first use and shared by every later call. Because it is a function-local static, the returned
// reference stays valid for the life of the program.
const exchange::Topology& topology_or_k318(const exchange::Topology* topology) {
  static const exchange::Topology k318 = exchange::Topology::k318();
  return topology != nullptr ? *topology : k318;
}

void bind_topology(py::module_& module) {
  py::class_<exchange::Topology>(module, "Topology",
                                 "The board model: which physical tile each logical tile is. k318 is the only board.")
      .def_static("k318", &exchange::Topology::k318, "The 1472-tile k318 board.")
      .def_property_readonly("tile_count", &exchange::Topology::tile_count)
      .def(
          "physical",
          [](const exchange::Topology& topology, const py::object& logical) {
            // convert rejects values that do not fit in uint16, with an error naming "logical".
            // physical() returns an expected, and its error is thrown as CompileFailure so that
            // Python sees the compiler's error type.
            auto physical = topology.physical(convert<std::uint16_t>(logical, "logical"));
            if (!physical) throw CompileFailure{physical.error()};
            return *physical;
          },
          py::arg("logical"), "The physical identifier of a logical tile; ExchangeError (Tile) out of range.")
      .def("__repr__", [](const exchange::Topology& topology) { return debug_text(topology); });
}

void bind_records(py::module_& module) {
  // Exported so that Python code can compare an allocation's live_until against the sentinel that
  // marks storage held to the end.
  module.attr("LIVE_TO_END") = py::int_(LIVE_TO_END);
  py::enum_<Sharding>(module, "Sharding")
      .value("REPLICATED", Sharding::Replicated)
      .value("ROWS", Sharding::Rows)
      .value("COLUMNS", Sharding::Columns)
      .value("HEADS", Sharding::Heads);

  RecordClass<Layout>(module, "Layout", "The layout of a tensor over tiles (graph path).", false)
      .field("tensor", &Layout::tensor, "")
      .field("tiles", &Layout::tiles, "position i holds shard i")
      .field("sharding", &Layout::sharding, "")
      .field("alignment", &Layout::alignment, "");
  // LayoutList is the type that Schedule.layouts returns.
  bind_view<Layout>(module, "LayoutList", "The layouts of a schedule, read in place.");

  RecordClass<Transfer>(module, "Transfer", "One transfer of an exchange phase.", false)
      .field("source_tile", &Transfer::source_tile, "")
      .field("destination_tile", &Transfer::destination_tile, "")
      .field("tensor", &Transfer::tensor, "")
      .field("bytes", &Transfer::bytes, "");
  // TransferList is the type that ExchangePhase.transfers returns.
  bind_view<Transfer>(module, "TransferList", "The transfers of an exchange phase, read in place.");

  RecordClass<SpecializationKey>(module, "SpecializationKey", "The key that selects the kernel variant a command runs.",
                                 false)
      .field("operation", &SpecializationKey::operation, "")
      .field("shape", &SpecializationKey::shape, "")
      .field("worker_count", &SpecializationKey::worker_count, "")
      .field("role", &SpecializationKey::role, "")
      .field("alignment", &SpecializationKey::alignment, "");

  RecordClass<KernelCommand>(module, "KernelCommand", "One kernel invocation on one tile.", false)
      .field("tile", &KernelCommand::tile, "")
      .field("output", &KernelCommand::output, "")
      .cls()
      .def_property_readonly("inputs", [](const KernelCommand& command) { return int_list(command.inputs); })
      .def_property_readonly("arguments", [](const KernelCommand& command) { return int_list(command.arguments); })
      .def_property_readonly(
          "specialization",
          [](const KernelCommand& command) -> const SpecializationKey& { return *command.specialization; },
          py::return_value_policy::reference_internal)
      .def_property_readonly(
          "metadata", [](const KernelCommand& command) { return metadata_dict(*command.metadata); },
          "descriptive entries; empty unless the planner kept profile metadata")
      .def("__repr__", [](const KernelCommand& command) { return debug_text(command); });
  // CommandList is the type that ComputePhase.commands returns.
  bind_view<KernelCommand>(module, "CommandList", "The commands of a compute phase, read in place.");

  py::class_<Phase::Exchange>(module, "ExchangePhase", "One exchange epoch: all transfers run together.")
      .def_property_readonly("kind", [](const Phase::Exchange&) { return "exchange"; })
      .def_property_readonly("transfers",
                             [](const py::object& self) {
                               // self is taken as a py::object so that python_owner(self) can tie
                               // the view to this phase object. The view then reads
                               // phase.transfers in place for as long as it lives.
                               const auto& phase = self.cast<const Phase::Exchange&>();
                               return View<Transfer>{python_owner(self), phase.transfers};
                             })
      .def("__repr__", [](const Phase::Exchange& phase) {
        return "ExchangePhase(" + std::to_string(phase.transfers.size()) + " transfers)";
      });
  py::class_<Phase::Compute>(module, "ComputePhase", "One compute step: every command runs on its own tile.")
      .def_property_readonly("kind", [](const Phase::Compute&) { return "compute"; })
      .def_property_readonly("op", [](const Phase::Compute& phase) { return phase.op.value; })
      .def_property_readonly("commands",
                             [](const py::object& self) {
                               // The same owner tie as for transfers: the commands view keeps this
                               // ComputePhase object alive, and through it the storage holding the
                               // commands.
                               const auto& phase = self.cast<const Phase::Compute&>();
                               return View<KernelCommand>{python_owner(self), phase.commands};
                             })
      .def("__repr__", [](const Phase::Compute& phase) {
        return "ComputePhase(op " + std::to_string(phase.op.value) + ", " + std::to_string(phase.commands.size()) +
               " commands)";
      });
  // phase_item is passed so that each element appears as its concrete phase type rather than as a
  // generic Phase.
  bind_view<Phase>(module, "PhaseList", "The phases of a schedule, read in place.", &phase_item);

  RecordClass<Allocation>(module, "Allocation",
                          "SRAM of one tile held over the phases [live_from, live_until); live_until is LIVE_TO_END "
                          "for storage live to the end.",
                          false)
      .field("tensor", &Allocation::tensor, "")
      .field("tile", &Allocation::tile, "")
      .field("address", &Allocation::address, "")
      .field("size", &Allocation::size, "")
      .field("live_from", &Allocation::live_from, "")
      .field("live_until", &Allocation::live_until, "")
      .cls()
      .def_property_readonly(
          "kind", [](const Allocation& allocation) { return allocation.kind.is_home() ? "home" : "staging"; },
          "\"home\" (the tensor's own storage) or \"staging\" (a receive buffer of an exchange phase)")
      .def_property_readonly(
          "staging_phase",
          [](const Allocation& allocation) -> py::object {
            // staging() is null for home storage, which gives None. Otherwise it yields the
            // exchange phase whose receive buffer this is.
            const auto* staging = allocation.kind.staging();
            return staging != nullptr ? py::object(py::int_(staging->phase)) : py::object(py::none());
          },
          "the exchange phase a staging buffer receives in; None for home storage");
  // AllocationList is the type that Schedule.allocations returns.
  bind_view<Allocation>(module, "AllocationList", "The allocations of a schedule, read in place.");
}

void bind_lowered(py::module_& module) {
  py::enum_<ExchangeAddressing>(module, "ExchangeAddressing")
      .value("RELATIVE", ExchangeAddressing::Relative)
      .value("ABSOLUTE", ExchangeAddressing::Absolute);

  RecordClass<ExchangeCost>(module, "ExchangeCost", "What an exchange epoch or phase costs.", false)
      .field("launches", &ExchangeCost::launches, "")
      .field("estimated_cycles", &ExchangeCost::estimated_cycles, "the epoch's horizon")
      .field("payload_words", &ExchangeCost::payload_words, "words of all groups, each counted once");

  RecordClass<LoweredExchangeGroup>(module, "LoweredExchangeGroup", "One encoded send.", false)
      .field("source_tile", &LoweredExchangeGroup::source_tile, "")
      .field("destination_tiles", &LoweredExchangeGroup::destination_tiles, "ascending")
      .field("tensor", &LoweredExchangeGroup::tensor, "")
      .field("bytes", &LoweredExchangeGroup::bytes, "")
      .field("addressing", &LoweredExchangeGroup::addressing, "")
      .cls()
      .def_property_readonly(
          "sender", [](const LoweredExchangeGroup& group) { return words_array(group.sender); },
          "the sender's nine instruction words (uint32)")
      .def_property_readonly(
          "receivers",
          [](const LoweredExchangeGroup& group) {
            // There is one row per destination, each as wide as ExchangeRow's element count. For
            // example, three receivers give an array of shape (3, that width), and every read
            // makes a fresh copy.
            py::array_t<std::uint32_t> rows({group.receivers.size(), std::tuple_size_v<ExchangeRow>});
            for (std::size_t i = 0; i < group.receivers.size(); ++i) {
              // mutable_data(i, 0) is the start of row i in the C-contiguous result, so each
              // receiver fills exactly one whole row.
              std::memcpy(rows.mutable_data(i, 0), group.receivers[i].data(), sizeof(ExchangeRow));
            }
            return rows;
          },
          "one row of nine words (uint32) per destination tile");
  bind_view<LoweredExchangeGroup>(module, "LoweredExchangeGroupList", "Encoded sends, read in place.");

  py::class_<LoweredExchangeEpoch>(module, "LoweredExchangeEpoch", "One epoch of encoded sends.")
      .def_readonly("cost", &LoweredExchangeEpoch::cost)
      .def_readonly("slots", &LoweredExchangeEpoch::slots, "colour classes run one after another")
      .def_property_readonly("groups",
                             [](const py::object& self) {
                               // The groups view is tied to this epoch object, and the epoch keeps
                               // the lowering it belongs to alive.
                               const auto& epoch = self.cast<const LoweredExchangeEpoch&>();
                               return View<LoweredExchangeGroup>{python_owner(self), epoch.groups};
                             })
      .def_property_readonly(
          "tile_rows",
          [](const LoweredExchangeEpoch& epoch) {
            py::dict rows;
            // row.storage() hands over the shared row, so each dict value is a read-only view of
            // the epoch's own words, not a copy. Tiles that take no part are absent from the dict.
            for (const auto& [tile, row] : epoch.tile_rows) rows[py::int_(tile)] = row_array(row.storage());
            return rows;
          },
          "tile -> its finished program (read-only uint32 array), for the tiles taking part")
      .def(
          "row_for",
          [](const LoweredExchangeEpoch& epoch, const py::object& tile) {
            // row_for answers for any tile that fits in uint16. A tile outside tile_rows gets the
            // inactive row. Unlike tile_rows, the result is copied into a fresh writable array.
            const auto row = epoch.row_for(convert<std::uint16_t>(tile, "tile"));
            py::array_t<std::uint32_t> array(static_cast<py::ssize_t>(row.size()));
            std::memcpy(array.mutable_data(), row.data(), row.size() * sizeof(std::uint32_t));
            return array;
          },
          py::arg("tile"), "The tile's program, or the inactive row when it takes no part.");
  bind_view<LoweredExchangeEpoch>(module, "LoweredExchangeEpochList", "Epochs, read in place.");

  py::class_<LoweredExchangePhase>(module, "LoweredExchangePhase", "One exchange phase, lowered.")
      .def_readonly("phase", &LoweredExchangePhase::phase, "index in the schedule's phases")
      .def_readonly("cost", &LoweredExchangePhase::cost)
      .def_property_readonly("epochs", [](const py::object& self) {
        const auto& phase = self.cast<const LoweredExchangePhase&>();
        // The epochs view is tied to this phase object, in the same way as the other record lists.
        return View<LoweredExchangeEpoch>{python_owner(self), phase.epochs};
      });
  // LoweredExchanges is the type that lower_exchanges returns, and also the type of
  // LoweredSchedule.exchanges.
  bind_view<LoweredExchangePhase>(module, "LoweredExchanges",
                                  "The lowered exchange phases of a schedule, in phase order.");

  py::class_<LoweredComputeCommand>(module, "LoweredComputeCommand",
                                    "A kernel command with its phase and resolved SRAM addresses.")
      .def_property_readonly("op", [](const LoweredComputeCommand& command) { return command.op.value; })
      .def_readonly("phase", &LoweredComputeCommand::phase)
      .def_property_readonly("output", [](const LoweredComputeCommand& command) { return command.output.value; })
      .def_property_readonly("inputs", [](const LoweredComputeCommand& command) { return int_list(command.inputs); })
      .def_readonly("output_address", &LoweredComputeCommand::output_address)
      .def_property_readonly("input_addresses",
                             [](const LoweredComputeCommand& command) { return int_list(command.input_addresses); })
      .def_property_readonly("arguments",
                             [](const LoweredComputeCommand& command) { return int_list(command.arguments); })
      .def_property_readonly(
          "specialization",
          [](const LoweredComputeCommand& command) -> const SpecializationKey& { return *command.specialization; },
          py::return_value_policy::reference_internal)
      .def_property_readonly("metadata",
                             [](const LoweredComputeCommand& command) { return metadata_dict(*command.metadata); })
      .def("__repr__", [](const LoweredComputeCommand& command) { return debug_text(command); });

  py::class_<LoweredTileStep::Exchange>(module, "TileExchangeStep", "A tile's part in one exchange epoch.")
      .def_property_readonly("kind", [](const LoweredTileStep::Exchange&) { return "exchange"; })
      .def_readonly("phase", &LoweredTileStep::Exchange::phase)
      .def_readonly("epoch", &LoweredTileStep::Exchange::epoch)
      .def_property_readonly(
          "row", [](const LoweredTileStep::Exchange& step) { return row_array(step.row); },
          "the exchange program as a read-only uint32 array (shared, not copied)");
  py::class_<LoweredTileStep::Compute>(module, "TileComputeStep", "A kernel command the tile runs.")
      .def_property_readonly("kind", [](const LoweredTileStep::Compute&) { return "compute"; })
      .def_property_readonly("phase", [](const LoweredTileStep::Compute& step) { return step.command->phase; })
      .def_property_readonly(
          "command", [](const LoweredTileStep::Compute& step) -> const LoweredComputeCommand& { return *step.command; },
          py::return_value_policy::reference_internal);
  py::class_<LoweredTileStep::IdleCompute>(module, "TileIdleStep", "A compute phase in which the tile is idle.")
      .def_property_readonly("kind", [](const LoweredTileStep::IdleCompute&) { return "idle"; })
      .def_property_readonly("op", [](const LoweredTileStep::IdleCompute& step) { return step.op.value; })
      .def_readonly("phase", &LoweredTileStep::IdleCompute::phase);
  // TileStepList must be registered before LoweredTileProgram.steps can return one.
  bind_step_list(module);

  py::class_<LoweredTileProgram>(module, "LoweredTileProgram", "One straight program of one tile.")
      .def_readonly("tile", &LoweredTileProgram::tile)
      .def("__len__", [](const LoweredTileProgram& program) { return program.steps.size(); })
      .def_property_readonly("steps", [](const py::object& self) {
        const auto& program = self.cast<const LoweredTileProgram&>();
        // The StepList points into program.steps and holds the Python program object as its owner.
        // This keeps the pointer valid for as long as the list lives.
        return StepList{python_owner(self), &program.steps};
      });
  bind_view<LoweredTileProgram>(module, "TilePrograms", "One program per tile, in tile order.");

  struct LoweredHandle {
    // The lowering is held through a shared_ptr so that both views share the one LoweredSchedule.
    // Each view also owns it, so it outlives the handle.
    std::shared_ptr<const LoweredSchedule> lowered;
  };
  py::class_<LoweredHandle>(module, "LoweredSchedule", "Both lowerings of a schedule, from `Schedule.lower`.")
      .def_property_readonly("exchanges",
                             [](const LoweredHandle& self) {
                               return View<LoweredExchangePhase>{self.lowered, self.lowered->exchanges};
                             })
      .def_property_readonly("tile_programs", [](const LoweredHandle& self) {
        return View<LoweredTileProgram>{self.lowered, self.lowered->tile_programs};
      });

  // The lowering entry points, as Schedule methods.
  auto schedule = py::reinterpret_borrow<py::object>(module.attr("Schedule"));
  // The methods are added to the already registered Schedule class. bind_lowered must therefore
  // run after bind_schedule_class, and the holder type named here must match the one Schedule was
  // registered with.
  auto schedule_class = py::reinterpret_borrow<py::class_<ScheduleHandle, SharedSchedule>>(schedule);
  schedule_class
      .def(
          "lower_exchanges",
          [](const ScheduleHandle& self, const exchange::Topology* topology) {
            // The lowering runs with the GIL released, on the schedule read through Reading. Its
            // result is wrapped in a shared vector so that the returned view owns it.
            return without_gil(
                [&](const Schedule& snapshot) {
                  auto lowered = std::make_shared<const std::vector<LoweredExchangePhase>>(
                      unwrap(lower_exchanges(snapshot, topology_or_k318(topology))));
                  return view_of(std::move(lowered));
                },
                Reading{self});
          },
          py::arg("topology") = nullptr,
          "Lowers every exchange phase into at most one epoch of encoded sends for `topology` (k318 by "
          "default). Raises the first error met; the schedule is not changed.")
      .def(
          "lower_tile_programs",
          [](const ScheduleHandle& self, const exchange::Topology* topology, const py::object& exchanges) {
            // The exchanges, if given, must be a LoweredExchanges view, and the cast raises for
            // any other type. None means the exchanges are lowered afresh. This cast happens while
            // the GIL is still held.
            const View<LoweredExchangePhase>* given =
                exchanges.is_none() ? nullptr : &exchanges.cast<const View<LoweredExchangePhase>&>();
            return without_gil(
                [&](const Schedule& snapshot) {
                  const auto& board = topology_or_k318(topology);
                  auto programs = std::make_shared<const std::vector<LoweredTileProgram>>(unwrap(
                      given == nullptr
                          ? lower_tile_programs(snapshot, board)
                          : lower_tile_programs(
                                snapshot, std::vector<LoweredExchangePhase>(given->items.begin(), given->items.end()),
                                board)));
                  return view_of(std::move(programs));
                },
                Reading{self});
          },
          py::arg("topology") = nullptr, py::arg("exchanges") = py::none(),
          "One straight program per tile, from `exchanges` already lowered from this schedule when given. "
          "Raises the errors of lower_exchanges, then the compute errors; the schedule is not changed.")
      .def(
          "lower",
          [](const ScheduleHandle& self, const exchange::Topology* topology) {
            return without_gil(
                [&](const Schedule& snapshot) {
                  // The handle built here is the lowering's only owner until views are taken from
                  // it.
                  return LoweredHandle{
                      std::make_shared<const LoweredSchedule>(unwrap(lower(snapshot, topology_or_k318(topology))))};
                },
                Reading{self});
          },
          py::arg("topology") = nullptr,
          "Both lowerings in one pass: `.exchanges` and `.tile_programs`. Raises the errors of "
          "lower_tile_programs.");
}

void bind_schedule_class(py::module_& module) {
  py::class_<ScheduleHandle, SharedSchedule>(
      module, "Schedule",
      "The static program a planner or `compile` produces: phases, SRAM allocations, layouts and per-tile SRAM "
      "high-water marks. Read-only from Python: the lists are views into it, and append operations change it "
      "only after copying when such a view is still alive, so a view always shows the state it was taken from.")
      .def(py::init([](const py::object& tiles) {
             // A new handle whose tile_count is set through edit(). convert rejects values that do
             // not fit in uint16, and the default of 0 gives an empty schedule over no tiles.
             auto handle = std::make_shared<ScheduleHandle>();
             (*handle->edit())->tile_count = convert<std::uint16_t>(tiles, "tile_count");
             return handle;
           }),
           py::arg("tile_count") = 0, "An empty schedule over `tile_count` tiles.")
      .def(
          "add_home_allocation",
          [](ScheduleHandle& self, const py::object& tensor, const py::object& tile, const py::object& address,
             const py::object& size, const py::object& live_from, const py::object& live_until) {
            (*self.edit())
                ->allocations.push_back(Allocation{
                    .tensor = convert<TensorId>(tensor, "tensor"),
                    .tile = convert<std::uint16_t>(tile, "tile"),
                    .address = convert<std::uint32_t>(address, "address"),
                    .size = convert<std::uint32_t>(size, "size"),
                    .live_from = convert<std::size_t>(live_from, "live_from"),
                    .live_until = live_until.is_none() ? LIVE_TO_END : convert<std::size_t>(live_until, "live_until"),
                    .kind = AllocationKind::Home{}});
          },
          py::arg("tensor"), py::arg("tile"), py::arg("address"), py::arg("size"), py::arg("live_from") = 0,
          py::arg("live_until") = py::none(),
          "Records that `tensor` lives on `tile` at [address, address + size) over the phases [live_from, "
          "live_until) (to the end when None): the storage of data the host loads, for the append operations to "
          "read. Nothing is checked here; check_schedule checks the result.")
      .def_property_readonly(
          "next_tensor",
          [](const ScheduleHandle& self) {
            // Every allocation is scanned. With no allocations the result is 0. With tensors 2 and
            // 7 it is 8, so gaps below the largest id are never offered.
            std::size_t next = 0;
            for (const Allocation& allocation : self.get().allocations) {
              next = std::max(next, allocation.tensor.value + 1);
            }
            return next;
          },
          "One above the largest tensor id the allocations name: the first id free for new data.")
      .def_property_readonly("tile_count", [](const ScheduleHandle& self) { return self.get().tile_count; })
      .def_property_readonly("phases",
                             [](const ScheduleHandle& self) {
                               // The view holds self.shared(), the shared schedule, so that
                               // together with the copy-before-append rule it keeps showing the
                               // schedule as it was when read.
                               return View<Phase>{self.shared(), self.get().phases};
                             })
      .def_property_readonly("allocations",
                             [](const ScheduleHandle& self) {
                               return View<Allocation>{self.shared(), self.get().allocations};
                             })
      .def_property_readonly("layouts",
                             [](const ScheduleHandle& self) {
                               return View<Layout>{self.shared(), self.get().layouts};
                             })
      .def_property_readonly(
          "peak_sram", [](const ScheduleHandle& self) { return self.get().peak_sram; },
          "tile -> SRAM high-water mark, as the producer filled it (a dict copy)")
      .def(
          "copy", [](const ScheduleHandle& self) { return std::make_shared<ScheduleHandle>(self.get()); },
          "An independent copy.")
      .def("__eq__",
           [](const ScheduleHandle& a, const py::object& b) {
             // Compares the schedules' contents, not their identity. Any value that is not a
             // Schedule gives False.
             return py::isinstance<ScheduleHandle>(b) && a.get() == b.cast<const ScheduleHandle&>().get();
           })
      .def("__repr__", [](const ScheduleHandle& self) {
        const Schedule& schedule = self.get();
        return "Schedule(" + std::to_string(schedule.tile_count) + " tiles, " + std::to_string(schedule.phases.size()) +
               " phases, " + std::to_string(schedule.allocations.size()) + " allocations)";
      });
  // Equality depends on contents that the append operations change, so hashing is disabled.
  // Schedules cannot be used as set members or dict keys.
  module.attr("Schedule").attr("__hash__") = py::none();

  module.def(
      "check_schedule",
      [](const ScheduleHandle& schedule, const exchange::Topology* topology) {
        // Runs on the read schedule with the GIL released. With no topology, only the
        // topology-free overload runs. It returns None on success and otherwise raises through
        // unwrap.
        without_gil(
            [&](const Schedule& snapshot) {
              unwrap(topology == nullptr ? check_schedule(snapshot) : check_schedule(snapshot, *topology));
            },
            Reading{schedule});
      },
      py::arg("schedule"), py::arg("topology") = nullptr,
      "Checks what the schedule's records promise (tiles, overlaps, exchange windows, resolvable operands, "
      "liveness) and raises the first violation as GraphError. With a topology, also that the schedule fits it. "
      "A schedule it accepts lowers.");

  module.def(
      "append_child_schedule",
      [](ScheduleHandle& parent, ScheduleHandle& child) {
        // When the same handle is passed twice, only one edit is taken. Asking for two Editing
        // holds on one handle is avoided, and append_child_schedule receives the same Schedule as
        // both target and source.
        if (&parent == &child) {
          const auto editing = parent.edit();
          Schedule& both = **editing;
          unwrap(append_child_schedule(both, both));
          return;
        }
        // For two distinct handles, both are held for editing while the GIL is released, with
        // parent before child in the argument order.
        without_gil([](Schedule& target, Schedule& source) { unwrap(append_child_schedule(target, source)); },
                    Editing{parent}, Editing{child});
      },
      py::arg("parent"), py::arg("child"),
      "Moves the child's allocations and phases to the end of the parent's, renumbered; the child is left "
      "without them. Raises GraphError \"composed schedules have different tile counts\", a phase overflow, or "
      "\"a schedule cannot be appended to itself\"; on failure neither changes.");
}

}  // namespace

// The order matters. Schedule must exist before bind_lowered adds its lowering methods to it.
void bind_schedule(py::module_& module) {
  bind_topology(module);
  bind_records(module);
  bind_schedule_class(module);
  bind_lowered(module);
}

}  // namespace vek::python
