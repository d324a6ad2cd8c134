// Where a tensor lives on a tile, without scanning a schedule's allocation list.
//
// `AllocationIndex` groups a schedule's allocations by (tensor, tile) and chains each group in
// schedule order, so a lookup costs one hash probe plus the length of one chain. Lowering builds
// one per call and resolves every send, receive and compute address through it.
//
//   const AllocationIndex index(schedule.allocations);
//   for (const Allocation& allocation : index.at(tensor, tile)) { ... }   // schedule order
//   auto address = index.compute_input_address(tensor, tile, phase);
//
// The index refers to the list it was built over; it stays valid while that list is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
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
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Allocation;
    using difference_type = std::ptrdiff_t;
    using pointer = const Allocation*;
    using reference = const Allocation&;

    iterator() = default;
    reference operator*() const { return allocations_[current_]; }
    pointer operator->() const { return &allocations_[current_]; }
    iterator& operator++() {
      current_ = next_[current_];
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    // The position in the schedule's allocation list.
    [[nodiscard]] std::size_t position() const { return current_; }
    friend bool operator==(const iterator& a, const iterator& b) { return a.current_ == b.current_; }

   private:
    friend class AllocationCandidates;
    iterator(std::span<const Allocation> allocations, std::span<const std::size_t> next, std::size_t current)
        : allocations_(allocations), next_(next), current_(current) {}
    std::span<const Allocation> allocations_;
    std::span<const std::size_t> next_;
    std::size_t current_ = NONE;
  };

  AllocationCandidates(std::span<const Allocation> allocations, std::span<const std::size_t> next, std::size_t current)
      : allocations_(allocations), next_(next), current_(current) {}

  [[nodiscard]] iterator begin() const { return iterator(allocations_, next_, current_); }
  [[nodiscard]] iterator end() const { return iterator(allocations_, next_, NONE); }
  [[nodiscard]] bool empty() const { return current_ == NONE; }

 private:
  std::span<const Allocation> allocations_;
  std::span<const std::size_t> next_;
  std::size_t current_;
};

class AllocationIndex {
 public:
  // Indexes the list in one pass.
  explicit AllocationIndex(std::span<const Allocation> allocations);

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
  // by_location: keys with a tensor number below 2^48 are packed with their tile into one word
  // and probed linearly in one flat array, so a lookup touches one cache line in most cases.
  // Larger tensor numbers, which planners never produce, go to a general table.
  struct Slot {
    std::uint64_t key = 0;
    std::size_t first = AllocationCandidates::NONE;  // NONE marks an empty slot
  };
  struct Location {
    TensorId tensor;
    std::uint16_t tile = 0;
    friend bool operator==(const Location&, const Location&) = default;
  };
  struct LocationHash {
    std::size_t operator()(const Location& key) const noexcept { return key.tensor.value << 16 ^ key.tile; }
  };
  static constexpr std::size_t PACKED_TENSOR_LIMIT = std::size_t{1} << 48;

  // Where the probe for `key` starts.
  [[nodiscard]] std::size_t home_slot(std::uint64_t key) const;
  // The slot holding `key`, or the empty slot where it belongs.
  [[nodiscard]] std::size_t slot_of(std::uint64_t key) const;
  // The first allocation of the key, or NONE.
  [[nodiscard]] std::size_t first_of(TensorId tensor, std::uint16_t tile) const;

  std::span<const Allocation> allocations_;
  std::vector<Slot> slots_;
  std::uint64_t mask_ = 0;
  unsigned shift_ = 64;
  detail::FlatTable<Location, std::size_t, LocationHash> wide_;
  std::vector<std::size_t> next_;
};

}  // namespace vek::compiler
