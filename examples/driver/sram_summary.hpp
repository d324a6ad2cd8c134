// The summary's "SRAM peak" line: live SRAM measured the same way for every workload.
#pragma once

#include <ostream>

#include "vek/compiler/sram_usage.hpp"

namespace vek::driver {

// Prints "  SRAM peak:        max B bytes on tile T in phase P, mean M bytes over N tiles (...)":
// the most bytes live on one tile in one phase (views inside live storage counted once), and the
// mean over the tiles that hold data of each tile's own peak.
void print_sram_peak(std::ostream& out, const compiler::SramUsage& usage);

}  // namespace vek::driver
