/*
 * Plans a complete blocked matrix multiply across tiles. The left matrix is cut into balanced row
 * shards by inner blocks, the right into inner blocks by column blocks, and the output into row
 * shards by column blocks. derive_geometry fixes all sizes, window addresses and tensor-ID ranges
 * up front; GemmPlanner then places resident blocks round-robin at per-tile cursors, checks their
 * extent, and appends phases wave by wave. In each wave a tile computes one output block: per
 * inner block an exchange, an optional weight widening and a multiply into an accumulator, then an
 * exchange and a copy move the result to the block's home.
 */
#include "vek/compiler/gemm.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "checked.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/compiler/memory.hpp"

namespace vek::compiler {
namespace {

// Fixed windows shared by every tile: the exchange window stages transfers, and the interleaved
// region holds the accumulator and the widened weights.
constexpr std::uint32_t EXCHANGE_WINDOW_BASE = VEK21_EXCHANGE_BASE;
constexpr std::uint32_t EXCHANGE_WINDOW_LIMIT = VEK21_EXCHANGE_LIMIT;
constexpr std::uint32_t INTERLEAVED_BASE = VEK21_INTERLEAVED_MEMORY_BASE;
constexpr std::uint32_t INTERLEAVED_LIMIT = VEK21_INTERLEAVED_MEMORY_LIMIT;
// data_base and the widened-weight address must be multiples of this.
constexpr std::uint32_t BLOCK_ALIGNMENT = 32;
// Worker count written into every specialization key built here.
constexpr std::uint8_t WORKER_COUNT = 6;

constexpr const char* OPERANDS_DO_NOT_FIT = "GEMM operands do not fit their required VEK21 memory elements";

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

// The product of 32-bit factors, or nothing when it overflows 32 bits.
template <class... Factors>
std::optional<std::uint32_t> checked_product(std::uint32_t first, Factors... rest) {
  // The fold multiplies left to right; once a step overflows, the nullopt passes through the
  // remaining factors unchanged.
  std::optional<std::uint32_t> product = first;
  ((product = product ? checked_mul<std::uint32_t>(*product, rest) : std::nullopt), ...);
  return product;
}

// Rounds up; e.g. ceil_div(1024, 100) is 11. The denominator must be non-zero, which callers check
// first.
std::size_t ceil_div(std::size_t numerator, std::size_t denominator) {
  return numerator / denominator + (numerator % denominator == 0 ? 0 : 1);
}

// Inner blocks must be multiples of this: 8 for four-byte elements, 16 otherwise.
std::uint32_t inner_micro_dimension(const GemmDataType& type) { return type.element_bytes() == 4 ? 8 : 16; }

// Four-byte types allow only 64-column blocks; the others also allow 128.
bool supported_column_block(const GemmDataType& type, std::uint16_t block_dimension) {
  if (type.element_bytes() == 4) return block_dimension == 64;
  return block_dimension == 64 || block_dimension == 128;
}

// The order avoids division by zero: the column block is known to be 64 or 128 before columns are
// divided by it, and a zero inner block passes the micro-dimension test but is rejected before
// inner_dimension is divided by it. Row block and tile count are checked by the caller.
bool configuration_is_valid(const BlockedGemmConfig& config) {
  if (config.rows == 0 || config.inner_dimension == 0 || config.columns == 0) return false;
  if (!supported_column_block(config.data_type, config.block_dimension)) return false;
  if (config.inner_block_dimension % inner_micro_dimension(config.data_type) != 0) return false;
  if (config.columns % config.block_dimension != 0) return false;
  if (config.inner_block_dimension == 0 || config.inner_dimension % config.inner_block_dimension != 0) return false;
  return config.data_base < config.data_limit;
}

// Everything about the plan that follows from the configuration alone.
struct Geometry {
  // Bytes of a left, output or widened element; right blocks as stored use the type's weight
  // element bytes instead.
  std::uint32_t element_bytes = 0;
  bool expands_weights = false;
  // Block counts along the columns, the inner dimension and the rows.
  std::size_t column_grid = 0;
  std::size_t inner_grid = 0;
  std::size_t row_grid = 0;
  // Every shard has base_rows or base_rows + 1 rows, and larger_row_shards of them have the extra
  // row.
  std::uint32_t base_rows = 0;
  std::uint32_t larger_row_shards = 0;

  // One right block's element count, its stored and transferred size, and its size after widening
  // to element_bytes.
  std::uint32_t right_elements = 0;
  std::uint32_t right_bytes = 0;
  std::uint32_t expanded_right_bytes = 0;
  // Sized for the tallest shard, so every left block fits the left exchange slot.
  std::uint32_t max_left_bytes = 0;
  // data_base plus one tallest left block and one right block: the least any tile's resident
  // region must hold.
  std::uint32_t tile_data_end = 0;
  std::uint32_t expanded_right_address = 0;
  // End of the interleaved scratch: the accumulator, plus the widened weights when the type
  // expands them.
  std::uint32_t interleaved_scratch_end = 0;
  std::uint32_t left_exchange_address = 0;
  std::uint32_t right_exchange_address = 0;
  // Phases per inner block: exchange and multiply, plus widening when weights expand.
  std::size_t phases_per_inner = 0;

  // Tensor IDs lie in consecutive ranges: left blocks from 0, right blocks from left_count, then
  // outputs, accumulators and widened weights, each output_count long, then two evacuation chunk
  // IDs per output block.
  std::size_t left_count = 0;
  std::size_t right_count = 0;
  std::size_t output_count = 0;
  std::size_t output_tensor_base = 0;
  std::size_t scratch_tensor_base = 0;
  std::size_t expanded_right_tensor_base = 0;
  std::size_t evacuation_tensor_base = 0;

  [[nodiscard]] std::uint32_t shard_rows(std::size_t shard) const {
    return base_rows + (shard < larger_row_shards ? 1 : 0);
  }
  // Shards are balanced: the first `larger_row_shards` are one row taller.
  [[nodiscard]] std::uint32_t shard_start(std::size_t shard) const {
    // The taller shards come first; e.g. 10 rows in 3 shards give 4, 3 and 3 rows, and shard 2
    // starts at 2 × 3 + 1 = 7.
    return static_cast<std::uint32_t>(shard) * base_rows +
           static_cast<std::uint32_t>(std::min<std::size_t>(shard, larger_row_shards));
  }
};

// Row split, block sizes and the fixed windows, with the checks that need nothing placed yet.
std::expected<Geometry, CompileError> derive_geometry(const BlockedGemmConfig& config) {
  Geometry g;
  const GemmDataType& type = config.data_type;
  g.element_bytes = type.element_bytes();
  g.expands_weights = type.expands_weights();
  g.column_grid = config.columns / config.block_dimension;
  g.inner_grid = config.inner_dimension / config.inner_block_dimension;
  // e.g. 1024 rows with a row block of 100 give 11 shards: base_rows 93 and one shard of 94, since
  // 11 × 93 + 1 = 1024.
  g.row_grid = ceil_div(config.rows, config.row_block_dimension);
  // The row grid is at most `rows`, so both fit 32 bits.
  g.base_rows = static_cast<std::uint32_t>(config.rows / g.row_grid);
  g.larger_row_shards = static_cast<std::uint32_t>(config.rows % g.row_grid);
  // Checked on the shorter shards, so every shard meets the minimum.
  if (g.base_rows < GEMM_MINIMUM_ROW_SHARD_ROWS) {
    return graph_error(
        fill("blocked GEMM requires at least {} rows in every balanced row shard", GEMM_MINIMUM_ROW_SHARD_ROWS));
  }

  // Only the stored size, in weight element bytes, has to fit one exchange transfer; the widened
  // size only has to fit 32 bits here and the interleaved window below.
  const auto right_elements = checked_product(config.inner_block_dimension, config.block_dimension);
  const auto right_bytes = right_elements ? checked_mul(*right_elements, type.weight_element_bytes()) : std::nullopt;
  if (!right_bytes) return memory_error("GEMM block size overflow");
  const auto expanded_right_bytes = checked_mul(*right_elements, g.element_bytes);
  if (!expanded_right_bytes) return memory_error("expanded GEMM block size overflow");
  if (*right_bytes > GEMM_TRANSFER_LIMIT_BYTES) {
    return graph_error(fill("{}-byte GEMM blocks exceed one exchange transfer", *right_bytes));
  }
  g.right_elements = *right_elements;
  g.right_bytes = *right_bytes;
  g.expanded_right_bytes = *expanded_right_bytes;

  // The tallest shard's rows, used to size the left and output blocks.
  const std::uint32_t maximum_rows = g.base_rows + (g.larger_row_shards > 0 ? 1 : 0);
  const auto max_left_bytes = checked_product(maximum_rows, config.inner_block_dimension, g.element_bytes);
  if (!max_left_bytes) return memory_error("GEMM left block size overflow");
  const auto max_output_bytes = checked_product(maximum_rows, config.block_dimension, g.element_bytes);
  if (!max_output_bytes) return memory_error("GEMM output block size overflow");
  // The resident region must hold at least one tallest left block followed by one right block.
  const auto left_end = checked_add(config.data_base, *max_left_bytes);
  const auto tile_data_end = left_end ? checked_add(*left_end, g.right_bytes) : std::nullopt;
  if (!tile_data_end) return memory_error("GEMM per-tile data address overflow");
  // The accumulator occupies [INTERLEAVED_BASE, output_end); the widened weights follow at the
  // next 32-byte boundary.
  const auto output_end = checked_add(INTERLEAVED_BASE, *max_output_bytes);
  if (!output_end) return memory_error("GEMM output address overflow");
  const auto expanded_right_address = checked_align_up(*output_end, BLOCK_ALIGNMENT);
  const auto expanded_end =
      expanded_right_address ? checked_add(*expanded_right_address, g.expanded_right_bytes) : std::nullopt;
  if (!expanded_end) return memory_error("expanded GEMM scratch overflow");
  g.max_left_bytes = *max_left_bytes;
  g.tile_data_end = *tile_data_end;
  g.expanded_right_address = *expanded_right_address;
  // Without widening, only the accumulator counts toward the interleaved scratch.
  g.interleaved_scratch_end = g.expands_weights ? *expanded_end : *output_end;

  // This minimal layout is tested against the accumulator only; check_resident_extent later tests
  // the real tallest cursor against the whole scratch and the exchange window.
  const bool data_overlaps_accumulator = config.data_base < *output_end && g.tile_data_end > INTERLEAVED_BASE;
  if (config.data_base % BLOCK_ALIGNMENT != 0 || config.data_limit < g.tile_data_end ||
      g.interleaved_scratch_end > INTERLEAVED_LIMIT || data_overlaps_accumulator) {
    return memory_error(OPERANDS_DO_NOT_FIT);
  }

  // The left staging slot starts the exchange window and the right slot follows the tallest left
  // block.
  g.left_exchange_address = EXCHANGE_WINDOW_BASE;
  // Cannot overflow: the interleaved check above bounds the left block by 32 KiB.
  g.right_exchange_address = EXCHANGE_WINDOW_BASE + g.max_left_bytes;
  g.phases_per_inner = g.expands_weights ? 3 : 2;

  // Products and sums of 16-bit counts: they stay far below the range of a machine word.
  g.left_count = g.inner_grid * g.row_grid;
  g.right_count = g.column_grid * g.inner_grid;
  g.output_count = g.column_grid * g.row_grid;
  g.output_tensor_base = g.left_count + g.right_count;
  g.scratch_tensor_base = g.output_tensor_base + g.output_count;
  g.expanded_right_tensor_base = g.scratch_tensor_base + g.output_count;
  // Output block i owns evacuation IDs at base + 2i and base + 2i + 1.
  g.evacuation_tensor_base = g.expanded_right_tensor_base + g.output_count;
  return g;
}

// One output block's evacuation chunk, remembered for the copy phase.
struct EvacuatedChunk {
  // Index into plan_.output of the block this chunk belongs to; row_offset and rows are relative
  // to that block.
  std::size_t output_index = 0;
  TensorId chunk;
  std::uint32_t row_offset = 0;
  std::uint32_t rows = 0;
  std::uint32_t bytes = 0;
};

// Builds the plan in a fixed call order: place_resident_blocks, check_resident_extent, plan_waves,
// then take. It keeps references to the configuration and geometry, which must outlive it, one
// resident-data cursor per tile starting at data_base, and the plan under construction, whose
// phase count gives each new phase its index.
class GemmPlanner {
 public:
  GemmPlanner(const BlockedGemmConfig& config, const Geometry& geometry)
      : config_(config), g_(geometry), cursors_(config.tile_count, config.data_base) {
    plan_.schedule.tile_count = config.tile_count;
  }

  std::expected<void, CompileError> place_resident_blocks();
  void reserve_allocations();
  std::expected<void, CompileError> check_resident_extent() const;
  std::expected<void, CompileError> plan_waves();
  // Moves the plan out, so it is called once, last.
  BlockedGemmPlan take() { return std::move(plan_); }

 private:
  std::expected<void, CompileError> place_left_blocks();
  std::expected<void, CompileError> place_right_blocks();
  std::expected<void, CompileError> place_output_blocks();
  std::expected<std::uint32_t, CompileError> place(std::size_t tile_index, TensorId tensor, std::uint32_t bytes,
                                                   std::uint16_t& tile);
  std::expected<void, CompileError> plan_wave(std::size_t wave, std::size_t first, std::size_t end);
  std::expected<void, CompileError> plan_inner_exchange(std::span<const std::uint16_t> wave_tiles, std::size_t first,
                                                        std::size_t inner_block);
  void plan_widening(std::span<const std::uint16_t> wave_tiles, std::size_t wave, std::size_t first,
                     std::size_t inner_block);
  void plan_multiply(std::span<const std::uint16_t> wave_tiles, std::size_t wave, std::size_t first,
                     std::size_t inner_block);
  std::expected<void, CompileError> plan_evacuation(std::span<const std::uint16_t> wave_tiles, std::size_t wave,
                                                    std::size_t first);

  // The key of a multiply on a block of `rows` rows. Without profile metadata the shape stays
  // empty, so each of the four variants is built once and shared by all its commands.
  [[nodiscard]] SharedValue<SpecializationKey> multiply_key(bool first_inner_block, std::uint16_t rows) {
    // True for shards of exactly base_rows rows and false for the one-row-taller ones; with no
    // taller shards every block takes the true variant.
    const bool large_rows = rows == g_.base_rows;
    const std::string_view operation = config_.data_type.kernel_operation(first_inner_block, large_rows);
    if (config_.retain_profile_metadata) {
      return SpecializationKey{std::string(operation),
                               {rows, config_.inner_block_dimension, config_.block_dimension},
                               WORKER_COUNT,
                               "blocked-gemm",
                               32};
    }
    // One cached key per variant; an empty storage means it has not been built yet, and later
    // calls return the same shared key.
    SharedValue<SpecializationKey>& key = multiply_keys_[first_inner_block ? 1 : 0][large_rows ? 1 : 0];
    if (key.storage() == nullptr) key = SpecializationKey{std::string(operation), {}, WORKER_COUNT, "blocked-gemm", 32};
    return key;
  }

  // The next phase's index, since phases are only ever appended.
  [[nodiscard]] std::size_t phase_count() const { return plan_.schedule.phases.size(); }
  void record(const Allocation& allocation) { plan_.schedule.allocations.push_back(allocation); }
  void append_exchange(std::vector<Transfer> transfers) {
    plan_.schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  }

  const BlockedGemmConfig& config_;
  const Geometry& g_;
  // Next free address in each tile's resident data region.
  std::vector<std::uint32_t> cursors_;
  std::vector<std::uint16_t> wave_tiles_;  // tile t computes position t of every wave
  // The most output rows one evacuation transfer may carry; set by plan_waves before any wave is
  // planned.
  std::uint16_t max_transfer_rows_ = 0;
  std::array<std::array<SharedValue<SpecializationKey>, 2>, 2> multiply_keys_;  // [first inner block][large rows]
  BlockedGemmPlan plan_;
};

// Chooses tile tile_index mod tile_count, takes that tile's cursor as the address, advances the
// cursor by `bytes` and records a home allocation live from phase 0 to the end; e.g. with 4 tiles
// index 6 lands on tile 2.
std::expected<std::uint32_t, CompileError> GemmPlanner::place(std::size_t tile_index, TensorId tensor,
                                                              std::uint32_t bytes, std::uint16_t& tile) {
  const auto narrowed = checked_narrow<std::uint16_t>(tile_index % config_.tile_count);
  if (!narrowed) return graph_error("GEMM tile index overflow");
  tile = *narrowed;
  const std::uint32_t address = cursors_[tile];
  // Only address overflow is caught here; running past data_limit is checked afterwards over all
  // cursors by check_resident_extent.
  const auto next = checked_add(address, bytes);
  if (!next) return memory_error("GEMM data address overflow");
  cursors_[tile] = *next;
  record(Allocation{tensor, tile, address, bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
  return address;
}

// Large plans hold hundreds of thousands of allocations; growing the list by doubling would copy
// it repeatedly. Per output block: an accumulator, a widened block, per inner block at most two
// received copies, and at most two evacuation chunks of three views each.
void GemmPlanner::reserve_allocations() {
  // e.g. 32 inner blocks without widening give 64 + 1 + 6 = 71 per output block; 256 output blocks
  // then reserve 18176, plus one per resident block (output_tensor_base + output_count).
  const auto inner = checked_mul<std::size_t>(g_.inner_grid, 2);
  const auto per_output =
      inner ? checked_add<std::size_t>(*inner, 1 + (g_.expands_weights ? 1 : 0) + 2 * 3) : std::nullopt;
  const auto computed = per_output ? checked_mul(g_.output_count, *per_output) : std::nullopt;
  const auto total = computed ? checked_add(*computed, g_.output_tensor_base + g_.output_count) : std::nullopt;
  // The reservation is only sizing: when the count overflows it is skipped and the list grows as
  // needed.
  if (total) plan_.schedule.allocations.reserve(*total);
}

// Left, right and output blocks in three round-robin passes, each block appended at its tile's
// cursor in the data region.
std::expected<void, CompileError> GemmPlanner::place_resident_blocks() {
  // Stops at the first pass that fails.
  reserve_allocations();
  if (auto placed = place_left_blocks(); !placed) return placed;
  if (auto placed = place_right_blocks(); !placed) return placed;
  return place_output_blocks();
}

std::expected<void, CompileError> GemmPlanner::place_left_blocks() {
  plan_.left.reserve(g_.left_count);
  for (std::size_t r = 0; r < g_.row_grid; ++r) {
    const std::uint32_t rows = g_.shard_rows(r);
    // Bounded by the left block size checked in `derive_geometry`.
    const std::uint32_t bytes = rows * config_.inner_block_dimension * g_.element_bytes;
    for (std::size_t k = 0; k < g_.inner_grid; ++k) {
      // Left block (r, k) is tensor r × inner_grid + k and goes to tile (that index) mod
      // tile_count.
      const std::size_t index = r * g_.inner_grid + k;
      // Tile and address start at 0 and are filled in by place.
      BlockPlacement block{TensorId{index},
                           0,
                           0,
                           static_cast<std::uint16_t>(r),
                           static_cast<std::uint16_t>(k),
                           static_cast<std::uint16_t>(g_.shard_start(r)),
                           static_cast<std::uint16_t>(rows),
                           static_cast<std::uint16_t>(k * config_.inner_block_dimension),
                           config_.inner_block_dimension};
      VEK_ASSIGN_OR_RETURN(auto address, place(index, block.tensor, bytes, block.tile));
      block.address = address;
      plan_.left.push_back(block);
    }
  }
  return {};
}

// Right blocks continue the round-robin where the left blocks stop.
std::expected<void, CompileError> GemmPlanner::place_right_blocks() {
  plan_.right.reserve(g_.right_count);
  for (std::size_t k = 0; k < g_.inner_grid; ++k) {
    for (std::size_t c = 0; c < g_.column_grid; ++c) {
      // Right block (k, c) is tensor left_count + k × column_grid + c; its placement index
      // continues the round-robin after the last left block.
      const std::size_t index = k * g_.column_grid + c;
      BlockPlacement block{TensorId{g_.left_count + index},
                           0,
                           0,
                           static_cast<std::uint16_t>(k),
                           static_cast<std::uint16_t>(c),
                           static_cast<std::uint16_t>(k * config_.inner_block_dimension),
                           config_.inner_block_dimension,
                           static_cast<std::uint16_t>(c * config_.block_dimension),
                           config_.block_dimension};
      VEK_ASSIGN_OR_RETURN(auto address, place(g_.left_count + index, block.tensor, g_.right_bytes, block.tile));
      block.address = address;
      plan_.right.push_back(block);
    }
  }
  return {};
}

std::expected<void, CompileError> GemmPlanner::place_output_blocks() {
  plan_.output.reserve(g_.output_count);
  for (std::size_t r = 0; r < g_.row_grid; ++r) {
    const std::uint32_t rows = g_.shard_rows(r);
    // Bounded by the output block size checked in `derive_geometry`.
    const std::uint32_t bytes = rows * config_.block_dimension * g_.element_bytes;
    for (std::size_t c = 0; c < g_.column_grid; ++c) {
      // Output blocks are numbered row-major, which is also the order waves compute them in.
      const std::size_t index = r * g_.column_grid + c;
      BlockPlacement block{TensorId{g_.output_tensor_base + index},
                           0,
                           0,
                           static_cast<std::uint16_t>(r),
                           static_cast<std::uint16_t>(c),
                           static_cast<std::uint16_t>(g_.shard_start(r)),
                           static_cast<std::uint16_t>(rows),
                           static_cast<std::uint16_t>(c * config_.block_dimension),
                           config_.block_dimension};
      // One tile further than plain round-robin, so no output block's home is the tile that
      // computes it (except with a single tile).
      VEK_ASSIGN_OR_RETURN(auto address, place(index + 1, block.tensor, bytes, block.tile));
      block.address = address;
      plan_.output.push_back(block);
    }
  }
  return {};
}

std::expected<void, CompileError> GemmPlanner::check_resident_extent() const {
  for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
    // The first tile whose cursor passed data_limit fails, reported with its tile number and
    // cursor in hex.
    if (cursors_[tile] <= config_.data_limit) continue;
    return memory_error(fill("GEMM resident data exhausts tile {}: 0x{} exceeds 0x{}", tile, Hex{cursors_[tile]},
                             Hex{config_.data_limit}));
  }
  // Every tile's resident data is [data_base, cursor): the tallest one decides whether resident
  // blocks reach into the accumulator, the widened weights or the exchange window, all of which
  // are written while the blocks are live.
  const std::uint32_t resident_end = cursors_.empty() ? config_.data_base : *std::ranges::max_element(cursors_);
  // Unlike the check in derive_geometry, this one covers the widened weights too through
  // interleaved_scratch_end, and also the exchange window; both use half-open overlap tests.
  const bool reaches_scratch = config_.data_base < g_.interleaved_scratch_end && resident_end > INTERLEAVED_BASE;
  const bool reaches_exchange = config_.data_base < EXCHANGE_WINDOW_LIMIT && resident_end > EXCHANGE_WINDOW_BASE;
  // Only a resident region that extends past data_base can collide.
  if (resident_end > config_.data_base && (reaches_scratch || reaches_exchange)) {
    return memory_error(OPERANDS_DO_NOT_FIT);
  }
  return {};
}

std::expected<void, CompileError> GemmPlanner::plan_waves() {
  const std::size_t tiles = config_.tile_count;
  // e.g. 10 output blocks on 4 tiles give 3 waves, of 4, 4 and 2 blocks.
  const std::size_t waves = ceil_div(g_.output_count, tiles);
  // Each wave appends phases_per_inner phases per inner block plus two evacuation phases; e.g. 32
  // inner blocks without widening give 66 per wave.
  const auto per_wave = checked_add<std::size_t>(g_.phases_per_inner * g_.inner_grid, 2);
  const auto total = per_wave ? checked_mul(waves, *per_wave) : std::nullopt;
  // Every phase index and lifetime bound below is at most `total`, so none of them overflows.
  if (!total || *total == LIVE_TO_END) return graph_error("allocation phase overflow");
  plan_.schedule.phases.reserve(*total);

  wave_tiles_.reserve(std::min(tiles, g_.output_count));
  // Position t of every wave runs on tile t; a wave with fewer blocks than tiles uses a prefix of
  // this list.
  for (std::size_t t = 0; t < std::min(tiles, g_.output_count); ++t) {
    const auto tile = checked_narrow<std::uint16_t>(t);
    if (!tile) return graph_error("GEMM wave tile overflow");
    wave_tiles_.push_back(*tile);
  }
  // Whole output rows that fit one transfer; e.g. with 128-byte rows it is the transfer limit
  // divided by 128.
  const auto max_transfer_rows =
      checked_narrow<std::uint16_t>(GEMM_TRANSFER_LIMIT_BYTES / (config_.block_dimension * g_.element_bytes));
  if (!max_transfer_rows) return graph_error("GEMM evacuation row limit overflow");
  max_transfer_rows_ = *max_transfer_rows;

  for (std::size_t wave = 0; wave < waves; ++wave) {
    // Wave w covers output blocks [w × tiles, min((w + 1) × tiles, output_count)).
    const std::size_t first = wave * tiles;
    const std::size_t end = std::min(first + tiles, g_.output_count);
    if (auto planned = plan_wave(wave, first, end); !planned) return planned;
  }
  return {};
}

std::expected<void, CompileError> GemmPlanner::plan_wave(std::size_t wave, std::size_t first, std::size_t end) {
  const std::span<const std::uint16_t> tiles(wave_tiles_.data(), end - first);
  const std::size_t start = phase_count();
  // Computed from the fixed phase count of a wave: e.g. with 2 inner blocks and no widening the
  // inner phases are start to start + 3, the evacuation exchange start + 4 and the copy start + 5,
  // which is accumulator_end.
  const std::size_t accumulator_end = start + g_.phases_per_inner * g_.inner_grid + 1;
  for (std::size_t i = first; i < end; ++i) {
    // Bounded by the output block size checked in `derive_geometry`.
    const std::uint32_t bytes = std::uint32_t{plan_.output[i].rows} * config_.block_dimension * g_.element_bytes;
    // Every computing tile's accumulator sits at INTERLEAVED_BASE; derive_geometry sized the
    // window for the tallest shard.
    record(Allocation{TensorId{g_.scratch_tensor_base + i}, tiles[i - first], INTERLEAVED_BASE, bytes, start,
                      accumulator_end, AllocationKind::Home{}});
  }
  // The steps must append exactly phases_per_inner phases per inner block, since accumulator_end
  // and the phase total were computed from that count.
  for (std::size_t k = 0; k < g_.inner_grid; ++k) {
    if (auto exchanged = plan_inner_exchange(tiles, first, k); !exchanged) return exchanged;
    if (g_.expands_weights) plan_widening(tiles, wave, first, k);
    plan_multiply(tiles, wave, first, k);
  }
  return plan_evacuation(tiles, wave, first);
}

std::expected<void, CompileError> GemmPlanner::plan_inner_exchange(std::span<const std::uint16_t> tiles,
                                                                   std::size_t first, std::size_t k) {
  // Index of the exchange phase appended at the end of this call.
  const std::size_t phase = phase_count();
  // With widened weights the GEMM phase reading the left copy comes two phases after the exchange.
  const std::size_t left_staging_end = phase + (g_.expands_weights ? 2 : 1);
  std::vector<Transfer> transfers;
  transfers.reserve(2 * tiles.size());
  for (std::size_t position = 0; position < tiles.size(); ++position) {
    const std::uint16_t tile = tiles[position];
    const BlockPlacement& block = plan_.output[first + position];
    // The output block at each position needs left block (its row shard, k) and right block (k,
    // its column block); a copy is sent only when that block's home is another tile.
    const BlockPlacement& left = plan_.left[block.block_row * g_.inner_grid + k];
    const BlockPlacement& right = plan_.right[k * g_.column_grid + block.block_column];
    if (left.tile != tile) {
      const std::uint32_t bytes = std::uint32_t{left.rows} * left.columns * g_.element_bytes;
      // Only candidate row blocks bound left blocks by one transfer; a larger one that has to
      // move could not be sent.
      if (bytes > GEMM_TRANSFER_LIMIT_BYTES) {
        return graph_error(fill("{}-byte GEMM blocks exceed one exchange transfer", bytes));
      }
      transfers.push_back(Transfer{left.tile, tile, left.tensor, bytes});
      // The left copy is staged on the computing tile in the left slot as exchange staging of this
      // phase; every inner block reuses the same slot.
      record(Allocation{left.tensor, tile, g_.left_exchange_address, bytes, phase, left_staging_end,
                        AllocationKind::ExchangeStaging{phase}});
    }
    if (right.tile != tile) {
      // The right copy is staged after the tallest left block; it must not run past the window.
      if (g_.right_exchange_address + g_.right_bytes > EXCHANGE_WINDOW_LIMIT) return memory_error(OPERANDS_DO_NOT_FIT);
      transfers.push_back(Transfer{right.tile, tile, right.tensor, g_.right_bytes});
      // Ends at phase + 1, the next phase: the widening that reads this copy, or the multiply when
      // weights are not widened.
      record(Allocation{right.tensor, tile, g_.right_exchange_address, g_.right_bytes, phase, phase + 1,
                        AllocationKind::ExchangeStaging{phase}});
    }
  }
  // Appended even with no transfers, e.g. with one tile, so the wave's phase count matches the
  // total in plan_waves.
  append_exchange(std::move(transfers));
  return {};
}

void GemmPlanner::plan_widening(std::span<const std::uint16_t> tiles, std::size_t wave, std::size_t first,
                                std::size_t k) {
  const std::size_t phase = phase_count();
  // The weight scale is passed as one byte in each widening command's arguments.
  const auto scale = static_cast<std::uint8_t>(config_.data_type.weight_scale());
  // One key for the phase, built once: every command of it runs the same variant.
  SpecializationKey widening{"expand_f8_f143_to_f16", {}, WORKER_COUNT, "weight-expansion", 4};
  // The shape is filled only with profile metadata, so without it every widening key holds the
  // same values.
  if (config_.retain_profile_metadata) widening.shape = {config_.inner_block_dimension, config_.block_dimension};
  const SharedValue<SpecializationKey> key(std::move(widening));
  std::vector<KernelCommand> commands;
  commands.reserve(tiles.size());
  for (std::size_t position = 0; position < tiles.size(); ++position) {
    const std::uint16_t tile = tiles[position];
    const std::size_t output_index = first + position;
    const BlockPlacement& right = plan_.right[k * g_.column_grid + plan_.output[output_index].block_column];
    const TensorId widened{g_.expanded_right_tensor_base + output_index};
    // Every inner block of the wave widens into the same tensor, which lowering resolves to its
    // first home allocation: one allocation holds it from the first widening through the GEMM
    // phase right after the last one.
    if (k == 0) {
      // e.g. with 3 inner blocks and widening, k = 0 widens at phase p and the multiplies run at p
      // + 1, p + 4 and p + 7, so last_multiply is p + 7 and the allocation ends at p + 8.
      const std::size_t last_multiply = phase + g_.phases_per_inner * (g_.inner_grid - 1) + 1;
      record(Allocation{widened, tile, g_.expanded_right_address, g_.expanded_right_bytes, phase, last_multiply + 1,
                        AllocationKind::Home{}});
    }
    // Arguments are the block's element count and the scale; the right tensor is named as both
    // inputs.
    KernelCommand command{tile, widened, {right.tensor, right.tensor}, {g_.right_elements, scale}, key, {}};
    if (config_.retain_profile_metadata) {
      command.metadata = KernelMetadata{{"label", "expand FP8 weights to FP16"},
                                        {"wave", std::to_string(wave)},
                                        {"inner_block", std::to_string(k)},
                                        {"bytes", std::to_string(g_.expanded_right_bytes)}};
    }
    commands.push_back(std::move(command));
  }
  plan_.schedule.phases.push_back(Phase::Compute{OpId{phase}, std::move(commands)});
}

void GemmPlanner::plan_multiply(std::span<const std::uint16_t> tiles, std::size_t wave, std::size_t first,
                                std::size_t k) {
  const std::size_t phase = phase_count();
  std::vector<KernelCommand> commands;
  commands.reserve(tiles.size());
  for (std::size_t position = 0; position < tiles.size(); ++position) {
    const std::size_t output_index = first + position;
    const BlockPlacement& block = plan_.output[output_index];
    // Left input is the row shard's block for inner block k; the right input is this position's
    // widened tensor, or the original right block when weights are not widened.
    const TensorId left = plan_.left[block.block_row * g_.inner_grid + k].tensor;
    const TensorId right = g_.expands_weights ? TensorId{g_.expanded_right_tensor_base + output_index}
                                              : plan_.right[k * g_.column_grid + block.block_column].tensor;
    // Each multiply writes its position's accumulator; k == 0 picks the first-inner-block variant
    // of the key.
    KernelCommand command{tiles[position],
                          TensorId{g_.scratch_tensor_base + output_index},
                          {left, right},
                          {},
                          multiply_key(k == 0, block.rows),
                          {}};
    if (config_.retain_profile_metadata) {
      command.metadata = KernelMetadata{
          {"label", fill("GEMM block ({}, {}) inner block {}", block.block_row, block.block_column, k)},
          {"wave", std::to_string(wave)},
          {"output_block_row", std::to_string(block.block_row)},
          {"output_block_column", std::to_string(block.block_column)},
          {"inner_block", std::to_string(k)},
          {"row_start", std::to_string(block.row_start)},
          {"rows", std::to_string(block.rows)},
          {"output_bytes", std::to_string(std::uint32_t{block.rows} * config_.block_dimension * g_.element_bytes)},
          {"block_dimension", std::to_string(config_.block_dimension)},
          {"inner_block_dimension", std::to_string(config_.inner_block_dimension)}};
    }
    commands.push_back(std::move(command));
  }
  plan_.schedule.phases.push_back(Phase::Compute{OpId{phase}, std::move(commands)});
}

std::expected<void, CompileError> GemmPlanner::plan_evacuation(std::span<const std::uint16_t> tiles, std::size_t wave,
                                                               std::size_t first) {
  const std::size_t phase = phase_count();
  // Bytes per output row; chunk offsets and sizes are whole rows.
  const std::uint32_t row_bytes = config_.block_dimension * g_.element_bytes;
  std::vector<Transfer> transfers;
  std::vector<EvacuatedChunk> chunks;
  transfers.reserve(2 * tiles.size());
  chunks.reserve(2 * tiles.size());
  for (std::size_t position = 0; position < tiles.size(); ++position) {
    const std::uint16_t tile = tiles[position];
    const std::size_t output_index = first + position;
    const BlockPlacement& block = plan_.output[output_index];
    // The accumulator window bounds a block by 32 KiB and a chunk takes at least half of it, so
    // a block has at most two chunks and chunk ids never collide.
    std::uint32_t offset_rows = 0;
    // Splits a block into chunks of at most max_transfer_rows_ rows; e.g. with a 100-row limit and
    // 128-byte rows, a 150-row block gives chunk 0 of 100 rows at offset 0 and chunk 1 of 50 rows
    // at offset 12800.
    for (std::size_t j = 0; offset_rows < block.rows; ++j) {
      const std::uint32_t rows = std::min<std::uint32_t>(block.rows - offset_rows, max_transfer_rows_);
      const std::uint32_t offset = offset_rows * row_bytes;
      const std::uint32_t bytes = rows * row_bytes;
      const auto home_address = checked_add(block.address, offset);
      if (!home_address) return memory_error("GEMM data address overflow");
      // Chunk j of output block i is evacuation_tensor_base + 2i + j.
      const TensorId chunk{g_.evacuation_tensor_base + 2 * output_index + j};
      // The two views alias storage of the accumulator and of the output block: they give the
      // chunk a location on the computing tile and on the home tile.
      // The source view is read by this exchange phase, so it is live in it.
      record(Allocation{chunk, tile, INTERLEAVED_BASE + offset, bytes, phase, phase + 1, AllocationKind::Home{}});
      // On the home tile the chunk arrives at the same offset in the exchange window, staged for
      // this phase.
      record(Allocation{chunk, block.tile, EXCHANGE_WINDOW_BASE + offset, bytes, phase, phase + 1,
                        AllocationKind::ExchangeStaging{phase}});
      // From the copy phase on, the chunk's home view is its rows inside the output block's
      // resident allocation.
      record(Allocation{chunk, block.tile, *home_address, bytes, phase + 1, LIVE_TO_END, AllocationKind::Home{}});
      transfers.push_back(Transfer{tile, block.tile, chunk, bytes});
      chunks.push_back(EvacuatedChunk{output_index, chunk, offset_rows, rows, bytes});
      offset_rows += rows;
    }
  }
  append_exchange(std::move(transfers));

  // Without profile metadata every copy of the phase runs one variant: its key is built once.
  const SharedValue<SpecializationKey> copy_key(SpecializationKey{"copy_u64", {}, WORKER_COUNT, "gemm-output", 8});
  std::vector<KernelCommand> commands;
  commands.reserve(chunks.size());
  for (const EvacuatedChunk& chunk : chunks) {
    const BlockPlacement& block = plan_.output[chunk.output_index];
    // A row is at least 64 bytes (64 columns), so every chunk is a whole number of 8-byte words.
    const std::uint32_t words = chunk.bytes / 8;
    const auto copy_shape = checked_narrow<std::size_t>(words);
    if (!copy_shape) return graph_error("GEMM output copy size overflow");
    const std::uint32_t row_end = chunk.row_offset + chunk.rows;
    SharedValue<SpecializationKey> key = copy_key;
    if (config_.retain_profile_metadata) {
      key = SpecializationKey{"copy_u64",
                              {*copy_shape},
                              WORKER_COUNT,
                              fill("output-wave-{}-rows-{}..{}", wave, chunk.row_offset, row_end),
                              8};
    }
    // The copy runs on the home tile with the chunk as input and output; its arguments are the
    // word count and its quotient and remainder by six, e.g. 1600 words give 266 and 4.
    KernelCommand command{block.tile,     chunk.chunk, {chunk.chunk, chunk.chunk}, {words, words / 6, words % 6},
                          std::move(key), {}};
    if (config_.retain_profile_metadata) {
      command.metadata = KernelMetadata{{"label", fill("store GEMM block ({}, {}) rows {}..{}", block.block_row,
                                                       block.block_column, chunk.row_offset, row_end)},
                                        {"wave", std::to_string(wave)},
                                        {"output_block_row", std::to_string(block.block_row)},
                                        {"output_block_column", std::to_string(block.block_column)},
                                        {"row_start", std::to_string(block.row_start + chunk.row_offset)},
                                        {"rows", std::to_string(chunk.rows)},
                                        {"bytes", std::to_string(chunk.bytes)}};
    }
    commands.push_back(std::move(command));
  }
  // The copy phase takes index phase + 1, right after the exchange appended above.
  plan_.schedule.phases.push_back(Phase::Compute{OpId{phase + 1}, std::move(commands)});
  return {};
}

std::expected<BlockedGemmPlan, CompileError> plan_blocked_gemm_untraced(BlockedGemmConfig config) {
  if (!configuration_is_valid(config)) {
    return graph_error(fill("blocked GEMM requires a supported column block and inner blocks divisible by {}",
                            inner_micro_dimension(config.data_type)));
  }
  // The geometry divides by both.
  if (config.row_block_dimension == 0) return graph_error("blocked GEMM requires a non-zero row block");
  if (config.tile_count == 0) return graph_error("blocked GEMM requires a non-zero tile count");
  VEK_RETURN_IF_ERROR(check_planner_tile_count("blocked GEMM", config.tile_count));
  // The data window must be addressable before any address in it is derived.
  if (auto window = check_addressable_window("GEMM data window", {config.data_base, config.data_limit}); !window) {
    return std::unexpected(window.error());
  }
  VEK_ASSIGN_OR_RETURN(const auto geometry, derive_geometry(config));

  // Each step needs the one before: the extent check reads the final cursors, and the waves read
  // the placed blocks.
  GemmPlanner planner(config, geometry);
  VEK_RETURN_IF_ERROR(planner.place_resident_blocks());
  VEK_RETURN_IF_ERROR(planner.check_resident_extent());
  VEK_RETURN_IF_ERROR(planner.plan_waves());
  return planner.take();
}

}  // namespace

// Progress is reported as done only when planning succeeds.
std::expected<BlockedGemmPlan, CompileError> plan_blocked_gemm(BlockedGemmConfig config) {
  progress::planning("plan_blocked_gemm", config.tile_count);
  auto plan = plan_blocked_gemm_untraced(config);
  if (plan) progress::done("plan_blocked_gemm", plan->schedule);
  return plan;
}

BlockedGemmConfig BlockedGemmConfig::k318_default() {
  BlockedGemmConfig config{.rows = 1024,
                           .inner_dimension = 1024,
                           .columns = 1024,
                           .block_dimension = 64,
                           .inner_block_dimension = 32,
                           .row_block_dimension = 0,
                           .tile_count = target::K318_TILE_COUNT,
                           .data_base = K318_DEFAULT_DATA_BASE,
                           .data_limit = VEK21_DATA_LIMIT_MAX,
                           .data_type = GemmDataType::F16{}};
  // When no row block is found, 0 is stored and plan_blocked_gemm rejects the configuration with
  // its non-zero row block error.
  config.row_block_dimension = choose_gemm_row_block_for(config.rows, config.inner_block_dimension, config.columns,
                                                         config.block_dimension, config.tile_count, config.data_type)
                                   .value_or(0);
  return config;
}

// The data window is printed in hex as the half-open range [data_base, data_limit).
std::ostream& operator<<(std::ostream& out, const BlockedGemmConfig& config) {
  return out << "BlockedGemmConfig { rows: " << config.rows << ", inner_dimension: " << config.inner_dimension
             << ", columns: " << config.columns << ", block_dimension: " << config.block_dimension
             << ", inner_block_dimension: " << config.inner_block_dimension
             << ", row_block_dimension: " << config.row_block_dimension << ", tile_count: " << config.tile_count
             << ", data: [0x" << Hex{config.data_base} << ", 0x" << Hex{config.data_limit}
             << "), data_type: " << config.data_type
             << ", retain_profile_metadata: " << (config.retain_profile_metadata ? "true" : "false") << " }";
}

std::ostream& operator<<(std::ostream& out, const BlockPlacement& placement) {
  return out << "BlockPlacement { tensor: " << placement.tensor.value << ", tile: " << placement.tile << ", address: 0x"
             << Hex{placement.address} << ", block: (" << placement.block_row << ", " << placement.block_column
             << "), rows: " << placement.row_start << "+" << placement.rows << ", columns: " << placement.column_start
             << "+" << placement.columns << " }";
}

std::ostream& operator<<(std::ostream& out, const BlockedGemmPlan& plan) {
  return out << "BlockedGemmPlan { left: " << Bracketed{plan.left} << ",\n  right: " << Bracketed{plan.right}
             << ",\n  output: " << Bracketed{plan.output} << ",\n  schedule: " << plan.schedule << " }";
}

}  // namespace vek::compiler
