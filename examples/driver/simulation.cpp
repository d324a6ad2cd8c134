/*
 * Loads the workload's inputs into a simulated machine sized to the schedule's tile count, runs
 * the lowered programs over the k318 topology, compares the machine's result with the host's own
 * computation and prints the counts, errors, data-flow findings and timing to `out`. The three
 * stages that can fail are load, run and compare. Each stops at once and hands its error to
 * report_error on `err`, so nothing reaches `out` unless all three succeed.
 */
#include "simulation.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "report.hpp"

namespace vek::driver {

int simulate_and_report(std::string_view command, const compiler::Schedule& schedule,
                        std::span<const compiler::LoweredTileProgram> programs, const SimulationWorkload& workload,
                        std::ostream& out, std::ostream& err) {
  sim::Machine machine(schedule.tile_count);
  if (auto loaded = workload.load(machine); !loaded) return report_error(err, command, sim::to_string(loaded.error()));
  // Only sim::run is timed, so loading the inputs and comparing the result fall outside the
  // measured span.
  const Stopwatch clock;
  auto report = sim::run(machine, schedule, programs, exchange::Topology::k318(), workload.graph);
  const double simulate_ms = clock.milliseconds();
  if (!report) return report_error(err, command, sim::to_string(report.error()));
  auto check = workload.compare(machine);
  if (!check) return report_error(err, command, sim::to_string(check.error()));

  out << "simulation:         " << report->commands << " kernel commands, " << report->sends << " sends, "
      << report->received_bytes << " bytes received\n";
  out << "  compared with:    " << check->reference << ", " << check->errors.elements << " values\n";
  out << "  max abs error:    " << check->errors.max_abs_error << "\n";
  out << "  max rel error:    " << check->errors.max_rel_error << "\n";
  if (report->data_flow.empty()) {
    out << "  data flow:        every read found the live data of its tensor\n";
  } else {
    // Only the first ten findings are listed: with 25 reads of data not live, the line reports 25,
    // shows ten and then an ellipsis.
    constexpr std::size_t SHOWN = 10;
    out << "  data flow:        " << report->data_flow.size() << " reads of data not live\n";
    for (std::size_t i = 0; i < std::min(SHOWN, report->data_flow.size()); ++i) {
      out << "    " << report->data_flow[i] << "\n";
    }
    if (report->data_flow.size() > SHOWN) out << "    ...\n";
  }
  // A host time of zero prints a ratio of 0 rather than dividing by zero.
  out << "  simulation time:  " << simulate_ms << " ms (host reference " << check->reference_ms << " ms, ratio "
      << (check->reference_ms > 0 ? simulate_ms / check->reference_ms : 0.0) << ")\n";
  return 0;
}

}  // namespace vek::driver
