// What a schedule does with SRAM, measured once for the memory view and the driver's summary:
// live bytes per tile and phase, which allocations are views inside other storage, when each
// allocation is last touched, and what holding allocations past that costs at the peak.
//
//   const vek::report::MemoryAnalysis analysis = vek::report::analyse_memory(schedule);
//   std::cout << analysis.usage.peak.bytes << " at peak, " << analysis.peak_saving_bytes
//             << " bytes saved if every allocation ended at its last access\n";
//
// Accesses are resolved as lowering resolves them (`AllocationIndex`): a command writes the home
// allocation of its output and reads each input where `compute_input` finds it; a transfer reads
// `exchange_source` on its source tile and writes the first staging allocation of its phase on
// the destination tile. Since a view shares bytes with the storage around it, an access touches
// every allocation of its tile that holds an overlapping byte range in that phase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "vek/compiler/schedule.hpp"
#include "vek/compiler/sram_usage.hpp"

namespace vek::report {

// How the memory view draws an allocation.
enum class AllocationDrawKind : std::uint8_t {
  Home,     // a tensor's own storage
  Staging,  // a received copy in the exchange window
  View,     // home storage lying inside another allocation of its tile that holds bytes with it
};

inline constexpr std::size_t NEVER_ACCESSED = std::numeric_limits<std::size_t>::max();

// One allocation as the analysis sees it.
struct AllocationUse {
  compiler::HeldRegion held;  // the phases it holds its bytes in
  AllocationDrawKind kind = AllocationDrawKind::Home;
  std::size_t last_access = NEVER_ACCESSED;  // last phase any access touches its bytes while held
  bool last_access_reads = false;            // that access is a read (a command input or a send)
  // Phases it holds its bytes after the last access: held.until − (last_access + 1), or all of
  // its held phases when nothing touches it.
  std::size_t phases_held_after_last_access = 0;
  friend bool operator==(const AllocationUse&, const AllocationUse&) = default;
};

// An allocation held after its last access, weighted by bytes × phases.
struct HeldAfterLastAccess {
  std::size_t allocation = 0;  // index in the schedule
  std::uint64_t byte_phases = 0;
  // How much lower its own tile's peak would be if it alone ended at its last access.
  std::uint64_t tile_peak_saving = 0;
  friend bool operator==(const HeldAfterLastAccess&, const HeldAfterLastAccess&) = default;
};

struct MemoryAnalysis {
  compiler::SramUsage usage;
  std::vector<AllocationUse> allocations;  // parallel to the schedule's allocations
  // The worst allocations held after their last access, most byte × phases first (ties: lower
  // allocation index first); at most the number asked for.
  std::vector<HeldAfterLastAccess> worst_held;
  std::uint64_t total_byte_phases_held = 0;  // over every allocation
  // The peak live bytes if every allocation ended at its last access (an allocation never
  // accessed held no bytes), and how much lower that is than `usage.peak.bytes`.
  compiler::SramPeak peak_if_ended_at_last_access;
  std::uint64_t peak_saving_bytes = 0;
};

struct MemoryAnalysisOptions {
  std::size_t worst_held_count = 20;
};

// Measures `schedule`. Never fails; accesses lowering could not resolve (a schedule that
// `check_schedule` rejects) are left out.
[[nodiscard]] MemoryAnalysis analyse_memory(const compiler::Schedule& schedule,
                                            const MemoryAnalysisOptions& options = {});

}  // namespace vek::report
