/*
 * Builds the simulation workload for planned encoder layers. One shared set of host values,
 * generated for the encoder's layer count, feeds both steps: the load step writes them into the
 * machine, and the compare step reads the residual stream back as FP16 row shards and checks it
 * against the host encoder computed in double.
 */
#include "encoder_simulation.hpp"

#include <memory>
#include <vector>

#include "report.hpp"

namespace vek::driver {

SimulationWorkload encoder_workload(const model::Encoder& encoder, const model::ModelConfig& config) {
  auto values = std::make_shared<const sim::EncoderValues>(sim::encoder_values(config, encoder.layers.size()));
  SimulationWorkload workload;
  workload.load = [&encoder, values, config](sim::Machine& machine) {
    return sim::load_encoder_values(machine, encoder, *values, config);
  };
  workload.compare = [&encoder, values,
                      config](const sim::Machine& machine) -> std::expected<ReferenceCheck, sim::SimError> {
    auto result =
        sim::read_row_shards(machine, encoder.residual, config.sequence, config.hidden, sim::ElementFormat::F16);
    if (!result) return std::unexpected(result.error());
    const Stopwatch clock;
    // The stopwatch starts after the read, so the reported time covers only the host encoder.
    const std::vector<double> expected = sim::host_encoder(*values, config);
    const sim::Comparison errors = sim::compare_values(result->values, expected);
    return ReferenceCheck{errors, clock.milliseconds(),
                          "encoder layers (layer norm, projections, attention, GeLU feed-forward) in double"};
  };
  return workload;
}

}  // namespace vek::driver
