// `vek-driver encoder`: compiles the reference encoder graph, summarises the schedule, and runs
// the host reference on the deterministic weights with a fixed input.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>

#include "arguments.hpp"
#include "commands.hpp"
#include "vek/compiler.hpp"
#include "vek/exchange.hpp"

namespace vek::driver {
namespace {

using compiler::Schedule;

struct ScheduleSummary {
  std::size_t compute_phases = 0;
  std::size_t exchange_phases = 0;
  std::size_t transfers = 0;
  std::size_t home_allocations = 0;
  std::size_t staging_allocations = 0;
  std::uint32_t peak_bytes = 0;
  std::uint16_t peak_tile = 0;
};

ScheduleSummary summarise(const Schedule& schedule) {
  ScheduleSummary summary;
  for (const compiler::Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      ++summary.exchange_phases;
      summary.transfers += exchange->transfers.size();
    } else {
      ++summary.compute_phases;
    }
  }
  for (const compiler::Allocation& allocation : schedule.allocations) {
    ++(allocation.kind.is_home() ? summary.home_allocations : summary.staging_allocations);
  }
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    if (bytes > summary.peak_bytes) {
      summary.peak_bytes = bytes;
      summary.peak_tile = tile;
    }
  }
  return summary;
}

// Per exchange phase: groups, slots, launches and estimated cycles, then the totals.
void print_exchange_lowering(std::ostream& out, std::span<const compiler::LoweredExchangePhase> phases,
                             double lowering_ms) {
  out << "exchange lowering on k318 (in " << lowering_ms << " ms):\n";
  std::uint64_t groups = 0, slots = 0, launches = 0, cycles = 0, words = 0;
  for (const compiler::LoweredExchangePhase& phase : phases) {
    std::size_t phase_groups = 0, phase_slots = 0;
    for (const compiler::LoweredExchangeEpoch& epoch : phase.epochs) {
      phase_groups += epoch.groups.size();
      phase_slots += epoch.slots;
    }
    out << "  phase " << phase.phase << ": " << phase_groups << " groups, " << phase_slots << " slots, "
        << phase.cost.launches << " launches, " << phase.cost.estimated_cycles << " cycles, "
        << phase.cost.payload_words << " words\n";
    groups += phase_groups;
    slots += phase_slots;
    launches += phase.cost.launches;
    cycles += phase.cost.estimated_cycles;
    words += phase.cost.payload_words;
  }
  out << "  total:   " << groups << " groups, " << slots << " slots, " << launches << " launches, " << cycles
      << " cycles, " << words << " words\n";
}

// A fixed input: small values that repeat with period 19.
std::vector<float> fixed_input(std::size_t length) {
  std::vector<float> input(length);
  for (std::size_t i = 0; i < length; ++i) input[i] = (static_cast<float>(i % 19) - 9.0f) / 16.0f;
  return input;
}

// FNV-1a over the bit patterns: equal only for bit-identical outputs.
std::uint64_t fingerprint(std::span<const float> values) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (float value : values) {
    hash ^= std::bit_cast<std::uint32_t>(value);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int run_encoder(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  const compiler::EncoderConfig defaults;
  std::uint64_t sequence = defaults.sequence;
  std::uint64_t hidden = defaults.hidden;
  std::uint64_t heads = defaults.heads;
  std::uint64_t feed_forward = defaults.feed_forward;
  std::uint64_t tiles = compiler::CompilerOptions{}.tile_count;
  const NumericFlag flags[] = {
      {"sequence", "rows of the input (tokens)", &sequence},
      {"hidden", "width of the model", &hidden},
      {"heads", "attention heads of the host reference; must divide --hidden", &heads},
      {"feed-forward", "width of the feed-forward layer", &feed_forward},
      {"tiles", "tiles the schedule may use", &tiles, std::numeric_limits<std::uint16_t>::max()},
  };
  if (std::find(arguments.begin(), arguments.end(), "--help") != arguments.end()) {
    out << "usage: vek-driver encoder [flags]\n" << flags_help(flags);
    return 0;
  }
  if (auto parsed = parse_flags(arguments, flags); !parsed) {
    err << "vek-driver encoder: " << parsed.error() << '\n';
    return 2;
  }

  const compiler::EncoderConfig config{sequence, hidden, heads, feed_forward};
  compiler::CompilerOptions options;
  options.tile_count = static_cast<std::uint16_t>(tiles);

  auto graph = compiler::encoder_graph(config);
  if (!graph) {
    err << "vek-driver encoder: " << graph.error() << '\n';
    return 1;
  }
  const auto compile_start = std::chrono::steady_clock::now();
  auto schedule = compiler::compile(*graph, options);
  const double compile_ms = milliseconds_since(compile_start);
  if (!schedule) {
    err << "vek-driver encoder: " << schedule.error() << '\n';
    return 1;
  }

  const ScheduleSummary summary = summarise(*schedule);
  out << "encoder: sequence " << sequence << ", hidden " << hidden << ", heads " << heads << ", feed-forward "
      << feed_forward << "\n"
      << "graph: " << graph->tensors.size() << " tensors, " << graph->ops.size() << " operations\n"
      << "schedule (compiled in " << compile_ms << " ms):\n"
      << "  tiles:        " << schedule->tile_count << " (" << schedule->peak_sram.size() << " hold data)\n"
      << "  phases:       " << schedule->phases.size() << " (" << summary.compute_phases << " compute, "
      << summary.exchange_phases << " exchange)\n"
      << "  transfers:    " << summary.transfers << "\n"
      << "  allocations:  " << schedule->allocations.size() << " (" << summary.home_allocations << " home, "
      << summary.staging_allocations << " staging)\n"
      << "  peak SRAM:    " << summary.peak_bytes << " bytes on tile " << summary.peak_tile << "\n";

  const vek::exchange::Topology k318 = vek::exchange::Topology::k318();
  const auto lowering_start = std::chrono::steady_clock::now();
  auto lowered = schedule->lower_exchanges(k318);
  auto programs = lowered ? schedule->lower_tile_programs(k318) : std::unexpected(lowered.error());
  const double lowering_ms = milliseconds_since(lowering_start);
  if (!programs) {
    err << "vek-driver encoder: " << programs.error() << '\n';
    return 1;
  }
  print_exchange_lowering(out, *lowered, lowering_ms);
  std::size_t longest = 0;
  for (const compiler::LoweredTileProgram& program : *programs) longest = std::max(longest, program.steps.size());
  out << "  tile programs: " << programs->size() << " (the longest has " << longest << " steps)\n";

  const std::vector<float> input = fixed_input(sequence * hidden);
  const auto reference_start = std::chrono::steady_clock::now();
  auto output = compiler::encoder_reference(config, input, compiler::EncoderWeights::deterministic(config));
  const double reference_ms = milliseconds_since(reference_start);
  if (!output) {
    err << "vek-driver encoder: " << output.error() << '\n';
    return 1;
  }
  float sum = 0.0f;
  for (float value : *output) sum += value;
  out << "reference output (computed in " << reference_ms << " ms):\n"
      << "  values:       " << output->size() << "\n"
      << "  sum:          " << sum << "\n"
      << "  fingerprint:  0x" << std::hex << fingerprint(*output) << std::dec << "\n";
  return 0;
}

}  // namespace vek::driver
