// The small schedule the report tests look at.
#pragma once

#include "vek/compiler/gemm.hpp"

namespace vek::report::testing {

// 128 × 128 × 128 with FP8 weights on 16 tiles: staged operands, widened weights in the
// interleaved region and views of the accumulators and output blocks, over 8 phases.
inline compiler::BlockedGemmConfig small_fp8_gemm(bool metadata) {
  return {.rows = 128,
          .inner_dimension = 128,
          .columns = 128,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = 64,
          .tile_count = 16,
          .data_base = 0xa0000,
          .data_limit = 0xe8000,
          .data_type = compiler::GemmDataType::F16F8Weights{0},
          .retain_profile_metadata = metadata};
}

}  // namespace vek::report::testing
