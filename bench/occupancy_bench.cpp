// Occupancy of a growing schedule. A 1472-tile schedule grows in steps of 1,000 allocations to the
// benchmark's argument (the final allocation count); after every step a planner asks for the
// schedule's all-time occupancy. `BM_CachedOccupancy` asks the memory policy, whose cache folds in
// only the allocations appended since the last call and shares its lists instead of copying them;
// `BM_OccupancyFromScratch` recomputes it with `occupied_intervals_by_tile` each time. Each iteration is one whole growth, so doubling the final
// count shows how each grows (about linearly for the cache, quadratically from scratch). The run
// ends with the ratio of the two times for every final count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

#include "vek/compiler.hpp"

namespace {

using namespace vek::compiler;

constexpr std::uint16_t TILES = 1472;
constexpr std::size_t STEP = 1000;
constexpr std::uint32_t BASE = 0x58000;
constexpr std::uint32_t LIMIT = 0xe8000;

// Allocations dealt round-robin over the tiles, 0x140 bytes apart on a tile. Most leave a gap
// after them; every fourth fills its slot and touches the next, so merging has work to do.
std::vector<Allocation> planned_allocations(std::size_t count) {
  std::vector<Allocation> allocations;
  allocations.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto tile = static_cast<std::uint16_t>(i % TILES);
    const auto slot = static_cast<std::uint32_t>(i / TILES);
    const std::uint32_t size = i % 4 == 0 ? 0x140 : 0x100;
    const std::size_t live_from = 2 * (i / STEP);
    const std::size_t live_until = i % 3 == 0 ? LIVE_TO_END : live_from + 2;
    allocations.push_back(Allocation{TensorId{i}, tile, BASE + slot * 0x140, size, live_from, live_until,
                                     AllocationKind::Home{}});
  }
  return allocations;
}

// Grows a fresh schedule step by step, calling `occupancy_of` after every step.
template <class OccupancyOf>
void grow(benchmark::State& state, OccupancyOf occupancy_of) {
  const auto final_count = static_cast<std::size_t>(state.range(0));
  const std::vector<Allocation> planned = planned_allocations(final_count);
  std::size_t queries = 0;
  for (auto _ : state) {
    const MemoryPolicy policy;  // a fresh cache per growth
    Schedule schedule;
    schedule.tile_count = TILES;
    schedule.allocations.reserve(final_count);
    for (std::size_t next = 0; next < final_count; next += STEP) {
      const std::size_t end = std::min(final_count, next + STEP);
      schedule.allocations.insert(schedule.allocations.end(), planned.begin() + static_cast<std::ptrdiff_t>(next),
                                  planned.begin() + static_cast<std::ptrdiff_t>(end));
      const auto occupied = occupancy_of(policy, schedule);
      benchmark::DoNotOptimize(occupied);
      ++queries;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(queries));
  state.counters["allocations"] = static_cast<double>(final_count);
}

void BM_CachedOccupancy(benchmark::State& state) {
  grow(state, [](const MemoryPolicy& policy, const Schedule& schedule) {
    return policy.occupied_all(schedule, BASE, LIMIT);
  });
}
BENCHMARK(BM_CachedOccupancy)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

void BM_OccupancyFromScratch(benchmark::State& state) {
  grow(state, [](const MemoryPolicy&, const Schedule& schedule) {
    return occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0, LIVE_TO_END, BASE, LIMIT);
  });
}
BENCHMARK(BM_OccupancyFromScratch)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// The console output, followed by "from scratch / cached" (CPU time, which another process on the
// machine disturbs less than wall time) for every final allocation count.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto counter = run.counters.find("allocations");
      if (counter == run.counters.end()) continue;
      const auto count = static_cast<std::size_t>(counter->second.value);
      const bool cached = run.run_name.function_name == "BM_CachedOccupancy";
      (cached ? cached_time_ : scratch_time_)[count] = run.GetAdjustedCPUTime();
    }
  }

  void Finalize() override {
    for (const auto& [count, cached] : cached_time_) {
      const auto scratch = scratch_time_.find(count);
      if (scratch == scratch_time_.end() || cached <= 0) continue;
      GetOutputStream() << "occupancy at " << count << " allocations: from scratch / cached = "
                        << scratch->second / cached << '\n';
    }
    ConsoleReporter::Finalize();
  }

 private:
  std::map<std::size_t, double> cached_time_;
  std::map<std::size_t, double> scratch_time_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
