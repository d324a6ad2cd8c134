// Flash attention: planning multi-head scaled-dot-product attention over many tiles.
//
// `plan_flash_attention` cuts the work into query tasks, one per (batch, head, block of query
// rows) and one per tile, and stores the keys and values of every (batch, head) once, in key
// blocks striped over tiles. The program then walks the key blocks in order: each block is
// brought to every task of its head (an exchange phase) and every task tile runs scores (Q·Kᵀ),
// softmax, weights·V and a merge into a running FP32 accumulator (four compute phases). A final
// compute phase turns every accumulator into the FP16 output rows of its task. The result is a
// self-contained schedule numbered from phase 0; the same configuration always gives an equal
// plan.
//
//   vek::compiler::FlashAttentionConfig config{.batch_size = 1, .sequence_length = 1024,
//                                              .hidden_size = 1152, .attention_heads = 16,
//                                              .tile_count = 1472, .data_base = 0xa0000,
//                                              .data_limit = 0xe8000};
//   auto plan = vek::compiler::plan_flash_attention(config);
//   if (!plan) std::cerr << plan.error() << '\n';
//
// SRAM on every tile: task and key/value data is laid out from `data_base` upwards; each task's
// scores block lies at the start of the interleaved region (0x80000); received key and value
// blocks are staged at the start of the exchange window (0x50000). The data window must stay
// clear of both fixed windows on every tile.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/ids.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

struct FlashAttentionConfig {
  std::uint16_t batch_size = 0;
  std::uint16_t query_sequence_length = 0;  // query rows per (batch, head); 0: `sequence_length`; else >= 6
  std::uint16_t sequence_length = 0;        // key/value rows per (batch, head)
  std::uint16_t hidden_size = 0;            // model width; a multiple of `attention_heads`
  std::uint16_t attention_heads = 0;
  std::uint16_t query_block_rows = 0;  // rows per query task; 0 chooses automatically
  std::uint16_t key_block_rows = 0;    // rows per key/value block; 0 chooses automatically
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;           // first byte of the per-tile data window, 8-byte aligned
  std::uint32_t data_limit = 0;          // end (exclusive) of the window
  bool retain_profile_metadata = false;  // fill each command's descriptive metadata

  // A realistic attention on k318: one sequence of 1024 tokens at width 1152 with 16 heads, block
  // heights left to the planner, all 1472 tiles, data in [0xa0000, 0xe8000).
  [[nodiscard]] static FlashAttentionConfig k318_default();
  friend bool operator==(const FlashAttentionConfig&, const FlashAttentionConfig&) = default;
};

// One query task: a block of query rows of one (batch, head) on its own tile, with its five
// tensors and their SRAM addresses on that tile.
struct AttentionTaskPlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;
  TensorId query;        // FP16 query rows padded to the padded head dimension
  TensorId accumulator;  // FP32 running output plus 8 bytes of running state per row
  TensorId scores;       // FP16 scratch for the scores block and the weights·V block
  TensorId weights;      // FP16 softmax weights of one key block plus 8 bytes per row
  TensorId output;       // FP16 result rows
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;
  friend bool operator==(const AttentionTaskPlacement&, const AttentionTaskPlacement&) = default;
};

// One key/value block of one (batch, head), stored once on its owner tile.
struct AttentionKeyValuePlacement {
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;  // the owner
  TensorId key_tensor;
  TensorId value_tensor;
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  std::uint32_t matrix_size = 0;  // bytes of each of the two matrices, whatever `key_rows` is
  friend bool operator==(const AttentionKeyValuePlacement&, const AttentionKeyValuePlacement&) = default;
};

struct FlashAttentionPlan {
  Schedule schedule;
  std::vector<AttentionTaskPlacement> tasks;           // in creation order: batch, head, query block
  std::vector<AttentionKeyValuePlacement> key_values;  // in creation order: batch, head, key block
  std::uint16_t head_dimension = 0;                    // hidden_size / attention_heads
  std::uint16_t padded_head_dimension = 0;             // head dimension rounded up to 16
  std::uint16_t query_block_rows = 0;                  // the values actually used
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_block_columns = 0;  // key block rows rounded up to 16
  friend bool operator==(const FlashAttentionPlan&, const FlashAttentionPlan&) = default;
};

// A block of rows [start, start + count).
struct RowRange {
  std::uint16_t start = 0;
  std::uint16_t count = 0;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

// Plans flash attention for `config`. Fails, in this order, with `Graph`: "flash attention requires
// non-zero dimensions, integral heads, and aligned memory" (see `validate`); "flash attention tile
// count {} is above the 1472 tiles of k318" (the planner targets k318); `Memory` "attention data
// window [0x{}, 0x{}) reaches past 0xe8000, the end of the tile's SRAM" (see
// `check_addressable_window`); then with `Graph`: "FP16 attention finalization requires an even
// head dimension"; "attention needs at least {} tiles, one for each batch/head"; "attention needs
// {} query tasks but only {} tiles are available; increase query_block_rows"; "one attention key
// row exceeds the exchange limit"; "attention key blocks may contain at most {} rows for head
// dimension {}"; then with `Memory`: "attention SRAM window 0x{}..0x{} overlaps the exchange window
// 0x50000..0x58000"; "attention allocation overflow"; "attention score block for tile {} exceeds
// interleaved SRAM"; "attention data exhausts tile {}: 0x{} exceeds 0x{}"; "attention data of tile
// {} at 0x{}..0x{} overlaps the interleaved SRAM 0x80000..0x88000" (the lowest such tile).
[[nodiscard]] std::expected<FlashAttentionPlan, CompileError> plan_flash_attention(const FlashAttentionConfig& config);

// Succeeds when batch, sequence length, hidden size, heads and tile count are non-zero, the query
// sequence length is 0 or at least 6, the hidden size is a multiple of the heads, and the data
// window is non-empty with an 8-byte aligned base. Otherwise fails with `Graph` "flash attention
// requires non-zero dimensions, integral heads, and aligned memory".
[[nodiscard]] std::expected<void, CompileError> validate(const FlashAttentionConfig& config);

// Block `index` of `total` rows cut into `parts` blocks that differ by at most one row, the longer
// ones first; the blocks cover every row exactly once. An `index` not below `parts` (or `parts`
// 0) gives the empty block at `total`.
[[nodiscard]] RowRange balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index);

// The automatic key block height for `sequence_length` rows and blocks of at most `maximum_rows`:
// over r = 1..maximum_rows, with b = ceil(sequence_length / r) blocks and P = b × (r rounded up
// to 16) stored rows, the r with the smallest P + 16 × b; ties go to the smaller P, then to the
// larger r. Returns 0 when `maximum_rows` or `sequence_length` is 0.
[[nodiscard]] std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows);

// Bytes of one key or value block of `rows` rows: (rows rounded up to 16) × padded dimension × 2.
// Nothing when that does not fit 32 bits.
[[nodiscard]] std::optional<std::uint32_t> key_value_block_bytes(std::uint32_t rows, std::uint32_t padded_dimension);

// storage_rows × padded_dimension × 2, or nothing when that does not fit 32 bits.
[[nodiscard]] std::optional<std::uint32_t> matrix_storage_bytes(std::uint32_t storage_rows,
                                                                std::uint32_t padded_dimension);

// Bytes of a task's scores scratch: query_rows × max(key_block_columns, padded_head_dimension) × 2,
// or nothing when that does not fit 32 bits.
[[nodiscard]] std::optional<std::uint32_t> attention_scratch_bytes(std::uint32_t query_rows,
                                                                   std::uint32_t key_block_columns,
                                                                   std::uint32_t padded_head_dimension);

std::ostream& operator<<(std::ostream& out, const FlashAttentionConfig& config);
std::ostream& operator<<(std::ostream& out, const AttentionTaskPlacement& task);
std::ostream& operator<<(std::ostream& out, const AttentionKeyValuePlacement& block);
std::ostream& operator<<(std::ostream& out, const FlashAttentionPlan& plan);
std::ostream& operator<<(std::ostream& out, const RowRange& range);

}  // namespace vek::compiler
