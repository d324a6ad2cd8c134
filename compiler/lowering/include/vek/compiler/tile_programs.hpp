// Tile program lowering: one straight program per tile of a schedule.
//
// Every tile 0..tile_count−1 gets a program that passes through the schedule's phases in order:
// per epoch of an exchange phase, the tile's exchange program or the shared inactive row; per
// compute phase, the tile's kernel commands with every input and output address resolved, or
// one idle step.
//
//   auto programs = lower_tile_programs(schedule, vek::exchange::Topology::k318());
//
// A caller who wants the lowered exchanges as well lowers both at once, or builds the programs
// from exchanges it already holds, so that nothing is lowered twice:
//
//   auto lowered = lower(schedule, topology);  // lowered->exchanges, lowered->tile_programs
//   auto programs = lower_tile_programs(schedule, *exchanges, topology);
//
// Log events (target "vek_compiler"): "step begun" and "step done" with step
// "lower_tile_programs" (info: phases, allocations), "lowered per-tile programs" (info: tiles).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "vek/compiler/exchange_lowering.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// A kernel command with its phase and resolved SRAM addresses. Its specialization and metadata
// share the schedule's storage, so it copies no text, yet it stays valid after the schedule is
// gone.
struct LoweredComputeCommand {
  OpId op;
  std::size_t phase = 0;
  TensorId output;
  CommandInputs inputs;
  std::uint32_t output_address = 0;
  InlineVector<std::uint32_t, 3> input_addresses;  // one per input, where the tile reads it in this phase
  CommandArguments arguments;
  SharedValue<SpecializationKey> specialization;
  SharedValue<KernelMetadata> metadata;
  friend bool operator==(const LoweredComputeCommand&, const LoweredComputeCommand&) = default;
};

// An exchange program shared, immutable, by every step that runs it.
using SharedExchangeRow = std::shared_ptr<const std::vector<std::uint32_t>>;

struct LoweredTileStep {
  struct Exchange {
    std::size_t phase = 0;
    std::size_t epoch = 0;
    SharedExchangeRow row;
    // Rows compare by their words, not by which instance holds them.
    friend bool operator==(const Exchange& a, const Exchange& b) {
      return a.phase == b.phase && a.epoch == b.epoch && (a.row == b.row || (a.row && b.row && *a.row == *b.row));
    }
  };
  // Holds its command on the heap, so that exchange and idle steps stay small.
  struct Compute {
    std::shared_ptr<const LoweredComputeCommand> command;
    friend bool operator==(const Compute& a, const Compute& b) {
      return a.command == b.command || (a.command && b.command && *a.command == *b.command);
    }
  };
  struct IdleCompute {
    OpId op;
    std::size_t phase = 0;
    friend bool operator==(const IdleCompute&, const IdleCompute&) = default;
  };

  std::variant<Exchange, Compute, IdleCompute> value;

  LoweredTileStep(Exchange step) : value(std::move(step)) {}
  LoweredTileStep(Compute step) : value(std::move(step)) {}
  LoweredTileStep(IdleCompute step) : value(step) {}

  [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(&value); }
  [[nodiscard]] const IdleCompute* idle() const { return std::get_if<IdleCompute>(&value); }

  friend bool operator==(const LoweredTileStep&, const LoweredTileStep&) = default;
};

namespace detail {
struct LoweredProgramTable;  // tile_programs.cpp
}  // namespace detail

// The steps of one tile program: a sequence of `LoweredTileStep` that reads like a vector.
//
// Lowering does not store a step per tile and phase. The programs of one lowering share one
// immutable table (the phases, each exchange epoch's rows, and each compute phase's kernel
// commands, shared with the schedule, with their resolved addresses), and a tile's sequence
// builds each step from it when it is read; a compute step's lowered command is built then too.
// Reading is therefore by value: `steps[i]` and the iterators give a `LoweredTileStep` that owns
// (or shares ownership of) all it holds, so it stays valid on its own; a pointer into it, such as
// `steps[i].exchange()`, lives only as long as that step value.
//
// A sequence built from steps (or by `push_back`) holds them itself. `edit()` gives a vector to
// change in place: it first copies a lowered sequence's steps into one of its own, leaving other
// programs of the lowering unchanged. Copies are independent; a lowered sequence's copies share
// the immutable table.
struct LoweredTileProgram;

class LoweredTileSteps {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = LoweredTileStep;
    using difference_type = std::ptrdiff_t;
    using reference = LoweredTileStep;
    using pointer = void;

    iterator() = default;
    LoweredTileStep operator*() const { return (*steps_)[index_]; }
    LoweredTileStep operator[](difference_type offset) const { return *(*this + offset); }
    iterator& operator++() { return *this += 1; }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    iterator& operator--() { return *this -= 1; }
    iterator operator--(int) {
      iterator before = *this;
      --*this;
      return before;
    }
    iterator& operator+=(difference_type offset) {
      index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + offset);
      return *this;
    }
    iterator& operator-=(difference_type offset) { return *this += -offset; }
    friend iterator operator+(iterator it, difference_type offset) { return it += offset; }
    friend iterator operator+(difference_type offset, iterator it) { return it += offset; }
    friend iterator operator-(iterator it, difference_type offset) { return it -= offset; }
    friend difference_type operator-(const iterator& a, const iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.index_ <=> b.index_; }

   private:
    friend class LoweredTileSteps;
    iterator(const LoweredTileSteps* steps, std::size_t index) : steps_(steps), index_(index) {}
    const LoweredTileSteps* steps_ = nullptr;
    std::size_t index_ = 0;
  };
  using const_iterator = iterator;
  using value_type = LoweredTileStep;
  using size_type = std::size_t;

  LoweredTileSteps() = default;
  LoweredTileSteps(std::vector<LoweredTileStep> steps) : own_(std::move(steps)) {}  // NOLINT: reads as a vector
  LoweredTileSteps(std::initializer_list<LoweredTileStep> steps) : own_(steps) {}
  // The steps of `tile` in a lowering's shared table.
  LoweredTileSteps(std::shared_ptr<const detail::LoweredProgramTable> table, std::uint16_t tile);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  // The step at `index` (below `size()`), built from the table or copied from the held steps.
  [[nodiscard]] LoweredTileStep operator[](std::size_t index) const;
  [[nodiscard]] LoweredTileStep front() const { return (*this)[0]; }
  [[nodiscard]] LoweredTileStep back() const { return (*this)[size() - 1]; }
  [[nodiscard]] iterator begin() const { return {this, 0}; }
  [[nodiscard]] iterator end() const { return {this, size()}; }

  // The steps as a vector the caller may change; see the class comment.
  std::vector<LoweredTileStep>& edit();
  void push_back(LoweredTileStep step) { edit().push_back(std::move(step)); }
  void reserve(std::size_t count) { edit().reserve(count); }

  // A vector of every step.
  [[nodiscard]] std::vector<LoweredTileStep> to_vector() const;
  operator std::vector<LoweredTileStep>() const { return to_vector(); }  // NOLINT: reads as a vector

  // Step by step, whichever way either side holds them.
  friend bool operator==(const LoweredTileSteps& a, const LoweredTileSteps& b);
  friend std::size_t step_storage_bytes(const std::vector<LoweredTileProgram>& programs);

 private:
  std::vector<LoweredTileStep> own_;
  std::shared_ptr<const detail::LoweredProgramTable> table_;  // null when the steps are held in `own_`
  std::uint16_t tile_ = 0;
};

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  LoweredTileSteps steps;
  friend bool operator==(const LoweredTileProgram&, const LoweredTileProgram&) = default;
};

// What `lower` returns: the lowered exchange phases and the tile programs built from
// them.
struct LoweredSchedule {
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> tile_programs;
  friend bool operator==(const LoweredSchedule&, const LoweredSchedule&) = default;
};

// One straight program per tile 0..tile_count−1 of `schedule`. Fails with every `lower_exchanges`
// error first, then, in phase and command order, "compute command tile {} exceeds tile count {}"
// (`Graph`) or "missing home allocation for tensor {} on tile {}" (`Memory`) for a command's output
// or input. No partial result; the schedule is not changed.
[[nodiscard]] std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, const exchange::Topology& topology);

// One straight program per tile from exchanges already lowered from `schedule` (the result of
// `lower_exchanges`), so that a caller who keeps the exchanges does not lower them twice. Gives
// the programs `lower_tile_programs(schedule, topology)` gives. Fails with "exchange topology has
// too few tiles" (`Graph`) as `lower_exchanges` does; with `Graph` "lowered exchanges do not match
// the schedule: {}" when `exchanges` cannot be this schedule's (not one lowered phase per exchange
// phase in phase order, a phase with epochs but no transfers or the reverse, tile rows for other
// tiles than its transfers name, or a transfer tile not below `tile_count`); then with the compute
// errors of `lower_tile_programs`. Exchanges lowered for another board of as many tiles, or edited
// in their rows, are not detected.
[[nodiscard]] std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchanges, const exchange::Topology& topology);

// Both lowerings of `schedule` in one pass: `exchanges` as `lower_exchanges` gives them and
// `tile_programs` as `lower_tile_programs` gives them, from one allocation index and one exchange
// lowering. Fails with the errors of `lower_tile_programs`, in its order. No partial result.
[[nodiscard]] std::expected<LoweredSchedule, CompileError> lower(const Schedule& schedule,
                                                                 const exchange::Topology& topology);

// The heap bytes behind the programs' step sequences, for measurements: each shared table once
// (with its resolved addresses) and each held step vector by capacity, without what the steps
// share with others: the kernel commands (the schedule's), the exchange rows (the lowered
// exchanges') and the lowered commands of held steps.
[[nodiscard]] std::size_t step_storage_bytes(const std::vector<LoweredTileProgram>& programs);

std::ostream& operator<<(std::ostream& out, const LoweredComputeCommand& command);
std::ostream& operator<<(std::ostream& out, const LoweredTileStep& step);
std::ostream& operator<<(std::ostream& out, const LoweredTileProgram& program);
std::ostream& operator<<(std::ostream& out, const LoweredSchedule& lowered);

}  // namespace vek::compiler
