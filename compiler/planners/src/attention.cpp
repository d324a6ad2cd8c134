/*
 * Plans blocked FP16 FlashAttention over a machine of tiles: it picks query and key block heights,
 * gives each (batch, head, query block) task a tile of its own, places every key/value block on an
 * owner tile, and emits a schedule of five phases per key block plus one finalisation phase.
 * `choose_blocking` fixes every size first. `AttentionPlanner` then runs in a fixed order:
 * per-tile cursors lay out task data, then key/value data. The bounds are checked, and only then
 * are allocations, phases and staging records written into the plan. The partition, block-size and
 * byte-size helpers at the end are public functions that this planner also uses.
 */
#include "vek/compiler/attention.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "attention_storage.hpp"
#include "checked.hpp"
#include "key_interner.hpp"
#include "profile_metadata.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/compiler/memory.hpp"
#include "vek/exchange/error.hpp"

namespace vek::compiler {
namespace {

// The byte size of one exchange transfer; a key or value block must fit in it, since `bring_block`
// sends each block as one transfer.
constexpr std::uint32_t TRANSFER_LIMIT_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
constexpr std::uint32_t DATA_ALIGNMENT = 8;
constexpr std::uint32_t KERNEL_ALIGNMENT = 8;
constexpr std::uint8_t KERNEL_WORKERS = 6;
// The smallest query block height the automatic search tries, unless the query sequence is shorter
// than this.
constexpr std::uint16_t AUTOMATIC_QUERY_ROWS_MIN = 6;
// Phases per key block: exchange, scores, softmax, weights·V, merge.
constexpr std::size_t PHASES_PER_KEY_BLOCK = 5;

// Both error helpers return `std::unexpected` directly, so a planner function can `return
// graph_error(...)` from any function with an `std::expected` result.
[[nodiscard]] std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

[[nodiscard]] std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

// Rounds up to a multiple of 16, for example 72 becomes 80 and 96 stays 96.
[[nodiscard]] constexpr std::uint32_t round_up_16(std::uint32_t value) { return (value + 15) / 16 * 16; }

// Rounds the quotient up, for example ceil_div(1024, 96) is 11; `part` must be non-zero.
[[nodiscard]] constexpr std::uint64_t ceil_div(std::uint64_t total, std::uint64_t part) {
  return (total + part - 1) / part;
}

// Block sizes and counts, all fixed before any SRAM is laid out.
struct Blocking {
  std::uint16_t query_rows = 0;        // Q, per (batch, head)
  std::uint16_t head_dimension = 0;    // d
  std::uint16_t padded_dimension = 0;  // D
  // The nominal query rows per task; tasks made by `balanced_partition` may hold one row fewer.
  std::uint16_t query_block_rows = 0;
  std::uint16_t query_blocks = 0;  // per (batch, head)
  // The nominal key rows per block. The blocks actually cut by `balanced_partition` may be
  // shorter; for example, 1024 rows in 11 blocks are 94 and 93 rows, not 96.
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_blocks = 0;         // K, per (batch, head)
  std::uint16_t key_block_columns = 0;  // C
};

// Without an explicit height, this picks the smallest height, from 6 up, for which every head's
// query blocks still get one tile each. For example, with 16 heads, 1024 query rows and 256 tiles
// it needs ceil(1024 / rows) <= 16, so it picks 64. An explicit height is only clamped here;
// `choose_blocking` checks that its tasks fit the tiles.
[[nodiscard]] std::expected<std::uint16_t, CompileError> choose_query_block_rows(const FlashAttentionConfig& config,
                                                                                 std::uint16_t query_rows,
                                                                                 std::uint64_t heads_in_all) {
  if (config.query_block_rows != 0) return std::min(config.query_block_rows, query_rows);
  const std::uint16_t smallest = std::min(AUTOMATIC_QUERY_ROWS_MIN, query_rows);
  // The counter is 32 bits wide, so the loop still ends when `query_rows` is 65535.
  for (std::uint32_t rows = smallest; rows <= query_rows; ++rows) {
    if (heads_in_all * ceil_div(query_rows, rows) <= config.tile_count) return static_cast<std::uint16_t>(rows);
  }
  // Reached only when one task per head, at the full query length, is already more than the tiles.
  return graph_error(fill("attention needs at least {} tiles, one for each batch/head", heads_in_all));
}

// The largest key block height whose block stays within one exchange transfer.
[[nodiscard]] std::expected<std::uint16_t, CompileError> maximum_key_rows(std::uint16_t sequence_length,
                                                                          std::uint32_t padded_dimension) {
  // Takes the rows of 2 × D bytes that fit one transfer, rounded down to 16. For D = 80: 16592 /
  // 160 = 103, which rounds down to 96. D = 512 still gives 16 rows, while D = 528 gives 0, so a
  // zero here means the head dimension is too large.
  const std::uint32_t fitting_rows = TRANSFER_LIMIT_BYTES / (padded_dimension * 2) / 16 * 16;
  if (fitting_rows == 0) return graph_error("one attention key row exceeds the exchange limit");
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(sequence_length, fitting_rows));
}

[[nodiscard]] std::expected<Blocking, CompileError> choose_blocking(const FlashAttentionConfig& config) {
  Blocking blocking;
  // A query length of 0 means the queries are as long as the keys.
  blocking.query_rows = config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  const auto head_dimension = static_cast<std::uint16_t>(config.hidden_size / config.attention_heads);
  // The finalisation kernel converts the output in pairs of values, so d must be even.
  if (head_dimension % 2 != 0) return graph_error("FP16 attention finalization requires an even head dimension");
  blocking.head_dimension = head_dimension;

  // The product is taken in 64 bits, so batch × heads cannot wrap before it is compared with the
  // tile count.
  const std::uint64_t heads_in_all = std::uint64_t{config.batch_size} * config.attention_heads;
  auto query_block_rows = choose_query_block_rows(config, blocking.query_rows, heads_in_all);
  if (!query_block_rows) return std::unexpected(query_block_rows.error());
  blocking.query_block_rows = *query_block_rows;
  blocking.query_blocks = static_cast<std::uint16_t>(ceil_div(blocking.query_rows, blocking.query_block_rows));
  const std::uint64_t task_count = heads_in_all * blocking.query_blocks;
  if (task_count > config.tile_count) {
    return graph_error(fill("attention needs {} query tasks but only {} tiles are available; increase query_block_rows",
                            task_count, config.tile_count));
  }

  const std::uint32_t padded_dimension = round_up_16(head_dimension);
  VEK_ASSIGN_OR_RETURN(auto maximum, maximum_key_rows(config.sequence_length, padded_dimension));
  blocking.padded_dimension = static_cast<std::uint16_t>(padded_dimension);  // at most 512 once a row fits

  const std::uint16_t chosen =
      config.key_block_rows != 0 ? config.key_block_rows : select_key_block_rows(config.sequence_length, maximum);
  // A chosen or requested height longer than the sequence is cut to the sequence. A zero request
  // never gets here, because zero selects the automatic height instead.
  const std::uint16_t key_block_rows = std::min(chosen, config.sequence_length);
  if (key_block_rows == 0 || key_block_rows > maximum) {
    return graph_error(
        fill("attention key blocks may contain at most {} rows for head dimension {}", maximum, head_dimension));
  }
  blocking.key_block_rows = key_block_rows;
  blocking.key_blocks = static_cast<std::uint16_t>(ceil_div(config.sequence_length, key_block_rows));
  // The stored width of a scores row and the stored height of a key or value matrix, padded to 16.
  // Every block, however short, is stored at this size.
  blocking.key_block_columns = static_cast<std::uint16_t>(round_up_16(key_block_rows));
  return blocking;
}

// Received key and value blocks land in the exchange window without consulting occupancy, so
// cursor-placed data there would be overwritten by the first exchange.
[[nodiscard]] bool overlaps_exchange_window(std::uint32_t base, std::uint32_t limit) {
  // A half-open overlap test, so a window that ends exactly at 0x50000 passes.
  return base < VEK21_EXCHANGE_LIMIT && VEK21_EXCHANGE_BASE < limit;
}

[[nodiscard]] std::string decimal(std::size_t value) { return std::to_string(value); }

void append_piece(std::string& out, std::string_view text) { out += text; }

template <class Number>
requires std::is_integral_v<Number>
void append_piece(std::string& out, Number number) {
  // 24 characters hold any 64-bit integer with its sign, so `to_chars` cannot run out of room.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, written.ptr);
}

// `fill` for the names of the kernel commands, of which a plan holds tens of thousands: decimal
// numbers and text only, without a stream per call.
template <class... Args>
[[nodiscard]] std::string kernel_text(std::string_view pattern, const Args&... args) {
  // Replaces each "{}" in turn with the next argument. Arguments without a slot are dropped, and
  // slots without an argument stay literally "{}". For example, ("attention_qk_init_{}_rows",
  // "large") gives "attention_qk_init_large_rows".
  std::string out;
  out.reserve(pattern.size() + 6 * sizeof...(args));
  std::size_t position = 0;
  const auto fill_slot = [&](const auto& arg) {
    const std::size_t slot = pattern.find("{}", position);
    if (slot == std::string_view::npos) return;
    out.append(pattern.substr(position, slot - position));
    append_piece(out, arg);
    position = slot + 2;
  };
  (fill_slot(args), ...);
  out.append(pattern.substr(position));
  return out;
}

// "large" marks a task or block of the full nominal height, and "small" marks a shorter one cut by
// `balanced_partition`.
[[nodiscard]] std::string_view size_word(bool full_block) { return full_block ? "large" : "small"; }

// Maps a key block to its place in the merge sequence. With 11 blocks, block 0 is "initial", block
// 10 is "final" and the rest are "middle"; a lone block is "single".
[[nodiscard]] std::string_view merge_role(std::uint16_t block, std::uint16_t block_count) {
  const bool first = block == 0;
  const bool last = block + 1 == block_count;
  if (first && last) return "single";
  if (first) return "initial";
  if (last) return "final";
  return "middle";
}

// A home allocation for one tensor on one tile over phases [live_from, live_until).
[[nodiscard]] Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                              std::size_t live_from, std::size_t live_until) {
  return Allocation{tensor, tile, address, size, live_from, live_until, AllocationKind::Home{}};
}

// A staging allocation starts at the exchange phase that fills it, and its kind records that phase
// as well.
[[nodiscard]] Allocation staging(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                                 std::size_t exchange_phase, std::size_t live_until) {
  return Allocation{
      tensor, tile, address, size, exchange_phase, live_until, AllocationKind::ExchangeStaging{exchange_phase}};
}

// Every attention kernel is specialised for six workers and 8-byte alignment; only the operation,
// shape and role differ.
[[nodiscard]] SpecializationKey attention_key(std::string operation, std::vector<std::size_t> shape, std::string role) {
  return SpecializationKey{std::move(operation), std::move(shape), KERNEL_WORKERS, std::move(role), KERNEL_ALIGNMENT};
}

[[nodiscard]] KernelCommand attention_command(std::uint16_t tile, TensorId output, CommandInputs inputs,
                                              CommandArguments arguments, SharedValue<SpecializationKey> specialization,
                                              std::map<std::string, std::string> metadata) {
  return KernelCommand{
      tile, output, std::move(inputs), std::move(arguments), std::move(specialization), std::move(metadata)};
}

// The descriptive fields shared by the softmax, weights·V and merge commands. Causal masking is
// never planned, so "causal" is always "false".
[[nodiscard]] std::map<std::string, std::string> task_metadata(const AttentionTaskPlacement& task,
                                                               const AttentionKeyValuePlacement& block,
                                                               const FlashAttentionConfig& config,
                                                               std::uint16_t head_dimension, std::string_view label) {
  return {
      {"label", std::string(label)},
      {"batch", decimal(task.batch)},
      {"head", decimal(task.head)},
      {"sequence_length", decimal(config.sequence_length)},
      {"head_dimension", decimal(head_dimension)},
      {"query_row_start", decimal(task.query_row_start)},
      {"query_rows", decimal(task.query_rows)},
      {"key_row_start", decimal(block.key_row_start)},
      {"key_rows", decimal(block.key_rows)},
      {"causal", "false"},
  };
}

// Lays out one plan: per-tile cursors for task and key/value data, then the phases.
class AttentionPlanner {
 public:
  // Every tile's cursor starts at `data_base`. The planner holds `config` by reference, so the
  // config must outlive `run`.
  AttentionPlanner(const FlashAttentionConfig& config, const Blocking& blocking)
      : config_(config), blocking_(blocking), cursors_(config.tile_count, config.data_base) {}

  // The steps run in a fixed order. All cursor placement and bound checks happen before anything
  // is written into `plan_`, so a failure returns before any phase is built. Staging records are
  // gathered while the phases are built and are appended after every home allocation;
  // `add_home_allocations` reserved room for them.
  std::expected<FlashAttentionPlan, CompileError> run() {
    VEK_RETURN_IF_ERROR(place_tasks());
    VEK_RETURN_IF_ERROR(place_key_values());
    VEK_RETURN_IF_ERROR(check_tile_data());

    plan_.schedule.tile_count = config_.tile_count;
    add_home_allocations();
    for (std::uint16_t block = 0; block < blocking_.key_blocks; ++block) append_key_block_step(block);
    append_finalisation();
    auto& allocations = plan_.schedule.allocations;
    allocations.insert(allocations.end(), staging_.begin(), staging_.end());
    record_peaks();

    plan_.head_dimension = blocking_.head_dimension;
    plan_.padded_head_dimension = blocking_.padded_dimension;
    plan_.query_block_rows = blocking_.query_block_rows;
    plan_.key_block_rows = blocking_.key_block_rows;
    plan_.key_block_columns = blocking_.key_block_columns;
    return std::move(plan_);
  }

 private:
  // Five phases per key block plus the finalisation phase, for example 11 × 5 + 1 = 56.
  [[nodiscard]] std::size_t phase_count() const { return PHASES_PER_KEY_BLOCK * blocking_.key_blocks + 1; }

  // Ids are handed out from 0 in placement order: five per task, then a key and a value per block.
  TensorId fresh_tensor() { return TensorId{next_tensor_++}; }

  // The aligned address of `size` bytes on the tile's cursor; advances the cursor past them.
  std::expected<std::uint32_t, CompileError> allocate(std::uint16_t tile, std::uint32_t size) {
    std::uint32_t& cursor = cursors_[tile];
    const auto address = checked_align_up(cursor, DATA_ALIGNMENT);
    const auto end = address ? checked_add(*address, size) : std::nullopt;
    if (!end) return memory_error("attention allocation overflow");
    cursor = *end;
    return *address;
  }

  std::expected<void, CompileError> place_tasks() {
    // Tasks are ordered by batch, then head, then query block, so a head's tasks are consecutive
    // and the index of any task is head_index × query_blocks + block.
    plan_.tasks.reserve(std::size_t{config_.batch_size} * config_.attention_heads * blocking_.query_blocks);
    for (std::uint16_t batch = 0; batch < config_.batch_size; ++batch) {
      for (std::uint16_t head = 0; head < config_.attention_heads; ++head) {
        for (std::uint16_t block = 0; block < blocking_.query_blocks; ++block) {
          auto placed =
              place_task(batch, head, balanced_partition(blocking_.query_rows, blocking_.query_blocks, block));
          // Returns the error of the first task that fails to place.
          if (!placed) return placed;
        }
      }
    }
    return {};
  }

  std::expected<void, CompileError> place_task(std::uint16_t batch, std::uint16_t head, RowRange rows) {
    AttentionTaskPlacement task{};
    task.batch = batch;
    task.head = head;
    task.query_row_start = rows.start;
    task.query_rows = rows.count;
    // Fewer tasks than tiles was checked while blocking, so the count fits a tile number.
    task.tile = static_cast<std::uint16_t>(plan_.tasks.size());
    const auto bytes = attention_task_bytes(rows.count, blocking_.head_dimension, blocking_.padded_dimension,
                                            blocking_.key_block_columns);
    const auto scores_bytes =
        attention_scratch_bytes(rows.count, blocking_.key_block_columns, blocking_.padded_dimension);
    if (!bytes || !scores_bytes) return memory_error("attention allocation overflow");

    VEK_ASSIGN_OR_RETURN(auto query, allocate(task.tile, bytes->query));
    // Query, accumulator, weights and output are laid out one after another on the tile's cursor.
    // The scores block is not taken from the cursor.
    VEK_ASSIGN_OR_RETURN(auto accumulator, allocate(task.tile, bytes->accumulator));
    // The scores block is scratch of the kernels and lies at the start of the interleaved region.
    if (*scores_bytes > VEK21_INTERLEAVED_MEMORY_LIMIT - VEK21_INTERLEAVED_MEMORY_BASE) {
      return memory_error(fill("attention score block for tile {} exceeds interleaved SRAM", task.tile));
    }
    VEK_ASSIGN_OR_RETURN(auto weights, allocate(task.tile, bytes->weights));
    VEK_ASSIGN_OR_RETURN(auto output, allocate(task.tile, bytes->output));

    task.query_address = query;
    task.accumulator_address = accumulator;
    // Every task's scores block lies at the same address on its own tile, which is possible
    // because each tile runs only one task.
    task.scores_address = VEK21_INTERLEAVED_MEMORY_BASE;
    task.weights_address = weights;
    task.output_address = output;
    task.query = fresh_tensor();
    task.accumulator = fresh_tensor();
    task.scores = fresh_tensor();
    task.weights = fresh_tensor();
    task.output = fresh_tensor();
    plan_.tasks.push_back(task);
    return {};
  }

  // The tile owning key block `block` of a head whose query tasks start at `first_task`.
  [[nodiscard]] std::uint16_t key_block_owner(std::size_t head_index, std::size_t first_task,
                                              std::uint16_t block) const {
    // With one task per head, the blocks would all pile onto that task's tile, so they are spread
    // by a global count instead. For example, head 2 with 11 blocks on 256 tiles puts its blocks
    // on tiles 22 to 32.
    if (blocking_.query_blocks == 1) {
      // A head with a single task spreads its blocks over the whole machine.
      const std::uint64_t spread = std::uint64_t{head_index} * blocking_.key_blocks + block;
      return static_cast<std::uint16_t>(spread % config_.tile_count);
    }
    // With several tasks per head, block b goes to the tile of the head's task b mod query_blocks;
    // with 4 query blocks, block 5 lands on the second task's tile.
    return static_cast<std::uint16_t>(plan_.tasks[first_task + block % blocking_.query_blocks].tile);
  }

  std::expected<void, CompileError> place_key_values() {
    // Every key or value matrix is stored at C × D × 2 bytes, even for a shorter block; for
    // example, 96 × 80 × 2 = 15360.
    const auto matrix_size = matrix_storage_bytes(blocking_.key_block_columns, blocking_.padded_dimension);
    if (!matrix_size) return memory_error("attention allocation overflow");
    // Blocks are ordered by head_index × key_blocks + block. `block_of` looks them up by that
    // index, so the order must not change.
    plan_.key_values.reserve(std::size_t{config_.batch_size} * config_.attention_heads * blocking_.key_blocks);
    for (std::uint16_t batch = 0; batch < config_.batch_size; ++batch) {
      for (std::uint16_t head = 0; head < config_.attention_heads; ++head) {
        const std::size_t head_index = std::size_t{batch} * config_.attention_heads + head;
        const std::size_t first_task = head_index * blocking_.query_blocks;
        for (std::uint16_t block = 0; block < blocking_.key_blocks; ++block) {
          const RowRange rows = balanced_partition(config_.sequence_length, blocking_.key_blocks, block);
          AttentionKeyValuePlacement placement{};
          placement.batch = batch;
          placement.head = head;
          placement.key_row_start = rows.start;
          placement.key_rows = rows.count;
          placement.tile = key_block_owner(head_index, first_task, block);
          placement.matrix_size = *matrix_size;
          // Key and value go onto the owner's cursor after any task data that tile already holds.
          VEK_ASSIGN_OR_RETURN(auto key, allocate(placement.tile, *matrix_size));
          VEK_ASSIGN_OR_RETURN(auto value, allocate(placement.tile, *matrix_size));
          placement.key_address = key;
          placement.value_address = value;
          placement.key_tensor = fresh_tensor();
          placement.value_tensor = fresh_tensor();
          plan_.key_values.push_back(placement);
        }
      }
    }
    return {};
  }

  // Every tile's cursor-placed data [data_base, cursor) must end within the window and stay clear
  // of the interleaved region, where the scores blocks lie.
  [[nodiscard]] std::expected<void, CompileError> check_tile_data() const {
    // Limit failures of every tile are reported before any overlap with the interleaved region is
    // looked at.
    for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
      if (cursors_[tile] <= config_.data_limit) continue;
      return memory_error(fill("attention data exhausts tile {}: 0x{} exceeds 0x{}", tile, Hex{cursors_[tile]},
                               Hex{config_.data_limit}));
    }
    for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
      const std::uint32_t cursor = cursors_[tile];
      // A tile with no cursor-placed data has nothing to clash with.
      if (cursor == config_.data_base) continue;
      // Tests the used range [data_base, cursor) against the interleaved region, where every
      // task's scores block lies.
      if (config_.data_base < VEK21_INTERLEAVED_MEMORY_LIMIT && VEK21_INTERLEAVED_MEMORY_BASE < cursor) {
        return memory_error(
            fill("attention data of tile {} at 0x{}..0x{} overlaps the interleaved SRAM 0x80000..0x88000", tile,
                 Hex{config_.data_base}, Hex{cursor}));
      }
    }
    return {};
  }

  // Task and key/value storage is live from phase 0, so data put there before the program (or by
  // phases a composing caller puts in front) stays; each output only over the final phase.
  void add_home_allocations() {
    // All inputs and scratch span the whole schedule. Each output only spans the last phase, the
    // finalisation that writes it.
    const std::size_t phases = phase_count();
    // The dereference cannot fail, because `place_task` already returned an error for any task
    // whose sizes overflow.
    const auto bytes = [&](const AttentionTaskPlacement& task) {
      // Checked while the task was placed.
      return *attention_task_bytes(task.query_rows, blocking_.head_dimension, blocking_.padded_dimension,
                                   blocking_.key_block_columns);
    };
    auto& allocations = plan_.schedule.allocations;
    // Reserves 5 entries per task, 2 per key/value block and the staging count, so the later
    // insert of `staging_` does not reallocate.
    allocations.reserve(5 * plan_.tasks.size() + 2 * plan_.key_values.size() + staging_capacity());
    for (const AttentionTaskPlacement& task : plan_.tasks) {
      const AttentionTaskBytes sizes = bytes(task);
      const std::uint32_t scores =
          *attention_scratch_bytes(task.query_rows, blocking_.key_block_columns, blocking_.padded_dimension);
      allocations.push_back(home(task.query, task.tile, task.query_address, sizes.query, 0, phases));
      allocations.push_back(home(task.accumulator, task.tile, task.accumulator_address, sizes.accumulator, 0, phases));
      allocations.push_back(home(task.scores, task.tile, task.scores_address, scores, 0, phases));
      allocations.push_back(home(task.weights, task.tile, task.weights_address, sizes.weights, 0, phases));
      allocations.push_back(home(task.output, task.tile, task.output_address, sizes.output, phases - 1, phases));
    }
    for (const AttentionKeyValuePlacement& block : plan_.key_values) {
      allocations.push_back(home(block.key_tensor, block.tile, block.key_address, block.matrix_size, 0, phases));
      allocations.push_back(home(block.value_tensor, block.tile, block.value_address, block.matrix_size, 0, phases));
    }
  }

  // Counts the (task, key block) pairs whose block lives on another tile. Each such pair stages a
  // key and a value, hence the factor of 2; this matches the two records `bring_block` pushes.
  [[nodiscard]] std::size_t staging_capacity() const {
    std::size_t remote = 0;
    for (std::uint16_t block = 0; block < blocking_.key_blocks; ++block) {
      for (const AttentionTaskPlacement& task : plan_.tasks) remote += block_of(task, block).tile != task.tile;
    }
    return 2 * remote;
  }

  // Key/value blocks are indexed by head_index × key_blocks + block, the order in which
  // `place_key_values` pushed them.
  [[nodiscard]] const AttentionKeyValuePlacement& block_of(const AttentionTaskPlacement& task,
                                                           std::uint16_t block) const {
    const std::size_t head_index = std::size_t{task.batch} * config_.attention_heads + task.head;
    return plan_.key_values[head_index * blocking_.key_blocks + block];
  }

  // Builds the five phases for one key block, with one command per task in each compute phase.
  // Scores turns query and key into `scores`. Softmax turns `scores` into `weights`. Weights·V
  // writes weights × value back into the `scores` buffer. Merge folds that buffer and `weights`
  // into the FP32 accumulator.
  void append_key_block_step(std::uint16_t block) {
    const std::size_t exchange_phase = plan_.schedule.phases.size();
    const std::string_view role = merge_role(block, blocking_.key_blocks);
    std::vector<Transfer> transfers;
    std::vector<KernelCommand> scores, softmax, weighted_values, merge;
    scores.reserve(plan_.tasks.size());
    softmax.reserve(plan_.tasks.size());
    weighted_values.reserve(plan_.tasks.size());
    merge.reserve(plan_.tasks.size());

    // Maps the role to a cache slot: single 3, initial 2, final 1, middle 0.
    const std::size_t merge_role_index =
        static_cast<std::size_t>(block == 0) * 2 + static_cast<std::size_t>(block + 1 == blocking_.key_blocks);
    // Sized once, on the first key block; later calls leave the cached keys in place.
    repeated_keys_of_task_.resize(plan_.tasks.size());
    for (std::size_t index = 0; index < plan_.tasks.size(); ++index) {
      const AttentionTaskPlacement& task = plan_.tasks[index];
      const AttentionKeyValuePlacement& key_value = block_of(task, block);
      // A task whose key/value block is on its own tile reads it in place, with no transfer.
      if (key_value.tile != task.tile) bring_block(transfers, task, key_value, exchange_phase);

      const std::string_view query_size = size_word(task.query_rows == blocking_.query_block_rows);
      const std::string_view key_size = size_word(key_value.key_rows == blocking_.key_block_rows);
      const std::size_t q = task.query_rows;
      const std::size_t d = blocking_.head_dimension;
      const std::size_t padded = blocking_.padded_dimension;
      const bool retain = config_.retain_profile_metadata;
      const auto block_metadata = [&](std::string_view label) {
        return profile_metadata(
            retain, [&] { return task_metadata(task, key_value, config_, blocking_.head_dimension, label); });
      };
      const std::size_t columns = blocking_.key_block_columns;
      const unsigned query_end = task.query_row_start + task.query_rows;
      const unsigned key_end = key_value.key_row_start + key_value.key_rows;

      // The scores key names the exact query and key row ranges, so it differs for every task and
      // block and is built anew each time.
      scores.push_back(attention_command(
          task.tile, task.scores, {task.query, key_value.key_tensor}, {},
          attention_key(kernel_text("attention_qk_init_{}_rows", query_size), {q, padded, columns},
                        kernel_text("attention-qk-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch, task.head,
                                    task.query_row_start, query_end, key_value.key_row_start, key_end)),
          profile_metadata(retain, [&]() -> KernelMetadata {
            return {{"label", "FlashAttention QK AMP"},
                    {"batch", decimal(task.batch)},
                    {"head", decimal(task.head)},
                    {"query_rows", decimal(task.query_rows)},
                    {"key_rows", decimal(key_value.key_rows)}};
          })));
      softmax.push_back(attention_command(
          task.tile, task.weights, {task.scores, task.scores}, {},
          attention_key(kernel_text("attention_softmax_{}_query_{}_key_f16", query_size, key_size),
                        {q, key_value.key_rows},
                        kernel_text("attention-softmax-batch-{}-head-{}-queries-{}-{}-keys-{}-{}", task.batch,
                                    task.head, task.query_row_start, query_end, key_value.key_row_start, key_end)),
          block_metadata("FlashAttention block softmax")));
      // The weights·V and merge keys name only the batch and head, so every key block repeats them:
      // each task builds its key once, and once per merge role.
      RepeatedKeys& repeated = repeated_keys_of_task_[index];
      // Built on the first key block and reused afterwards, since its shape and role depend on the
      // task alone.
      if (!repeated.weighted_values) {
        repeated.weighted_values = repeated_keys_.intern(
            attention_key(kernel_text("attention_pv_init_{}_rows", query_size), {q, columns, padded},
                          kernel_text("attention-pv-batch-{}-head-{}", task.batch, task.head)));
      }
      std::optional<SharedValue<SpecializationKey>>& merge_key = repeated.merge[merge_role_index];
      // Each role builds at most once per task, so at most four merge keys are built per task over
      // the whole schedule.
      if (!merge_key) {
        merge_key = repeated_keys_.intern(
            attention_key(kernel_text("attention_merge_{}_query_{}_block_f16", query_size, role), {q, d},
                          kernel_text("attention-merge-batch-{}-head-{}", task.batch, task.head)));
      }
      weighted_values.push_back(attention_command(task.tile, task.scores, {task.weights, key_value.value_tensor}, {},
                                                  *repeated.weighted_values, block_metadata("FlashAttention PV AMP")));
      merge.push_back(attention_command(task.tile, task.accumulator, {task.scores, task.weights}, {}, *merge_key,
                                        block_metadata("FlashAttention FP32 block merge")));
    }

    auto& phases = plan_.schedule.phases;
    // Phases are appended in data order, and each compute phase gets the OpId of its own index,
    // exchange_phase + 1 to + 4.
    phases.push_back(Phase::Exchange{std::move(transfers)});
    phases.push_back(Phase::Compute{OpId{exchange_phase + 1}, std::move(scores)});
    phases.push_back(Phase::Compute{OpId{exchange_phase + 2}, std::move(softmax)});
    phases.push_back(Phase::Compute{OpId{exchange_phase + 3}, std::move(weighted_values)});
    phases.push_back(Phase::Compute{OpId{exchange_phase + 4}, std::move(merge)});
  }

  // Sends a key/value block from its owner to a task on another tile. The key is read by the
  // scores phase right after the exchange, the value by the weights·V phase two later; one tile
  // runs one task, so it receives at most one block per step.
  void bring_block(std::vector<Transfer>& transfers, const AttentionTaskPlacement& task,
                   const AttentionKeyValuePlacement& block, std::size_t exchange_phase) {
    // Both transfers carry the owner's own tensor ids, and the staging records below give those
    // same tensors storage on the receiving tile.
    transfers.push_back(Transfer{block.tile, task.tile, block.key_tensor, block.matrix_size});
    transfers.push_back(Transfer{block.tile, task.tile, block.value_tensor, block.matrix_size});
    // A block matrix is a whole number of 512-byte units within one 16592-byte transfer, so at
    // most 16384 bytes, and key plus value fit the 32 KiB exchange window.
    staging_.push_back(staging(block.key_tensor, task.tile, VEK21_EXCHANGE_BASE, block.matrix_size, exchange_phase,
                               exchange_phase + 1));
    // The value sits just above the key in the exchange window, so the two matrices of one block
    // never overlap.
    staging_.push_back(staging(block.value_tensor, task.tile, VEK21_EXCHANGE_BASE + block.matrix_size,
                               block.matrix_size, exchange_phase, exchange_phase + 3));
  }

  // Adds the last phase, in which each task converts its FP32 accumulator into the FP16 output;
  // `{pairs}` is the kernel's single argument. For example, q = 64 and d = 72 give 2304 pairs.
  void append_finalisation() {
    const std::size_t phase = plan_.schedule.phases.size();
    std::vector<KernelCommand> commands;
    commands.reserve(plan_.tasks.size());
    for (const AttentionTaskPlacement& task : plan_.tasks) {
      // d is even, so q × d / 2 is whole; q × d is below 2^16 × 2^9.
      const std::uint32_t pairs = std::uint32_t{task.query_rows} * blocking_.head_dimension / 2;
      const unsigned query_end = task.query_row_start + task.query_rows;
      commands.push_back(attention_command(
          task.tile, task.output, {task.accumulator, task.query}, {pairs},
          attention_key(
              "attention_f32_to_f16", {task.query_rows, blocking_.head_dimension},
              kernel_text("batch-{}-head-{}-queries-{}-{}", task.batch, task.head, task.query_row_start, query_end)),
          profile_metadata(config_.retain_profile_metadata, [&]() -> KernelMetadata {
            return {{"label", "Attention FP16 output"},
                    {"batch", decimal(task.batch)},
                    {"head", decimal(task.head)},
                    {"query_row_start", decimal(task.query_row_start)},
                    {"query_rows", decimal(task.query_rows)}};
          })));
    }
    // This phase is phase_count() - 1, the one phase in which `add_home_allocations` makes each
    // output live.
    plan_.schedule.phases.push_back(Phase::Compute{OpId{phase}, std::move(commands)});
  }

  // The cursor-placed bytes of every tile that holds some; the scores block and the staging
  // window are not counted.
  void record_peaks() {
    for (std::size_t tile = 0; tile < cursors_.size(); ++tile) {
      if (cursors_[tile] == config_.data_base) continue;
      plan_.schedule.peak_sram[static_cast<std::uint16_t>(tile)] = cursors_[tile] - config_.data_base;
    }
  }

  // A reference to the caller's config, valid only while `run` is executing.
  const FlashAttentionConfig& config_;
  Blocking blocking_;
  std::vector<std::uint32_t> cursors_;
  // Starts at 0 and counts up by one for every tensor the plan names.
  std::size_t next_tensor_ = 0;
  FlashAttentionPlan plan_;
  std::vector<Allocation> staging_;
  KeyInterner repeated_keys_;  // keys that recur in every key block
  // A task's recurring keys once built: its weights·V key, and its merge key for each role
  // (indexed by first block × 2 + last block).
  struct RepeatedKeys {
    std::optional<SharedValue<SpecializationKey>> weighted_values;
    std::array<std::optional<SharedValue<SpecializationKey>>, 4> merge;
  };
  std::vector<RepeatedKeys> repeated_keys_of_task_;
};

}  // namespace

// Accepts a config only if the five counts are non-zero and `hidden_size` divides evenly by the
// heads. A query length must be 0 or at least 6, and the data window must be non-empty with an
// 8-aligned base. Every failure gives the same message.
std::expected<void, CompileError> validate(const FlashAttentionConfig& config) {
  const bool dimensions = config.batch_size != 0 && config.sequence_length != 0 && config.hidden_size != 0 &&
                          config.attention_heads != 0 && config.tile_count != 0;
  const bool query_rows = config.query_sequence_length == 0 || config.query_sequence_length >= 6;
  const bool integral_heads = dimensions && config.hidden_size % config.attention_heads == 0;
  const bool window = config.data_base < config.data_limit && config.data_base % DATA_ALIGNMENT == 0;
  if (dimensions && query_rows && integral_heads && window) return {};
  return graph_error("flash attention requires non-zero dimensions, integral heads, and aligned memory");
}

namespace {

// Checks run from the cheapest to the one that needs the chosen blocking. A blocking error is
// reported before an overlap of the data window with the exchange window.
std::expected<FlashAttentionPlan, CompileError> plan_flash_attention_untraced(const FlashAttentionConfig& config) {
  VEK_RETURN_IF_ERROR(validate(config));
  VEK_RETURN_IF_ERROR(check_planner_tile_count("flash attention", config.tile_count));
  if (auto window = check_addressable_window("attention data window", {config.data_base, config.data_limit}); !window) {
    return std::unexpected(window.error());
  }
  VEK_ASSIGN_OR_RETURN(auto blocking, choose_blocking(config));
  if (overlaps_exchange_window(config.data_base, config.data_limit)) {
    return memory_error(fill("attention SRAM window 0x{}..0x{} overlaps the exchange window 0x50000..0x58000",
                             Hex{config.data_base}, Hex{config.data_limit}));
  }
  return AttentionPlanner(config, blocking).run();
}

}  // namespace

std::expected<FlashAttentionPlan, CompileError> plan_flash_attention(const FlashAttentionConfig& config) {
  progress::planning("plan_flash_attention", config.tile_count);
  auto plan = plan_flash_attention_untraced(config);
  // Progress is marked done only for a plan that succeeded.
  if (plan) progress::done("plan_flash_attention", plan->schedule);
  return plan;
}

RowRange balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index) {
  // An index past the last part, including any index when `parts` is 0, gives an empty range at
  // `total`, so the division below never sees zero.
  if (index >= parts) return RowRange{total, 0};
  const std::uint32_t base = total / parts;
  const std::uint32_t larger = total % parts;
  // The first total % parts parts are one row longer. For example, 1024 rows in 11 parts: part 0
  // is [0, 94), part 1 is [94, 187), and part 10 starts at 10 × 93 + 1 = 931 and ends at 1024.
  const std::uint32_t start = index * base + std::min<std::uint32_t>(index, larger);
  const std::uint32_t count = index < larger ? base + 1 : base;
  // start + count <= total for every index below parts.
  return RowRange{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(count)};
}

std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows) {
  std::uint16_t best_rows = 0;
  std::uint64_t best_cost = 0;
  std::uint64_t best_stored = 0;
  if (sequence_length == 0) return 0;
  // Cost is the stored rows (each block padded to 16) plus 16 per block. For 1024 rows with at
  // most 96 per block, 11 blocks of up to 96 cost 1056 + 176 = 1232, while 13 blocks of 79 cost
  // 1040 + 208 = 1248, so 1232 wins.
  for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows) {
    const std::uint64_t blocks = ceil_div(sequence_length, rows);
    const std::uint64_t stored = blocks * round_up_16(rows);
    const std::uint64_t cost = stored + 16 * blocks;
    // On a tie in cost and stored rows, the later, taller height replaces the earlier one, so 96
    // wins over 94 and 95.
    const bool better = best_rows == 0 || cost < best_cost || (cost == best_cost && stored <= best_stored);
    if (!better) continue;
    best_rows = static_cast<std::uint16_t>(rows);
    best_cost = cost;
    best_stored = stored;
  }
  return best_rows;
}

// The bytes of a key or value block of `rows` rows, padded to 16 rows; returns nothing on 32-bit
// overflow.
std::optional<std::uint32_t> key_value_block_bytes(std::uint32_t rows, std::uint32_t padded_dimension) {
  const auto stored_rows = checked_align_up(rows, std::uint32_t{16});
  if (!stored_rows) return std::nullopt;
  return matrix_storage_bytes(*stored_rows, padded_dimension);
}

// Returns storage_rows × padded_dimension × 2 bytes, or nothing when either product overflows 32
// bits.
std::optional<std::uint32_t> matrix_storage_bytes(std::uint32_t storage_rows, std::uint32_t padded_dimension) {
  const auto elements = checked_mul(storage_rows, padded_dimension);
  if (!elements) return std::nullopt;
  return checked_mul(*elements, std::uint32_t{2});
}

std::optional<std::uint32_t> attention_scratch_bytes(std::uint32_t query_rows, std::uint32_t key_block_columns,
                                                     std::uint32_t padded_head_dimension) {
  // The scratch holds either the q × C scores or the q × D weights·V result, so it is sized for
  // the wider of the two.
  const auto elements = checked_mul(query_rows, std::max(key_block_columns, padded_head_dimension));
  if (!elements) return std::nullopt;
  return checked_mul(*elements, std::uint32_t{2});
}

FlashAttentionConfig FlashAttentionConfig::k318_default() {
  // Gives d = 1152 / 16 = 72. The zero query length and block heights select the full sequence and
  // the automatic heights.
  return {.batch_size = 1,
          .query_sequence_length = 0,
          .sequence_length = 1024,
          .hidden_size = 1152,
          .attention_heads = 16,
          .query_block_rows = 0,
          .key_block_rows = 0,
          .tile_count = target::K318_TILE_COUNT,
          .data_base = K318_DEFAULT_DATA_BASE,
          .data_limit = VEK21_DATA_LIMIT_MAX};
}

std::ostream& operator<<(std::ostream& out, const FlashAttentionConfig& config) {
  // Prints the data window as a half-open hexadecimal range, [base, limit).
  return out << "FlashAttentionConfig { batch_size: " << config.batch_size
             << ", query_sequence_length: " << config.query_sequence_length
             << ", sequence_length: " << config.sequence_length << ", hidden_size: " << config.hidden_size
             << ", attention_heads: " << config.attention_heads << ", query_block_rows: " << config.query_block_rows
             << ", key_block_rows: " << config.key_block_rows << ", tile_count: " << config.tile_count << ", data: [0x"
             << Hex{config.data_base} << ", 0x" << Hex{config.data_limit}
             << "), retain_profile_metadata: " << (config.retain_profile_metadata ? "true" : "false") << " }";
}

std::ostream& operator<<(std::ostream& out, const AttentionTaskPlacement& task) {
  return out << "AttentionTaskPlacement { batch: " << task.batch << ", head: " << task.head << ", queries: ["
             << task.query_row_start << ", +" << task.query_rows << "), tile: " << task.tile
             << ", query: " << task.query.value << " @0x" << Hex{task.query_address}
             << ", accumulator: " << task.accumulator.value << " @0x" << Hex{task.accumulator_address}
             << ", scores: " << task.scores.value << " @0x" << Hex{task.scores_address}
             << ", weights: " << task.weights.value << " @0x" << Hex{task.weights_address}
             << ", output: " << task.output.value << " @0x" << Hex{task.output_address} << " }";
}

std::ostream& operator<<(std::ostream& out, const AttentionKeyValuePlacement& block) {
  return out << "AttentionKeyValuePlacement { batch: " << block.batch << ", head: " << block.head << ", keys: ["
             << block.key_row_start << ", +" << block.key_rows << "), tile: " << block.tile
             << ", key: " << block.key_tensor.value << " @0x" << Hex{block.key_address}
             << ", value: " << block.value_tensor.value << " @0x" << Hex{block.value_address}
             << ", matrix_size: " << block.matrix_size << " }";
}

std::ostream& operator<<(std::ostream& out, const FlashAttentionPlan& plan) {
  out << "FlashAttentionPlan { head_dimension: " << plan.head_dimension
      << ", padded_head_dimension: " << plan.padded_head_dimension << ", query_block_rows: " << plan.query_block_rows
      << ", key_block_rows: " << plan.key_block_rows << ", key_block_columns: " << plan.key_block_columns
      << ",\n  tasks: [";
  // Tasks print in plan order, which is also tile order.
  for (const AttentionTaskPlacement& task : plan.tasks) out << "\n    " << task;
  out << "],\n  key_values: [";
  for (const AttentionKeyValuePlacement& block : plan.key_values) out << "\n    " << block;
  return out << "],\n  schedule: " << plan.schedule << " }";
}

std::ostream& operator<<(std::ostream& out, const RowRange& range) {
  // Prints the range as its start and row count, not as an end row.
  return out << "RowRange [" << range.start << ", +" << range.count << ')';
}

}  // namespace vek::compiler
