// Planned encoders run on the simulator: the residual stream after the run against the encoder's
// mathematics on the host, and every read finding the live data of the tensor it names.
#include "encoder_simulation.hpp"

#include <gtest/gtest.h>

#include "schedule_checks.hpp"
#include "vek/exchange.hpp"

namespace vek::driver {
namespace {

TEST(EncoderSimulation, ComputesWhatTheHostComputes) {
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
    const model::EncoderConfig config{.layers = test.layers,
                                      .sequence = 48,
                                      .hidden = 128,
                                      .heads = 2,
                                      .feed_forward = 256,
                                      .attention_weights = test.attention,
                                      .feed_forward_weights = test.feed_forward,
                                      .row_block = 12,
                                      .tile_count = 64,
                                      .repeat_first_layer = test.repeat};
    auto encoder = model::assemble_encoder(config);
    ASSERT_TRUE(encoder.has_value()) << model::to_string(encoder.error());
    EXPECT_TRUE(compiler::testing::IsWellFormed(encoder->schedule));
    const SimulationWorkload workload = encoder_workload(*encoder, config);
    sim::Machine machine(encoder->schedule.tile_count);
    ASSERT_TRUE(workload.load(machine).has_value());
    auto report = sim::simulate(machine, encoder->schedule, exchange::Topology::k318());
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_TRUE(report->data_flow.empty()) << *report;
    auto comparison = workload.compare(machine);
    ASSERT_TRUE(comparison.has_value()) << comparison.error();
    // FP16 activations rounded at every step, FP8 weights as loaded: a few hundredths at most.
    EXPECT_LE(comparison->max_abs_error, 0.05);
  }
}

}  // namespace
}  // namespace vek::driver
