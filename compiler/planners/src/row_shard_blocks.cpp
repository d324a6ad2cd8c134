/*
 * Turns 64-column FP16 blocks into one row shard per block row, and views row shards as blocks
 * again. `BlocksToRowShards::run` validates the blocks, groups them into block rows with
 * `group_block_rows`, and plans copies in which shard i lives on tile i. Blocks held on another
 * tile are staged through `RoundCursors` buffers that split the copies into rounds. Only once
 * every shard has storage does `append` write allocations and one exchange and compute phase pair
 * per round, numbered from the schedule's phase count at construction.
 * `view_row_shards_as_a16_blocks` adds no phases, only aliasing allocations.
 */
#include "vek/compiler/row_shard_blocks.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "append_support.hpp"
#include "band_storage.hpp"
#include "checked.hpp"
#include "profile_metadata.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/compiler/occupancy.hpp"
#include "vek/exchange/encoding.hpp"

namespace vek::compiler {
namespace {

constexpr std::uint16_t BLOCK_COLUMNS = 64;
constexpr std::uint32_t SHARD_ALIGNMENT = 8;
constexpr std::uint32_t STAGING_ALIGNMENT = 32;
// `MAX_TRANSFER_WORDS` counts 4-byte words, so this is the largest block one transfer may carry.
constexpr std::uint32_t TRANSFER_LIMIT_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
// The copy kernel splits a block's rows among these workers; the arguments carry quotient and
// remainder, so 100 rows give 16 rows per worker with 4 left over.
constexpr std::uint8_t KERNEL_WORKERS = 6;
constexpr std::uint32_t KERNEL_ALIGNMENT = 8;

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// rows × 64 FP16 values; at most 65535 × 128 bytes, so it always fits 32 bits.
std::uint32_t block_bytes(const BlockPlacement& block) { return std::uint32_t{block.rows} * block.columns * 2; }

// Only `AtHome` yields null, which callers use as the success test; the final return covers values
// outside the enumerators.
const char* storage_problem(BandStorage storage) {
  switch (storage) {
    case BandStorage::AtHome:
      return nullptr;
    case BandStorage::NoHome:
      return "has no home allocation";
    case BandStorage::NotAtHome:
      return "is not at its tensor's home address";
    case BandStorage::Overruns:
      return "does not fit its home allocation";
  }
  return "has unknown storage";
}

// ---- blocks to row shards ----

// The blocks of one block row, by block column; every row of the shard comes from them.
struct BlockRow {
  std::uint16_t block_row = 0;
  // Shared by every block of the row; `group_block_rows` rejects a block whose range differs.
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  // Indexed by `block_column`; a null slot means no block has been seen for that column.
  std::vector<const BlockPlacement*> columns;
};

// The tile is checked first so that the storage lookup only runs for a tile the schedule has.
std::expected<void, CompileError> check_block(const BlockPlacement& block, const AllocationIndex& index,
                                              std::uint16_t tile_count) {
  if (block.tile >= tile_count) {
    return graph_error(fill("blocks to row shards block ({}, {}) lies on tile {} beyond the schedule's {} tiles",
                            block.block_row, block.block_column, block.tile, tile_count));
  }
  const BandStorage storage = band_storage(index, block.tensor, block.tile, block.address, block_bytes(block));
  if (const char* problem = storage_problem(storage)) {
    return graph_error(fill("blocks to row shards block ({}, {}) {} on tile {}", block.block_row, block.block_column,
                            problem, block.tile));
  }
  if (block_bytes(block) > TRANSFER_LIMIT_BYTES) {
    return graph_error(fill("blocks to row shards block ({}, {}) of {} bytes exceeds one exchange transfer",
                            block.block_row, block.block_column, block_bytes(block)));
  }
  return {};
}

// For block column 3, `column_start` must be 192; the product is compared in 32 bits.
bool is_c16_block(const BlockPlacement& block) {
  return block.columns == BLOCK_COLUMNS && block.rows > 0 &&
         std::uint32_t{block.column_start} == std::uint32_t{block.block_column} * BLOCK_COLUMNS;
}

// The block rows in row order, each with one block per column block 0 .. the largest.
std::expected<std::vector<BlockRow>, CompileError> group_block_rows(std::span<const BlockPlacement> blocks) {
  // Every row gets as many slots as the largest block column plus one, so a largest column of 2
  // gives 3 slots. `ranges::max` needs a non-empty span, which `run` ensures.
  const std::uint16_t column_blocks = std::ranges::max(blocks, {}, &BlockPlacement::block_column).block_column + 1;
  std::map<std::uint16_t, BlockRow> by_block_row;
  for (const BlockPlacement& block : blocks) {
    // The first block seen for a block row fixes the row range that every later block of that row
    // must match.
    auto [entry, fresh] = by_block_row.try_emplace(block.block_row);
    BlockRow& row = entry->second;
    if (fresh)
      row = BlockRow{block.block_row, block.row_start, block.rows, std::vector<const BlockPlacement*>(column_blocks)};
    if (row.row_start != block.row_start || row.rows != block.rows) {
      return graph_error(fill("blocks to row shards block row {} does not have one row range", block.block_row));
    }
    // A reference to the slot, so the duplicate test and the store act on the same entry.
    const BlockPlacement*& slot = row.columns[block.block_column];
    if (slot != nullptr) {
      return graph_error(fill("blocks to row shards has block ({}, {}) twice", block.block_row, block.block_column));
    }
    // Points into the caller's span, which must outlive the returned rows.
    slot = &block;
  }
  std::vector<BlockRow> rows;
  rows.reserve(by_block_row.size());
  // The map yields block rows in ascending order. A row with fewer blocks than the widest row
  // fails here, so every returned row has the same column count.
  for (auto& [index, row] : by_block_row) {
    for (std::size_t column = 0; column < row.columns.size(); ++column) {
      if (row.columns[column] == nullptr) {
        return graph_error(fill("blocks to row shards is missing block ({}, {})", index, column));
      }
    }
    rows.push_back(std::move(row));
  }
  // Block row numbers need not follow row order, so rows are sorted by `row_start` before the
  // overlap test. Rows at 0 with 16 rows and at 8 overlap because 16 > 8; gaps between rows are
  // allowed.
  std::ranges::sort(rows, {}, &BlockRow::row_start);
  for (std::size_t index = 1; index < rows.size(); ++index) {
    const BlockRow& before = rows[index - 1];
    if (std::uint32_t{before.row_start} + before.rows > rows[index].row_start) {
      return graph_error(fill("blocks to row shards block rows overlap at row {}", rows[index].row_start));
    }
  }
  return rows;
}

// Staging buffers in rounds: a tile takes buffers from 0x50000 up, and when the next one would
// pass the end of the exchange window, it starts over in the next round (the next exchange and
// compute phase pair), where the buffers of the round before are no longer live.
class RoundCursors {
 public:
  struct Buffer {
    std::size_t round = 0;
    std::uint32_t address = 0;
  };

  explicit RoundCursors(std::size_t tile_count) : tiles_(tile_count) {}

  // `bytes` is at most one transfer, so a fresh window always holds it.
  Buffer take(std::uint16_t tile, std::uint32_t bytes) {
    Cursor& cursor = tiles_[tile];
    if (cursor.next + bytes > VEK21_EXCHANGE_LIMIT) cursor = Cursor{cursor.round + 1, VEK21_EXCHANGE_BASE};
    const Buffer buffer{cursor.round, cursor.next};
    // Rounds the end up to 32 bytes, so a 100-byte buffer at the base moves the cursor to base +
    // 128.
    cursor.next = (cursor.next + bytes + STAGING_ALIGNMENT - 1) / STAGING_ALIGNMENT * STAGING_ALIGNMENT;
    // Rounds are shared by all tiles, so the count is the largest round any tile reached.
    rounds_ = std::max(rounds_, cursor.round + 1);
    return buffer;
  }

  [[nodiscard]] std::size_t rounds() const { return rounds_; }

 private:
  struct Cursor {
    std::size_t round = 0;
    std::uint32_t next = VEK21_EXCHANGE_BASE;
  };
  std::vector<Cursor> tiles_;
  // Starts at 1, so there is always one phase pair even when nothing is staged.
  std::size_t rounds_ = 1;
};

// One block's way into its shard: staged in round `round` when it lies on another tile.
struct BlockCopy {
  const BlockPlacement* block = nullptr;
  std::size_t shard = 0;
  // Zero for a block already on its shard's tile, which is copied in the first compute phase.
  std::size_t round = 0;
  // Set only for a block on another tile; it is the staging address on the shard's tile.
  std::optional<std::uint32_t> staging;
};

// Both inputs name the block's tensor. The arguments are the row count, rows per worker, leftover
// rows and the block's first column within the band.
KernelCommand copy_command(const BlockPlacement& block, std::uint16_t tile, TensorId band_view,
                           bool retain_profile_metadata) {
  const std::uint32_t rows = block.rows;
  return KernelCommand{
      .tile = tile,
      .output = band_view,
      .inputs = {block.tensor, block.tensor},
      .arguments = {rows, rows / KERNEL_WORKERS, rows % KERNEL_WORKERS, block.column_start},
      .specialization = SpecializationKey{.operation = std::string(C16_TO_A16_BAND_KERNEL),
                                          .shape = {block.rows, block.columns},
                                          .worker_count = KERNEL_WORKERS,
                                          .role = "blocks-to-row-shards",
                                          .alignment = KERNEL_ALIGNMENT},
      .metadata = profile_metadata(retain_profile_metadata,
                                   [&]() -> KernelMetadata {
                                     // Built only when profile metadata is retained, so no strings
                                     // are formatted otherwise.
                                     return {{"label", "blocks to row shards"},
                                             {"row_start", std::to_string(block.row_start)},
                                             {"column_start", std::to_string(block.column_start)}};
                                   }),
  };
}

class BlocksToRowShards {
 public:
  // Phases appended later are numbered from the phase count captured here.
  BlocksToRowShards(Schedule& schedule, const MemoryPolicy& memory, BlocksToRowShardsOptions options)
      : schedule_(schedule), memory_(memory), options_(options), first_phase_(schedule.phases.size()) {}

  std::expected<std::vector<RowShardPlacement>, CompileError> run(std::span<const BlockPlacement> blocks) {
    VEK_RETURN_IF_ERROR(memory_.validate());
    // `all_of` holds for an empty span, so emptiness is tested separately; `group_block_rows`
    // needs at least one block.
    if (blocks.empty() || !std::ranges::all_of(blocks, is_c16_block)) {
      return graph_error("blocks to row shards requires 64-column blocks");
    }
    const AllocationIndex index(schedule_.allocations, tensors_of(blocks, &BlockPlacement::tensor));
    for (const BlockPlacement& block : blocks) {
      if (auto checked = check_block(block, index, schedule_.tile_count); !checked)
        return std::unexpected(checked.error());
    }
    VEK_ASSIGN_OR_RETURN(auto rows, group_block_rows(blocks));
    // Shard i goes to tile i, so there can be no more shards than tiles.
    if (rows.size() > schedule_.tile_count) {
      return graph_error(fill("blocks to row shards needs {} row shards but only {} tiles are available", rows.size(),
                              schedule_.tile_count));
    }
    // Every row has the same slot count, so the first row gives the band width; 3 column blocks
    // give 192.
    const std::size_t width = rows.front().columns.size() * BLOCK_COLUMNS;
    // At most 1023 column blocks fit a 16-bit width.
    if (width > UINT16_MAX) return graph_error(fill("blocks to row shards row width {} does not fit 16 bits", width));

    const std::vector<BlockCopy> copies = plan_copies(rows);
    VEK_RETURN_IF_ERROR(check_sendable(copies));
    // Every read is of one of the blocks, so the blocks' index serves the check.
    VEK_RETURN_IF_ERROR(check_inputs_live(schedule_, index, reads(copies), JustEndedInputKind::Refuse));
    // One fresh tensor per shard plus one view tensor per copy.
    const auto first_tensor = first_fresh_tensor(schedule_);
    if (!first_tensor || !checked_add(*first_tensor, rows.size() + copies.size())) {
      return graph_error("blocks to row shards tensor ID overflow");
    }
    next_tensor_ = *first_tensor;
    // Nothing is written to the schedule until every shard has room; a failure here leaves the
    // schedule as it was.
    auto shards = place_shards(rows, static_cast<std::uint16_t>(width));
    if (!shards) return shards;
    append(*shards, copies);
    if (options_.end_inputs) end_inputs(blocks);
    return shards;
  }

 private:
  // Round r uses phases first + 2r for exchange and first + 2r + 1 for compute, so with first 10,
  // round 1 uses 12 and 13.
  std::size_t exchange_phase(std::size_t round) const { return first_phase_ + 2 * round; }
  std::size_t compute_phase(std::size_t round) const { return first_phase_ + 2 * round + 1; }

  // Shard i goes to tile i; blocks already there are copied in the first round.
  std::vector<BlockCopy> plan_copies(const std::vector<BlockRow>& rows) {
    RoundCursors cursors(schedule_.tile_count);
    std::vector<BlockCopy> copies;
    copies.reserve(rows.size() * rows.front().columns.size());
    for (std::size_t shard = 0; shard < rows.size(); ++shard) {
      const auto tile = static_cast<std::uint16_t>(shard);
      for (const BlockPlacement* block : rows[shard].columns) {
        if (block->tile == tile) {
          copies.push_back(BlockCopy{block, shard, 0, std::nullopt});
          continue;
        }
        const RoundCursors::Buffer buffer = cursors.take(tile, block_bytes(*block));
        copies.push_back(BlockCopy{block, shard, buffer.round, buffer.address});
      }
    }
    // `append` sizes its per-round buckets and phase pairs from this.
    rounds_ = cursors.rounds();
    return copies;
  }

  // A block beyond the tile's SRAM holds nothing a copy or a send could read.
  static std::expected<void, CompileError> check_sendable(const std::vector<BlockCopy>& copies) {
    for (const BlockCopy& copy : copies) {
      const BlockPlacement& block = *copy.block;
      // Summed in 64 bits so an address near the top cannot wrap.
      if (std::uint64_t{block.address} + block_bytes(block) <= VEK21_ADDRESSABLE_LIMIT) continue;
      return graph_error(
          fill("blocks to row shards block ({}, {}) on tile {} reaches past 0x{}, the end of the "
               "tile's SRAM",
               block.block_row, block.block_column, block.tile, Hex{VEK21_ADDRESSABLE_LIMIT}));
    }
    return {};
  }

  std::vector<AppendRead> reads(const std::vector<BlockCopy>& copies) const {
    std::vector<AppendRead> reads;
    reads.reserve(copies.size());
    for (const BlockCopy& copy : copies) {
      // A staged block is read when it is sent in its round's exchange phase; a local block is
      // read by its compute phase.
      const std::size_t phase = copy.staging ? exchange_phase(copy.round) : compute_phase(copy.round);
      reads.push_back({copy.block->tensor, copy.block->tile, phase});
    }
    return reads;
  }

  TensorId take_tensor() { return TensorId{next_tensor_++}; }

  // Storage for every shard, clear of everything live from the first compute phase on; nothing
  // is recorded until every shard has found room.
  std::expected<std::vector<RowShardPlacement>, CompileError> place_shards(const std::vector<BlockRow>& rows,
                                                                           std::uint16_t width) {
    // Occupancy is gathered over one span from the lowest arena base to the highest limit. Only
    // allocations live from the first compute phase onward count, since shards live from there to
    // the end.
    const auto [base, limit] = arena_span(memory_.transient);
    TileOccupancy occupied = occupied_intervals_by_tile(schedule_.allocations, schedule_.tile_count, compute_phase(0),
                                                        LIVE_TO_END, base, limit);
    std::vector<RowShardPlacement> shards;
    shards.reserve(rows.size());
    for (std::size_t shard = 0; shard < rows.size(); ++shard) {
      const auto tile = static_cast<std::uint16_t>(shard);
      const std::uint32_t bytes = std::uint32_t{rows[shard].rows} * width * 2;  // below 2^32: 16-bit factors
      // A failure returns before any shard is recorded.
      VEK_ASSIGN_OR_RETURN(const auto address, allocate_from_occupied_arenas(occupied[tile], bytes, memory_.transient, SHARD_ALIGNMENT,
                                                         MemoryPlacement::Low));
      // Shard tensors are taken first, in shard order; view tensors follow in `append`.
      shards.push_back(
          RowShardPlacement{tile, rows[shard].row_start, rows[shard].rows, width, take_tensor(), address});
    }
    return shards;
  }

  static std::pair<std::uint32_t, std::uint32_t> arena_span(std::span<const MemoryArena> arenas) {
    return {std::ranges::min(arenas, {}, &MemoryArena::base).base,
            std::ranges::max(arenas, {}, &MemoryArena::limit).limit};
  }

  void append(const std::vector<RowShardPlacement>& shards, const std::vector<BlockCopy>& copies) {
    for (const RowShardPlacement& shard : shards) {
      // Each shard lives from the first compute phase to the end of the schedule.
      schedule_.allocations.push_back(Allocation{shard.tensor, shard.tile, shard.address, shard_bytes(shard),
                                                 compute_phase(0), LIVE_TO_END, AllocationKind::Home{}});
    }
    std::vector<std::vector<Transfer>> transfers(rounds_);
    std::vector<std::vector<KernelCommand>> commands(rounds_);
    for (const BlockCopy& copy : copies) {
      const BlockPlacement& block = *copy.block;
      const RowShardPlacement& shard = shards[copy.shard];
      if (copy.staging) {
        // The block's tensor arrives on the shard's tile in this round's exchange phase. Its
        // staging copy lives from that phase until the round's compute phase.
        transfers[copy.round].push_back(Transfer{block.tile, shard.tile, block.tensor, block_bytes(block)});
        schedule_.allocations.push_back(Allocation{block.tensor, shard.tile, *copy.staging, block_bytes(block),
                                                   exchange_phase(copy.round), compute_phase(copy.round),
                                                   AllocationKind::ExchangeStaging{exchange_phase(copy.round)}});
      }
      // The command writes a view of the whole band, so that it finds the band's address; the
      // view lies inside the band's storage and is live only while the command writes.
      const TensorId view = take_tensor();
      // Live only for the round's compute phase, that is [c, c + 1).
      schedule_.allocations.push_back(Allocation{view, shard.tile, shard.address, shard_bytes(shard),
                                                 compute_phase(copy.round), compute_phase(copy.round) + 1,
                                                 AllocationKind::Home{}});
      commands[copy.round].push_back(copy_command(block, shard.tile, view, options_.retain_profile_metadata));
    }
    // Phases are pushed in round order so their indexes match `exchange_phase` and
    // `compute_phase`. This holds only if nothing adds phases between construction and this call.
    for (std::size_t round = 0; round < rounds_; ++round) {
      schedule_.phases.emplace_back(Phase::Exchange{std::move(transfers[round])});
      schedule_.phases.emplace_back(Phase::Compute{OpId{compute_phase(round)}, std::move(commands[round])});
    }
  }

  static std::uint32_t shard_bytes(const RowShardPlacement& shard) {
    return std::uint32_t{shard.rows} * shard.columns * 2;
  }

  // Ends, after the last phase, each block's live-to-end home allocations and every live-to-end
  // home allocation wholly inside one of them on its tile (a view of the block, such as the
  // pieces a GEMM writes its output through), as `end_tensor_lifetimes` would; the blocks were
  // found live in every phase that reads them.
  void end_inputs(std::span<const BlockPlacement> blocks) {
    std::vector<TensorId> ids;
    ids.reserve(blocks.size());
    for (const BlockPlacement& block : blocks) ids.push_back(block.tensor);
    std::ranges::sort(ids);
    // Counted after the appended phases, so ended allocations stay live through every new read.
    const std::size_t end = schedule_.phases.size();
    const auto ends_here = [&](const Allocation& allocation) {
      // An allocation that starts at or after `end` is left as it is.
      return allocation.kind.is_home() && allocation.live_until == LIVE_TO_END && allocation.live_from < end;
    };
    // Little of a long schedule can end here, so the second pass visits only what can.
    std::vector<std::size_t> ending;
    std::vector<HeldBytes> held;
    for (std::size_t position = 0; position < schedule_.allocations.size(); ++position) {
      const Allocation& allocation = schedule_.allocations[position];
      if (!ends_here(allocation)) continue;
      ending.push_back(position);
      if (!std::ranges::binary_search(ids, allocation.tensor)) continue;
      // The end is computed in 64 bits so a range reaching the top of the address space does not
      // wrap.
      held.push_back({allocation.tile, allocation.address, allocation.address + std::uint64_t{allocation.size}});
    }
    // Sorted by tile, then start, then end, which `inside` depends on.
    std::ranges::sort(held);
    for (const std::size_t position : ending) {
      Allocation& allocation = schedule_.allocations[position];
      // A block's own allocation lies inside its own range, so it ends too.
      if (inside(held, allocation)) allocation.live_until = end;
    }
  }

  // Bytes [start, end) of one tile.
  struct HeldBytes {
    std::uint16_t tile = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // The defaulted ordering compares tile, then start, then end.
    friend auto operator<=>(const HeldBytes&, const HeldBytes&) = default;
  };

  // True when the allocation lies wholly inside one of the sorted `held` ranges of its tile.
  static bool inside(const std::vector<HeldBytes>& held, const Allocation& allocation) {
    const std::uint64_t start = allocation.address;
    const std::uint64_t stop = start + allocation.size;
    // The ranges of the tile that start at or before the allocation, latest first.
    auto after = std::ranges::upper_bound(held, HeldBytes{allocation.tile, start, UINT64_MAX});
    // The walk goes back through all earlier ranges of the tile, since one starting earlier may
    // still reach further. With held ranges (1, 0, 256) and (1, 512, 640), an allocation on tile 1
    // at 520 of 64 bytes stops at 584, and 640 >= 584 holds.
    for (auto range = after; range != held.begin();) {
      --range;
      if (range->tile != allocation.tile) return false;
      if (range->end >= stop) return true;
    }
    return false;
  }

  Schedule& schedule_;
  const MemoryPolicy& memory_;
  BlocksToRowShardsOptions options_;
  std::size_t first_phase_ = 0;
  // Set by `plan_copies` before `append` uses it.
  std::size_t rounds_ = 1;
  // Set by `run` from the first fresh tensor before any id is taken.
  std::size_t next_tensor_ = 0;
};

// ---- row shards viewed as blocks ----

std::expected<void, CompileError> check_shard(const RowShardPlacement& shard, const AllocationIndex& index,
                                              std::uint16_t tile_count) {
  // Checked first, so the storage lookup only runs for a tile the schedule has.
  if (shard.tile >= tile_count) {
    return graph_error(fill("A16 view shard on tile {} is outside the schedule's {} tiles", shard.tile, tile_count));
  }
  const std::uint32_t bytes = std::uint32_t{shard.rows} * shard.columns * 2;
  if (const char* problem = storage_problem(band_storage(index, shard.tensor, shard.tile, shard.address, bytes))) {
    return graph_error(fill("A16 view shard of tensor {} {} on tile {}", shard.tensor.value, problem, shard.tile));
  }
  return {};
}

}  // namespace

std::expected<std::vector<RowShardPlacement>, CompileError> append_c16_blocks_to_a16_row_shards_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> blocks, const MemoryPolicy& memory,
    BlocksToRowShardsOptions options) {
  // `done` is reported only on success; a failure returns the error after `begun` alone.
  progress::begun("append_c16_blocks_to_a16_row_shards", schedule);
  auto appended = BlocksToRowShards(schedule, memory, options).run(blocks);
  if (appended) progress::done("append_c16_blocks_to_a16_row_shards", schedule);
  return appended;
}

std::expected<std::vector<RowShardPlacement>, CompileError> append_c16_blocks_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::uint32_t data_base, std::uint32_t data_limit,
    BlocksToRowShardsOptions options) {
  // One window serves as both the resident and the transient arenas.
  const std::vector<MemoryArena> window{MemoryArena{data_base, data_limit}};
  MemoryPolicy memory;
  memory.resident = window;
  memory.transient = window;
  return append_c16_blocks_to_a16_row_shards_with_memory_policy(schedule, blocks, memory, options);
}

std::expected<std::vector<BlockPlacement>, CompileError> view_row_shards_as_a16_blocks(
    Schedule& schedule, std::span<const RowShardPlacement> shards) {
  // Each shard must split into whole 64-column blocks, with no empty shard.
  const bool whole_blocks = std::ranges::all_of(shards, [](const RowShardPlacement& shard) {
    return shard.rows > 0 && shard.columns > 0 && shard.columns % BLOCK_COLUMNS == 0;
  });
  if (shards.empty() || !whole_blocks) return graph_error("A16 view requires row shards of whole 64-column blocks");
  const AllocationIndex index(schedule.allocations, tensors_of(shards, &RowShardPlacement::tensor));
  std::size_t block_count = 0;
  for (const RowShardPlacement& shard : shards) {
    VEK_RETURN_IF_ERROR(check_shard(shard, index, schedule.tile_count));
    block_count += shard.columns / BLOCK_COLUMNS;
  }
  const auto first_tensor = first_fresh_tensor(schedule);
  // `block_row` is the shard's index in 16 bits, so more than 65535 shards cannot be numbered.
  if (!first_tensor || !checked_add(*first_tensor, block_count) || shards.size() > UINT16_MAX) {
    return graph_error("A16 view tensor ID overflow");
  }

  std::size_t next_tensor = *first_tensor;
  // The block views are live from the next phase to be appended, through the end.
  const std::size_t live_from = schedule.phases.size();
  std::vector<BlockPlacement> blocks;
  blocks.reserve(block_count);
  for (std::size_t shard_index = 0; shard_index < shards.size(); ++shard_index) {
    const RowShardPlacement& shard = shards[shard_index];
    // Blocks are laid out one after another in the shard's storage. With 16 rows each block is
    // 2048 bytes, so column 2 starts at the shard address plus 4096.
    const std::uint32_t bytes = std::uint32_t{shard.rows} * BLOCK_COLUMNS * 2;
    for (std::uint16_t column = 0; column < shard.columns / BLOCK_COLUMNS; ++column) {
      const BlockPlacement block{.tensor = TensorId{next_tensor++},
                                 .tile = shard.tile,
                                 .address = shard.address + column * bytes,
                                 .block_row = static_cast<std::uint16_t>(shard_index),
                                 .block_column = column,
                                 .row_start = shard.row_start,
                                 .rows = shard.rows,
                                 .column_start = static_cast<std::uint16_t>(column * BLOCK_COLUMNS),
                                 .columns = BLOCK_COLUMNS};
      // Each block is a fresh tensor aliasing part of the shard's storage; no data moves and no
      // phase is added.
      schedule.allocations.push_back(
          Allocation{block.tensor, block.tile, block.address, bytes, live_from, LIVE_TO_END, AllocationKind::Home{}});
      blocks.push_back(block);
    }
  }
  return blocks;
}

}  // namespace vek::compiler
