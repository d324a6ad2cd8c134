// Stacking the layers of an encoder: the residual stream first, then every layer, the first one
// planned (encoder_layer.cpp) and repeated for the others where it can be.
#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "encoder_assembly.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::model::detail {

using namespace compiler;

Assembly::Assembly(const ModelConfig& configuration) : config(configuration) {
  const std::vector<MemoryArena> window{MemoryArena{configuration.data_base, configuration.data_limit}};
  memory.resident = window;
  memory.transient = window;
}

void Assembly::begin(EncoderStepKind step) {
  current = step;
  step_start = Clock::now();
}

std::expected<void, CompileError> Assembly::finish() {
  const double planning_ms = std::chrono::duration<double, std::milli>(Clock::now() - step_start).count();
  if (config.check_each_step) {
    if (auto checked = check_schedule(schedule()); !checked) return checked;
  }
  encoder.steps.push_back({layer, current, schedule().phases.size(), schedule().allocations.size(), planning_ms});
  return {};
}

namespace {

// The residual stream: shard i on tile i at the window's base, tensor i.
std::vector<RowShardPlacement> residual_shards(const ModelConfig& config) {
  const std::uint16_t count = shard_count(config);
  std::vector<RowShardPlacement> shards;
  shards.reserve(count);
  for (std::uint16_t index = 0; index < count; ++index) {
    const RowRange rows = balanced_partition(config.sequence, count, index);
    shards.push_back({.tile = index,
                      .row_start = rows.start,
                      .rows = rows.count,
                      .columns = config.hidden,
                      .tensor = TensorId{index},
                      .address = config.data_base});
  }
  return shards;
}

// Stacks the layers on the residual stream: the first planned, later ones repeating it when it
// can be repeated and planned afresh otherwise.
class LayerStack {
 public:
  explicit LayerStack(const ModelConfig& config)
      : assembly_(config), config_(config), memory_(assembly_.memory), encoder_(assembly_.encoder) {}

  std::expected<Encoder, EncoderError> run() {
    if (auto done = place_input(); !done) return fail(done.error());
    encoder_.layers.reserve(config_.layers);
    for (std::size_t layer = 1; layer <= config_.layers; ++layer) {
      assembly_.layer = layer;
      const Clock::time_point start = Clock::now();
      if (auto done = add_layer(); !done) return fail(done.error());
      encoder_.layers.back().planning_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (layer == 1 && config_.repeat_first_layer) template_ = first_layer_template();
    }
    return std::move(encoder_);
  }

 private:
  // Repeats the first layer when it can. A repeat that finds no room for the resident data on the
  // first layer's tiles plans the layer afresh instead: the planners may put it on other tiles.
  std::expected<void, CompileError> add_layer() {
    if (assembly_.layer == 1 || !template_) return plan_layer(assembly_);
    auto repeated = repeat_first_layer();
    if (repeated || !std::holds_alternative<CompileError::Memory>(repeated.error().value)) return repeated;
    all_time_.reset();  // holds resident data of the failed repeat, and the new layer will differ
    return plan_layer(assembly_);
  }

  // ---- repeating the first layer ----

  // The first layer as later layers repeat it: its tensors, and its resident data.
  struct LayerTemplate {
    std::size_t first_tensor = 0;  // the layer's tensors are [first_tensor, end_tensor)
    std::size_t end_tensor = 0;
    std::size_t first_step = 0;      // the layer's steps in `encoder_.steps`
    std::vector<TensorId> resident;  // sorted
  };

  static std::size_t end_tensor_of(std::span<const Allocation> allocations) {
    std::size_t end = 0;
    for (const Allocation& allocation : allocations) end = std::max(end, allocation.tensor.value + 1);
    return end;
  }

  static void collect(std::vector<TensorId>& ids, const std::vector<BlockPlacement>& blocks) {
    for (const BlockPlacement& block : blocks) ids.push_back(block.tensor);
  }

  static std::vector<TensorId> resident_tensors(const EncoderLayer& layer) {
    std::vector<TensorId> ids;
    for (const LinearWeights* linear :
         {&layer.query, &layer.key, &layer.value, &layer.output_projection, &layer.up, &layer.down}) {
      collect(ids, linear->weights);
      collect(ids, linear->bias);
    }
    for (const auto* pair : {&layer.attention_norm, &layer.feed_forward_norm}) {
      for (const RowShardPlacement& row : *pair) ids.push_back(row.tensor);
    }
    std::ranges::sort(ids);
    return ids;
  }

  // The first layer can be repeated when it starts from nothing but the residual stream and
  // leaves nothing of its own live after it but its resident data: then a copy placed after it,
  // with its resident data moved to storage nobody else ever uses, is as valid as the original.
  std::optional<LayerTemplate> first_layer_template() const {
    const EncoderLayer& first = encoder_.layers.front();
    const std::span<const Allocation> own =
        std::span(schedule_const().allocations)
            .subspan(first.first_allocation, first.end_allocation - first.first_allocation);
    LayerTemplate layer_template{
        .first_tensor = end_tensor_of(std::span(schedule_const().allocations).first(first.first_allocation)),
        .end_tensor = end_tensor_of(own),
        .first_step = encoder_.steps.size() - LAYER_STEPS,
        .resident = resident_tensors(first)};
    if (first.first_phase != 0) return std::nullopt;
    for (const Allocation& allocation : own) {
      if (allocation.tensor.value < layer_template.first_tensor) return std::nullopt;
      if (allocation.live_until != LIVE_TO_END) continue;
      if (!std::ranges::binary_search(layer_template.resident, allocation.tensor)) return std::nullopt;
    }
    return layer_template;
  }

  const Schedule& schedule_const() const { return encoder_.schedule; }

  // Appends a copy of the first layer: its phases after the schedule's, its tensors renumbered
  // above every tensor so far, its transient storage where the first layer had it (free again
  // by then), its resident data moved to storage that no allocation of the schedule ever holds.
  std::expected<void, CompileError> repeat_first_layer() {
    assembly_.current = EncoderStepKind::Repeat;
    const LayerTemplate& t = *template_;
    const EncoderLayer& first = encoder_.layers.front();
    const std::size_t tensor_shift = (assembly_.layer - 1) * (t.end_tensor - t.first_tensor);
    const auto shifted = [&](TensorId id) {
      return id.value < t.first_tensor ? id : TensorId{id.value + tensor_shift};
    };

    Schedule child;
    child.tile_count = schedule().tile_count;
    child.phases.assign(schedule().phases.begin() + static_cast<std::ptrdiff_t>(first.first_phase),
                        schedule().phases.begin() + static_cast<std::ptrdiff_t>(first.end_phase));
    for (Phase& phase : child.phases) {
      if (auto* exchange = phase.exchange()) {
        for (Transfer& transfer : exchange->transfers) transfer.tensor = shifted(transfer.tensor);
        continue;
      }
      for (KernelCommand& command : phase.compute()->commands) {
        command.output = shifted(command.output);
        for (TensorId& input : command.inputs) input = shifted(input);
      }
    }
    child.allocations.assign(schedule().allocations.begin() + static_cast<std::ptrdiff_t>(first.first_allocation),
                             schedule().allocations.begin() + static_cast<std::ptrdiff_t>(first.end_allocation));
    VEK_ASSIGN_OR_RETURN(auto moved, move_resident_data(child.allocations));
    for (Allocation& allocation : child.allocations) allocation.tensor = shifted(allocation.tensor);

    EncoderLayer layer = first;
    layer.first_phase = schedule().phases.size();
    layer.first_allocation = schedule().allocations.size();
    const std::size_t resident_start = layer.first_allocation;
    if (auto appended = append_child_schedule(schedule(), child); !appended) return appended;
    // Resident data is live over the whole program, as the first layer's is.
    for (std::size_t index = resident_start; index < schedule().allocations.size(); ++index) {
      Allocation& allocation = schedule().allocations[index];
      if (allocation.live_until == LIVE_TO_END) allocation.live_from = 0;
    }
    layer.end_phase = schedule().phases.size();
    layer.end_allocation = schedule().allocations.size();
    relabel(layer, moved, shifted);
    encoder_.layers.push_back(std::move(layer));
    record_repeated_steps();
    if (config_.check_each_step) return check_schedule(schedule());
    return {};
  }

  // Resident storage moved: (tensor, tile) -> (old address, new address).
  using Moves = std::map<std::pair<std::size_t, std::uint16_t>, std::pair<std::uint32_t, std::uint32_t>>;

  // Gives every resident allocation among `allocations` (the first layer's, not yet renumbered)
  // an address on its tile that no allocation of the schedule ever holds, aligned as its old
  // one, in the policy's resident arenas from the top.
  //
  // The all-time occupancy is taken once, at the first repeat, and then kept up to date by hand:
  // a repeat adds to it only the resident data it places, since its transient storage is the
  // first layer's again. A layer planned afresh drops it, to be taken anew.
  std::expected<Moves, CompileError> move_resident_data(std::vector<Allocation>& allocations) {
    if (!all_time_) {
      all_time_ = memory_.occupied_all(schedule(), config_.data_base, config_.data_limit).value();
      reserve_for_repeats();
    }
    Moves moves;
    for (const std::vector<std::size_t>& run : adjacent_runs(allocations)) {
      const Allocation& first = allocations[run.front()];
      const Allocation& last = allocations[run.back()];
      const std::uint32_t size = last.address + last.size - first.address;
      const std::uint32_t alignment = std::min<std::uint32_t>(first.address & (~first.address + 1), 64);
      VEK_ASSIGN_OR_RETURN(auto address, allocate_from_occupied_arenas((*all_time_)[first.tile], size, memory_.resident,
                                                   std::max<std::uint32_t>(alignment, 1), MemoryPlacement::High));
      const std::uint32_t old_start = first.address;
      for (const std::size_t index : run) {
        Allocation& allocation = allocations[index];
        const std::uint32_t moved = address + (allocation.address - old_start);
        moves[{allocation.tensor.value, allocation.tile}] = {allocation.address, moved};
        allocation.address = moved;
      }
    }
    return moves;
  }

  // The resident allocations among `allocations`, by tile and address, in runs that lie back to
  // back. A run moves as one: a kernel may find one tensor right after another (the shift row of
  // a layer norm's pair after its scale row), so their distance must stay.
  static std::vector<std::vector<std::size_t>> adjacent_runs(const std::vector<Allocation>& allocations) {
    std::vector<std::size_t> resident;
    for (std::size_t index = 0; index < allocations.size(); ++index) {
      const Allocation& allocation = allocations[index];
      if (allocation.live_until == LIVE_TO_END && allocation.kind.is_home()) resident.push_back(index);
    }
    std::ranges::sort(resident, {}, [&](std::size_t index) {
      return std::pair{allocations[index].tile, allocations[index].address};
    });
    std::vector<std::vector<std::size_t>> runs;
    for (const std::size_t index : resident) {
      const Allocation& allocation = allocations[index];
      if (!runs.empty()) {
        const Allocation& previous = allocations[runs.back().back()];
        if (previous.tile == allocation.tile && previous.address + previous.size == allocation.address) {
          runs.back().push_back(index);
          continue;
        }
      }
      runs.push_back({index});
    }
    return runs;
  }

  // Room for the phases and allocations of every layer still to come, so that repeats append
  // without moving what is there.
  void reserve_for_repeats() {
    const EncoderLayer& first = encoder_.layers.front();
    const std::size_t layers_left = config_.layers - encoder_.layers.size();
    schedule().phases.reserve(schedule().phases.size() + layers_left * (first.end_phase - first.first_phase));
    schedule().allocations.reserve(schedule().allocations.size() +
                                   layers_left * (first.end_allocation - first.first_allocation));
  }

  template <typename Shift>
  static void relabel(EncoderLayer& layer, const Moves& moves, const Shift& shifted) {
    const auto move = [&](auto& placement) {
      const auto found = moves.find({placement.tensor.value, placement.tile});
      // A placement may start inside its storage (the shift row after the scale row of a pair).
      if (found != moves.end()) placement.address = found->second.second + (placement.address - found->second.first);
      placement.tensor = shifted(placement.tensor);
    };
    for (LinearWeights* linear :
         {&layer.query, &layer.key, &layer.value, &layer.output_projection, &layer.up, &layer.down}) {
      for (BlockPlacement& block : linear->weights) move(block);
      for (BlockPlacement& block : linear->bias) move(block);
    }
    for (auto* pair : {&layer.attention_norm, &layer.feed_forward_norm}) {
      for (RowShardPlacement& row : *pair) move(row);
    }
  }

  // The first layer's steps again, where the copy left the schedule.
  void record_repeated_steps() {
    const EncoderLayer& first = encoder_.layers.front();
    const EncoderLayer& copy = encoder_.layers.back();
    for (std::size_t index = 0; index < LAYER_STEPS; ++index) {
      EncoderStep step = encoder_.steps[template_->first_step + index];
      step.layer = assembly_.layer;
      step.phases += copy.first_phase - first.first_phase;
      step.allocations += copy.first_allocation - first.first_allocation;
      step.planning_ms = 0;
      encoder_.steps.push_back(step);
    }
  }

  std::unexpected<EncoderError> fail(CompileError error) const {
    return std::unexpected(EncoderError{assembly_.layer, assembly_.current, std::move(error)});
  }

  Schedule& schedule() { return encoder_.schedule; }
  void begin(EncoderStepKind step) { assembly_.begin(step); }
  std::expected<void, CompileError> finish() { return assembly_.finish(); }

  // The residual stream, resident: the host writes it before the run and reads it after.
  std::expected<void, CompileError> place_input() {
    begin(EncoderStepKind::Input);
    if (auto valid = check_encoder_config(config_); !valid) return valid;
    schedule().tile_count = config_.tile_count;
    encoder_.residual = residual_shards(config_);
    for (const RowShardPlacement& shard : encoder_.residual) {
      const std::uint32_t bytes = std::uint32_t{shard.rows} * shard.columns * 2;
      if (bytes > config_.data_limit - config_.data_base) {
        return std::unexpected(
            CompileError::memory(text("encoder input shard ", shard.tile, " of ", bytes, " bytes does not fit 0x",
                                      hex(config_.data_base), "..0x", hex(config_.data_limit))));
      }
      schedule().allocations.push_back(
          {shard.tensor, shard.tile, shard.address, bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
    }
    return finish();
  }

  Assembly assembly_;
  const ModelConfig& config_;
  MemoryPolicy& memory_;
  Encoder& encoder_;
  std::optional<LayerTemplate> template_;
  std::optional<TileOccupancy> all_time_;  // while only repeats follow the first layer
};

}  // namespace
}  // namespace vek::model::detail

namespace vek::model {

std::expected<Encoder, EncoderError> assemble_encoder(const ModelConfig& config) {
  return detail::LayerStack(config).run();
}

}  // namespace vek::model
