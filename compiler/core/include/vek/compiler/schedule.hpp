// The schedule: the static program every path of the compiler produces.
//
// A `Schedule` holds phases (each an exchange epoch or a compute step), every SRAM allocation
// with the phases in which it is live, the per-tensor layouts of the graph path and the per-tile
// SRAM high-water marks. All records are plain values that compare field by field; each has a
// debug form through `operator<<` whose layout is not part of the interface.
//
// Lifetimes are half-open phase ranges [live_from, live_until); `LIVE_TO_END` as `live_until`
// means live to the end of the program. Two allocations on one tile whose lifetimes overlap never
// share a byte. An `ExchangeStaging` allocation is written in exchange phase `live_from` and read
// by the compute phases after it up to and including `live_until`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/ids.hpp"
#include "vek/compiler/inline_vector.hpp"
#include "vek/compiler/shared_value.hpp"
#include "vek/compiler/shared_vector.hpp"

namespace vek::exchange {
class Topology;
}  // namespace vek::exchange

namespace vek::compiler {

// `live_until` of storage that stays live to the end of the program.
inline constexpr std::size_t LIVE_TO_END = std::numeric_limits<std::size_t>::max();

// A window of one tile's SRAM, the same on every tile: [base, limit). Valid when base < limit.
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const MemoryArena&, const MemoryArena&) = default;
};

enum class Sharding { Replicated, Rows, Columns, Heads };

struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;  // position i holds shard i
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;
  friend bool operator==(const Layout&, const Layout&) = default;
};

struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// The key that selects the kernel variant a command runs.
struct SpecializationKey {
  std::string operation;
  std::vector<std::size_t> shape;
  std::uint8_t worker_count = 0;
  std::string role;
  std::uint32_t alignment = 0;
  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

// Descriptive entries of a command, for profiles; filled only when the caller asks for them.
using KernelMetadata = std::map<std::string, std::string>;
// A command's inputs and arguments: few, so kept inside the command.
using CommandInputs = InlineVector<TensorId, 3>;
using CommandArguments = InlineVector<std::uint32_t, 4>;

// One kernel invocation on one tile. The specialization and metadata are immutable shared values:
// the commands of a phase that run one kernel variant hold one copy of its key.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  CommandInputs inputs;
  CommandArguments arguments;
  SharedValue<SpecializationKey> specialization;
  SharedValue<KernelMetadata> metadata;
  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};

// Options of an append whose other inputs are not gathered in a configuration record.
struct AppendOptions {
  bool retain_profile_metadata = false;  // fill each command's descriptive metadata
  friend bool operator==(const AppendOptions&, const AppendOptions&) = default;
};

struct Phase {
  // One exchange epoch: all transfers run together, tile to tile.
  struct Exchange {
    std::vector<Transfer> transfers;
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  // One compute step: every command runs on its own tile. The commands read and change like a
  // vector; copies of the phase, and the tile programs lowered from it, share them until changed.
  struct Compute {
    OpId op;
    SharedVector<KernelCommand> commands;
    friend bool operator==(const Compute&, const Compute&) = default;
  };

  std::variant<Exchange, Compute> value;

  Phase(Exchange phase) : value(std::move(phase)) {}
  Phase(Compute phase) : value(std::move(phase)) {}

  [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  [[nodiscard]] Exchange* exchange() { return std::get_if<Exchange>(&value); }
  [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(&value); }
  [[nodiscard]] Compute* compute() { return std::get_if<Compute>(&value); }

  friend bool operator==(const Phase&, const Phase&) = default;
};

struct AllocationKind {
  // The tensor's own storage on the tile.
  struct Home {
    friend bool operator==(const Home&, const Home&) = default;
  };
  // A receive buffer on the destination tile for the tensor during exchange phase `phase`.
  struct ExchangeStaging {
    std::size_t phase = 0;
    friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
  };

  std::variant<Home, ExchangeStaging> value;

  AllocationKind(Home kind) : value(kind) {}
  AllocationKind(ExchangeStaging kind) : value(kind) {}

  [[nodiscard]] bool is_home() const { return std::holds_alternative<Home>(value); }
  // The staging record, or nullptr for home storage.
  [[nodiscard]] const ExchangeStaging* staging() const { return std::get_if<ExchangeStaging>(&value); }
  [[nodiscard]] ExchangeStaging* staging() { return std::get_if<ExchangeStaging>(&value); }

  friend bool operator==(const AllocationKind&, const AllocationKind&) = default;
};

struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  AllocationKind kind = AllocationKind::Home{};
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  std::uint16_t tile_count = 0;
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

// True exactly when the half-open lifetimes [a_start, a_end) and [b_start, b_end) overlap, that is,
// share a phase. An empty lifetime (start >= end) holds no phase and overlaps nothing.
[[nodiscard]] constexpr bool lifetimes_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start,
                                               std::size_t b_end) noexcept {
  return a_start < a_end && b_start < b_end && a_start < b_end && b_start < a_end;
}

// True when the allocation is resident for the whole program: [0, LIVE_TO_END).
[[nodiscard]] constexpr bool is_resident(const Allocation& allocation) noexcept {
  return allocation.live_from == 0 && allocation.live_until == LIVE_TO_END;
}

std::ostream& operator<<(std::ostream& out, const MemoryArena& arena);
std::ostream& operator<<(std::ostream& out, Sharding sharding);
std::ostream& operator<<(std::ostream& out, const Layout& layout);
std::ostream& operator<<(std::ostream& out, const Transfer& transfer);
std::ostream& operator<<(std::ostream& out, const SpecializationKey& key);
std::ostream& operator<<(std::ostream& out, const KernelCommand& command);
std::ostream& operator<<(std::ostream& out, const AppendOptions& options);
std::ostream& operator<<(std::ostream& out, const Phase& phase);
std::ostream& operator<<(std::ostream& out, const AllocationKind& kind);
std::ostream& operator<<(std::ostream& out, const Allocation& allocation);
std::ostream& operator<<(std::ostream& out, const Schedule& schedule);

}  // namespace vek::compiler
