#include "vek/model/encoder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

namespace vek::model {
namespace {

using namespace compiler;

constexpr std::uint16_t BLOCK_COLUMNS = 64;
constexpr std::uint16_t SMALLEST_SHARD_ROWS = 12;     // the GEMM's smallest row block
constexpr std::uint64_t LARGEST_SHARD_BYTES = 32768;  // one shard staged through the exchange window
constexpr std::uint32_t WINDOW_ALIGNMENT = 8;
constexpr std::uint32_t EPSILON_Q30_LIMIT = 0x100000;  // 2^-10 in Q30

// The parts written one after another, numbers in decimal.
template <typename... Parts>
std::string text(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

std::string hex(std::uint32_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

std::uint64_t element_bytes(WeightType type) { return type == WeightType::F8 ? 1 : 2; }

// The scale every FP8 weight block starts with, for the host to set.
constexpr std::int8_t INITIAL_WEIGHT_SCALE = 0;

GemmDataType gemm_data_type(WeightType type) {
  if (type == WeightType::F8) return GemmDataType::F16F8Weights{.scale = INITIAL_WEIGHT_SCALE};
  return GemmDataType::F16{};
}

std::uint16_t shard_count(const EncoderConfig& config) {
  return static_cast<std::uint16_t>((std::uint32_t{config.sequence} + config.row_block - 1) / config.row_block);
}

// The ids of placements, for `end_tensor_lifetimes`.
template <typename Placement>
std::vector<TensorId> tensors_of(const std::vector<Placement>& placements) {
  std::vector<TensorId> ids;
  ids.reserve(placements.size());
  for (const Placement& placement : placements) ids.push_back(placement.tensor);
  return ids;
}

// The residual stream: shard i on tile i at the window's base, tensor i.
std::vector<RowShardPlacement> residual_shards(const EncoderConfig& config) {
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

// One message per field, naming the first one at fault.
std::expected<void, CompileError> check_fields(const EncoderConfig& c) {
  if (c.layers == 0) return graph_error("encoder requires at least one layer");
  if (c.sequence == 0) return graph_error("encoder requires a non-zero sequence");
  if (c.hidden == 0 || c.hidden % BLOCK_COLUMNS != 0) {
    return graph_error(text("encoder requires a hidden width that is a non-zero multiple of 64, not ", c.hidden));
  }
  if (c.heads == 0 || c.hidden % c.heads != 0 || (c.hidden / c.heads) % 2 != 0) {
    return graph_error(
        text("encoder requires heads that cut the hidden width ", c.hidden, " into even head widths, not ", c.heads));
  }
  if (c.feed_forward == 0 || c.feed_forward % BLOCK_COLUMNS != 0) {
    return graph_error(
        text("encoder requires a feed-forward width that is a non-zero multiple of 64, not ", c.feed_forward));
  }
  if (c.row_block == 0) return graph_error("encoder requires a non-zero row block");
  if (c.tile_count == 0) return graph_error("encoder requires a non-zero tile count");
  const std::uint16_t shards = shard_count(c);
  if (c.sequence / shards < SMALLEST_SHARD_ROWS) {
    return graph_error(text("encoder requires a row block that leaves every row shard at least 12 rows: ", c.sequence,
                            " tokens in ", shards, " shards of at most ", c.row_block, " rows"));
  }
  const std::uint64_t shard_bytes = std::uint64_t{balanced_partition(c.sequence, shards, 0).count} * c.hidden * 2;
  if (shard_bytes > LARGEST_SHARD_BYTES) {
    return graph_error(
        text("encoder requires a row block that keeps every row shard within 32768 bytes, not ", shard_bytes));
  }
  if (shards > c.tile_count) {
    return graph_error(text("encoder needs ", shards, " row shards but only ", c.tile_count, " tiles are available"));
  }
  if (c.data_base % WINDOW_ALIGNMENT != 0 || c.data_base >= c.data_limit) {
    return graph_error(text("encoder requires an 8-byte aligned data window, not [0x", hex(c.data_base), ", 0x",
                            hex(c.data_limit), ")"));
  }
  // The layer norm kernels take ε in Q30 fixed point: at least 2^-30 and below 2^-10.
  const std::uint32_t epsilon_q30 = layer_norm_epsilon_q30(c.epsilon_bits);
  if (!std::isfinite(std::bit_cast<float>(c.epsilon_bits)) || epsilon_q30 < 1 || epsilon_q30 >= EPSILON_Q30_LIMIT) {
    return graph_error(
        text("encoder requires an epsilon from 2^-30 up to 2^-10, not ", std::bit_cast<float>(c.epsilon_bits)));
  }
  return {};
}

using Clock = std::chrono::steady_clock;

// Steps of one layer in `Encoder::steps`: attention norm to feed-forward residual.
constexpr std::size_t LAYER_STEPS = 13;

// Builds the model one step at a time. Each `finish` records where the step left the schedule
// (and checks it, with `check_each_step`), so the first fault is reported with its step.
class EncoderAssembler {
 public:
  explicit EncoderAssembler(const EncoderConfig& config) : config_(config) {
    const std::vector<MemoryArena> window{MemoryArena{config.data_base, config.data_limit}};
    memory_.resident = window;
    memory_.transient = window;
  }

  std::expected<Encoder, EncoderError> run() {
    if (auto done = place_input(); !done) return fail(done.error());
    encoder_.layers.reserve(config_.layers);
    for (std::size_t layer = 1; layer <= config_.layers; ++layer) {
      layer_ = layer;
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
    if (layer_ == 1 || !template_) return plan_layer();
    auto repeated = repeat_first_layer();
    if (repeated || !std::holds_alternative<CompileError::Memory>(repeated.error().value)) return repeated;
    all_time_.reset();  // holds resident data of the failed repeat, and the new layer will differ
    return plan_layer();
  }

  std::expected<void, CompileError> plan_layer() {
    encoder_.layers.emplace_back();
    layer().first_phase = schedule().phases.size();
    layer().first_allocation = schedule().allocations.size();
    if (auto done = attention_block(); !done) return done;
    if (auto done = feed_forward_block(); !done) return done;
    layer().end_phase = schedule().phases.size();
    layer().end_allocation = schedule().allocations.size();
    return {};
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
    current_ = EncoderStepKind::Repeat;
    const LayerTemplate& t = *template_;
    const EncoderLayer& first = encoder_.layers.front();
    const std::size_t tensor_shift = (layer_ - 1) * (t.end_tensor - t.first_tensor);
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
    auto moved = move_resident_data(child.allocations);
    if (!moved) return std::unexpected(std::move(moved.error()));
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
    relabel(layer, *moved, shifted);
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
      auto address = allocate_from_occupied_arenas((*all_time_)[first.tile], size, memory_.resident,
                                                   std::max<std::uint32_t>(alignment, 1), MemoryPlacement::High);
      if (!address) return std::unexpected(std::move(address.error()));
      const std::uint32_t old_start = first.address;
      for (const std::size_t index : run) {
        Allocation& allocation = allocations[index];
        const std::uint32_t moved = *address + (allocation.address - old_start);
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
      step.layer = layer_;
      step.phases += copy.first_phase - first.first_phase;
      step.allocations += copy.first_allocation - first.first_allocation;
      step.planning_ms = 0;
      encoder_.steps.push_back(step);
    }
  }

  std::unexpected<EncoderError> fail(CompileError error) const {
    return std::unexpected(EncoderError{layer_, current_, std::move(error)});
  }

  Schedule& schedule() { return encoder_.schedule; }
  EncoderLayer& layer() { return encoder_.layers.back(); }

  void begin(EncoderStepKind step) {
    current_ = step;
    step_start_ = Clock::now();
  }

  std::expected<void, CompileError> finish() {
    const double planning_ms = std::chrono::duration<double, std::milli>(Clock::now() - step_start_).count();
    if (config_.check_each_step) {
      if (auto checked = check_schedule(schedule()); !checked) return checked;
    }
    encoder_.steps.push_back({layer_, current_, schedule().phases.size(), schedule().allocations.size(), planning_ms});
    return {};
  }

  AppendOptions options() const { return {.retain_profile_metadata = config_.retain_profile_metadata}; }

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

  std::expected<std::vector<RowShardPlacement>, CompileError> layer_norm(std::vector<RowShardPlacement>& affine) {
    const AppendAffineLayerNormConfig norm{.data_base = config_.data_base,
                                           .data_limit = config_.data_limit,
                                           .epsilon_bits = config_.epsilon_bits,
                                           .retain_profile_metadata = config_.retain_profile_metadata};
    auto normalised = append_affine_layer_norm_f16_with_memory_policy(schedule(), encoder_.residual, norm, memory_);
    if (!normalised) return std::unexpected(std::move(normalised.error()));
    affine = std::move(normalised->affine);
    return std::move(normalised->output);
  }

  BlockedGemmConfig gemm_config(std::uint16_t inner, std::uint16_t columns, WeightType weights) const {
    return {.rows = config_.sequence,
            .inner_dimension = inner,
            .columns = columns,
            .block_dimension = BLOCK_COLUMNS,
            .inner_block_dimension = BLOCK_COLUMNS,    // a left block is one A16 block
            .row_block_dimension = config_.row_block,  // the same row cut as the shards
            .tile_count = config_.tile_count,
            .data_base = config_.data_base,
            .data_limit = config_.data_limit,
            .data_type = gemm_data_type(weights),
            .retain_profile_metadata = config_.retain_profile_metadata};
  }

  // A GEMM with bias on A16 blocks; returns its biased C16 output blocks. FP8 weight blocks get
  // scale 0 each (`INITIAL_WEIGHT_SCALE`), for the host to set.
  std::expected<std::vector<BlockPlacement>, CompileError> linear(std::span<const BlockPlacement> input,
                                                                  std::uint16_t inner, std::uint16_t columns,
                                                                  WeightType weights, LinearWeights& placed) {
    auto gemm = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
        schedule(), input, gemm_config(inner, columns, weights), memory_);
    if (!gemm) return std::unexpected(std::move(gemm.error()));
    placed.weights = std::move(gemm->right);
    // The widening commands already carry the configuration's scale for every block; setting the
    // blocks' scales changes something only in the metadata, which then names each one.
    if (weights == WeightType::F8 && config_.retain_profile_metadata) {
      const std::vector<std::int8_t> scales(placed.weights.size(), INITIAL_WEIGHT_SCALE);
      if (auto scaled = set_f8_weight_block_scales(schedule(), placed.weights, scales); !scaled) {
        return std::unexpected(std::move(scaled.error()));
      }
    }
    auto bias = append_bias_f16_c16_in_arenas(schedule(), gemm->output, memory_.resident, options());
    if (!bias) return std::unexpected(std::move(bias.error()));
    placed.bias = std::move(*bias);
    return std::move(gemm->output);
  }

  // A projection hidden -> hidden of row shards into new row shards: the A16 view of the input,
  // the GEMM with bias, and its output blocks back into shards (the blocks end there). The input
  // shards stay live; the caller ends them.
  std::expected<std::vector<RowShardPlacement>, CompileError> project(std::span<const RowShardPlacement> input,
                                                                      WeightType weights, LinearWeights& placed) {
    auto view = view_row_shards_as_a16_blocks(schedule(), input);
    if (!view) return std::unexpected(std::move(view.error()));
    auto output = linear(*view, config_.hidden, config_.hidden, weights, placed);
    if (!output) return std::unexpected(std::move(output.error()));
    return to_row_shards(*output);
  }

  std::expected<std::vector<RowShardPlacement>, CompileError> to_row_shards(std::span<const BlockPlacement> blocks) {
    return append_c16_blocks_to_a16_row_shards_with_memory_policy(
        schedule(), blocks, memory_, {.end_inputs = true, .retain_profile_metadata = config_.retain_profile_metadata});
  }

  // Adds `addend` into the residual stream in place, then ends it.
  std::expected<void, CompileError> add_to_residual(const std::vector<RowShardPlacement>& addend) {
    auto added = append_add_f16_row_shards_in_place(schedule(), encoder_.residual, addend, options());
    if (!added) return std::unexpected(std::move(added.error()));
    return end_tensor_lifetimes(schedule(), tensors_of(addend));
  }

  std::expected<void, CompileError> attention_block() {
    begin(EncoderStepKind::AttentionNorm);
    auto normalised = layer_norm(layer().attention_norm);
    if (!normalised) return std::unexpected(std::move(normalised.error()));
    if (auto done = finish(); !done) return done;

    // Query, key and value each read the normalised shards through a view of their own; the
    // shards (and with them the views) end once the last of the three has read them.
    std::vector<RowShardPlacement> projected[3];
    const std::pair<EncoderStepKind, LinearWeights*> projections[3] = {{EncoderStepKind::Query, &layer().query},
                                                                       {EncoderStepKind::Key, &layer().key},
                                                                       {EncoderStepKind::Value, &layer().value}};
    for (std::size_t index = 0; index < 3; ++index) {
      begin(projections[index].first);
      auto shards = project(*normalised, config_.attention_weights, *projections[index].second);
      if (!shards) return std::unexpected(std::move(shards.error()));
      projected[index] = std::move(*shards);
      if (index == 2) {
        if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(*normalised)); !ended) return ended;
      }
      if (auto done = finish(); !done) return done;
    }

    begin(EncoderStepKind::Attention);
    const FlashAttentionConfig attention{.batch_size = 1,
                                         .query_sequence_length = 0,
                                         .sequence_length = config_.sequence,
                                         .hidden_size = config_.hidden,
                                         .attention_heads = config_.heads,
                                         .query_block_rows = 0,  // taken from the shards
                                         .key_block_rows = 0,
                                         .tile_count = config_.tile_count,
                                         .data_base = config_.data_base,
                                         .data_limit = config_.data_limit,
                                         .retain_profile_metadata = config_.retain_profile_metadata};
    auto plan = append_flash_attention_from_a16_qkv(schedule(), projected[0], projected[1], projected[2], attention);
    if (!plan) return std::unexpected(std::move(plan.error()));
    for (const auto& shards : projected) {
      if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(shards)); !ended) return ended;
    }
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::Gather);  // ends the task outputs it reads
    auto gathered =
        append_flash_attention_to_a16_row_shards(schedule(), *plan, config_.data_base, config_.data_limit, options());
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::OutputProjection);
    auto output = project(*gathered, config_.attention_weights, layer().output_projection);
    if (!output) return std::unexpected(std::move(output.error()));
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(*gathered)); !ended) return ended;
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::AttentionResidual);
    if (auto added = add_to_residual(*output); !added) return added;
    return finish();
  }

  std::expected<void, CompileError> feed_forward_block() {
    begin(EncoderStepKind::FeedForwardNorm);
    auto normalised = layer_norm(layer().feed_forward_norm);
    if (!normalised) return std::unexpected(std::move(normalised.error()));
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::UpGemm);
    auto view = view_row_shards_as_a16_blocks(schedule(), *normalised);
    if (!view) return std::unexpected(std::move(view.error()));
    auto up = linear(*view, config_.hidden, config_.feed_forward, config_.feed_forward_weights, layer().up);
    if (!up) return std::unexpected(std::move(up.error()));
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(*normalised)); !ended) return ended;
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::Gelu);
    auto activated =
        append_c16_to_a16_blocks_gelu_f16(schedule(), *up, config_.data_base, config_.data_limit, options());
    if (!activated) return std::unexpected(std::move(activated.error()));
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(*up)); !ended) return ended;
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::DownGemm);
    auto down = linear(*activated, config_.feed_forward, config_.hidden, config_.feed_forward_weights, layer().down);
    if (!down) return std::unexpected(std::move(down.error()));
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(*activated)); !ended) return ended;
    auto shards = to_row_shards(*down);
    if (!shards) return std::unexpected(std::move(shards.error()));
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::FeedForwardResidual);
    if (auto added = add_to_residual(*shards); !added) return added;
    return finish();
  }

  const EncoderConfig& config_;
  MemoryPolicy memory_;
  Encoder encoder_;
  std::optional<LayerTemplate> template_;
  std::optional<TileOccupancy> all_time_;  // while only repeats follow the first layer
  std::size_t layer_ = 0;
  EncoderStepKind current_ = EncoderStepKind::Input;
  Clock::time_point step_start_ = Clock::now();
};

}  // namespace

std::ostream& operator<<(std::ostream& out, WeightType type) {
  return out << (type == WeightType::F8 ? "FP8" : "FP16");
}

EncoderConfig EncoderConfig::bert_base() {
  return EncoderConfig{.layers = 12, .sequence = 512, .hidden = 768, .heads = 12, .feed_forward = 3072};
}

EncoderConfig EncoderConfig::bert_large() {
  return EncoderConfig{.layers = 24,
                       .sequence = 512,
                       .hidden = 1024,
                       .heads = 16,
                       .feed_forward = 4096,
                       .attention_weights = WeightType::F8,
                       .feed_forward_weights = WeightType::F8,
                       .data_base = VEK21_INTERLEAVED_MEMORY_LIMIT};
}

std::string_view step_name(EncoderStepKind step) {
  switch (step) {
    case EncoderStepKind::Input:
      return "input";
    case EncoderStepKind::AttentionNorm:
      return "attention norm";
    case EncoderStepKind::Query:
      return "query";
    case EncoderStepKind::Key:
      return "key";
    case EncoderStepKind::Value:
      return "value";
    case EncoderStepKind::Attention:
      return "attention";
    case EncoderStepKind::Gather:
      return "gather";
    case EncoderStepKind::OutputProjection:
      return "output projection";
    case EncoderStepKind::AttentionResidual:
      return "attention residual";
    case EncoderStepKind::FeedForwardNorm:
      return "feed-forward norm";
    case EncoderStepKind::UpGemm:
      return "up GEMM";
    case EncoderStepKind::Gelu:
      return "GeLU";
    case EncoderStepKind::DownGemm:
      return "down GEMM";
    case EncoderStepKind::FeedForwardResidual:
      return "feed-forward residual";
    case EncoderStepKind::Repeat:
      return "repeat";
  }
  return "unknown step";
}

std::string to_string(const EncoderError& error) {
  if (error.layer == 0) return compiler::to_string(error.error);
  return text("layer ", error.layer, ' ', step_name(error.step), ": ", compiler::to_string(error.error));
}

EncoderFootprint encoder_footprint(const EncoderConfig& config) {
  const std::uint64_t hidden = config.hidden;
  const std::uint64_t feed_forward = config.feed_forward;
  const std::uint64_t attention = 4 * hidden * hidden * element_bytes(config.attention_weights);
  const std::uint64_t mlp = 2 * hidden * feed_forward * element_bytes(config.feed_forward_weights);
  const std::uint64_t biases = (5 * hidden + feed_forward) * 2;
  const std::uint64_t norms = 2 * 2 * hidden * 2;  // two affine pairs
  EncoderFootprint footprint;
  footprint.weight_bytes_per_layer = attention + mlp + biases + norms;
  footprint.residual_bytes = std::uint64_t{config.sequence} * hidden * 2;
  footprint.needed_bytes = footprint.weight_bytes_per_layer * config.layers + footprint.residual_bytes;
  const std::uint64_t window = config.data_limit > config.data_base ? config.data_limit - config.data_base : 0;
  footprint.offered_bytes = window * config.tile_count;
  if (footprint.offered_bytes > footprint.residual_bytes && footprint.weight_bytes_per_layer > 0) {
    const std::uint64_t fit = (footprint.offered_bytes - footprint.residual_bytes) / footprint.weight_bytes_per_layer;
    footprint.layers_that_fit = static_cast<std::uint32_t>(std::min<std::uint64_t>(fit, UINT32_MAX));
  }
  return footprint;
}

std::expected<void, CompileError> check_encoder_config(const EncoderConfig& config) {
  if (auto fields = check_fields(config); !fields) return fields;
  const EncoderFootprint footprint = encoder_footprint(config);
  if (footprint.needed_bytes <= footprint.offered_bytes) return {};
  return std::unexpected(
      CompileError::memory(text("encoder weights of ", config.layers, " layers need ", footprint.needed_bytes,
                                " bytes with the residual stream, but ", config.tile_count, " tiles offer ",
                                footprint.offered_bytes, " bytes in [0x", hex(config.data_base), ", 0x",
                                hex(config.data_limit), "); at most ", footprint.layers_that_fit, " layers fit")));
}

std::expected<Encoder, EncoderError> assemble_encoder(const EncoderConfig& config) {
  return EncoderAssembler(config).run();
}

}  // namespace vek::model
