// The memory view: one self-contained HTML page showing how a schedule uses SRAM over time.
//
// The page needs no network and loads no script, style or font from elsewhere. It shows
//  - a heat map of every tile (rows) over every phase (columns), coloured by live bytes, with
//    the peak tile and phase marked;
//  - for one tile (the `tile` option, the peak tile by default, or any tile clicked in the heat
//    map or a table), its SRAM over time: phases across, addresses down, one rectangle per
//    allocation over the phases it holds its bytes, coloured by kind (home, staging, view inside
//    other storage), the fixed windows as bands, and a tooltip with the tensor's name, size,
//    address range, lifetime, last access and the step that made it;
//  - the largest tensors, the tiles closest to full, and the allocations held longest after
//    their last access (also outlined in the tile view), with the peak SRAM that ending every
//    allocation at its last access would save.
//
// At model scale the page stays small and quick: per-allocation data is embedded once as
// base64 typed arrays of the narrowest width that holds each field, and the tile view is drawn
// on demand on a canvas; nothing is written per allocation as markup.
//
//   std::ofstream file("layer.html");
//   vek::report::write_memory_view(file, schedule, {.title = "layer"});
//
// The embedded data, for tools and tests, is the JSON text of the element with id "vek-data"
// (its layout is described at `write_memory_view`).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vek/compiler/schedule.hpp"
#include "vek/report/memory_analysis.hpp"
#include "vek/report/tensor_table.hpp"
#include "vek/target.hpp"

namespace vek::report {

// A fixed window of every tile's SRAM, drawn as a band.
struct MemoryWindow {
  std::string name;
  compiler::MemoryArena arena;
  friend bool operator==(const MemoryWindow&, const MemoryWindow&) = default;
};

// The exchange window and the interleaved region, which every schedule has.
[[nodiscard]] std::vector<MemoryWindow> fixed_memory_windows();

struct MemoryViewOptions {
  std::string title = "vek memory view";
  std::optional<std::uint16_t> tile;                           // the tile shown first; the peak tile when absent
  std::vector<ScheduleStep> steps;                             // names the step that made each allocation
  std::vector<MemoryWindow> windows = fixed_memory_windows();  // callers add their data windows
  // What "full" means: the SRAM from the exchange window to the end of the tile's SRAM (0x98000).
  std::uint64_t sram_bytes = target::TILE_SRAM_BYTES - target::EXCHANGE_WINDOW_BASE;
  std::size_t table_rows = 20;                                 // rows of each table
};

// Writes the page for `schedule` to `out`; stream errors are left on the stream. Never fails.
//
// "vek-data" holds {"title", "tiles": T, "phases": P, "phaseKinds", "heat", "peak": {"bytes",
// "tile", "phase"}, "peakIfEnded": {...}, "peakSavingBytes", "heldBytePhases", "sramBytes",
// "tileStart", "allocations", "names": [...], "steps": [...], "windows": [...], "largest": [...],
// "fullest": [...], "worstHeld": [...], "initialTile"}.
//  - A packed field is {"width": 1|2|3|4, "unit": u, "count": n, "data": base64 of n
//    little-endian unsigned integers of that width}, each to be multiplied by u.
//  - "phaseKinds" (packed): 0 for an exchange phase, 1 for a compute phase.
//  - "heat": the live bytes as steps, {"tileStart", "phase", "bytes"} (packed each): tile t's
//    steps are rows [tileStart[t], tileStart[t + 1]), each holding `bytes` from `phase` up to the
//    next step's phase (the last one to the end); a tile holds nothing before its first step.
//  - "allocations": {"address", "size", "from", "until", "kind", "tensor", "name", "lastAccess",
//    "step"} (packed each), ordered by tile then address; tile t's are rows [tileStart[t],
//    tileStart[t + 1]) of the packed "tileStart". "from"/"until" are the phases an allocation
//    holds its bytes in, "kind" 0 home, 1 staging, 2 view, "lastAccess" the last access phase + 1
//    (0 for never), "name" an index into "names", "step" an index into "steps" (its length when
//    none).
void write_memory_view(std::ostream& out, const compiler::Schedule& schedule, const MemoryViewOptions& options = {});

// The same page from an analysis and a tensor table already made for `schedule`.
void write_memory_view(std::ostream& out, const compiler::Schedule& schedule, const MemoryAnalysis& analysis,
                       const TensorTable& tensors, const MemoryViewOptions& options);

}  // namespace vek::report
