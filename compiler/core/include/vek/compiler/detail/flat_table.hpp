// An insert-only hash table with open addressing, for the lookups lowering makes per transfer.
//
// Keys and values live in flat arrays (no allocation per entry), probed linearly from the key's
// hash. Entries are never erased; callers that need removal keep a count and treat zero as absent.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vek::compiler::detail {

template <class Key, class Value, class Hash>
class FlatTable {
 public:
  FlatTable() = default;
  explicit FlatTable(std::size_t expected_entries) { rehash(capacity_for(expected_entries)); }

  [[nodiscard]] std::size_t size() const { return size_; }

  // Empties the table for about `expected_entries` new entries. Storage that already fits, and
  // is not far larger, is kept, so a table refilled many times allocates only when it must grow.
  void reset(std::size_t expected_entries) {
    const std::size_t capacity = capacity_for(expected_entries);
    size_ = 0;
    if (slots_.size() >= capacity && slots_.size() <= capacity * 4) {
      std::fill(used_.begin(), used_.end(), std::uint8_t{0});
      return;
    }
    slots_.clear();
    used_.clear();
    rehash(capacity);
  }

  // The value stored for `key`, or nullptr.
  [[nodiscard]] const Value* find(const Key& key) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t slot = home_of(key);; slot = (slot + 1) & mask_) {
      if (!used_[slot]) return nullptr;
      if (slots_[slot].first == key) return &slots_[slot].second;
    }
  }

  [[nodiscard]] bool contains(const Key& key) const { return find(key) != nullptr; }

  // Inserts `value` for `key` unless the key is present; returns the stored value and whether it
  // was inserted.
  std::pair<Value*, bool> try_emplace(const Key& key, Value value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) rehash(capacity_for((size_ + 1) * 2));
    for (std::size_t slot = home_of(key);; slot = (slot + 1) & mask_) {
      if (!used_[slot]) {
        used_[slot] = 1;
        slots_[slot] = {key, std::move(value)};
        ++size_;
        return {&slots_[slot].second, true};
      }
      if (slots_[slot].first == key) return {&slots_[slot].second, false};
    }
  }

  // The value for `key`, inserted as `Value{}` when absent.
  Value& operator[](const Key& key) { return *try_emplace(key, Value{}).first; }

 private:
  // The smallest power of two that keeps `entries` at or below three quarters full.
  static std::size_t capacity_for(std::size_t entries) {
    return std::bit_ceil(std::max<std::size_t>(16, entries + entries / 3 + 1));
  }

  [[nodiscard]] std::size_t home_of(const Key& key) const {
    // Fibonacci hashing spreads keys whose hashes differ only in low or high bits.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(Hash{}(key)) * 0x9e3779b97f4a7c15ull) >> shift_) &
           mask_;
  }

  void rehash(std::size_t capacity) {
    std::vector<std::pair<Key, Value>> old_slots = std::exchange(slots_, std::vector<std::pair<Key, Value>>(capacity));
    std::vector<std::uint8_t> old_used = std::exchange(used_, std::vector<std::uint8_t>(capacity, 0));
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    size_ = 0;
    for (std::size_t slot = 0; slot < old_slots.size(); ++slot) {
      if (old_used[slot]) try_emplace(old_slots[slot].first, std::move(old_slots[slot].second));
    }
  }

  std::vector<std::pair<Key, Value>> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t size_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

}  // namespace vek::compiler::detail
