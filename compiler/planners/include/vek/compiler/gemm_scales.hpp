// Per-block scales for the FP8 weights of a GEMM already in a schedule.
//
// A GEMM planned with `GemmDataType::F16F8Weights` widens every FP8 weight block to FP16 with the
// configuration's one scale. `set_f8_weight_block_scales` gives each listed weight block its own
// scale by rewriting the scale argument of every widening command ("expand_f8_f143_to_f16") that
// reads the block, in every phase: a weight block is widened once per wave that needs it, and all
// of those must agree.
//
//   auto plan = plan_blocked_gemm(config);                      // F16F8Weights
//   std::vector<std::int8_t> scales(plan->right.size(), -7);
//   auto done = set_f8_weight_block_scales(plan->schedule, plan->right, scales);
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vek/compiler/error.hpp"
#include "vek/compiler/gemm.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek::compiler {

// Sets the scale of the i-th block of `blocks` (only its tensor is used) to `scales[i]`: the
// second argument of each widening command whose first input is that tensor becomes the scale as
// an unsigned byte (−7 becomes 249), and a command that carries metadata gets "f143_scale" in
// signed decimal. Fails with `Graph` "FP8 weight block and scale counts differ", "FP8 weight
// block tensors are not unique", "FP8 expansion command has no scale argument" (commands already
// rewritten stay rewritten) or "some FP8 weight blocks have no expansion command" (after every
// rewrite is done).
[[nodiscard]] std::expected<void, CompileError> set_f8_weight_block_scales(Schedule& schedule,
                                                                           std::span<const BlockPlacement> blocks,
                                                                           std::span<const std::int8_t> scales);

}  // namespace vek::compiler
