// Transformer encoder models planned into one schedule: layers stacked on a residual stream kept
// as row shards.
//
// The schedule starts holding only the FP16 input activation, the residual stream: ⌈sequence /
// row_block⌉ balanced row shards (the longer first), shard i on tile i, resident, filled by the
// host before the program runs. Every layer then appends, in program order:
//
//   attention norm        affine layer norm of the residual stream into new shards
//   query/key/value       for each: the A16 view of the normalised shards, an appended GEMM
//                         hidden -> hidden with bias, its output blocks back into row shards
//   attention             flash attention composed onto the query, key and value shards
//   gather                the heads of every query block gathered into one shard per tile
//   output projection     GEMM hidden -> hidden with bias on the gathered shards, back to shards
//   attention residual    the projection added into the residual stream, in place
//   feed-forward norm     affine layer norm of the residual stream
//   up GEMM, up bias      hidden -> feed-forward width, with bias
//   GeLU                  from the up GEMM's C16 blocks to A16 blocks
//   down GEMM, down bias  feed-forward width -> hidden, with bias, back to row shards
//   feed-forward residual the result added into the residual stream, in place
//
// Activations are FP16; the weights of the four attention projections and of the two
// feed-forward GEMMs are FP16 or FP8 (with one scale per weight block, 0 until the host sets
// them), per configuration. Weights, biases and the layer norms' affine pairs are resident. Every
// activation is ended as soon as no later step reads it, so its storage serves the next step.
// The layer leaves its result in the residual stream, in place: where the next layer reads its
// input, and where the host reads the model's output.
//
//   auto config = vek::model::ModelConfig::bert_large();
//   config.layers = 4;
//   auto encoder = vek::model::assemble_encoder(config);
//   if (!encoder) { std::cerr << to_string(encoder.error()) << '\n'; return 1; }
//   auto lowered = lower(encoder->schedule, vek::exchange::Topology::k318());
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vek/compiler.hpp"

namespace vek::model {

// How a GEMM's weights are stored.
enum class WeightType { F16, F8 };

std::ostream& operator<<(std::ostream& out, WeightType type);

// A model of `layers` encoder layers: its dimensions, weight formats, row cut, tiles, data window
// and how it is planned. (The reference encoder of the graph path has `compiler::EncoderConfig`.)
struct ModelConfig {
  std::uint16_t layers = 1;
  std::uint16_t sequence = 512;                       // tokens: rows of every activation
  std::uint16_t hidden = 1024;                        // model width; a multiple of 64 and of `heads`
  std::uint16_t heads = 16;                           // attention heads; hidden / heads must be even
  std::uint16_t feed_forward = 4096;                  // inner width of the feed-forward block; a multiple of 64
  WeightType attention_weights = WeightType::F16;     // query, key, value and output projections
  WeightType feed_forward_weights = WeightType::F16;  // up and down GEMMs
  // The largest row-shard height: the rows are cut into ⌈sequence / row_block⌉ shards that differ
  // by at most one row, shard i on tile i. Every shard must keep at least 12 rows (the GEMM's
  // smallest) and hold at most 32768 bytes (the attention gather stages one through the exchange
  // window).
  std::uint16_t row_block = 13;
  std::uint16_t tile_count = 1472;
  // One SRAM window on every tile for all data: activations, weights, biases and the attention's
  // working storage. Score blocks use the interleaved region, received copies the exchange window.
  std::uint32_t data_base = compiler::K318_DEFAULT_DATA_BASE;
  std::uint32_t data_limit = compiler::VEK21_DATA_LIMIT_MAX;
  std::uint32_t epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f);  // layer norm ε, IEEE-754 single, in [2^-30, 2^-10)
  // Run `check_schedule` after every step, so that a fault is reported with the step that caused
  // it; costs a pass over the whole schedule per step.
  bool check_each_step = false;
  bool retain_profile_metadata = false;  // fill each command's descriptive metadata
  // Plan the first layer and repeat it for the others: later layers are the first one's phases
  // and transient storage again, after it, with tensors of their own and their resident data
  // (weights, biases, affine pairs) moved to storage no allocation of the schedule ever holds.
  // Off, every layer is planned like the first (the same result up to placement), and slower the
  // more layers come before it, since each step reads the whole schedule planned so far: 1, 2, 4
  // and 8 BERT-large layers plan in about 0.2, 0.5, 1.9 and 9 s, against 0.2, 0.3, 0.3 and 0.5 s.
  bool repeat_first_layer = true;

  // 12 layers of width 768 with 12 heads and feed-forward width 3072, 512 tokens, FP16 weights.
  [[nodiscard]] static ModelConfig bert_base();
  // 24 layers of width 1024 with 16 heads and feed-forward width 4096, 512 tokens, FP8 weights
  // (FP16 weights of 24 such layers do not fit 1472 tiles), and the data window widened down to
  // the end of the interleaved region: [0x88000, 0xe8000).
  [[nodiscard]] static ModelConfig bert_large();
  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

// The former name, kept so that code written against it still compiles; new code says
// ModelConfig, which no reader confuses with the reference encoder's `compiler::EncoderConfig`.
using EncoderConfig [[deprecated("use vek::model::ModelConfig")]] = ModelConfig;

// A GEMM with bias: its resident weight blocks and bias blocks (one 64-value row per column
// block); FP8 weights carry one scale per block in their widening commands.
struct LinearWeights {
  std::vector<compiler::BlockPlacement> weights;
  std::vector<compiler::BlockPlacement> bias;
  friend bool operator==(const LinearWeights&, const LinearWeights&) = default;
};

// What the host loads for one layer, and where the layer's steps begin.
struct EncoderLayer {
  std::vector<compiler::RowShardPlacement> attention_norm;  // the affine pair: scale row, then shift row
  LinearWeights query;
  LinearWeights key;
  LinearWeights value;
  LinearWeights output_projection;
  std::vector<compiler::RowShardPlacement> feed_forward_norm;
  LinearWeights up;
  LinearWeights down;
  std::size_t first_phase = 0;  // the layer's phases are [first_phase, end_phase)
  std::size_t end_phase = 0;
  std::size_t first_allocation = 0;  // and its allocations [first_allocation, end_allocation)
  std::size_t end_allocation = 0;
  double planning_ms = 0;  // wall time spent planning (or repeating) the layer
  friend bool operator==(const EncoderLayer&, const EncoderLayer&) = default;
};

enum class EncoderStepKind {
  Input,
  AttentionNorm,
  Query,
  Key,
  Value,
  Attention,
  Gather,
  OutputProjection,
  AttentionResidual,
  FeedForwardNorm,
  UpGemm,
  Gelu,
  DownGemm,
  FeedForwardResidual,
  Repeat,  // a later layer made from the first: its resident data moved, its tensors renumbered
};

// The step's name as error messages and summaries write it ("attention norm", "up GEMM", ...).
[[nodiscard]] std::string_view step_name(EncoderStepKind step);

// Where one step left the schedule.
struct EncoderStep {
  std::size_t layer = 0;  // 0 for the input
  EncoderStepKind kind = EncoderStepKind::Input;
  std::size_t phases = 0;       // phases of the schedule after the step
  std::size_t allocations = 0;  // allocations of the schedule after the step
  double planning_ms = 0;       // wall time the step's planners took
  friend bool operator==(const EncoderStep&, const EncoderStep&) = default;
};

struct Encoder {
  compiler::Schedule schedule;
  // The residual stream: the model's input before the run and its output after it.
  std::vector<compiler::RowShardPlacement> residual;
  std::vector<EncoderLayer> layers;
  // The input, then every step of every layer, in program order. The steps of a repeated layer are
  // those of the first, where the repeat left the schedule, with no planning time of their own.
  std::vector<EncoderStep> steps;
};

// A failed step and why: a planner's error or the checker's verdict on the step's schedule.
struct EncoderError {
  std::size_t layer = 0;  // 1-based; 0 when the configuration or the input failed
  EncoderStepKind step = EncoderStepKind::Input;
  compiler::CompileError error;
  friend bool operator==(const EncoderError&, const EncoderError&) = default;
};

// "layer <n> <step>: <the error's display text>", or "<the error's display text>" for a
// configuration error, for example "layer 3 up GEMM: SRAM allocation failed: ...".
[[nodiscard]] std::string to_string(const EncoderError& error);

// Resident bytes the model needs against what the tiles' data windows offer.
struct EncoderFootprint {
  std::uint64_t weight_bytes_per_layer = 0;  // weights, biases and affine pairs of one layer
  std::uint64_t residual_bytes = 0;          // the residual stream
  std::uint64_t needed_bytes = 0;            // all layers' weights and the residual stream
  std::uint64_t offered_bytes = 0;           // tile_count × the data window
  std::uint32_t layers_that_fit = 0;         // the most layers whose resident data the windows hold
  friend bool operator==(const EncoderFootprint&, const EncoderFootprint&) = default;
};

// The resident footprint of `config` (its fields are not checked).
[[nodiscard]] EncoderFootprint encoder_footprint(const ModelConfig& config);

// Checks every field before anything is planned. Fails with `Graph` "encoder requires {field} ..."
// naming the first field at fault (layers, sequence, hidden, heads, feed-forward, row block, tile
// count, data window, epsilon), "encoder needs {} row shards but only {} tiles are available", or
// with `Memory` "encoder weights of {} layers need {} bytes with the residual stream, but {} tiles
// offer {} bytes in [0x{}, 0x{}); at most {} layers fit" when the resident data cannot fit.
[[nodiscard]] std::expected<void, compiler::CompileError> check_encoder_config(const ModelConfig& config);

// Plans the model: the input, then `config.layers` layers, each reading the residual stream the
// one before left. Fails with the error of `check_encoder_config` before planning anything, or
// with the first step whose planner fails or whose schedule `check_schedule` rejects (with
// `check_each_step`); no schedule is returned then.
[[nodiscard]] std::expected<Encoder, EncoderError> assemble_encoder(const ModelConfig& config);

}  // namespace vek::model
