// What assembling a model shares between stacking its layers (encoder_stack.cpp) and planning
// one layer (encoder_layer.cpp): the model so far, the memory policy, the step being planned and
// the record of every step. A layer is planned once; the stack then repeats it or plans the next
// one afresh. Private to the model library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <sstream>
#include <string>

#include "vek/compiler.hpp"
#include "vek/model/encoder.hpp"

namespace vek::model::detail {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t BLOCK_COLUMNS = 64;

// Steps of one layer in `Encoder::steps`: attention norm to feed-forward residual.
constexpr std::size_t LAYER_STEPS = 13;

// The parts written one after another, numbers in decimal.
template <typename... Parts>
std::string text(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

inline std::string hex(std::uint32_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

inline std::uint16_t shard_count(const ModelConfig& config) {
  return static_cast<std::uint16_t>((std::uint32_t{config.sequence} + config.row_block - 1) / config.row_block);
}

// The model while it is assembled, one step at a time. Each `finish` records where the step left
// the schedule (and checks it, with `check_each_step`), so the first fault is reported with its
// step.
struct Assembly {
  explicit Assembly(const ModelConfig& configuration);

  compiler::Schedule& schedule() { return encoder.schedule; }

  // Starts timing `step`, the one a failure from here on is reported with.
  void begin(EncoderStepKind step);
  // Records where the current step left the schedule; fails with the checker's verdict when the
  // configuration asks for a check after every step.
  [[nodiscard]] std::expected<void, compiler::CompileError> finish();

  const ModelConfig& config;
  compiler::MemoryPolicy memory;  // the configuration's one window, for resident and transient data
  Encoder encoder;
  std::size_t layer = 0;  // 1-based, the layer being assembled; 0 for the input
  EncoderStepKind current = EncoderStepKind::Input;
  Clock::time_point step_start = Clock::now();
};

// Plans one more layer on the residual stream: appends its `EncoderLayer` (with the phases and
// allocations it adds) and its `LAYER_STEPS` steps to `assembly.encoder`. Fails with the first
// planner's error, or with the checker's verdict on a step (with `check_each_step`); the failing
// step is then `assembly.current`.
[[nodiscard]] std::expected<void, compiler::CompileError> plan_layer(Assembly& assembly);

}  // namespace vek::model::detail
