// The reference transformer encoder layer, as a graph for `compile` and as host arithmetic.
//
// `encoder_graph` builds the layer (pre-norm attention and feed-forward with residuals) through
// the graph builders. `encoder_reference` computes the same layer's output on the host in
// 32-bit floats with per-head scaled attention; with the weights of
// `EncoderWeights::deterministic` its results are reproducible bit for bit (one rounding per
// operation, in-order sums, no fused multiply-add).
//
//   EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
//   auto output = encoder_reference(config, input, EncoderWeights::deterministic(config));
//
// Matrices are row-major: element (r, c) of an R × C matrix is at index r × C + c.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/graph.hpp"

namespace vek::compiler {

struct EncoderConfig {
  std::size_t sequence = 32;       // rows of the input (tokens)
  std::size_t hidden = 64;         // width of the model
  std::size_t heads = 4;           // attention heads; must divide `hidden`
  std::size_t feed_forward = 256;  // width of the feed-forward layer
  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

struct EncoderWeights {
  std::vector<float> wq;  // hidden × hidden
  std::vector<float> wk;  // hidden × hidden
  std::vector<float> wv;  // hidden × hidden
  std::vector<float> wo;  // hidden × hidden
  std::vector<float> w1;  // hidden × feed_forward
  std::vector<float> w2;  // feed_forward × hidden

  // Reproducible weights: element i of an R × C matrix with salt s is
  // ((i × 17 + s × 31) mod 101 − 50) / √(50 R). Salts 1 to 6 in field order.
  [[nodiscard]] static EncoderWeights deterministic(const EncoderConfig& config);

  friend bool operator==(const EncoderWeights&, const EncoderWeights&) = default;
};

// The encoder layer as a graph of 22 tensors and 15 operations with one output, ffn_residual.
// Fails with "invalid encoder dimensions" when `sequence`, `hidden` or `heads` is 0 or `heads`
// does not divide `hidden`, or with a builder error.
[[nodiscard]] std::expected<Graph, CompileError> encoder_graph(EncoderConfig config);

// The encoder layer's output for a `sequence` × `hidden` input. Fails with
// "invalid encoder dimensions" for a configuration `encoder_graph` rejects, with
// "encoder input size mismatch" when the input length is not sequence × hidden, and with
// "encoder weights do not match the configuration" when a weight matrix has the wrong length.
[[nodiscard]] std::expected<std::vector<float>, CompileError> encoder_reference(const EncoderConfig& config,
                                                                                std::span<const float> input,
                                                                                const EncoderWeights& weights);

// Host reference arithmetic. Slices whose lengths do not match the dimension arguments are not
// read: the functions then return an empty sequence or leave the values unchanged.

// rows × inner times inner × columns; sums over the inner index in ascending order.
[[nodiscard]] std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                                        std::size_t inner, std::size_t columns);
// Per row: (x − mean) / √(variance + epsilon), without gain or bias.
[[nodiscard]] std::vector<float> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns,
                                            float epsilon);
// Normalises each row in place to exp(x − row maximum) / row total.
void softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns);
// (0.5 x)(1 + tanh(0.7978846 (x + 0.044715 x³))).
[[nodiscard]] float gelu(float value);

}  // namespace vek::compiler
