// What `vek-driver layer --simulate` runs: deterministic inputs for an assembled layer and the
// layer's mathematics on the host.
#pragma once

#include "layer_assembly.hpp"
#include "simulation.hpp"

namespace vek::driver {

// Loads a deterministic activation, layer-norm pair, weights (the down weights as FP8 blocks with
// the configuration's scales) and biases, and compares the layer's output with the host's:
// r = x + attention(LN(x)) with the query unscaled as the kernels take it, then
// (GeLU(r W_up + b_up)) W_down + b_down, in double. `layer` must outlive the workload.
[[nodiscard]] SimulationWorkload layer_workload(const LayerAssembly& layer, const LayerAssemblyConfig& config);

}  // namespace vek::driver
