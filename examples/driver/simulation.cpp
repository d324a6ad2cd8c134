#include "simulation.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "report.hpp"

namespace vek::driver {

Comparison compare_values(std::span<const float> actual, std::span<const double> expected) {
  Comparison comparison;
  comparison.elements = std::min(actual.size(), expected.size());
  double largest = 0.0;
  for (double value : expected) largest = std::max(largest, std::fabs(value));
  for (std::size_t i = 0; i < comparison.elements; ++i) {
    const double error = std::fabs(double{actual[i]} - expected[i]);
    if (std::isnan(error)) {
      comparison.max_abs_error = comparison.max_rel_error = INFINITY;
      break;
    }
    comparison.max_abs_error = std::max(comparison.max_abs_error, error);
    if (std::fabs(expected[i]) >= largest / 100 && expected[i] != 0.0) {
      comparison.max_rel_error = std::max(comparison.max_rel_error, error / std::fabs(expected[i]));
    }
  }
  if (actual.size() != expected.size()) comparison.max_abs_error = comparison.max_rel_error = INFINITY;
  return comparison;
}

sim::Matrix deterministic_matrix(std::size_t rows, std::size_t columns, std::uint32_t seed, sim::ElementFormat format) {
  sim::Matrix matrix{rows, columns, std::vector<float>(rows * columns)};
  std::uint32_t state = seed * 2654435761u + 1;
  for (float& value : matrix.values) {
    state = state * 1664525u + 1013904223u;
    const float unit = static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    value = sim::round_to(format, 2.0f * unit - 1.0f);
  }
  return matrix;
}

std::vector<double> multiply(const sim::Matrix& left, const sim::Matrix& right) {
  std::vector<double> product(left.rows * right.columns, 0.0);
  for (std::size_t r = 0; r < left.rows; ++r) {
    double* out = product.data() + r * right.columns;
    for (std::size_t k = 0; k < left.columns; ++k) {
      const double a = left.values[r * left.columns + k];
      const float* b = right.values.data() + k * right.columns;
      for (std::size_t c = 0; c < right.columns; ++c) out[c] += a * b[c];
    }
  }
  return product;
}

void gelu_in_place(std::vector<double>& values) {
  for (double& value : values) {
    value = 0.5 * value * (1.0 + std::tanh(0.7978845608028654 * (value + 0.044715 * value * value * value)));
  }
}

std::vector<double> attention(const sim::Matrix& query, const sim::Matrix& key, const sim::Matrix& value,
                              std::size_t batches, std::size_t heads) {
  const std::size_t d = query.columns / heads;
  const std::size_t queries = query.rows / batches;
  const std::size_t keys = key.rows / batches;
  std::vector<double> output(query.values.size(), 0.0);
  std::vector<double> scores(keys);
  for (std::size_t b = 0; b < batches; ++b) {
    for (std::size_t h = 0; h < heads; ++h) {
      for (std::size_t i = 0; i < queries; ++i) {
        double maximum = -INFINITY;
        for (std::size_t j = 0; j < keys; ++j) {
          double sum = 0.0;
          for (std::size_t t = 0; t < d; ++t) {
            sum += double{query.at(b * queries + i, h * d + t)} * key.at(b * keys + j, h * d + t);
          }
          scores[j] = sum;
          maximum = std::max(maximum, sum);
        }
        double total = 0.0;
        for (double& score : scores) total += (score = std::exp(score - maximum));
        for (std::size_t t = 0; t < d; ++t) {
          double sum = 0.0;
          for (std::size_t j = 0; j < keys; ++j) sum += scores[j] * value.at(b * keys + j, h * d + t);
          output[(b * queries + i) * query.columns + h * d + t] = sum / total;
        }
      }
    }
  }
  return output;
}

int simulate_and_report(std::string_view command, const compiler::Schedule& schedule,
                        std::span<const compiler::LoweredTileProgram> programs, const SimulationWorkload& workload,
                        std::ostream& out, std::ostream& err) {
  sim::Machine machine(schedule.tile_count);
  if (auto loaded = workload.load(machine); !loaded) return report_error(err, command, sim::to_string(loaded.error()));
  const Stopwatch clock;
  auto report = sim::run(machine, schedule, programs, exchange::Topology::k318(), workload.graph);
  const double simulate_ms = clock.milliseconds();
  if (!report) return report_error(err, command, sim::to_string(report.error()));
  auto comparison = workload.compare(machine);
  if (!comparison) return report_error(err, command, sim::to_string(comparison.error()));

  out << "simulation:         " << report->commands << " kernel commands, " << report->sends << " sends, "
      << report->received_bytes << " bytes received\n";
  out << "  compared with:    " << comparison->reference << ", " << comparison->elements << " values\n";
  out << "  max abs error:    " << comparison->max_abs_error << "\n";
  out << "  max rel error:    " << comparison->max_rel_error << "\n";
  if (report->data_flow.empty()) {
    out << "  data flow:        every read found the live data of its tensor\n";
  } else {
    constexpr std::size_t SHOWN = 10;
    out << "  data flow:        " << report->data_flow.size() << " reads of data not live\n";
    for (std::size_t i = 0; i < std::min(SHOWN, report->data_flow.size()); ++i) {
      out << "    " << report->data_flow[i] << "\n";
    }
    if (report->data_flow.size() > SHOWN) out << "    ...\n";
  }
  out << "  simulation time:  " << simulate_ms << " ms (host reference " << comparison->reference_ms << " ms, ratio "
      << (comparison->reference_ms > 0 ? simulate_ms / comparison->reference_ms : 0.0) << ")\n";
  return 0;
}

}  // namespace vek::driver
