// What `vek-driver model --simulate` and `vek-driver layer --simulate` run: deterministic inputs
// for a planned encoder and the encoder's mathematics on the host.
#pragma once

#include "simulation.hpp"
#include "vek/model.hpp"

namespace vek::driver {

// Loads a deterministic activation into the residual stream and, for every layer, its two affine
// pairs, the weights of its six GEMMs (FP16 or FP8 blocks as configured; FP8 blocks keep the scale
// 0 the model gives them) and their biases, and compares the residual stream after the run with
// the host's, layer by layer in double:
//   r = x + (attention(LN₁(x) W_q + b_q, LN₁(x) W_k + b_k, LN₁(x) W_v + b_v) W_o + b_o)
//   x' = r + (GeLU(LN₂(r) W_up + b_up) W_down + b_down)
// with the query unscaled, as the kernels take it. `encoder` must outlive the workload.
[[nodiscard]] SimulationWorkload encoder_workload(const model::Encoder& encoder, const model::EncoderConfig& config);

}  // namespace vek::driver
