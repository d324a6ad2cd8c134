/*
 * Checks an encoder configuration before any layer is planned and works out how much memory its
 * weights and residual stream need. check_fields stops at the first malformed field with a graph
 * error. encoder_footprint totals the bytes per layer and compares the whole model with the data
 * window repeated on every tile. check_encoder_config runs the field checks first, so a shape
 * error is reported before any memory shortfall. The file also holds two model presets, step names
 * and error text that names the layer and step.
 */
#include "vek/model/encoder.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "encoder_assembly.hpp"

namespace vek::model {
namespace {

using namespace compiler;
using detail::BLOCK_COLUMNS;
using detail::hex;
using detail::shard_count;
using detail::text;

constexpr std::uint16_t SMALLEST_SHARD_ROWS = 12;     // the GEMM's smallest row block
constexpr std::uint64_t LARGEST_SHARD_BYTES = 32768;  // one shard staged through the exchange window
constexpr std::uint32_t WINDOW_ALIGNMENT = 8;
constexpr std::uint32_t EPSILON_Q30_LIMIT = 0x100000;  // 2^-10 in Q30

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// Any weight type other than F8 counts as two-byte FP16 elements.
std::uint64_t element_bytes(WeightType type) { return type == WeightType::F8 ? 1 : 2; }

// One message per field, naming the first one at fault.
std::expected<void, CompileError> check_fields(const ModelConfig& c) {
  if (c.layers == 0) return graph_error("encoder requires at least one layer");
  if (c.sequence == 0) return graph_error("encoder requires a non-zero sequence");
  // BLOCK_COLUMNS is 64, so the hidden width must split into whole 64-column GEMM blocks.
  if (c.hidden == 0 || c.hidden % BLOCK_COLUMNS != 0) {
    return graph_error(text("encoder requires a hidden width that is a non-zero multiple of 64, not ", c.hidden));
  }
  // For example, bert_base's 768 hidden over 12 heads gives a head width of 64, which is even and
  // passes.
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
  // shard_count rounds up, so the last shard may be shorter than row_block.
  const std::uint16_t shards = shard_count(c);
  // Integer division gives the smallest shard of a balanced split, e.g. 512 tokens with row_block
  // 100 make 6 shards and 512/6 = 85 rows.
  if (c.sequence / shards < SMALLEST_SHARD_ROWS) {
    return graph_error(text("encoder requires a row block that leaves every row shard at least 12 rows: ", c.sequence,
                            " tokens in ", shards, " shards of at most ", c.row_block, " rows"));
  }
  // The first shard of the balanced split sets the shard size, at two bytes per FP16 element; e.g.
  // bert_base with row_block 16 gives 16 × 768 × 2 = 24576 bytes, which fits.
  const std::uint64_t shard_bytes = std::uint64_t{balanced_partition(c.sequence, shards, 0).count} * c.hidden * 2;
  if (shard_bytes > LARGEST_SHARD_BYTES) {
    return graph_error(
        text("encoder requires a row block that keeps every row shard within 32768 bytes, not ", shard_bytes));
  }
  // Residual shard i is placed on tile i, so each shard needs a tile of its own.
  if (shards > c.tile_count) {
    return graph_error(text("encoder needs ", shards, " row shards but only ", c.tile_count, " tiles are available"));
  }
  // The window is half-open, [data_base, data_limit), so an empty or inverted window is rejected
  // here.
  if (c.data_base % WINDOW_ALIGNMENT != 0 || c.data_base >= c.data_limit) {
    return graph_error(text("encoder requires an 8-byte aligned data window, not [0x", hex(c.data_base), ", 0x",
                            hex(c.data_limit), ")"));
  }
  // The layer norm kernels take ε in Q30 fixed point: at least 2^-30 and below 2^-10.
  const std::uint32_t epsilon_q30 = layer_norm_epsilon_q30(c.epsilon_bits);
  // A NaN or infinite ε is rejected by the finiteness test before its Q30 value can count.
  if (!std::isfinite(std::bit_cast<float>(c.epsilon_bits)) || epsilon_q30 < 1 || epsilon_q30 >= EPSILON_Q30_LIMIT) {
    return graph_error(
        text("encoder requires an epsilon from 2^-30 up to 2^-10, not ", std::bit_cast<float>(c.epsilon_bits)));
  }
  return {};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, WeightType type) {
  return out << (type == WeightType::F8 ? "FP8" : "FP16");
}

ModelConfig ModelConfig::bert_base() {
  return ModelConfig{.layers = 12, .sequence = 512, .hidden = 768, .heads = 12, .feed_forward = 3072};
}

ModelConfig ModelConfig::bert_large() {
  return ModelConfig{.layers = 24,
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
  // Reached only for a value that matches none of the enumerators.
  return "unknown step";
}

std::string to_string(const EncoderError& error) {
  // Layer 0 is the input stage, so the message carries no layer or step prefix.
  if (error.layer == 0) return compiler::to_string(error.error);
  return text("layer ", error.layer, ' ', step_name(error.step), ": ", compiler::to_string(error.error));
}

EncoderFootprint encoder_footprint(const ModelConfig& config) {
  const std::uint64_t hidden = config.hidden;
  const std::uint64_t feed_forward = config.feed_forward;
  // The query, key, value and output projection matrices are each hidden × hidden; the up and down
  // matrices are hidden × feed_forward.
  const std::uint64_t attention = 4 * hidden * hidden * element_bytes(config.attention_weights);
  const std::uint64_t mlp = 2 * hidden * feed_forward * element_bytes(config.feed_forward_weights);
  // Five hidden-wide biases (the four projections and the down GEMM) plus the feed-forward-wide up
  // bias, all in FP16.
  const std::uint64_t biases = (5 * hidden + feed_forward) * 2;
  const std::uint64_t norms = 2 * 2 * hidden * 2;  // two affine pairs
  EncoderFootprint footprint;
  // For bert_base this is 4718592 + 9437184 + 13824 + 6144 = 14175744 bytes per layer.
  footprint.weight_bytes_per_layer = attention + mlp + biases + norms;
  footprint.residual_bytes = std::uint64_t{config.sequence} * hidden * 2;
  footprint.needed_bytes = footprint.weight_bytes_per_layer * config.layers + footprint.residual_bytes;
  // If the limit is not above the base, the window counts as zero bytes rather than wrapping
  // around in the unsigned subtraction.
  const std::uint64_t window = config.data_limit > config.data_base ? config.data_limit - config.data_base : 0;
  footprint.offered_bytes = window * config.tile_count;
  // Otherwise layers_that_fit keeps its default value; the weight check also prevents a division
  // by zero.
  if (footprint.offered_bytes > footprint.residual_bytes && footprint.weight_bytes_per_layer > 0) {
    const std::uint64_t fit = (footprint.offered_bytes - footprint.residual_bytes) / footprint.weight_bytes_per_layer;
    // Clamped so that a very large window cannot overflow the 32-bit count.
    footprint.layers_that_fit = static_cast<std::uint32_t>(std::min<std::uint64_t>(fit, UINT32_MAX));
  }
  return footprint;
}

std::expected<void, CompileError> check_encoder_config(const ModelConfig& config) {
  if (auto fields = check_fields(config); !fields) return fields;
  const EncoderFootprint footprint = encoder_footprint(config);
  // A model that exactly fills the offered bytes is accepted.
  if (footprint.needed_bytes <= footprint.offered_bytes) return {};
  return std::unexpected(
      CompileError::memory(text("encoder weights of ", config.layers, " layers need ", footprint.needed_bytes,
                                " bytes with the residual stream, but ", config.tile_count, " tiles offer ",
                                footprint.offered_bytes, " bytes in [0x", hex(config.data_base), ", 0x",
                                hex(config.data_limit), "); at most ", footprint.layers_that_fit, " layers fit")));
}

}  // namespace vek::model
