// The host reference kernels: what every kernel operation a schedule can name computes.
//
// Each kernel reads its inputs at the resolved input addresses and writes its output at the
// resolved output address. Operands are row-major without padding. Where the hardware leaves
// arithmetic open the kernels do what such a tile does:
//
// - FP16 operands are widened to FP32, every product and sum is formed in FP32, and the result is
//   rounded to FP16 (nearest, ties to even) once, when it is stored.
// - GEMM ("gemm_{f16,f32}_{init,accumulate}_{small,large}_rows"): inputs [left, right], output the
//   accumulator; left is a rows × inner A16 block (A8 for FP32: panels, see numeric.hpp), right a
//   row-major inner × columns block, the accumulator a row-major (C16) rows × columns block, all
//   in the kernel's format. The dimensions come from the shape [rows, inner, columns] when the
//   command carries one, else from the operand sizes. The inner sum runs in FP32 in ascending
//   inner order; *init* stores it, *accumulate* adds the stored accumulator to it in FP32 first. So
//   an FP16 GEMM rounds its accumulator to FP16 once per inner block.
// - "expand_f8_f143_to_f16": arguments [count, scale]; widens `count` 8-bit floats (see
//   numeric.hpp) to FP16, each multiplied by 2^scale, the scale read as a signed byte.
// - "copy_u64": arguments [words, ...]; copies 8 × words bytes.
// - "add_bias_f16_c16": inputs [block, bias], output the block; adds the bias row (one value per
//   column) to every row of the rows × 64 block, in place.
// - "add_f16": inputs [destination, source], output the destination; adds the source band to the
//   destination band element by element, in place (arguments [words, ...]: 2 × words values).
// - "layer_norm_affine_f16": inputs [shard, scale row], arguments [rows, columns, ε in units of
//   2^-30]; the shift row lies directly after the scale row; the shard and the result are A16 row
//   shards (16-column panels, see layouts.hpp). Per row: mean, then the mean square deviation (two
//   passes, FP32), then (x − mean) / sqrt(variance + ε) × scale + shift.
// - Flash attention (see attention_kernels.cpp for the storage of each operand):
//   "attention_qk_init_*_rows" S = Q·Kᵀ over the padded head dimension; the commands carry no
//   head dimension to this kernel, so the query is taken as already scaled by 1/√d (fold the scale
//   into the query projection); "attention_softmax_*_f16" per row m = max over the block's key
//   rows, weights exp(s − m) rounded to FP16, l = their FP32 sum, keeping m and l beside the
//   weights; "attention_pv_init_*_rows" weights·V; "attention_merge_*_block_f16" the running
//   FP32 output and (m, l) of each row: an *initial* or *single* block starts them, any other
//   rescales both by exp(m_old − m_new) and adds the block's by exp(m_block − m_new);
//   "attention_f32_to_f16" divides the running output by l; "attention_pack_{query,key,value}_f16"
//   cut a head's columns out of an A16 slice into zero-padded storage;
//   "attention_unpack_head_f16" writes a head's output rows into its columns of an A16 row shard.
// - "copy_f16_c16_to_a16_band": inputs [block, block], output a view of a whole A16 row shard,
//   arguments [rows, rows / 6, rows % 6, first column]; copies the row-major rows × 64 C16 block
//   into the shard's columns [first column, first column + 64) (four of its 16-column panels).
// - "gelu_f16_c16_to_a16": inputs [block, block]; GeLU (the tanh form of the reference encoder)
//   of every value of the row-major rows × 64 C16 block, into an A16 block (panels). The FP32
//   MLP's "gelu_c16_to_a8" does the same on FP32 blocks, into an A8 block.
//
// - The graph path's operations ("matmul", "add", "mul", "gelu", "reshape", "transpose",
//   "layer_norm", "softmax"), in the reference encoder's FP32 arithmetic (sums in FP32 in index
//   order, layer norm without scale and shift, softmax with the maximum subtracted). Each command
//   computes the slice of its tile's shard of the result that its arguments name
//   (`vek::compiler::GraphCommandArguments`; see `load_graph_tensor` for what a shard holds) from
//   the runs of operand elements its inputs hold, the tile's own shards and the pieces the exchange
//   brought; a matmul round after the first adds to the sums its output holds. An element the
//   command needs and no input holds is an error of the run. They need the graph
//   (`simulate_graph`).
//
// Every other operation name is an error of the run, never a silent skip.
#pragma once

#include <span>
#include <string_view>

namespace vek::sim {

// The operation names that have a reference kernel, sorted.
[[nodiscard]] std::span<const std::string_view> kernel_operations() noexcept;

}  // namespace vek::sim
