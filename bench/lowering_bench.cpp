// Lowering a schedule shaped like a large blocked GEMM: 1472 tiles, every exchange phase moving
// two blocks into every tile (2 × 1472 transfers between distinct tiles, each received into its
// own staging buffer), a compute phase after each exchange reading both copies. Run at 100, 200
// and 400 exchange phases so the growth with the number of transfers is visible.
//
// Each benchmark runs twice. The plain run measures a process as it comes: the allocator hands
// freed memory back to the system, so every iteration pays for the kernel providing fresh pages
// for the result (about 280 bytes per transfer), which on a virtual machine can cost as much as the
// lowering itself. The "WarmMemory" run keeps freed memory in the process, as a long-running
// driver that lowers one model after another would, and so measures the lowering alone.
#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <expected>
#include <limits>
#include <utility>

#include "vek/compiler.hpp"
#include "vek/exchange.hpp"

namespace {

using namespace vek::compiler;

constexpr std::uint16_t TILES = 1472;
constexpr std::uint32_t BLOCK_BYTES = 4096;

Schedule gemm_shaped_schedule(std::size_t exchange_phases) {
  Schedule schedule;
  schedule.tile_count = TILES;
  // Tensors 0..2·TILES−1 are the resident blocks: tile t holds blocks 2t and 2t + 1.
  for (std::uint16_t tile = 0; tile < TILES; ++tile) {
    for (std::size_t block = 0; block < 2; ++block) {
      schedule.allocations.push_back(Allocation{TensorId{2u * tile + block}, tile,
                                                static_cast<std::uint32_t>(0x60000 + block * BLOCK_BYTES), BLOCK_BYTES,
                                                0, LIVE_TO_END, AllocationKind::Home{}});
    }
  }
  std::size_t next_tensor = 2u * TILES;
  for (std::size_t step = 0; step < exchange_phases; ++step) {
    const std::size_t exchange_phase = schedule.phases.size();
    Phase::Exchange exchange;
    Phase::Compute compute{OpId{exchange_phase + 1}, {}};
    for (std::uint16_t tile = 0; tile < TILES; ++tile) {
      // Shifts that vary with the step and never map a tile onto itself.
      const auto left_source = static_cast<std::uint16_t>((tile + 1 + step % (TILES - 2)) % TILES);
      const auto right_source = static_cast<std::uint16_t>((tile + TILES - 1 - (3 * step) % (TILES - 2)) % TILES);
      const TensorId left{2u * left_source};
      const TensorId right{2u * right_source + 1};
      exchange.transfers.push_back(Transfer{left_source, tile, left, BLOCK_BYTES});
      exchange.transfers.push_back(Transfer{right_source, tile, right, BLOCK_BYTES});
      schedule.allocations.push_back(Allocation{left, tile, 0x50000, BLOCK_BYTES, exchange_phase, exchange_phase + 1,
                                                AllocationKind::ExchangeStaging{exchange_phase}});
      schedule.allocations.push_back(Allocation{right, tile, 0x50000 + BLOCK_BYTES, BLOCK_BYTES, exchange_phase,
                                                exchange_phase + 1, AllocationKind::ExchangeStaging{exchange_phase}});
      const TensorId product{next_tensor++};
      schedule.allocations.push_back(Allocation{product, tile, 0x70000, BLOCK_BYTES, exchange_phase + 1,
                                                exchange_phase + 2, AllocationKind::Home{}});
      compute.commands.push_back(
          KernelCommand{tile, product, {left, right}, {}, SpecializationKey{"gemm", {64, 64}, 6, "body", 16}, {}});
    }
    schedule.phases.push_back(std::move(exchange));
    schedule.phases.push_back(std::move(compute));
  }
  return schedule;
}

// Keeps freed memory in the process while alive (where the allocator allows it).
class WarmMemory {
 public:
  WarmMemory() {
#if defined(__GLIBC__)
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    mallopt(M_MMAP_THRESHOLD, std::numeric_limits<int>::max() / 2);
#endif
  }
  WarmMemory(const WarmMemory&) = delete;
  WarmMemory& operator=(const WarmMemory&) = delete;
  ~WarmMemory() {
#if defined(__GLIBC__)
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  }
};

template <class Lower>
void run_lowering(benchmark::State& state, Lower lower) {
  const std::size_t phases = static_cast<std::size_t>(state.range(0));
  const Schedule schedule = gemm_shaped_schedule(phases);
  const vek::exchange::Topology topology = vek::exchange::Topology::k318();
  for (auto _ : state) {
    auto result = lower(schedule, topology);
    if (!result) {
      state.SkipWithError(to_string(result.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  const double transfers = static_cast<double>(phases) * 2 * TILES;
  state.counters["transfers"] = transfers;
  state.counters["transfers_per_second"] = benchmark::Counter(transfers, benchmark::Counter::kIsIterationInvariantRate);
}

auto lower_exchanges_only = [](const Schedule& s, const vek::exchange::Topology& t) {
  return vek::compiler::lower_exchanges(s, t);
};
auto lower_tile_programs_only = [](const Schedule& s, const vek::exchange::Topology& t) {
  return vek::compiler::lower_tile_programs(s, t);
};

void BM_LowerExchanges(benchmark::State& state) { run_lowering(state, lower_exchanges_only); }

void BM_LowerExchangesWarmMemory(benchmark::State& state) {
  const WarmMemory warm;
  run_lowering(state, lower_exchanges_only);
}

void BM_LowerTilePrograms(benchmark::State& state) { run_lowering(state, lower_tile_programs_only); }

void BM_LowerTileProgramsWarmMemory(benchmark::State& state) {
  const WarmMemory warm;
  run_lowering(state, lower_tile_programs_only);
}

// A caller that wants both the exchanges and the programs: two whole lowerings, as before there
// was a way to build the programs from lowered exchanges, against the one-call lowering.
std::expected<std::pair<std::size_t, std::size_t>, CompileError> lower_both_twice(const Schedule& s,
                                                                                  const vek::exchange::Topology& t) {
  auto exchanges = lower_exchanges(s, t);
  if (!exchanges) return std::unexpected(exchanges.error());
  auto programs = lower_tile_programs(s, t);
  if (!programs) return std::unexpected(programs.error());
  return std::pair{exchanges->size(), programs->size()};
}
auto lower_both_once = [](const Schedule& s, const vek::exchange::Topology& t) { return lower(s, t); };

void BM_LowerBothTwice(benchmark::State& state) { run_lowering(state, lower_both_twice); }
void BM_LowerBothOnce(benchmark::State& state) { run_lowering(state, lower_both_once); }

BENCHMARK(BM_LowerExchanges)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerExchangesWarmMemory)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LowerTilePrograms)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerTileProgramsWarmMemory)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_LowerBothTwice)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerBothOnce)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace
