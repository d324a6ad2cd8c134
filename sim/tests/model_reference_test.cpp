// Planned encoders run on the simulator: the residual stream after the run against the encoder's
// mathematics on the host, and every read finding the live data of the tensor it names.
#include "vek/sim/model_reference.hpp"

#include <gtest/gtest.h>

#include "schedule_checks.hpp"
#include "vek/exchange.hpp"
#include "vek/sim.hpp"

namespace vek::sim {
namespace {

model::ModelConfig small_config(std::uint16_t layers, model::WeightType attention, model::WeightType feed_forward,
                                bool repeat) {
  return {.layers = layers,
          .sequence = 48,
          .hidden = 128,
          .heads = 2,
          .feed_forward = 256,
          .attention_weights = attention,
          .feed_forward_weights = feed_forward,
          .row_block = 12,
          .tile_count = 64,
          .repeat_first_layer = repeat};
}

TEST(ModelReference, ComputesWhatTheSimulatorComputes) {
  struct Case {
    const char* name;
    std::uint16_t layers;
    model::WeightType attention;
    model::WeightType feed_forward;
    bool repeat;
  };
  const Case cases[] = {
      {"one layer, FP16 weights", 1, model::WeightType::F16, model::WeightType::F16, true},
      {"one layer, FP8 weights", 1, model::WeightType::F8, model::WeightType::F8, true},
      {"two layers repeated", 2, model::WeightType::F16, model::WeightType::F8, true},
      {"two layers planned apart", 2, model::WeightType::F16, model::WeightType::F8, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const model::ModelConfig config = small_config(test.layers, test.attention, test.feed_forward, test.repeat);
    auto encoder = model::assemble_encoder(config);
    ASSERT_TRUE(encoder.has_value()) << model::to_string(encoder.error());
    EXPECT_TRUE(compiler::testing::IsWellFormed(encoder->schedule));
    const EncoderValues values = encoder_values(config, encoder->layers.size());
    Machine machine(encoder->schedule.tile_count);
    ASSERT_TRUE(load_encoder_values(machine, *encoder, values, config).has_value());
    auto report = simulate(machine, encoder->schedule, exchange::Topology::k318());
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_TRUE(report->data_flow.empty()) << *report;
    auto result = read_row_shards(machine, encoder->residual, config.sequence, config.hidden, ElementFormat::F16);
    ASSERT_TRUE(result.has_value()) << result.error();
    const Comparison comparison = compare_values(result->values, host_encoder(values, config));
    EXPECT_EQ(comparison.elements, std::size_t{config.sequence} * config.hidden);
    // FP16 activations rounded at every step, FP8 weights as loaded: a few hundredths at most.
    EXPECT_LE(comparison.max_abs_error, 0.05) << comparison;
  }
}

TEST(ModelReference, RefusesValuesOfTooFewLayers) {
  const model::ModelConfig config = small_config(2, model::WeightType::F16, model::WeightType::F16, true);
  auto encoder = model::assemble_encoder(config);
  ASSERT_TRUE(encoder.has_value()) << model::to_string(encoder.error());
  Machine machine(encoder->schedule.tile_count);
  auto loaded = load_encoder_values(machine, *encoder, encoder_values(config, 1), config);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "the encoder has 2 layers but the values only 1");
}

// The values are the same for the same configuration, and each layer's differ from the others'.
TEST(ModelReference, ValuesAreDeterministicPerLayer) {
  const model::ModelConfig config = small_config(2, model::WeightType::F8, model::WeightType::F16, true);
  const EncoderValues values = encoder_values(config, 2);
  EXPECT_EQ(values, encoder_values(config, 2));
  ASSERT_EQ(values.layers.size(), 2u);
  EXPECT_NE(values.layers[0].query.weights, values.layers[1].query.weights);
  EXPECT_EQ(values.input.rows, config.sequence);
  EXPECT_EQ(values.layers[0].up.weights.columns, config.feed_forward);
  // FP8 attention weights are loaded as stored: rounding them to FP8 again changes nothing.
  for (float weight : values.layers[0].query.weights.values) ASSERT_EQ(round_to(ElementFormat::F8, weight), weight);
}

}  // namespace
}  // namespace vek::sim
