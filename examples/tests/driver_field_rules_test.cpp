// The driver's field rules: a configuration the library would refuse is refused before the call,
// naming the flag, its value and the rule; and no rule refuses what the library accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "field_rules.hpp"
#include "gemm_data_type.hpp"
#include "vek/compiler.hpp"

namespace vek::driver {
namespace {

using U16s = std::initializer_list<std::uint16_t>;
using CommandFunction = int (*)(std::span<const std::string_view>, std::ostream&, std::ostream&);

// Only the status and stderr are kept, because these tests check nothing on stdout.
struct Outcome {
  int status = -1;
  std::string err;
};

// Runs any of the run_* commands through their shared signature; the vector converts to the span
// the command takes.
Outcome run(CommandFunction command, const std::vector<std::string_view>& arguments) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = command(arguments, out, err);
  return {status, err.str()};
}

// One row per flag case: the command line and the one line the driver prints. A broken rule is a
// rejected configuration, so every row exits with 1 like a library error.
TEST(DriverFieldRules, NameTheFlagItsValueAndTheRule) {
  // Flags a row leaves out keep the command's defaults, and the messages show them: --data-base
  // 0xe8000 alone meets the default --data-limit of 0xe8000.
  struct Case {
    CommandFunction command;
    std::vector<std::string_view> arguments;
    std::string_view message;
  };
  // The shard sizes in the messages are the rows left for the last shard. --row-block 5 over 1024
  // rows leaves 1024 - 5 * 204 = 4, and --row-block 12 over 47 leaves 11. --row-block 13 over 729
  // needs ceil(729 / 13) = 57 shards, which is more than 12 tiles.
  const Case cases[] = {
      {run_gemm, {"--rows", "0"}, "vek-driver gemm: --rows 0: a GEMM needs at least one row\n"},
      {run_gemm, {"--inner", "0"}, "vek-driver gemm: --inner 0: a GEMM needs at least one inner column\n"},
      {run_gemm, {"--columns", "100"}, "vek-driver gemm: --columns 100 is not a multiple of --block 64\n"},
      {run_gemm, {"--inner", "1000"}, "vek-driver gemm: --inner 1000 is not a multiple of --inner-block 32\n"},
      {run_gemm, {"--block", "48"}, "vek-driver gemm: --block 48: f16 GEMMs take column blocks of 64 or 128\n"},
      {run_gemm,
       {"--block", "128", "--data-type", "f32"},
       "vek-driver gemm: --block 128: f32 GEMMs take column blocks of 64 only\n"},
      {run_gemm,
       {"--inner-block", "24"},
       "vek-driver gemm: --inner-block 24: f16 GEMMs need inner blocks that are a non-zero multiple of 16\n"},
      {run_gemm,
       {"--data-base", "0xe8000", "--data-limit", "0xa0000"},
       "vek-driver gemm: --data-base 0xe8000 is not below --data-limit 0xa0000, so the data window is empty\n"},
      {run_gemm,
       {"--data-base", "0xe8000"},
       "vek-driver gemm: --data-base 0xe8000 is not below --data-limit 0xe8000, so the data window is empty\n"},
      {run_gemm, {"--tiles", "0"}, "vek-driver gemm: --tiles 0: a GEMM needs at least one tile\n"},
      {run_gemm, {"--tiles", "2000"}, "vek-driver gemm: --tiles 2000 is above the 1472 tiles of k318\n"},
      {run_gemm,
       {"--data-base", "0x100000", "--data-limit", "0x200000"},
       "vek-driver gemm: --data-limit 0x200000 is above 0xe8000, the end of the tile's SRAM\n"},
      {run_gemm,
       {"--row-block", "5"},
       "vek-driver gemm: --row-block 5 cuts --rows 1024 into shards of 4 rows; a GEMM needs at least 12 rows in every "
       "shard\n"},
      {run_gemm, {"--data-base", "0xa0010"}, "vek-driver gemm: --data-base 0xa0010 is not a multiple of 32\n"},
      {run_mlp, {"--width", "0"}, "vek-driver mlp: --width 0: an MLP needs a width of at least one\n"},
      {run_mlp, {"--layers", "0"}, "vek-driver mlp: --layers 0: an MLP needs at least one layer\n"},
      {run_mlp, {"--batch", "0"}, "vek-driver mlp: --batch 0: an MLP needs at least one row\n"},
      {run_mlp, {"--block", "48"}, "vek-driver mlp: --block 48: f16 GEMMs take column blocks of 64 or 128\n"},
      {run_mlp, {"--width", "2000"}, "vek-driver mlp: --width 2000 is not a multiple of --block 64\n"},
      {run_mlp,
       {"--data-base", "0x40000"},
       "vek-driver mlp: --data-base 0x40000 and --data-limit 0xe8000 make a data window that overlaps the exchange "
       "window [0x50000, 0x58000)\n"},
      {run_mlp,
       {"--batch", "64", "--row-block", "8"},
       "vek-driver mlp: --row-block 8 cuts --batch 64 into shards of 8 rows; its GEMMs need at least 12 rows in every "
       "shard\n"},
      {run_encoder, {"--hidden", "63"}, "vek-driver encoder: --hidden 63 is not a multiple of --heads 4\n"},
      {run_encoder, {"--heads", "5"}, "vek-driver encoder: --hidden 64 is not a multiple of --heads 5\n"},
      {run_encoder, {"--heads", "0"}, "vek-driver encoder: --heads 0: the encoder needs at least one attention head\n"},
      {run_encoder, {"--sequence", "0"}, "vek-driver encoder: --sequence 0: the encoder needs at least one token\n"},
      {run_encoder,
       {"--feed-forward", "0"},
       "vek-driver encoder: --feed-forward 0: the encoder needs a feed-forward width of at least one\n"},
      {run_encoder, {"--tiles", "0"}, "vek-driver encoder: --tiles 0: the encoder needs at least one tile\n"},
      {run_encoder, {"--tiles", "2000"}, "vek-driver encoder: --tiles 2000 is above the 1472 tiles of k318\n"},
      {run_layernorm,
       {"--columns", "100"},
       "vek-driver layernorm: --columns 100: a layer norm needs a non-zero multiple of 16 columns\n"},
      {run_layernorm, {"--rows", "0"}, "vek-driver layernorm: --rows 0: a layer norm needs at least one row\n"},
      {run_layernorm, {"--tiles", "0"}, "vek-driver layernorm: --tiles 0: a layer norm needs at least one tile\n"},
      {run_layernorm,
       {"--row-block", "1"},
       "vek-driver layernorm: --row-block 1 cuts --rows 8192 into 8192 shards, one per tile, but --tiles 1472 has "
       "fewer\n"},
      {run_layernorm,
       {"--data-limit", "0xffffffff"},
       "vek-driver layernorm: --data-limit 0xffffffff is above 0xe8000, the end of the tile's SRAM\n"},
      // Below what a send can address, but past the SRAM: the simulator would find no such bytes.
      {run_layernorm,
       {"--rows", "64", "--columns", "64", "--tiles", "16", "--data-limit", "0x100000"},
       "vek-driver layernorm: --data-limit 0x100000 is above 0xe8000, the end of the tile's SRAM\n"},
      {run_layernorm, {"--data-base", "0xa0004"}, "vek-driver layernorm: --data-base 0xa0004 is not a multiple of 8\n"},
      {run_layernorm,
       {"--data-base", "0x48000", "--data-limit", "0x60000"},
       "vek-driver layernorm: --data-base 0x48000 and --data-limit 0x60000 make a data window that overlaps the "
       "exchange window [0x50000, 0x58000)\n"},
      {run_layernorm,
       {"--epsilon", "1e-12"},
       "vek-driver layernorm: --epsilon 1e-12 is below the smallest the layer norm represents, 2^-31 (about "
       "4.66e-10)\n"},
      {run_layernorm,
       {"--epsilon", "0"},
       "vek-driver layernorm: --epsilon 0: the layer norm needs a positive epsilon\n"},
      {run_layernorm,
       {"--epsilon", "-1e-5"},
       "vek-driver layernorm: --epsilon -1e-5: the layer norm needs a positive epsilon\n"},
      {run_layernorm,
       {"--epsilon", "1e-3"},
       "vek-driver layernorm: --epsilon 1e-3 is not below the largest the layer norm represents, 2^-10 (about "
       "0.000977)\n"},
      {run_attention, {"--hidden", "1000"}, "vek-driver attention: --hidden 1000 is not a multiple of --heads 16\n"},
      {run_attention,
       {"--hidden", "1040"},
       "vek-driver attention: --hidden 1040 over --heads 16 gives heads 65 wide; FP16 attention needs an even head "
       "width\n"},
      {run_attention, {"--heads", "0"}, "vek-driver attention: --heads 0: attention needs at least one head\n"},
      {run_attention,
       {"--query-sequence", "3"},
       "vek-driver attention: --query-sequence 3: attention takes 0 (as many as --sequence) or at least 6 query "
       "rows\n"},
      {run_attention, {"--tiles", "2000"}, "vek-driver attention: --tiles 2000 is above the 1472 tiles of k318\n"},
      {run_attention, {"--data-base", "0xa0004"}, "vek-driver attention: --data-base 0xa0004 is not a multiple of 8\n"},
      {run_layer, {"--hidden", "100"}, "vek-driver layer: --hidden 100: a layer needs a non-zero multiple of 64\n"},
      {run_layer,
       {"--feed-forward", "100"},
       "vek-driver layer: --feed-forward 100: a layer needs a non-zero multiple of 64\n"},
      {run_layer,
       {"--row-block", "0"},
       "vek-driver layer: --row-block 0: a layer needs at least one row in every shard\n"},
      {run_layer,
       {"--tiles", "12"},
       "vek-driver layer: --row-block 13 cuts --sequence 729 into 57 shards, one per tile, but --tiles 12 has fewer\n"},
      {run_layer, {"--heads", "5"}, "vek-driver layer: --hidden 1152 is not a multiple of --heads 5\n"},
      {run_layer,
       {"--epsilon", "1e-12"},
       "vek-driver layer: --epsilon 1e-12 is below the smallest the layer norm represents, 2^-31 (about 4.66e-10)\n"},
      {run_layer,
       {"--data-limit", "0x100100"},
       "vek-driver layer: --data-limit 0x100100 is above 0xe8000, the end of the tile's SRAM\n"},
      // Every step before the up GEMM accepts shards of 11 and 12 rows; the GEMM does not.
      {run_layer,
       {"--sequence", "47", "--hidden", "128", "--heads", "2", "--feed-forward", "256", "--row-block", "12", "--tiles",
        "12"},
       "vek-driver layer: --row-block 12 cuts --sequence 47 into shards of 11 rows; the GEMMs need at "
       "least 12 rows in every shard\n"},
  };
  // Each message is compared exactly, so its prefix and single trailing newline must make up the
  // whole of stderr.
  for (const Case& test : cases) {
    // The trace names the row that failed by its expected message.
    SCOPED_TRACE(test.message);
    const Outcome outcome = run(test.command, test.arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, test.message);
  }
}

// ---- the rules agree with the library ----

// Small grids over every field the GEMM rules read: whenever a rule refuses, the planner does too.
TEST(DriverFieldRules, GemmRulesRefuseOnlyWhatThePlannerRefuses) {
  // A data window given as a base address and an exclusive limit.
  struct Window {
    std::uint32_t base;
    std::uint32_t limit;
  };
  // The four windows are the default one, one whose base is above its limit, one whose base breaks
  // the 32-byte alignment, and one whose limit runs past 0xe8000, the end of SRAM.
  const Window windows[] = {{0xa0000, 0xe8000}, {0xe8000, 0xa0000}, {0xa0010, 0xe8000}, {0xc0000, 0x100020}};
  // Counts the configurations a rule refused, so the test cannot pass if the rules never fire.
  std::size_t refused = 0;
  // The grid holds 2 * 3 * 3 * 2 * 3 * 3 * 2 * 3 * 4 = 7776 configurations; each list mixes
  // accepted values with ones the rules refuse, such as 0 tiles and 1473, one above the 1472 of
  // k318.
  for (std::string_view type : {"f32", "f16"}) {
    for (std::uint16_t rows : U16s{0, 23, 64}) {
      for (std::uint16_t inner : U16s{0, 48, 64}) {
        for (std::uint16_t columns : U16s{64, 100}) {
          for (std::uint16_t block : U16s{48, 64, 128}) {
            for (std::uint16_t inner_block : U16s{0, 8, 16}) {
              for (std::uint16_t row_block : U16s{5, 64}) {
                for (std::uint16_t tiles : U16s{0, 4, 1473}) {
                  for (const Window& window : windows) {
                    const compiler::BlockedGemmConfig config{
                        rows,      inner, columns,     block,        inner_block,
                        row_block, tiles, window.base, window.limit, gemm_data_type_named(type),
                        false};
                    // Only one direction is checked here: a configuration no rule refuses is
                    // skipped, whatever the planner makes of it.
                    if (!gemm_rule_broken(config, type)) continue;
                    ++refused;
                    // The ASSERT stops at the first configuration where the rule refuses and the
                    // planner accepts, and streams that config into the failure message.
                    ASSERT_FALSE(compiler::plan_blocked_gemm(config)) << config;
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  // A zero count would mean the grid never reached a rule, and the checks above would prove
  // nothing.
  EXPECT_GT(refused, 0u);
}

TEST(DriverFieldRules, AttentionRulesRefuseOnlyWhatThePlannerRefuses) {
  std::size_t refused = 0;
  for (std::uint16_t batch : U16s{0, 1}) {
    for (std::uint16_t sequence : U16s{0, 16}) {
      // By the messages, 0 query rows (as many as --sequence) and 6 are accepted, while 3 is
      // refused.
      for (std::uint16_t query_sequence : U16s{0, 3, 6}) {
        // 30 over 2 heads gives an odd head width of 15, and 32 or 48 over 3 heads does not divide
        // evenly, so the grid reaches both rules on head width.
        for (std::uint16_t hidden : U16s{0, 30, 32, 48}) {
          for (std::uint16_t heads : U16s{0, 1, 2, 3}) {
            for (std::uint16_t tiles : U16s{0, 64, 1473}) {
              // A base of 0x40000 under a limit of 0xe8000 overlaps the exchange window [0x50000,
              // 0x58000) that the messages name, and 0xa0004 is not a multiple of 8.
              for (std::uint32_t base : {0x40000u, 0xa0000u, 0xa0004u}) {
                for (std::uint32_t limit : {0xa0000u, 0xe8000u, 0x100008u}) {
                  const compiler::FlashAttentionConfig config{batch, query_sequence, sequence, hidden, heads, 0,
                                                              0,     tiles,          base,     limit};
                  if (!attention_rule_broken(config)) continue;
                  ++refused;
                  ASSERT_FALSE(compiler::plan_flash_attention(config)) << config;
                }
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(DriverFieldRules, MlpRulesRefuseOnlyWhatThePlannerRefuses) {
  std::size_t refused = 0;
  for (std::string_view type : {"f32", "f16"}) {
    for (std::uint16_t layers : U16s{0, 1}) {
      for (std::uint16_t batch : U16s{0, 24}) {
        // Width 96 is not a multiple of block 64, and the flag table refuses block 48 for f16 and
        // f32 alike.
        for (std::uint16_t width : U16s{0, 64, 96}) {
          for (std::uint16_t block : U16s{48, 64}) {
            for (std::uint16_t inner_block : U16s{0, 8, 32}) {
              // Row block 8 cuts batch 24 into shards of 8 rows, fewer than the 12 the GEMMs need,
              // while 24 keeps all 24 rows in one shard.
              for (std::uint16_t row_block : U16s{8, 24}) {
                for (std::uint16_t tiles : U16s{0, 16, 1473}) {
                  for (std::uint32_t base : {0x40000u, 0xa0000u, 0xa0010u}) {
                    for (std::uint32_t limit : {0xa0000u, 0xe8000u, 0x100020u}) {
                      const compiler::BlockedMlpConfig config{
                          batch,     width, layers, block, inner_block,
                          row_block, tiles, base,   limit, gemm_data_type_named(type)};
                      // The type's text goes to the rule as written, for its messages.
                      if (!mlp_rule_broken(config, type)) continue;
                      ++refused;
                      ASSERT_FALSE(compiler::plan_blocked_mlp(config)) << config;
                    }
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  // As in the GEMM grid, this shows that at least one rule fired.
  EXPECT_GT(refused, 0u);
}

TEST(DriverFieldRules, LayerNormRulesRefuseOnlyWhatThePlannerRefuses) {
  std::size_t refused = 0;
  for (std::uint16_t rows : U16s{0, 1, 48}) {
    // 24 columns is not a multiple of 16 and 32 is; row block 1 over 48 rows needs 48 shards, more
    // than 4 tiles.
    for (std::uint16_t columns : U16s{0, 24, 32}) {
      for (std::uint16_t row_block : U16s{1, 12}) {
        for (std::uint16_t tiles : U16s{0, 4, 1473}) {
          // 0x48000 under a limit of 0xe8000 or 0xa0000 overlaps the exchange window, and 0xa0004
          // breaks the 8-byte alignment.
          for (std::uint32_t base : {0x48000u, 0xa0000u, 0xa0004u}) {
            for (std::uint32_t limit : {0xa0000u, 0xe8000u, 0x100008u}) {
              const compiler::AffineLayerNormConfig config{
                  rows, columns, row_block, tiles, base, limit, std::bit_cast<std::uint32_t>(1e-5f)};
              // The text "1e-5" only feeds the rule's message, matching the float the config
              // holds.
              if (!layernorm_rule_broken(config, "1e-5")) continue;
              ++refused;
              ASSERT_FALSE(compiler::plan_affine_layer_norm_f16(config)) << config;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(refused, 0u);
}

TEST(DriverFieldRules, EncoderRulesRefuseOnlyWhatCompilationRefuses) {
  for (std::size_t sequence : {0, 4}) {
    for (std::size_t hidden : {0, 8, 63, 64}) {
      for (std::size_t heads : {0, 4, 5}) {
        for (std::size_t feed_forward : {0, 16}) {
          for (std::uint16_t tiles : U16s{0, 4, 1473}) {
            const compiler::EncoderConfig config{sequence, hidden, heads, feed_forward};
            // Only the tile count is changed; every other compiler option keeps its default.
            compiler::CompilerOptions options;
            options.tile_count = tiles;
            if (!encoder_rule_broken(config, options)) continue;
            // The trace lists the grid point's five values, since the config itself is not
            // printed.
            SCOPED_TRACE(::testing::Message()
                         << sequence << " " << hidden << " " << heads << " " << feed_forward << " " << tiles);
            auto graph = compiler::encoder_graph(config);
            // Either step can refuse: a graph that cannot be built and one the compiler rejects
            // both satisfy the assertion.
            ASSERT_FALSE(graph && compiler::compile(*graph, options));
          }
        }
      }
    }
  }
}

// The epsilon rules mirror the library's conversion exactly, at and around both ends of the range.
TEST(DriverFieldRules, EpsilonRulesMatchTheLayerNormExactly) {
  // 2^-31, which the messages name as the smallest epsilon the layer norm represents.
  const float smallest = std::ldexp(1.0f, -31);
  // 2^-10, which the messages name as the largest end, with epsilon required to stay below it.
  const float largest_end = std::ldexp(1.0f, -10);
  // The values straddle both ends: going by the messages, the float just under 2^-31 should be
  // refused and 2^-31 accepted, while the floats just under 2^-10 should be accepted and 2^-10
  // refused.
  const float values[] = {0.0f,
                          -1e-5f,
                          1e-12f,
                          std::nextafter(smallest, 0.0f),
                          smallest,
                          std::nextafter(smallest, 1.0f),
                          1e-6f,
                          1e-5f,
                          std::nextafter(largest_end, 0.0f),
                          std::nextafter(std::nextafter(largest_end, 0.0f), 0.0f),
                          (1048575.5f - 1.0f) / 1073741824.0f,
                          largest_end,
                          1e-3f,
                          1.0f};
  for (float epsilon : values) {
    SCOPED_TRACE(epsilon);
    // Rows, columns and row block of 16 on one tile, in the default window, so the epsilon is the
    // only field that can break a rule.
    const compiler::AffineLayerNormConfig config{
        16, 16, 16, 1, 0xa0000, 0xe8000, std::bit_cast<std::uint32_t>(epsilon)};
    // The "X" text only ends up in a message; only whether a refusal came back is compared.
    const bool refused_by_rule = layernorm_rule_broken(config, "X").has_value();
    // Checked both ways this time: the rule must refuse exactly the epsilons the planner refuses,
    // no more and no fewer.
    EXPECT_EQ(refused_by_rule, !compiler::plan_affine_layer_norm_f16(config).has_value());
  }
}

}  // namespace
}  // namespace vek::driver
