// One shared specialization key per distinct value, for a planner whose commands come back to a
// handful of keys in an order the shared value's small cache of recent values does not catch.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

class KeyInterner {
 public:
  // The shared key equal to `key`: the one handed out before, or a new one kept for later.
  [[nodiscard]] SharedValue<SpecializationKey> intern(SpecializationKey key) {
    if (const auto found = keys_.find(key); found != keys_.end()) return found->second;
    SharedValue<SpecializationKey> shared(key);
    keys_.emplace(std::move(key), shared);
    return shared;
  }

 private:
  struct Hash {
    std::size_t operator()(const SpecializationKey& key) const noexcept {
      std::size_t hash = std::hash<std::string>{}(key.operation);
      const auto mix = [&hash](std::size_t value) {
        hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
      };
      mix(std::hash<std::string>{}(key.role));
      for (const std::size_t extent : key.shape) mix(extent);
      mix(key.worker_count);
      mix(key.alignment);
      return hash;
    }
  };

  std::unordered_map<SpecializationKey, SharedValue<SpecializationKey>, Hash> keys_;
};

}  // namespace vek::compiler
