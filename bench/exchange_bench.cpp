// Plan-building throughput of the exchange library on the k318 board: point-to-point and
// multicast plans for every ordered pair of a set of tiles, and one multicast per tile to every
// other tile of the set. The set doubles from a quarter of the board to the whole board, so the
// pair count grows fourfold per step; plans per second should stay flat.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "vek/exchange.hpp"

namespace {

using namespace vek::exchange;

// A transfer long enough to need a send-off word after its first send word.
constexpr std::uint32_t WORDS = 256;

[[nodiscard]] std::uint16_t tile_set_size(const benchmark::State& state) {
  return static_cast<std::uint16_t>(state.range(0));
}

void report_plans(benchmark::State& state, std::uint64_t plans_per_iteration) {
  state.counters["plans"] = static_cast<double>(plans_per_iteration);
  state.counters["plans_per_second"] =
      benchmark::Counter(static_cast<double>(plans_per_iteration), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PointToPointAllPairs(benchmark::State& state) {
  const Topology board = Topology::k318();
  const std::uint16_t tiles = tile_set_size(state);
  for (auto _ : state) {
    for (std::uint16_t sender = 0; sender < tiles; ++sender) {
      for (std::uint16_t receiver = 0; receiver < tiles; ++receiver) {
        if (sender == receiver) continue;
        auto plan = board.point_to_point(sender, receiver, WORDS);
        if (!plan) {
          state.SkipWithError(to_string(plan.error()).c_str());
          return;
        }
        benchmark::DoNotOptimize(plan);
      }
    }
  }
  report_plans(state, std::uint64_t{tiles} * (tiles - 1u));
}
BENCHMARK(BM_PointToPointAllPairs)->Arg(368)->Arg(736)->Arg(1472)->Unit(benchmark::kMillisecond);

void BM_MulticastAllPairs(benchmark::State& state) {
  const Topology board = Topology::k318();
  const std::uint16_t tiles = tile_set_size(state);
  std::vector<std::uint16_t> receiver(1);
  for (auto _ : state) {
    for (std::uint16_t sender = 0; sender < tiles; ++sender) {
      for (std::uint16_t destination = 0; destination < tiles; ++destination) {
        if (sender == destination) continue;
        receiver[0] = destination;
        auto plan = board.multicast(sender, receiver, WORDS, 0);
        if (!plan) {
          state.SkipWithError(to_string(plan.error()).c_str());
          return;
        }
        benchmark::DoNotOptimize(plan);
      }
    }
  }
  report_plans(state, std::uint64_t{tiles} * (tiles - 1u));
}
BENCHMARK(BM_MulticastAllPairs)->Arg(368)->Arg(736)->Arg(1472)->Unit(benchmark::kMillisecond);

// Every tile of the set multicasts to all the others: one plan per tile, tiles - 1 receiver rows each.
void BM_MulticastFanOut(benchmark::State& state) {
  const Topology board = Topology::k318();
  const std::uint16_t tiles = tile_set_size(state);
  std::vector<std::uint16_t> receivers;
  receivers.reserve(tiles);
  for (auto _ : state) {
    for (std::uint16_t sender = 0; sender < tiles; ++sender) {
      receivers.clear();
      for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        if (tile != sender) receivers.push_back(tile);
      }
      auto plan = board.multicast(sender, receivers, WORDS, 0);
      if (!plan) {
        state.SkipWithError(to_string(plan.error()).c_str());
        return;
      }
      benchmark::DoNotOptimize(plan);
    }
  }
  report_plans(state, tiles);
  const std::uint64_t rows = std::uint64_t{tiles} * (tiles - 1u);
  state.counters["receiver_rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MulticastFanOut)->Arg(368)->Arg(736)->Arg(1472)->Unit(benchmark::kMillisecond);

}  // namespace
