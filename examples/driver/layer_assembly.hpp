// One transformer layer assembled step by step in a single schedule: the attention block over row
// shards, then the feed-forward block over blocks. A worked example of composing the planners
// that a host project can copy and adapt.
//
// The schedule starts fresh, holding only the FP16 input activation (the residual stream) as row
// shards: shard i on tile i, resident, filled by the host before the program runs. Then:
//
//   attention block
//     layer norm     affine layer norm of the input shards into new row shards
//     attention      flash attention composed onto those shards (query = key = value)
//     gather         the heads of every query block gathered back into one row shard per tile
//     residual add   the gathered shards added into the input shards, in place
//   feed-forward block
//     A16 view       the input shards described as A16 blocks (caller's glue, see below)
//     up GEMM        appended FP16 GEMM hidden -> feed-forward width on those blocks
//     up bias        C16 bias add on its output blocks
//     GeLU           GeLU transition from the C16 output blocks to A16 blocks
//     down GEMM      appended GEMM feed-forward width -> hidden with FP8 weights
//     down scales    a scale per FP8 weight block
//     down bias      C16 bias add on the final output blocks
//
// Between steps the tensors that no later step reads are ended with `end_tensor_lifetimes`, so
// later steps reuse their storage. After every step the whole schedule is checked with
// `check_schedule` (unless `check_each_step` is off); a planner error or a rejected schedule fails
// the assembly and names the step.
//
// The glue between the two blocks. No planner turns row shards into blocks: the attention block
// leaves its result as row shards, the GEMM wants A16 blocks. In the A16 arrangement a band of
// `rows` rows keeps its columns in panels of 16, panel p at `address` + p × `rows` × 32, so the
// columns [64c, 64c + 64) of a band are four consecutive panels: one contiguous block of
// `rows` × 128 bytes at `address` + c × `rows` × 128. The assembly gives each such block a fresh
// tensor id with a home allocation inside the band (an alias, live from the GEMM's first phase
// until the band is ended) and hands the blocks to the GEMM, which copies them into its own left
// blocks. That is the caller's duty, not a planner's: it holds only because the GEMM's row split
// matches the shards (both cut ⌈sequence / row_block⌉ balanced shards, the longer ones first)
// and its inner blocks are 64 columns deep. It also takes every band of the residual stream to be
// in the A16 arrangement from the start: the attention reads the layer norm's output that way and
// the gather writes its bands that way, while the layer norm and the add treat a band whole.
//
// The layer ends in blocks: the down GEMM's biased output. A norm before the feed-forward block
// and the second residual add work on row shards, and nothing turns blocks back into row shards,
// so the feed-forward block starts from the attention block's result and its output is not added
// back; a caller that needs them has to bring the output back into bands itself.
//
//   LayerAssemblyConfig config;                    // 729 tokens of width 1152 on 1472 tiles
//   auto layer = assemble_layer(config);
//   if (!layer) { std::cerr << to_string(layer.error()) << '\n'; return 1; }
//   auto programs = layer->schedule.lower_tile_programs(vek::exchange::Topology::k318());
//
// What the host loads before running: `input` (the activation), `layer_norm_affine`,
// `up.weights`, `up.bias`, `down.weights` (FP8) and `down.bias`; what it reads afterwards:
// `output`, FP16 blocks of `sequence` × `hidden`.
#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vek/compiler.hpp"

namespace vek::driver {

struct LayerAssemblyConfig {
  std::uint16_t sequence = 729;       // tokens: rows of every activation
  std::uint16_t hidden = 1152;        // model width; a multiple of 64 and of `heads`
  std::uint16_t heads = 16;           // attention heads; hidden / heads must be even
  std::uint16_t feed_forward = 4608;  // width of the feed-forward block's inner activation; a multiple of 64
  // The largest row-shard height: the rows are cut into ⌈sequence / row_block⌉ shards that differ
  // by at most one row, shard i on tile i. Every shard must keep at least 12 rows (the GEMM's
  // smallest) and hold at most 32768 bytes (the attention gather stages one through the exchange
  // window), so `hidden` can be at most 1344.
  std::uint16_t row_block = 13;
  std::uint16_t tile_count = 1472;
  // One SRAM window on every tile for all data: activations, weights, biases and the attention's
  // working storage. Accumulators and score blocks use the interleaved region, received copies
  // the exchange window.
  std::uint32_t data_base = 0xa0000;
  std::uint32_t data_limit = 0xe8000;
  std::uint32_t epsilon_bits = std::bit_cast<std::uint32_t>(1e-6f);  // layer norm ε, IEEE-754 single
  // One scale per FP8 weight block of the down GEMM, in the order of `down.weights` (inner block,
  // then column block): (feed_forward / 64) × (hidden / 64) scales. Empty gives every block 0.
  std::vector<std::int8_t> down_weight_scales;
  // Run `check_schedule` after every step, so that a fault is reported with the step that caused
  // it. Checking costs a pass over the whole schedule each time; a caller that checks the finished
  // schedule once anyway can turn this off.
  bool check_each_step = true;
  // Give every kernel command its descriptive metadata (labels and coordinates, for profiling and
  // inspection). Off, no command carries any, which saves much of the schedule's memory.
  bool retain_profile_metadata = false;
  friend bool operator==(const LayerAssemblyConfig&, const LayerAssemblyConfig&) = default;
};

// The steps in program order.
enum class LayerStepKind {
  Input,
  LayerNorm,
  Attention,
  Gather,
  ResidualAdd,
  A16View,
  UpGemm,
  UpBias,
  Gelu,
  DownGemm,
  DownScales,
  DownBias,
};

// The step's name as the header above and error messages write it ("layer norm", "up GEMM", ...).
[[nodiscard]] std::string_view step_name(LayerStepKind step);

// Where one step left the schedule.
struct LayerStep {
  LayerStepKind kind = LayerStepKind::Input;
  std::size_t phases = 0;       // phases of the schedule after the step
  std::size_t allocations = 0;  // allocations of the schedule after the step
  friend bool operator==(const LayerStep&, const LayerStep&) = default;
};

// A GEMM of the feed-forward block: its resident weights and bias blocks, and its FP16 output.
struct LayerGemm {
  std::vector<compiler::BlockPlacement> weights;
  std::vector<compiler::BlockPlacement> bias;  // one 64-value row per column block
  std::vector<compiler::BlockPlacement> output;
  friend bool operator==(const LayerGemm&, const LayerGemm&) = default;
};

struct LayerAssembly {
  compiler::Schedule schedule;
  std::vector<compiler::RowShardPlacement> input;              // shard i on tile i; also the residual
  std::vector<compiler::RowShardPlacement> layer_norm_affine;  // the scale row, then the shift row
  compiler::FlashAttentionPlan attention;                      // as composed (final tensors and addresses)
  std::vector<compiler::BlockPlacement> input_blocks;          // the A16 view of the residual stream: the glue
  LayerGemm up;
  LayerGemm down;
  std::vector<compiler::BlockPlacement> output;  // `down.output`: the layer's result
  std::vector<LayerStep> steps;                  // one per step, in program order
  friend bool operator==(const LayerAssembly&, const LayerAssembly&) = default;
};

// A failed step and why: a planner's error or the checker's verdict on the step's schedule.
struct LayerAssemblyError {
  LayerStepKind step = LayerStepKind::Input;
  compiler::CompileError error;
  friend bool operator==(const LayerAssemblyError&, const LayerAssemblyError&) = default;
};

// "<step>: <the error's display text>", for example "up GEMM: invalid graph: ...".
[[nodiscard]] std::string to_string(const LayerAssemblyError& error);

// The row shards of the input: ⌈sequence / row_block⌉ bands of `hidden` columns that differ by at
// most one row (the longer first), band i on tile i at `data_base`, tensor i. Empty when
// `row_block` is 0.
[[nodiscard]] std::vector<compiler::RowShardPlacement> layer_input_shards(const LayerAssemblyConfig& config);

// Wall time an assembly spent in the planners and in the checks after every step.
struct LayerAssemblyTimes {
  double planning_ms = 0;
  double checking_ms = 0;
  std::vector<double> step_ms;  // planning time of each step, parallel to `LayerAssembly::steps`
};

// Builds the layer; `times`, when given, receives where the time went. Fails at the first step
// whose planner fails or whose schedule `check_schedule` rejects. The input step fails with
// `Graph` "layer assembly requires a non-zero sequence", "... a non-zero row block", "... a
// hidden width that is a non-zero multiple of 64, not {}" or "... a feed-forward width that is a
// non-zero multiple of 64, not {}"; `Graph` "layer assembly needs {} row shards but only {} tiles
// are available"; or `Memory` "layer input shard {} of {} bytes does not fit 0x{}..0x{}"; every
// other configuration fault is reported by the planner of the step that meets it.
[[nodiscard]] std::expected<LayerAssembly, LayerAssemblyError> assemble_layer(const LayerAssemblyConfig& config,
                                                                              LayerAssemblyTimes* times = nullptr);

}  // namespace vek::driver
