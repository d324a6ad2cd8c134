/*
 * Simulates a board's tiles as sparse byte memories and renders errors and data-flow issues as
 * text. Each tile's SRAM is a table of pages allocated on first write, and reads of pages never
 * written return zeros. After its range check, every non-empty write records its writer over the
 * written range, kept as non-overlapping spans keyed by start address. This lets a range be traced
 * to the tensor and phase that last wrote it. add_issue merges adjacent issue ranges before they
 * are described by to_string.
 */
#include "vek/sim/machine.hpp"
#include "text.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace vek::sim {

using detail::fill;
using detail::Hex;

std::string to_string(const SimError& error) { return "simulation failed: " + error.message; }

std::ostream& operator<<(std::ostream& out, const SimError& error) { return out << to_string(error); }

namespace {

std::string describe_phase(std::size_t phase) {
  // HOST_PHASE names loads from the host rather than a numbered phase.
  return phase == HOST_PHASE ? std::string("the host load") : fill("phase {}", phase);
}

}  // namespace

std::string to_string(const DataFlowIssue& issue) {
  std::string text = fill("tile {}, phase {}: ", issue.tile, issue.phase);
  // An issue without a tensor is described as a send outside any live allocation.
  text += issue.tensor ? fill("tensor {}", issue.tensor->value) : std::string("a send outside any live allocation");
  text += fill(" reads [0x{}, 0x{}) ", Hex{issue.address}, Hex{issue.end});
  // An empty found means no recorded writer covers the range.
  if (!issue.found) return text + "never written";
  return text + fill("holding tensor {} from {}", issue.found->tensor.value, describe_phase(issue.found->phase));
}

std::ostream& operator<<(std::ostream& out, const DataFlowIssue& issue) { return out << to_string(issue); }

Machine::Machine(std::uint16_t tile_count) : tiles_(tile_count) {}

std::expected<void, SimError> Machine::check_range(std::uint16_t tile, std::uint32_t address, std::size_t size) const {
  if (tile >= tiles_.size()) {
    return std::unexpected(SimError{fill("tile {} is not on a board of {} tiles", tile, tiles_.size())});
  }
  // Compares size with the room left instead of adding address + size, so a huge size cannot wrap
  // past the limit. An address equal to the limit passes only for an empty range.
  if (address > TILE_SRAM_LIMIT || size > TILE_SRAM_LIMIT - address) {
    return std::unexpected(SimError{fill("{} bytes at 0x{} on tile {} leave the tile's SRAM (0x{} bytes)", size,
                                         Hex{address}, tile, Hex{TILE_SRAM_LIMIT})});
  }
  return {};
}

std::expected<void, SimError> Machine::write(std::uint16_t tile, std::uint32_t address,
                                             std::span<const std::byte> bytes, Writer writer) {
  if (auto checked = check_range(tile, address, bytes.size()); !checked) return checked;
  // Empty writes pass the range check but change neither pages nor writer spans.
  if (bytes.empty()) return {};
  Tile& state = tiles_[tile];
  const auto end = static_cast<std::uint32_t>(address + bytes.size());
  // end - 1 is the last byte written, and the page table grows just far enough to index its page.
  const std::size_t last_page = (end - 1) / PAGE_BYTES;
  if (state.pages.size() <= last_page) state.pages.resize(last_page + 1);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    auto& page = state.pages[at / PAGE_BYTES];
    if (!page) page = std::make_unique<Page>();
    const std::size_t offset = at % PAGE_BYTES;
    // Each piece stops at a page boundary, so a write across pages copies into each page in turn.
    const std::size_t piece = std::min(bytes.size() - done, PAGE_BYTES - offset);
    std::memcpy(page->data() + offset, bytes.data() + done, piece);
    done += piece;
  }
  record_writer(state, address, end, writer);
  return {};
}

std::expected<void, SimError> Machine::read(std::uint16_t tile, std::uint32_t address, std::span<std::byte> out) const {
  if (auto checked = check_range(tile, address, out.size()); !checked) return checked;
  const Tile& state = tiles_[tile];
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::size_t index = at / PAGE_BYTES;
    const std::size_t offset = at % PAGE_BYTES;
    const std::size_t piece = std::min(out.size() - done, PAGE_BYTES - offset);
    // Pages beyond the table or never allocated read as zeros, and reading allocates nothing.
    if (index < state.pages.size() && state.pages[index]) {
      std::memcpy(out.data() + done, state.pages[index]->data() + offset, piece);
    } else {
      std::memset(out.data() + done, 0, piece);
    }
    done += piece;
  }
  return {};
}

void Machine::record_writer(Tile& tile, std::uint32_t address, std::uint32_t end, Writer writer) {
  auto& spans = tile.writers;
  // Cut the span that straddles `address`, then the one that straddles `end`, and replace all
  // spans in between by the new one.
  auto at = spans.upper_bound(address);
  if (at != spans.begin()) {
    auto before = std::prev(at);
    if (before->second.end > address) {
      const WrittenSpan tail = before->second;
      before->second.end = address;
      // A span covering the whole new range is split: its head keeps [start, address) and its tail
      // restarts at end.
      if (tail.end > end) spans.emplace(end, tail);
    }
  }
  at = spans.lower_bound(address);
  while (at != spans.end() && at->first < end) {
    // A span that starts inside the new range but ends past it keeps only its part from end on.
    if (at->second.end > end) {
      const WrittenSpan tail = at->second;
      spans.emplace_hint(std::next(at), end, tail);
    }
    at = spans.erase(at);
  }
  // Merge with a neighbour holding the same writer, so a block written in pieces stays one span.
  auto inserted = spans.emplace(address, WrittenSpan{end, writer}).first;
  if (auto next = std::next(inserted); next != spans.end() && next->first == end && next->second.writer == writer) {
    inserted->second.end = next->second.end;
    spans.erase(next);
  }
  if (inserted != spans.begin()) {
    auto before = std::prev(inserted);
    if (before->second.end == address && before->second.writer == writer) {
      before->second.end = inserted->second.end;
      spans.erase(inserted);
    }
  }
}

// Extends the last issue instead of adding a new one when it ends where the new one starts and
// found the same writer; no other fields are compared.
void Machine::add_issue(std::vector<DataFlowIssue>& issues, DataFlowIssue issue) {
  if (!issues.empty()) {
    DataFlowIssue& last = issues.back();
    if (last.end == issue.address && last.found == issue.found) {
      last.end = issue.end;
      return;
    }
  }
  issues.push_back(issue);
}

}  // namespace vek::sim
