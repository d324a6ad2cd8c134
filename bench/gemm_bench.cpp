// Time to plan a square FP16 blocked GEMM on 1472 tiles with 64 × 64 blocks and the recommended
// row block, at 4096 and at half and a quarter of it. A plan holds a few allocations per pair of
// output block and inner block, so its size grows roughly with the cube of the dimension; the
// time per allocation should stay flat.
//
// Counters: phases and allocations of the plan, allocations planned per second, the largest
// per-tile SRAM footprint of the plan's resident data, and the process's peak resident set size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "vek/compiler.hpp"
#include "vek/exchange.hpp"

namespace {

using namespace vek::compiler;

double peak_resident_set_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // reported in KiB on Linux
}

// CPU time of the whole process (user + system), in milliseconds.
double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The highest end of a resident allocation on any tile, measured from the data region's base.
std::uint32_t largest_tile_footprint(const Schedule& schedule, std::uint32_t data_base) {
  std::uint32_t largest = 0;
  for (const Allocation& allocation : schedule.allocations) {
    if (!is_resident(allocation) || allocation.address < data_base) continue;
    largest = std::max(largest, allocation.address + allocation.size - data_base);
  }
  return largest;
}

std::optional<BlockedGemmConfig> square_f16_config(std::uint16_t dimension) {
  const auto row_block = choose_gemm_row_block_for(dimension, 64, dimension, 64, 1472, GemmDataType::F16{});
  if (!row_block) return std::nullopt;
  return BlockedGemmConfig{.rows = dimension, .inner_dimension = dimension, .columns = dimension,
                           .block_dimension = 64, .inner_block_dimension = 64,
                           .row_block_dimension = *row_block, .tile_count = 1472, .data_base = 0xa0000,
                           .data_limit = 0xe8000, .data_type = GemmDataType::F16{},
                           .retain_profile_metadata = false};
}

void BM_PlanBlockedGemmF16(benchmark::State& state) {
  const auto maybe_config = square_f16_config(static_cast<std::uint16_t>(state.range(0)));
  if (!maybe_config) {
    state.SkipWithError("no row block for this problem");
    return;
  }
  const BlockedGemmConfig& config = *maybe_config;
  const std::uint16_t row_block = config.row_block_dimension;
  std::size_t phases = 0;
  std::size_t allocations = 0;
  std::uint32_t footprint = 0;
  for (auto _ : state) {
    auto plan = plan_blocked_gemm(config);
    if (!plan) {
      state.SkipWithError(to_string(plan.error()).c_str());
      return;
    }
    phases = plan->schedule.phases.size();
    allocations = plan->schedule.allocations.size();
    footprint = largest_tile_footprint(plan->schedule, config.data_base);
    benchmark::DoNotOptimize(plan);
  }
  state.counters["row_block"] = row_block;
  state.counters["phases"] = static_cast<double>(phases);
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["allocations_per_second"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["tile_footprint_bytes"] = footprint;
  state.counters["peak_rss_mib"] = peak_resident_set_mib();
}
BENCHMARK(BM_PlanBlockedGemmF16)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// The same plans followed by lowering into tile programs on the k318 board.
void BM_PlanAndLowerBlockedGemmF16(benchmark::State& state) {
  const auto config = square_f16_config(static_cast<std::uint16_t>(state.range(0)));
  if (!config) {
    state.SkipWithError("no row block for this problem");
    return;
  }
  const vek::exchange::Topology k318 = vek::exchange::Topology::k318();
  std::size_t transfers = 0;
  for (auto _ : state) {
    auto plan = plan_blocked_gemm(*config);
    if (!plan) {
      state.SkipWithError(to_string(plan.error()).c_str());
      return;
    }
    auto programs = lower_tile_programs(plan->schedule, k318);
    if (!programs) {
      state.SkipWithError(to_string(programs.error()).c_str());
      return;
    }
    transfers = 0;
    for (const Phase& phase : plan->schedule.phases) {
      if (const auto* exchange = phase.exchange()) transfers += exchange->transfers.size();
    }
    benchmark::DoNotOptimize(programs);
  }
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["peak_rss_mib"] = peak_resident_set_mib();
}
BENCHMARK(BM_PlanAndLowerBlockedGemmF16)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

// Planning and lowering measured against copying what they produce (the schedule with kernel
// commands of its own, its lowered exchanges and its tile programs, as a caller's copy shares
// their immutable parts): a compiler
// that spends little more than the copy on its result does little beyond writing it. One
// iteration, CPU time of the process; run it alone in a fresh process, since both halves are cold
// only there (`--benchmark_filter=PlanAndLowerAgainstCopy`).
//
// Counters: plan_lower_ms, copy_ms and their ratio plan_lower_per_copy.
void BM_PlanAndLowerAgainstCopyF16(benchmark::State& state) {
  const auto config = square_f16_config(static_cast<std::uint16_t>(state.range(0)));
  if (!config) {
    state.SkipWithError("no row block for this problem");
    return;
  }
  const vek::exchange::Topology k318 = vek::exchange::Topology::k318();
  for (auto _ : state) {
    const double start = process_cpu_ms();
    auto plan = plan_blocked_gemm(*config);
    if (!plan) {
      state.SkipWithError(to_string(plan.error()).c_str());
      return;
    }
    auto lowered = lower(plan->schedule, k318);
    if (!lowered) {
      state.SkipWithError(to_string(lowered.error()).c_str());
      return;
    }
    const double produced = process_cpu_ms();
    Schedule schedule_copy = plan->schedule;
    // Copies share the kernel commands until one changes them; a copy of its own is what a
    // caller who changes them pays.
    for (Phase& phase : schedule_copy.phases) {
      if (Phase::Compute* compute = phase.compute()) compute->commands.edit();
    }
    const LoweredSchedule lowered_copy = *lowered;
    const double copied = process_cpu_ms();
    benchmark::DoNotOptimize(schedule_copy);
    benchmark::DoNotOptimize(lowered_copy);
    state.counters["plan_lower_ms"] = produced - start;
    state.counters["copy_ms"] = copied - produced;
    state.counters["plan_lower_per_copy"] = (produced - start) / std::max(copied - produced, 1e-3);
  }
}
BENCHMARK(BM_PlanAndLowerAgainstCopyF16)
    ->Arg(4096)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
