// Planning one encoder layer on the residual stream, step by step: the attention block (norm,
// query, key and value projections, attention, gather, output projection, residual add), then
// the feed-forward block (norm, up GEMM, GeLU, down GEMM, residual add).
#include <span>
#include <utility>
#include <vector>

#include "encoder_assembly.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::model::detail {
namespace {

using namespace compiler;

// The scale every FP8 weight block starts with, for the host to set.
constexpr std::int8_t INITIAL_WEIGHT_SCALE = 0;

GemmDataType gemm_data_type(WeightType type) {
  if (type == WeightType::F8) return GemmDataType::F16F8Weights{.scale = INITIAL_WEIGHT_SCALE};
  return GemmDataType::F16{};
}

// The ids of placements, for `end_tensor_lifetimes`.
template <typename Placement>
std::vector<TensorId> tensors_of(const std::vector<Placement>& placements) {
  std::vector<TensorId> ids;
  ids.reserve(placements.size());
  for (const Placement& placement : placements) ids.push_back(placement.tensor);
  return ids;
}

class LayerPlanner {
 public:
  explicit LayerPlanner(Assembly& assembly)
      : assembly_(assembly), config_(assembly.config), memory_(assembly.memory), encoder_(assembly.encoder) {}

  std::expected<void, CompileError> run() {
    encoder_.layers.emplace_back();
    layer().first_phase = schedule().phases.size();
    layer().first_allocation = schedule().allocations.size();
    if (auto done = attention_block(); !done) return done;
    if (auto done = feed_forward_block(); !done) return done;
    layer().end_phase = schedule().phases.size();
    layer().end_allocation = schedule().allocations.size();
    return {};
  }

 private:
  Schedule& schedule() { return encoder_.schedule; }
  EncoderLayer& layer() { return encoder_.layers.back(); }
  void begin(EncoderStepKind step) { assembly_.begin(step); }
  std::expected<void, CompileError> finish() { return assembly_.finish(); }
  AppendOptions options() const { return {.retain_profile_metadata = config_.retain_profile_metadata}; }

  std::expected<std::vector<RowShardPlacement>, CompileError> layer_norm(std::vector<RowShardPlacement>& affine) {
    const AppendAffineLayerNormConfig norm{.data_base = config_.data_base,
                                           .data_limit = config_.data_limit,
                                           .epsilon_bits = config_.epsilon_bits,
                                           .retain_profile_metadata = config_.retain_profile_metadata};
    VEK_ASSIGN_OR_RETURN(auto normalised, append_affine_layer_norm_f16_with_memory_policy(schedule(), encoder_.residual, norm, memory_));
    affine = std::move(normalised.affine);
    return std::move(normalised.output);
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
    VEK_ASSIGN_OR_RETURN(auto gemm, append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
        schedule(), input, gemm_config(inner, columns, weights), memory_));
    placed.weights = std::move(gemm.right);
    // The widening commands already carry the configuration's scale for every block; setting the
    // blocks' scales changes something only in the metadata, which then names each one.
    if (weights == WeightType::F8 && config_.retain_profile_metadata) {
      const std::vector<std::int8_t> scales(placed.weights.size(), INITIAL_WEIGHT_SCALE);
      VEK_RETURN_IF_ERROR(set_f8_weight_block_scales(schedule(), placed.weights, scales));
    }
    VEK_ASSIGN_OR_RETURN(auto bias, append_bias_f16_c16_in_arenas(schedule(), gemm.output, memory_.resident, options()));
    placed.bias = std::move(bias);
    return std::move(gemm.output);
  }

  // A projection hidden -> hidden of row shards into new row shards: the A16 view of the input,
  // the GEMM with bias, and its output blocks back into shards (the blocks end there). The input
  // shards stay live; the caller ends them.
  std::expected<std::vector<RowShardPlacement>, CompileError> project(std::span<const RowShardPlacement> input,
                                                                      WeightType weights, LinearWeights& placed) {
    VEK_ASSIGN_OR_RETURN(auto view, view_row_shards_as_a16_blocks(schedule(), input));
    VEK_ASSIGN_OR_RETURN(auto output, linear(view, config_.hidden, config_.hidden, weights, placed));
    return to_row_shards(output);
  }

  std::expected<std::vector<RowShardPlacement>, CompileError> to_row_shards(std::span<const BlockPlacement> blocks) {
    return append_c16_blocks_to_a16_row_shards_with_memory_policy(
        schedule(), blocks, memory_, {.end_inputs = true, .retain_profile_metadata = config_.retain_profile_metadata});
  }

  // Adds `addend` into the residual stream in place, then ends it.
  std::expected<void, CompileError> add_to_residual(const std::vector<RowShardPlacement>& addend) {
    VEK_RETURN_IF_ERROR(append_add_f16_row_shards_in_place(schedule(), encoder_.residual, addend, options()));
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
      VEK_ASSIGN_OR_RETURN(auto shards, project(*normalised, config_.attention_weights, *projections[index].second));
      projected[index] = std::move(shards);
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
    VEK_ASSIGN_OR_RETURN(auto plan, append_flash_attention_from_a16_qkv(schedule(), projected[0], projected[1], projected[2], attention));
    for (const auto& shards : projected) {
      if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(shards)); !ended) return ended;
    }
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::Gather);  // ends the task outputs it reads
    auto gathered =
        append_flash_attention_to_a16_row_shards(schedule(), plan, config_.data_base, config_.data_limit, options());
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::OutputProjection);
    VEK_ASSIGN_OR_RETURN(auto output, project(*gathered, config_.attention_weights, layer().output_projection));
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(*gathered)); !ended) return ended;
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::AttentionResidual);
    if (auto added = add_to_residual(output); !added) return added;
    return finish();
  }

  std::expected<void, CompileError> feed_forward_block() {
    begin(EncoderStepKind::FeedForwardNorm);
    VEK_ASSIGN_OR_RETURN(auto normalised, layer_norm(layer().feed_forward_norm));
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::UpGemm);
    VEK_ASSIGN_OR_RETURN(auto view, view_row_shards_as_a16_blocks(schedule(), normalised));
    VEK_ASSIGN_OR_RETURN(auto up, linear(view, config_.hidden, config_.feed_forward, config_.feed_forward_weights, layer().up));
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(normalised)); !ended) return ended;
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::Gelu);
    auto activated =
        append_c16_to_a16_blocks_gelu_f16(schedule(), up, config_.data_base, config_.data_limit, options());
    if (!activated) return std::unexpected(std::move(activated.error()));
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(up)); !ended) return ended;
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::DownGemm);
    VEK_ASSIGN_OR_RETURN(auto down, linear(*activated, config_.feed_forward, config_.hidden, config_.feed_forward_weights, layer().down));
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(*activated)); !ended) return ended;
    VEK_ASSIGN_OR_RETURN(auto shards, to_row_shards(down));
    if (auto done = finish(); !done) return done;

    begin(EncoderStepKind::FeedForwardResidual);
    if (auto added = add_to_residual(shards); !added) return added;
    return finish();
  }

  Assembly& assembly_;
  const ModelConfig& config_;
  const MemoryPolicy& memory_;
  Encoder& encoder_;
};

}  // namespace

std::expected<void, CompileError> plan_layer(Assembly& assembly) { return LayerPlanner(assembly).run(); }

}  // namespace vek::model::detail
