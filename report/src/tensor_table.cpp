/*
 * Builds a table that names every tensor a schedule touches and answers lookups into it. Describer
 * makes three passes over the schedule, over allocations, compute commands and exchange transfers.
 * In a Sights store it records where each tensor was first allocated, written, read and moved. It
 * then turns each record into a TensorEntry: the role comes from the KNOWN_KERNELS prefix table,
 * and the name adds the step of the first allocation and any command label. Entries come out in
 * ascending tensor number, which TensorTable::find needs for its binary search. step_of_allocation
 * and step_of_phase find a containing step by upper_bound over the steps.
 */
#include "vek/report/tensor_table.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace vek::report {
namespace {

using compiler::Allocation;
using compiler::KernelCommand;
using compiler::Phase;
using compiler::Schedule;
using compiler::TensorId;

// Marks an index not yet set; being the largest size_t, std::min against it always keeps a real
// index.
constexpr std::size_t NOT_SEEN = std::numeric_limits<std::size_t>::max();

// What the kernels' operation names say about their operands, matched by prefix. The first
// matching row wins, so longer prefixes come first.
struct KernelRoles {
  std::string_view prefix;
  std::string_view output;
  // Names for operands 0 and 1 only; input_role gives later operands a generic name.
  std::array<std::string_view, 2> inputs;
};

// Example: an operation "gelu_f16" matches the "gelu_" row, so its output is named "GeLU output
// block" and both of its inputs "GEMM output block".
constexpr KernelRoles KNOWN_KERNELS[] = {
    {"gemm_", "GEMM accumulator", {"GEMM left block", "GEMM right block"}},
    {"expand_f8", "widened FP8 weight block", {"FP8 weight block", "FP8 weight block"}},
    {"add_bias", "biased GEMM output block", {"GEMM output block", "bias row"}},
    {"gelu_", "GeLU output block", {"GEMM output block", "GEMM output block"}},
    {"layer_norm", "layer norm output shard", {"layer norm input shard", "layer norm affine pair"}},
    {"add_f16", "residual sum shard", {"residual shard", "added shard"}},
    {"attention_pack_query", "packed attention query", {"query row shard", "query row shard"}},
    {"attention_pack_key", "packed attention key", {"key row shard", "key row shard"}},
    {"attention_pack_value", "packed attention value", {"value row shard", "value row shard"}},
    {"attention_qk", "attention scores", {"attention query", "attention key"}},
    {"attention_softmax", "attention probabilities", {"attention scores", "attention scores"}},
    {"attention_pv", "attention context accumulator", {"attention probabilities", "attention value"}},
    {"attention_merge", "attention merged context", {"attention context accumulator", "attention statistics"}},
    {"attention_f32_to_f16", "attention output", {"attention context accumulator", "attention query"}},
    {"attention_unpack_head", "attention head output", {"attention output", "attention output"}},
    {"matmul", "matrix product", {"left operand", "right operand"}},
};

// Linear scan that returns a pointer into the static table, or null when no prefix matches.
const KernelRoles* known_kernel(std::string_view operation) {
  for (const KernelRoles& kernel : KNOWN_KERNELS) {
    if (operation.starts_with(kernel.prefix)) return &kernel;
  }
  return nullptr;
}

std::string output_role(const KernelCommand& command) {
  const compiler::SpecializationKey& key = command.specialization;
  // copy_u64 is named by its specialization role instead of the prefix table. A role beginning
  // gemm-output or output-wave counts as a GEMM output block, any other role gives "copy of
  // <role>", and an empty role gives "copy of a block".
  if (key.operation == "copy_u64") {
    if (key.role.starts_with("gemm-output") || key.role.starts_with("output-wave")) return "GEMM output block";
    return "copy of " + std::string(key.role.empty() ? "a block" : key.role);
  }
  if (const KernelRoles* kernel = known_kernel(key.operation)) return std::string(kernel->output);
  // An operation matching no prefix is named after itself, for example "output of foo".
  return "output of " + std::string(key.operation);
}

std::string input_role(const KernelCommand& command, std::size_t position) {
  const compiler::SpecializationKey& key = command.specialization;
  // Only positions 0 and 1 of a known kernel have table names; any other position, or any operand
  // of an unknown kernel, becomes "operand N of <operation>".
  if (const KernelRoles* kernel = known_kernel(key.operation); kernel != nullptr && position < 2) {
    return std::string(kernel->inputs[position]);
  }
  return "operand " + std::to_string(position) + " of " + std::string(key.operation);
}

std::string label_of(const KernelCommand& command) {
  const std::map<std::string, std::string>& metadata = command.metadata;
  const auto found = metadata.find("label");
  // An absent label gives an empty string, which callers treat as no label.
  return found == metadata.end() ? std::string() : std::string(found->second);
}

// Where a tensor first appears: its first writer and reader, the first exchange that moves it
// and its allocations. Its role is named from these once every command has been seen.
struct FirstSight {
  const KernelCommand* writer = nullptr;  // the first command, in program order, that writes it
  const KernelCommand* reader = nullptr;  // the first command that reads it
  std::size_t read_operand = 0;           // which operand of `reader` it is
  std::size_t moved_in = NOT_SEEN;        // the first exchange phase that sends it
  // Index into schedule.allocations; the tensor's step is derived from it.
  std::size_t first_allocation = NOT_SEEN;
  // Sum of the sizes of home allocations only; staging allocations are counted in `allocations`
  // but add no bytes.
  std::uint64_t bytes = 0;
  std::size_t allocations = 0;
};

// Holds one FirstSight per tensor number: a vector below the table size and an ordered map above
// it, so sparse or very large numbers don't force a huge vector.
class Sights {
 public:
  explicit Sights(std::size_t table_size) : table_(table_size), in_table_(table_size, false) {}

  // Creates a default record on first access in either store and marks vector slots as seen, so
  // merely indexing a tensor makes it appear in for_each.
  FirstSight& operator[](std::size_t tensor) {
    if (tensor >= table_.size()) return beyond_[tensor];
    in_table_[tensor] = true;
    return table_[tensor];
  }

  // Calls `visit(tensor, sight)` for every tensor seen, in ascending order of tensor number.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t tensor = 0; tensor < table_.size(); ++tensor) {
      if (in_table_[tensor]) visit(tensor, table_[tensor]);
    }
    // Map entries all have numbers at or above table_.size(), so visiting them after the vector
    // keeps the whole walk in ascending order.
    for (const auto& [tensor, sight] : beyond_) visit(tensor, sight);
  }

 private:
  std::vector<FirstSight> table_;
  // A separate flag per slot, because a default FirstSight can't be told apart from one that was
  // never touched.
  std::vector<bool> in_table_;
  std::map<std::size_t, FirstSight> beyond_;  // ordered, so that `for_each` stays in number order
};

// How many tensor numbers the table of `Sights` covers: up to the largest number an allocation
// holds when the numbers lie that densely, else none.
std::size_t dense_tensor_numbers(const Schedule& schedule) {
  // Example: 100 allocations whose largest tensor number is 199 give end 200, within 2*100+64 =
  // 264, so the vector covers 0..199. A largest number of 999 gives 1000 > 264, so the table is
  // empty and every tensor goes to the map.
  constexpr std::size_t SLACK = 64;
  std::size_t end = 0;
  for (const Allocation& allocation : schedule.allocations) end = std::max(end, allocation.tensor.value + 1);
  return end <= 2 * schedule.allocations.size() + SLACK ? end : 0;
}

// Fills seen_ in three passes, then converts each record into an entry. Counts and byte sums
// accumulate in seen_, so describe() is meant to run once per Describer.
class Describer {
 public:
  Describer(const Schedule& schedule, std::span<const ScheduleStep> steps)
      : schedule_(schedule), steps_(steps), seen_(dense_tensor_numbers(schedule)) {}

  TensorTable describe() {
    note_allocations();
    note_commands();
    note_transfers();
    std::vector<TensorEntry> entries;
    // Every tensor that any pass touched gets an entry, including tensors that were never
    // allocated.
    seen_.for_each(
        [&](std::size_t tensor, const FirstSight& sight) { entries.push_back(entry_of(TensorId{tensor}, sight)); });
    return TensorTable(std::move(entries));
  }

 private:
  void note_allocations() {
    for (std::size_t index = 0; index < schedule_.allocations.size(); ++index) {
      const Allocation& allocation = schedule_.allocations[index];
      FirstSight& sight = seen_[allocation.tensor.value];
      // Allocations are visited by increasing index, so the min keeps the first one; the count
      // includes staging and home alike.
      sight.first_allocation = std::min(sight.first_allocation, index);
      ++sight.allocations;
      if (allocation.kind.is_home()) sight.bytes += allocation.size;
    }
  }

  void note_commands() {
    for (const Phase& phase : schedule_.phases) {
      const Phase::Compute* compute = phase.compute();
      if (compute == nullptr) continue;
      for (const KernelCommand& command : compute->commands) {
        FirstSight& written = seen_[command.output.value];
        // Phases and commands are walked in schedule order, so the first command seen stays the
        // writer, and later writers are ignored.
        if (written.writer == nullptr) written.writer = &command;
        const auto& inputs = command.inputs;
        for (std::size_t position = 0; position < inputs.size(); ++position) {
          FirstSight& read = seen_[inputs[position].value];
          // Only the first read is kept, with its operand position; a command that reads the same
          // tensor twice records the lower position.
          if (read.reader != nullptr) continue;
          read.reader = &command;
          read.read_operand = position;
        }
      }
    }
  }

  void note_transfers() {
    for (std::size_t index = 0; index < schedule_.phases.size(); ++index) {
      const Phase::Exchange* exchange = schedule_.phases[index].exchange();
      if (exchange == nullptr) continue;
      for (const compiler::Transfer& transfer : exchange->transfers) {
        FirstSight& sight = seen_[transfer.tensor.value];
        // Stores the index in schedule.phases, which counts compute phases too, not a position
        // among exchanges only.
        if (sight.moved_in == NOT_SEEN) sight.moved_in = index;
      }
    }
  }

  // A tensor is named after what computes it, over the whole schedule, so that one read before it
  // is written anew (an accumulator) is still named after its writer; else after its first reader;
  // else after the first exchange that moves it.
  static void name_role(const FirstSight& sight, TensorEntry& entry, std::string& label) {
    // A tensor with no writer, reader or move keeps kind Unused and an empty role, which entry_of
    // replaces.
    if (sight.writer != nullptr) {
      entry.kind = TensorRoleKind::Computed;
      entry.role = output_role(*sight.writer);
      label = label_of(*sight.writer);
    } else if (sight.reader != nullptr) {
      entry.kind = TensorRoleKind::Input;
      entry.role = input_role(*sight.reader, sight.read_operand);
      const std::string reader_label = label_of(*sight.reader);
      // Labels taken from the reader are prefixed "read by", so the name shows that the label
      // belongs to the reading command.
      if (!reader_label.empty()) label = "read by " + reader_label;
    } else if (sight.moved_in != NOT_SEEN) {
      entry.kind = TensorRoleKind::Moved;
      entry.role = "block moved in exchange phase " + std::to_string(sight.moved_in);
    }
  }

  TensorEntry entry_of(TensorId tensor, const FirstSight& sight) const {
    TensorEntry entry{.tensor = tensor,
                      .kind = TensorRoleKind::Unused,
                      .role = {},
                      .name = {},
                      .step = {},
                      .bytes = sight.bytes,
                      .allocations = sight.allocations};
    std::string label;
    name_role(sight, entry, label);
    if (entry.role.empty()) entry.role = "allocated, never accessed";
    if (sight.first_allocation != NOT_SEEN) {
      // The step comes only from the first allocation; a tensor never allocated, or one whose
      // index is past the last step, gets no step prefix.
      const std::size_t step = step_of_allocation(steps_, sight.first_allocation);
      if (step < steps_.size()) entry.step = steps_[step].name;
    }
    // Example: step "block 3", role "GEMM accumulator" and label "qkv" give "block 3: GEMM
    // accumulator (qkv)".
    entry.name = entry.step.empty() ? entry.role : entry.step + ": " + entry.role;
    if (!label.empty()) entry.name += " (" + label + ")";
    return entry;
  }

  const Schedule& schedule_;
  std::span<const ScheduleStep> steps_;
  Sights seen_;
};

}  // namespace

TensorTable::TensorTable(std::vector<TensorEntry> entries) : entries_(std::move(entries)) {}

const TensorEntry* TensorTable::find(TensorId tensor) const {
  const auto found =
      std::ranges::lower_bound(entries_, tensor.value, {}, [](const TensorEntry& entry) { return entry.tensor.value; });
  return found != entries_.end() && found->tensor == tensor ? &*found : nullptr;
}

std::string TensorTable::name_of(TensorId tensor) const {
  const TensorEntry* entry = find(tensor);
  // A tensor with no entry gets the generic name "tensor N" instead of failing.
  return entry != nullptr ? entry->name : "tensor " + std::to_string(tensor.value);
}

std::string TensorTable::staging_name_of(TensorId tensor) const { return "staging of " + name_of(tensor); }

TensorTable describe_tensors(const Schedule& schedule, std::span<const ScheduleStep> steps) {
  return Describer(schedule, steps).describe();
}

std::size_t step_of_allocation(std::span<const ScheduleStep> steps, std::size_t allocation) {
  // Returns the index of the first step whose allocations value exceeds `allocation`. With values
  // 10 and 25, index 9 gives step 0, index 10 gives step 1, and index 25 gives steps.size(), which
  // callers treat as no step.
  const auto found = std::ranges::upper_bound(steps, allocation, {}, &ScheduleStep::allocations);
  return static_cast<std::size_t>(found - steps.begin());
}

std::size_t step_of_phase(std::span<const ScheduleStep> steps, std::size_t phase) {
  // Same search as step_of_allocation, over each step's phases value.
  const auto found = std::ranges::upper_bound(steps, phase, {}, &ScheduleStep::phases);
  return static_cast<std::size_t>(found - steps.begin());
}

std::string_view to_string(TensorRoleKind kind) {
  switch (kind) {
    case TensorRoleKind::Computed:
      return "computed";
    case TensorRoleKind::Input:
      return "input";
    case TensorRoleKind::Moved:
      return "moved";
    case TensorRoleKind::Unused:
      return "unused";
  }
  // Reached only for a value outside the four enumerators, which is reported as unused.
  return "unused";
}

}  // namespace vek::report
