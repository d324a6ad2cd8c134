// Fuzz target: every planner and append operation with small configurations.
//
// The first byte chooses a workload: the graph path (`compile` on a random graph or the encoder
// graph), the blocked GEMM with FP8 scales and bias, the feed-forward chain of appended GEMMs, the
// MLP, the layer norm planned and appended, the row-sharded add, flash attention, and the attention
// block composed onto row shards. The rest of the bytes draw its configuration, mostly one the
// planner accepts and now and then with one field replaced by an arbitrary value (tile count, data
// window, dimension). Rejections are fine; whatever a step builds must pass `check_schedule` and
// lower on k318, after every step of a chain, and now and then the last step is cross-checked too.
//
// Checking and lowering cost time in proportion to the allocations a schedule holds, after every
// step, so sizes are drawn small (a few tiles, short sequences, one or two blocks a side) and only
// now and then one of them larger: a handful of tiles already reaches every path a planner has.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "support/fuzz_input.hpp"
#include "support/promises.hpp"

namespace vek::fuzz {
namespace {

using namespace vek::compiler;

constexpr std::size_t END = LIVE_TO_END;
const std::uint32_t EPSILON = std::bit_cast<std::uint32_t>(1e-5f);

template <class Placement>
std::vector<TensorId> tensors_of(const std::vector<Placement>& placements) {
  std::vector<TensorId> tensors;
  for (const Placement& placement : placements) tensors.push_back(placement.tensor);
  return tensors;
}

// Whether a planner succeeded; the schedule of its plan must keep the promises.
template <class Plan>
bool planned(const std::expected<Plan, CompileError>& plan, const char* step, CheckKind kind = CheckKind::Lowers) {
  if (!plan) return false;
  require_promises(plan->schedule, step, kind);
  return true;
}

// Whether a step on `schedule` succeeded; what it built must keep the promises.
template <class T>
bool built(const std::expected<T, CompileError>& result, const Schedule& schedule, const char* step,
           CheckKind kind = CheckKind::Lowers) {
  if (!result) return false;
  require_promises(schedule, step, kind);
  return true;
}

class Workloads {
 public:
  explicit Workloads(FuzzInput& input) : input_(input) {}

  void run() {
    switch (input_.between(0, 8)) {
      case 0:
        return compile_random_graph();
      case 1:
        return compile_encoder();
      case 2:
        return gemm_with_scales_and_bias();
      case 3:
        return feed_forward();
      case 4:
        return mlp();
      case 5:
        return layer_norm();
      case 6:
        return row_sharded_add();
      case 7:
        return flash_attention();
      default:
        return attention_block();
    }
  }

 private:
  // ---- values ----

  // True now and then: replace one configuration field with an arbitrary value.
  bool wild() { return input_.chance(6); }

  // A size in [low, usual], now and then in [low, rare]; but only one size of an input goes beyond
  // its usual range, so that sizes do not multiply into a schedule many times the usual one.
  template <class T = std::uint16_t>
  T count(std::uint64_t low, std::uint64_t usual, std::uint64_t rare) {
    const T drawn = input_.small<T>(low, usual, large_drawn_ ? usual : rare);
    large_drawn_ = large_drawn_ || drawn > usual;
    return drawn;
  }

  // A block height for `rows` (at least one) rows: mostly one that cuts them into at most
  // `blocks` blocks, now and then any.
  std::uint16_t block_rows(std::uint16_t rows, std::uint16_t blocks) {
    const std::uint16_t most = count(1, std::min(rows, blocks), rows);
    return input_.between<std::uint16_t>((rows + most - 1) / most, rows);
  }

  // How the last step of a chain is held to the promises: now and then cross-checked as well.
  CheckKind last_step() { return input_.chance(20) ? CheckKind::CrossChecked : CheckKind::Lowers; }

  // A tile count for `needed` tiles of work: exactly those or a few spare; now and then anything
  // small, none, or one more than the board has.
  std::uint16_t tiles_for(std::size_t needed) {
    if (wild()) return input_.pick<std::uint16_t>({0, 1, 2, 7, 1473});
    return static_cast<std::uint16_t>(needed + input_.pick<std::size_t>({0, 0, 1, 5}));
  }

  // A data window bound: the given one, or now and then one of the edges of the tile's memory or
  // anything.
  std::uint32_t bound(std::uint32_t usual) {
    if (!wild()) return usual;
    if (input_.chance(20)) return input_.u32();
    return input_.pick<std::uint32_t>(
        {0, 0x50000, 0x58000, 0x60000, 0x80000, 0x88000, 0xa0000, 0xe8000, 0xfffff, 0x100000, 0x200000, 0xffffffff});
  }

  // A data window [base, limit): the given one, or with either bound replaced now and then.
  MemoryArena window(std::uint32_t base, std::uint32_t limit) {
    const std::uint32_t drawn_base = bound(base);
    return MemoryArena{drawn_base, bound(limit)};
  }

  // A dimension: the given one, or now and then a small arbitrary one.
  std::uint16_t dimension(std::uint16_t usual) { return wild() ? count(0, 64, 130) : usual; }

  GemmDataType data_type(bool f32_allowed) {
    switch (input_.between(f32_allowed ? 0 : 1, 2)) {
      case 0:
        return GemmDataType::F32{};
      case 1:
        return GemmDataType::F16{};
      default:
        return GemmDataType::F16F8Weights{input_.between<std::int8_t>(0, 255)};
    }
  }

  std::vector<std::int8_t> scales(std::size_t count) {
    std::vector<std::int8_t> drawn(count);
    for (std::int8_t& scale : drawn) scale = static_cast<std::int8_t>(input_.u8());
    return drawn;
  }

  // ---- the graph path ----

  void compile_random_graph() {
    Graph graph;
    const auto rows = count<std::size_t>(1, 8, 24);
    std::vector<TensorId> pool = {graph.input("x", {rows, count<std::size_t>(1, 16, 32)})};
    const std::size_t operations = input_.between(1, 5);
    for (std::size_t i = 0; i < operations; ++i) {
      const TensorId operand = input_.pick(pool);
      const Shape shape = graph.tensors[operand.value].shape;
      const std::string name = "t" + std::to_string(i);
      std::expected<TensorId, CompileError> result;
      switch (input_.between(0, 5)) {
        case 0:
          result = graph.matmul(name, operand, graph.weight(name + ".w", {shape[1], count<std::size_t>(1, 16, 32)}));
          break;
        case 1:
          result = input_.chance(50) ? graph.add(name, operand, operand)
                                     : graph.add(name, operand, graph.weight(name + ".b", shape));
          break;
        case 2:
          result = graph.gelu(name, operand);
          break;
        case 3:
          result = graph.softmax(name, operand, input_.between(0, 2));
          break;
        case 4:
          result = graph.layer_norm(name, operand, 1e-5f);
          break;
        default: {
          const std::size_t swap[] = {1, 0};
          result = graph.transpose(name, operand, swap);
        }
      }
      if (result) pool.push_back(*result);
    }
    graph.mark_output(pool.back());
    for (std::size_t i = 1; i < pool.size(); ++i) {
      if (input_.chance(25)) graph.mark_output(pool[i]);
    }
    CompilerOptions options;
    options.tile_count = wild() ? count(0, 64, 1500) : input_.pick<std::uint16_t>({1, 2, 3, 5, 16});
    if (wild()) options.exchange_base = bound(0x50000);
    if (wild()) options.data_arenas = {window(0x58000, 0x80000)};
    auto schedule = compile(graph, options);
    if (schedule) require_promises(*schedule, "compile", last_step());
  }

  void compile_encoder() {
    const std::size_t heads = input_.between(1, 4);
    const EncoderConfig config{.sequence = count<std::size_t>(1, 8, 16),
                               .hidden = heads * input_.between<std::size_t>(1, 8),
                               .heads = heads,
                               .feed_forward = count<std::size_t>(1, 32, 64)};
    CompilerOptions options;
    options.tile_count = input_.pick<std::uint16_t>({1, 2, 5, 16});
    auto graph = encoder_graph(config);
    if (!graph) return;
    auto schedule = compile(*graph, options);
    if (schedule) require_promises(*schedule, "compile (encoder)", last_step());
  }

  // ---- GEMM ----

  static std::uint16_t output_blocks(const BlockedGemmConfig& config) {
    const std::size_t shards = (config.rows + config.row_block_dimension - 1) / config.row_block_dimension;
    return static_cast<std::uint16_t>(shards * (config.columns / config.block_dimension));
  }

  // A configuration the planner mostly accepts: a candidate height and a tile count of one wave,
  // a wave and a short one, or spare tiles; now and then a field replaced.
  BlockedGemmConfig gemm_config(GemmDataType type, std::uint16_t block, std::uint16_t inner_block,
                                std::uint16_t inner_dimension, std::uint16_t columns, std::uint16_t rows) {
    BlockedGemmConfig config{.rows = dimension(rows),
                             .inner_dimension = dimension(inner_dimension),
                             .columns = dimension(columns),
                             .block_dimension = dimension(block),
                             .inner_block_dimension = dimension(inner_block),
                             .row_block_dimension = 0,
                             .tile_count = 64,
                             .data_base = bound(0xa0000),
                             .data_limit = bound(0xe8000),
                             .data_type = type,
                             .retain_profile_metadata = input_.chance(50)};
    const std::vector<std::uint16_t> candidates = gemm_row_block_candidates_for(
        config.rows, config.inner_block_dimension, config.columns, config.block_dimension, 64, type);
    config.row_block_dimension =
        candidates.empty() || wild() ? input_.between<std::uint16_t>(0, 64) : input_.pick(candidates);
    if (config.row_block_dimension == 0 || config.block_dimension == 0) return config;
    const std::uint16_t blocks = output_blocks(config);
    config.tile_count = blocks > 2 && input_.chance(30) ? static_cast<std::uint16_t>(blocks - 1)
                                                        : std::max<std::uint16_t>(2, tiles_for(blocks));
    return config;
  }

  void gemm_with_scales_and_bias() {
    const GemmDataType type = data_type(true);
    const std::uint16_t micro = type.element_bytes() == 4 ? 8 : 16;
    const std::uint16_t block = type.element_bytes() == 4 ? 64 : input_.pick<std::uint16_t>({64, 128});
    const auto inner_block = static_cast<std::uint16_t>(micro * input_.between(1, 64 / micro));
    const auto inner_dimension = static_cast<std::uint16_t>(inner_block * input_.between(1, 2));
    const auto columns = static_cast<std::uint16_t>(block * input_.between(1, 2));
    const auto rows = count(12, 24, 48);
    const BlockedGemmConfig config = gemm_config(type, block, inner_block, inner_dimension, columns, rows);
    auto plan = plan_blocked_gemm(config);
    if (!planned(plan, "plan_blocked_gemm")) return;
    if (type.expands_weights() || wild()) {
      const std::vector<std::int8_t> drawn = scales(wild() ? input_.between(0, 3) : plan->right.size());
      if (!built(set_f8_weight_block_scales(plan->schedule, plan->right, drawn), plan->schedule,
                 "set_f8_weight_block_scales")) {
        return;
      }
    }
    const MemoryArena bias = window(0xa0000, 0xe8000);
    const CheckKind kind = last_step();
    (void)built(append_bias_f16_c16(plan->schedule, plan->output, bias.base, bias.limit), plan->schedule,
                "append_bias_f16_c16", kind);
  }

  // The A16 blocks the left operand of `config` needs, resident on random tiles from 0x60000.
  Schedule holding_a16_input(const BlockedGemmConfig& config, std::vector<BlockPlacement>& input) {
    Schedule schedule;
    schedule.tile_count = config.tile_count;
    auto layout = plan_blocked_gemm(config);
    if (!layout || config.tile_count == 0) return schedule;
    std::vector<std::uint32_t> cursors(config.tile_count, 0x60000);
    std::size_t tensor = 0;
    for (BlockPlacement block : layout->left) {
      block.tensor = TensorId{tensor++};
      block.tile = input_.between<std::uint16_t>(0, config.tile_count - 1u);
      block.address = cursors[block.tile];
      const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2;
      cursors[block.tile] += bytes;
      schedule.allocations.push_back(
          Allocation{block.tensor, block.tile, block.address, bytes, 0, END, AllocationKind::Home{}});
      input.push_back(block);
    }
    return schedule;
  }

  std::expected<AppendedBlockedGemm, CompileError> append_gemm(Schedule& schedule,
                                                               const std::vector<BlockPlacement>& input,
                                                               const BlockedGemmConfig& config) {
    switch (input_.between(0, 2)) {
      case 0:
        return append_blocked_gemm_f16_with_a16_blocks(schedule, input, config);
      case 1: {
        const MemoryArena arenas[] = {{bound(0xc0000), bound(0xe8000)}, {0xa0000, 0xc0000}};
        return append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, input, config, arenas);
      }
      default: {
        using Region = Vek21MemoryRegion;
        const std::vector<Region> resident = {Region::OrdinaryHigh{}, Region::OrdinaryLow{}};
        const std::vector<Region> transient = {Region::OrdinaryLow{}, Region::OrdinaryHigh{}};
        const MemoryArena data = window(0x70000, 0xe8000);
        auto policy = MemoryPolicy::vek21(data.base, data.limit, resident, transient);
        if (!policy) return std::unexpected(policy.error());
        if (input_.chance(50)) policy->resident_tile_assignment = ResidentTileAssignment::Fixed{};
        return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config, *policy);
      }
    }
  }

  // GEMM, scales, bias, GeLU into A16 blocks, the C16 blocks mostly ended, the second GEMM on
  // the GeLU's blocks and its bias.
  void feed_forward() {
    const std::uint16_t rows = count(12, 24, 40);
    const auto hidden = static_cast<std::uint16_t>(64 * count(1, 1, 2));
    const auto width = static_cast<std::uint16_t>(64 * count(1, 1, 2));
    const BlockedGemmConfig up = gemm_config(data_type(false), 64, 64, hidden, width, rows);
    std::vector<BlockPlacement> blocks;
    Schedule schedule = holding_a16_input(up, blocks);
    if (blocks.empty()) return;
    require_promises(schedule, "the A16 input", CheckKind::Lowers);

    auto first = append_gemm(schedule, blocks, up);
    if (!built(first, schedule, "the first appended GEMM")) return;
    if (up.data_type.expands_weights() &&
        !built(set_f8_weight_block_scales(schedule, first->right, scales(first->right.size())), schedule,
               "its scales")) {
      return;
    }
    const MemoryArena bias = window(0x88000, 0xe8000);
    if (!built(append_bias_f16_c16(schedule, first->output, bias.base, bias.limit), schedule, "its bias")) return;
    const MemoryArena activations = window(0x88000, 0xe8000);
    auto activated = append_c16_to_a16_blocks_gelu_f16(schedule, first->output, activations.base, activations.limit);
    if (!built(activated, schedule, "the GeLU transition")) return;
    if (input_.chance(75) &&
        !built(end_tensor_lifetimes(schedule, tensors_of(first->output)), schedule, "ending the C16 blocks")) {
      return;
    }
    BlockedGemmConfig down = up;
    down.inner_dimension = width;
    down.columns = hidden;
    down.data_type = data_type(false);
    auto second = append_gemm(schedule, *activated, down);
    if (!built(second, schedule, "the second appended GEMM")) return;
    const CheckKind kind = last_step();
    (void)built(append_bias_f16_c16(schedule, second->output, 0x88000, 0xe8000), schedule, "its bias", kind);
  }

  void mlp() {
    const GemmDataType type = data_type(true);
    const std::uint16_t batch = input_.between<std::uint16_t>(12, 32);
    const auto width = static_cast<std::uint16_t>(64 * input_.between(1, 2));
    const auto candidates = gemm_row_block_candidates_for(batch, 64, width, 64, 64, type);
    BlockedMlpConfig config{.batch = dimension(batch),
                            .width = dimension(width),
                            .layers = input_.between<std::uint16_t>(wild() ? 0 : 1, 3),
                            .block_dimension = dimension(64),
                            .inner_block_dimension = dimension(64),
                            .row_block_dimension = candidates.empty() || wild() ? input_.between<std::uint16_t>(0, 40)
                                                                                : input_.pick(candidates),
                            .tile_count = 0,
                            .data_base = bound(0xa0000),
                            .data_limit = bound(0xe8000),
                            .data_type = type};
    // Every layer but the last computes in one wave: at least as many tiles as output blocks.
    const std::size_t row_block = std::max<std::uint16_t>(1, config.row_block_dimension);
    const std::size_t shards = (batch + row_block - 1) / row_block;
    config.tile_count = std::max<std::uint16_t>(2, tiles_for(shards * (width / 64)));
    auto plan = plan_blocked_mlp(config);
    (void)planned(plan, "plan_blocked_mlp", last_step());
  }

  // ---- row-wise kernels ----

  void layer_norm() {
    const std::uint16_t rows = count(1, 16, 40);
    const std::uint16_t row_block = block_rows(rows, 6);
    const std::size_t shards = (rows + row_block - 1) / row_block;
    const std::uint32_t epsilon = wild() ? input_.u32() : EPSILON;
    const AffineLayerNormConfig config{.rows = dimension(rows),
                                       .columns = dimension(static_cast<std::uint16_t>(16 * input_.between(1, 16))),
                                       .row_block_dimension = dimension(row_block),
                                       .tile_count = tiles_for(shards),
                                       .data_base = bound(0xa0000),
                                       .data_limit = bound(0xe8000),
                                       .epsilon_bits = epsilon};
    auto plan = plan_affine_layer_norm_f16(config);
    if (!planned(plan, "plan_affine_layer_norm_f16")) return;

    // A second layer norm over the first one's output, with the input ended first half the time.
    Schedule& schedule = plan->schedule;
    if (input_.chance(50) &&
        !built(end_tensor_lifetimes(schedule, tensors_of(plan->input)), schedule, "ending the input")) {
      return;
    }
    const AppendAffineLayerNormConfig append{
        .data_base = bound(0x88000), .data_limit = bound(0xe8000), .epsilon_bits = wild() ? input_.u32() : EPSILON};
    std::expected<AppendedAffineLayerNorm, CompileError> appended;
    if (input_.chance(50)) {
      appended = append_affine_layer_norm_f16(schedule, plan->output, append);
    } else {
      const MemoryArena arenas[] = {{bound(0x60000), bound(0x80000)}};
      appended = append_affine_layer_norm_f16_in_arenas(schedule, plan->output, append, arenas);
    }
    (void)built(appended, schedule, "append_affine_layer_norm_f16", last_step());
  }

  // Destination band i on tile i; source band i on a random tile, so some are added in place and
  // some are staged first; now and then a source whose storage has ended. A second add follows.
  void row_sharded_add() {
    const std::uint16_t rows = count(1, 16, 40);
    const auto columns = static_cast<std::uint16_t>(2 * input_.between(1, 48));
    const std::uint16_t band_rows = block_rows(rows, 6);
    const std::size_t bands = (rows + band_rows - 1) / band_rows;
    Schedule schedule;
    schedule.tile_count = static_cast<std::uint16_t>(bands + input_.pick<std::size_t>({0, 0, 1, 5}));
    std::vector<std::uint32_t> cursors(schedule.tile_count, 0xa0000);
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    const auto place = [&](std::uint16_t tile, std::uint16_t row_start, std::uint16_t height) {
      const RowShardPlacement band{tile,         row_start, height, columns, TensorId{schedule.allocations.size()},
                                   cursors[tile]};
      const std::uint32_t bytes = std::uint32_t{height} * columns * 2;
      schedule.allocations.push_back(
          Allocation{band.tensor, tile, band.address, bytes, 0, END, AllocationKind::Home{}});
      cursors[tile] += (bytes + 31) / 32 * 32;
      return band;
    };
    for (std::size_t i = 0; i < bands; ++i) {
      const auto row_start = static_cast<std::uint16_t>(i * band_rows);
      const auto height = static_cast<std::uint16_t>(std::min<std::size_t>(band_rows, rows - row_start));
      destination.push_back(place(static_cast<std::uint16_t>(i), row_start, height));
      source.push_back(place(input_.between<std::uint16_t>(0, schedule.tile_count - 1u), row_start, height));
    }
    if (wild()) {
      // A source whose lifetime has ended before the add reads it.
      schedule.allocations[2 * input_.between<std::size_t>(0, bands - 1) + 1].live_until = input_.between(0, 1);
    }
    if (!accepted_on_k318(schedule)) return;
    if (!built(append_add_f16_row_shards_in_place(schedule, destination, source), schedule, "the first add")) return;
    const CheckKind kind = last_step();
    (void)built(append_add_f16_row_shards_in_place(schedule, destination, source), schedule, "the second add", kind);
  }

  // ---- attention ----

  void flash_attention() {
    const std::uint16_t batch = count(1, 1, 2);
    const std::uint16_t heads = count(1, 2, 4);
    const std::uint16_t sequence = count(1, 8, 24);
    FlashAttentionConfig config{.batch_size = dimension(batch),
                                .query_sequence_length = input_.chance(30) ? count(6, 12, 24) : std::uint16_t{0},
                                .sequence_length = dimension(sequence),
                                .hidden_size = dimension(static_cast<std::uint16_t>(heads * 2 * count(1, 4, 12))),
                                .attention_heads = dimension(heads),
                                .query_block_rows = 0,
                                .key_block_rows = input_.chance(50) ? block_rows(sequence, 3) : std::uint16_t{0},
                                .tile_count = 0,
                                .data_base = bound(0xa0000),
                                .data_limit = bound(0xe8000)};
    const std::uint16_t query_rows = config.query_sequence_length != 0 ? config.query_sequence_length : sequence;
    config.query_block_rows = wild() ? input_.between<std::uint16_t>(0, query_rows) : block_rows(query_rows, 3);
    const std::size_t query_blocks =
        config.query_block_rows == 0 ? 1 : (query_rows + config.query_block_rows - 1) / config.query_block_rows;
    config.tile_count = tiles_for(std::size_t{batch} * heads * query_blocks);
    auto plan = plan_flash_attention(config);
    (void)planned(plan, "plan_flash_attention", last_step());
  }

  // The attention block on row shards: composition, gather, residual add, the attention output
  // ended, and a layer norm over the residual stream when its width allows one.
  void attention_block() {
    // Every step costs in proportion to heads × parts, so one head and two parts are usual.
    const std::uint16_t heads = count(1, 1, 4);
    const auto hidden = static_cast<std::uint16_t>(heads * 2 * count(1, 4, 8));
    const std::uint16_t sequence = count(2, 8, 16);
    // The plan cuts the rows into blocks of the tallest shard's height; the shards must be that cut.
    std::uint16_t parts = count(1, std::min<std::uint16_t>(sequence, 2), std::min<std::uint16_t>(sequence, 4));
    while ((sequence + (sequence + parts - 1) / parts - 1) / ((sequence + parts - 1) / parts) != parts) --parts;
    Schedule schedule;
    schedule.tile_count = tiles_for(std::size_t{heads} * parts);
    if (schedule.tile_count < parts) return;
    const bool separate = input_.chance(50);

    const std::uint32_t panel_columns = (hidden + 15u) / 16u * 16u;
    const auto shards_at = [&](std::uint32_t address) {
      std::vector<RowShardPlacement> shards;
      const TensorId tensor{schedule.allocations.size()};
      for (std::uint16_t part = 0; part < parts; ++part) {
        const RowRange range = balanced_partition(sequence, parts, part);
        const TensorId band{tensor.value + part};
        shards.push_back(RowShardPlacement{part, range.start, range.count, hidden, band, address});
        schedule.allocations.push_back(
            Allocation{band, part, address, range.count * panel_columns * 2, 0, END, AllocationKind::Home{}});
      }
      return shards;
    };
    const std::vector<RowShardPlacement> query = shards_at(0x60000);
    const std::vector<RowShardPlacement> key = separate ? shards_at(0x68000) : query;
    const std::vector<RowShardPlacement> value = separate ? shards_at(0x70000) : query;
    if (!accepted_on_k318(schedule)) return;

    const FlashAttentionConfig config{.batch_size = 1,
                                      .sequence_length = sequence,
                                      .hidden_size = hidden,
                                      .attention_heads = heads,
                                      .tile_count = schedule.tile_count,
                                      .data_base = bound(0xa0000),
                                      .data_limit = bound(0xe8000)};
    auto plan = append_flash_attention_from_a16_qkv(schedule, query, key, value, config);
    if (!built(plan, schedule, "the attention composition")) return;
    const std::uint32_t gather_base = input_.pick<std::uint32_t>({0x88000, 0xa0000, 0xc0000});
    const MemoryArena gather = window(gather_base, 0xe8000);
    auto gathered = append_flash_attention_to_a16_row_shards(schedule, *plan, gather.base, gather.limit);
    if (!built(gathered, schedule, "the gather")) return;
    if (!built(append_add_f16_row_shards_in_place(schedule, query, *gathered), schedule, "the residual add")) return;
    // The layer norm comes last when the width allows one.
    const bool normed = hidden % 16 == 0;
    const CheckKind ending = normed ? CheckKind::Lowers : last_step();
    if (!built(end_tensor_lifetimes(schedule, tensors_of(*gathered)), schedule, "ending the attention output",
               ending)) {
      return;
    }
    if (!normed) return;
    const AppendAffineLayerNormConfig norm{
        .data_base = bound(0x88000), .data_limit = bound(0xe8000), .epsilon_bits = EPSILON};
    const CheckKind kind = last_step();
    (void)built(append_affine_layer_norm_f16(schedule, query, norm), schedule, "the layer norm", kind);
  }

  FuzzInput& input_;
  bool large_drawn_ = false;
};

}  // namespace
}  // namespace vek::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vek::fuzz::FuzzInput input(data, size);
  vek::fuzz::Workloads(input).run();
  return 0;
}
