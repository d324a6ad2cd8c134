/*
 * Composes a row-sharded FlashAttention plan into an existing schedule, and gathers its outputs
 * back into row shards. The forward path checks the Q/K/V shards against the config and plans
 * attention with blocks cut like the shards. It then moves the plan's data into the caller's SRAM
 * window around what the parent already holds, shifts the plan's tensor ids past the parent's,
 * appends a query, a key and a value exchange/compute pack pair, and finally appends the plan's
 * own schedule. The gather path appends one exchange and one compute phase that collect each query
 * block's heads into an A16 band on its own tile, then ends the task outputs. Both paths check
 * that every shard or output they read is still live at the phase that reads it, before the
 * schedule is changed.
 */
#include "vek/compiler/attention_composition.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "append_support.hpp"
#include "attention_storage.hpp"
#include "checked.hpp"
#include "occupancy_support.hpp"
#include "profile_metadata.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "vek/compiler/compose.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/compiler/occupancy.hpp"
#include "vek/exchange/error.hpp"

namespace vek::compiler {
namespace {

// Exchange transfers are counted in 4-byte words; this byte limit bounds one pack slice.
constexpr std::uint32_t TRANSFER_LIMIT_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
// Bounds the unpadded heads of one gathered row shard, which are staged side by side in this
// window.
constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = VEK21_EXCHANGE_LIMIT - VEK21_EXCHANGE_BASE;
constexpr std::uint32_t DATA_ALIGNMENT = 8;
constexpr std::uint32_t KERNEL_ALIGNMENT = 8;
constexpr std::uint8_t KERNEL_WORKERS = 6;
// A16 bands hold their columns in panels of 16; one panel row is 16 columns of 2-byte values, so
// 32 bytes.
constexpr std::uint32_t PANEL_COLUMNS = 16;
constexpr std::uint32_t PANEL_ROW_BYTES = 32;

[[nodiscard]] std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

[[nodiscard]] std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

// Rounds up to a whole number of panels: 20 gives 32, 16 stays 16, 0 stays 0.
[[nodiscard]] constexpr std::uint64_t round_up_to_panels(std::uint64_t columns) {
  return (columns + PANEL_COLUMNS - 1) / PANEL_COLUMNS * PANEL_COLUMNS;
}

// Staging lands in the exchange window without consulting occupancy, so attention data or output
// shards placed there would be overwritten by the next exchange; and there is no SRAM past the
// tile's for data to lie in.
[[nodiscard]] std::expected<void, CompileError> check_data_window(std::uint32_t base, std::uint32_t limit) {
  // Half-open ranges overlap exactly when each one starts before the other ends.
  if (base < VEK21_EXCHANGE_LIMIT && VEK21_EXCHANGE_BASE < limit) {
    return memory_error(
        fill("attention SRAM window 0x{}..0x{} overlaps the exchange window 0x50000..0x58000", Hex{base}, Hex{limit}));
  }
  // Past the exchange check, the remaining bounds of the window are left to the shared
  // addressability check.
  return check_addressable_window("attention data window", {base, limit});
}

// Tile numbers index per-tile occupancy and staging cursors, so they are checked before use.
[[nodiscard]] std::expected<void, CompileError> check_shard_tiles(std::span<const RowShardPlacement> shards,
                                                                  std::uint16_t tile_count) {
  for (const RowShardPlacement& shard : shards) {
    if (shard.tile >= tile_count) {
      return graph_error(fill("attention row shard tile {} is not below the tile count {}", shard.tile, tile_count));
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, CompileError> check_plan_tiles(const FlashAttentionPlan& plan,
                                                                 std::uint16_t tile_count) {
  // Tasks are checked before key/value blocks, and only the first tile out of range is reported.
  const auto outside = [&](std::uint16_t tile) {
    return graph_error(fill("attention plan tile {} is not below the tile count {}", tile, tile_count));
  };
  for (const AttentionTaskPlacement& task : plan.tasks) {
    if (task.tile >= tile_count) return outside(task.tile);
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    if (block.tile >= tile_count) return outside(block.tile);
  }
  return {};
}

[[nodiscard]] std::unexpected<CompileError> tensor_id_overflow() { return graph_error("attention tensor ID overflow"); }

// ---- composition checks ----

[[nodiscard]] std::uint64_t total_rows(std::span<const RowShardPlacement> shards) {
  std::uint64_t rows = 0;
  for (const RowShardPlacement& shard : shards) rows += shard.rows;
  return rows;
}

// Gives 0 for an empty span; the caller uses the result as the plan's block size.
[[nodiscard]] std::uint16_t largest_rows(std::span<const RowShardPlacement> shards) {
  std::uint16_t rows = 0;
  for (const RowShardPlacement& shard : shards) rows = std::max(rows, shard.rows);
  return rows;
}

[[nodiscard]] std::expected<void, CompileError> check_composition_inputs(const Schedule& schedule,
                                                                         std::span<const RowShardPlacement> query,
                                                                         std::span<const RowShardPlacement> key,
                                                                         std::span<const RowShardPlacement> value,
                                                                         const FlashAttentionConfig& config) {
  // A query length of zero falls back to the key sequence length.
  const std::uint16_t query_rows =
      config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  // An empty value span is caught too, since its size must equal the non-empty key span's.
  if (config.batch_size != 1 || query.empty() || key.empty() || key.size() != value.size()) {
    return graph_error("row-sharded FlashAttention composition currently requires one batch and matching K/V shards");
  }
  // Every query shard must span the full hidden width; heads are sliced out of it by column.
  const bool query_width = std::all_of(
      query.begin(), query.end(), [&](const RowShardPlacement& shard) { return shard.columns == config.hidden_size; });
  // Only the row totals are compared here: query rows against the query length, key rows against
  // the sequence length.
  if (total_rows(query) != query_rows || total_rows(key) != config.sequence_length || !query_width) {
    return graph_error("row-sharded query layout does not match the attention configuration");
  }
  // K and V shards pair up by index and must cover the same rows at full width.
  for (std::size_t index = 0; index < key.size(); ++index) {
    const RowShardPlacement& k = key[index];
    const RowShardPlacement& v = value[index];
    if (k.row_start != v.row_start || k.rows != v.rows || k.columns != config.hidden_size ||
        v.columns != config.hidden_size) {
      return graph_error("row-sharded K/V layouts do not match the attention configuration");
    }
  }
  if (config.tile_count != schedule.tile_count) return graph_error("composed schedules have different tile counts");
  // Each span is checked so that later per-tile tables can be indexed by shard tile.
  for (const auto shards : {query, key, value}) {
    if (auto tiles = check_shard_tiles(shards, schedule.tile_count); !tiles) return tiles;
  }
  return {};
}

// ---- tensor ids ----

// Calls `visit` on every tensor id the plan holds; `Plan` is const or not.
template <class Plan, class Visit>
void visit_tensor_ids(Plan& plan, Visit visit) {
  // Every reference is visited, so a tensor named in several places is seen once per reference;
  // the remap relies on this to shift each occurrence exactly once.
  for (auto& task : plan.tasks) {
    for (auto* tensor : {&task.query, &task.accumulator, &task.scores, &task.weights, &task.output}) visit(*tensor);
  }
  for (auto& block : plan.key_values) {
    visit(block.key_tensor);
    visit(block.value_tensor);
  }
  for (auto& allocation : plan.schedule.allocations) visit(allocation.tensor);
  for (auto& phase : plan.schedule.phases) {
    // A phase that is not an exchange is taken to be a compute phase.
    if (auto* exchange = phase.exchange()) {
      for (auto& transfer : exchange->transfers) visit(transfer.tensor);
      continue;
    }
    for (auto& command : phase.compute()->commands) {
      visit(command.output);
      for (auto& input : command.inputs) visit(input);
    }
  }
}

// 1 + the largest tensor id among the allocations of both schedules, or nothing on overflow.
[[nodiscard]] std::optional<std::size_t> first_tensor_after(const Schedule& schedule, const Schedule& plan) {
  // Only allocations are scanned; for example, a largest id of 41 gives 42.
  std::size_t largest = 0;
  for (const Allocation& allocation : schedule.allocations) largest = std::max(largest, allocation.tensor.value);
  for (const Allocation& allocation : plan.allocations) largest = std::max(largest, allocation.tensor.value);
  return checked_add<std::size_t>(largest, 1);
}

// ---- relocation ----

// One region of the plan to place in the data window.
struct DataRegion {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t size = 0;
};

// Each task gives four regions (query, accumulator, weights, output) and each block gives two,
// which matches the reserve exactly. Scores are left out because they are placed separately, with
// the interleaved region tried first.
[[nodiscard]] std::expected<std::vector<DataRegion>, CompileError> data_regions(const FlashAttentionPlan& plan) {
  std::vector<DataRegion> regions;
  regions.reserve(4 * plan.tasks.size() + 2 * plan.key_values.size());
  for (const AttentionTaskPlacement& task : plan.tasks) {
    const auto bytes =
        attention_task_bytes(task.query_rows, plan.head_dimension, plan.padded_head_dimension, plan.key_block_columns);
    // A missing size result means its arithmetic overflowed.
    if (!bytes) return memory_error("attention allocation overflow");
    regions.push_back({task.query, task.tile, bytes->query});
    regions.push_back({task.accumulator, task.tile, bytes->accumulator});
    regions.push_back({task.weights, task.tile, bytes->weights});
    regions.push_back({task.output, task.tile, bytes->output});
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    regions.push_back({block.key_tensor, block.tile, block.matrix_size});
    regions.push_back({block.value_tensor, block.tile, block.matrix_size});
  }
  return regions;
}

using NewAddresses = std::unordered_map<TensorId, std::uint32_t>;

// Tensors absent from the map keep their address. Only home allocations move, so exchange staging
// allocations keep their exchange-window addresses.
void apply_addresses(FlashAttentionPlan& plan, const NewAddresses& addresses) {
  const auto move = [&](TensorId tensor, std::uint32_t& address) {
    if (const auto found = addresses.find(tensor); found != addresses.end()) address = found->second;
  };
  for (AttentionTaskPlacement& task : plan.tasks) {
    move(task.query, task.query_address);
    move(task.accumulator, task.accumulator_address);
    move(task.scores, task.scores_address);
    move(task.weights, task.weights_address);
    move(task.output, task.output_address);
  }
  for (AttentionKeyValuePlacement& block : plan.key_values) {
    move(block.key_tensor, block.key_address);
    move(block.value_tensor, block.value_address);
  }
  for (Allocation& allocation : plan.schedule.allocations) {
    if (allocation.kind.is_home()) move(allocation.tensor, allocation.address);
  }
}

// ---- pack phases ----

// What one pack slice fills: a task's query or a block's key or value, on its tile.
struct PackTarget {
  // Head, row range and tile locate the source slice; output is the tensor the pack command
  // writes.
  std::uint16_t head = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t tile = 0;
  TensorId output;
};

// Queries give one target per task. Keys and values give one per block, naming the block's key or
// value tensor according to the kind.
[[nodiscard]] std::vector<PackTarget> pack_targets(const FlashAttentionPlan& plan, AttentionPackKind kind) {
  std::vector<PackTarget> targets;
  if (kind == AttentionPackKind::Query) {
    targets.reserve(plan.tasks.size());
    for (const AttentionTaskPlacement& task : plan.tasks) {
      targets.push_back({task.head, task.query_row_start, task.query_rows, task.tile, task.query});
    }
    return targets;
  }
  targets.reserve(plan.key_values.size());
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    const TensorId output = kind == AttentionPackKind::Key ? block.key_tensor : block.value_tensor;
    targets.push_back({block.head, block.key_row_start, block.key_rows, block.tile, output});
  }
  return targets;
}

[[nodiscard]] const char* pack_operation(AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query:
      return "attention_pack_query_f16";
    case AttentionPackKind::Key:
      return "attention_pack_key_f16";
    case AttentionPackKind::Value:
      return "attention_pack_value_f16";
  }
  // Reached only for a value outside the three listed kinds.
  return "attention_pack_query_f16";
}

[[nodiscard]] const char* missing_shard_message(AttentionPackKind kind) {
  return kind == AttentionPackKind::Query ? "attention query shard is missing" : "attention key/value shard is missing";
}

// The first shard cut exactly like the target's rows.
[[nodiscard]] const RowShardPlacement* shard_for(std::span<const RowShardPlacement> source, const PackTarget& target) {
  const auto found = std::find_if(source.begin(), source.end(), [&](const RowShardPlacement& shard) {
    return shard.row_start == target.row_start && shard.rows == target.rows;
  });
  return found == source.end() ? nullptr : &*found;
}

// Adds the shards that the pack pair from `exchange_phase` reads: a slice sent to another tile in
// the exchange phase, one packed on its own tile in the compute phase after it.
void add_pack_reads(std::vector<AppendRead>& reads, const FlashAttentionPlan& plan, AttentionPackKind kind,
                    std::span<const RowShardPlacement> source, std::size_t exchange_phase) {
  for (const PackTarget& target : pack_targets(plan, kind)) {
    const RowShardPlacement* shard = shard_for(source, target);
    if (shard == nullptr) continue;  // the pack phase reports it
    // With exchange_phase 10, a remote slice is read in phase 10 and a local one in phase 11.
    reads.push_back({shard->tensor, shard->tile, shard->tile != target.tile ? exchange_phase : exchange_phase + 1});
  }
}

// Builds one pack phase pair: the slices are emitted one by one, their allocations straight into
// the schedule, and the phases appended once every slice has been placed.
class PackPhaseBuilder {
 public:
  // exchange_phase_ is the phase count at construction, so no phase may be appended between
  // construction and append_phases; staging_ keeps one cursor per tile.
  PackPhaseBuilder(Schedule& schedule, std::size_t& next_tensor, const FlashAttentionPlan& plan, AttentionPackKind kind,
                   AppendOptions options)
      : schedule_(schedule),
        next_tensor_(next_tensor),
        plan_(plan),
        kind_(kind),
        options_(options),
        exchange_phase_(schedule.phases.size()),
        staging_(schedule.tile_count) {}

  std::expected<void, CompileError> emit(const RowShardPlacement& shard, const PackTarget& target) {
    const std::uint32_t head_dimension = plan_.head_dimension;
    // The head's first column in the shard; head 3 with head_dimension 64 starts at column 192.
    const std::uint32_t column = std::uint32_t{target.head} * head_dimension;
    if (std::uint64_t{column} + head_dimension > shard.columns) {
      return graph_error(fill("attention head {} does not fit its {}-column row shard", target.head, shard.columns));
    }
    // With head_dimension 40 and head 1: column 40 gives panel 2, offset 8, and 8 + 40 rounds up
    // to 48 source columns.
    const std::uint32_t panel = column / PANEL_COLUMNS;
    const std::uint32_t offset = column % PANEL_COLUMNS;
    const auto source_columns = static_cast<std::uint32_t>(round_up_to_panels(offset + head_dimension));
    // The slice covers the whole panels that hold the head's columns.
    const std::uint64_t bytes = std::uint64_t{shard.rows} * source_columns * 2;
    // Every size and address check runs before the builder changes anything.
    if (bytes > TRANSFER_LIMIT_BYTES) {
      return graph_error(fill("attention source shard is {} bytes, larger than one exchange transfer", bytes));
    }
    const auto slice_bytes = static_cast<std::uint32_t>(bytes);
    // The alias id is taken now, but next_tensor_ only advances once every check has passed.
    const TensorId alias{next_tensor_};
    const auto after_alias = checked_add<std::size_t>(next_tensor_, 1);
    if (!after_alias) return tensor_id_overflow();
    // Panels are stored one after another, each rows × 32 bytes. With 128 rows, panel 2 starts
    // 8192 bytes into the shard.
    const auto panel_offset = checked_mul(std::uint32_t{shard.rows} * panel, PANEL_ROW_BYTES);
    const auto source_address = panel_offset ? checked_add(shard.address, *panel_offset) : std::nullopt;
    // The slice must also end inside the 32-bit address space, or its alias would wrap around.
    if (!source_address || !checked_add(*source_address, slice_bytes)) {
      return memory_error("attention source address overflow");
    }

    // A slice whose shard lies on the target's own tile needs no transfer or staging.
    const bool remote = shard.tile != target.tile;
    std::uint32_t staging_address = 0;
    if (remote) {
      // Several slices may come to one tile (a tile owning several blocks), each in its own bytes.
      const auto taken = staging_.take(target.tile, slice_bytes);
      if (!taken) return memory_error(fill("attention pack staging exhausts tile {} exchange window", target.tile));
      staging_address = *taken;
    }

    next_tensor_ = *after_alias;
    // The alias names the shard bytes from this pack phase on; they stay reserved until the caller
    // ends the shard, which ends the aliases inside it too.
    schedule_.allocations.push_back(Allocation{alias, shard.tile, *source_address, slice_bytes, exchange_phase_,
                                               LIVE_TO_END, AllocationKind::Home{}});
    // The staging copy on the target tile is live only from the exchange phase until the compute
    // phase that reads it.
    if (remote) {
      transfers_.push_back(Transfer{shard.tile, target.tile, alias, slice_bytes});
      schedule_.allocations.push_back(Allocation{alias, target.tile, staging_address, slice_bytes, exchange_phase_,
                                                 exchange_phase_ + 1,
                                                 AllocationKind::ExchangeStaging{exchange_phase_}});
    }
    // The command reads the alias, with parameters rows, source_columns and the head's offset in
    // the first panel. It writes the target tensor, using a kernel keyed by the pack kind, rows ×
    // head_dimension and the head/row name.
    commands_.push_back(KernelCommand{target.tile,
                                      target.output,
                                      {alias, alias},
                                      {shard.rows, source_columns, offset},
                                      SpecializationKey{pack_operation(kind_),
                                                        {shard.rows, head_dimension},
                                                        KERNEL_WORKERS,
                                                        fill("head-{}-rows-{}", target.head, shard.row_start),
                                                        KERNEL_ALIGNMENT},
                                      profile_metadata(options_.retain_profile_metadata, [&]() -> KernelMetadata {
                                        return {{"row_start", std::to_string(shard.row_start)},
                                                {"rows", std::to_string(shard.rows)},
                                                {"head", std::to_string(target.head)}};
                                      })});
    return {};
  }

  // The exchange phase lands at exchange_phase_, and the compute phase after it carries its own
  // index as its OpId. The transfer and command lists are moved out, so one builder appends one
  // pair.
  void append_phases() {
    // Below the vector's size limit, so neither index overflows.
    schedule_.phases.push_back(Phase::Exchange{std::move(transfers_)});
    schedule_.phases.push_back(Phase::Compute{OpId{exchange_phase_ + 1}, std::move(commands_)});
  }

 private:
  // The builder holds references to the caller's schedule and id counter and must not outlive
  // them.
  Schedule& schedule_;
  std::size_t& next_tensor_;
  const FlashAttentionPlan& plan_;
  AttentionPackKind kind_;
  AppendOptions options_;
  std::size_t exchange_phase_;
  StagingCursors staging_;
  std::vector<Transfer> transfers_;
  std::vector<KernelCommand> commands_;
};

// ---- lifetimes of the composed plan ----

// Prepares the plan's lifetimes for the composed schedule and returns the positions of the plan
// allocations that must start with the pack phases. The plan's storage that is live from phase 0
// is written by the pack phases in front of the plan, so it must be live from the first of them
// (composition alone would start it after them). Each task's output is read by a later gather, so
// it stays live to the end until the gather ends it.
[[nodiscard]] std::vector<std::size_t> prepare_composed_lifetimes(FlashAttentionPlan& plan) {
  std::unordered_map<TensorId, std::uint16_t> outputs;
  outputs.reserve(plan.tasks.size());
  for (const AttentionTaskPlacement& task : plan.tasks) outputs.emplace(task.output, task.tile);
  std::vector<std::size_t> from_pack_start;
  auto& allocations = plan.schedule.allocations;
  for (std::size_t index = 0; index < allocations.size(); ++index) {
    Allocation& allocation = allocations[index];
    if (!allocation.kind.is_home()) continue;
    // Positions are taken before any reordering, for home allocations that start at phase 0.
    if (allocation.live_from == 0) from_pack_start.push_back(index);
    const auto output = outputs.find(allocation.tensor);
    if (output != outputs.end() && output->second == allocation.tile) allocation.live_until = LIVE_TO_END;
  }
  return from_pack_start;
}

// ---- gather ----

using QueryBlock = std::pair<std::uint16_t, std::uint16_t>;  // (query_row_start, query_rows)

// The map orders groups by (row_start, rows), so blocks come out by ascending row start. That
// order fixes each block's destination tile, both in the read check and in the gather.
[[nodiscard]] std::map<QueryBlock, std::vector<const AttentionTaskPlacement*>> tasks_by_query_block(
    const FlashAttentionPlan& plan) {
  std::map<QueryBlock, std::vector<const AttentionTaskPlacement*>> groups;
  for (const AttentionTaskPlacement& task : plan.tasks)
    groups[{task.query_row_start, task.query_rows}].push_back(&task);
  return groups;
}

// Sorts the group in place by head and accepts only heads 0..head_count-1, each exactly once.
// Heads {2,0,1} with a count of 3 pass; {0,0,2} fail.
[[nodiscard]] bool covers_every_head(std::vector<const AttentionTaskPlacement*>& group, std::uint32_t head_count) {
  std::stable_sort(group.begin(), group.end(),
                   [](const AttentionTaskPlacement* a, const AttentionTaskPlacement* b) { return a->head < b->head; });
  if (group.size() != head_count) return false;
  for (std::size_t position = 0; position < group.size(); ++position) {
    if (group[position]->head != position) return false;
  }
  return true;
}

// The task outputs the gather from `exchange_phase` reads: the outputs of query block i go to
// tile i, sent there in the exchange phase or, when already there, read in the compute phase.
[[nodiscard]] std::vector<AppendRead> gather_reads(
    const std::map<QueryBlock, std::vector<const AttentionTaskPlacement*>>& groups, std::size_t exchange_phase) {
  std::vector<AppendRead> reads;
  // The counter follows the same map order as the gather's destination_index, so block i's reads
  // are checked against tile i.
  std::size_t destination = 0;
  for (const auto& [block, tasks] : groups) {
    for (const AttentionTaskPlacement* task : tasks) {
      reads.push_back({task->output, task->tile, task->tile != destination ? exchange_phase : exchange_phase + 1});
    }
    ++destination;
  }
  return reads;
}

// Ends the tasks' live-to-end outputs once the gather's compute phase has read them.
void end_task_outputs(Schedule& schedule, const FlashAttentionPlan& plan, std::size_t end_phase) {
  std::unordered_map<TensorId, std::uint16_t> outputs;
  outputs.reserve(plan.tasks.size());
  for (const AttentionTaskPlacement& task : plan.tasks) outputs.emplace(task.output, task.tile);
  for (Allocation& allocation : schedule.allocations) {
    if (!allocation.kind.is_home() || allocation.live_until != LIVE_TO_END || allocation.live_from >= end_phase) {
      continue;
    }
    const auto output = outputs.find(allocation.tensor);
    if (output != outputs.end() && output->second == allocation.tile) allocation.live_until = end_phase;
  }
}

// The order of steps matters: the checks, relocation and id remap touch only the plan, and the
// schedule is not changed until the pack phases are appended.
std::expected<FlashAttentionPlan, CompileError> append_flash_attention_from_a16_qkv_untraced(
    Schedule& schedule, std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
    std::span<const RowShardPlacement> value, const FlashAttentionConfig& config) {
  VEK_RETURN_IF_ERROR(check_composition_inputs(schedule, query, key, value, config));
  // The plan's blocks are the shards' own cut, so that every block finds its shard.
  FlashAttentionConfig blocked = config;
  blocked.query_block_rows = largest_rows(query);
  blocked.key_block_rows = largest_rows(key);
  VEK_ASSIGN_OR_RETURN(auto plan, plan_flash_attention(blocked));
  // The pack pairs take phases pack_start to pack_start+5. With pack_start 7, query is 7/8, key
  // 9/10 and value 11/12, which the reads below assume.
  const std::size_t pack_start = schedule.phases.size();
  const std::array<std::pair<AttentionPackKind, std::span<const RowShardPlacement>>, 3> packs = {
      {{AttentionPackKind::Query, query}, {AttentionPackKind::Key, key}, {AttentionPackKind::Value, value}}};
  std::vector<AppendRead> reads;
  for (std::size_t pack = 0; pack < packs.size(); ++pack) {
    add_pack_reads(reads, plan, packs[pack].first, packs[pack].second, pack_start + 2 * pack);
  }
  // All Q/K/V reads are checked against the schedule as it is now, before anything is appended.
  VEK_RETURN_IF_ERROR(check_inputs_live(schedule, reads, JustEndedInputKind::Refuse));
  // Relocation sees the parent's occupancy from its current phase count on; the pack aliases added
  // later lie inside the parent's own shards.
  VEK_RETURN_IF_ERROR(relocate_appended_attention(schedule, plan, config.data_base, config.data_limit));
  // The parent's first fresh id becomes the plan's offset, so the plan's ids cannot collide with
  // the parent's. The pack aliases then start after the largest id of both.
  const auto base = first_fresh_tensor(schedule);
  if (!base) return tensor_id_overflow();
  VEK_RETURN_IF_ERROR(remap_attention_tensors(plan, *base));
  auto next_tensor = first_tensor_after(schedule, plan.schedule);
  if (!next_tensor) return tensor_id_overflow();

  // From here on the schedule grows; a failure keeps what was appended before it.
  for (const auto& [kind, source] : packs) {
    if (auto packed = append_attention_pack_phase(schedule, *next_tensor, source, plan, kind,
                                                  AppendOptions{config.retain_profile_metadata});
        !packed) {
      return std::unexpected(packed.error());
    }
  }

  // Runs before the child schedule is copied in, so the copied allocations carry the open-ended
  // outputs.
  const std::vector<std::size_t> from_pack_start = prepare_composed_lifetimes(plan);
  // The allocation count before the append is the offset that turns plan positions into schedule
  // positions.
  const std::size_t first_appended = schedule.allocations.size();
  VEK_RETURN_IF_ERROR(append_child_schedule(schedule, plan.schedule));
  // Composition would start these after the pack phases; they are pulled back to pack_start so the
  // storage the pack commands write is reserved from the first pack phase.
  for (const std::size_t index : from_pack_start) schedule.allocations[first_appended + index].live_from = pack_start;
  return plan;
}

}  // namespace

// Progress is marked done only on success; a failure still returns the error, and the schedule may
// hold what was appended before it.
std::expected<FlashAttentionPlan, CompileError> append_flash_attention_from_a16_qkv(
    Schedule& schedule, std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
    std::span<const RowShardPlacement> value, const FlashAttentionConfig& config) {
  progress::begun("append_flash_attention_from_a16_qkv", schedule);
  auto appended = append_flash_attention_from_a16_qkv_untraced(schedule, query, key, value, config);
  if (appended) progress::done("append_flash_attention_from_a16_qkv", schedule);
  return appended;
}

// The plan is changed only after every score and data region has found an address; any earlier
// failure leaves it untouched.
std::expected<void, CompileError> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                                              std::uint32_t data_base, std::uint32_t data_limit) {
  if (auto clear = check_data_window(data_base, data_limit); !clear) return clear;
  if (auto tiles = check_plan_tiles(plan, parent.tile_count); !tiles) return tiles;
  VEK_ASSIGN_OR_RETURN(auto regions, data_regions(plan));

  // What the parent holds from the attention's first phase on, over the window and the interleaved
  // region both, wherever the window lies relative to that region.
  const std::uint32_t span_base = std::min(data_base, VEK21_INTERLEAVED_MEMORY_BASE);
  const std::uint32_t span_limit = std::max(data_limit, VEK21_INTERLEAVED_MEMORY_LIMIT);
  TileOccupancy occupied = occupied_intervals_by_tile(parent.allocations, parent.tile_count, parent.phases.size(),
                                                      LIVE_TO_END, span_base, span_limit);

  NewAddresses addresses;
  // One address per data region plus one per task's scores.
  addresses.reserve(regions.size() + plan.tasks.size());
  // Scores go to the interleaved region while it has room, else into the data window.
  const MemoryArena score_arenas[] = {{VEK21_INTERLEAVED_MEMORY_BASE, VEK21_INTERLEAVED_MEMORY_LIMIT},
                                      {data_base, data_limit}};
  // Scores are placed first, low in the first arena with room; each placement is made against that
  // task's tile occupancy.
  for (const AttentionTaskPlacement& task : plan.tasks) {
    const auto size = attention_scratch_bytes(task.query_rows, plan.key_block_columns, plan.padded_head_dimension);
    if (!size) return memory_error("attention allocation overflow");
    auto address =
        allocate_from_occupied_arenas(occupied[task.tile], *size, score_arenas, DATA_ALIGNMENT, MemoryPlacement::Low);
    if (!address) return std::unexpected(address.error());
    addresses[task.scores] = *address;
  }

  // Largest first packs the window tightest; equal sizes keep their collection order.
  std::stable_sort(regions.begin(), regions.end(),
                   [](const DataRegion& a, const DataRegion& b) { return a.size > b.size; });
  const MemoryConstraint window{data_base, data_limit, DATA_ALIGNMENT, MemoryPlacement::Low};
  for (const DataRegion& region : regions) {
    // Each region is placed against its own tile's occupancy within the data window only; the
    // first region that does not fit returns the error.
    VEK_ASSIGN_OR_RETURN(auto address, allocate_from_occupied(occupied[region.tile], region.size, window));
    addresses[region.tensor] = address;
  }

  apply_addresses(plan, addresses);
  // The addresses have moved, so the plan's recorded peak SRAM figures are dropped rather than
  // kept.
  plan.schedule.peak_sram.clear();
  return {};
}

// The first pass finds the largest id and checks that largest + base fits. Since every id is at
// most the largest, no shift in the second pass can overflow. With a largest id of 30 and base
// 100, ids 0..30 become 100..130.
std::expected<void, CompileError> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base) {
  std::size_t largest = 0;
  visit_tensor_ids(std::as_const(plan), [&](const TensorId& tensor) { largest = std::max(largest, tensor.value); });
  if (!checked_add(largest, base)) return tensor_id_overflow();
  visit_tensor_ids(plan, [&](TensorId& tensor) { tensor.value += base; });
  return {};
}

// Tile and liveness checks run before any change. Allocations made by earlier targets stay in the
// schedule if a later target fails, but the phase pair is appended only when every target has
// succeeded.
std::expected<void, CompileError> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                                              std::span<const RowShardPlacement> source,
                                                              const FlashAttentionPlan& plan, AttentionPackKind kind,
                                                              AppendOptions options) {
  if (auto tiles = check_shard_tiles(source, schedule.tile_count); !tiles) return tiles;
  if (auto tiles = check_plan_tiles(plan, schedule.tile_count); !tiles) return tiles;
  std::vector<AppendRead> reads;
  add_pack_reads(reads, plan, kind, source, schedule.phases.size());
  VEK_RETURN_IF_ERROR(check_inputs_live(schedule, reads, JustEndedInputKind::Refuse));
  PackPhaseBuilder builder(schedule, next_tensor, plan, kind, options);
  for (const PackTarget& target : pack_targets(plan, kind)) {
    const RowShardPlacement* shard = shard_for(source, target);
    // Every target must find a shard cut exactly like its rows.
    if (shard == nullptr) return graph_error(missing_shard_message(kind));
    if (auto emitted = builder.emit(*shard, target); !emitted) return emitted;
  }
  builder.append_phases();
  return {};
}

namespace {

std::expected<std::vector<RowShardPlacement>, CompileError> append_flash_attention_to_a16_row_shards_untraced(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base, std::uint32_t data_limit,
    AppendOptions options) {
  // An empty plan, a base that is not 8-aligned, or an empty or inverted window is refused.
  if (plan.tasks.empty() || data_base % DATA_ALIGNMENT != 0 || data_base >= data_limit) {
    return graph_error("attention output gather requires tasks and an aligned SRAM arena");
  }
  VEK_RETURN_IF_ERROR(check_data_window(data_base, data_limit));
  VEK_RETURN_IF_ERROR(check_plan_tiles(plan, schedule.tile_count));
  const bool one_batch = std::all_of(plan.tasks.begin(), plan.tasks.end(),
                                     [](const AttentionTaskPlacement& task) { return task.batch == 0; });
  if (!one_batch) return graph_error("row-sharded attention output currently requires one batch");
  // The head count is the largest head plus one, so heads 0..7 give 8.
  std::uint32_t head_count = 0;
  for (const AttentionTaskPlacement& task : plan.tasks)
    head_count = std::max<std::uint32_t>(head_count, task.head + 1u);
  const std::uint32_t d = plan.head_dimension;
  // hidden_size is head_count × d and must fit 16 bits; with 8 heads of 64 it is 512.
  const auto hidden_size = checked_narrow<std::uint16_t>(head_count * d);
  if (!hidden_size) return graph_error("attention hidden size overflow");
  auto groups = tasks_by_query_block(plan);
  // Each output is checked against the phase that reads it: the exchange phase if it must move,
  // else the compute phase.
  if (auto live = check_inputs_live(schedule, gather_reads(groups, schedule.phases.size()), JustEndedInputKind::Refuse);
      !live) {
    return std::unexpected(live.error());
  }
  auto next_tensor = first_fresh_tensor(schedule);
  if (!next_tensor) return tensor_id_overflow();
  // Returns the current id and advances the counter, or gives nothing without advancing when the
  // next id would overflow.
  const auto take_tensor = [&]() -> std::optional<TensorId> {
    const auto after = checked_add<std::size_t>(*next_tensor, 1);
    if (!after) return std::nullopt;
    return TensorId{std::exchange(*next_tensor, *after)};
  };

  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;  // below the vector's size limit
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(plan.tasks.size());
  std::vector<RowShardPlacement> shards;
  shards.reserve(groups.size());
  // Shard k lands on tile k, and each tile takes one shard, so what the earlier shards add never
  // lies on a later shard's tile: one pass over the allocations serves every destination.
  const MemoryConstraint window{data_base, data_limit, DATA_ALIGNMENT, MemoryPlacement::Low};
  // Occupancy is built only for the tiles that can be destinations; a block past the tile count is
  // refused before this table is indexed.
  const auto destination_count = static_cast<std::uint16_t>(std::min<std::size_t>(groups.size(), schedule.tile_count));
  // Allocations live at or after the compute phase count as taken when placing shards.
  const TileOccupancy destinations_occupied = occupied_intervals_by_tile(
      schedule.allocations, destination_count, compute_phase, LIVE_TO_END, window.base, window.limit);
  std::size_t destination_index = 0;
  for (auto& [block, tasks] : groups) {
    const auto [row_start, rows] = block;
    if (!covers_every_head(tasks, head_count)) return graph_error("attention output has incomplete head coverage");
    // The destination tile is the block's position in map order, so the first block goes to tile
    // 0.
    const auto destination_tile = checked_narrow<std::uint16_t>(destination_index++);
    if (!destination_tile) return graph_error("attention destination tile overflow");
    if (*destination_tile >= schedule.tile_count) {
      return graph_error("attention output needs more row-shard destination tiles");
    }
    // The heads are staged side by side in the exchange window, unpadded.
    const std::uint64_t activation_bytes = std::uint64_t{*hidden_size} * rows * 2;
    if (activation_bytes > EXCHANGE_WINDOW_BYTES) {
      return graph_error(fill("attention row shard is {} bytes, larger than the exchange window", activation_bytes));
    }
    // The shard itself is an A16 band: its last panel is whole even when the width is not.
    const auto shard_bytes = static_cast<std::uint32_t>(round_up_to_panels(*hidden_size) * rows * 2);
    auto address = find_free_region_in_occupied(destinations_occupied[*destination_tile], *destination_tile,
                                                shard_bytes, compute_phase, LIVE_TO_END, window);
    if (!address) return std::unexpected(address.error());
    const auto destination_tensor = take_tensor();
    if (!destination_tensor) return tensor_id_overflow();
    schedule.allocations.push_back(Allocation{*destination_tensor, *destination_tile, *address, shard_bytes,
                                              compute_phase, LIVE_TO_END, AllocationKind::Home{}});
    shards.push_back(
        RowShardPlacement{*destination_tile, row_start, rows, *hidden_size, *destination_tensor, *address});

    // Head h is staged at VEK21_EXCHANGE_BASE + h × head_bytes. With d 64 and 32 rows each head
    // takes 4096 bytes, so head 3 starts 12288 bytes in. All heads together equal
    // activation_bytes, which was checked against the window.
    const std::uint32_t head_bytes = d * rows * 2;
    for (const AttentionTaskPlacement* task : tasks) {
      // An output already on the destination tile is read in place during the compute phase.
      if (task->tile != *destination_tile) {
        transfers.push_back(Transfer{task->tile, *destination_tile, task->output, head_bytes});
        schedule.allocations.push_back(
            Allocation{task->output, *destination_tile, VEK21_EXCHANGE_BASE + head_bytes * task->head, head_bytes,
                       exchange_phase, compute_phase, AllocationKind::ExchangeStaging{exchange_phase}});
      }
      // A view of the whole shard that gives the command the shard's address. It is live in the
      // phase that writes it, inside the shard's own storage, so it takes no further bytes.
      const auto output_alias = take_tensor();
      if (!output_alias) return tensor_id_overflow();
      schedule.allocations.push_back(Allocation{*output_alias, *destination_tile, *address, shard_bytes, compute_phase,
                                                compute_phase + 1, AllocationKind::Home{}});
      // Each command writes the whole-shard alias from one task output, with parameters rows and
      // the head's first column head × d, using a kernel keyed by rows × d.
      commands.push_back(KernelCommand{*destination_tile,
                                       *output_alias,
                                       {task->output, task->output},
                                       {rows, task->head * d},
                                       SpecializationKey{"attention_unpack_head_f16",
                                                         {rows, d},
                                                         KERNEL_WORKERS,
                                                         fill("head-{}-rows-{}", task->head, row_start),
                                                         KERNEL_ALIGNMENT},
                                       profile_metadata(options.retain_profile_metadata, [&]() -> KernelMetadata {
                                         return {{"label", "gather attention heads"},
                                                 {"head", std::to_string(task->head)},
                                                 {"row_start", std::to_string(row_start)},
                                                 {"rows", std::to_string(rows)}};
                                       })});
    }
  }
  // The phases are appended only after every block has succeeded; allocations pushed for earlier
  // blocks remain in the schedule if a later block fails.
  schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.push_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  // Task outputs that were left live to the end are closed after the gather's compute phase has
  // read them.
  end_task_outputs(schedule, plan, compute_phase + 1);
  return shards;
}

}  // namespace

// Progress is marked done only on success; the returned shards are in ascending row order, with
// shard k on tile k.
std::expected<std::vector<RowShardPlacement>, CompileError> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base, std::uint32_t data_limit,
    AppendOptions options) {
  progress::begun("append_flash_attention_to_a16_row_shards", schedule);
  auto appended = append_flash_attention_to_a16_row_shards_untraced(schedule, plan, data_base, data_limit, options);
  if (appended) progress::done("append_flash_attention_to_a16_row_shards", schedule);
  return appended;
}

// Values outside the three kinds are printed with a placeholder instead of a kind name.
std::ostream& operator<<(std::ostream& out, AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query:
      return out << "Query";
    case AttentionPackKind::Key:
      return out << "Key";
    case AttentionPackKind::Value:
      return out << "Value";
  }
  return out << "AttentionPackKind(?)";
}

}  // namespace vek::compiler
