// The --data-type flag shared by the subcommands that plan GEMMs.
#pragma once

#include <array>
#include <string_view>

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

}  // namespace vek::driver
