// Where a tensor lives on a tile, without scanning a schedule's allocation list.
//
// `AllocationIndex` groups a schedule's allocations by (tensor, tile), each group in schedule
// order, so a lookup costs one step to the tensor, a search among its tiles and the length of one
// group. Lowering builds one per call and resolves every send, receive and compute address through
// it.
//
//   const AllocationIndex index(schedule.allocations);
//   for (const Allocation& allocation : index.at(tensor, tile)) { ... }   // schedule order
//   auto address = index.compute_input_address(tensor, tile, phase);
//
// The groups lie in tensor order, and planners number tensors in the order they create them, so
// the lookups of one phase fall close together in memory however large the schedule grows.
//
// The index refers to the list it was built over; it stays valid while that list is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <span>
#include <vector>

#include "vek/compiler/detail/flat_table.hpp"
#include "vek/compiler/error.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// The allocations of one (tensor, tile) key in schedule order: a copyable forward range whose
// copies keep their own position.
class AllocationCandidates {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Allocation;
    using difference_type = std::ptrdiff_t;
    using pointer = const Allocation*;
    using reference = const Allocation&;

    iterator() = default;
    reference operator*() const { return allocations_[*current_]; }
    pointer operator->() const { return &allocations_[*current_]; }
    iterator& operator++() {
      ++current_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    // The position in the schedule's allocation list.
    [[nodiscard]] std::size_t position() const { return *current_; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.current_ == b.current_; }

   private:
    friend class AllocationCandidates;
    iterator(std::span<const Allocation> allocations, const std::size_t* current)
        : allocations_(allocations), current_(current) {}
    std::span<const Allocation> allocations_;
    const std::size_t* current_ = nullptr;
  };

  AllocationCandidates() = default;
  // `positions` are indices into `allocations`, in the order the range yields them.
  AllocationCandidates(std::span<const Allocation> allocations, std::span<const std::size_t> positions)
      : allocations_(allocations), positions_(positions) {}

  [[nodiscard]] iterator begin() const { return iterator(allocations_, positions_.data()); }
  [[nodiscard]] iterator end() const { return iterator(allocations_, positions_.data() + positions_.size()); }
  [[nodiscard]] bool empty() const { return positions_.empty(); }

 private:
  std::span<const Allocation> allocations_;
  std::span<const std::size_t> positions_;
};

class AllocationIndex {
 public:
  // Indexes the list in a few linear passes.
  explicit AllocationIndex(std::span<const Allocation> allocations);
  // Indexes only the allocations of `tensors` (in any order, repeats allowed): one pass over the
  // list, and storage for those allocations alone. Lookups of any other tensor find nothing. For
  // a caller that knows every tensor it will look up, such as an append checking its inputs.
  AllocationIndex(std::span<const Allocation> allocations, std::span<const TensorId> tensors);

  // The allocations of (tensor, tile) in schedule order; empty when there are none.
  [[nodiscard]] AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;

  // Starts loading what `at(tensor, tile)` reads first, for a caller that knows its next lookups
  // ahead of time; it changes nothing else.
  void prefetch(TensorId tensor, std::uint16_t tile) const;

  // The address of the first `Home` allocation of (tensor, tile). Fails with `Memory`
  // "missing home allocation for tensor {} on tile {}".
  [[nodiscard]] std::expected<std::uint32_t, CompileError> home_address(TensorId tensor, std::uint16_t tile) const;

  // Where a compute command in `compute_phase` reads `tensor` on `tile`: the first staging
  // allocation with live_from < compute_phase <= live_until, else the home address (and its
  // failure).
  [[nodiscard]] std::expected<std::uint32_t, CompileError> compute_input_address(TensorId tensor, std::uint16_t tile,
                                                                                 std::size_t compute_phase) const;

  // The allocations behind the two addresses above, or null where the address lookup fails.
  [[nodiscard]] const Allocation* home(TensorId tensor, std::uint16_t tile) const;
  [[nodiscard]] const Allocation* compute_input(TensorId tensor, std::uint16_t tile, std::size_t compute_phase) const;

  // The allocation an exchange in `phase` sends `tensor` from on `tile`: a staging copy written
  // in an earlier phase and live in this one, else the first home allocation, else a copy staged
  // in this very phase (a relay, sent after the slot that delivers it). Null when there is none.
  [[nodiscard]] const Allocation* exchange_source(TensorId tensor, std::uint16_t tile, std::size_t phase) const;

  [[nodiscard]] std::span<const Allocation> allocations() const { return allocations_; }

 private:
  static constexpr std::size_t NO_SLOT = ~std::size_t{0};

  struct TensorHash {
    std::size_t operator()(std::size_t tensor) const noexcept { return tensor; }
  };

  // The tensor's slot: its distance from the lowest tensor number when the numbers lie densely,
  // else the order in which it first appears. NO_SLOT when no allocation holds it.
  [[nodiscard]] std::size_t slot_of(TensorId tensor) const;
  // The key of (tensor, tile) in `key_tiles_`, or NO_SLOT.
  [[nodiscard]] std::size_t key_of(TensorId tensor, std::uint16_t tile) const;

  // Indexes the allocations at `members` (ascending positions), or every allocation when
  // `every_allocation` is set and `members` is empty.
  void build(std::span<const std::size_t> members, bool every_allocation);
  // Gathers the positions of each member's tensor, in schedule order, into `positions_`, and
  // returns the tile of each position beside it. `slots` holds each member's tensor slot when the
  // numbers are sparse; `tiles_from_` ends as the start of each slot's positions.
  std::vector<std::uint16_t> group_by_tensor(std::span<const std::size_t> members, bool every_allocation,
                                             std::span<const std::size_t> slots);
  // Orders each tensor's positions (and `tiles` with them) by tile, keeping schedule order within
  // a tile, and records one key per (tensor, tile).
  void group_by_tile(std::span<std::uint16_t> tiles);

  std::span<const Allocation> allocations_;
  bool dense_ = true;
  std::size_t lowest_tensor_ = 0;
  std::size_t slot_count_ = 0;
  detail::FlatTable<std::size_t, std::size_t, TensorHash> sparse_slots_;  // tensor number -> slot
  std::vector<std::size_t> tiles_from_;   // per slot, its first key; one entry more at the end
  std::vector<std::uint16_t> key_tiles_;  // per key, its tile; ascending within a slot
  std::vector<std::size_t> key_from_;     // per key, its first position; one entry more at the end
  std::vector<std::size_t> positions_;    // allocation positions, grouped by key
};

}  // namespace vek::compiler
