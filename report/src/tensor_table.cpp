#include "vek/report/tensor_table.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>

namespace vek::report {
namespace {

using compiler::Allocation;
using compiler::KernelCommand;
using compiler::Phase;
using compiler::Schedule;
using compiler::TensorId;

constexpr std::size_t NOT_SEEN = std::numeric_limits<std::size_t>::max();

// What the kernels' operation names say about their operands, matched by prefix. The first
// matching row wins, so longer prefixes come first.
struct KernelRoles {
  std::string_view prefix;
  std::string_view output;
  std::array<std::string_view, 2> inputs;
};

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

const KernelRoles* known_kernel(std::string_view operation) {
  for (const KernelRoles& kernel : KNOWN_KERNELS) {
    if (operation.starts_with(kernel.prefix)) return &kernel;
  }
  return nullptr;
}

std::string output_role(const KernelCommand& command) {
  const compiler::SpecializationKey& key = command.specialization;
  if (key.operation == "copy_u64") {
    if (key.role.starts_with("gemm-output") || key.role.starts_with("output-wave")) return "GEMM output block";
    return "copy of " + std::string(key.role.empty() ? "a block" : key.role);
  }
  if (const KernelRoles* kernel = known_kernel(key.operation)) return std::string(kernel->output);
  return "output of " + std::string(key.operation);
}

std::string input_role(const KernelCommand& command, std::size_t position) {
  const compiler::SpecializationKey& key = command.specialization;
  if (const KernelRoles* kernel = known_kernel(key.operation); kernel != nullptr && position < 2) {
    return std::string(kernel->inputs[position]);
  }
  return "operand " + std::to_string(position) + " of " + std::string(key.operation);
}

std::string label_of(const KernelCommand& command) {
  const std::map<std::string, std::string>& metadata = command.metadata;
  const auto found = metadata.find("label");
  return found == metadata.end() ? std::string() : std::string(found->second);
}

// What the first command or transfer that names a tensor said about it.
struct FirstSight {
  TensorRoleKind kind = TensorRoleKind::Unused;
  std::string role;
  std::string label;
  std::size_t first_allocation = NOT_SEEN;
  std::uint64_t bytes = 0;
  std::size_t allocations = 0;
};

class Describer {
 public:
  Describer(const Schedule& schedule, std::span<const ScheduleStep> steps) : schedule_(schedule), steps_(steps) {}

  TensorTable describe() {
    note_allocations();
    note_commands();
    note_transfers();
    std::vector<TensorEntry> entries;
    entries.reserve(seen_.size());
    for (auto& [tensor, sight] : seen_) entries.push_back(entry_of(TensorId{tensor}, sight));
    std::ranges::sort(entries, {}, [](const TensorEntry& entry) { return entry.tensor.value; });
    return TensorTable(std::move(entries));
  }

 private:
  void note_allocations() {
    seen_.reserve(schedule_.allocations.size());
    for (std::size_t index = 0; index < schedule_.allocations.size(); ++index) {
      const Allocation& allocation = schedule_.allocations[index];
      FirstSight& sight = seen_[allocation.tensor.value];
      sight.first_allocation = std::min(sight.first_allocation, index);
      ++sight.allocations;
      if (allocation.kind.is_home()) sight.bytes += allocation.size;
    }
  }

  // Writers first, over the whole schedule, so that a tensor read before it is written anew (an
  // accumulator) is still named after what computes it.
  void note_commands() {
    for (const Phase& phase : schedule_.phases) {
      const Phase::Compute* compute = phase.compute();
      if (compute == nullptr) continue;
      for (const KernelCommand& command : compute->commands) {
        FirstSight& sight = seen_[command.output.value];
        if (sight.kind == TensorRoleKind::Computed) continue;
        sight.kind = TensorRoleKind::Computed;
        sight.role = output_role(command);
        sight.label = label_of(command);
      }
    }
    for (const Phase& phase : schedule_.phases) {
      const Phase::Compute* compute = phase.compute();
      if (compute == nullptr) continue;
      for (const KernelCommand& command : compute->commands) {
        const auto& inputs = command.inputs;
        for (std::size_t position = 0; position < inputs.size(); ++position) {
          FirstSight& sight = seen_[inputs[position].value];
          if (sight.kind == TensorRoleKind::Computed || sight.kind == TensorRoleKind::Input) continue;
          sight.kind = TensorRoleKind::Input;
          sight.role = input_role(command, position);
          const std::string label = label_of(command);
          if (!label.empty()) sight.label = "read by " + label;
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
        if (sight.kind != TensorRoleKind::Unused) continue;
        sight.kind = TensorRoleKind::Moved;
        sight.role = "block moved in exchange phase " + std::to_string(index);
      }
    }
  }

  TensorEntry entry_of(TensorId tensor, const FirstSight& sight) const {
    TensorEntry entry{.tensor = tensor,
                      .kind = sight.kind,
                      .role = sight.role,
                      .name = {},
                      .step = {},
                      .bytes = sight.bytes,
                      .allocations = sight.allocations};
    if (entry.role.empty()) entry.role = "allocated, never accessed";
    if (sight.first_allocation != NOT_SEEN) {
      const std::size_t step = step_of_allocation(steps_, sight.first_allocation);
      if (step < steps_.size()) entry.step = steps_[step].name;
    }
    entry.name = entry.step.empty() ? entry.role : entry.step + ": " + entry.role;
    if (!sight.label.empty()) entry.name += " (" + sight.label + ")";
    return entry;
  }

  const Schedule& schedule_;
  std::span<const ScheduleStep> steps_;
  std::unordered_map<std::size_t, FirstSight> seen_;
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
  return entry != nullptr ? entry->name : "tensor " + std::to_string(tensor.value);
}

std::string TensorTable::staging_name_of(TensorId tensor) const { return "staging of " + name_of(tensor); }

TensorTable describe_tensors(const Schedule& schedule, std::span<const ScheduleStep> steps) {
  return Describer(schedule, steps).describe();
}

std::size_t step_of_allocation(std::span<const ScheduleStep> steps, std::size_t allocation) {
  const auto found = std::ranges::upper_bound(steps, allocation, {}, &ScheduleStep::allocations);
  return static_cast<std::size_t>(found - steps.begin());
}

std::size_t step_of_phase(std::span<const ScheduleStep> steps, std::size_t phase) {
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
  return "unused";
}

}  // namespace vek::report
