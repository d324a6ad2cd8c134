// Time to plan a blocked MLP of width 2048 over a batch of 512 in FP32 with 64 × 64 blocks and the
// recommended row block on 1472 tiles, window [0xa0000, 0xe8000): every layer is one single-wave
// GEMM of 1280 output blocks, so the schedule grows linearly with the layer count (2, 4, 8).
// Planning alone, and planning followed by lowering every tile's program for the k318 board.
//
// Counters: phases and allocations of the plan, and allocations per second.
#include <benchmark/benchmark.h>

#include <optional>

#include "vek/compiler.hpp"
#include "vek/exchange.hpp"

namespace {

using namespace vek::compiler;

std::optional<BlockedMlpConfig> mlp_config(std::uint16_t layers) {
  const auto row_block = choose_gemm_row_block_for(512, 64, 2048, 64, 1472, GemmDataType::F32{});
  if (!row_block) return std::nullopt;
  return BlockedMlpConfig{.batch = 512,
                          .width = 2048,
                          .layers = layers,
                          .block_dimension = 64,
                          .inner_block_dimension = 64,
                          .row_block_dimension = *row_block,
                          .tile_count = 1472,
                          .data_base = 0xa0000,
                          .data_limit = 0xe8000,
                          .data_type = GemmDataType::F32{}};
}

struct PlanSize {
  std::size_t phases = 0;
  std::size_t allocations = 0;
};

PlanSize size_of(const Schedule& schedule) { return {schedule.phases.size(), schedule.allocations.size()}; }

void report(benchmark::State& state, PlanSize size) {
  state.counters["phases"] = static_cast<double>(size.phases);
  state.counters["allocations"] = static_cast<double>(size.allocations);
  state.counters["allocations_per_second"] =
      benchmark::Counter(static_cast<double>(size.allocations), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlanBlockedMlp(benchmark::State& state) {
  const auto config = mlp_config(static_cast<std::uint16_t>(state.range(0)));
  if (!config) {
    state.SkipWithError("no row block for this problem");
    return;
  }
  PlanSize size;
  for (auto _ : state) {
    auto plan = plan_blocked_mlp(*config);
    if (!plan) {
      state.SkipWithError(to_string(plan.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
    size = size_of(plan->schedule);
  }
  report(state, size);
}
BENCHMARK(BM_PlanBlockedMlp)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_PlanAndLowerBlockedMlp(benchmark::State& state) {
  const auto config = mlp_config(static_cast<std::uint16_t>(state.range(0)));
  if (!config) {
    state.SkipWithError("no row block for this problem");
    return;
  }
  const vek::exchange::Topology board = vek::exchange::Topology::k318();
  PlanSize size;
  for (auto _ : state) {
    auto plan = plan_blocked_mlp(*config);
    if (!plan) {
      state.SkipWithError(to_string(plan.error()).c_str());
      return;
    }
    auto programs = lower_tile_programs(plan->schedule, board);
    if (!programs) {
      state.SkipWithError(to_string(programs.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(programs);
    size = size_of(plan->schedule);
  }
  report(state, size);
}
BENCHMARK(BM_PlanAndLowerBlockedMlp)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
