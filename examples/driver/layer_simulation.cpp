/*
 * Builds the host side of a simulated run of one assembled encoder layer. Seeded deterministic
 * inputs are made once and kept in a shared `LayerInputs`, so the load and compare closures both
 * read the same values after `layer_workload` returns. `load` writes each matrix to the machine at
 * the placements the assembly records. `compare` reads the layer output and recomputes the layer
 * in double: layer norm, attention over the normalised rows, residual add, up GEMM with bias and
 * GeLU, then the down GEMM with block-scaled weights and its bias.
 */
#include "layer_simulation.hpp"

#include <bit>
#include <cmath>
#include <memory>
#include <span>

#include "report.hpp"

namespace vek::driver {
namespace {

// Shorthand for the element format used by every matrix except the down weights.
constexpr auto F16 = sim::ElementFormat::F16;

// Owned through a shared pointer by both closures, so the inputs live as long as the workload
// does.
struct LayerInputs {
  sim::Matrix input, scale, shift, up_weights, up_bias, down_weights, down_bias;
};

// Every element of `matrix` times `factor`, rounded to `format`.
sim::Matrix scaled(sim::Matrix matrix, float factor, sim::ElementFormat format) {
  // The matrix arrives by value, so only the copy is changed. Rounding after the multiply keeps
  // every value representable in `format`, so host and machine start from the same numbers.
  for (float& value : matrix.values) value = sim::round_to(format, value * factor);
  return matrix;
}

// The placement is taken by copy, so resetting `row_start` leaves the assembly's own placement
// unchanged. The one-element span gives `load_row_shards` a single shard.
std::expected<void, sim::SimError> load_row(sim::Machine& machine, compiler::RowShardPlacement row,
                                            const sim::Matrix& values) {
  row.row_start = 0;  // each row of the affine pair is loaded as a one-row matrix of its own
  return sim::load_row_shards(machine, std::span(&row, 1), values, F16);
}

// Normalises each row over its columns with the population variance (dividing by `columns`, not
// `columns - 1`). It then applies the per-column scale and shift. Example: row [1, 3] has mean 2
// and variance 1, giving [-1, 1] / sqrt(1 + epsilon) before the affine step. The output is
// row-major, like `x`.
std::vector<double> layer_norm(const sim::Matrix& x, const sim::Matrix& scale, const sim::Matrix& shift,
                               double epsilon) {
  std::vector<double> out(x.values.size());
  for (std::size_t r = 0; r < x.rows; ++r) {
    double mean = 0.0;
    for (std::size_t c = 0; c < x.columns; ++c) mean += x.at(r, c);
    mean /= static_cast<double>(x.columns);
    double variance = 0.0;
    for (std::size_t c = 0; c < x.columns; ++c) variance += (x.at(r, c) - mean) * (x.at(r, c) - mean);
    variance /= static_cast<double>(x.columns);
    for (std::size_t c = 0; c < x.columns; ++c) {
      out[r * x.columns + c] = (x.at(r, c) - mean) / std::sqrt(variance + epsilon) * scale.values[c] + shift.values[c];
    }
  }
  return out;
}

// Narrows each double to float. The element count comes from `values` alone, so it should equal
// rows × columns.
sim::Matrix to_matrix(std::size_t rows, std::size_t columns, const std::vector<double>& values) {
  sim::Matrix matrix{rows, columns, std::vector<float>(values.size())};
  for (std::size_t i = 0; i < values.size(); ++i) matrix.values[i] = static_cast<float>(values[i]);
  return matrix;
}

void add_bias(std::vector<double>& values, const sim::Matrix& bias) {
  // Broadcasts one bias row over every row by wrapping the index. Example: with 4 bias columns,
  // element 9 gets bias column 1.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] += bias.values[i % bias.columns];
}

}  // namespace

// Each matrix gets its own seed (1 to 7), so no two inputs repeat. The weights are scaled by
// 2/sqrt(fan-in); for hidden 1024 that factor is 1/16.
SimulationWorkload layer_workload(const LayerAssembly& layer, const LayerAssemblyConfig& config) {
  const std::size_t rows = config.sequence;
  const std::size_t hidden = config.hidden;
  const std::size_t width = config.feed_forward;
  auto in = std::make_shared<LayerInputs>();
  in->input = deterministic_matrix(rows, hidden, 1, F16);
  in->scale = scaled(deterministic_matrix(1, hidden, 2, F16), 0.5f, F16);
  in->shift = scaled(deterministic_matrix(1, hidden, 3, F16), 0.5f, F16);
  in->up_weights = scaled(deterministic_matrix(hidden, width, 4, F16), 2.0f / std::sqrt(float(hidden)), F16);
  in->up_bias = scaled(deterministic_matrix(1, width, 5, F16), 0.5f, F16);
  // The down weights are rounded to FP8, the format they are loaded in below, so the host
  // reference uses exactly what the tiles hold.
  in->down_weights =
      scaled(deterministic_matrix(width, hidden, 6, F16), 2.0f / std::sqrt(float(width)), sim::ElementFormat::F8);
  in->down_bias = scaled(deterministic_matrix(1, hidden, 7, F16), 0.5f, F16);

  SimulationWorkload workload;
  // The closure captures `layer` by reference, which is why the assembly must outlive the
  // workload. Each load runs only while every earlier one succeeded, so the first error is the one
  // returned.
  workload.load = [&layer, in](sim::Machine& machine) -> std::expected<void, sim::SimError> {
    if (layer.layer_norm_affine.size() != 2) return std::unexpected(sim::SimError{"the layer has no affine pair"});
    std::expected<void, sim::SimError> loaded = sim::load_row_shards(machine, layer.input, in->input, F16);
    if (loaded) loaded = load_row(machine, layer.layer_norm_affine[0], in->scale);
    if (loaded) loaded = load_row(machine, layer.layer_norm_affine[1], in->shift);
    if (loaded) loaded = sim::load_blocks(machine, layer.up.weights, in->up_weights, F16);
    if (loaded) loaded = sim::load_blocks(machine, layer.up.bias, in->up_bias, F16);
    if (loaded) loaded = sim::load_blocks(machine, layer.down.weights, in->down_weights, sim::ElementFormat::F8);
    if (loaded) loaded = sim::load_blocks(machine, layer.down.bias, in->down_bias, F16);
    return loaded;
  };
  workload.compare = [&layer, in, config, rows, hidden,
                      width](const sim::Machine& machine) -> std::expected<Comparison, sim::SimError> {
    // The output is read before the stopwatch starts, so `reference_ms` times only the host
    // computation.
    auto result = sim::read_blocks(machine, layer.output, rows, hidden, F16);
    if (!result) return std::unexpected(result.error());
    const Stopwatch clock;
    // The configuration keeps epsilon as the raw bits of a float; they are reinterpreted here, not
    // converted numerically.
    const double epsilon = std::bit_cast<float>(config.epsilon_bits);
    // The normalised rows pass through float, as a stored activation would.
    const sim::Matrix normalised = to_matrix(rows, hidden, layer_norm(in->input, in->scale, in->shift, epsilon));
    std::vector<double> residual = attention(normalised, normalised, normalised, 1, config.heads);
    // Residual add: `residual` and the input share the rows × hidden row-major layout, so the
    // indices line up.
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] += in->input.values[i];
    std::vector<double> up = multiply(to_matrix(rows, hidden, residual), in->up_weights);
    add_bias(up, in->up_bias);
    gelu_in_place(up);
    // The down weights widened with their block scales, as the tiles widen them.
    sim::Matrix down_weights = in->down_weights;
    // Only blocks that have a matching scale are widened. Weights in blocks beyond the scale list
    // keep their FP8 values.
    for (std::size_t i = 0; i < layer.down.weights.size() && i < config.down_weight_scales.size(); ++i) {
      const compiler::BlockPlacement& block = layer.down.weights[i];
      for (std::size_t r = block.row_start; r < std::size_t{block.row_start} + block.rows; ++r) {
        for (std::size_t c = block.column_start; c < std::size_t{block.column_start} + block.columns; ++c) {
          // The down weights are width × hidden, so a row's stride is `hidden`.
          float& value = down_weights.values[r * hidden + c];
          // Multiplies by a power of two. Example: a scale of -3 turns 1.5 into 0.1875.
          value = std::ldexp(value, config.down_weight_scales[i]);
        }
      }
    }
    // The GeLU output is rows × width, the left operand of the down GEMM.
    std::vector<double> down = multiply(to_matrix(rows, width, up), down_weights);
    add_bias(down, in->down_bias);
    Comparison comparison = compare_values(result->values, down);
    comparison.reference_ms = clock.milliseconds();
    comparison.reference = "layer norm, attention, residual, GeLU feed-forward in double";
    return comparison;
  };
  return workload;
}

}  // namespace vek::driver
