// The catalogue of kernels: every operation name a planner of this library writes into a kernel
// command, and exactly the names the simulator runs.
//
// A kernel is selected by its operation name (`SpecializationKey::operation`). Planners compose
// names from their configuration ("gemm_f16_init_small_rows"), so the list is the one place that
// says which names exist: the simulator's dispatch table must equal it (a compile-time check), and
// a test plans every workload and finds each command's operation here.
//
//   if (!vek::compiler::is_catalogued_kernel(command.specialization->operation)) ...
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace vek::compiler {

// Sorted, without repeats.
inline constexpr std::array<std::string_view, 45> KERNEL_OPERATIONS{
    "add",
    "add_bias_f16_c16",
    "add_f16",
    "attention_f32_to_f16",
    "attention_merge_large_query_final_block_f16",
    "attention_merge_large_query_initial_block_f16",
    "attention_merge_large_query_middle_block_f16",
    "attention_merge_large_query_single_block_f16",
    "attention_merge_small_query_final_block_f16",
    "attention_merge_small_query_initial_block_f16",
    "attention_merge_small_query_middle_block_f16",
    "attention_merge_small_query_single_block_f16",
    "attention_pack_key_f16",
    "attention_pack_query_f16",
    "attention_pack_value_f16",
    "attention_pv_init_large_rows",
    "attention_pv_init_small_rows",
    "attention_qk_init_large_rows",
    "attention_qk_init_small_rows",
    "attention_softmax_large_query_large_key_f16",
    "attention_softmax_large_query_small_key_f16",
    "attention_softmax_small_query_large_key_f16",
    "attention_softmax_small_query_small_key_f16",
    "attention_unpack_head_f16",
    "copy_f16_c16_to_a16_band",
    "copy_u64",
    "expand_f8_f143_to_f16",
    "gelu",
    "gelu_c16_to_a8",
    "gelu_f16_c16_to_a16",
    "gemm_f16_accumulate_large_rows",
    "gemm_f16_accumulate_small_rows",
    "gemm_f16_init_large_rows",
    "gemm_f16_init_small_rows",
    "gemm_f32_accumulate_large_rows",
    "gemm_f32_accumulate_small_rows",
    "gemm_f32_init_large_rows",
    "gemm_f32_init_small_rows",
    "layer_norm",
    "layer_norm_affine_f16",
    "matmul",
    "mul",
    "reshape",
    "softmax",
    "transpose",
};

static_assert(std::ranges::is_sorted(KERNEL_OPERATIONS) &&
              std::ranges::adjacent_find(KERNEL_OPERATIONS) == KERNEL_OPERATIONS.end());

// True exactly when `operation` is in `KERNEL_OPERATIONS`.
[[nodiscard]] constexpr bool is_catalogued_kernel(std::string_view operation) noexcept {
  return std::ranges::binary_search(KERNEL_OPERATIONS, operation);
}

}  // namespace vek::compiler
