// Putting host data into a schedule's tensors and reading it back, for each arrangement the
// planners use, so that a caller writes "put this matrix into these blocks" in one call.
//
// - Blocks (`BlockPlacement`): the GEMM's left (A16 bands and blocks), right (weights, also FP8)
//   and output (C16) blocks, the GeLU transition's and the bias's blocks. A block holds the
//   sub-matrix [row_start, row_start + rows) × [column_start, column_start + columns), row-major.
// - Row shards (`RowShardPlacement`): a band of whole rows [row_start, row_start + rows) in the
//   A16 arrangement: the columns cut into panels of 16, panel p at address + p × rows × 32 bytes,
//   row-major inside a panel (a last partial panel is padded to 16 columns).
//
// Loads record the host as the writer of the bytes, for the tensor each placement names.
//
//   vek::sim::Matrix weights = ...;                      // inner × columns
//   if (auto loaded = vek::sim::load_blocks(machine, plan.right, weights, ElementFormat::F16); !loaded) ...
//   auto product = vek::sim::read_blocks(machine, plan.output, rows, columns, ElementFormat::F16);
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "vek/compiler/attention.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/graph.hpp"
#include "vek/compiler/rowwise.hpp"
#include "vek/sim/error.hpp"
#include "vek/sim/machine.hpp"
#include "vek/sim/numeric.hpp"

namespace vek::sim {

// A host matrix, row-major.
struct Matrix {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<float> values;  // rows × columns

  [[nodiscard]] float at(std::size_t row, std::size_t column) const { return values[row * columns + column]; }
  friend bool operator==(const Matrix&, const Matrix&) = default;
};

// How a block keeps its elements: row-major (C16 accumulators and outputs, weights) or in panels
// (A16 and A8 left-operand blocks: the GEMM's left blocks, the GeLU transition's output; see
// numeric.hpp).
enum class Arrangement { RowMajor, Panels };

// Stores each block's part of `matrix` in `format` at the block's address. Fails, possibly after
// storing earlier blocks, when a block reaches outside the matrix or its tile's SRAM.
[[nodiscard]] std::expected<void, SimError> load_blocks(Machine& machine,
                                                        std::span<const compiler::BlockPlacement> blocks,
                                                        const Matrix& matrix, ElementFormat format,
                                                        Arrangement arrangement = Arrangement::RowMajor);

// The rows × columns matrix the blocks hold in `format`; elements no block covers are zero. Fails,
// before allocating the matrix, when it reaches beyond the rows and columns the blocks cover ("a
// {} × {} matrix reaches beyond the {} × {} its placements hold"); fails when a block reaches
// outside the matrix or its tile's SRAM.
[[nodiscard]] std::expected<Matrix, SimError> read_blocks(const Machine& machine,
                                                          std::span<const compiler::BlockPlacement> blocks,
                                                          std::size_t rows, std::size_t columns, ElementFormat format,
                                                          Arrangement arrangement = Arrangement::RowMajor);

// As `load_blocks` and `read_blocks` (with their failures), for bands of whole rows.
[[nodiscard]] std::expected<void, SimError> load_row_shards(Machine& machine,
                                                            std::span<const compiler::RowShardPlacement> shards,
                                                            const Matrix& matrix, ElementFormat format);
[[nodiscard]] std::expected<Matrix, SimError> read_row_shards(const Machine& machine,
                                                              std::span<const compiler::RowShardPlacement> shards,
                                                              std::size_t rows, std::size_t columns,
                                                              ElementFormat format);

// A flash-attention plan's inputs: for every task its query rows and head columns of `query`
// ((batch × query rows) × hidden, row-major, batch after batch), zero-padded to the padded head
// dimension, and for every key/value block its rows and head columns of `key` and `value`
// ((batch × sequence) × hidden), zero-padded to the block's storage rows. Fails when a matrix is
// too small for the plan or a store leaves a tile's SRAM.
[[nodiscard]] std::expected<void, SimError> load_attention_inputs(Machine& machine,
                                                                  const compiler::FlashAttentionPlan& plan,
                                                                  const Matrix& query, const Matrix& key,
                                                                  const Matrix& value);

// The plan's output, (batch × query rows) × hidden, gathered from every task's FP16 output rows.
// Fails when `rows` × `hidden` reaches beyond what the tasks hold, or is too small for them.
[[nodiscard]] std::expected<Matrix, SimError> read_attention_output(const Machine& machine,
                                                                    const compiler::FlashAttentionPlan& plan,
                                                                    std::size_t rows, std::size_t hidden);

// A graph tensor of a schedule from `compile`: `values` (row-major, F32) stored on every tile of
// the tensor's layout, each tile's shard at the tensor's home allocation there. Shard i holds the
// run `vek::compiler::shard_run` gives: ⌈elements / tiles⌉ elements in storage order, column by
// column for a weight laid out by `Columns` and row by row otherwise. Fails when the tensor has no
// layout, `values` is not its size, or a tile lacks the home allocation.
[[nodiscard]] std::expected<void, SimError> load_graph_tensor(Machine& machine, const compiler::Graph& graph,
                                                              const compiler::Schedule& schedule,
                                                              compiler::TensorId tensor, std::span<const float> values);

// The values of a graph tensor gathered from its layout's tiles, as `load_graph_tensor` stores
// them. Fails as it does.
[[nodiscard]] std::expected<std::vector<float>, SimError> read_graph_tensor(const Machine& machine,
                                                                            const compiler::Graph& graph,
                                                                            const compiler::Schedule& schedule,
                                                                            compiler::TensorId tensor);

// The values `format` holds, encoded little-endian, and back.
[[nodiscard]] std::vector<std::byte> encode(std::span<const float> values, ElementFormat format);
[[nodiscard]] std::vector<float> decode(std::span<const std::byte> bytes, ElementFormat format);

}  // namespace vek::sim
