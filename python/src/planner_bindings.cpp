// Planner configurations, the planners and the append operations.
//
// Every configuration is a keyword-constructible class whose fields are checked on assignment;
// `.default()` gives the realistic k318 problem of the configuration's `k318_default()`. Planners
// return plans whose schedule is a `vek.Schedule` and whose placement lists are read in place.
// Append operations change the schedule they are given, as in C++.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"

namespace vek::python {
namespace {

using namespace vek::compiler;

// Each append passes its retain_profile_metadata argument through here, so the flag is converted
// and labelled the same way everywhere.
AppendOptions append_options(const py::object& retain) {
  return AppendOptions{.retain_profile_metadata = convert<bool>(retain, "retain_profile_metadata")};
}

template <typename T>
using Records = RecordsArgument<T>;

// A result record shared by the views into it.
template <typename T>
struct Shared {
  // The record is held through a pointer to const, so it cannot change after the append builds it,
  // and any number of views can share it.
  std::shared_ptr<const T> value;

  // Given a member pointer such as &AppendedBlockedGemm::right, returns a view over that vector of
  // the shared record. The owning pointer is passed along with the span.
  template <typename Item>
  View<Item> list(const std::vector<Item> T::*member) const {
    // (*value).*member selects the vector field of the pointed-to record; the span covers all its
    // items without copying them.
    return {value, std::span<const Item>((*value).*member)};
  }
};

void bind_data_type(py::module_& module) {
  // GemmDataType has no Python constructor: values come only from the three static factories
  // below.
  py::class_<GemmDataType>(module, "GemmDataType",
                           "The element formats of a GEMM: vek.GemmDataType.f16(), .f32() or "
                           ".f16_f8_weights(scale).")
      .def_static(
          "f16", [] { return GemmDataType(GemmDataType::F16{}); }, "FP16 activations, weights and outputs.")
      .def_static(
          "f32", [] { return GemmDataType(GemmDataType::F32{}); }, "FP32 activations, weights and outputs.")
      .def_static(
          "f16_f8_weights",
          [](const py::object& scale) {
            // The scale is converted to int8, so it must lie in -128..127. It is 0 when the
            // keyword is left out.
            return GemmDataType(GemmDataType::F16F8Weights{convert<std::int8_t>(scale, "scale")});
          },
          py::arg("scale") = 0,
          "FP16 activations and outputs; weights stored as 8-bit floats, widened with `scale` before each "
          "multiply.")
      .def_property_readonly("element_bytes", &GemmDataType::element_bytes)
      .def_property_readonly("weight_element_bytes", &GemmDataType::weight_element_bytes)
      .def_property_readonly("expands_weights", &GemmDataType::expands_weights)
      .def_property_readonly("weight_scale", &GemmDataType::weight_scale)
      .def("__eq__",
           [](const GemmDataType& a, const py::object& b) {
             // Comparing with any other type gives False instead of raising; two GemmDataType
             // values compare with the C++ operator==.
             return py::isinstance<GemmDataType>(b) && a == b.cast<const GemmDataType&>();
           })
      .def("__repr__", [](const GemmDataType& type) -> std::string {
        // The repr spells out the factory call that builds an equal value, tested F16 first, then
        // F32.
        if (std::holds_alternative<GemmDataType::F16>(type.value)) return "vek.GemmDataType.f16()";
        if (std::holds_alternative<GemmDataType::F32>(type.value)) return "vek.GemmDataType.f32()";
        // Any value that is neither F16 nor F32 is printed as the FP8-weight form, carrying its
        // weight_scale.
        return "vek.GemmDataType.f16_f8_weights(scale=" + std::to_string(type.weight_scale()) + ")";
      });
  // Setting __hash__ to None makes instances unhashable, so they cannot be set members or dict
  // keys. Hashing can then never disagree with the value-based __eq__ above.
  module.attr("GemmDataType").attr("__hash__") = py::none();
}

void bind_placements(py::module_& module) {
  // Each record class here is paired with a list class from bind_view, the type planners use for
  // their placement lists.
  RecordClass<BlockPlacement>(module, "BlockPlacement", "One block of one operand on one tile, row-major.")
      .field("tensor", &BlockPlacement::tensor, "tensor whose allocation holds the block")
      .field("tile", &BlockPlacement::tile, "home tile")
      .field("address", &BlockPlacement::address, "SRAM byte address on `tile`")
      .field("block_row", &BlockPlacement::block_row, "position in the operand's block grid")
      .field("block_column", &BlockPlacement::block_column, "")
      .field("row_start", &BlockPlacement::row_start, "first element row within the whole matrix")
      .field("rows", &BlockPlacement::rows, "")
      .field("column_start", &BlockPlacement::column_start, "first element column within the whole matrix")
      .field("columns", &BlockPlacement::columns, "");
  bind_view<BlockPlacement>(module, "BlockPlacementList", "Block placements, read in place.");

  RecordClass<RowShardPlacement>(module, "RowShardPlacement", "One band of rows of an FP16 matrix on one tile.")
      .field("tile", &RowShardPlacement::tile, "tile that holds the band")
      .field("row_start", &RowShardPlacement::row_start, "first row of the band within the whole matrix")
      .field("rows", &RowShardPlacement::rows, "rows in the band")
      .field("columns", &RowShardPlacement::columns, "the full row width")
      .field("tensor", &RowShardPlacement::tensor, "tensor whose home allocation holds the band")
      .field("address", &RowShardPlacement::address, "first byte of the band on `tile`");
  bind_view<RowShardPlacement>(module, "RowShardPlacementList", "Row shards, read in place.");

  RecordClass<AttentionTaskPlacement>(module, "AttentionTaskPlacement", "One attention task on one tile.", false)
      .field("batch", &AttentionTaskPlacement::batch, "")
      .field("head", &AttentionTaskPlacement::head, "")
      .field("query_row_start", &AttentionTaskPlacement::query_row_start, "")
      .field("query_rows", &AttentionTaskPlacement::query_rows, "")
      .field("tile", &AttentionTaskPlacement::tile, "")
      .field("query", &AttentionTaskPlacement::query, "")
      .field("accumulator", &AttentionTaskPlacement::accumulator, "")
      .field("scores", &AttentionTaskPlacement::scores, "")
      .field("weights", &AttentionTaskPlacement::weights, "")
      .field("output", &AttentionTaskPlacement::output, "")
      .field("query_address", &AttentionTaskPlacement::query_address, "")
      .field("accumulator_address", &AttentionTaskPlacement::accumulator_address, "")
      .field("scores_address", &AttentionTaskPlacement::scores_address, "")
      .field("weights_address", &AttentionTaskPlacement::weights_address, "")
      .field("output_address", &AttentionTaskPlacement::output_address, "");
  bind_view<AttentionTaskPlacement>(module, "AttentionTaskList", "Attention tasks, read in place.");

  RecordClass<AttentionKeyValuePlacement>(module, "AttentionKeyValuePlacement", "One key/value block and its owner.",
                                          false)
      .field("batch", &AttentionKeyValuePlacement::batch, "")
      .field("head", &AttentionKeyValuePlacement::head, "")
      .field("key_row_start", &AttentionKeyValuePlacement::key_row_start, "")
      .field("key_rows", &AttentionKeyValuePlacement::key_rows, "")
      .field("tile", &AttentionKeyValuePlacement::tile, "the owner")
      .field("key_tensor", &AttentionKeyValuePlacement::key_tensor, "")
      .field("value_tensor", &AttentionKeyValuePlacement::value_tensor, "")
      .field("key_address", &AttentionKeyValuePlacement::key_address, "")
      .field("value_address", &AttentionKeyValuePlacement::value_address, "")
      .field("matrix_size", &AttentionKeyValuePlacement::matrix_size, "bytes of each of the two matrices");
  bind_view<AttentionKeyValuePlacement>(module, "AttentionKeyValueList", "Key/value blocks, read in place.");

  // A RowRange covers [start, start + count); for example, start 6 and count 6 are rows 6 to 11.
  RecordClass<RowRange>(module, "RowRange", "Rows [start, start + count).", false)
      .field("start", &RowRange::start, "")
      .field("count", &RowRange::count, "");
}

void bind_memory_policy(py::module_& module) {
  // ResidentTileAssignment has no constructor. Values come only from balanced, fixed and
  // window_balanced.
  py::class_<ResidentTileAssignment>(module, "ResidentTileAssignment",
                                     "How an append chooses the tiles of its resident data.")
      .def_static("balanced", [] { return ResidentTileAssignment(ResidentTileAssignment::Balanced{}); })
      .def_static("fixed", [] { return ResidentTileAssignment(ResidentTileAssignment::Fixed{}); })
      .def_static(
          "window_balanced",
          [](const py::object& start) {
            // The window start is converted as size_t under the name allocation_start, which is
            // also its only keyword.
            return ResidentTileAssignment(
                ResidentTileAssignment::WindowBalanced{convert<std::size_t>(start, "allocation_start")});
          },
          py::arg("allocation_start"))
      .def("__eq__",
           [](const ResidentTileAssignment& a, const py::object& b) {
             // Follows the same equality rule as GemmDataType: a non-ResidentTileAssignment gives
             // False, and otherwise the C++ operator== decides.
             return py::isinstance<ResidentTileAssignment>(b) && a == b.cast<const ResidentTileAssignment&>();
           })
      .def("__repr__", [](const ResidentTileAssignment& assignment) { return debug_text(assignment); });

  // Vek21MemoryRegion values are built from tag structs, so Python gets this plain local enum
  // instead. Its names are mapped to those tags before the policy is built.
  enum class Region { OrdinaryLow, Interleaved, OrdinaryHigh };
  py::enum_<Region>(module, "Vek21MemoryRegion", "A named region of VEK21 tile SRAM.")
      .value("ORDINARY_LOW", Region::OrdinaryLow)
      .value("INTERLEAVED", Region::Interleaved)
      .value("ORDINARY_HIGH", Region::OrdinaryHigh);

  RecordClass<MemoryPolicy>(module, "MemoryPolicy", "Where an append puts resident and transient data.")
      .field("resident", &MemoryPolicy::resident, "arenas for data live to the end, in preference order")
      .field("transient", &MemoryPolicy::transient, "arenas for data with a bounded lifetime")
      .field("resident_tile_assignment", &MemoryPolicy::resident_tile_assignment, "")
      .cls()
      .def_static(
          "vek21",
          [](const py::object& base, const py::object& limit, const std::vector<Region>& resident,
             const std::vector<Region>& transient) {
            // Keeps the caller's order and any repeated name, one tag per name. Each Region value
            // matches exactly one of the three tests.
            const auto regions = [](const std::vector<Region>& names) {
              std::vector<Vek21MemoryRegion> converted;
              for (Region name : names) {
                if (name == Region::OrdinaryLow) converted.emplace_back(Vek21MemoryRegion::OrdinaryLow{});
                if (name == Region::Interleaved) converted.emplace_back(Vek21MemoryRegion::Interleaved{});
                if (name == Region::OrdinaryHigh) converted.emplace_back(Vek21MemoryRegion::OrdinaryHigh{});
              }
              return converted;
            };
            // ordinary_low_base and data_limit are converted to uint32 under their keyword names.
            // Both region lists go through the mapping above in the caller's order before
            // MemoryPolicy::vek21 sees them.
            return unwrap(MemoryPolicy::vek21(convert<std::uint32_t>(base, "ordinary_low_base"),
                                              convert<std::uint32_t>(limit, "data_limit"), regions(resident),
                                              regions(transient)));
          },
          py::arg("ordinary_low_base"), py::arg("data_limit"), py::arg("resident_order"), py::arg("transient_order"),
          "A policy over the named VEK21 regions, in the given orders.")
      .def(
          "validate", [](const MemoryPolicy& policy) { unwrap(policy.validate()); },
          "Raises the policy's first problem.");
}

void bind_gemm(py::module_& module) {
  // The field docs describe the blocked layout. The GEMM's data_type is a GemmDataType, registered
  // earlier, and default() returns k318_default.
  RecordClass<BlockedGemmConfig>(module, "GemmConfig", "A blocked GEMM C = A x B.")
      .field("rows", &BlockedGemmConfig::rows, "rows of the left operand and of the output")
      .field("inner_dimension", &BlockedGemmConfig::inner_dimension, "columns of the left operand, rows of the right")
      .field("columns", &BlockedGemmConfig::columns, "columns of the right operand and of the output")
      .field("block_dimension", &BlockedGemmConfig::block_dimension, "width of a right and of an output block")
      .field("inner_block_dimension", &BlockedGemmConfig::inner_block_dimension, "depth of one inner block")
      .field("row_block_dimension", &BlockedGemmConfig::row_block_dimension, "upper bound on a row shard's height")
      .field("tile_count", &BlockedGemmConfig::tile_count, "tiles used; also output blocks computed per wave")
      .field("data_base", &BlockedGemmConfig::data_base, "first byte of the resident data region on every tile")
      .field("data_limit", &BlockedGemmConfig::data_limit, "end (exclusive) of the resident data region")
      .field("data_type", &BlockedGemmConfig::data_type, "")
      .field("retain_profile_metadata", &BlockedGemmConfig::retain_profile_metadata,
             "fill command shapes and descriptive metadata")
      .cls()
      .def_static("default", &BlockedGemmConfig::k318_default,
                  "FP16 1024 x 1024 x 1024 in column blocks of 64, inner blocks of 32 and the recommended row "
                  "block (13) on all 1472 tiles with data in [0xa0000, 0xe8000).");

  using Plan = PlanHandle<BlockedGemmPlan>;
  // The three operand lists are read through plan.list, each a view into vectors the plan stores.
  // The docstrings give each list's row-major order.
  py::class_<Plan>(module, "GemmPlan", "A planned GEMM: its schedule and the placements of its operands.")
      .def_property_readonly("schedule", [](const Plan& plan) { return plan.schedule; })
      .def_property_readonly(
          "left", [](const Plan& plan) { return plan.list(&BlockedGemmPlan::left); },
          "row-major over (row shard, inner block)")
      .def_property_readonly(
          "right", [](const Plan& plan) { return plan.list(&BlockedGemmPlan::right); },
          "row-major over (inner block, column block)")
      .def_property_readonly(
          "output", [](const Plan& plan) { return plan.list(&BlockedGemmPlan::output); },
          "row-major over (row shard, column block)");

  // Shared by the two row-block functions, so both convert the same six arguments with the same
  // labels. A None data type becomes F32, unlike GemmConfig.default(), which is FP16.
  const auto row_block_arguments = [](const py::object& rows, const py::object& inner, const py::object& columns,
                                      const py::object& block, const py::object& tiles, const py::object& type) {
    // The tuple order (rows, inner, columns, block, tiles, type) is the order the structured
    // bindings below unpack, so both must change together.
    return std::tuple{convert<std::uint16_t>(rows, "rows"),
                      convert<std::uint16_t>(inner, "inner_block_dimension"),
                      convert<std::uint16_t>(columns, "columns"),
                      convert<std::uint16_t>(block, "block_dimension"),
                      convert<std::uint16_t>(tiles, "tile_count"),
                      type.is_none() ? GemmDataType(GemmDataType::F32{}) : convert<GemmDataType>(type, "data_type")};
  };
  // There is no without_gil here: the candidate search runs with the GIL held, on already
  // converted values.
  module.def(
      "gemm_row_block_candidates",
      [row_block_arguments](const py::object& rows, const py::object& inner, const py::object& columns,
                            const py::object& block, const py::object& tiles, const py::object& type) {
        const auto [r, i, c, b, t, d] = row_block_arguments(rows, inner, columns, block, tiles, type);
        // The C++ call takes the values in the order r, i, c, b, t, d, matching the tuple built
        // above.
        return gemm_row_block_candidates_for(r, i, c, b, t, d);
      },
      py::arg("rows"), py::arg("inner_block_dimension"), py::arg("columns"), py::arg("block_dimension"),
      py::arg("tile_count"), py::arg("data_type") = py::none(),
      "Feasible, layout-distinct row-block heights in ascending order (F32 when no data type is given).");
  module.def(
      "choose_gemm_row_block",
      [row_block_arguments](const py::object& rows, const py::object& inner, const py::object& columns,
                            const py::object& block, const py::object& tiles, const py::object& type) {
        const auto [r, i, c, b, t, d] = row_block_arguments(rows, inner, columns, block, tiles, type);
        // Returns the recommended height, or None when there is no candidate, as the docstring
        // states.
        return choose_gemm_row_block_for(r, i, c, b, t, d);
      },
      py::arg("rows"), py::arg("inner_block_dimension"), py::arg("columns"), py::arg("block_dimension"),
      py::arg("tile_count"), py::arg("data_type") = py::none(),
      "The recommended row-block height among the candidates, or None when there is none.");

  module.def(
      "plan_blocked_gemm",
      [](const py::object& config_object) {
        // The configuration is converted before without_gil, so planning itself touches no Python
        // object.
        const auto config = convert<BlockedGemmConfig>(config_object, "config");
        // unwrap runs inside the lambda, so Plan::from only ever receives an unwrapped plan.
        return without_gil([&] { return Plan::from(unwrap(plan_blocked_gemm(config))); });
      },
      py::arg("config"),
      "Plans the GEMM as a complete static schedule. Raises GraphError or MemoryError for a configuration that "
      "cannot be planned (see the C++ header gemm.hpp for every message).");

  using Appended = Shared<AppendedBlockedGemm>;
  // The appended result is read only through views of its right and output vectors, which share
  // one record.
  py::class_<Appended>(module, "AppendedGemm", "A GEMM appended to a schedule: where its blocks finally lie.")
      .def_property_readonly(
          "right", [](const Appended& self) { return self.list(&AppendedBlockedGemm::right); },
          "the weight blocks, in plan order")
      .def_property_readonly(
          "output", [](const Appended& self) { return self.list(&AppendedBlockedGemm::output); },
          "the FP16 output blocks, in plan order");
  module.def(
      "append_blocked_gemm_f16_with_a16_blocks",
      [](ScheduleHandle& schedule, const py::object& input_object, const py::object& config_object,
         const py::object& arenas_object, const py::object& memory_object) {
        // All Python arguments are converted up front, labelled with their keyword names. arenas
        // and memory stay empty optionals when passed as None.
        const auto input = records_argument<BlockPlacement>(input_object, "input");
        const auto config = convert<BlockedGemmConfig>(config_object, "config");
        std::optional<std::vector<MemoryArena>> arenas;
        if (!arenas_object.is_none()) arenas = convert<std::vector<MemoryArena>>(arenas_object, "arenas");
        std::optional<MemoryPolicy> memory;
        if (!memory_object.is_none()) memory = convert<MemoryPolicy>(memory_object, "memory");
        return without_gil(
            [&](Schedule& target) {
              // memory is used first, then arenas, then the configuration's data window. For
              // example, passing both arenas and memory uses memory; arenas is still converted
              // above but never used.
              auto appended =
                  memory
                      ? append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(target, input.items, config, *memory)
                  : arenas ? append_blocked_gemm_f16_with_a16_blocks_in_arenas(target, input.items, config, *arenas)
                           : append_blocked_gemm_f16_with_a16_blocks(target, input.items, config);
              // The appended record goes into a shared pointer to const, so the Appended views can
              // share it.
              return Appended{std::make_shared<const AppendedBlockedGemm>(unwrap(std::move(appended)))};
            },
            Editing{schedule});
      },
      py::arg("schedule"), py::arg("input"), py::arg("config"), py::kw_only(), py::arg("arenas") = py::none(),
      py::arg("memory") = py::none(),
      "Appends an FP16 GEMM whose left operand the schedule already holds as A16 blocks (`input`). Resident "
      "weights go to `memory`'s resident arenas, or to `arenas`, or to the configuration's data window. Raises "
      "GraphError \"A16 block composition requires an FP16 GEMM\", the planner's errors and the placement errors "
      "(gemm_append.hpp).");

  module.def(
      "append_bias_f16_c16",
      [](ScheduleHandle& schedule, const py::object& output_object, const py::object& base, const py::object& limit,
         const py::object& arenas_object, const py::object& retain) {
        // The output blocks are converted first; per the docstring, the bias is added to them in
        // place.
        const auto output = records_argument<BlockPlacement>(output_object, "output");
        const AppendOptions options = append_options(retain);
        std::vector<MemoryArena> arenas;
        // Explicit arenas take the place of the window. data_base and data_limit are then not
        // converted, so they may stay None.
        if (!arenas_object.is_none()) {
          arenas = convert<std::vector<MemoryArena>>(arenas_object, "arenas");
        } else {
          // Without arenas, the window becomes a single arena: data_base=0xa0000 with
          // data_limit=0xe8000 gives one arena over [0xa0000, 0xe8000).
          arenas = {{convert<std::uint32_t>(base, "data_base"), convert<std::uint32_t>(limit, "data_limit")}};
        }
        return without_gil(
            [&](Schedule& target) {
              // Both forms go through the arenas variant, so the window is only shorthand for a
              // one-arena list.
              return unwrap(append_bias_f16_c16_in_arenas(target, output.items, arenas, options));
            },
            Editing{schedule});
      },
      py::arg("schedule"), py::arg("output"), py::arg("data_base") = py::none(), py::arg("data_limit") = py::none(),
      py::kw_only(), py::arg("arenas") = py::none(), py::arg("retain_profile_metadata") = false,
      "Adds a bias row to the FP16 output blocks of a GEMM in place; the bias blocks go to [data_base, "
      "data_limit) or the given arenas. Returns one bias block per column block, in column order.");

  module.def(
      "set_f8_weight_block_scales",
      [](ScheduleHandle& schedule, const py::object& blocks_object, const py::object& scales_object) {
        const auto blocks = records_argument<BlockPlacement>(blocks_object, "blocks");
        // Each scale is converted to int8, so every entry must lie in -128..127. Per the
        // docstring, the C++ call rejects a scale count that differs from the block count.
        const auto scales = convert<std::vector<std::int8_t>>(scales_object, "scales");
        // Nothing is returned, so the Python call gives None once the scales are set.
        without_gil([&](Schedule& target) { unwrap(set_f8_weight_block_scales(target, blocks.items, scales)); },
                    Editing{schedule});
      },
      py::arg("schedule"), py::arg("blocks"), py::arg("scales"),
      "Gives each FP8 weight block its own widening scale. Raises GraphError \"FP8 weight block and scale counts "
      "differ\" and the other messages of gemm_scales.hpp.");

  module.def(
      "append_c16_to_a16_blocks_gelu_f16",
      [](ScheduleHandle& schedule, const py::object& source_object, const py::object& base, const py::object& limit,
         const py::object& retain) {
        const auto source = records_argument<BlockPlacement>(source_object, "source");
        // Unlike the bias append, this window has no default and no arenas alternative: both
        // addresses must be given.
        const auto data_base = convert<std::uint32_t>(base, "data_base");
        const auto data_limit = convert<std::uint32_t>(limit, "data_limit");
        const AppendOptions options = append_options(retain);
        return without_gil(
            [&](Schedule& target) {
              return unwrap(append_c16_to_a16_blocks_gelu_f16(target, source.items, data_base, data_limit, options));
            },
            Editing{schedule});
      },
      py::arg("schedule"), py::arg("source"), py::arg("data_base"), py::arg("data_limit"), py::kw_only(),
      py::arg("retain_profile_metadata") = false,
      "Applies GeLU to FP16 output blocks (C16) and rearranges them as A16 blocks for a following GEMM.");
}

void bind_rowwise(py::module_& module) {
  module.def(
      "end_tensor_lifetimes",
      [](ScheduleHandle& schedule, const py::object& tensors) {
        // The tensor ids are converted into a local vector, which outlives the span handed to the
        // C++ call.
        const auto ids = convert<std::vector<TensorId>>(tensors, "tensors");
        without_gil([&](Schedule& target) { unwrap(end_tensor_lifetimes(target, std::span<const TensorId>(ids))); },
                    Editing{schedule});
      },
      py::arg("schedule"), py::arg("tensors"),
      "Ends, at the schedule's current phase count, the storage the tensors still hold. Raises GraphError "
      "\"cannot end unknown tensor {}\" and the other messages of rowwise.hpp.");
  module.def(
      "make_tensors_resident",
      [](ScheduleHandle& schedule, const py::object& tensors) {
        const auto ids = convert<std::vector<TensorId>>(tensors, "tensors");
        // Uses the same conversion as end_tensor_lifetimes. Per the docstring, this call instead
        // stretches each home allocation from phase 0 to the end.
        without_gil([&](Schedule& target) { unwrap(make_tensors_resident(target, std::span<const TensorId>(ids))); },
                    Editing{schedule});
      },
      py::arg("schedule"), py::arg("tensors"),
      "Makes every home allocation of the tensors live from phase 0 to the end. Raises GraphError \"cannot "
      "retain unknown tensor {}\" or MemoryError when the storage is reused.");
  module.def(
      "append_add_f16_row_shards_in_place",
      [](ScheduleHandle& schedule, const py::object& destination_object, const py::object& source_object,
         const py::object& retain) {
        // Destination and source are both row-shard lists, converted separately under their own
        // keywords.
        const auto destination = records_argument<RowShardPlacement>(destination_object, "destination");
        const auto source = records_argument<RowShardPlacement>(source_object, "source");
        const AppendOptions options = append_options(retain);
        return without_gil(
            [&](Schedule& target) {
              // The unwrapped result, which the docstring gives as the destination, is what Python
              // receives.
              return unwrap(append_add_f16_row_shards_in_place(target, destination.items, source.items, options));
            },
            Editing{schedule});
      },
      py::arg("schedule"), py::arg("destination"), py::arg("source"), py::kw_only(),
      py::arg("retain_profile_metadata") = false,
      "Adds each source band to the destination band with the same rows, in place. Returns the destination.");
}

void bind_layer_norm(py::module_& module) {
  // The field docs hold the constraints the planner expects: columns a non-zero multiple of 16,
  // data_base 8-byte aligned, and epsilon given as float bits.
  RecordClass<AffineLayerNormConfig>(module, "LayerNormConfig", "A stand-alone affine FP16 layer norm.")
      .field("rows", &AffineLayerNormConfig::rows, "")
      .field("columns", &AffineLayerNormConfig::columns, "non-zero multiple of 16")
      .field("row_block_dimension", &AffineLayerNormConfig::row_block_dimension, "rows per shard")
      .field("tile_count", &AffineLayerNormConfig::tile_count, "")
      .field("data_base", &AffineLayerNormConfig::data_base, "8-byte aligned")
      .field("data_limit", &AffineLayerNormConfig::data_limit, "end (exclusive)")
      .field("epsilon_bits", &AffineLayerNormConfig::epsilon_bits, "epsilon as an IEEE-754 single bit pattern")
      .field("retain_profile_metadata", &AffineLayerNormConfig::retain_profile_metadata, "")
      .cls()
      .def_static("default", &AffineLayerNormConfig::k318_default,
                  "8192 x 1024 in shards of 6 rows on the 1472 tiles, data in [0xa0000, 0xe8000), epsilon 1e-5.");
  // The append form carries only a window, epsilon and the metadata flag; the row shards it runs
  // over come in as a separate argument.
  RecordClass<AppendAffineLayerNormConfig>(module, "AppendLayerNormConfig",
                                           "An affine FP16 layer norm appended over row shards.")
      .field("data_base", &AppendAffineLayerNormConfig::data_base, "")
      .field("data_limit", &AppendAffineLayerNormConfig::data_limit, "")
      .field("epsilon_bits", &AppendAffineLayerNormConfig::epsilon_bits, "")
      .field("retain_profile_metadata", &AppendAffineLayerNormConfig::retain_profile_metadata, "")
      .cls()
      .def_static("default", &AppendAffineLayerNormConfig::k318_default,
                  "The data window [0xa0000, 0xe8000) and epsilon 1e-5.");

  using Plan = PlanHandle<AffineLayerNormPlan>;
  // The affine list holds two entries, the scale row and then the shift row.
  py::class_<Plan>(module, "LayerNormPlan", "A planned layer norm.")
      .def_property_readonly("schedule", [](const Plan& plan) { return plan.schedule; })
      .def_property_readonly("input", [](const Plan& plan) { return plan.list(&AffineLayerNormPlan::input); })
      .def_property_readonly(
          "affine", [](const Plan& plan) { return plan.list(&AffineLayerNormPlan::affine); },
          "the scale row, then the shift row")
      .def_property_readonly("output", [](const Plan& plan) { return plan.list(&AffineLayerNormPlan::output); });
  using Appended = Shared<AppendedAffineLayerNorm>;
  py::class_<Appended>(module, "AppendedLayerNorm", "A layer norm appended to a schedule.")
      .def_property_readonly("affine", [](const Appended& self) { return self.list(&AppendedAffineLayerNorm::affine); })
      .def_property_readonly("output",
                             [](const Appended& self) { return self.list(&AppendedAffineLayerNorm::output); });

  // epsilon_bits is the float's bit pattern as uint32. For epsilon 1e-5, single-precision 1e-5 x
  // 2^30 is about 10737.4, so the kernel value is 10737.
  module.def(
      "layer_norm_epsilon_q30",
      [](const py::object& bits) { return layer_norm_epsilon_q30(convert<std::uint32_t>(bits, "epsilon_bits")); },
      py::arg("epsilon_bits"), "Epsilon as the kernel takes it: round(epsilon x 2^30) in single precision.");
  module.def(
      "plan_affine_layer_norm_f16",
      [](const py::object& config_object) {
        const auto config = convert<AffineLayerNormConfig>(config_object, "config");
        // The plan is unwrapped and wrapped in a handle while the GIL is released; only the
        // converted configuration is read.
        return without_gil([&] { return Plan::from(unwrap(plan_affine_layer_norm_f16(config))); });
      },
      py::arg("config"), "Plans the layer norm; raises the messages of layer_norm.hpp.");
  module.def(
      "append_affine_layer_norm_f16",
      [](ScheduleHandle& schedule, const py::object& input_object, const py::object& config_object,
         const py::object& arenas_object, const py::object& memory_object) {
        const auto input = records_argument<RowShardPlacement>(input_object, "input");
        const auto config = convert<AppendAffineLayerNormConfig>(config_object, "config");
        std::optional<std::vector<MemoryArena>> arenas;
        // The error label is affine_arenas, the Python keyword, not the C++ parameter name.
        if (!arenas_object.is_none()) arenas = convert<std::vector<MemoryArena>>(arenas_object, "affine_arenas");
        std::optional<MemoryPolicy> memory;
        if (!memory_object.is_none()) memory = convert<MemoryPolicy>(memory_object, "memory");
        return without_gil(
            [&](Schedule& target) {
              // Uses the same precedence as the GEMM append: memory first, then affine_arenas,
              // then the configuration's window.
              auto appended =
                  memory   ? append_affine_layer_norm_f16_with_memory_policy(target, input.items, config, *memory)
                  : arenas ? append_affine_layer_norm_f16_in_arenas(target, input.items, config, *arenas)
                           : append_affine_layer_norm_f16(target, input.items, config);
              return Appended{std::make_shared<const AppendedAffineLayerNorm>(unwrap(std::move(appended)))};
            },
            Editing{schedule});
      },
      py::arg("schedule"), py::arg("input"), py::arg("config"), py::kw_only(), py::arg("affine_arenas") = py::none(),
      py::arg("memory") = py::none(),
      "Appends a layer norm over row shards the schedule holds; the affine pair goes to `memory`'s resident "
      "arenas, or to `affine_arenas`, or to the configuration's window.");
}

void bind_mlp(py::module_& module) {
  // layers is documented as at least 1, and each layer is one blocked GEMM with GeLU between
  // consecutive ones.
  RecordClass<BlockedMlpConfig>(module, "MlpConfig", "A stack of blocked GEMMs with GeLU between them.")
      .field("batch", &BlockedMlpConfig::batch, "rows of the activation")
      .field("width", &BlockedMlpConfig::width, "hidden width")
      .field("layers", &BlockedMlpConfig::layers, "at least 1")
      .field("block_dimension", &BlockedMlpConfig::block_dimension, "")
      .field("inner_block_dimension", &BlockedMlpConfig::inner_block_dimension, "")
      .field("row_block_dimension", &BlockedMlpConfig::row_block_dimension, "")
      .field("tile_count", &BlockedMlpConfig::tile_count, "")
      .field("data_base", &BlockedMlpConfig::data_base, "")
      .field("data_limit", &BlockedMlpConfig::data_limit, "")
      .field("data_type", &BlockedMlpConfig::data_type, "")
      .field("retain_profile_metadata", &BlockedMlpConfig::retain_profile_metadata, "")
      .cls()
      .def_static("default", &BlockedMlpConfig::k318_default, "The realistic k318 MLP of the C++ library.");

  using Plan = PlanHandle<BlockedMlpPlan>;
  py::class_<Plan>(module, "MlpPlan", "A planned MLP.")
      .def_property_readonly("schedule", [](const Plan& plan) { return plan.schedule; })
      .def_property_readonly("input", [](const Plan& plan) { return plan.list(&BlockedMlpPlan::input); })
      .def_property_readonly("output", [](const Plan& plan) { return plan.list(&BlockedMlpPlan::output); })
      .def_property_readonly(
          "weights",
          [](const Plan& plan) {
            // Builds one entry per layer, each a View of that layer's weight blocks that shares
            // plan.rest. The views read the plan's storage in place.
            py::list layers;
            for (const auto& layer : plan.rest->weights) layers.append(View<BlockPlacement>{plan.rest, layer});
            return layers;
          },
          "per layer, its weight blocks");
  module.def(
      "plan_blocked_mlp",
      [](const py::object& config_object) {
        const auto config = convert<BlockedMlpConfig>(config_object, "config");
        // Planning runs on the converted configuration, and failures come through unwrap as for
        // the GEMM planner.
        return without_gil([&] { return Plan::from(unwrap(plan_blocked_mlp(config))); });
      },
      py::arg("config"), "Plans the MLP; raises the messages of mlp.hpp and of the GEMM planner.");
}

void bind_attention(py::module_& module) {
  // Zero has a meaning in three fields: query_sequence_length 0 means sequence_length, and 0 block
  // rows are chosen automatically.
  RecordClass<FlashAttentionConfig>(module, "AttentionConfig", "Flash attention over batches and heads.")
      .field("batch_size", &FlashAttentionConfig::batch_size, "")
      .field("query_sequence_length", &FlashAttentionConfig::query_sequence_length,
             "query rows per (batch, head); 0 for sequence_length")
      .field("sequence_length", &FlashAttentionConfig::sequence_length, "key/value rows per (batch, head)")
      .field("hidden_size", &FlashAttentionConfig::hidden_size, "a multiple of attention_heads")
      .field("attention_heads", &FlashAttentionConfig::attention_heads, "")
      .field("query_block_rows", &FlashAttentionConfig::query_block_rows, "0 chooses automatically")
      .field("key_block_rows", &FlashAttentionConfig::key_block_rows, "0 chooses automatically")
      .field("tile_count", &FlashAttentionConfig::tile_count, "")
      .field("data_base", &FlashAttentionConfig::data_base, "8-byte aligned")
      .field("data_limit", &FlashAttentionConfig::data_limit, "")
      .field("retain_profile_metadata", &FlashAttentionConfig::retain_profile_metadata, "")
      .cls()
      .def_static("default", &FlashAttentionConfig::k318_default, "The realistic k318 attention of the C++ library.")
      .def(
          "validate", [](const FlashAttentionConfig& config) { unwrap(validate(config)); },
          "Raises GraphError \"flash attention requires non-zero dimensions, integral heads, and aligned memory\".");

  using Plan = PlanHandle<FlashAttentionPlan>;
  // The size properties read plan.rest directly and return plain values rather than views.
  py::class_<Plan>(module, "AttentionPlan", "Planned attention: tasks, key/value blocks and the sizes used.")
      .def_property_readonly(
          "schedule", [](const Plan& plan) { return plan.schedule; },
          "empty after the plan was appended to another schedule")
      .def_property_readonly("tasks", [](const Plan& plan) { return plan.list(&FlashAttentionPlan::tasks); })
      .def_property_readonly("key_values", [](const Plan& plan) { return plan.list(&FlashAttentionPlan::key_values); })
      .def_property_readonly("head_dimension", [](const Plan& plan) { return plan.rest->head_dimension; })
      .def_property_readonly("padded_head_dimension", [](const Plan& plan) { return plan.rest->padded_head_dimension; })
      .def_property_readonly("query_block_rows", [](const Plan& plan) { return plan.rest->query_block_rows; })
      .def_property_readonly("key_block_rows", [](const Plan& plan) { return plan.rest->key_block_rows; })
      .def_property_readonly("key_block_columns", [](const Plan& plan) { return plan.rest->key_block_columns; });

  module.def(
      "plan_flash_attention",
      [](const py::object& config_object) {
        const auto config = convert<FlashAttentionConfig>(config_object, "config");
        // Follows the same pattern as the other planners: convert, then plan and wrap with the GIL
        // released.
        return without_gil([&] { return Plan::from(unwrap(plan_flash_attention(config))); });
      },
      py::arg("config"), "Plans attention; raises the messages of attention.hpp.");
  module.def(
      "balanced_partition",
      [](const py::object& total, const py::object& parts, const py::object& index) {
        // All three values are converted to uint16, so each must be in 0..65535. Per the
        // docstring, total 10 with parts 3 gives blocks of 4, 3 and 3 rows, index 0 being the
        // 4-row block.
        return balanced_partition(convert<std::uint16_t>(total, "total"), convert<std::uint16_t>(parts, "parts"),
                                  convert<std::uint16_t>(index, "index"));
      },
      py::arg("total"), py::arg("parts"), py::arg("index"),
      "Block `index` of `total` rows cut into `parts` blocks differing by at most one row, longer ones first.");
  module.def(
      "select_key_block_rows",
      [](const py::object& length, const py::object& maximum) {
        // Both values are converted to uint16 under the names sequence_length and maximum_rows.
        return select_key_block_rows(convert<std::uint16_t>(length, "sequence_length"),
                                     convert<std::uint16_t>(maximum, "maximum_rows"));
      },
      py::arg("sequence_length"), py::arg("maximum_rows"), "The automatic key block height.");
  module.def(
      "append_flash_attention_from_a16_qkv",
      [](ScheduleHandle& schedule, const py::object& query_object, const py::object& key_object,
         const py::object& value_object, const py::object& config_object) {
        // Query, key and value shard lists are converted separately, each labelled by its keyword.
        const auto query = records_argument<RowShardPlacement>(query_object, "query");
        const auto key = records_argument<RowShardPlacement>(key_object, "key");
        const auto value = records_argument<RowShardPlacement>(value_object, "value");
        const auto config = convert<FlashAttentionConfig>(config_object, "config");
        return without_gil(
            [&](Schedule& target) {
              // The appended plan is wrapped in a PlanHandle like a freshly planned one; per the
              // docstring, its own schedule is left empty.
              return Plan::from(
                  unwrap(append_flash_attention_from_a16_qkv(target, query.items, key.items, value.items, config)));
            },
            Editing{schedule});
      },
      py::arg("schedule"), py::arg("query"), py::arg("key"), py::arg("value"), py::arg("config"),
      "Plans attention for one batch of row-sharded query, key and value and appends it after its pack phases. "
      "Returns the plan with final tensor ids and addresses (its own schedule left empty).");
  module.def(
      "append_flash_attention_to_a16_row_shards",
      [](ScheduleHandle& schedule, const Plan& plan, const py::object& base, const py::object& limit,
         const py::object& retain) {
        // The plan argument is taken as an AttentionPlan handle directly and is not converted;
        // only the window and flag are.
        const auto data_base = convert<std::uint32_t>(base, "data_base");
        const auto data_limit = convert<std::uint32_t>(limit, "data_limit");
        const AppendOptions options = append_options(retain);
        // assemble() builds a whole FlashAttentionPlan from the handle while the GIL is still
        // held. The released section then reads only `whole`.
        const FlashAttentionPlan whole = plan.assemble();
        return without_gil(
            [&](Schedule& target) {
              return unwrap(append_flash_attention_to_a16_row_shards(target, whole, data_base, data_limit, options));
            },
            Editing{schedule});
      },
      py::arg("schedule"), py::arg("plan"), py::arg("data_base"), py::arg("data_limit"), py::kw_only(),
      py::arg("retain_profile_metadata") = false,
      "Gathers every query block's heads into one new A16 row shard per block; returns the shards in row order.");
}

}  // namespace

// Types used as fields or arguments by later bindings are registered first: GemmDataType before
// GemmConfig, the placements before the plans that list them, and MemoryPolicy before the appends
// that take it.
void bind_planners(py::module_& module) {
  bind_data_type(module);
  bind_placements(module);
  bind_memory_policy(module);
  bind_gemm(module);
  bind_rowwise(module);
  bind_layer_norm(module);
  bind_mlp(module);
  bind_attention(module);
}

}  // namespace vek::python
