// A host program built against an installed vek.
#include <iostream>
#include <sstream>

#include "vek/compiler.hpp"
// A part's header by its own path, as hosts include them: each part of the compiler installs its
// headers under vek/compiler/.
#include "vek/compiler/memory.hpp"
#include "vek/compiler/schedule_check.hpp"
#include "vek/compiler/schedule_rules.hpp"
#include "vek/compiler/tile_programs.hpp"
#include "vek/model.hpp"
#include "vek/report.hpp"
#include "vek/sim.hpp"
#include "vek/version.hpp"

int main() {
  auto graph = vek::compiler::encoder_graph({});
  if (!graph) return 1;
  auto schedule = vek::compiler::compile(*graph, vek::compiler::CompilerOptions{});
  if (!schedule) {
    std::cerr << schedule.error() << '\n';
    return 1;
  }
  std::cout << "vek " << vek::VERSION << ", phases: " << schedule->phases.size() << '\n';
  std::ostringstream page;
  vek::report::write_memory_view(page, *schedule);
  std::cout << "memory view: " << page.str().size() << " bytes\n";
  vek::sim::Machine machine(schedule->tile_count);
  auto run = vek::sim::simulate_graph(machine, *graph, *schedule, vek::exchange::Topology::k318());
  if (!run) {
    std::cerr << run.error() << '\n';
    return 1;
  }
  std::cout << "simulated: " << run->commands << " kernel commands\n";
  const bool model_fits = vek::model::check_encoder_config(vek::model::ModelConfig::bert_base()).has_value();
  std::cout << "bert-base fits: " << model_fits << '\n';
  // The reference encoder on 64 tiles: 19 compute and 13 exchange phases.
  return schedule->phases.size() == 32 && !page.str().empty() && run->commands > 0 && model_fits ? 0 : 1;
}
