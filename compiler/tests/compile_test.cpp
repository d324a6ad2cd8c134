/*
 * These tests drive the compiler from a graph to a schedule. They check layout choice, the exact
 * phases, transfers and allocations produced for the encoder graph, and how invalid options and
 * oversized tensors are rejected. Other tests cover how exchanges bring operands to result tiles
 * and how first-fit SRAM allocation honours arenas and lifetimes. The remaining tests cover the
 * progress log and the helpers for transfer validation and alignment. Most tests compile a small
 * graph and then inspect the phases, commands or allocations of the result.
 */
#include "vek/compiler/compile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "expected_matchers.hpp"
#include "support/schedule_checks.hpp"
#include "vek/compiler/encoder.hpp"
#include "vek/log/log.hpp"

namespace vek::compiler {
namespace {

using vek::compiler::testing::IsWellFormed;
using vek::compiler::testing::LowersOnK318;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// value() throws if the encoder graph cannot be built, which fails the calling test.
Graph encoder() { return encoder_graph({}).value(); }

// Linear search by name. When no tensor matches, it records a test failure and returns id 0, so
// the test keeps running and reports its later checks too.
std::size_t tensor_named(const Graph& graph, std::string_view name) {
  for (const Tensor& tensor : graph.tensors) {
    if (tensor.name == name) return tensor.id.value;
  }
  ADD_FAILURE() << "no tensor " << name;
  return 0;
}

TEST(ChooseLayout, TilesAndShardingFollowSizeKindAndRank) {
  struct Case {
    Shape shape;
    TensorKind kind;
    std::uint16_t tile_count;
    std::size_t tiles;
    Sharding sharding;
  };
  // The cases fit one tile per 1024 bytes of F32 data, rounded up and capped at tile_count. {300}
  // is 1200 bytes, which needs 2 tiles. {2, 4, 512} is 16384 bytes, which needs 16 tiles, or 4
  // when only 4 exist. Rank-2 inputs shard by rows, rank-2 weights by columns, rank 1 is
  // replicated and rank 3 shards by heads.
  const Case cases[] = {
      {{16, 16}, TensorKind::Input, 64, 1, Sharding::Rows},        // exactly 1024 bytes
      {{32, 64}, TensorKind::Input, 64, 8, Sharding::Rows},        // 8 KiB
      {{64, 256}, TensorKind::Weight, 64, 64, Sharding::Columns},  // 64 KiB, capped at 64 tiles
      {{300}, TensorKind::Input, 64, 2, Sharding::Replicated},
      {{2, 4, 512}, TensorKind::Intermediate, 4, 4, Sharding::Heads},
      {{2, 4, 512}, TensorKind::Weight, 64, 16, Sharding::Heads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    const Tensor tensor{TensorId{3}, "t", DType::F32, c.shape, c.kind, std::nullopt};
    const Layout layout = choose_layout(tensor, c.tile_count);
    EXPECT_EQ(layout.tensor, TensorId{3});
    ASSERT_EQ(layout.tiles.size(), c.tiles);
    // The tiles are expected to be 0..tiles-1 in order, so the last one is tiles-1.
    EXPECT_EQ(layout.tiles.back(), c.tiles - 1);
    EXPECT_EQ(layout.sharding, c.sharding);
    EXPECT_EQ(layout.alignment, 16u);
  }
}

TEST(Compile, EncoderScheduleHasTheDocumentedShape) {
  const Graph graph = encoder();
  auto schedule = compile(graph, CompilerOptions{});
  ASSERT_THAT(schedule, Succeeds());
  EXPECT_TRUE(IsWellFormed(*schedule));
  EXPECT_EQ(schedule->layouts.size(), 22u);
  EXPECT_EQ(schedule->tile_count, 64);

  // Of the 17 phases, 15 are compute phases, one per op, in op order, and the two exchanges sit at
  // indices 7 and 12.
  ASSERT_EQ(schedule->phases.size(), 17u);
  std::vector<std::size_t> exchange_phases;
  std::vector<std::size_t> compute_ops;
  for (std::size_t index = 0; index < schedule->phases.size(); ++index) {
    const Phase& phase = schedule->phases[index];
    if (phase.exchange() != nullptr) exchange_phases.push_back(index);
    if (const auto* compute = phase.compute()) compute_ops.push_back(compute->op.value);
  }
  EXPECT_EQ(compute_ops, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  ASSERT_EQ(exchange_phases, (std::vector<std::size_t>{7, 12}));

  const auto& context_exchange = schedule->phases[7].exchange()->transfers;
  const TensorId softmax{tensor_named(graph, "attention_softmax")};
  ASSERT_EQ(context_exchange.size(), 4u);
  // The context exchange sends the softmax result from tile i to tile 4+i, 1024 bytes each.
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(context_exchange[i], (Transfer{i, static_cast<std::uint16_t>(4 + i), softmax, 1024}));
  }
  const auto& up_exchange = schedule->phases[12].exchange()->transfers;
  ASSERT_EQ(up_exchange.size(), 24u);
  EXPECT_EQ(up_exchange.front(), (Transfer{0, 8, TensorId{tensor_named(graph, "norm2")}, 1024}));
  EXPECT_EQ(up_exchange.back().destination_tile, 31);
  EXPECT_EQ(schedule->phases[8].compute()->op, OpId{tensor_named(graph, "attention_context") - 7});

  EXPECT_EQ(schedule->allocations.size(), 388u);
  const auto staging = std::count_if(schedule->allocations.begin(), schedule->allocations.end(),
                                     [](const Allocation& a) { return a.kind.staging() != nullptr; });
  EXPECT_EQ(staging, 28);
  EXPECT_EQ(schedule->peak_sram.size(), 64u);
  // peak_sram holds one entry per tile, and each peak must stay below the given bound.
  for (const auto& [tile, peak] : schedule->peak_sram) EXPECT_LT(peak, 0x8e000u) << "tile " << tile;

  // Compiling the same graph again must give an equal schedule, so compilation is deterministic.
  EXPECT_EQ(compile(graph, CompilerOptions{}), schedule);
}

TEST(Compile, CommandsCarryRolesAndSpecialization) {
  Graph graph;
  const TensorId x = graph.input("x", {32, 64});  // 8 tiles
  const TensorId small = graph.input("s", {2, 2});
  auto wide = graph.gelu("wide", x);
  auto narrow = graph.gelu("narrow", small);
  graph.mark_output(*wide);
  graph.mark_output(*narrow);
  auto schedule = compile(graph, CompilerOptions{});
  ASSERT_THAT(schedule, Succeeds());
  EXPECT_TRUE(IsWellFormed(*schedule));

  // x is 2048 F32 values, which is 8 KiB over 8 tiles, so gelu issues one command per tile. Only
  // the last command is tagged "tail", and its key carries the full tensor shape.
  const auto& wide_commands = schedule->phases[0].compute()->commands;
  ASSERT_EQ(wide_commands.size(), 8u);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(wide_commands[i].specialization->role, "body");
  EXPECT_EQ(wide_commands[7].specialization, (SpecializationKey{"gelu", {32, 64}, 6, "tail", 16}));
  EXPECT_EQ(wide_commands[7].inputs, (std::vector<TensorId>{x}));

  const auto& narrow_commands = schedule->phases[1].compute()->commands;
  ASSERT_EQ(narrow_commands.size(), 1u);
  // A tensor on a single tile gets one command, and that command is already the tail.
  EXPECT_EQ(narrow_commands[0].specialization, (SpecializationKey{"gelu", {2, 2}, 1, "tail", 16}));
}

TEST(Compile, RejectsInvalidOptions) {
  const Graph graph = encoder();
  // Each edit breaks exactly one rule on otherwise default options, so every failure is caused by
  // that rule alone.
  const std::pair<std::string, std::function<void(CompilerOptions&)>> edits[] = {
      {"no tiles", [](CompilerOptions& o) { o.tile_count = 0; }},
      {"exchange below window", [](CompilerOptions& o) { o.exchange_base = 0x4fff0; }},
      {"exchange past window", [](CompilerOptions& o) { o.exchange_limit = 0x58010; }},
      {"empty exchange window", [](CompilerOptions& o) { o.exchange_base = o.exchange_limit; }},
      {"no arenas", [](CompilerOptions& o) { o.data_arenas.clear(); }},
      {"empty arena",
       [](CompilerOptions& o) {
         o.data_arenas[1] = {0x90000, 0x90000};
       }},
      {"unsorted", [](CompilerOptions& o) { std::swap(o.data_arenas[0], o.data_arenas[1]); }},
      {"overlapping", [](CompilerOptions& o) { o.data_arenas[1].base = 0x7f000; }},
      {"below exchange limit", [](CompilerOptions& o) { o.data_arenas[0].base = 0x57ff0; }},
  };
  // All option errors share one message, so the trace name identifies which case failed.
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    CompilerOptions options;
    edit(options);
    EXPECT_THAT(compile(graph, options), FailsWith("invalid graph: invalid compiler options"));
  }

  Graph unmarked = graph;
  unmarked.outputs.clear();
  CompilerOptions bad;
  bad.tile_count = 0;
  // The graph with no outputs also has invalid options, yet it reports the missing outputs.
  // Outputs are therefore checked before options.
  EXPECT_THAT(compile(unmarked, bad), FailsWith("invalid graph: graph has no outputs"));
}

TEST(Compile, RejectsTensorsTooLargeForTheirWidths) {
  Graph huge;
  // The element count alone, 2^62 × 4 = 2^64, already exceeds a 64-bit word.
  huge.mark_output(huge.input("huge", {std::size_t{1} << 62, 4}));
  EXPECT_THAT(compile(huge, CompilerOptions{}),
              FailsWith("invalid graph: tensor huge is too large: its byte size does not fit a machine word"));

  Graph wide;
  wide.mark_output(wide.input("wide", {std::size_t{1} << 32}));
  CompilerOptions one_tile;
  one_tile.tile_count = 1;
  // 2^32 four-byte values on one tile is 2^34 = 17179869184 bytes, which cannot be expressed in 32
  // bits.
  EXPECT_THAT(compile(wide, one_tile),
              FailsWith("invalid graph: tensor wide is too large: 17179869184 bytes per tile do not fit 32 bits"));
}

// An operand named twice is brought to each result tile once; sending it twice would break the
// one-send-per-tensor-region rule of the exchange it creates.
TEST(Compile, BringsAnOperandNamedTwiceOnce) {
  Graph graph;
  const TensorId w = graph.weight("w", {16, 16});                                             // one tile
  // w fits on one tile and the product spans 16, so w goes once to each of the other 15 tiles, not
  // twice.
  auto square = graph.op("square", OpKind::MatMul{}, std::vector<TensorId>{w, w}, {64, 64});  // 16 tiles
  ASSERT_THAT(square, Succeeds());
  graph.mark_output(*square);
  auto schedule = compile(graph, CompilerOptions{});
  ASSERT_THAT(schedule, Succeeds());
  EXPECT_TRUE(IsWellFormed(*schedule));
  ASSERT_EQ(schedule->phases.size(), 2u);
  EXPECT_EQ(schedule->phases[0].exchange()->transfers.size(), 15u);
  // The command still lists w twice as an input even though it was transferred once.
  EXPECT_EQ(schedule->phases[1].compute()->commands[3].inputs, (std::vector<TensorId>{w, w}));
}

// A [29, 26] operand spread over 3 tiles holds 1006 bytes on each; the exchange moves whole words,
// so it is sent as 1008 bytes, which its 1008-byte home region and staging both hold.
TEST(Compile, SendsAShareThatIsNotWholeWordsRoundedUpToAWord) {
  Graph graph;
  const TensorId x = graph.input("x", {29, 26});
  // 29 × 45 F32 values is 5220 bytes, which gives 6 tiles. x is 3016 bytes over 3 tiles, and 1006
  // rounded up to a multiple of 4 is 1008.
  auto product = graph.matmul("product", x, graph.weight("w", {26, 45}));  // 6 tiles
  ASSERT_THAT(product, Succeeds());
  graph.mark_output(*product);
  auto schedule = compile(graph, CompilerOptions{});
  ASSERT_THAT(schedule, Succeeds());
  ASSERT_EQ(schedule->layouts[x.value].tiles.size(), 3u);
  ASSERT_EQ(local_bytes(graph.tensors[x.value], schedule->layouts[x.value]), 1006u);
  for (const Transfer& transfer : schedule->phases[0].exchange()->transfers) {
    if (transfer.tensor != x) continue;
    EXPECT_EQ(transfer.bytes, 1008u) << transfer;
  }
  EXPECT_TRUE(IsWellFormed(*schedule));
  // Besides being well formed, the rounded-up sizes must still lower on K318.
  EXPECT_TRUE(LowersOnK318(*schedule));
}

// A result nobody reads is still written by its compute phase, so it may not share storage with
// data live in that phase.
TEST(Compile, UnreadResultDoesNotShareStorageWithLiveData) {
  Graph graph;
  const TensorId x = graph.input("x", {256});
  auto unread = graph.gelu("unread", x);
  auto kept = graph.gelu("kept", x);
  graph.mark_output(*kept);
  auto schedule = compile(graph, CompilerOptions{});
  ASSERT_THAT(schedule, Succeeds());
  const Allocation& input = schedule->allocations[x.value];
  const Allocation& dead = schedule->allocations[unread->value];
  // The unread result lives over [0, 1), the phase that writes it. Its address must therefore
  // differ from x's, which is read in that same phase.
  EXPECT_EQ(dead.live_from, 0u);
  EXPECT_EQ(dead.live_until, 1u);
  EXPECT_NE(dead.address, input.address);
}

TEST(Compile, EmitsProgressEvents) {
  log::Capture capture;
  ASSERT_THAT(compile(encoder(), CompilerOptions{}), Succeeds());
  const auto& events = capture.events();
  // Exactly three events are expected: an info start, a debug event for the SRAM plan and a
  // completion event. The two peak_bytes fields must agree.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "compiling graph");
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(*events[0].field("operations"), log::FieldValue(std::uint64_t{15}));
  EXPECT_EQ(*events[0].field("tensors"), log::FieldValue(std::uint64_t{22}));
  EXPECT_EQ(*events[0].field("tiles"), log::FieldValue(std::uint64_t{64}));
  EXPECT_EQ(events[1].message, "planned tile SRAM");
  EXPECT_EQ(events[1].level, log::Level::Debug);
  EXPECT_EQ(events[2].message, "graph compilation completed");
  EXPECT_EQ(*events[2].field("phases"), log::FieldValue(std::uint64_t{17}));
  EXPECT_EQ(*events[2].field("allocations"), log::FieldValue(std::uint64_t{388}));
  EXPECT_EQ(*events[2].field("peak_bytes"), *events[1].field("peak_bytes"));

  // The first event precedes every check.
  log::Capture failing;
  Graph empty;
  EXPECT_THAT(compile(empty, CompilerOptions{}), FailsWith("invalid graph: graph has no outputs"));
  // A graph that fails validation still logs its start event and nothing after it.
  ASSERT_EQ(failing.events().size(), 1u);
  EXPECT_EQ(failing.events()[0].message, "compiling graph");
}

TEST(AllocateRegion, FirstFitOverArenasAndLifetimes) {
  // The first arena holds only 256 bytes, so every 512-byte region falls through to the second
  // one, which holds 1024. All calls allocate on tile 3.
  const MemoryArena arenas[] = {{0x58000, 0x58100}, {0x60000, 0x60400}};
  std::vector<Allocation> allocations;
  TilePlacements by_tile;
  ASSERT_THAT(allocate_region(allocations, by_tile, TensorId{1}, 3, 512, 0, 2, 16, AllocationKind::Home{}, arenas, "a"),
              Succeeds());
  ASSERT_THAT(allocate_region(allocations, by_tile, TensorId{2}, 3, 512, 2, 4, 16, AllocationKind::Home{}, arenas, "b"),
              Succeeds());
  ASSERT_THAT(allocate_region(allocations, by_tile, TensorId{3}, 3, 512, 1, 3, 16, AllocationKind::Home{}, arenas, "c"),
              Succeeds());
  ASSERT_EQ(allocations.size(), 3u);
  EXPECT_EQ(allocations[0].address, 0x60000u);
  // c's lifetime [1, 3) overlaps both a and b, so it is pushed past 0x60000 to the next 512-byte
  // slot.
  EXPECT_EQ(allocations[1].address, 0x60000u);  // lifetimes [0, 2) and [2, 4) do not overlap
  EXPECT_EQ(allocations[2].address, 0x60200u);
  EXPECT_EQ(by_tile[3].size(), 3u);

  const std::vector<Allocation> before = allocations;
  // Tensor 4 lives over [0, 4) and collides with both occupied slots, so no arena fits. The label
  // passed in appears at the end of the error message.
  EXPECT_THAT(
      allocate_region(allocations, by_tile, TensorId{4}, 3, 512, 0, 4, 16, AllocationKind::Home{}, arenas,
                      "tensor 4 exchange staging"),
      FailsWith("SRAM allocation failed: tile 3 has no arena for 512 bytes allocating tensor 4 exchange staging"));
  // A failed allocation must leave the allocation list exactly as it was.
  EXPECT_EQ(allocations, before);

  const MemoryArena top[] = {{0xffffff00, 0xffffffff}};
  // 0xffffff00 + 512 does not fit in 32 bits, so the overflow is reported before any region is
  // placed.
  EXPECT_THAT(allocate_region(allocations, by_tile, TensorId{5}, 0, 512, 0, 1, 16, AllocationKind::Home{}, top, "x"),
              FailsWith("SRAM allocation failed: address overflow"));
  EXPECT_THAT(allocate_region(allocations, by_tile, TensorId{5}, 0, 16, 0, 1, 0, AllocationKind::Home{}, top, "x"),
              FailsWith("SRAM allocation failed: alignment 0 requested allocating x"));
}

TEST(Compile, StagingExhaustionNamesTheStagingLabel) {
  Graph graph;
  // small is 1024 bytes on a single tile, while sum spans 64 tiles. small must therefore be staged
  // on the others, and tile 1 is the first tile where staging fails.
  const TensorId small = graph.input("small", {256});
  const TensorId wide = graph.input("wide", {64, 256});  // 64 tiles
  auto sum = graph.op("sum", OpKind::Add{}, std::vector<TensorId>{small, wide}, {64, 256});
  graph.mark_output(*sum);
  CompilerOptions options;
  options.exchange_limit = 0x50100;  // too small for one 1024-byte copy
  EXPECT_THAT(
      compile(graph, options),
      FailsWith("SRAM allocation failed: tile 1 has no arena for 1024 bytes allocating tensor 0 exchange staging"));
}

TEST(PlanMemory, RejectsInputsThatDoNotMatchTheGraph) {
  const Graph graph = encoder();
  std::vector<Layout> layouts;
  for (const Tensor& tensor : graph.tensors) layouts.push_back(choose_layout(tensor, 64));
  // OpId 99 names no op of the graph. Dropping one layout then makes the count mismatch, and both
  // are rejected with the same message.
  const std::vector<Phase> phases = {Phase::Compute{OpId{99}, {}}};
  EXPECT_THAT(plan_memory(graph, layouts, phases, CompilerOptions{}),
              FailsWith("invalid graph: memory plan inputs do not match the graph"));
  layouts.pop_back();
  EXPECT_THAT(plan_memory(graph, layouts, {}, CompilerOptions{}),
              FailsWith("invalid graph: memory plan inputs do not match the graph"));
}

TEST(ValidateTransfers, StopsAtTheFirstBrokenRule) {
  const TensorId t{2};
  // One source may send the same tensor to several destinations.
  EXPECT_THAT(validate_transfers(std::vector<Transfer>{{0, 1, t, 4}, {0, 2, t, 4}}), Succeeds());
  EXPECT_THAT(validate_transfers(std::vector<Transfer>{{1, 1, t, 4}}),
              FailsWith("invalid graph: invalid exchange transfer"));
  EXPECT_THAT(validate_transfers(std::vector<Transfer>{{0, 1, t, 0}}),
              FailsWith("invalid graph: invalid exchange transfer"));
  // Two sources send t to tile 1 in the same epoch. The third transfer (3 to 3) is also invalid,
  // but only the first broken rule is reported.
  EXPECT_THAT(validate_transfers(std::vector<Transfer>{{0, 1, t, 4}, {2, 1, t, 8}, {3, 3, t, 4}}),
              FailsWith("invalid graph: multiple sends target one tensor region in an epoch"));
}

TEST(AlignU32, RoundsUpToTheAlignment) {
  EXPECT_EQ(align_u32(0, 16), 0u);
  EXPECT_EQ(align_u32(1, 16), 16u);
  EXPECT_EQ(align_u32(32, 16), 32u);
  // 0x58001 lies just past a 0x1000 boundary, so it rounds up to the next one, 0x59000.
  EXPECT_EQ(align_u32(0x58001, 0x1000), 0x59000u);
}

}  // namespace
}  // namespace vek::compiler
