// Time to plan a stand-alone affine layer norm of 1152-wide rows in 12-row shards on 1472 tiles:
// 729 rows (61 shards), then twice, four and eight times as many rows. The plan lays out one
// input per shard, places the affine pair by resident pressure, builds the occupancy of the
// window once and places every output in it; the time per shard should stay flat as the rows
// double.
//
// Counters: shards planned, transfers of the affine pair, and shards planned per second.
#include <benchmark/benchmark.h>

#include <bit>

#include "vek/compiler.hpp"

namespace {

using namespace vek::compiler;

void BM_PlanAffineLayerNormF16(benchmark::State& state) {
  const AffineLayerNormConfig config{.rows = static_cast<std::uint16_t>(state.range(0)),
                                     .columns = 1152,
                                     .row_block_dimension = 12,
                                     .tile_count = 1472,
                                     .data_base = 0xa0000,
                                     .data_limit = 0xe8000,
                                     .epsilon_bits = std::bit_cast<std::uint32_t>(1e-6f)};
  std::size_t shards = 0;
  std::size_t transfers = 0;
  for (auto _ : state) {
    auto plan = plan_affine_layer_norm_f16(config);
    if (!plan) {
      state.SkipWithError(to_string(plan.error()).c_str());
      return;
    }
    shards = plan->input.size();
    transfers = plan->schedule.phases.front().exchange()->transfers.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["shards"] = static_cast<double>(shards);
  state.counters["transfers"] = static_cast<double>(transfers);
  state.counters["shards_per_second"] =
      benchmark::Counter(static_cast<double>(shards), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlanAffineLayerNormF16)->Arg(729)->Arg(1458)->Arg(2916)->Arg(5832)->Unit(benchmark::kMicrosecond);

}  // namespace
