#include "vek/compiler/mlp.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "append_support.hpp"
#include "band_storage.hpp"
#include "checked.hpp"
#include "profile_metadata.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/exchange/error.hpp"

namespace vek::compiler {
namespace {

constexpr std::uint32_t TRANSFER_LIMIT_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
constexpr std::uint32_t LAYER_ALIGNMENT = 32;

[[nodiscard]] std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

[[nodiscard]] std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

// ---- planning the layers ----

// The end of the highest block of the plan on any tile.
[[nodiscard]] std::expected<std::uint32_t, CompileError> resident_end(const BlockedGemmPlan& plan,
                                                                      std::uint32_t element_bytes) {
  std::optional<std::uint32_t> end;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *blocks) {
      const auto bytes = band_bytes(block.rows, block.columns, element_bytes);
      const auto block_end = bytes ? checked_add(block.address, *bytes) : std::nullopt;
      if (!block_end) return memory_error("MLP resident range overflow");
      end = std::max(end.value_or(0), *block_end);
    }
  }
  if (!end) return graph_error("empty GEMM plan in MLP");
  return *end;
}

[[nodiscard]] std::size_t maximum_tensor(const Schedule& schedule) {
  std::size_t largest = 0;
  for (const Allocation& allocation : schedule.allocations) largest = std::max(largest, allocation.tensor.value);
  return largest;
}

// Moves every tensor id of the plan up by `base`, checking first that none overflows.
[[nodiscard]] std::expected<void, CompileError> remap_tensors(BlockedGemmPlan& plan, std::size_t base) {
  std::size_t largest = 0;
  for_each_tensor(plan, [&](TensorId& tensor) { largest = std::max(largest, tensor.value); });
  if (!checked_add(largest, base)) return graph_error("MLP tensor ID overflow");
  for_each_tensor(plan, [&](TensorId& tensor) { tensor.value += base; });
  return {};
}

// The layers planned one above the other, with the window base and the tensor base above them
// all, where the output area and its tensors start.
struct StackedLayers {
  std::vector<BlockedGemmPlan> plans;
  std::uint32_t window_base = 0;
  std::size_t tensor_base = 0;
};

// A failure of layer `layer` (from 0) after the first, named: "blocked MLP layer {} of {}: ...".
// The first layer's errors are the configuration's own and pass through unchanged.
[[nodiscard]] CompileError in_layer(CompileError error, std::uint16_t layer, std::uint16_t layers) {
  if (layer == 0) return error;
  const auto named = [&](const std::string& message) {
    return fill("blocked MLP layer {} of {}: {}", std::size_t{layer} + 1, layers, message);
  };
  if (auto* graph = std::get_if<CompileError::Graph>(&error.value)) return CompileError::graph(named(graph->message));
  if (auto* memory = std::get_if<CompileError::Memory>(&error.value)) {
    return CompileError::memory(named(memory->message));
  }
  return error;
}

// Every layer takes at least the span the first one took above the window's base on some tile, so
// the layers that fit are known once the first is planned: fail then, not after planning dozens.
[[nodiscard]] std::expected<void, CompileError> check_layers_fit(const BlockedMlpConfig& config,
                                                                 std::uint32_t first_layer_end) {
  const std::uint64_t span = first_layer_end - config.data_base;
  const std::uint64_t window = config.data_limit - config.data_base;
  const std::uint64_t needed = span * config.layers;
  if (span == 0 || needed <= window) return {};
  return memory_error(
      fill("blocked MLP layers take 0x{} bytes of a tile's data window each: {} layers need 0x{}, but "
           "[0x{}, 0x{}) holds 0x{}; at most {} fit",
           Hex{span}, config.layers, Hex{needed}, Hex{config.data_base}, Hex{config.data_limit}, Hex{window},
           window / span));
}

// Plans every layer above the previous one's blocks and renumbers its tensors above the previous
// one's.
[[nodiscard]] std::expected<StackedLayers, CompileError> plan_layers(const BlockedMlpConfig& config) {
  StackedLayers stacked{.plans = {}, .window_base = config.data_base, .tensor_base = 0};
  stacked.plans.reserve(config.layers);
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
    auto plan = plan_blocked_gemm(BlockedGemmConfig{
        .rows = config.batch,
        .inner_dimension = config.width,
        .columns = config.width,
        .block_dimension = config.block_dimension,
        .inner_block_dimension = config.inner_block_dimension,
        .row_block_dimension = config.row_block_dimension,
        .tile_count = config.tile_count,
        .data_base = stacked.window_base,
        .data_limit = config.data_limit,
        .data_type = config.data_type,
        .retain_profile_metadata = config.retain_profile_metadata,
    });
    if (!plan) return std::unexpected(in_layer(std::move(plan.error()), layer, config.layers));
    VEK_ASSIGN_OR_RETURN(const auto end, resident_end(*plan, element_bytes));
    const auto next_base = checked_align_up(end, LAYER_ALIGNMENT);
    if (!next_base) return memory_error("MLP data arena alignment overflow");
    if (layer == 0) {
      VEK_RETURN_IF_ERROR(check_layers_fit(config, *next_base));
    }
    stacked.window_base = *next_base;
    VEK_RETURN_IF_ERROR(remap_tensors(*plan, stacked.tensor_base));
    const auto next_tensor = checked_add<std::size_t>(maximum_tensor(plan->schedule), 1);
    if (!next_tensor) return graph_error("MLP tensor ID overflow");
    stacked.tensor_base = *next_tensor;
    stacked.plans.push_back(std::move(*plan));
  }
  return stacked;
}

// ---- the output area ----

// The last layer's output blocks packed per tile from `window_base`, block i on tile i mod
// `tile_count`, with fresh tensors from `tensor_base`.
[[nodiscard]] std::expected<std::vector<BlockPlacement>, CompileError> relocate_output(
    const std::vector<BlockPlacement>& output, const BlockedMlpConfig& config, std::uint32_t window_base,
    std::size_t tensor_base) {
  if (!checked_add(tensor_base, output.size())) return graph_error("MLP tensor ID overflow");
  // The GEMM planner has accepted `tile_count`, so it is not zero.
  std::vector<std::uint32_t> cursors(config.tile_count, window_base);
  std::vector<BlockPlacement> relocated;
  relocated.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    const auto tile = static_cast<std::uint16_t>(i % config.tile_count);
    const auto bytes = band_bytes(output[i].rows, output[i].columns, config.data_type.element_bytes());
    const auto end = bytes ? checked_add(cursors[tile], *bytes) : std::nullopt;
    if (!end) return memory_error("MLP output address overflow");
    BlockPlacement placed = output[i];
    placed.tensor = TensorId{tensor_base + i};
    placed.tile = tile;
    placed.address = cursors[tile];
    relocated.push_back(placed);
    cursors[tile] = *end;
  }
  for (std::uint16_t tile = 0; tile < config.tile_count; ++tile) {
    if (cursors[tile] <= config.data_limit) continue;
    return memory_error(fill("MLP resident data exhausts tile {}: 0x{} exceeds 0x{}", tile, Hex{cursors[tile]},
                             Hex{config.data_limit}));
  }
  // The area is reserved for the whole program, so it must stay clear of the accumulators and
  // widened weights that every wave keeps in the interleaved window.
  for (std::uint16_t tile = 0; tile < config.tile_count; ++tile) {
    const bool meets_interleaved = window_base < VEK21_INTERLEAVED_MEMORY_LIMIT &&
                                   cursors[tile] > VEK21_INTERLEAVED_MEMORY_BASE && cursors[tile] > window_base;
    if (!meets_interleaved) continue;
    return memory_error(fill("MLP output area on tile {} overlaps the interleaved window", tile));
  }
  return relocated;
}

// ---- stitching ----

struct Stitched {
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
};

// Marks every command of the layer with its layer number, and its label ("MLP layer {}: {}").
void annotate_layer(Schedule& schedule, std::size_t layer) {
  const std::string number = std::to_string(layer);
  // Concatenated rather than filled: a layer has hundreds of thousands of labels.
  const std::string label_prefix = "MLP layer " + number + ": ";
  for (Phase& phase : schedule.phases) {
    auto* compute = phase.compute();
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      command.metadata.edit([&](KernelMetadata& metadata) {
        metadata.insert_or_assign("layer", number);
        const auto label = metadata.find("label");
        if (label != metadata.end()) label->second.insert(0, label_prefix);
      });
    }
  }
}

// Cuts the plan's final evacuation (its last two phases) and returns its accumulator blocks, in
// output order, for a transition to read where they lie.
[[nodiscard]] std::expected<std::vector<BlockPlacement>, CompileError> defer_single_wave_output(BlockedGemmPlan& plan) {
  Schedule& schedule = plan.schedule;
  if (plan.output.size() > schedule.tile_count || schedule.phases.size() < 3) {
    return graph_error("MLP accumulator forwarding requires a single-wave GEMM");
  }
  const std::size_t evacuation = schedule.phases.size() - 2;
  const auto* accumulate = schedule.phases[evacuation - 1].compute();
  if (accumulate == nullptr || accumulate->commands.size() != plan.output.size()) {
    return graph_error("MLP could not identify the final GEMM accumulator phase");
  }

  const AllocationIndex index(schedule.allocations);
  std::vector<std::size_t> accumulator_allocations;
  accumulator_allocations.reserve(plan.output.size());
  std::vector<BlockPlacement> accumulators;
  accumulators.reserve(plan.output.size());
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    const KernelCommand& command = accumulate->commands[i];
    const auto candidates = index.at(command.output, command.tile);
    const auto home = std::ranges::find_if(candidates, [](const Allocation& a) { return a.kind.is_home(); });
    if (home == candidates.end()) return graph_error("MLP accumulator has no home allocation");
    accumulator_allocations.push_back(home.position());
    BlockPlacement accumulator = plan.output[i];
    accumulator.tensor = command.output;
    accumulator.address = home->address;
    accumulator.tile = command.tile;
    accumulators.push_back(accumulator);
  }

  // The transition reads each accumulator in the phase after the cut evacuation exchange, so its
  // storage must stay live through that phase.
  const std::size_t transition_end = evacuation + 2;
  for (std::size_t position : accumulator_allocations) {
    Allocation& allocation = schedule.allocations[position];
    if (allocation.live_until != LIVE_TO_END) allocation.live_until = std::max(allocation.live_until, transition_end);
  }
  std::unordered_set<TensorId> output_tensors;
  for (const BlockPlacement& block : plan.output) output_tensors.insert(block.tensor);
  std::erase_if(schedule.allocations, [&](const Allocation& allocation) {
    return allocation.live_from >= evacuation || output_tensors.contains(allocation.tensor);
  });
  schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(evacuation), schedule.phases.end());
  return accumulators;
}

[[nodiscard]] bool same_layout(const BlockPlacement& a, const BlockPlacement& b) {
  return a.row_start == b.row_start && a.rows == b.rows && a.column_start == b.column_start && a.columns == b.columns;
}

[[nodiscard]] KernelCommand transition_command(const BlockPlacement& source, const BlockPlacement& destination,
                                               std::size_t layer, const GemmDataType& data_type, bool retain_metadata) {
  const bool fp32 = data_type.element_bytes() == 4;
  return KernelCommand{
      .tile = destination.tile,
      .output = destination.tensor,
      .inputs = {source.tensor, source.tensor},
      .arguments = six_worker_split(source.rows),
      .specialization = SpecializationKey{.operation = fp32 ? "gelu_c16_to_a8" : "gelu_f16_c16_to_a16",
                                          .shape = {source.rows, source.columns},
                                          .worker_count = 6,
                                          .role = fill("layer-{}", layer),
                                          .alignment = 8},
      .metadata = profile_metadata(retain_metadata,
                                   [&]() -> KernelMetadata {
                                     return {{"label", fill("MLP layer {} GeLU", layer)},
                                             {"layer", std::to_string(layer)},
                                             {"rows", std::to_string(source.rows)},
                                             {"columns", std::to_string(source.columns)},
                                             {"output_block_row", std::to_string(source.block_row)},
                                             {"output_block_column", std::to_string(source.block_column)}};
                                   }),
  };
}

// Appends an exchange phase that brings each source block to its destination's tile (at most one
// per tile, staged at the base of the exchange window) and a compute phase of GeLU commands.
[[nodiscard]] std::expected<void, CompileError> append_activation_transition(
    Stitched& stitched, const std::vector<BlockPlacement>& source, const std::vector<BlockPlacement>& destination,
    std::size_t layer, const GemmDataType& data_type, bool retain_metadata) {
  if (source.size() != destination.size()) return graph_error("MLP activation block counts differ between layers");
  const std::size_t exchange_phase = stitched.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(source.size());
  std::unordered_set<std::uint16_t> staged_tiles;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& from = source[i];
    const BlockPlacement& to = destination[i];
    if (!same_layout(from, to)) return graph_error("MLP activation block layouts differ between layers");
    const auto bytes = band_bytes(from.rows, from.columns, data_type.element_bytes());
    if (from.tile != to.tile) {
      if (!staged_tiles.insert(to.tile).second) {
        return graph_error("MLP transition assigns multiple blocks to one destination tile");
      }
      // Checked against 32 bits and then against one transfer, which lowering cannot split.
      if (!bytes || *bytes > TRANSFER_LIMIT_BYTES) {
        return graph_error(fill("MLP transition block of {} bytes exceeds one exchange transfer",
                                std::uint64_t{from.rows} * from.columns * data_type.element_bytes()));
      }
      transfers.push_back({from.tile, to.tile, from.tensor, *bytes});
      stitched.allocations.push_back(Allocation{from.tensor, to.tile, VEK21_EXCHANGE_BASE, *bytes, exchange_phase,
                                                compute_phase, AllocationKind::ExchangeStaging{exchange_phase}});
    }
    commands.push_back(transition_command(from, to, layer, data_type, retain_metadata));
  }
  stitched.phases.push_back(Phase::Exchange{std::move(transfers)});
  stitched.phases.push_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return {};
}

// The allocation renumbered by `base` the way schedule composition does it: only a lifetime
// resident for the whole program stays, and a finite end never becomes "live to the end".
[[nodiscard]] std::expected<void, CompileError> shift_allocation(Allocation& allocation, std::size_t base) {
  if (!is_resident(allocation)) {
    const auto live_from = checked_add(allocation.live_from, base);
    const auto live_until =
        allocation.live_until == LIVE_TO_END ? std::optional{LIVE_TO_END} : checked_add(allocation.live_until, base);
    const bool end_stays_finite = allocation.live_until == LIVE_TO_END || live_until != LIVE_TO_END;
    if (!live_from || !live_until || !end_stays_finite) return graph_error("MLP allocation phase overflow");
    allocation.live_from = *live_from;
    allocation.live_until = *live_until;
  }
  if (auto* staging = allocation.kind.staging()) {
    const auto phase = checked_add(staging->phase, base);
    if (!phase) return graph_error("MLP staging phase overflow");
    staging->phase = *phase;
  }
  return {};
}

[[nodiscard]] std::expected<void, CompileError> append_schedule(Stitched& stitched, Schedule& layer) {
  const std::size_t base = stitched.phases.size();
  for (Allocation& allocation : layer.allocations) {
    if (auto shifted = shift_allocation(allocation, base); !shifted) return shifted;
  }
  for (Phase& phase : layer.phases) {
    auto* compute = phase.compute();
    if (compute == nullptr) continue;
    const auto op = checked_add(compute->op.value, base);
    if (!op) return graph_error("MLP operation ID overflow");
    compute->op = OpId{*op};
  }
  stitched.allocations.insert(stitched.allocations.end(), std::make_move_iterator(layer.allocations.begin()),
                              std::make_move_iterator(layer.allocations.end()));
  stitched.phases.insert(stitched.phases.end(), std::make_move_iterator(layer.phases.begin()),
                         std::make_move_iterator(layer.phases.end()));
  return {};
}

// Chains the layers: each but the last hands its accumulators to a transition that writes the
// next layer's left blocks; the last keeps its evacuation and hands its output blocks on.
// Returns the output blocks of the last layer.
[[nodiscard]] std::expected<std::vector<BlockPlacement>, CompileError> stitch_layers(
    Stitched& stitched, std::vector<BlockedGemmPlan>& plans, const GemmDataType& data_type, bool retain_metadata) {
  std::vector<BlockPlacement> previous_output;
  for (std::size_t layer = 0; layer < plans.size(); ++layer) {
    BlockedGemmPlan& plan = plans[layer];
    // Without metadata the GEMM commands carry none to annotate.
    if (retain_metadata) annotate_layer(plan.schedule, layer);
    std::vector<BlockPlacement> output;
    if (layer + 1 < plans.size()) {
      VEK_ASSIGN_OR_RETURN(auto accumulators, defer_single_wave_output(plan));
      output = std::move(accumulators);
    } else {
      output = plan.output;
    }
    if (layer > 0) {
      auto appended =
          append_activation_transition(stitched, previous_output, plan.left, layer - 1, data_type, retain_metadata);
      if (!appended) return std::unexpected(std::move(appended.error()));
    }
    VEK_RETURN_IF_ERROR(append_schedule(stitched, plan.schedule));
    previous_output = std::move(output);
  }
  return previous_output;
}

std::expected<BlockedMlpPlan, CompileError> plan_blocked_mlp_untraced(const BlockedMlpConfig& config) {
  if (config.layers == 0) return graph_error("blocked MLP requires at least one layer");
  // Staging lands in the exchange window at fixed addresses without consulting occupancy.
  if (config.data_base < VEK21_EXCHANGE_LIMIT && VEK21_EXCHANGE_BASE < config.data_limit) {
    return graph_error("blocked MLP data window overlaps the exchange window");
  }
  VEK_RETURN_IF_ERROR(check_planner_tile_count("blocked MLP", config.tile_count));
  if (auto window = check_addressable_window("MLP data window", {config.data_base, config.data_limit}); !window) {
    return std::unexpected(window.error());
  }
  VEK_ASSIGN_OR_RETURN(auto stacked, plan_layers(config));
  std::vector<BlockedGemmPlan>& plans = stacked.plans;
  auto relocated = relocate_output(plans.back().output, config, stacked.window_base, stacked.tensor_base);
  if (!relocated) return std::unexpected(std::move(relocated.error()));

  BlockedMlpPlan result;
  result.input = plans.front().left;
  result.weights.reserve(plans.size());
  for (const BlockedGemmPlan& plan : plans) result.weights.push_back(plan.right);
  result.output = std::move(*relocated);

  Stitched stitched;
  VEK_ASSIGN_OR_RETURN(auto last_output, stitch_layers(stitched, plans, config.data_type, config.retain_profile_metadata));
  for (const BlockPlacement& block : result.output) {
    // Sized and bounded when the output was relocated.
    const std::uint32_t bytes = *band_bytes(block.rows, block.columns, config.data_type.element_bytes());
    stitched.allocations.push_back(
        Allocation{block.tensor, block.tile, block.address, bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
  }
  const std::size_t last_layer = std::size_t{config.layers} - 1;
  if (auto appended = append_activation_transition(stitched, last_output, result.output, last_layer, config.data_type,
                                                   config.retain_profile_metadata);
      !appended) {
    return std::unexpected(std::move(appended.error()));
  }

  result.schedule.phases = std::move(stitched.phases);
  result.schedule.allocations = std::move(stitched.allocations);
  result.schedule.tile_count = config.tile_count;
  return result;
}

}  // namespace

std::expected<BlockedMlpPlan, CompileError> plan_blocked_mlp(const BlockedMlpConfig& config) {
  progress::planning("plan_blocked_mlp", config.tile_count);
  auto plan = plan_blocked_mlp_untraced(config);
  if (plan) progress::done("plan_blocked_mlp", plan->schedule);
  return plan;
}

BlockedMlpConfig BlockedMlpConfig::k318_default() {
  BlockedMlpConfig config{.batch = 512,
                          .width = 2048,
                          .layers = 2,
                          .block_dimension = 64,
                          .inner_block_dimension = 64,
                          .row_block_dimension = 0,
                          .tile_count = target::K318_TILE_COUNT,
                          .data_base = K318_DEFAULT_DATA_BASE,
                          .data_limit = VEK21_DATA_LIMIT_MAX,
                          .data_type = GemmDataType::F16{}};
  // Every layer is a batch × width × width GEMM, so one recommendation serves them all.
  config.row_block_dimension = choose_gemm_row_block_for(config.batch, config.inner_block_dimension, config.width,
                                                         config.block_dimension, config.tile_count, config.data_type)
                                   .value_or(0);
  return config;
}

std::ostream& operator<<(std::ostream& out, const BlockedMlpConfig& config) {
  return out << "BlockedMlpConfig { batch: " << config.batch << ", width: " << config.width
             << ", layers: " << config.layers << ", block_dimension: " << config.block_dimension
             << ", inner_block_dimension: " << config.inner_block_dimension
             << ", row_block_dimension: " << config.row_block_dimension << ", tile_count: " << config.tile_count
             << ", data_base: 0x" << Hex{config.data_base} << ", data_limit: 0x" << Hex{config.data_limit}
             << ", data_type: " << config.data_type
             << ", retain_profile_metadata: " << (config.retain_profile_metadata ? "true" : "false") << " }";
}

std::ostream& operator<<(std::ostream& out, const BlockedMlpPlan& plan) {
  out << "BlockedMlpPlan { schedule: " << plan.schedule << ", input: " << Bracketed{plan.input} << ", weights: [";
  for (std::size_t layer = 0; layer < plan.weights.size(); ++layer) {
    out << (layer == 0 ? "" : ", ") << Bracketed{plan.weights[layer]};
  }
  return out << "], output: " << Bracketed{plan.output} << " }";
}

}  // namespace vek::compiler
