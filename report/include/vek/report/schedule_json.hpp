// The JSON form of a lowered schedule, which `vek-driver <command> --json FILE` and Python's
// `vek.schedule_json` write.
//
//   const auto lowered = vek::compiler::lower(schedule, vek::exchange::Topology::k318());
//   std::ofstream file("gemm.json");
//   vek::report::write_schedule_json(file, "gemm", schedule, lowered->exchanges, lowered->tile_programs,
//                                    vek::report::describe_tensors(schedule));
//
// Layout, version 1. Every number is an unsigned decimal integer; addresses and sizes are bytes;
// tile numbers are logical (0 .. tile_count − 1); a phase index is a position in
// `schedule.phases`; tensors and ops are their numeric ids. New keys may be added to an object
// in a later version of the same number; existing keys keep their meaning and type.
//
// {
//   "format": "vek-driver-schedule", "version": 1,
//   "command": "gemm",                       // the caller's name for it: the driver's subcommand
//   "topology": "k318",                      // what the programs were lowered for
//   "schedule": {
//     "tile_count": 1472,
//     "layouts": [{"tensor": 0, "tiles": [0, 1], "sharding": "replicated|rows|columns|heads",
//                  "alignment": 64}],
//     "phases": [                            // in program order
//       {"kind": "exchange",
//        "transfers": [{"source_tile": 0, "destination_tile": 1, "tensor": 3, "bytes": 1024}]},
//       {"kind": "compute", "op": 1,
//        "commands": [{"tile": 0, "output": 4, "inputs": [1, 2], "arguments": [6, 1, 0],
//                      "specialization": {"operation": "gemm_f16_init_small_rows", "shape": [13, 64],
//                                         "worker_count": 6, "role": "", "alignment": 0},
//                      "metadata": {"label": "..."}}]}
//     ],
//     "allocations": [{"tensor": 3, "tile": 0, "address": 655360, "size": 1024,
//                      "live_from": 0, "live_until": 5,      // null: live to the end
//                      "kind": "home"}                      // or "staging" with "exchange_phase": 4
//     ],
//     "peak_sram": [{"tile": 0, "bytes": 4096}]             // as the producer filled it; may be empty
//   },
//   "exchange_phases": [                     // one per exchange phase, in phase order
//     {"phase": 0, "cost": {"launches": 1, "estimated_cycles": 900, "payload_words": 256},
//      "epochs": [{"slots": 1, "cost": {...},               // empty for a phase without transfers
//                  "groups": [{"source_tile": 0, "destination_tiles": [1, 2], "tensor": 3,
//                              "bytes": 1024, "addressing": "relative|absolute"}]}]}
//   ],
//   "exchange_rows": [[1086324736, ...]],    // distinct exchange programs, instruction words
//   "tensors": [                             // every tensor the schedule names, by tensor id
//     {"tensor": 3, "kind": "computed|input|moved|unused", "role": "GEMM left block",
//      "name": "up GEMM: GEMM left block", "step": "up GEMM", "bytes": 1024, "allocations": 2}],
//   "tile_programs": [                       // one per tile, in tile order; a step per compute
//                                            // phase and per epoch (none for an empty exchange)
//     {"tile": 0, "steps": [
//       {"kind": "exchange", "phase": 0, "epoch": 0, "row": 0},       // index into exchange_rows
//       {"kind": "compute", "phase": 1, "op": 1, "operation": "gemm_f16_init_small_rows",
//        "output": 4, "output_address": 524288, "inputs": [1, 2], "input_addresses": [327680, 655360],
//        "arguments": [6, 1, 0]},
//       {"kind": "idle", "phase": 1, "op": 1}]}
//   ]
// }
//
// The kernel's full specialization key and metadata of a compute step are those of the command
// with the same tile in the schedule's phase `phase`.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

#include "vek/compiler.hpp"
#include "vek/report/tensor_table.hpp"

namespace vek::report {

// Writes the document above to `out`, with the tensors of `tensors` (made for `schedule`); stream
// errors are left on the stream.
void write_schedule_json(std::ostream& out, std::string_view command, const compiler::Schedule& schedule,
                         std::span<const compiler::LoweredExchangePhase> exchange_phases,
                         std::span<const compiler::LoweredTileProgram> programs, const TensorTable& tensors);

}  // namespace vek::report
