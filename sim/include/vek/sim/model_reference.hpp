// Deterministic values for a planned encoder model, how they load into a machine, and the
// model's mathematics on the host: what a model run on the simulator is checked against.
//
// Per layer, in double, with the query unscaled as the kernels take it:
//   r  = x + (attention(LN₁(x) W_q + b_q, LN₁(x) W_k + b_k, LN₁(x) W_v + b_v) W_o + b_o)
//   x' = r + (GeLU(LN₂(r) W_up + b_up) W_down + b_down)
// where every GEMM's input is rounded to single precision first, as the machine holds it.
//
//   const vek::sim::EncoderValues values = vek::sim::encoder_values(config, encoder.layers.size());
//   if (auto loaded = vek::sim::load_encoder_values(machine, encoder, values, config); !loaded) ...
//   ... run the schedule, read `encoder.residual` back ...
//   const std::vector<double> expected = vek::sim::host_encoder(values, config);
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "vek/model/encoder.hpp"
#include "vek/sim/error.hpp"
#include "vek/sim/layouts.hpp"
#include "vek/sim/machine.hpp"

namespace vek::sim {

// A GEMM's weights and bias as the host loads them.
struct LinearValues {
  Matrix weights;  // inner × columns, in the layer's weight format (FP8 blocks keep the scale 0)
  Matrix bias;     // 1 × columns, FP16
  friend bool operator==(const LinearValues&, const LinearValues&) = default;
};

// One layer's affine pairs and GEMMs.
struct LayerValues {
  Matrix norm1_scale, norm1_shift, norm2_scale, norm2_shift;
  LinearValues query, key, value, output, up, down;
  friend bool operator==(const LayerValues&, const LayerValues&) = default;
};

struct EncoderValues {
  Matrix input;  // the residual stream before the run: sequence × hidden, FP16
  std::vector<LayerValues> layers;
  friend bool operator==(const EncoderValues&, const EncoderValues&) = default;
};

// The input and `layers` layers of values for `config`, the same for the same configuration:
// weights scaled so that products stay of the inputs' size, in the configured weight formats.
[[nodiscard]] EncoderValues encoder_values(const model::ModelConfig& config, std::size_t layers);

// Loads the input into `encoder.residual` and every layer's values into its placements (one layer
// of `values` per layer of `encoder`). Fails with "the encoder has {} layers but the values only
// {}" when `values` has fewer layers, with "a layer norm has no affine pair" for a layer
// norm placed without one, or with the loaders' errors (see layouts.hpp).
[[nodiscard]] std::expected<void, SimError> load_encoder_values(Machine& machine, const model::Encoder& encoder,
                                                                const EncoderValues& values,
                                                                const model::ModelConfig& config);

// The residual stream after every layer of `values`, sequence × hidden in double.
[[nodiscard]] std::vector<double> host_encoder(const EncoderValues& values, const model::ModelConfig& config);

}  // namespace vek::sim
