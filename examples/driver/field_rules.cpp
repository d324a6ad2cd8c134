/*
 * Checks each driver subcommand's configuration fields before the library sees them. Small helpers
 * each build one FieldRule, whose holds flag is computed from the fields and whose message names
 * the flags and values involved. Each *_rule_broken function lays its workload's rules out as a
 * table, and first_broken_rule returns the message of the first rule that fails. Table order
 * therefore decides which refusal the user sees when several rules break at once. Every message is
 * built whether or not its rule holds.
 */
#include "field_rules.hpp"

#include <bit>
#include <cstdint>
#include <sstream>

#include "gemm_data_type.hpp"
#include "vek/exchange.hpp"

namespace vek::driver {
namespace {

using compiler::GEMM_MINIMUM_ROW_SHARD_ROWS;

// The kernel's epsilon, round(ε × 2^30), must lie in [1, 2^20).
constexpr std::uint32_t EPSILON_Q30_LIMIT = 0x100000;

// Renders a flag as it is typed: flag("columns", 100) gives "--columns 100".
std::string flag(std::string_view name, std::uint64_t value) {
  return "--" + std::string(name) + " " + std::to_string(value);
}

// Lowercase hex with a 0x prefix, so 4096 gives 0x1000; the stream is local, so the hex setting
// affects nothing else.
std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

std::string hex_flag(std::string_view name, std::uint32_t value) { return "--" + std::string(name) + " " + hex(value); }

// Rounds the quotient up: ceil_div(100, 32) is (100 + 31) / 32 = 4. Its callers return early on a
// zero denominator, so it is never reached with one.
std::uint64_t ceil_div(std::uint64_t numerator, std::uint64_t denominator) {
  return (numerator + denominator - 1) / denominator;
}

// ---- rules several workloads share ----

FieldRule nonzero(std::string_view name, std::uint64_t value, std::string_view need) {
  // The need is appended after the flag, as in "--rows 0: a GEMM needs at least one row".
  return {value != 0, flag(name, value) + ": " + std::string(need)};
}

// Holds trivially for a zero divisor: the rule that divisor breaks is reported on its own.
FieldRule multiple_of(std::string_view name, std::uint64_t value, std::string_view divisor_name,
                      std::uint64_t divisor) {
  // For example, columns 100 and block 64 leave 100 % 64 = 36, so the rule fails with "--columns
  // 100 is not a multiple of --block 64".
  return {divisor == 0 || value % divisor == 0,
          flag(name, value) + " is not a multiple of " + flag(divisor_name, divisor)};
}

FieldRule tiles_on_k318(std::uint64_t tiles) {
  // Bounds the count only from above; a tile count of zero is left to each table's nonzero rule.
  return {tiles <= exchange::K318_TILE_COUNT,
          flag("tiles", tiles) + " is above the " + std::to_string(exchange::K318_TILE_COUNT) + " tiles of k318"};
}

FieldRule nonempty_window(std::uint32_t base, std::uint32_t limit) {
  // The limit is exclusive, so a base equal to the limit already leaves no bytes.
  return {base < limit, hex_flag("data-base", base) + " is not below " + hex_flag("data-limit", limit) +
                            ", so the data window is empty"};
}

FieldRule aligned_base(std::uint32_t base, std::uint32_t alignment) {
  // Callers pass constant alignments: 32 for GEMM and MLP windows, 8 for layer norm, attention and
  // layer windows.
  return {base % alignment == 0, hex_flag("data-base", base) + " is not a multiple of " + std::to_string(alignment)};
}

FieldRule addressable_limit(std::uint32_t limit) {
  // The limit is exclusive, so a limit exactly equal to the addressable end is accepted.
  return {limit <= compiler::VEK21_ADDRESSABLE_LIMIT, hex_flag("data-limit", limit) + " is above " +
                                                          hex(compiler::VEK21_ADDRESSABLE_LIMIT) +
                                                          ", the end of the tile's SRAM"};
}

// Received copies land in the exchange window at fixed addresses, so no data window may meet it.
FieldRule clear_of_exchange_window(std::uint32_t base, std::uint32_t limit) {
  // Half-open ranges [a, b) and [c, d) meet exactly when a < d and c < b. A window that ends at
  // the exchange base, or begins at its limit, only touches it and passes.
  const bool meets = base < compiler::VEK21_EXCHANGE_LIMIT && compiler::VEK21_EXCHANGE_BASE < limit;
  return {!meets, hex_flag("data-base", base) + " and " + hex_flag("data-limit", limit) +
                      " make a data window that overlaps the exchange window [" + hex(compiler::VEK21_EXCHANGE_BASE) +
                      ", " + hex(compiler::VEK21_EXCHANGE_LIMIT) + ")"};
}

// The GEMM cuts `rows` into ⌈rows / row_block⌉ balanced shards; the shortest must keep 12 rows.
FieldRule gemm_shard_rows(std::string_view rows_name, std::uint16_t rows, std::uint16_t row_block,
                          std::string_view who) {
  // With zero rows or a zero row block the rule holds, leaving those values to other rules or, for
  // a row block of 0, to the recommendation.
  if (rows == 0 || row_block == 0) return {};
  // Floor division gives the shortest balanced shard. Rows 100 with row block 32 make ⌈100/32⌉ = 4
  // shards, the shortest holding 100 / 4 = 25 rows and passing. Rows 13 with row block 12 make 2
  // shards of at least 6 rows and fail.
  const std::uint64_t shortest = rows / ceil_div(rows, row_block);
  return {shortest >= GEMM_MINIMUM_ROW_SHARD_ROWS,
          flag("row-block", row_block) + " cuts " + flag(rows_name, rows) + " into shards of " +
              std::to_string(shortest) + " rows; " + std::string(who) + " at least " +
              std::to_string(GEMM_MINIMUM_ROW_SHARD_ROWS) + " rows in every shard"};
}

// One shard per tile, shard i on tile i.
FieldRule shards_fit_tiles(std::string_view rows_name, std::uint16_t rows, std::uint16_t row_block,
                           std::uint16_t tiles) {
  // A zero row block makes this rule hold, so ceil_div never divides by zero.
  if (row_block == 0) return {};
  // Rows 100 with row block 32 give 4 shards, which fails for 3 tiles. Zero rows give 0 shards,
  // which always fits.
  const std::uint64_t shards = ceil_div(rows, row_block);
  return {shards <= tiles, flag("row-block", row_block) + " cuts " + flag(rows_name, rows) + " into " +
                               std::to_string(shards) + " shards, one per tile, but " + flag("tiles", tiles) +
                               " has fewer"};
}

FieldRule gemm_column_block(std::uint16_t block, std::string_view data_type) {
  // Four-byte elements allow only 64-column blocks; narrower formats also take 128.
  const bool wide_elements = gemm_data_type_named(data_type).element_bytes() == 4;
  const bool supported = block == 64 || (block == 128 && !wide_elements);
  return {supported, flag("block", block) + ": " + std::string(data_type) + " GEMMs take column blocks of " +
                         (wide_elements ? "64 only" : "64 or 128")};
}

FieldRule gemm_inner_block(std::uint16_t inner_block, std::string_view data_type) {
  // The inner block must be a multiple of 8 for four-byte elements and of 16 otherwise. An inner
  // block of 24 passes for the former and fails for the latter. Zero is excluded explicitly
  // because 0 % micro is 0.
  const std::uint32_t micro = gemm_data_type_named(data_type).element_bytes() == 4 ? 8 : 16;
  return {inner_block != 0 && inner_block % micro == 0,
          flag("inner-block", inner_block) + ": " + std::string(data_type) +
              " GEMMs need inner blocks that are a non-zero multiple of " + std::to_string(micro)};
}

// The layer norm hands epsilon to its kernel as round(ε × 2^30) and needs that in [1, 2^20):
// ε from 2^-31 up to just below 2^-10. The library's own conversion decides, so the rule cannot
// disagree with it.
FieldRule epsilon_positive(std::uint32_t bits, std::string_view text) {
  // The bits are read back as the float given. NaN and negative zero both compare as not above
  // 0.0f, so both fail here.
  return {std::bit_cast<float>(bits) > 0.0f,
          "--epsilon " + std::string(text) + ": the layer norm needs a positive epsilon"};
}

FieldRule epsilon_not_too_small(std::uint32_t bits, std::string_view text) {
  // Non-positive values hold here so that only epsilon_positive reports them. Positive values must
  // convert to at least 1.
  return {
      std::bit_cast<float>(bits) <= 0.0f || compiler::layer_norm_epsilon_q30(bits) >= 1,
      "--epsilon " + std::string(text) + " is below the smallest the layer norm represents, 2^-31 (about 4.66e-10)"};
}

FieldRule epsilon_not_too_large(std::uint32_t bits, std::string_view text) {
  // Applied to every value; the tables place epsilon_positive before it, so a non-positive epsilon
  // is reported by that rule instead.
  return {
      compiler::layer_norm_epsilon_q30(bits) < EPSILON_Q30_LIMIT,
      "--epsilon " + std::string(text) + " is not below the largest the layer norm represents, 2^-10 (about 0.000977)"};
}

}  // namespace

// Scans in table order and stops at the first failure; an empty span yields nothing.
std::optional<std::string> first_broken_rule(std::span<const FieldRule> rules) {
  for (const FieldRule& rule : rules) {
    if (!rule.holds) return rule.message;
  }
  return std::nullopt;
}

std::optional<std::string> gemm_rule_broken(const compiler::BlockedGemmConfig& c, std::string_view data_type) {
  // The block-size rules precede the divisibility rules that use those blocks, so an unsupported
  // block is named before a multiple it breaks.
  const FieldRule rules[] = {
      nonzero("rows", c.rows, "a GEMM needs at least one row"),
      nonzero("inner", c.inner_dimension, "a GEMM needs at least one inner column"),
      nonzero("columns", c.columns, "a GEMM needs at least one column"),
      gemm_column_block(c.block_dimension, data_type),
      gemm_inner_block(c.inner_block_dimension, data_type),
      multiple_of("columns", c.columns, "block", c.block_dimension),
      multiple_of("inner", c.inner_dimension, "inner-block", c.inner_block_dimension),
      nonempty_window(c.data_base, c.data_limit),
      nonzero("tiles", c.tile_count, "a GEMM needs at least one tile"),
      tiles_on_k318(c.tile_count),
      addressable_limit(c.data_limit),
      gemm_shard_rows("rows", c.rows, c.row_block_dimension, "a GEMM needs"),
      aligned_base(c.data_base, 32),
  };
  return first_broken_rule(rules);
}

std::optional<std::string> mlp_rule_broken(const compiler::BlockedMlpConfig& c, std::string_view data_type) {
  // Width is both the column and the inner dimension, so it must divide by both block sizes. The
  // exchange-window rule comes second, ahead of every size rule.
  const FieldRule rules[] = {
      nonzero("layers", c.layers, "an MLP needs at least one layer"),
      clear_of_exchange_window(c.data_base, c.data_limit),
      nonzero("batch", c.batch, "an MLP needs at least one row"),
      nonzero("width", c.width, "an MLP needs a width of at least one"),
      gemm_column_block(c.block_dimension, data_type),
      gemm_inner_block(c.inner_block_dimension, data_type),
      multiple_of("width", c.width, "block", c.block_dimension),
      multiple_of("width", c.width, "inner-block", c.inner_block_dimension),
      nonempty_window(c.data_base, c.data_limit),
      nonzero("tiles", c.tile_count, "an MLP needs at least one tile"),
      tiles_on_k318(c.tile_count),
      addressable_limit(c.data_limit),
      gemm_shard_rows("batch", c.batch, c.row_block_dimension, "its GEMMs need"),
      aligned_base(c.data_base, 32),
  };
  return first_broken_rule(rules);
}

std::optional<std::string> layernorm_rule_broken(const compiler::AffineLayerNormConfig& c, std::string_view epsilon) {
  // Columns must be a nonzero multiple of 16, checked inline. The epsilon rules come last, in the
  // order positive, too small, too large.
  const FieldRule rules[] = {
      nonzero("rows", c.rows, "a layer norm needs at least one row"),
      {c.columns != 0 && c.columns % 16 == 0,
       flag("columns", c.columns) + ": a layer norm needs a non-zero multiple of 16 columns"},
      nonzero("tiles", c.tile_count, "a layer norm needs at least one tile"),
      nonempty_window(c.data_base, c.data_limit),
      aligned_base(c.data_base, 8),
      clear_of_exchange_window(c.data_base, c.data_limit),
      tiles_on_k318(c.tile_count),
      addressable_limit(c.data_limit),
      shards_fit_tiles("rows", c.rows, c.row_block_dimension, c.tile_count),
      epsilon_positive(c.epsilon_bits, epsilon),
      epsilon_not_too_small(c.epsilon_bits, epsilon),
      epsilon_not_too_large(c.epsilon_bits, epsilon),
  };
  return first_broken_rule(rules);
}

std::optional<std::string> attention_rule_broken(const compiler::FlashAttentionConfig& c) {
  // A zero head count, or one that does not divide the width, gives a head width of 0. That is
  // even, so the even-width rule then holds and the heads rules report the cause. For example,
  // hidden 96 over 32 heads gives 3, which fails, while 4 heads give 24.
  const bool integral_heads = c.attention_heads != 0 && c.hidden_size % c.attention_heads == 0;
  const std::uint32_t head_width = integral_heads ? c.hidden_size / c.attention_heads : 0;
  // A query-sequence of 0 means as many rows as --sequence; 1 to 5 are refused.
  const FieldRule rules[] = {
      nonzero("batch", c.batch_size, "attention needs at least one sequence"),
      nonzero("sequence", c.sequence_length, "attention needs at least one key row"),
      {c.query_sequence_length == 0 || c.query_sequence_length >= 6,
       flag("query-sequence", c.query_sequence_length) + ": attention takes 0 (as many as --sequence) or at least 6 "
                                                         "query rows"},
      nonzero("hidden", c.hidden_size, "attention needs a width of at least one"),
      nonzero("heads", c.attention_heads, "attention needs at least one head"),
      multiple_of("hidden", c.hidden_size, "heads", c.attention_heads),
      nonzero("tiles", c.tile_count, "attention needs at least one tile"),
      nonempty_window(c.data_base, c.data_limit),
      aligned_base(c.data_base, 8),
      tiles_on_k318(c.tile_count),
      addressable_limit(c.data_limit),
      {head_width % 2 == 0, flag("hidden", c.hidden_size) + " over " + flag("heads", c.attention_heads) +
                                " gives heads " + std::to_string(head_width) +
                                " wide; FP16 attention needs an even head width"},
      clear_of_exchange_window(c.data_base, c.data_limit),
  };
  return first_broken_rule(rules);
}

std::optional<std::string> encoder_rule_broken(const compiler::EncoderConfig& c,
                                               const compiler::CompilerOptions& options) {
  // Heads must divide hidden, as run_encoder's flag text also demands for the host reference.
  const FieldRule rules[] = {
      nonzero("sequence", c.sequence, "the encoder needs at least one token"),
      nonzero("hidden", c.hidden, "the encoder needs a width of at least one"),
      nonzero("heads", c.heads, "the encoder needs at least one attention head"),
      multiple_of("hidden", c.hidden, "heads", c.heads),
      nonzero("feed-forward", c.feed_forward, "the encoder needs a feed-forward width of at least one"),
      nonzero("tiles", options.tile_count, "the encoder needs at least one tile"),
      tiles_on_k318(options.tile_count),
  };
  return first_broken_rule(rules);
}

std::optional<std::string> layer_rule_broken(const model::ModelConfig& c, std::string_view epsilon) {
  // As in attention_rule_broken, a failed division yields width 0 so that the heads rules, not the
  // even-width rule, report it.
  const bool integral_heads = c.heads != 0 && c.hidden % c.heads == 0;
  const std::uint32_t head_width = integral_heads ? c.hidden / c.heads : 0;
  // A row block of 0 is refused here, third in the table, unlike in the GEMM and MLP tables.
  // Hidden and feed-forward widths must be nonzero multiples of 64.
  const FieldRule rules[] = {
      nonzero("layers", c.layers, "a model needs at least one layer"),
      nonzero("sequence", c.sequence, "a layer needs at least one token"),
      nonzero("row-block", c.row_block, "a layer needs at least one row in every shard"),
      {c.hidden != 0 && c.hidden % 64 == 0, flag("hidden", c.hidden) + ": a layer needs a non-zero multiple of 64"},
      {c.feed_forward != 0 && c.feed_forward % 64 == 0,
       flag("feed-forward", c.feed_forward) + ": a layer needs a non-zero multiple of 64"},
      shards_fit_tiles("sequence", c.sequence, c.row_block, c.tile_count),
      tiles_on_k318(c.tile_count),
      nonempty_window(c.data_base, c.data_limit),
      clear_of_exchange_window(c.data_base, c.data_limit),
      addressable_limit(c.data_limit),
      aligned_base(c.data_base, 8),
      epsilon_positive(c.epsilon_bits, epsilon),
      epsilon_not_too_small(c.epsilon_bits, epsilon),
      epsilon_not_too_large(c.epsilon_bits, epsilon),
      nonzero("heads", c.heads, "a layer needs at least one attention head"),
      multiple_of("hidden", c.hidden, "heads", c.heads),
      {head_width % 2 == 0, flag("hidden", c.hidden) + " over " + flag("heads", c.heads) + " gives heads " +
                                std::to_string(head_width) + " wide; FP16 attention needs an even head width"},
      gemm_shard_rows("sequence", c.sequence, c.row_block, "the GEMMs need"),
  };
  return first_broken_rule(rules);
}

}  // namespace vek::driver
