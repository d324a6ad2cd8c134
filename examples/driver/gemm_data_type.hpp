// The flags shared by the subcommands that plan GEMMs: --data-type and the blocking.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "arguments.hpp"

#include "vek/compiler/gemm_types.hpp"

namespace vek::driver {

// Accepted values of --data-type: FP32, FP16, and FP16 with 8-bit float weights (scale 0).
inline constexpr std::array<std::string_view, 3> GEMM_DATA_TYPES = {"f32", "f16", "f16-f8"};

// The element formats one of `GEMM_DATA_TYPES` names.
[[nodiscard]] inline compiler::GemmDataType gemm_data_type_named(std::string_view name) {
  if (name == "f32") return compiler::GemmDataType::F32{};
  if (name == "f16-f8") return compiler::GemmDataType::F16F8Weights{};
  return compiler::GemmDataType::F16{};
}

// The blocking flags, in a "blocking" group whose help names the sizes the GEMM kernels support.
inline void add_gemm_blocking_flags(CommandLine& line, std::uint16_t& block, std::uint16_t& inner_block,
                                    std::uint16_t& row_block) {
  line.group("blocking")
      .number("block", &block, "width of a weight and of an output block: 64 or 128 (f32: 64 only)", "columns")
      .number("inner-block", &inner_block, "depth of one inner block: a non-zero multiple of 16 (f32: of 8)", "columns")
      .number("row-block", &row_block,
              "largest row-shard height, at least 12 rows in every shard; 0 picks the recommended one", "rows");
}

}  // namespace vek::driver
