// The rules the library applies to each configuration field, checked by the driver before it calls
// the library, so that a refusal names the flag, its value and the rule:
//
//   vek-driver gemm: --columns 100 is not a multiple of --block 64
//
// The library answers a bad configuration with one fixed text that covers several fields ("blocked
// GEMM requires a supported column block and inner blocks divisible by 16"); callers match on those
// texts, so they stay as they are, and the driver gives the cause instead. Each workload's rules
// are one table, in about the order the library applies them. A rule only ever refuses what the
// library refuses too: where the driver knows no rule, the library's own error reaches the user.
// A broken rule is a rejected configuration, like a library error: the driver exits with 1 for
// it, and keeps 2 for a command line it cannot read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vek/compiler.hpp"
#include "vek/model.hpp"

namespace vek::driver {

// One rule over the fields: whether it holds, and what to tell the user when it does not.
struct FieldRule {
  bool holds = true;
  std::string message;
};

// The message of the first rule that does not hold, or nothing when all hold.
[[nodiscard]] std::optional<std::string> first_broken_rule(std::span<const FieldRule> rules);

// The flags the rules below name are those of the subcommand of the same name. `data_type` is the
// --data-type word and `epsilon` the --epsilon text as given; the configurations hold the values
// the subcommand passes to the library. The GEMM and MLP rules take a row block of 0 as "to be
// recommended" and check no row-block rule then.
[[nodiscard]] std::optional<std::string> gemm_rule_broken(const compiler::BlockedGemmConfig& config,
                                                          std::string_view data_type);
[[nodiscard]] std::optional<std::string> mlp_rule_broken(const compiler::BlockedMlpConfig& config,
                                                         std::string_view data_type);
[[nodiscard]] std::optional<std::string> layernorm_rule_broken(const compiler::AffineLayerNormConfig& config,
                                                               std::string_view epsilon);
[[nodiscard]] std::optional<std::string> attention_rule_broken(const compiler::FlashAttentionConfig& config);
[[nodiscard]] std::optional<std::string> encoder_rule_broken(const compiler::EncoderConfig& config,
                                                             const compiler::CompilerOptions& options);
// The rules of `layer` and `model`, which both plan encoder layers.
[[nodiscard]] std::optional<std::string> layer_rule_broken(const model::ModelConfig& config, std::string_view epsilon);

}  // namespace vek::driver
