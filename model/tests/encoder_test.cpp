/*
 * Tests that `assemble_encoder` turns a `ModelConfig` into a schedule, and that
 * `check_encoder_config` and `encoder_footprint` reject or size configurations. The checks cover
 * per-step growth, residual placement, FP8 widening arguments, stacked layers, config errors and
 * how many layers fit. `small` gives the base configuration that each test edits.
 * `growth_of_layer` turns the steps' running counters into per-step increments. `phase_shape` and
 * `kernels_of` flatten phases into strings, so that layers can be compared phase by phase.
 */
#include "vek/model/encoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/sram_usage.hpp"

namespace vek::model {
namespace {

using compiler::testing::IsWellFormed;
using compiler::testing::LowersOnK318;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// 48 tokens of width 128 in four 12-row shards, two heads, FP8 feed-forward weights, 64 tiles;
// every step checked as it is appended.
ModelConfig small(std::uint16_t layers) {
  // Two heads cut the width of 128 into heads of 64, and 48 tokens in rows of 12 give the four
  // shards that the residual checks expect.
  return ModelConfig{.layers = layers,
                     .sequence = 48,
                     .hidden = 128,
                     .heads = 2,
                     .feed_forward = 256,
                     .attention_weights = WeightType::F16,
                     .feed_forward_weights = WeightType::F8,
                     .row_block = 12,
                     .tile_count = 64,
                     .check_each_step = true};
}

// What one step of a layer adds: phases and allocations.
struct StepGrowth {
  EncoderStepKind kind;
  // Both counts are increments: the difference between this step's running counters and those of
  // the step before it.
  std::size_t phases;
  std::size_t allocations;
  // The defaulted equality and the printer below let `EXPECT_EQ` compare whole vectors and print a
  // mismatch as, for example, "Query +12 phases +119 allocations".
  friend bool operator==(const StepGrowth&, const StepGrowth&) = default;
};

std::ostream& operator<<(std::ostream& out, const StepGrowth& step) {
  return out << step_name(step.kind) << " +" << step.phases << " phases +" << step.allocations << " allocations";
}

// The growth of every step of `layer` (1-based).
std::vector<StepGrowth> growth_of_layer(const Encoder& encoder, std::size_t layer) {
  std::vector<StepGrowth> growth;
  // The loop starts at 1 because each step is measured against the previous one, so `steps[0]`
  // serves only as a baseline and is never reported.
  for (std::size_t index = 1; index < encoder.steps.size(); ++index) {
    const EncoderStep& step = encoder.steps[index];
    const EncoderStep& before = encoder.steps[index - 1];
    // A layer's first step is differenced against the last step of the layer before it, so nothing
    // is lost at layer boundaries.
    if (step.layer != layer) continue;
    growth.push_back({step.kind, step.phases - before.phases, step.allocations - before.allocations});
  }
  return growth;
}

// What a phase does, without naming tensors: transfers by tiles and size, commands by tile,
// kernel and arguments.
std::vector<std::string> phase_shape(const compiler::Phase& phase) {
  std::vector<std::string> shape;
  // An exchange becomes one "source>destination:bytes" entry per transfer; any other phase is read
  // as compute.
  if (const auto* exchange = phase.exchange()) {
    for (const compiler::Transfer& transfer : exchange->transfers) {
      shape.push_back(std::to_string(transfer.source_tile) + ">" + std::to_string(transfer.destination_tile) + ":" +
                      std::to_string(transfer.bytes));
    }
    return shape;
  }
  // A command on tile 3 with arguments 16 and 0 gives "3:<operation>,16,0".
  for (const compiler::KernelCommand& command : phase.compute()->commands) {
    std::string text = std::to_string(command.tile) + ":" + command.specialization->operation;
    for (const std::uint32_t argument : command.arguments) text += "," + std::to_string(argument);
    shape.push_back(text);
  }
  return shape;
}

// Only the kernels of a compute phase; an exchange is "exchange". Layers planned apart agree on
// these, while which blocks must move depends on where each layer's GEMMs put their weights.
std::vector<std::string> kernels_of(const compiler::Phase& phase) {
  // Collapsing an exchange to one entry ignores its transfers, which differ between layers planned
  // apart.
  if (phase.exchange() != nullptr) return {"exchange"};
  std::vector<std::string> kernels;
  for (const compiler::KernelCommand& command : phase.compute()->commands) {
    kernels.push_back(command.specialization->operation);
  }
  return kernels;
}

TEST(Encoder, OneLayerRunsEveryStepAndLeavesItsResultInTheResidualStream) {
  auto encoder = assemble_encoder(small(1));

  ASSERT_THAT(encoder, Succeeds());
  using enum EncoderStepKind;
  // The phase increments sum to 118 and the allocation increments to 1035.
  const std::vector<StepGrowth> expected = {{AttentionNorm, 2, 12},
                                            {Query, 12, 119},
                                            {Key, 12, 120},
                                            {Value, 12, 120},
                                            {Attention, 27, 140},
                                            {Gather, 2, 16},
                                            {OutputProjection, 12, 120},
                                            {AttentionResidual, 2, 0},
                                            {FeedForwardNorm, 2, 12},
                                            {UpGemm, 12, 198},
                                            {Gelu, 1, 16},
                                            {DownGemm, 20, 162},
                                            {FeedForwardResidual, 2, 0}};
  EXPECT_EQ(growth_of_layer(*encoder, 1), expected);
  const compiler::Schedule& schedule = encoder->schedule;
  // 118 is exactly the sum of the layer's phase increments. 1039 is four more than the allocation
  // sum: the four allocations before the first step, which the loop below treats as the residual
  // shards.
  EXPECT_EQ(schedule.phases.size(), 118u);
  EXPECT_EQ(schedule.allocations.size(), 1039u);
  EXPECT_EQ(compiler::sram_usage(schedule).peak.bytes, 28416u);
  // The residual stream is where the input was: shard i on tile i, live to the end.
  ASSERT_EQ(encoder->residual.size(), 4u);
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(encoder->residual[i].tile, i);
    EXPECT_EQ(encoder->residual[i].rows, 12u);
    EXPECT_EQ(schedule.allocations[i].live_until, compiler::LIVE_TO_END);
  }
  const EncoderLayer& layer = encoder->layers.front();
  EXPECT_EQ(layer.query.weights.size(), 4u);  // 2 × 2 blocks of 64 × 64
  // An up projection of 128 × 256 in 64 × 64 blocks gives 2 × 4 = 8 blocks.
  EXPECT_EQ(layer.up.weights.size(), 8u);
  // The down projection's output width of 128 gives two 64-wide bias blocks, and the norm of width
  // 128 likewise has two.
  EXPECT_EQ(layer.down.bias.size(), 2u);
  EXPECT_EQ(layer.attention_norm.size(), 2u);
  // With a single layer, the layer ends where the schedule ends.
  EXPECT_EQ(layer.end_phase, 118u);
  EXPECT_TRUE(IsWellFormed(schedule));
  EXPECT_TRUE(LowersOnK318(schedule));
}

TEST(Encoder, FP8WeightBlocksStartWithScaleZeroWhichTheMetadataNames) {
  // The scale argument must be 0 in both modes; only the presence of the metadata map's entry
  // depends on `retain_profile_metadata`.
  for (const bool retain : {false, true}) {
    SCOPED_TRACE(retain ? "metadata kept" : "no metadata");
    ModelConfig config = small(1);
    config.retain_profile_metadata = retain;
    auto encoder = assemble_encoder(config);
    ASSERT_THAT(encoder, Succeeds());
    // The count is only bounded below, because one block can be widened in several waves.
    std::size_t widenings = 0;
    for (const compiler::Phase& phase : encoder->schedule.phases) {
      if (phase.compute() == nullptr) continue;
      for (const compiler::KernelCommand& command : phase.compute()->commands) {
        if (command.specialization->operation != "expand_f8_f143_to_f16") continue;
        ++widenings;
        ASSERT_EQ(command.arguments.size(), 2u);
        EXPECT_EQ(command.arguments[1], 0u);
        if (retain) {
          EXPECT_EQ(command.metadata->at("f143_scale"), "0");
        } else {
          EXPECT_TRUE(command.metadata->empty());
        }
      }
    }
    // The up and down projections: 8 and 8 blocks, each widened in every wave that needs it.
    EXPECT_GE(widenings, 16u);
  }
}

TEST(Encoder, StackedLayersRepeatTheFirstLayerWithWeightsOfTheirOwn) {
  // Repeated layers must match layer 1 tensor-for-tensor in shape; layers planned apart need only
  // agree on kernels.
  for (const bool repeat : {true, false}) {
    SCOPED_TRACE(repeat ? "repeated" : "planned apart");
    ModelConfig config = small(3);
    config.repeat_first_layer = repeat;
    auto encoder = assemble_encoder(config);

    ASSERT_THAT(encoder, Succeeds());
    ASSERT_EQ(encoder->layers.size(), 3u);
    const EncoderLayer& first = encoder->layers[0];
    const compiler::Schedule& schedule = encoder->schedule;
    for (std::size_t index = 1; index < 3; ++index) {
      SCOPED_TRACE(index);
      const EncoderLayer& later = encoder->layers[index];
      // Layers are contiguous: each one starts at the phase where the previous one ends.
      EXPECT_EQ(later.first_phase, encoder->layers[index - 1].end_phase);
      // Layer 1 starts at phase 0, so its `end_phase` is its length. At 118 phases per layer,
      // layer 2 spans [118, 236) and layer 3 spans [236, 354).
      ASSERT_EQ(later.end_phase - later.first_phase, first.end_phase);
      for (std::size_t offset = 0; offset < first.end_phase; ++offset) {
        const compiler::Phase& phase = schedule.phases[later.first_phase + offset];
        if (repeat) {
          // `ASSERT` returns from the whole test, so a mismatch here also skips the remaining
          // layers and the other mode.
          ASSERT_EQ(phase_shape(phase), phase_shape(schedule.phases[offset])) << "phase " << offset;
        } else {
          ASSERT_EQ(kernels_of(phase), kernels_of(schedule.phases[offset])) << "phase " << offset;
        }
      }
      // Weights of its own, on the first layer's tiles when repeated, elsewhere in their SRAM.
      const compiler::BlockPlacement& weight = later.up.weights.front();
      EXPECT_NE(weight.tensor, first.up.weights.front().tensor);
      if (repeat) {
        EXPECT_EQ(weight.tile, first.up.weights.front().tile);
        EXPECT_NE(weight.address, first.up.weights.front().address);
        // Repeated layers must also allocate exactly as many buffers as layer 1 did.
        EXPECT_EQ(later.end_allocation - later.first_allocation, first.end_allocation - first.first_allocation);
      }
    }
    // The residual stream carries the result of the last layer.
    EXPECT_EQ(encoder->steps.back().kind, EncoderStepKind::FeedForwardResidual);
    // Steps are numbered by layer from 1, so the last step must belong to layer 3.
    EXPECT_EQ(encoder->steps.back().layer, 3u);
    EXPECT_TRUE(IsWellFormed(schedule));
    EXPECT_TRUE(LowersOnK318(schedule));
  }
}

TEST(Encoder, RejectsEveryBadFieldBeforePlanning) {
  struct Case {
    const char* field;
    void (*edit)(ModelConfig&);
    const char* error;
  };
  // Each case changes one field of `small(1)`. For "short shards", 48 tokens at no more than 11
  // rows need ceil(48 / 11) = 5 shards. For "large shards", 1408 × 24 rows × 2 bytes = 67584. For
  // "tiles", 3 tiles are too few for 4 shards. For "window", 0xa0004 is not a multiple of 8.
  const Case cases[] = {
      {"layers", [](ModelConfig& c) { c.layers = 0; }, "invalid graph: encoder requires at least one layer"},
      {"sequence", [](ModelConfig& c) { c.sequence = 0; }, "invalid graph: encoder requires a non-zero sequence"},
      {"hidden", [](ModelConfig& c) { c.hidden = 100; },
       "invalid graph: encoder requires a hidden width that is a non-zero multiple of 64, not 100"},
      {"heads", [](ModelConfig& c) { c.heads = 3; },
       "invalid graph: encoder requires heads that cut the hidden width 128 into even head widths, not 3"},
      {"feed-forward", [](ModelConfig& c) { c.feed_forward = 0; },
       "invalid graph: encoder requires a feed-forward width that is a non-zero multiple of 64, not 0"},
      {"row block", [](ModelConfig& c) { c.row_block = 0; }, "invalid graph: encoder requires a non-zero row block"},
      {"short shards", [](ModelConfig& c) { c.row_block = 11; },
       "invalid graph: encoder requires a row block that leaves every row shard at least 12 rows: 48 tokens in 5 "
       "shards of at most 11 rows"},
      {"large shards", [](ModelConfig& c) { c.hidden = 1408, c.heads = 2, c.row_block = 24; },
       "invalid graph: encoder requires a row block that keeps every row shard within 32768 bytes, not 67584"},
      {"tiles", [](ModelConfig& c) { c.tile_count = 3; },
       "invalid graph: encoder needs 4 row shards but only 3 tiles are available"},
      {"window", [](ModelConfig& c) { c.data_base = 0xa0004; },
       "invalid graph: encoder requires an 8-byte aligned data window, not [0xa0004, 0xe8000)"},
      {"epsilon", [](ModelConfig& c) { c.epsilon_bits = std::bit_cast<std::uint32_t>(1e-12f); },
       "invalid graph: encoder requires an epsilon from 2^-30 up to 2^-10, not 1e-12"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.field);
    ModelConfig config = small(1);
    test.edit(config);
    EXPECT_THAT(check_encoder_config(config), FailsWith(test.error));
    // Assembly must refuse the same configuration with the identical message, so both entry points
    // share one validation.
    const auto encoder = assemble_encoder(config);
    ASSERT_FALSE(encoder.has_value());
    EXPECT_EQ(to_string(encoder.error()), test.error);
  }
}

// Code written against the former name still compiles (with a deprecation warning).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(std::is_same_v<EncoderConfig, ModelConfig>);
#pragma GCC diagnostic pop

TEST(Encoder, SaysHowFarAModelIsFromFittingTheTiles) {
  ModelConfig large = ModelConfig::bert_large();
  EXPECT_THAT(check_encoder_config(large), Succeeds());

  // Widening both weight types to F16 is what pushes the model's 24 layers past the tiles.
  large.attention_weights = large.feed_forward_weights = WeightType::F16;
  const EncoderFootprint footprint = encoder_footprint(large);
  EXPECT_EQ(footprint.weight_bytes_per_layer, 25'192'448u);  // 12 Mi FP16 weights, 9216 bias and 4096 norm values
  // 1472 × 0x60000 = 1472 × 393216 = 578813952, the byte count in the message below.
  EXPECT_EQ(footprint.offered_bytes, 1472u * 0x60000);  // [0x88000, 0xe8000) on every tile
  // 22 × 25192448 = 554233856 fits, while 23 × 25192448 = 579426304 already exceeds the offer.
  EXPECT_EQ(footprint.layers_that_fit, 22u);
  // The message's 605667328 is 24 × 25192448 = 604618752 plus 1048576 for the residual stream.
  EXPECT_THAT(check_encoder_config(large),
              FailsWith("SRAM allocation failed: encoder weights of 24 layers need 605667328 bytes with the residual "
                        "stream, but 1472 tiles offer 578813952 bytes in [0x88000, 0xe8000); at most 22 layers fit"));
  large.layers = 22;
  EXPECT_THAT(check_encoder_config(large), Succeeds());
}

}  // namespace
}  // namespace vek::model
