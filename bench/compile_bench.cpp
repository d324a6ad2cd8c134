// Time to compile the reference encoder graph on 1472 tiles: hidden 768, feed-forward 3072, at
// sequence 128 and at a half and a quarter of it, so the growth with problem size is visible. At
// sequence 128 every result tile of a projection reads a third of its 2.25 MiB weight, and the
// schedule holds about 1.5 million transfers and as many staging buffers.
#include <benchmark/benchmark.h>

#include "vek/compiler.hpp"

namespace {

using namespace vek::compiler;

void BM_CompileEncoder(benchmark::State& state) {
  const EncoderConfig config{.sequence = static_cast<std::size_t>(state.range(0)), .hidden = 768, .heads = 12,
                             .feed_forward = 3072};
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
BENCHMARK(BM_CompileEncoder)->Arg(32)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace
