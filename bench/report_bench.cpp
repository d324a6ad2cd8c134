// The views of one BERT-large encoder layer (hidden 1024, 16 heads, feed-forward 4096, as
// `vek-driver model --preset bert-large --layers 1` plans it), at 128, 256 and 512 tokens, so that the growth with the
// schedule is visible: live SRAM (`sram_usage`), the memory analysis, the memory view page and the trace. The layer is
// assembled and lowered once per size, outside the timing. Each benchmark reports allocations per second; a stage that
// stays linear keeps that rate as the layer grows.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <ostream>
#include <streambuf>

#include "vek/compiler.hpp"
#include "vek/exchange.hpp"
#include "vek/model.hpp"
#include "vek/report.hpp"

namespace {

// Counts what is written and keeps none of it.
class CountingBuffer : public std::streambuf {
 public:
  std::size_t bytes = 0;

 protected:
  int_type overflow(int_type c) override {
    ++bytes;
    return c;
  }
  std::streamsize xsputn(const char*, std::streamsize count) override {
    bytes += static_cast<std::size_t>(count);
    return count;
  }
};

struct Layer {
  vek::compiler::Schedule schedule;
  std::vector<vek::compiler::LoweredExchangePhase> exchanges;
};

const Layer& layer(std::uint16_t sequence) {
  static std::map<std::uint16_t, std::unique_ptr<Layer>> layers;
  auto& made = layers[sequence];
  if (made) return *made;
  vek::model::ModelConfig config = vek::model::ModelConfig::bert_large();
  config.layers = 1;
  config.sequence = sequence;
  auto assembled = vek::model::assemble_encoder(config);
  made = std::make_unique<Layer>();
  if (!assembled) return *made;
  made->schedule = std::move(assembled->schedule);
  auto exchanges = lower_exchanges(made->schedule, vek::exchange::Topology::k318());
  if (exchanges) made->exchanges = std::move(*exchanges);
  return *made;
}

template <typename Stage>
void run(benchmark::State& state, Stage stage) {
  const Layer& measured = layer(static_cast<std::uint16_t>(state.range(0)));
  if (measured.schedule.allocations.empty()) {
    state.SkipWithError("the layer could not be assembled");
    return;
  }
  for (auto _ : state) stage(measured);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * measured.schedule.allocations.size()));
  state.counters["allocations"] = static_cast<double>(measured.schedule.allocations.size());
}

void SramUsage(benchmark::State& state) {
  run(state, [](const Layer& l) { benchmark::DoNotOptimize(vek::compiler::sram_usage(l.schedule)); });
}

void MemoryAnalysis(benchmark::State& state) {
  run(state, [](const Layer& l) { benchmark::DoNotOptimize(vek::report::analyse_memory(l.schedule)); });
}

void MemoryView(benchmark::State& state) {
  run(state, [&](const Layer& l) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    vek::report::write_memory_view(out, l.schedule);
    state.counters["page_bytes"] = static_cast<double>(buffer.bytes);
  });
}

void Trace(benchmark::State& state) {
  run(state, [&](const Layer& l) {
    CountingBuffer buffer;
    std::ostream out(&buffer);
    benchmark::DoNotOptimize(vek::report::write_trace(out, l.schedule, l.exchanges));
    state.counters["trace_bytes"] = static_cast<double>(buffer.bytes);
  });
}

}  // namespace

BENCHMARK(SramUsage)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(MemoryAnalysis)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(MemoryView)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(Trace)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
