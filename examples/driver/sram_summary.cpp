/*
 * Prints the usage's recorded peak (bytes, tile, phase) and the mean of the per-tile peaks,
 * rounded to the nearest byte, or 0 when no tile is listed.
 */
#include "sram_summary.hpp"

#include <cmath>

namespace vek::driver {

void print_sram_peak(std::ostream& out, const compiler::SramUsage& usage) {
  double sum = 0;
  for (const compiler::TileSramUsage& tile : usage.tiles) sum += static_cast<double>(tile.peak_bytes);
  const double mean = usage.tiles.empty() ? 0 : sum / static_cast<double>(usage.tiles.size());
  out << "  SRAM peak:        max " << usage.peak.bytes << " bytes on tile " << usage.peak.tile << " in phase "
      << usage.peak.phase << ", mean " << static_cast<std::uint64_t>(std::llround(mean)) << " bytes over "
      << usage.tiles.size() << " tiles (live allocations, views counted once)\n";
}

}  // namespace vek::driver
