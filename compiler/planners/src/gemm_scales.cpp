#include "vek/compiler/gemm_scales.hpp"

#include <map>
#include <ranges>
#include <set>
#include <string>
#include <utility>

namespace vek::compiler {
namespace {

constexpr std::string_view WIDENING_OPERATION = "expand_f8_f143_to_f16";

std::unexpected<CompileError> graph_error(const char* message) { return std::unexpected(CompileError::graph(message)); }

}  // namespace

std::expected<void, CompileError> set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                                             std::span<const std::int8_t> scales) {
  if (blocks.size() != scales.size()) return graph_error("FP8 weight block and scale counts differ");
  std::map<TensorId, std::int8_t> scale_of;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!scale_of.try_emplace(blocks[i].tensor, scales[i]).second) {
      return graph_error("FP8 weight block tensors are not unique");
    }
  }

  // Every phase is scanned: each wave widens the blocks it needs again, and a widening left with
  // the old scale would silently scale those weights wrongly. The commands are read through a
  // const view and changed one by one, so that phases the scales do not touch keep sharing their
  // commands with any copy of the schedule; the tensor range turns most commands of a long
  // schedule away before their operation is read.
  const TensorId lowest = scale_of.empty() ? TensorId{} : scale_of.begin()->first;
  const TensorId highest = scale_of.empty() ? TensorId{} : scale_of.rbegin()->first;
  std::set<TensorId> applied;
  for (Phase& phase : std::views::reverse(schedule.phases)) {
    auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (std::size_t k = 0; k < compute->commands.size(); ++k) {
      const KernelCommand& command = std::as_const(compute->commands)[k];
      if (command.inputs.empty() || command.inputs.front() < lowest || highest < command.inputs.front()) continue;
      if (command.specialization->operation != WIDENING_OPERATION) continue;
      const auto found = scale_of.find(command.inputs.front());
      if (found == scale_of.end()) continue;
      if (command.arguments.size() < 2) return graph_error("FP8 expansion command has no scale argument");
      KernelCommand& changed = compute->commands[k];
      changed.arguments[1] = static_cast<std::uint8_t>(found->second);
      if (!changed.metadata->empty()) {
        changed.metadata.edit(
            [&](KernelMetadata& metadata) { metadata["f143_scale"] = std::to_string(int{found->second}); });
      }
      applied.insert(found->first);
    }
  }
  if (applied.size() != scale_of.size()) return graph_error("some FP8 weight blocks have no expansion command");
  return {};
}

}  // namespace vek::compiler
