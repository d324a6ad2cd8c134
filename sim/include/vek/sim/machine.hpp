// The state of a simulated board: one SRAM image per tile, and beside every byte a record of which
// tensor last wrote it and in which phase.
//
// Each tile's SRAM is addressed with the absolute byte addresses of the memory map, from 0 up to
// TILE_SRAM_LIMIT, and is allocated sparsely: a 4 KiB page comes into being when it is first
// written, so a board of 1472 tiles costs only what the program touches. Bytes never written read
// as zero.
//
// A machine is one thread's at a time, like a standard container: any number of threads may read
// it at once while nobody writes it, but a write (`write`, a load, `simulate`) must not overlap any
// other use of the same machine. Nothing here detects a race; it gives wrong numbers. (The Python
// module guards its machines and raises RuntimeError instead.)
//
//   vek::sim::Machine machine(schedule.tile_count);
//   machine.write(3, 0x60000, bytes, {.tensor = TensorId{7}, .phase = vek::sim::HOST_PHASE});
//   auto issues = machine.check_read(3, 0x60000, 64, TensorId{7}, /*phase=*/2, live_aliases);
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "vek/compiler/ids.hpp"
#include "vek/sim/error.hpp"
#include "vek/target.hpp"

namespace vek::sim {

// The end (exclusive) of the SRAM a tile has: no allocatable data lies above it.
inline constexpr std::uint32_t TILE_SRAM_LIMIT = target::TILE_SRAM_BYTES;

// The phase recorded for bytes the host loaded before the program ran.
inline constexpr std::size_t HOST_PHASE = static_cast<std::size_t>(-1);

// Who wrote a byte: the tensor whose data it holds and the phase that wrote it.
struct Writer {
  compiler::TensorId tensor;
  std::size_t phase = HOST_PHASE;
  friend bool operator==(const Writer&, const Writer&) = default;
};

// A read that found bytes not holding the live data of the tensor it names.
struct DataFlowIssue {
  std::uint16_t tile = 0;
  std::size_t phase = 0;
  // The tensor the read names; empty when the bytes a send reads lie in no allocation live then.
  std::optional<compiler::TensorId> tensor;
  std::uint32_t address = 0;  // [address, end) of the offending bytes
  std::uint32_t end = 0;
  // What the bytes hold instead; empty when they were never written.
  std::optional<Writer> found;
  friend bool operator==(const DataFlowIssue&, const DataFlowIssue&) = default;
};

// For example "tile 3, phase 5: tensor 7 reads [0x50000, 0x50040) holding tensor 9 from phase 2".
[[nodiscard]] std::string to_string(const DataFlowIssue& issue);
std::ostream& operator<<(std::ostream& out, const DataFlowIssue& issue);

class Machine {
 public:
  explicit Machine(std::uint16_t tile_count);

  [[nodiscard]] std::uint16_t tile_count() const noexcept { return static_cast<std::uint16_t>(tiles_.size()); }

  // Copies `bytes` to [address, address + size) on `tile` and records `writer` for them. Fails,
  // writing nothing, when the tile does not exist or the range leaves the tile's SRAM.
  [[nodiscard]] std::expected<void, SimError> write(std::uint16_t tile, std::uint32_t address,
                                                    std::span<const std::byte> bytes, Writer writer);

  // Copies [address, address + out.size()) of `tile` into `out`; unwritten bytes read as zero.
  // Fails, leaving `out` unspecified, when the tile does not exist or the range leaves its SRAM.
  [[nodiscard]] std::expected<void, SimError> read(std::uint16_t tile, std::uint32_t address,
                                                   std::span<std::byte> out) const;

  // The pieces of [address, address + size) on `tile` whose last writer is neither `tensor` nor a
  // writer that `is_alias` accepts, as issues of phase `phase`; adjacent pieces with the same
  // writer are merged. The range must lie inside the tile's SRAM (callers check it with `read`).
  template <typename AliasPredicate>
  [[nodiscard]] std::vector<DataFlowIssue> check_read(std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                                                      compiler::TensorId tensor, std::size_t phase,
                                                      AliasPredicate&& is_alias) const {
    std::vector<DataFlowIssue> issues;
    for_each_writer(tile, address, size, [&](std::uint32_t begin, std::uint32_t end, const Writer* writer) {
      if (writer != nullptr && (writer->tensor == tensor || is_alias(*writer))) return;
      add_issue(issues,
                DataFlowIssue{tile, phase, tensor, begin, end, writer ? std::optional<Writer>(*writer) : std::nullopt});
    });
    return issues;
  }

  // The writers of [address, address + size) on `tile`, as consecutive pieces; a null writer marks
  // bytes never written.
  template <typename Visit>
  void for_each_writer(std::uint16_t tile, std::uint32_t address, std::uint32_t size, Visit&& visit) const {
    const auto& spans = tiles_[tile].writers;
    const std::uint32_t end = address + size;
    std::uint32_t cursor = address;
    auto at = spans.upper_bound(address);
    if (at != spans.begin() && std::prev(at)->second.end > address) --at;
    for (; at != spans.end() && at->first < end; ++at) {
      if (at->first > cursor) visit(cursor, at->first, nullptr);
      const std::uint32_t piece_end = std::min(end, at->second.end);
      visit(std::max(cursor, at->first), piece_end, &at->second.writer);
      cursor = piece_end;
    }
    if (cursor < end) visit(cursor, end, nullptr);
  }

 private:
  static constexpr std::uint32_t PAGE_BYTES = 4096;
  using Page = std::array<std::byte, PAGE_BYTES>;

  struct WrittenSpan {
    std::uint32_t end = 0;
    Writer writer;
  };
  struct Tile {
    std::vector<std::unique_ptr<Page>> pages;      // grown on demand; null until written
    std::map<std::uint32_t, WrittenSpan> writers;  // disjoint spans keyed by their first byte
  };

  [[nodiscard]] std::expected<void, SimError> check_range(std::uint16_t tile, std::uint32_t address,
                                                          std::size_t size) const;
  void record_writer(Tile& tile, std::uint32_t address, std::uint32_t end, Writer writer);
  static void add_issue(std::vector<DataFlowIssue>& issues, DataFlowIssue issue);

  std::vector<Tile> tiles_;
};

}  // namespace vek::sim
