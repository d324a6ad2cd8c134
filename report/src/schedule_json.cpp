/*
 * Serializes a compiled schedule, its lowered exchange phases, the per-tile lowered programs and
 * the tensor table into one JSON document on the given stream. write_schedule_json is the only
 * entry point: it drives a single JsonWriter through small writers, one per structure, and each
 * writer opens and closes its own object or array, so calls nest in document order.
 * ExchangeRowTable is built from the tile programs before anything is written. The steps refer to
 * shared exchange rows by index, and the rows are written once under exchange_rows, ahead of the
 * programs that use them.
 */
#include "vek/report/schedule_json.hpp"

#include <unordered_map>

#include "json_writer.hpp"

namespace vek::report {
namespace {

using namespace compiler;
using detail::JsonWriter;

// Goes into the "version" field of every document written here.
constexpr std::uint64_t JSON_LAYOUT_VERSION = 1;

// Writes `items` as one JSON array, so `write_item` must emit exactly one JSON value per item for
// the array to stay valid; an empty range gives [].
template <typename Range, typename WriteItem>
void write_array(JsonWriter& json, const Range& items, WriteItem write_item) {
  json.begin_array();
  for (const auto& item : items) write_item(item);
  json.end_array();
}

template <typename Range>
void write_numbers(JsonWriter& json, const Range& numbers) {
  // Each element is widened to uint64 before writing, so ranges of any integer width go through
  // the same JsonWriter overload.
  write_array(json, numbers, [&](auto number) { json.value(static_cast<std::uint64_t>(number)); });
}

void write_tensors(JsonWriter& json, std::span<const TensorId> tensors) {
  // Tensors appear as their bare number, not as objects, everywhere this helper is used.
  write_array(json, tensors, [&](TensorId tensor) { json.value(tensor.value); });
}

std::string_view sharding_name(Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated:
      return "replicated";
    case Sharding::Rows:
      return "rows";
    case Sharding::Columns:
      return "columns";
    case Sharding::Heads:
      return "heads";
  }
  // Reached only for a value outside the four named enumerators, since every case above returns.
  return "unknown";
}

void write_layout(JsonWriter& json, const Layout& layout) {
  json.begin_object();
  json.key("tensor").value(layout.tensor.value);
  json.key("tiles");
  write_numbers(json, layout.tiles);
  // The sharding is written as a lowercase name, not as its enum number.
  json.key("sharding").value(sharding_name(layout.sharding));
  json.key("alignment").value(layout.alignment);
  json.end_object();
}

void write_transfer(JsonWriter& json, const Transfer& transfer) {
  json.begin_object();
  json.key("source_tile").value(transfer.source_tile);
  json.key("destination_tile").value(transfer.destination_tile);
  json.key("tensor").value(transfer.tensor.value);
  json.key("bytes").value(transfer.bytes);
  json.end_object();
}

void write_specialization(JsonWriter& json, const SpecializationKey& key) {
  json.begin_object();
  json.key("operation").value(key.operation);
  json.key("shape");
  write_numbers(json, key.shape);
  json.key("worker_count").value(key.worker_count);
  json.key("role").value(key.role);
  json.key("alignment").value(key.alignment);
  json.end_object();
}

void write_metadata(JsonWriter& json, const std::map<std::string, std::string>& metadata) {
  json.begin_object();
  // std::map iterates in key order, so the metadata keys always come out sorted and the output for
  // the same input is identical.
  for (const auto& [name, text] : metadata) json.key(name).value(text);
  json.end_object();
}

void write_command(JsonWriter& json, const KernelCommand& command) {
  json.begin_object();
  json.key("tile").value(command.tile);
  json.key("output").value(command.output.value);
  json.key("inputs");
  write_tensors(json, command.inputs);
  json.key("arguments");
  write_numbers(json, command.arguments);
  json.key("specialization");
  write_specialization(json, command.specialization);
  json.key("metadata");
  write_metadata(json, command.metadata);
  json.end_object();
}

void write_phase(JsonWriter& json, const Phase& phase) {
  json.begin_object();
  // The "kind" key tells the two shapes apart; a phase that is not an exchange must hold compute,
  // because compute() is dereferenced without a check.
  if (const Phase::Exchange* exchange = phase.exchange()) {
    json.key("kind").value("exchange");
    json.key("transfers");
    write_array(json, exchange->transfers, [&](const Transfer& transfer) { write_transfer(json, transfer); });
  } else {
    const Phase::Compute& compute = *phase.compute();
    json.key("kind").value("compute");
    json.key("op").value(compute.op.value);
    json.key("commands");
    write_array(json, compute.commands, [&](const KernelCommand& command) { write_command(json, command); });
  }
  json.end_object();
}

void write_allocation(JsonWriter& json, const Allocation& allocation) {
  json.begin_object();
  json.key("tensor").value(allocation.tensor.value);
  json.key("tile").value(allocation.tile);
  json.key("address").value(allocation.address);
  json.key("size").value(allocation.size);
  json.key("live_from").value(allocation.live_from);
  json.key("live_until");
  // An allocation that lives to the end of the program is written as null rather than as the
  // LIVE_TO_END number.
  if (allocation.live_until == LIVE_TO_END) {
    json.null();
  } else {
    json.value(allocation.live_until);
  }
  // Only staging allocations also record the exchange phase they serve; any kind that is not
  // staging is written as "home".
  if (const AllocationKind::ExchangeStaging* staging = allocation.kind.staging()) {
    json.key("kind").value("staging");
    json.key("exchange_phase").value(staging->phase);
  } else {
    json.key("kind").value("home");
  }
  json.end_object();
}

void write_schedule(JsonWriter& json, const Schedule& schedule) {
  json.begin_object();
  json.key("tile_count").value(schedule.tile_count);
  json.key("layouts");
  write_array(json, schedule.layouts, [&](const Layout& layout) { write_layout(json, layout); });
  json.key("phases");
  write_array(json, schedule.phases, [&](const Phase& phase) { write_phase(json, phase); });
  json.key("allocations");
  write_array(json, schedule.allocations, [&](const Allocation& allocation) { write_allocation(json, allocation); });
  json.key("peak_sram");
  // Each entry is a pair of tile and byte count, written as an object with keys tile and bytes, in
  // the order the container yields them.
  write_array(json, schedule.peak_sram, [&](const auto& entry) {
    json.begin_object().key("tile").value(entry.first).key("bytes").value(entry.second).end_object();
  });
  json.end_object();
}

void write_cost(JsonWriter& json, const ExchangeCost& cost) {
  json.begin_object();
  json.key("launches").value(cost.launches);
  json.key("estimated_cycles").value(cost.estimated_cycles);
  json.key("payload_words").value(cost.payload_words);
  json.end_object();
}

void write_group(JsonWriter& json, const LoweredExchangeGroup& group) {
  json.begin_object();
  json.key("source_tile").value(group.source_tile);
  json.key("destination_tiles");
  write_numbers(json, group.destination_tiles);
  json.key("tensor").value(group.tensor.value);
  json.key("bytes").value(group.bytes);
  // Any addressing other than Relative is written as "absolute".
  json.key("addressing").value(group.addressing == ExchangeAddressing::Relative ? "relative" : "absolute");
  json.end_object();
}

void write_exchange_phase(JsonWriter& json, const LoweredExchangePhase& phase) {
  json.begin_object();
  json.key("phase").value(phase.phase);
  json.key("cost");
  write_cost(json, phase.cost);
  json.key("epochs");
  // Each epoch carries its own cost, next to the phase-level cost written above, plus its slot
  // count and its groups.
  write_array(json, phase.epochs, [&](const LoweredExchangeEpoch& epoch) {
    json.begin_object();
    json.key("slots").value(epoch.slots);
    json.key("cost");
    write_cost(json, epoch.cost);
    json.key("groups");
    write_array(json, epoch.groups, [&](const LoweredExchangeGroup& group) { write_group(json, group); });
    json.end_object();
  });
  json.end_object();
}

// Numbers the distinct exchange programs the tile steps share (most idle tiles share one
// inactive row) in first-use order, tile by tile, so that each is written once.
class ExchangeRowTable {
 public:
  // Keys are the addresses of the shared row vectors, so two steps share an index only when they
  // point at the same row object, not when their rows are equal in content. try_emplace keeps the
  // first index for an address, and rows_ grows only on insertion, so index i always names
  // rows_[i]. Example: tile 0 with rows A, B and tile 1 with rows B, C gives A=0, B=1, C=2.
  explicit ExchangeRowTable(std::span<const LoweredTileProgram> programs) {
    for (const LoweredTileProgram& program : programs) {
      for (const LoweredTileStep& step : program.steps) {
        const LoweredTileStep::Exchange* exchange = step.exchange();
        if (exchange == nullptr) continue;
        if (index_.try_emplace(exchange->row.get(), rows_.size()).second) rows_.push_back(exchange->row.get());
      }
    }
  }

  // at() throws std::out_of_range for a row the constructor never saw, so write_step must be given
  // steps from the same programs the table was built from.
  [[nodiscard]] std::size_t index_of(const SharedExchangeRow& row) const { return index_.at(row.get()); }

  void write(JsonWriter& json) const {
    write_array(json, rows_, [&](const std::vector<std::uint32_t>* row) {
      // A null row pointer becomes an empty array, so it still holds its index in the written
      // list.
      if (row == nullptr) {
        json.begin_array().end_array();
        return;
      }
      write_numbers(json, *row);
    });
  }

 private:
  // Maps a row's address to its position in rows_.
  std::unordered_map<const std::vector<std::uint32_t>*, std::size_t> index_;
  std::vector<const std::vector<std::uint32_t>*> rows_;  // in index order
};

// A step is one of three kinds, tried in order: exchange, compute, then idle. Idle is dereferenced
// as the remaining case, so it must be present when the other two are not.
void write_step(JsonWriter& json, const LoweredTileStep& step, const ExchangeRowTable& rows) {
  json.begin_object();
  if (const LoweredTileStep::Exchange* exchange = step.exchange()) {
    json.key("kind").value("exchange");
    json.key("phase").value(exchange->phase);
    json.key("epoch").value(exchange->epoch);
    // The row is written as an index into the top-level exchange_rows array, not inline, so a row
    // shared by many tiles appears only once.
    json.key("row").value(rows.index_of(exchange->row));
  } else if (const LoweredTileStep::Compute* compute = step.compute()) {
    // Both the command and its specialization are dereferenced here, so neither may be null for a
    // compute step.
    const LoweredComputeCommand& command = *compute->command;
    json.key("kind").value("compute");
    json.key("phase").value(command.phase);
    json.key("op").value(command.op.value);
    json.key("operation").value(command.specialization->operation);
    json.key("output").value(command.output.value);
    json.key("output_address").value(command.output_address);
    json.key("inputs");
    write_tensors(json, command.inputs);
    json.key("input_addresses");
    write_numbers(json, command.input_addresses);
    json.key("arguments");
    write_numbers(json, command.arguments);
  } else {
    const LoweredTileStep::IdleCompute& idle = *step.idle();
    json.key("kind").value("idle");
    json.key("phase").value(idle.phase);
    json.key("op").value(idle.op.value);
  }
  json.end_object();
}

void write_tensor(JsonWriter& json, const TensorEntry& entry) {
  json.begin_object();
  json.key("tensor").value(entry.tensor.value);
  json.key("kind").value(to_string(entry.kind));
  json.key("role").value(entry.role);
  json.key("name").value(entry.name);
  json.key("step").value(entry.step);
  json.key("bytes").value(entry.bytes);
  // The allocation count is widened to uint64 before writing.
  json.key("allocations").value(static_cast<std::uint64_t>(entry.allocations));
  json.end_object();
}

}  // namespace

// The top-level object has a fixed key order: format, version, command, topology, schedule,
// exchange_phases, exchange_rows, tensors, tile_programs. The rows table is built first because
// every exchange step looks up its row index in it while tile_programs is written.
void write_schedule_json(std::ostream& out, std::string_view command, const Schedule& schedule,
                         std::span<const LoweredExchangePhase> exchange_phases,
                         std::span<const LoweredTileProgram> programs, const TensorTable& tensors) {
  const ExchangeRowTable rows(programs);
  JsonWriter json(out);
  json.begin_object();
  json.key("format").value("vek-driver-schedule");
  json.key("version").value(JSON_LAYOUT_VERSION);
  json.key("command").value(command);
  // The topology is written as this fixed string, whatever the schedule holds.
  json.key("topology").value("k318");
  json.key("schedule");
  write_schedule(json, schedule);
  json.key("exchange_phases");
  write_array(json, exchange_phases, [&](const LoweredExchangePhase& phase) { write_exchange_phase(json, phase); });
  json.key("exchange_rows");
  rows.write(json);
  json.key("tensors");
  write_array(json, tensors.entries(), [&](const TensorEntry& entry) { write_tensor(json, entry); });
  json.key("tile_programs");
  write_array(json, programs, [&](const LoweredTileProgram& program) {
    json.begin_object();
    json.key("tile").value(program.tile);
    json.key("steps");
    write_array(json, program.steps, [&](const LoweredTileStep& step) { write_step(json, step, rows); });
    json.end_object();
  });
  json.end_object();
  out << '\n';
}

}  // namespace vek::report
