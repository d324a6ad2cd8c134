// Bindings of the row-shard and block conversions and of the model library: encoder
// configurations with their presets, `assemble_encoder` and what it returns.
#include <memory>
#include <optional>
#include <vector>

#include "bindings.hpp"
#include "vek/model.hpp"

namespace vek::python {
namespace {

using namespace compiler;

// Registers the two conversions between A16 row shards and 64-column A16 blocks on the module it
// is given. Both take a vek.Schedule and change it through Editing.
void bind_row_shard_blocks(py::module_& module) {
  module.def(
      "view_row_shards_as_a16_blocks",
      [](ScheduleHandle& schedule, const py::object& shards_object) {
        // The shard records are converted from Python before without_gil runs, so the lambda below
        // works only on C++ values. The label "shards" matches the keyword name.
        const auto shards = records_argument<RowShardPlacement>(shards_object, "shards");
        // The lambda gets the Schedule that Editing{schedule} hands it. Its unwrapped result is
        // what the Python call returns.
        return without_gil(
            [&](Schedule& target) { return unwrap(view_row_shards_as_a16_blocks(target, shards.items)); },
            Editing{schedule});
      },
      py::arg("schedule"), py::arg("shards"),
      "Describes A16 row shards as 64-column A16 blocks without moving anything: column block c of shard i is "
      "the block (i, c) inside the shard, a view live from the schedule's current phase count to the end.");
  // data_base and data_limit default to None because a caller who passes `memory` does not need to
  // give a window.
  module.def(
      "append_c16_blocks_to_a16_row_shards",
      [](ScheduleHandle& schedule, const py::object& blocks_object, const py::object& base, const py::object& limit,
         const py::object& memory_object, const py::object& end_inputs, const py::object& retain) {
        const auto blocks = records_argument<BlockPlacement>(blocks_object, "blocks");
        // Designated initializers must follow the declaration order of BlocksToRowShardsOptions'
        // members. Reordering these two lines without also reordering the struct fails to compile.
        const BlocksToRowShardsOptions options{
            .end_inputs = convert<bool>(end_inputs, "end_inputs"),
            .retain_profile_metadata = convert<bool>(retain, "retain_profile_metadata")};
        // `memory` decides which window is used. When it is present it wins, and the two window
        // arguments are neither read nor converted, so None is accepted for them. When it is
        // absent, both are converted.
        std::optional<MemoryPolicy> memory;
        if (!memory_object.is_none()) memory = convert<MemoryPolicy>(memory_object, "memory");
        // With memory=None, data_base=0xa0000 and data_limit=0xe8000, both are converted to uint32
        // and the windowed call is taken. With a MemoryPolicy, both stay 0 and are never passed
        // on.
        const std::uint32_t data_base = memory ? 0 : convert<std::uint32_t>(base, "data_base");
        const std::uint32_t data_limit = memory ? 0 : convert<std::uint32_t>(limit, "data_limit");
        return without_gil(
            [&](Schedule& target) {
              // Picks the memory-policy overload or the windowed one, depending only on whether
              // `memory` holds a value.
              return unwrap(
                  memory
                      ? append_c16_blocks_to_a16_row_shards_with_memory_policy(target, blocks.items, *memory, options)
                      : append_c16_blocks_to_a16_row_shards(target, blocks.items, data_base, data_limit, options));
            },
            Editing{schedule});
      },
      py::arg("schedule"), py::arg("blocks"), py::arg("data_base") = py::none(), py::arg("data_limit") = py::none(),
      py::kw_only(), py::arg("memory") = py::none(), py::arg("end_inputs") = false,
      py::arg("retain_profile_metadata") = false,
      "Brings the 64-column C16 blocks of one FP16 matrix back into A16 row shards, shard i on tile i, in "
      "[data_base, data_limit) or the transient arenas of `memory`. Returns the shards in row order.");
}

// Builds a new Python list on every call, one element per placement in vector order; an empty
// vector gives an empty list. The properties below use it, so each read returns a fresh list, and
// appending to that list does not change the record.
py::list block_list(const std::vector<BlockPlacement>& blocks) {
  py::list items;
  for (const BlockPlacement& block : blocks) items.append(py::cast(block));
  return items;
}

// Does the same for row shards, giving the attention_norm and feed_forward_norm properties their
// lists.
py::list shard_list(const std::vector<RowShardPlacement>& shards) {
  py::list items;
  for (const RowShardPlacement& shard : shards) items.append(py::cast(shard));
  return items;
}

void bind_encoder(py::module_& module) {
  using model::ModelConfig;
  using model::WeightType;
  py::enum_<WeightType>(module, "WeightType", "How a GEMM's weights are stored.")
      .value("F16", WeightType::F16)
      .value("F8", WeightType::F8);

  // .cls() hands back the class object, so the static presets can be attached after the fields.
  RecordClass<ModelConfig>(module, "ModelConfig", "A transformer encoder of stacked layers.")
      .field("layers", &ModelConfig::layers, "")
      .field("sequence", &ModelConfig::sequence, "tokens: rows of every activation")
      .field("hidden", &ModelConfig::hidden, "model width; a multiple of 64 and of heads")
      .field("heads", &ModelConfig::heads, "attention heads; hidden / heads must be even")
      .field("feed_forward", &ModelConfig::feed_forward, "inner width of the feed-forward block")
      .field("attention_weights", &ModelConfig::attention_weights, "query, key, value and output projections")
      .field("feed_forward_weights", &ModelConfig::feed_forward_weights, "up and down GEMMs")
      .field("row_block", &ModelConfig::row_block, "largest row-shard height")
      .field("tile_count", &ModelConfig::tile_count, "")
      .field("data_base", &ModelConfig::data_base, "")
      .field("data_limit", &ModelConfig::data_limit, "")
      .field("epsilon_bits", &ModelConfig::epsilon_bits, "layer norm epsilon, IEEE-754 single bits")
      .field("check_each_step", &ModelConfig::check_each_step, "")
      .field("retain_profile_metadata", &ModelConfig::retain_profile_metadata, "")
      .field("repeat_first_layer", &ModelConfig::repeat_first_layer, "later layers repeat the first")
      .cls()
      .def_static("bert_base", &ModelConfig::bert_base, "12 layers of width 768, 12 heads, FP16 weights.")
      .def_static("bert_large", &ModelConfig::bert_large, "24 layers of width 1024, 16 heads, FP8 weights.");
  // The class's name before it was told apart from the reference encoder's `vek.EncoderConfig`.
  module.attr("EncoderConfig") = module.attr("ModelConfig");

  // weights and bias are read-only properties that rebuild a list at each access rather than
  // stored lists.
  py::class_<model::LinearWeights>(module, "LinearWeights", "A GEMM's resident weight and bias blocks.")
      .def_property_readonly("weights", [](const model::LinearWeights& self) { return block_list(self.weights); })
      .def_property_readonly("bias", [](const model::LinearWeights& self) { return block_list(self.bias); });

  py::class_<model::EncoderLayer>(module, "EncoderLayer", "What the host loads for one layer, and its phases.")
      .def_property_readonly("attention_norm",
                             [](const model::EncoderLayer& self) { return shard_list(self.attention_norm); })
      .def_readonly("query", &model::EncoderLayer::query)
      .def_readonly("key", &model::EncoderLayer::key)
      .def_readonly("value", &model::EncoderLayer::value)
      .def_readonly("output_projection", &model::EncoderLayer::output_projection)
      .def_property_readonly("feed_forward_norm",
                             [](const model::EncoderLayer& self) { return shard_list(self.feed_forward_norm); })
      .def_readonly("up", &model::EncoderLayer::up)
      .def_readonly("down", &model::EncoderLayer::down)
      .def_readonly("first_phase", &model::EncoderLayer::first_phase)
      .def_readonly("end_phase", &model::EncoderLayer::end_phase)
      .def_readonly("planning_ms", &model::EncoderLayer::planning_ms);

  using Encoder = PlanHandle<model::Encoder>;
  py::class_<Encoder>(module, "Encoder", "A planned encoder: its schedule, residual stream and layers.")
      .def_property_readonly("schedule", [](const Encoder& encoder) { return encoder.schedule; })
      .def_property_readonly(
          "residual", [](const Encoder& encoder) { return encoder.list(&model::Encoder::residual); },
          "the row shards holding the model's input before the run and its output after it")
      .def_property_readonly(
          "layers",
          [](py::object self) {
            // self is taken as a py::object rather than a reference, so it can be named as the
            // parent of each returned layer.
            const Encoder& encoder = self.cast<const Encoder&>();
            py::list layers;
            for (const model::EncoderLayer& layer : encoder.rest->layers) {
              // reference_internal returns each layer as a reference into encoder.rest->layers
              // instead of a copy, and ties it to self. A layer object therefore keeps its Encoder
              // alive for as long as it exists.
              layers.append(py::cast(&layer, py::return_value_policy::reference_internal, self));
            }
            return layers;
          },
          "one record per layer");

  module.def(
      "check_encoder_config",
      [](const py::object& config_object) {
        // The checked result is discarded after unwrap, so a valid configuration returns None.
        unwrap(model::check_encoder_config(convert<ModelConfig>(config_object, "config")));
      },
      py::arg("config"),
      "Raises the error the encoder would fail with before planning: a bad field, or MemoryError when the "
      "resident data of all layers cannot fit the tiles' data windows (with both figures and the layers that fit).");
  module.def(
      "assemble_encoder",
      [](const py::object& config_object) {
        // The configuration is converted under the label "config" before without_gil runs.
        // Planning therefore touches only the C++ copy.
        const auto config = convert<ModelConfig>(config_object, "config");
        // No Editing argument is given, so no existing schedule is changed. The result is tested
        // directly, and on failure only the failing step's inner error is thrown, without the
        // step.
        auto encoder = without_gil([&] { return model::assemble_encoder(config); });
        // The failing step's error; `str()` is its display text (the step is not part of it).
        if (!encoder) throw CompileFailure{std::move(encoder.error().error)};
        // Encoder::from takes the planned result by move. The Python Encoder then exposes its
        // schedule, residual stream and layers.
        return Encoder::from(std::move(*encoder));
      },
      py::arg("config"),
      "Plans the encoder: the residual stream, then every layer. Raises the error of the first step that fails.");
}

}  // namespace

// The row-shard conversions land on the top-level module; the encoder bindings go on the new
// `vek.model` submodule.
void bind_model(py::module_& module) {
  bind_row_shard_blocks(module);
  // The model library lives in `vek.model`, as in C++: `vek.model.ModelConfig` configures a
  // model, `vek.EncoderConfig` the reference encoder of the graph path.
  py::module_ model = module.def_submodule("model", "Whole transformer models planned into one schedule.");
  bind_encoder(model);
}

}  // namespace vek::python
