/*
 * Writes the compiler's schedule records as readable text for logs and test failure messages. Each
 * operator<< prints one record in a "Name { field: value, ... }" form. For nested records it calls
 * the operators for those records. A Schedule therefore prints its layouts, each phase with its
 * transfers or commands, each allocation and the per-tile peaks. Nothing is changed, and no call
 * order is needed beyond having the stream.
 */
#include "vek/compiler/schedule.hpp"

#include "overload.hpp"
#include "text.hpp"

namespace vek::compiler {

std::ostream& operator<<(std::ostream& out, const MemoryArena& arena) {
  // Addresses are printed in hex after a literal "0x". The closing parenthesis marks the limit as
  // excluded, as in "MemoryArena[0x58000, 0x80000)".
  return out << "MemoryArena[0x" << Hex{arena.base} << ", 0x" << Hex{arena.limit} << ')';
}

std::ostream& operator<<(std::ostream& out, Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated:
      return out << "Replicated";
    case Sharding::Rows:
      return out << "Rows";
    case Sharding::Columns:
      return out << "Columns";
    case Sharding::Heads:
      return out << "Heads";
  }
  // Reached only for a value outside the four named cases, for example one cast from an integer.
  return out << "Sharding(?)";
}

std::ostream& operator<<(std::ostream& out, const Layout& layout) {
  return out << "Layout { tensor: " << layout.tensor.value << ", tiles: " << Bracketed{layout.tiles}
             << ", sharding: " << layout.sharding << ", alignment: " << layout.alignment << " }";
}

std::ostream& operator<<(std::ostream& out, const Transfer& transfer) {
  return out << "Transfer { " << transfer.source_tile << " -> " << transfer.destination_tile
             << ", tensor: " << transfer.tensor.value << ", bytes: " << transfer.bytes << " }";
}

std::ostream& operator<<(std::ostream& out, const SpecializationKey& key) {
  return out << "SpecializationKey { operation: \"" << key.operation << "\", shape: " << Bracketed{key.shape}
             << ", worker_count: " << static_cast<int>(key.worker_count) << ", role: \"" << key.role
             << "\", alignment: " << key.alignment << " }";
}

std::ostream& operator<<(std::ostream& out, const KernelCommand& command) {
  out << "KernelCommand { tile: " << command.tile << ", output: " << command.output.value << ", inputs: [";
  // Inputs are printed by their raw ids, separated by ", " with nothing before the first.
  for (std::size_t i = 0; i < command.inputs.size(); ++i) out << (i == 0 ? "" : ", ") << command.inputs[i].value;
  out << "], arguments: " << Bracketed{command.arguments} << ", specialization: " << command.specialization
      << ", metadata: {";
  bool first = true;
  // Metadata pairs come out in the container's iteration order, each key and value wrapped in
  // double quotes with no escaping.
  for (const auto& [key, value] : command.metadata) {
    out << (first ? "" : ", ") << '"' << key << "\": \"" << value << '"';
    first = false;
  }
  return out << "} }";
}

std::ostream& operator<<(std::ostream& out, const AppendOptions& options) {
  return out << "AppendOptions { retain_profile_metadata: " << (options.retain_profile_metadata ? "true" : "false")
             << " }";
}

std::ostream& operator<<(std::ostream& out, const Phase& phase) {
  // std::visit runs the lambda for whichever alternative the phase holds, and Overload joins the
  // two lambdas into one callable, so an alternative with no lambda here would not compile.
  std::visit(Overload{
                 [&](const Phase::Exchange& exchange) {
                   out << "Exchange { transfers: " << Bracketed{exchange.transfers} << " }";
                 },
                 [&](const Phase::Compute& compute) {
                   out << "Compute { op: " << compute.op.value << ", commands: " << Bracketed{compute.commands} << " }";
                 },
             },
             phase.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const AllocationKind& kind) {
  // staging() gives a pointer only for an exchange staging kind; every other kind prints as
  // "Home".
  if (const auto* staging = kind.staging()) return out << "ExchangeStaging { phase: " << staging->phase << " }";
  return out << "Home";
}

std::ostream& operator<<(std::ostream& out, const Allocation& allocation) {
  out << "Allocation { tensor: " << allocation.tensor.value << ", tile: " << allocation.tile << ", address: 0x"
      << Hex{allocation.address} << ", size: " << allocation.size << ", live: [" << allocation.live_from << ", ";
  // The live range prints half-open, and the LIVE_TO_END marker prints as "end", so an allocation
  // live from phase 0 to the end shows "live: [0, end)".
  if (allocation.live_until == LIVE_TO_END) {
    out << "end";
  } else {
    out << allocation.live_until;
  }
  return out << "), kind: " << allocation.kind << " }";
}

std::ostream& operator<<(std::ostream& out, const Schedule& schedule) {
  out << "Schedule { tile_count: " << schedule.tile_count << ",\n  layouts: " << Bracketed{schedule.layouts}
      << ",\n  phases: [";
  // Phases and allocations each start a new line indented four spaces, one record per line.
  for (const Phase& phase : schedule.phases) out << "\n    " << phase;
  out << "],\n  allocations: [";
  for (const Allocation& allocation : schedule.allocations) out << "\n    " << allocation;
  out << "],\n  peak_sram: {";
  bool first = true;
  // Peaks print as "tile: bytes" in the map's key order, with the bytes in decimal rather than
  // hex.
  for (const auto& [tile, bytes] : schedule.peak_sram) {
    out << (first ? "" : ", ") << tile << ": " << bytes;
    first = false;
  }
  return out << "} }";
}

}  // namespace vek::compiler
