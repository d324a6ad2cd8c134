// What `vek-driver model --simulate` and `vek-driver layer --simulate` run: deterministic inputs
// for a planned encoder and the encoder's mathematics on the host.
#pragma once

#include "simulation.hpp"
#include "vek/model.hpp"

namespace vek::driver {

// Loads the deterministic values of vek/sim/model_reference.hpp (the residual stream and every
// layer's affine pairs, weights and biases) and compares the residual stream after the run with
// the encoder's mathematics on the host. `encoder` must outlive the workload.
[[nodiscard]] SimulationWorkload encoder_workload(const model::Encoder& encoder, const model::ModelConfig& config);

}  // namespace vek::driver
