// Time to compile the reference encoder graph on 1472 tiles, at a large configuration and at
// half and double its sequence length, so the growth with problem size is visible.
#include <benchmark/benchmark.h>

#include "vek/compiler.hpp"

namespace {

using namespace vek::compiler;

void BM_CompileEncoder(benchmark::State& state) {
  const EncoderConfig config{.sequence = static_cast<std::size_t>(state.range(0)), .hidden = 1024, .heads = 16,
                             .feed_forward = 4096};
  const Graph graph = encoder_graph(config).value();
  CompilerOptions options;
  options.tile_count = 1472;
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto schedule = compile(graph, options);
    if (!schedule) {
      state.SkipWithError(to_string(schedule.error()).c_str());
      return;
    }
    allocations = schedule->allocations.size();
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["allocations_per_second"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CompileEncoder)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
