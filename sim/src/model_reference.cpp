/*
 * Builds deterministic weights for each encoder layer and loads them and the input into a machine
 * at the model's placements. It also computes the same encoder on the host in double precision.
 * Values come from deterministic_matrix with a fixed seed for each matrix and are rounded to the
 * configured weight formats. Layer-norm pairs are loaded as FP16 row shards, and linear weights
 * and biases as blocks. host_encoder applies each layer's norms, attention and feed-forward steps
 * to one residual stream.
 */
#include "vek/sim/model_reference.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "text.hpp"
#include "vek/sim/host_reference.hpp"

namespace vek::sim {
namespace {

constexpr auto F16 = ElementFormat::F16;

// Any weight type other than F8 maps to FP16.
ElementFormat format_of(model::WeightType type) { return type == model::WeightType::F8 ? ElementFormat::F8 : F16; }

// Every element of `matrix` times `factor`, rounded to `format`.
Matrix scaled(Matrix matrix, float factor, ElementFormat format) {
  for (float& value : matrix.values) value = round_to(format, value * factor);
  return matrix;
}

// Weights of an inner × columns GEMM scaled so that products stay of the inputs' size, and a bias.
LinearValues linear_values(std::size_t inner, std::size_t columns, std::uint32_t seed, ElementFormat format) {
  // For inner 256 the factor is 2 / 16 = 0.125. The bias uses seed + 1 and a quarter scale, and is
  // always FP16 whatever the weight format.
  const float factor = 2.0f / std::sqrt(static_cast<float>(inner));
  return {scaled(deterministic_matrix(inner, columns, seed, F16), factor, format),
          scaled(deterministic_matrix(1, columns, seed + 1, F16), 0.25f, F16)};
}

LayerValues layer_values(const model::ModelConfig& config, std::uint32_t seed) {
  const std::size_t hidden = config.hidden;
  const std::size_t width = config.feed_forward;
  const ElementFormat attention = format_of(config.attention_weights);
  const ElementFormat feed_forward = format_of(config.feed_forward_weights);
  LayerValues values;
  // Every matrix draws from its own seed: the norms take seed to seed + 3, and each linear takes
  // an even offset from 10 with the next odd one for its bias.
  values.norm1_scale = scaled(deterministic_matrix(1, hidden, seed, F16), 0.5f, F16);
  values.norm1_shift = scaled(deterministic_matrix(1, hidden, seed + 1, F16), 0.5f, F16);
  values.norm2_scale = scaled(deterministic_matrix(1, hidden, seed + 2, F16), 0.5f, F16);
  values.norm2_shift = scaled(deterministic_matrix(1, hidden, seed + 3, F16), 0.5f, F16);
  values.query = linear_values(hidden, hidden, seed + 10, attention);
  values.key = linear_values(hidden, hidden, seed + 12, attention);
  values.value = linear_values(hidden, hidden, seed + 14, attention);
  values.output = linear_values(hidden, hidden, seed + 16, attention);
  values.up = linear_values(hidden, width, seed + 18, feed_forward);
  values.down = linear_values(width, hidden, seed + 20, feed_forward);
  return values;
}

// Takes the placement by value, so its row_start can be reset without changing the encoder's copy.
std::expected<void, SimError> load_row(Machine& machine, compiler::RowShardPlacement row, const Matrix& values) {
  row.row_start = 0;  // each row of an affine pair is loaded as a one-row matrix of its own
  return load_row_shards(machine, std::span(&row, 1), values, F16);
}

std::expected<void, SimError> load_pair(Machine& machine, const std::vector<compiler::RowShardPlacement>& pair,
                                        const Matrix& scale, const Matrix& shift) {
  // A norm needs exactly two placements: the first takes the scale and the second the shift.
  if (pair.size() != 2) return std::unexpected(SimError{"a layer norm has no affine pair"});
  if (auto loaded = load_row(machine, pair[0], scale); !loaded) return loaded;
  return load_row(machine, pair[1], shift);
}

std::expected<void, SimError> load_linear(Machine& machine, const model::LinearWeights& placed,
                                          const LinearValues& values, ElementFormat format) {
  if (auto loaded = load_blocks(machine, placed.weights, values.weights, format); !loaded) return loaded;
  // Biases are loaded as FP16 whatever the format of the weights.
  return load_blocks(machine, placed.bias, values.bias, F16);
}

std::expected<void, SimError> load_layer(Machine& machine, const model::EncoderLayer& layer, const LayerValues& values,
                                         const model::ModelConfig& config) {
  const ElementFormat attention = format_of(config.attention_weights);
  const ElementFormat feed_forward = format_of(config.feed_forward_weights);
  // Each load runs only while all the loads before it succeeded. The first error is returned, and
  // whatever loaded before it stays written.
  std::expected<void, SimError> loaded =
      load_pair(machine, layer.attention_norm, values.norm1_scale, values.norm1_shift);
  if (loaded) loaded = load_pair(machine, layer.feed_forward_norm, values.norm2_scale, values.norm2_shift);
  if (loaded) loaded = load_linear(machine, layer.query, values.query, attention);
  if (loaded) loaded = load_linear(machine, layer.key, values.key, attention);
  if (loaded) loaded = load_linear(machine, layer.value, values.value, attention);
  if (loaded) loaded = load_linear(machine, layer.output_projection, values.output, attention);
  if (loaded) loaded = load_linear(machine, layer.up, values.up, feed_forward);
  if (loaded) loaded = load_linear(machine, layer.down, values.down, feed_forward);
  return loaded;
}

// x W + b in double, x given as rows × inner values and rounded to single precision first.
std::vector<double> linear(const std::vector<double>& x, std::size_t rows, const LinearValues& values) {
  std::vector<double> out = host_multiply(to_matrix(rows, values.weights.rows, x), values.weights);
  // The bias row is broadcast: element i of the row-major rows × columns output takes bias i mod
  // columns.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] += values.bias.values[i % values.bias.columns];
  return out;
}

void add(std::vector<double>& into, const std::vector<double>& values) {
  for (std::size_t i = 0; i < into.size(); ++i) into[i] += values[i];
}

// One layer of the host's mathematics on the residual stream `x`.
void host_layer(std::vector<double>& x, const LayerValues& values, const model::ModelConfig& config) {
  const std::size_t rows = config.sequence;
  const std::size_t hidden = config.hidden;
  // Epsilon is stored as the bits of a float and widened to double.
  const double epsilon = std::bit_cast<float>(config.epsilon_bits);
  // Pre-norm residual steps: x += output(attention(norm1(x))), then x += down(gelu(up(norm2(x)))).
  const std::vector<double> normalised =
      host_layer_norm(x, hidden, values.norm1_scale.values, values.norm1_shift.values, epsilon);
  const Matrix query = to_matrix(rows, hidden, linear(normalised, rows, values.query));
  const Matrix key = to_matrix(rows, hidden, linear(normalised, rows, values.key));
  const Matrix value = to_matrix(rows, hidden, linear(normalised, rows, values.value));
  const std::vector<double> attended = host_attention(query, key, value, 1, config.heads);
  add(x, linear(attended, rows, values.output));
  std::vector<double> up = linear(
      host_layer_norm(x, hidden, values.norm2_scale.values, values.norm2_shift.values, epsilon), rows, values.up);
  host_gelu_in_place(up);
  add(x, linear(up, rows, values.down));
}

}  // namespace

EncoderValues encoder_values(const model::ModelConfig& config, std::size_t layers) {
  EncoderValues values;
  values.input = deterministic_matrix(config.sequence, config.hidden, 1, F16);
  for (std::size_t layer = 0; layer < layers; ++layer) {
    // Layer seeds are 100, 200 and so on, and a layer uses at most seed + 21, so layers never
    // share a seed and the input's seed 1 lies below them all.
    values.layers.push_back(layer_values(config, static_cast<std::uint32_t>(100 * (layer + 1))));
  }
  return values;
}

std::expected<void, SimError> load_encoder_values(Machine& machine, const model::Encoder& encoder,
                                                  const EncoderValues& values, const model::ModelConfig& config) {
  // Extra layer values are allowed and left unloaded, while host_encoder runs every layer in
  // values.
  if (values.layers.size() < encoder.layers.size()) {
    return std::unexpected(SimError{
        detail::fill("the encoder has {} layers but the values only {}", encoder.layers.size(), values.layers.size())});
  }
  // The input enters through the residual stream's row shards, in FP16.
  if (auto loaded = load_row_shards(machine, encoder.residual, values.input, F16); !loaded) return loaded;
  for (std::size_t layer = 0; layer < encoder.layers.size(); ++layer) {
    if (auto loaded = load_layer(machine, encoder.layers[layer], values.layers[layer], config); !loaded) return loaded;
  }
  return {};
}

std::vector<double> host_encoder(const EncoderValues& values, const model::ModelConfig& config) {
  std::vector<double> x(values.input.values.begin(), values.input.values.end());
  // Runs each layer in values.layers in order on a single residual stream widened to double.
  for (const LayerValues& layer : values.layers) host_layer(x, layer, config);
  return x;
}

}  // namespace vek::sim
