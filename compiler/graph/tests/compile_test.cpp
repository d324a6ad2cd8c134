/*
 * Tests the graph compiler: layout choice, shard runs and storage order, command-argument
 * encoding, whole compiles of the default encoder and small graphs, option and size checks, SRAM
 * first-fit allocation, exchange-window errors, memory-plan input checks and alignment. Most tests
 * build a Graph, run compile with default or edited CompilerOptions, and inspect the schedule's
 * phases, layouts and allocations. IsWellFormed, and sometimes LowersOnK318, check each schedule's
 * structure. Failures are matched against their full error text through FailsWith.
 */
#include "vek/compiler/compile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>

#include "expected_matchers.hpp"
#include "schedule_checks.hpp"
#include "vek/compiler/encoder.hpp"
#include "vek/log/log.hpp"

namespace vek::compiler {
namespace {

using vek::compiler::testing::IsWellFormed;
using vek::compiler::testing::LowersOnK318;
using vek::testing::FailsWith;
using vek::testing::Succeeds;

// Calls .value() without a check, so this helper assumes the default encoder configuration always
// builds.
Graph encoder() { return encoder_graph({}).value(); }

// Linear search by name, returning the raw id so callers wrap it in TensorId. On a miss it records
// a non-fatal failure and returns 0, so later checks still run against tensor 0 while the test
// already counts as failed.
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
  // Tile counts follow byte size in these cases: 1024 bytes gives 1 tile, 1200 bytes gives 2, 8
  // KiB gives 8 and 16 KiB gives 16. The count is limited by tile_count (4 for the intermediate)
  // and by a cap of 64. Sharding follows kind and rank: rank 1 is replicated, rank 3 is split by
  // heads, a rank-2 weight by columns and a rank-2 input by rows.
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
    // Together with the size check, this is consistent with tiles numbered 0 to n − 1.
    EXPECT_EQ(layout.tiles.back(), c.tiles - 1);
    EXPECT_EQ(layout.sharding, c.sharding);
    EXPECT_EQ(layout.alignment, 16u);
  }
}

// Shard i of n holds the run [i × e, (i + 1) × e) of ⌈elements / n⌉ = e elements in storage order,
// which is column-major for a weight laid out by columns.
TEST(ShardRun, RunsOfStorageOrder) {
  struct Case {
    Shape shape;
    TensorKind kind;
    std::size_t tiles;
    std::size_t shard;
    ElementRun run;
  };
  // Worked runs. [32, 64] is 2048 elements over 8 tiles, so e = 256 and shard 3 is [768, 1024).
  // 754 elements over 3 tiles gives e = 252, so shard 2 starts at 504 and is clipped to 754. 5
  // elements over 4 tiles gives e = 2, so shard 3 would start at 6 and is clipped to the empty [5,
  // 5).
  const Case cases[] = {
      {{32, 64}, TensorKind::Input, 8, 3, {768, 1024}},
      {{29, 26}, TensorKind::Input, 3, 2, {504, 754}},  // the last shard is short
      {{5}, TensorKind::Input, 4, 3, {5, 5}},           // and may be empty
      {{64, 256}, TensorKind::Weight, 64, 1, {256, 512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shape));
    const Tensor tensor{TensorId{0}, "t", DType::F32, c.shape, c.kind, std::nullopt};
    Layout layout = choose_layout(tensor, 64);
    // Forces the tile count to the case's value, since the run length depends on how many tiles
    // the layout lists.
    layout.tiles.resize(c.tiles);
    EXPECT_EQ(shard_run(tensor, layout, c.shard), c.run);
  }
}

TEST(ShardRun, WeightsByColumnsAreStoredColumnMajor) {
  const Tensor weight{TensorId{0}, "w", DType::F32, {3, 4}, TensorKind::Weight, std::nullopt};
  const Tensor input{TensorId{1}, "x", DType::F32, {3, 4}, TensorKind::Input, std::nullopt};
  Layout columns{TensorId{0}, {0, 1}, Sharding::Columns, 16};
  Layout rows{TensorId{1}, {0, 1}, Sharding::Rows, 16};
  EXPECT_TRUE(is_column_major(weight, columns));
  EXPECT_FALSE(is_column_major(input, rows));
  // Element (1, 2) of a 3 × 4 matrix: row-major index 6, column-major position 2 × 3 + 1.
  EXPECT_EQ(storage_position(weight, columns, 6), 7u);
  EXPECT_EQ(element_at(weight, columns, 7), 6u);
  EXPECT_EQ(storage_position(input, rows, 6), 6u);
  // storage_position and element_at are inverses for all 12 elements.
  for (std::size_t index = 0; index < 12; ++index) {
    EXPECT_EQ(element_at(weight, columns, storage_position(weight, columns, index)), index);
  }
}

TEST(GraphCommandArguments, RoundTripAndRejectWordsOfAnotherShape) {
  // The first six values pass through as words. {1, 2} follows them, and each run is then encoded
  // as its start and length: 512 to 768 gives length 256, and 1024 to 1100 gives length 76.
  const GraphCommandArguments arguments{4, 12, 0, 8, 16, 32, {1, 2}, {{0, 256}, {512, 768}, {1024, 1100}}};
  const CommandArguments words = encode_graph_arguments(arguments);
  EXPECT_EQ(words, (std::vector<std::uint32_t>{4, 12, 0, 8, 16, 32, 1, 2, 0, 256, 512, 256, 1024, 76}));
  // The 2 and 3 are the list length and the run count. With a run count of 2, the words are too
  // long and decode returns nullopt instead of guessing.
  EXPECT_EQ(decode_graph_arguments(words, 2, 3), arguments);
  EXPECT_EQ(decode_graph_arguments(words, 2, 2), std::nullopt);  // too long for two inputs
  CommandArguments miscounted = words;
  // The two counts now sum to 2 while three runs follow, and decode rejects the mismatch.
  miscounted[7] = 1;  // 1 + 1 inputs listed, not 3
  EXPECT_EQ(decode_graph_arguments(std::as_const(miscounted), 2, 3), std::nullopt);
  CommandArguments reversed = words;
  // With 12 before 4, the same words no longer decode, so decode checks the header values and not
  // only the lengths.
  std::swap(reversed[0], reversed[1]);
  EXPECT_EQ(decode_graph_arguments(std::as_const(reversed), 2, 3), std::nullopt);
}

// The default encoder on 64 tiles: every result tile receives the pieces of the operands it reads
// and does not hold. ffn_up and ffn_down read all of a 64 KiB weight per tile, in three rounds of
// the 32 KiB exchange window each.
TEST(Compile, EncoderScheduleHasTheDocumentedShape) {
  const Graph graph = encoder();
  auto schedule = compile(graph, CompilerOptions{});
  ASSERT_THAT(schedule, Succeeds());
  EXPECT_TRUE(IsWellFormed(*schedule));
  EXPECT_EQ(schedule->layouts.size(), 22u);
  EXPECT_EQ(schedule->tile_count, 64);

  // 19 compute phases and 13 exchanges make 32. Each exchange comes directly before the compute
  // that reads it. Ops 11 and 13 appear three times, once per window-sized round, and some ops
  // need no exchange because they read only local pieces.
  ASSERT_EQ(schedule->phases.size(), 32u);
  std::vector<std::size_t> exchange_phases;
  std::vector<std::size_t> compute_ops;
  std::size_t transfers = 0;
  for (std::size_t index = 0; index < schedule->phases.size(); ++index) {
    const Phase& phase = schedule->phases[index];
    if (const auto* exchange = phase.exchange()) {
      exchange_phases.push_back(index);
      transfers += exchange->transfers.size();
    }
    if (const auto* compute = phase.compute()) compute_ops.push_back(compute->op.value);
  }
  EXPECT_EQ(compute_ops, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 11, 12, 13, 13, 13, 14}));
  EXPECT_EQ(exchange_phases, (std::vector<std::size_t>{1, 3, 5, 7, 9, 12, 14, 18, 20, 22, 25, 27, 29}));
  EXPECT_EQ(transfers, 3279u);

  // q = norm1 @ wq: each of the 8 result tiles holds its rows of norm1 and one of the 16 column
  // slices of wq, and receives the other 15 slices whole.
  const auto& q_exchange = schedule->phases[1].exchange()->transfers;
  // 8 result tiles each receive 15 slices, giving 120 transfers.
  ASSERT_EQ(q_exchange.size(), 8u * 15u);
  const TensorId wq{tensor_named(graph, "wq")};
  // The first transfer brings tile 1's slice of wq to tile 0.
  EXPECT_EQ(q_exchange.front().source_tile, 1);
  EXPECT_EQ(q_exchange.front().destination_tile, 0);
  EXPECT_EQ(q_exchange.front().bytes, 1024u);
  const KernelCommand& q_tile_0 = schedule->phases[2].compute()->commands[0];
  ASSERT_EQ(q_tile_0.inputs.size(), 17u);  // norm1's shard, wq's shard and 15 received slices
  EXPECT_EQ(q_tile_0.inputs[1], wq);

  const auto staging = std::count_if(schedule->allocations.begin(), schedule->allocations.end(),
                                     [](const Allocation& a) { return a.kind.staging() != nullptr; });
  EXPECT_EQ(staging, 3279);
  // One staging allocation per transfer: 3279 matches the transfer count. 360 + 342 + 3279 = 3981.
  EXPECT_EQ(schedule->allocations.size(), 3981u);  // 360 homes, 342 views of pieces, 3279 staging
  for (const Allocation& allocation : schedule->allocations) {
    if (allocation.kind.staging()) {
      // 0x58000 is the default exchange-window limit. The options test below rejects 0x58010 as
      // past it, and a 0x50100 limit gives a 256-byte window, so the default window is [0x50000,
      // 0x58000), which is 32 KiB.
      EXPECT_LE(allocation.address + allocation.size, 0x58000u) << allocation;
    }
  }
  EXPECT_EQ(schedule->peak_sram.size(), 64u);
  for (const auto& [tile, peak] : schedule->peak_sram) EXPECT_LT(peak, 0x8e000u) << "tile " << tile;

  // A second compile yields an equal schedule, so planning is deterministic.
  EXPECT_EQ(compile(graph, CompilerOptions{}), schedule);
}

TEST(Compile, CommandsCarryRolesAndSpecialization) {
  Graph graph;
  // [32, 64] F32 is 8 KiB, so 8 tiles. The 2 × 2 input fits on one tile.
  const TensorId x = graph.input("x", {32, 64});  // 8 tiles
  const TensorId small = graph.input("s", {2, 2});
  auto wide = graph.gelu("wide", x);
  auto narrow = graph.gelu("narrow", small);
  graph.mark_output(*wide);
  graph.mark_output(*narrow);
  auto schedule = compile(graph, CompilerOptions{});
  ASSERT_THAT(schedule, Succeeds());
  EXPECT_TRUE(IsWellFormed(*schedule));

  // Phase 0 is a compute with no exchange before it, because each gelu tile reads only its own
  // shard of x.
  const auto& wide_commands = schedule->phases[0].compute()->commands;
  ASSERT_EQ(wide_commands.size(), 8u);
  // All tiles except the last get the "body" role, and the last gets "tail". With a single tile,
  // that tile is the tail.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(wide_commands[i].specialization->role, "body");
  EXPECT_EQ(wide_commands[7].specialization, (SpecializationKey{"gelu", {32, 64}, 6, "tail", 16}));
  EXPECT_EQ(wide_commands[7].inputs, (std::vector<TensorId>{x}));

  const auto& narrow_commands = schedule->phases[1].compute()->commands;
  ASSERT_EQ(narrow_commands.size(), 1u);
  EXPECT_EQ(narrow_commands[0].specialization, (SpecializationKey{"gelu", {2, 2}, 1, "tail", 16}));
}

TEST(Compile, RejectsInvalidOptions) {
  const Graph graph = encoder();
  // Each edit breaks one rule. The exchange window must lie within [0x50000, 0x58000) and be
  // non-empty. Data arenas must exist, be non-empty, be sorted, not overlap, and start at or after
  // the exchange limit.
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
  // The graph has no outputs and the options are invalid, yet the graph error is reported, so
  // graph checks run before option checks.
  EXPECT_THAT(compile(unmarked, bad), FailsWith("invalid graph: graph has no outputs"));
}

TEST(Compile, RejectsTensorsTooLargeForTheirWidths) {
  Graph huge;
  // 2^62 × 4 elements at 4 bytes each is 2^66 bytes, past a 64-bit size.
  huge.mark_output(huge.input("huge", {std::size_t{1} << 62, 4}));
  EXPECT_THAT(compile(huge, CompilerOptions{}),
              FailsWith("invalid graph: tensor huge is too large: its byte size does not fit a machine word"));

  Graph wide;
  wide.mark_output(wide.input("wide", {std::size_t{1} << 32}));
  CompilerOptions one_tile;
  one_tile.tile_count = 1;
  // On one tile, 2^32 elements × 4 bytes = 17179869184 bytes, which does not fit 32 bits. With
  // 1472 tiles the per-tile bytes fit, but the element count 2^32 itself does not.
  EXPECT_THAT(compile(wide, one_tile),
              FailsWith("invalid graph: tensor wide is too large: 17179869184 bytes per tile do not fit 32 bits"));
  CompilerOptions every_tile;
  every_tile.tile_count = 1472;
  EXPECT_THAT(compile(wide, every_tile),
              FailsWith("invalid graph: tensor wide is too large: its 4294967296 elements do not fit 32 bits"));

  // A share of a tile larger than any data arena fails before anything is planned around it.
  Graph tall;
  // 4096 × 2048 × 4 bytes is 32 MiB. Over 64 tiles that is 524288 bytes each, which no arena can
  // hold.
  tall.mark_output(*tall.gelu("g", tall.input("tall", {4096, 2048})));
  EXPECT_THAT(compile(tall, CompilerOptions{}),
              FailsWith("SRAM allocation failed: tile 0 has no arena for 524288 bytes allocating tall"));
}

// An operand named twice is brought to each result tile once; sending a piece twice would break
// the one-send-per-tensor-region rule of the exchange. A [64, 64] weight lies by columns over 16
// tiles, so each row-sharded result tile reads a little of every other tile's shard.
TEST(Compile, BringsAnOperandNamedTwiceOnce) {
  Graph graph;
  const TensorId w = graph.weight("w", {64, 64});
  auto twice = graph.add("twice", w, w);
  ASSERT_THAT(twice, Succeeds());
  graph.mark_output(*twice);
  auto schedule = compile(graph, CompilerOptions{});
  ASSERT_THAT(schedule, Succeeds());
  EXPECT_TRUE(IsWellFormed(*schedule));
  ASSERT_EQ(schedule->phases.size(), 2u);
  // 16 result tiles each receive one piece from each of the other 15 weight tiles, and this
  // happens only once even though w is named twice.
  EXPECT_EQ(schedule->phases[0].exchange()->transfers.size(), 16u * 15u);
  const KernelCommand& command = schedule->phases[1].compute()->commands[3];
  // 16 entries per operand: the tile's own shard plus 15 received pieces. The second half repeats
  // the first because both operands are the same tensor with the same pieces.
  ASSERT_EQ(command.inputs.size(), 32u);
  EXPECT_EQ(command.inputs[0], w);  // its own shard
  const std::vector<TensorId> inputs(command.inputs.begin(), command.inputs.end());
  EXPECT_EQ(std::vector<TensorId>(inputs.begin(), inputs.begin() + 16),
            std::vector<TensorId>(inputs.begin() + 16, inputs.end()));
}

// A [29, 26] operand spread over 3 tiles holds 1006 bytes on each, but its shards hold whole
// elements: 252, 252 and 250. Pieces are runs of elements, so every transfer is whole words.
TEST(Compile, SendsWholeElements) {
  Graph graph;
  const TensorId x = graph.input("x", {29, 26});
  // x is 754 elements, or 3016 bytes, so 3 tiles. The product [29, 45] is 5220 bytes, so 6 tiles.
  auto product = graph.matmul("product", x, graph.weight("w", {26, 45}));  // 6 tiles
  ASSERT_THAT(product, Succeeds());
  graph.mark_output(*product);
  auto schedule = compile(graph, CompilerOptions{});
  ASSERT_THAT(schedule, Succeeds());
  ASSERT_EQ(schedule->layouts[x.value].tiles.size(), 3u);
  // ⌈3016 / 3⌉ = 1006 bytes per tile. Shards of ⌈754 / 3⌉ = 252 elements are 1008 bytes, which
  // bounds any single transfer below.
  ASSERT_EQ(local_bytes(graph.tensors[x.value], schedule->layouts[x.value]), 1006u);
  EXPECT_EQ(shard_run(graph.tensors[x.value], schedule->layouts[x.value], 2), (ElementRun{504, 754}));
  for (const Transfer& transfer : schedule->phases[0].exchange()->transfers) {
    EXPECT_EQ(transfer.bytes % 4, 0u) << transfer;
    EXPECT_LE(transfer.bytes, 1008u) << transfer;
  }
  EXPECT_TRUE(IsWellFormed(*schedule));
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
  // The unread result is live for phase 0 only, the phase that writes it.
  EXPECT_EQ(dead.live_from, 0u);
  EXPECT_EQ(dead.live_until, 1u);
  EXPECT_NE(dead.address, input.address);
}

TEST(Compile, EmitsProgressEvents) {
  log::Capture capture;
  ASSERT_THAT(compile(encoder(), CompilerOptions{}), Succeeds());
  const auto& events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "compiling graph");
  EXPECT_EQ(events[0].level, log::Level::Info);
  // These counts match the encoder test above, as do the 32 phases and 3981 allocations reported
  // on completion.
  EXPECT_EQ(*events[0].field("operations"), log::FieldValue(std::uint64_t{15}));
  EXPECT_EQ(*events[0].field("tensors"), log::FieldValue(std::uint64_t{22}));
  EXPECT_EQ(*events[0].field("tiles"), log::FieldValue(std::uint64_t{64}));
  EXPECT_EQ(events[1].message, "planned tile SRAM");
  EXPECT_EQ(events[1].level, log::Level::Debug);
  EXPECT_EQ(events[2].message, "graph compilation completed");
  EXPECT_EQ(*events[2].field("phases"), log::FieldValue(std::uint64_t{32}));
  EXPECT_EQ(*events[2].field("allocations"), log::FieldValue(std::uint64_t{3981}));
  EXPECT_EQ(*events[2].field("peak_bytes"), *events[1].field("peak_bytes"));

  // The first event precedes every check.
  log::Capture failing;
  Graph empty;
  // Validation fails before planning, so only the opening event is logged.
  EXPECT_THAT(compile(empty, CompilerOptions{}), FailsWith("invalid graph: graph has no outputs"));
  ASSERT_EQ(failing.events().size(), 1u);
  EXPECT_EQ(failing.events()[0].message, "compiling graph");
}

TEST(AllocateRegion, FirstFitOverArenasAndLifetimes) {
  // The first arena holds 256 bytes and the second 1024, so every 512-byte request lands in the
  // second.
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
  EXPECT_EQ(allocations[1].address, 0x60000u);  // lifetimes [0, 2) and [2, 4) do not overlap
  // c's lifetime [1, 3) overlaps both a and b, so it goes past them at 0x60200.
  EXPECT_EQ(allocations[2].address, 0x60200u);
  EXPECT_EQ(by_tile[3].size(), 3u);

  const std::vector<Allocation> before = allocations;
  // d is live for [0, 4). Both halves of the second arena are busy during that time and the first
  // arena is too small, so the call fails.
  EXPECT_THAT(
      allocate_region(allocations, by_tile, TensorId{4}, 3, 512, 0, 4, 16, AllocationKind::Home{}, arenas,
                      "tensor 4 exchange staging"),
      FailsWith("SRAM allocation failed: tile 3 has no arena for 512 bytes allocating tensor 4 exchange staging"));
  // A failed allocation leaves the list unchanged.
  EXPECT_EQ(allocations, before);

  const MemoryArena top[] = {{0xffffff00, 0xffffffff}};
  // 0xffffff00 + 512 wraps past 32 bits and is reported instead of wrapping.
  EXPECT_THAT(allocate_region(allocations, by_tile, TensorId{5}, 0, 512, 0, 1, 16, AllocationKind::Home{}, top, "x"),
              FailsWith("SRAM allocation failed: address overflow"));
  EXPECT_THAT(allocate_region(allocations, by_tile, TensorId{5}, 0, 16, 0, 1, 0, AllocationKind::Home{}, top, "x"),
              FailsWith("SRAM allocation failed: alignment 0 requested allocating x"));
}

// What a tile must hold at once for the smallest slice of its work, against a 256-byte window:
// the other half of a layer norm's row, or the other halves of a matmul's left row and of one
// right column.
TEST(Compile, OperandsThatCannotFitTheExchangeWindowNameOperationTileAndBytes) {
  struct Case {
    std::string name;
    std::function<std::expected<TensorId, CompileError>(Graph&)> build;
    std::string error;
  };
  const Case cases[] = {
      {"layer norm",
       [](Graph& g) {
         // [4, 512] is 8 KiB over 8 tiles, so each tile holds half of a 2048-byte row and must
         // stage the other 1024 bytes at once.
         return g.layer_norm("n", g.input("x", {4, 512}), 1e-5f);
       },
       "SRAM allocation failed: operation n needs 1024 bytes staged at once on tile 0, more than the 256-byte "
       "exchange window"},
      {"matmul",
       [](Graph& g) {
         // The left row of 2048 bytes lies on 2 tiles, and the [512, 4] weight lies by columns. A
         // tile needs the other 1024 bytes of the row plus 1024 bytes of one column: 2048 bytes in
         // all.
         return g.matmul("y", g.input("x", {1, 512}), g.weight("w", {512, 4}));
       },
       "SRAM allocation failed: operation y needs 2048 bytes staged at once on tile 0, more than the 256-byte "
       "exchange window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    auto result = c.build(graph);
    ASSERT_THAT(result, Succeeds());
    graph.mark_output(*result);
    CompilerOptions options;
    // This limit gives a 256-byte window above the 0x50000 base.
    options.exchange_limit = 0x50100;
    EXPECT_THAT(compile(graph, options), FailsWith(c.error));
  }
}

TEST(PlanMemory, RejectsInputsThatDoNotMatchTheGraph) {
  const Graph graph = encoder();
  std::vector<Layout> layouts;
  for (const Tensor& tensor : graph.tensors) layouts.push_back(choose_layout(tensor, 64));
  // The encoder has 15 operations, so op 99 names none of them.
  const std::vector<Phase> phases = {Phase::Compute{OpId{99}, {}}};
  EXPECT_THAT(plan_memory(graph, layouts, {}, phases, CompilerOptions{}),
              FailsWith("invalid graph: memory plan inputs do not match the graph"));
  // 200 lies before tensor 0's shard 1, which starts at 256.
  const ShardPiece past_its_shard[] = {{TensorId{0}, 1, 200, 100}};  // input [32, 64]: shard 1 is [256, 512)
  EXPECT_THAT(plan_memory(graph, layouts, past_its_shard, {}, CompilerOptions{}),
              FailsWith("invalid graph: memory plan inputs do not match the graph"));
  // The encoder's tensors are ids 0 to 21, so 22 could only name a piece, and none are given.
  const std::vector<Phase> unknown_piece = {Phase::Exchange{{Transfer{0, 1, TensorId{22}, 4}}}};
  EXPECT_THAT(plan_memory(graph, layouts, {}, unknown_piece, CompilerOptions{}),
              FailsWith("invalid graph: memory plan inputs do not match the graph"));
  // With one layout fewer than there are tensors, the inputs no longer match the graph.
  layouts.pop_back();
  EXPECT_THAT(plan_memory(graph, layouts, {}, {}, CompilerOptions{}),
              FailsWith("invalid graph: memory plan inputs do not match the graph"));
}

TEST(AlignU32, RoundsUpToTheAlignment) {
  EXPECT_EQ(align_u32(0, 16), 0u);
  EXPECT_EQ(align_u32(1, 16), 16u);
  EXPECT_EQ(align_u32(32, 16), 32u);
  // 0x58001 rounds up to the next multiple of 0x1000.
  EXPECT_EQ(align_u32(0x58001, 0x1000), 0x59000u);
}

}  // namespace
}  // namespace vek::compiler
