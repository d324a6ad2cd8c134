#include "encoder_simulation.hpp"

#include <bit>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "report.hpp"

namespace vek::driver {
namespace {

constexpr auto F16 = sim::ElementFormat::F16;

// A GEMM's weights and bias as the host loads them.
struct LinearValues {
  sim::Matrix weights;
  sim::Matrix bias;
};

struct LayerValues {
  sim::Matrix norm1_scale, norm1_shift, norm2_scale, norm2_shift;
  LinearValues query, key, value, output, up, down;
};

struct EncoderValues {
  sim::Matrix input;
  std::vector<LayerValues> layers;
};

sim::ElementFormat format_of(model::WeightType type) {
  return type == model::WeightType::F8 ? sim::ElementFormat::F8 : F16;
}

// Every element of `matrix` times `factor`, rounded to `format`.
sim::Matrix scaled(sim::Matrix matrix, float factor, sim::ElementFormat format) {
  for (float& value : matrix.values) value = sim::round_to(format, value * factor);
  return matrix;
}

// Weights of an inner × columns GEMM scaled so that products stay of the inputs' size, and a bias.
LinearValues linear_values(std::size_t inner, std::size_t columns, std::uint32_t seed, sim::ElementFormat format) {
  const float factor = 2.0f / std::sqrt(static_cast<float>(inner));
  return {scaled(deterministic_matrix(inner, columns, seed, F16), factor, format),
          scaled(deterministic_matrix(1, columns, seed + 1, F16), 0.25f, F16)};
}

LayerValues layer_values(const model::EncoderConfig& config, std::uint32_t seed) {
  const std::size_t hidden = config.hidden;
  const std::size_t width = config.feed_forward;
  const sim::ElementFormat attention = format_of(config.attention_weights);
  const sim::ElementFormat feed_forward = format_of(config.feed_forward_weights);
  LayerValues values;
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

std::expected<void, sim::SimError> load_row(sim::Machine& machine, compiler::RowShardPlacement row,
                                            const sim::Matrix& values) {
  row.row_start = 0;  // each row of an affine pair is loaded as a one-row matrix of its own
  return sim::load_row_shards(machine, std::span(&row, 1), values, F16);
}

std::expected<void, sim::SimError> load_pair(sim::Machine& machine,
                                             const std::vector<compiler::RowShardPlacement>& pair,
                                             const sim::Matrix& scale, const sim::Matrix& shift) {
  if (pair.size() != 2) return std::unexpected(sim::SimError{"a layer norm has no affine pair"});
  if (auto loaded = load_row(machine, pair[0], scale); !loaded) return loaded;
  return load_row(machine, pair[1], shift);
}

std::expected<void, sim::SimError> load_linear(sim::Machine& machine, const model::LinearWeights& placed,
                                               const LinearValues& values, sim::ElementFormat format) {
  if (auto loaded = sim::load_blocks(machine, placed.weights, values.weights, format); !loaded) return loaded;
  return sim::load_blocks(machine, placed.bias, values.bias, F16);
}

std::expected<void, sim::SimError> load_layer(sim::Machine& machine, const model::EncoderLayer& layer,
                                              const LayerValues& values, const model::EncoderConfig& config) {
  const sim::ElementFormat attention = format_of(config.attention_weights);
  const sim::ElementFormat feed_forward = format_of(config.feed_forward_weights);
  std::expected<void, sim::SimError> loaded =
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

sim::Matrix to_matrix(std::size_t rows, std::size_t columns, const std::vector<double>& values) {
  sim::Matrix matrix{rows, columns, std::vector<float>(values.size())};
  for (std::size_t i = 0; i < values.size(); ++i) matrix.values[i] = static_cast<float>(values[i]);
  return matrix;
}

std::vector<double> layer_norm(const std::vector<double>& x, std::size_t columns, const sim::Matrix& scale,
                               const sim::Matrix& shift, double epsilon) {
  std::vector<double> out(x.size());
  for (std::size_t start = 0; start < x.size(); start += columns) {
    double mean = 0.0;
    for (std::size_t c = 0; c < columns; ++c) mean += x[start + c];
    mean /= static_cast<double>(columns);
    double variance = 0.0;
    for (std::size_t c = 0; c < columns; ++c) variance += (x[start + c] - mean) * (x[start + c] - mean);
    variance /= static_cast<double>(columns);
    for (std::size_t c = 0; c < columns; ++c) {
      out[start + c] = (x[start + c] - mean) / std::sqrt(variance + epsilon) * scale.values[c] + shift.values[c];
    }
  }
  return out;
}

// x W + b in double, x given as rows × inner values.
std::vector<double> linear(const std::vector<double>& x, std::size_t rows, const LinearValues& values) {
  std::vector<double> out = multiply(to_matrix(rows, values.weights.rows, x), values.weights);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] += values.bias.values[i % values.bias.columns];
  return out;
}

void add(std::vector<double>& into, const std::vector<double>& values) {
  for (std::size_t i = 0; i < into.size(); ++i) into[i] += values[i];
}

// One layer of the host's mathematics on the residual stream `x`.
void host_layer(std::vector<double>& x, const LayerValues& values, const model::EncoderConfig& config) {
  const std::size_t rows = config.sequence;
  const std::size_t hidden = config.hidden;
  const double epsilon = std::bit_cast<float>(config.epsilon_bits);
  const std::vector<double> normalised = layer_norm(x, hidden, values.norm1_scale, values.norm1_shift, epsilon);
  const sim::Matrix query = to_matrix(rows, hidden, linear(normalised, rows, values.query));
  const sim::Matrix key = to_matrix(rows, hidden, linear(normalised, rows, values.key));
  const sim::Matrix value = to_matrix(rows, hidden, linear(normalised, rows, values.value));
  const std::vector<double> attended = attention(query, key, value, 1, config.heads);
  add(x, linear(attended, rows, values.output));
  std::vector<double> up =
      linear(layer_norm(x, hidden, values.norm2_scale, values.norm2_shift, epsilon), rows, values.up);
  gelu_in_place(up);
  add(x, linear(up, rows, values.down));
}

}  // namespace

SimulationWorkload encoder_workload(const model::Encoder& encoder, const model::EncoderConfig& config) {
  auto values = std::make_shared<EncoderValues>();
  values->input = deterministic_matrix(config.sequence, config.hidden, 1, F16);
  for (std::size_t layer = 0; layer < encoder.layers.size(); ++layer) {
    values->layers.push_back(layer_values(config, static_cast<std::uint32_t>(100 * (layer + 1))));
  }

  SimulationWorkload workload;
  workload.load = [&encoder, values, config](sim::Machine& machine) -> std::expected<void, sim::SimError> {
    if (auto loaded = sim::load_row_shards(machine, encoder.residual, values->input, F16); !loaded) return loaded;
    for (std::size_t layer = 0; layer < encoder.layers.size(); ++layer) {
      if (auto loaded = load_layer(machine, encoder.layers[layer], values->layers[layer], config); !loaded) {
        return loaded;
      }
    }
    return {};
  };
  workload.compare = [&encoder, values,
                      config](const sim::Machine& machine) -> std::expected<Comparison, sim::SimError> {
    auto result = sim::read_row_shards(machine, encoder.residual, config.sequence, config.hidden, F16);
    if (!result) return std::unexpected(result.error());
    const Stopwatch clock;
    std::vector<double> x(values->input.values.begin(), values->input.values.end());
    for (const LayerValues& layer : values->layers) host_layer(x, layer, config);
    Comparison comparison = compare_values(result->values, x);
    comparison.reference_ms = clock.milliseconds();
    comparison.reference = "encoder layers (layer norm, projections, attention, GeLU feed-forward) in double";
    return comparison;
  };
  return workload;
}

}  // namespace vek::driver
