/*
 * Builds the layer by running a fixed chain of planner calls on one schedule, inside an assembler
 * object that tracks which step is under way. `run` calls place_input, attention_block and
 * feed_forward_block in that order, and each of these brackets every step with `begin` and
 * `finish`. Because of that bracketing, any error carries `current_`, while `finish` records the
 * step's time and the schedule's phase and allocation counts. The assembler holds the config by
 * reference and moves its layer out at the end, so one assembler serves one run. The free
 * functions below name steps, format errors, cut the input shards and expose the assembler through
 * `assemble_layer`.
 */
#include "layer_assembly.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

namespace vek::driver {
namespace {

using namespace compiler;

// Columns of one A16 block and of one GEMM block: four panels of 16.
constexpr std::uint16_t BLOCK_COLUMNS = 64;

// The ids of placements, for `end_tensor_lifetimes`.
template <typename Placement>
std::vector<TensorId> tensors_of(const std::vector<Placement>& placements) {
  std::vector<TensorId> ids;
  ids.reserve(placements.size());
  // One id per placement, in placement order, so a whole list of bands or blocks can be ended in
  // one call.
  for (const Placement& placement : placements) ids.push_back(placement.tensor);
  return ids;
}

// Returns the first index above every allocated tensor, and at least 1 on an empty schedule. With
// allocations of tensors 0, 4 and 7 it returns 8, so ids handed out from here never repeat an
// allocated tensor's id.
std::size_t next_tensor_index(const Schedule& schedule) {
  std::size_t next = 1;
  for (const Allocation& allocation : schedule.allocations) next = std::max(next, allocation.tensor.value + 1);
  return next;
}

// Builds the layer one step at a time. Each `finish` call checks the schedule as it stands and
// records it, so the first fault is reported with the step that caused it.
class LayerAssembler {
 public:
  explicit LayerAssembler(const LayerAssemblyConfig& config) : config_(config) {}

  // The blocks must run in this order, because each one appends to the schedule the previous one
  // left. The feed-forward block also reads `layer_.input`, which the residual add rewrote. After
  // the move, `layer_` is moved-from.
  std::expected<LayerAssembly, LayerAssemblyError> run() {
    if (auto done = place_input(); !done) return fail(done.error());
    if (auto done = attention_block(); !done) return fail(done.error());
    if (auto done = feed_forward_block(); !done) return fail(done.error());
    layer_.output = layer_.down.output;
    return std::move(layer_);
  }

  [[nodiscard]] const LayerAssemblyTimes& times() const { return times_; }

 private:
  // An error of the step under way.
  std::unexpected<LayerAssemblyError> fail(CompileError error) const {
    // Uses `current_`, so an error is charged to whichever step `begin` last started, including an
    // error returned by `finish`'s check.
    return std::unexpected(LayerAssemblyError{current_, std::move(error)});
  }

  using Clock = std::chrono::steady_clock;

  static double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  // Starts a step: later errors are charged to it.
  void begin(LayerStepKind step) {
    current_ = step;
    step_start_ = Clock::now();
  }

  // Ends the step under way: checks the schedule as it now stands and records it.
  std::expected<void, CompileError> finish() {
    // The step's planning time runs from `begin` to here. The check that follows is timed on its
    // own, so `planning_ms` never includes checking time.
    const Clock::time_point check_start = Clock::now();
    const double step_ms = std::chrono::duration<double, std::milli>(check_start - step_start_).count();
    times_.planning_ms += step_ms;
    times_.step_ms.push_back(step_ms);
    if (config_.check_each_step) {
      auto checked = check_schedule(layer_.schedule);
      times_.checking_ms += milliseconds_since(check_start);
      if (!checked) return std::unexpected(checked.error());
    }
    // A step is recorded only after its check passes. A step that fails the check therefore has
    // its time in `step_ms` but no entry in `steps`.
    layer_.steps.push_back({current_, layer_.schedule.phases.size(), layer_.schedule.allocations.size()});
    return {};
  }

  Schedule& schedule() { return layer_.schedule; }

  // One message per field: the row shards need rows, the widths whole A16 blocks.
  static std::expected<void, CompileError> check_shape(const LayerAssemblyConfig& c) {
    const auto fail = [](std::string message) { return std::unexpected(CompileError::graph(std::move(message))); };
    if (c.sequence == 0) return fail("layer assembly requires a non-zero sequence");
    if (c.row_block == 0) return fail("layer assembly requires a non-zero row block");
    // The widths must split into whole 64-column blocks: hidden 1152 gives 18 column blocks, while
    // 1000 is rejected.
    if (c.hidden == 0 || c.hidden % BLOCK_COLUMNS != 0) {
      return fail("layer assembly requires a hidden width that is a non-zero multiple of 64, not " +
                  std::to_string(c.hidden));
    }
    if (c.feed_forward == 0 || c.feed_forward % BLOCK_COLUMNS != 0) {
      return fail("layer assembly requires a feed-forward width that is a non-zero multiple of 64, not " +
                  std::to_string(c.feed_forward));
    }
    return {};
  }

  // A fresh schedule holding the input shards, resident: the host writes them before the run.
  std::expected<void, CompileError> place_input() {
    begin(LayerStepKind::Input);
    const LayerAssemblyConfig& c = config_;
    if (auto shape = check_shape(c); !shape) return shape;
    layer_.input = layer_input_shards(c);
    // Every shard needs its own tile, shard i on tile i. With sequence 729 and row block 13 there
    // are 57 shards, so at least 57 tiles are needed.
    if (layer_.input.size() > c.tile_count) {
      return std::unexpected(CompileError::graph("layer assembly needs " + std::to_string(layer_.input.size()) +
                                                 " row shards but only " + std::to_string(c.tile_count) +
                                                 " tiles are available"));
    }
    schedule().tile_count = c.tile_count;
    for (const RowShardPlacement& band : layer_.input) {
      // Two bytes per FP16 value, computed in 64 bits so the product cannot overflow: 13 rows ×
      // 1152 columns give 29952 bytes.
      const std::uint64_t bytes = std::uint64_t{band.rows} * band.columns * 2u;
      // The base is compared first so the subtraction cannot wrap. Every shard starts at
      // `data_base`, so each one alone must fit the window.
      if (c.data_base > c.data_limit || bytes > c.data_limit - c.data_base) {
        std::ostringstream message;
        message << "layer input shard " << band.tile << " of " << bytes << " bytes does not fit 0x" << std::hex
                << c.data_base << "..0x" << c.data_limit;
        return std::unexpected(CompileError::memory(message.str()));
      }
      // Live from phase 0 to the end as a home allocation, because the host fills it before the
      // first phase. Its lifetime is cut short only when a later step ends it with
      // end_tensor_lifetimes.
      schedule().allocations.push_back({band.tensor, band.tile, band.address, static_cast<std::uint32_t>(bytes), 0,
                                        LIVE_TO_END, AllocationKind::Home{}});
    }
    return finish();
  }

  std::expected<void, CompileError> attention_block() {
    const LayerAssemblyConfig& c = config_;

    begin(LayerStepKind::LayerNorm);
    // The normalised shards are new tensors. The input shards stay live because the residual add
    // and the feed-forward block read them later.
    auto normalised = append_affine_layer_norm_f16(schedule(), layer_.input,
                                                   {.data_base = c.data_base,
                                                    .data_limit = c.data_limit,
                                                    .epsilon_bits = c.epsilon_bits,
                                                    .retain_profile_metadata = c.retain_profile_metadata});
    if (!normalised) return std::unexpected(normalised.error());
    layer_.layer_norm_affine = normalised->affine;
    if (auto done = finish(); !done) return done;

    // Self-attention over the normalised shards: they serve as query, key and value. The pack
    // phases are the last to read them, so they end with the attention's append.
    begin(LayerStepKind::Attention);
    const FlashAttentionConfig attention{.batch_size = 1,
                                         .query_sequence_length = 0,
                                         .sequence_length = c.sequence,
                                         .hidden_size = c.hidden,
                                         .attention_heads = c.heads,
                                         .query_block_rows = 0,  // taken from the shards
                                         .key_block_rows = 0,
                                         .tile_count = c.tile_count,
                                         .data_base = c.data_base,
                                         .data_limit = c.data_limit,
                                         .retain_profile_metadata = c.retain_profile_metadata};
    const std::vector<RowShardPlacement>& shards = normalised->output;
    auto plan = append_flash_attention_from_a16_qkv(schedule(), shards, shards, shards, attention);
    if (!plan) return std::unexpected(plan.error());
    layer_.attention = std::move(*plan);
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(shards)); !ended) return ended;
    if (auto done = finish(); !done) return done;

    // The gather ends the task outputs it reads.
    begin(LayerStepKind::Gather);
    auto gathered =
        append_flash_attention_to_a16_row_shards(schedule(), layer_.attention, c.data_base, c.data_limit, options());
    if (!gathered) return std::unexpected(gathered.error());
    if (auto done = finish(); !done) return done;

    // Gathered shard i lies on tile i like input shard i, so the add moves nothing.
    begin(LayerStepKind::ResidualAdd);
    // Adds into `layer_.input`, so from here on those placements hold the attention result plus
    // the residual. The A16 view and the up GEMM read the same placements.
    auto added = append_add_f16_row_shards_in_place(schedule(), layer_.input, *gathered, options());
    if (!added) return std::unexpected(added.error());
    // Nothing after the add reads the gathered shards, so their storage is freed for the
    // feed-forward block.
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(*gathered)); !ended) return ended;
    return finish();
  }

  // The caller's glue: column block c of every input band as an A16 block of its own tensor,
  // a home allocation inside the band (see the header). Live from the next phase, the GEMM's
  // prelude, until the band is ended.
  std::vector<BlockPlacement> describe_input_as_a16_blocks() {
    std::vector<BlockPlacement> blocks;
    // Hidden 1152 gives 18 blocks per band.
    const std::uint16_t column_blocks = config_.hidden / BLOCK_COLUMNS;
    blocks.reserve(layer_.input.size() * column_blocks);
    // Fresh ids start above every allocated tensor, so no alias shares an id with a band or an
    // attention tensor.
    std::size_t next = next_tensor_index(schedule());
    // The current phase count is the index of the next phase to be appended, which is the GEMM's
    // prelude. The aliases therefore begin life there.
    const std::size_t live_from = schedule().phases.size();
    for (std::size_t band_index = 0; band_index < layer_.input.size(); ++band_index) {
      const RowShardPlacement& band = layer_.input[band_index];
      // A 13-row band gives 13 × 64 × 2 = 1664 bytes per block, so block c starts c × 1664 bytes
      // into the band.
      const std::uint32_t block_bytes = std::uint32_t{band.rows} * BLOCK_COLUMNS * 2u;
      for (std::uint16_t column = 0; column < column_blocks; ++column) {
        const BlockPlacement block{.tensor = TensorId{next++},
                                   .tile = band.tile,
                                   .address = band.address + column * block_bytes,
                                   .block_row = static_cast<std::uint16_t>(band_index),
                                   .block_column = column,
                                   .row_start = band.row_start,
                                   .rows = band.rows,
                                   .column_start = static_cast<std::uint16_t>(column * BLOCK_COLUMNS),
                                   .columns = BLOCK_COLUMNS};
        schedule().allocations.push_back(
            {block.tensor, block.tile, block.address, block_bytes, live_from, LIVE_TO_END, AllocationKind::Home{}});
        blocks.push_back(block);
      }
    }
    return blocks;
  }

  // Row block and inner block are fixed so the GEMM's left blocks coincide with the A16 views and
  // the row shards. Only the inner width, the output width and the element format differ between
  // the up and down GEMMs.
  BlockedGemmConfig gemm_config(std::uint16_t inner, std::uint16_t columns, GemmDataType data_type) const {
    return {.rows = config_.sequence,
            .inner_dimension = inner,
            .columns = columns,
            .block_dimension = BLOCK_COLUMNS,
            .inner_block_dimension = BLOCK_COLUMNS,    // a left block is one A16 block
            .row_block_dimension = config_.row_block,  // the same row cut as the shards
            .tile_count = config_.tile_count,
            .data_base = config_.data_base,
            .data_limit = config_.data_limit,
            .data_type = data_type,
            .retain_profile_metadata = config_.retain_profile_metadata};
  }

  AppendOptions options() const { return {.retain_profile_metadata = config_.retain_profile_metadata}; }

  std::expected<void, CompileError> feed_forward_block() {
    const LayerAssemblyConfig& c = config_;

    begin(LayerStepKind::A16View);
    layer_.input_blocks = describe_input_as_a16_blocks();
    if (auto done = finish(); !done) return done;

    // The GEMM's prelude is the last reader of the residual stream; ending the bands ends the
    // A16 views inside them too.
    begin(LayerStepKind::UpGemm);
    auto up = append_blocked_gemm_f16_with_a16_blocks(schedule(), layer_.input_blocks,
                                                      gemm_config(c.hidden, c.feed_forward, GemmDataType::F16{}));
    if (!up) return std::unexpected(up.error());
    layer_.up.weights = std::move(up->right);
    layer_.up.output = std::move(up->output);
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(layer_.input)); !ended) return ended;
    if (auto done = finish(); !done) return done;

    begin(LayerStepKind::UpBias);
    auto up_bias = append_bias_f16_c16(schedule(), layer_.up.output, c.data_base, c.data_limit, options());
    if (!up_bias) return std::unexpected(up_bias.error());
    layer_.up.bias = std::move(*up_bias);
    if (auto done = finish(); !done) return done;

    begin(LayerStepKind::Gelu);
    // GeLU turns the C16 output blocks into A16 blocks, the left operand the down GEMM takes. The
    // C16 blocks are then ended because no later step reads them.
    auto activated =
        append_c16_to_a16_blocks_gelu_f16(schedule(), layer_.up.output, c.data_base, c.data_limit, options());
    if (!activated) return std::unexpected(activated.error());
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(layer_.up.output)); !ended) return ended;
    if (auto done = finish(); !done) return done;

    begin(LayerStepKind::DownGemm);
    auto down = append_blocked_gemm_f16_with_a16_blocks(
        schedule(), *activated, gemm_config(c.feed_forward, c.hidden, GemmDataType::F16F8Weights{}));
    if (!down) return std::unexpected(down.error());
    layer_.down.weights = std::move(down->right);
    layer_.down.output = std::move(down->output);
    if (auto ended = end_tensor_lifetimes(schedule(), tensors_of(*activated)); !ended) return ended;
    if (auto done = finish(); !done) return done;

    begin(LayerStepKind::DownScales);
    std::vector<std::int8_t> scales = c.down_weight_scales;
    // An empty list gives one zero scale per down weight block. A non-empty list is passed on
    // unchanged, whatever its length.
    if (scales.empty()) scales.assign(layer_.down.weights.size(), 0);
    if (auto scaled = set_f8_weight_block_scales(schedule(), layer_.down.weights, scales); !scaled) return scaled;
    if (auto done = finish(); !done) return done;

    begin(LayerStepKind::DownBias);
    auto down_bias = append_bias_f16_c16(schedule(), layer_.down.output, c.data_base, c.data_limit, options());
    if (!down_bias) return std::unexpected(down_bias.error());
    layer_.down.bias = std::move(*down_bias);
    return finish();
  }

  // A reference: the config must outlive the assembler, which assemble_layer guarantees by keeping
  // both alive for the whole call.
  const LayerAssemblyConfig& config_;
  LayerAssembly layer_;
  LayerStepKind current_ = LayerStepKind::Input;
  // `begin` resets this at the start of every step, so this initial value only matters before the
  // first step.
  Clock::time_point step_start_ = Clock::now();
  LayerAssemblyTimes times_;
};

}  // namespace

std::string_view step_name(LayerStepKind step) {
  switch (step) {
    case LayerStepKind::Input:
      return "input";
    case LayerStepKind::LayerNorm:
      return "layer norm";
    case LayerStepKind::Attention:
      return "attention";
    case LayerStepKind::Gather:
      return "gather";
    case LayerStepKind::ResidualAdd:
      return "residual add";
    case LayerStepKind::A16View:
      return "A16 view";
    case LayerStepKind::UpGemm:
      return "up GEMM";
    case LayerStepKind::UpBias:
      return "up bias";
    case LayerStepKind::Gelu:
      return "GeLU";
    case LayerStepKind::DownGemm:
      return "down GEMM";
    case LayerStepKind::DownScales:
      return "down scales";
    case LayerStepKind::DownBias:
      return "down bias";
  }
  // Reached only for a value outside the named enumerators.
  return "unknown step";
}

std::string to_string(const LayerAssemblyError& error) {
  return std::string(step_name(error.step)) + ": " + compiler::to_string(error.error);
}

std::vector<compiler::RowShardPlacement> layer_input_shards(const LayerAssemblyConfig& config) {
  std::vector<compiler::RowShardPlacement> shards;
  // Zero row block returns no shards, before the division below can divide by it.
  if (config.row_block == 0) return shards;
  // Ceiling division in 32 bits so sequence + row_block − 1 cannot overflow 16 bits: 729 and 13
  // give 741 / 13 = 57.
  const auto count =
      static_cast<std::uint16_t>((std::uint32_t{config.sequence} + config.row_block - 1) / config.row_block);
  shards.reserve(count);
  for (std::uint16_t index = 0; index < count; ++index) {
    // Splits the rows so that shards differ by at most one row, longer ones first. For example,
    // 729 rows over 57 shards give 45 shards of 13 rows and 12 of 12.
    const compiler::RowRange rows = compiler::balanced_partition(config.sequence, count, index);
    // Tensor ids equal shard indices 0 to count − 1, and every shard sits at `data_base` on its
    // own tile.
    shards.push_back({.tile = index,
                      .row_start = rows.start,
                      .rows = rows.count,
                      .columns = config.hidden,
                      .tensor = compiler::TensorId{index},
                      .address = config.data_base});
  }
  return shards;
}

std::expected<LayerAssembly, LayerAssemblyError> assemble_layer(const LayerAssemblyConfig& config,
                                                                LayerAssemblyTimes* times) {
  LayerAssembler assembler(config);
  auto layer = assembler.run();
  // Times are copied even when the run fails, so they cover every step up to and including the
  // failing one.
  if (times != nullptr) *times = assembler.times();
  return layer;
}

}  // namespace vek::driver
