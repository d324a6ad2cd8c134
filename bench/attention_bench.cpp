// Time to plan flash attention on 1472 tiles with automatic blocking, and to lower the plan into
// tile programs for the k318 board, for two encoder shapes:
//   - batch 8, sequence 256, hidden 1024, 16 heads: 1408 tasks of 24 query rows, 2 key blocks;
//   - batch 1, sequence 1024, hidden 1152, 16 heads: 1376 tasks of 12 query rows, 11 key blocks.
// A plan holds four kernel commands per task and key block, so the work grows with tasks × key
// blocks; the time per command should stay flat between the two shapes.
//
// Counters: tasks, key blocks per head, phases, kernel commands and transfers of the plan, and
// commands handled per second.
#include <benchmark/benchmark.h>

#include <cstddef>

#include "vek/compiler.hpp"
#include "vek/exchange/topology.hpp"

namespace {

using namespace vek::compiler;

FlashAttentionConfig shape(std::int64_t index) {
  if (index == 0) {
    return FlashAttentionConfig{.batch_size = 8,
                                .sequence_length = 256,
                                .hidden_size = 1024,
                                .attention_heads = 16,
                                .tile_count = 1472,
                                .data_base = 0xa0000,
                                .data_limit = 0xe8000};
  }
  return FlashAttentionConfig{.batch_size = 1,
                              .sequence_length = 1024,
                              .hidden_size = 1152,
                              .attention_heads = 16,
                              .tile_count = 1472,
                              .data_base = 0xa0000,
                              .data_limit = 0xe8000};
}

struct PlanSize {
  std::size_t commands = 0;
  std::size_t transfers = 0;
};

PlanSize size_of(const Schedule& schedule) {
  PlanSize size;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.exchange()) {
      size.transfers += exchange->transfers.size();
    } else {
      size.commands += phase.compute()->commands.size();
    }
  }
  return size;
}

void report(benchmark::State& state, const FlashAttentionConfig& config, const FlashAttentionPlan& plan) {
  const PlanSize size = size_of(plan.schedule);
  const std::size_t heads = std::size_t{config.batch_size} * config.attention_heads;
  state.counters["tasks"] = static_cast<double>(plan.tasks.size());
  state.counters["key_blocks"] = static_cast<double>(plan.key_values.size() / heads);
  state.counters["phases"] = static_cast<double>(plan.schedule.phases.size());
  state.counters["commands"] = static_cast<double>(size.commands);
  state.counters["transfers"] = static_cast<double>(size.transfers);
  state.counters["commands_per_second"] =
      benchmark::Counter(static_cast<double>(size.commands), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlanFlashAttention(benchmark::State& state) {
  const FlashAttentionConfig config = shape(state.range(0));
  FlashAttentionPlan last;
  for (auto _ : state) {
    auto plan = plan_flash_attention(config);
    if (!plan) {
      state.SkipWithError(to_string(plan.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
    last = std::move(*plan);
  }
  report(state, config, last);
}
BENCHMARK(BM_PlanFlashAttention)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PlanAndLowerFlashAttention(benchmark::State& state) {
  const FlashAttentionConfig config = shape(state.range(0));
  const vek::exchange::Topology board = vek::exchange::Topology::k318();
  FlashAttentionPlan last;
  for (auto _ : state) {
    auto plan = plan_flash_attention(config);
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
    last = std::move(*plan);
  }
  report(state, config, last);
}
BENCHMARK(BM_PlanAndLowerFlashAttention)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
