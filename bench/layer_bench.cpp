// One BERT-large encoder layer (hidden 1024, 16 heads, feed-forward 4096, FP8 weights, as
// `vek-driver model --preset bert-large --layers 1` builds it),
// planned, checked once and lowered on the k318 topology in one process, at 256, 512 and 1024
// tokens so the growth with the input is visible. Select one size with a filter, for example
// `--benchmark_filter=Layer/512` (the 1024-token layer takes several seconds). `Model/<layers>`
// runs the BERT-large model of 1 to 24 layers at 512 tokens the same way (24 layers take about
// ten seconds and three GiB).
//
// Each iteration runs the whole pipeline once and reports, as counters:
//   - the CPU time (user + system of the process), its system part and the minor page faults of
//     every stage: plan, check, lower exchanges, lower programs;
//   - the result bytes of every record kind, heap storage included, and the bytes per allocation,
//     per kernel command, per transfer, and the tile programs' bytes per compute command;
//   - the peak resident memory of the process so far, and the heap the allocator has handed out
//     (a cross-check of the byte estimates; the assembly's own records are part of it).
// After the run the program prints one line of these figures per run.
// The benchmark's own time is the CPU time of the whole pipeline. CPU time rather than wall time,
// because other processes on the machine disturb it less.
//
// The first run in a process is the cold one: every result lands on pages the kernel hands out
// fresh. Later repetitions reuse memory the allocator kept from the earlier ones and are faster.
// To measure a cold run, start one process per size with one repetition; the peak resident memory
// is only meaningful in a process that ran a single size. Even then later repetitions are not
// free of page faults: glibc gives the top of its heap back to the system when the results are
// freed. `GLIBC_TUNABLES=glibc.malloc.trim_threshold=4000000000` keeps it, and
// `GLIBC_TUNABLES=glibc.malloc.hugetlb=1` backs the heap with huge pages (far fewer faults).
//
// The byte figures are estimates from capacities: a vector counts capacity × element size, a
// string its buffer only when longer than the in-object capacity of 15, a map node 32 bytes of
// links and colour plus its key and value, a shared object its 16-byte control block plus the
// object, counted once however many records share it (the first record met counts it: a
// specialization key shared by the schedule and the lowered programs counts for the schedule). A
// list kept inline counts nothing beyond its record. The allocator's own per-block overhead is
// not counted.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vek/compiler.hpp"
#include "vek/exchange.hpp"
#include "vek/model.hpp"

namespace {

using namespace vek::compiler;

constexpr double MIB = 1024.0 * 1024.0;

// ---- heap byte estimators --------------------------------------------------------------------

// libstdc++ keeps strings of up to 15 characters inside the object.
constexpr std::size_t STRING_INLINE_CAPACITY = 15;
// A red-black tree node: colour, parent, left and right before the value.
constexpr std::size_t MAP_NODE_LINKS = 32;
// The control block `make_shared` puts in front of the object: vtable pointer and two counts.
constexpr std::size_t SHARED_CONTROL_BLOCK = 16;

std::size_t heap_bytes(const std::string& text) {
  return text.capacity() > STRING_INLINE_CAPACITY ? text.capacity() + 1 : 0;
}

template <typename T>
std::size_t heap_bytes(const std::vector<T>& values);

template <typename K, typename V>
std::size_t heap_bytes(const std::map<K, V>& map);

template <typename T, std::size_t N>
std::size_t heap_bytes(const InlineVector<T, N>& values) {
  return values.on_heap() ? values.capacity() * sizeof(T) : 0;
}

// Shared values already counted in this measurement: a value shared by many records, or by the
// schedule and its lowered programs, is counted once, where it is met first.
std::unordered_set<const void*> counted_shared_values;
// The shared storage blocks already counted: values held in one block (an epoch's exchange rows)
// share its control block, which counts once.
std::set<std::shared_ptr<const void>, std::owner_less<>> counted_blocks;

// The control block of `storage`, unless its block was counted already.
std::size_t control_block_bytes(const std::shared_ptr<const void>& storage) {
  return counted_blocks.insert(storage).second ? SHARED_CONTROL_BLOCK : 0;
}

template <typename T>
std::size_t heap_bytes(const SharedValue<T>& value);

// Trivial records own no heap storage.
template <typename T>
requires std::is_trivially_copyable_v<T> std::size_t heap_bytes(const T&) { return 0; }

std::size_t heap_bytes(const SpecializationKey& key) {
  return heap_bytes(key.operation) + heap_bytes(key.shape) + heap_bytes(key.role);
}

std::size_t heap_bytes(const KernelCommand& command) {
  return heap_bytes(command.inputs) + heap_bytes(command.arguments) + heap_bytes(command.specialization) +
         heap_bytes(command.metadata);
}

std::size_t heap_bytes(const Layout& layout) { return heap_bytes(layout.tiles); }

std::size_t heap_bytes(const LoweredExchangeGroup& group) {
  return heap_bytes(group.destination_tiles) + heap_bytes(group.receivers);
}

// Reserved to its size by lowering, so the size stands for the capacity.
std::size_t heap_bytes(const TileRows& rows) {
  std::size_t bytes = rows.size() * sizeof(TileRows::value_type);
  for (const auto& [tile, row] : rows) bytes += heap_bytes(row);
  return bytes;
}

std::size_t heap_bytes(const LoweredExchangeEpoch& epoch) {
  return heap_bytes(epoch.groups) + heap_bytes(epoch.tile_rows);
}

std::size_t heap_bytes(const LoweredExchangePhase& phase) { return heap_bytes(phase.epochs); }

template <typename T>
std::size_t heap_bytes(const std::vector<T>& values) {
  std::size_t bytes = values.capacity() * sizeof(T);
  if constexpr (!std::is_trivially_copyable_v<T>) {
    for (const T& value : values) bytes += heap_bytes(value);
  }
  return bytes;
}

template <typename T>
std::size_t heap_bytes(const SharedValue<T>& value) {
  if (value.shares_with(SharedValue<T>{})) return 0;  // the default value takes no storage
  if (!counted_shared_values.insert(&value.get()).second) return 0;
  return control_block_bytes(value.storage()) + sizeof(T) + heap_bytes(value.get());
}

template <typename T>
std::size_t heap_bytes(const SharedVector<T>& values) {
  const auto storage = values.storage();
  if (!storage || !counted_shared_values.insert(storage.get()).second) return 0;
  return SHARED_CONTROL_BLOCK + sizeof(std::vector<T>) + heap_bytes(*storage);
}

template <typename K, typename V>
std::size_t heap_bytes(const std::map<K, V>& map) {
  std::size_t bytes = map.size() * (MAP_NODE_LINKS + sizeof(std::pair<const K, V>));
  for (const auto& [key, value] : map) bytes += heap_bytes(key) + heap_bytes(value);
  return bytes;
}

// ---- result sizes ----------------------------------------------------------------------------

struct ScheduleBytes {
  std::size_t phases = 0;    // the phase records themselves
  std::size_t commands = 0;  // kernel commands with their strings, vectors and metadata
  std::size_t transfers = 0;
  std::size_t allocations = 0;
  std::size_t other = 0;  // layouts and the SRAM peaks
  std::size_t command_count = 0;
  std::size_t transfer_count = 0;
  [[nodiscard]] std::size_t total() const { return phases + commands + transfers + allocations + other; }
};

ScheduleBytes measure(const Schedule& schedule) {
  ScheduleBytes bytes;
  bytes.phases = schedule.phases.capacity() * sizeof(Phase);
  for (const Phase& phase : schedule.phases) {
    if (const Phase::Exchange* exchange = phase.exchange()) {
      bytes.transfers += heap_bytes(exchange->transfers);
      bytes.transfer_count += exchange->transfers.size();
    } else if (const Phase::Compute* compute = phase.compute()) {
      bytes.commands += heap_bytes(compute->commands);
      bytes.command_count += compute->commands.size();
    }
  }
  bytes.allocations = heap_bytes(schedule.allocations);
  bytes.other = heap_bytes(schedule.layouts) + heap_bytes(schedule.peak_sram);
  return bytes;
}

struct ProgramBytes {
  std::size_t table = 0;  // the shared step table: phases, rows by tile, resolved addresses
  std::size_t rows = 0;   // exchange rows not shared with the lowered exchanges, each counted once
  [[nodiscard]] std::size_t total() const { return table + rows; }
};

// A lowered compute command is built from the table when its step is read, and shares its kernel
// command's parts with the schedule, so only the table and rows of its own count.
ProgramBytes measure(const std::vector<LoweredTileProgram>& programs) {
  ProgramBytes bytes;
  bytes.table = programs.capacity() * sizeof(LoweredTileProgram) + step_storage_bytes(programs);
  for (const LoweredTileProgram& program : programs) {
    for (const LoweredTileStep& step : program.steps) {
      const LoweredTileStep::Exchange* exchange = step.exchange();
      // Rows shared with the lowered exchanges were counted there.
      if (exchange == nullptr || !exchange->row || !counted_shared_values.insert(exchange->row.get()).second) continue;
      bytes.rows +=
          control_block_bytes(exchange->row) + sizeof(std::vector<std::uint32_t>) + heap_bytes(*exchange->row);
    }
  }
  return bytes;
}

// ---- process clocks --------------------------------------------------------------------------

struct ProcessSample {
  double cpu_ms = 0;
  double system_ms = 0;  // the kernel's share, mostly handing out fresh pages
  long minor_faults = 0;
};

double milliseconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_usec) / 1e3;
}

ProcessSample sample() {
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6, milliseconds(usage.ru_stime),
          usage.ru_minflt};
}

double peak_resident_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / MIB;  // ru_maxrss is in KiB
}

// The bytes the allocator has handed out and not yet taken back, its own block headers included:
// a cross-check of the estimates. Zero where the allocator cannot tell.
double heap_in_use_mib() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / MIB;
#else
  return 0;
#endif
}

// Records the CPU time, its system part and the page faults of one stage as `<name>_ms`,
// `<name>_system_ms` and `<name>_faults`.
class StageClock {
 public:
  StageClock(benchmark::State& state, const char* name) : state_(state), name_(name), start_(sample()) {}
  StageClock(const StageClock&) = delete;
  StageClock& operator=(const StageClock&) = delete;
  ~StageClock() {
    const ProcessSample end = sample();
    state_.counters[name_ + "_ms"] = end.cpu_ms - start_.cpu_ms;
    state_.counters[name_ + "_system_ms"] = end.system_ms - start_.system_ms;
    state_.counters[name_ + "_faults"] = static_cast<double>(end.minor_faults - start_.minor_faults);
  }

 private:
  benchmark::State& state_;
  std::string name_;
  ProcessSample start_;
};

// ---- the benchmark ---------------------------------------------------------------------------

vek::model::ModelConfig bert_large_layer(std::uint16_t sequence) {
  vek::model::ModelConfig config = vek::model::ModelConfig::bert_large();
  config.layers = 1;
  config.sequence = sequence;
  return config;
}

void report_bytes(benchmark::State& state, const Schedule& schedule, const std::vector<LoweredExchangePhase>& lowered,
                  const std::vector<LoweredTileProgram>& programs) {
  counted_shared_values.clear();
  counted_blocks.clear();
  const ScheduleBytes schedule_bytes = measure(schedule);
  const std::size_t exchange_bytes = heap_bytes(lowered);
  const ProgramBytes program_bytes = measure(programs);
  const auto per = [](std::size_t bytes, std::size_t count) {
    return count == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(count);
  };
  auto& counters = state.counters;
  counters["phases"] = static_cast<double>(schedule.phases.size());
  counters["allocations"] = static_cast<double>(schedule.allocations.size());
  counters["commands"] = static_cast<double>(schedule_bytes.command_count);
  counters["transfers"] = static_cast<double>(schedule_bytes.transfer_count);
  counters["schedule_MiB"] = static_cast<double>(schedule_bytes.total()) / MIB;
  counters["schedule_commands_MiB"] = static_cast<double>(schedule_bytes.commands) / MIB;
  counters["schedule_transfers_MiB"] = static_cast<double>(schedule_bytes.transfers) / MIB;
  counters["schedule_allocations_MiB"] = static_cast<double>(schedule_bytes.allocations) / MIB;
  counters["schedule_phases_MiB"] = static_cast<double>(schedule_bytes.phases + schedule_bytes.other) / MIB;
  counters["lowered_exchanges_MiB"] = static_cast<double>(exchange_bytes) / MIB;
  counters["tile_programs_MiB"] = static_cast<double>(program_bytes.total()) / MIB;
  counters["result_MiB"] = static_cast<double>(schedule_bytes.total() + exchange_bytes + program_bytes.total()) / MIB;
  counters["B_per_allocation"] = per(schedule_bytes.allocations, schedule.allocations.size());
  counters["B_per_command"] = per(schedule_bytes.commands, schedule_bytes.command_count);
  counters["B_per_transfer"] = per(schedule_bytes.transfers, schedule_bytes.transfer_count);
  counters["B_per_lowered_command"] = per(program_bytes.total(), schedule_bytes.command_count);
  counters["lowered_exchange_B_per_transfer"] = per(exchange_bytes, schedule_bytes.transfer_count);
}

// Runs the pipeline on `config` once per iteration. The results of an iteration are freed before
// the next one with the timer paused, and after the last one outside the timed loop.
void run_pipeline(benchmark::State& state, const vek::model::ModelConfig& config) {
  const vek::exchange::Topology k318 = vek::exchange::Topology::k318();
  std::expected<vek::model::Encoder, vek::model::EncoderError> layer;
  std::expected<std::vector<LoweredExchangePhase>, CompileError> lowered;
  std::expected<std::vector<LoweredTileProgram>, CompileError> programs;
  for (auto _ : state) {
    state.PauseTiming();
    layer = {};
    lowered = {};
    programs = {};
    state.ResumeTiming();
    {
      const StageClock clock(state, "plan");
      layer = vek::model::assemble_encoder(config);
    }
    if (!layer) {
      state.SkipWithError(to_string(layer.error()).c_str());
      return;
    }
    const Schedule& schedule = layer->schedule;
    std::expected<void, CompileError> checked;
    {
      const StageClock clock(state, "check");
      checked = check_schedule(schedule);
    }
    if (!checked) {
      state.SkipWithError(to_string(checked.error()).c_str());
      return;
    }
    {
      const StageClock clock(state, "lower_exchanges");
      lowered = lower_exchanges(schedule, k318);
    }
    if (!lowered) {
      state.SkipWithError(to_string(lowered.error()).c_str());
      return;
    }
    {
      const StageClock clock(state, "lower_programs");
      programs = lower_tile_programs(schedule, *lowered, k318);  // from the exchanges lowered above
    }
    if (!programs) {
      state.SkipWithError(to_string(programs.error()).c_str());
      return;
    }
    state.PauseTiming();  // measuring the results is not part of the work
    report_bytes(state, schedule, *lowered, *programs);
    state.counters["check_us_per_allocation"] =
        state.counters["check_ms"].value * 1e3 / static_cast<double>(schedule.allocations.size());
    state.counters["peak_rss_MiB"] = peak_resident_mib();
    state.counters["heap_in_use_MiB"] = heap_in_use_mib();
    state.ResumeTiming();
  }
}

void BM_Layer(benchmark::State& state) {
  run_pipeline(state, bert_large_layer(static_cast<std::uint16_t>(state.range(0))));
}

// The BERT-large model at 512 tokens with 1, 2, 4, 8 and 24 layers: the first layer is planned,
// the others repeat it, so planning grows by far less than a layer's planning per layer.
void BM_Model(benchmark::State& state) {
  vek::model::ModelConfig config = vek::model::ModelConfig::bert_large();
  config.layers = static_cast<std::uint16_t>(state.range(0));
  run_pipeline(state, config);
}

double smallest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

BENCHMARK(BM_Model)
    ->Name("Model")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(24)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->ComputeStatistics("min", smallest)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Layer)
    ->Name("Layer")
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->ComputeStatistics("min", smallest)
    ->Unit(benchmark::kMillisecond);

// The console output, followed by one compact line per run with the figures a reader compares:
// CPU ms and page faults per stage, result MiB per record kind, bytes per record, peak memory.
class FiguresReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      runs_.push_back(run);
    }
  }

  void Finalize() override {
    std::ostream& out = GetOutputStream();
    out << "\nCPU ms/system ms (page faults) per stage; result MiB; bytes per record; run 1 of a process is cold\n"
        << "(Layer/<tokens of the layer>, Model/<layers of the model>)\n";
    char line[512];
    std::snprintf(line, sizeof line,
                  "%-10s %3s %19s %16s %17s %19s %8s | %8s %8s %8s %8s | %6s %6s %6s %6s | %7s %8s\n", "benchmark",
                  "run", "plan", "check", "lower exch.", "lower progr.", "total", "schedule", "exch.", "programs",
                  "all", "B/allo", "B/cmd", "B/xfer", "B/lcmd", "RSS MiB", "heap MiB");
    out << line;
    for (const Run& run : runs_) {
      const auto value = [&run](const char* name) {
        const auto counter = run.counters.find(name);
        return counter == run.counters.end() ? 0.0 : counter->second.value;
      };
      const auto stage = [&value](const std::string& name) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f/%.0f (%.0f)", value((name + "_ms").c_str()),
                      value((name + "_system_ms").c_str()), value((name + "_faults").c_str()));
        return std::string(text);
      };
      const double total =
          value("plan_ms") + value("check_ms") + value("lower_exchanges_ms") + value("lower_programs_ms");
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      std::snprintf(
          line, sizeof line,
          "%-10s %3lld %19s %16s %17s %19s %8.0f | %8.1f %8.1f %8.1f %8.1f | %6.0f %6.0f %6.0f %6.0f | %7.0f %8.1f\n",
          name.c_str(), static_cast<long long>(run.repetition_index + 1), stage("plan").c_str(), stage("check").c_str(),
          stage("lower_exchanges").c_str(), stage("lower_programs").c_str(), total, value("schedule_MiB"),
          value("lowered_exchanges_MiB"), value("tile_programs_MiB"), value("result_MiB"), value("B_per_allocation"),
          value("B_per_command"), value("B_per_transfer"), value("B_per_lowered_command"), value("peak_rss_MiB"),
          value("heap_in_use_MiB"));
      out << line;
    }
    ConsoleReporter::Finalize();
  }

 private:
  std::vector<Run> runs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
