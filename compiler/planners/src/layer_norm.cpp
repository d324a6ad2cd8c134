/*
 * Plans FP16 affine layer normalization over row shards of a matrix. It can plan from scratch,
 * with one shard per tile at the data window's base, or append to an existing schedule whose input
 * shards already sit at their home allocations. Appending first validates the request. It then
 * puts a scale row and a shift row on the tile holding the least resident data, and sends one copy
 * of that pair to each other tile with shards through a new exchange phase. It adds a compute
 * phase with one kernel command per shard, each writing a fresh output tensor. The public entry
 * points narrow from whole plan to explicit memory policy, and each traced one wraps an untraced
 * body with progress reporting.
 */
#include "vek/compiler/layer_norm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "append_support.hpp"
#include "band_storage.hpp"
#include "checked.hpp"
#include "profile_metadata.hpp"
#include "progress.hpp"
#include "text.hpp"
#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/compiler/occupancy.hpp"
#include "vek/exchange/error.hpp"

namespace vek::compiler {
namespace {

// Transfer limits are counted in four-byte words; this bound applies to each single row of the
// staged pair.
constexpr std::uint32_t TRANSFER_LIMIT_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = VEK21_EXCHANGE_LIMIT - VEK21_EXCHANGE_BASE;
constexpr std::uint32_t DATA_ALIGNMENT = 8;
// A Q30 epsilon below this means epsilon below 2^20 / 2^30 = 2^-10.
constexpr std::uint32_t Q30_LIMIT = 0x100000;

constexpr const char* INCOMPATIBLE = "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";
constexpr const char* OVER_EXCHANGE_WINDOW = "FP16 affine layer norm data window overlaps the exchange window";

[[nodiscard]] std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// Data placed in the exchange window would be overwritten by staging, which lands at fixed
// addresses there without consulting occupancy.
[[nodiscard]] bool meets_exchange_window(std::uint32_t base, std::uint32_t limit) {
  // Half-open ranges [base, limit) and [EXCHANGE_BASE, EXCHANGE_LIMIT) overlap exactly when each
  // starts before the other ends, so ranges that merely touch pass.
  return base < VEK21_EXCHANGE_LIMIT && VEK21_EXCHANGE_BASE < limit;
}

[[nodiscard]] bool valid_epsilon(std::uint32_t epsilon_bits) {
  // Rejects infinities and NaN, and any epsilon whose Q30 value rounds to 0 or reaches 0x100000.
  // For example, 1e-5 gives 10737 and passes.
  const std::uint32_t q30 = layer_norm_epsilon_q30(epsilon_bits);
  return std::isfinite(std::bit_cast<float>(epsilon_bits)) && q30 >= 1 && q30 < Q30_LIMIT;
}

[[nodiscard]] bool compatible_shard(const RowShardPlacement& shard, std::uint16_t columns, std::uint16_t tile_count) {
  // Every shard must share the first shard's width, sit on a tile the schedule has, and start
  // 8-byte aligned.
  return shard.columns == columns && shard.tile < tile_count && shard.address % DATA_ALIGNMENT == 0;
}

[[nodiscard]] bool compatible_request(const Schedule& schedule, std::span<const RowShardPlacement> input,
                                      const AppendAffineLayerNormConfig& config) {
  // This check makes the input.front() reads here and in check_request valid.
  if (input.empty()) return false;
  const std::uint16_t columns = input.front().columns;
  // Widths must be nonzero multiples of 16: 1024 passes, while 1000 and 0 fail.
  if (columns == 0 || columns % 16 != 0) return false;
  const bool shards_fit = std::ranges::all_of(
      input, [&](const RowShardPlacement& shard) { return compatible_shard(shard, columns, schedule.tile_count); });
  return shards_fit && config.data_base % DATA_ALIGNMENT == 0 && config.data_base < config.data_limit &&
         valid_epsilon(config.epsilon_bits);
}

// The staged pair fills the exchange window from its base, and each row is one transfer.
[[nodiscard]] bool pair_fits_exchange(std::uint16_t columns) {
  // FP16 takes two bytes per element. With 1024 columns, each row is 2048 bytes and must fit one
  // transfer, and the 4096-byte pair must fit the exchange window.
  const std::uint32_t row_bytes = std::uint32_t{columns} * 2;
  return row_bytes <= TRANSFER_LIMIT_BYTES && 2 * row_bytes <= EXCHANGE_WINDOW_BYTES;
}

[[nodiscard]] std::expected<void, CompileError> check_shard_storage(std::span<const RowShardPlacement> input,
                                                                    const Schedule& schedule) {
  // Built once and shared by every shard's lookup below.
  const AllocationIndex index(schedule.allocations, tensors_of(input, &RowShardPlacement::tensor));
  for (const RowShardPlacement& shard : input) {
    // The width bound keeps a shard of up to 65535 rows within 32 bits.
    const std::uint32_t bytes = *band_bytes(shard.rows, shard.columns, 2);
    // Each shard must start at its tensor's home allocation on its own tile and fit inside it. The
    // first failing shard ends the check, with its tensor and tile named.
    switch (band_storage(index, shard.tensor, shard.tile, shard.address, bytes)) {
      case BandStorage::AtHome:
        continue;
      case BandStorage::NoHome:
        return graph_error(fill("appended FP16 affine layer norm shard of tensor {} has no home allocation on tile {}",
                                shard.tensor.value, shard.tile));
      case BandStorage::NotAtHome:
        return graph_error(
            fill("appended FP16 affine layer norm shard of tensor {} on tile {} is not at its tensor's home address",
                 shard.tensor.value, shard.tile));
      case BandStorage::Overruns:
        return graph_error(
            fill("appended FP16 affine layer norm shard of tensor {} on tile {} does not fit its home allocation",
                 shard.tensor.value, shard.tile));
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, CompileError> check_request(const Schedule& schedule,
                                                              std::span<const RowShardPlacement> input,
                                                              const AppendAffineLayerNormConfig& config) {
  // Runs first because it proves the input is non-empty, which the width read below relies on.
  if (!compatible_request(schedule, input, config)) return graph_error(INCOMPATIBLE);
  // Finds the first shard with zero rows and reports its row start and tile.
  if (auto empty = std::ranges::find(input, std::uint16_t{0}, &RowShardPlacement::rows); empty != input.end()) {
    return graph_error(
        fill("appended FP16 affine layer norm shard at row {} on tile {} is empty", empty->row_start, empty->tile));
  }
  if (meets_exchange_window(config.data_base, config.data_limit)) return graph_error(OVER_EXCHANGE_WINDOW);
  const std::uint16_t columns = input.front().columns;
  // The width is reported here, before any storage lookup happens.
  if (!pair_fits_exchange(columns)) {
    return graph_error(fill("appended FP16 affine layer norm width {} does not fit the exchange window", columns));
  }
  return check_shard_storage(input, schedule);
}

[[nodiscard]] bool in_arenas(std::uint32_t address, std::span<const MemoryArena> arenas) {
  // An allocation counts when its start address lies in some arena; where it ends is not checked.
  return std::ranges::any_of(arenas,
                             [&](const MemoryArena& arena) { return arena.base <= address && address < arena.limit; });
}

// Per tile, the bytes in the resident arenas of everything live before the compute phase.
[[nodiscard]] std::vector<std::uint64_t> resident_pressure(const Schedule& schedule, std::size_t compute_phase,
                                                           std::span<const MemoryArena> resident) {
  // One counter per tile, left at zero for tiles with no qualifying allocation.
  std::vector<std::uint64_t> pressure(schedule.tile_count, 0);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile >= schedule.tile_count) continue;
    // Skips allocations that start at or after the compute phase, and those whose live_until is 0.
    if (allocation.live_from >= compute_phase || allocation.live_until == 0) continue;
    // Sizes are summed in 64 bits, so many allocations on one tile cannot wrap.
    if (in_arenas(allocation.address, resident)) pressure[allocation.tile] += allocation.size;
  }
  return pressure;
}

// The shard whose tile holds the least resident data; ties to the lower tile, then the earlier shard.
[[nodiscard]] const RowShardPlacement& choose_owner(std::span<const RowShardPlacement> input,
                                                    const std::vector<std::uint64_t>& pressure) {
  const RowShardPlacement* owner = &input.front();
  for (const RowShardPlacement& shard : input) {
    const auto key = [&](const RowShardPlacement& candidate) {
      return std::pair{pressure[candidate.tile], candidate.tile};
    };
    // Compares (pressure, tile) with strict less-than. With tiles 3 and 1 both at 512 bytes, tile
    // 1 wins; two shards on the same tile keep the earlier one.
    if (key(shard) < key(*owner)) owner = &shard;
  }
  return *owner;
}

// Occupancy of the transient window from the compute phase on, plus the inputs themselves: the
// kernel reads them in that phase even if the caller has ended them just before.
[[nodiscard]] TileOccupancy transient_occupancy(const Schedule& schedule, std::span<const RowShardPlacement> input,
                                                std::size_t compute_phase, std::span<const MemoryArena> transient) {
  // The window runs from the lowest arena base to the highest arena limit, so it also covers any
  // gap between arenas.
  const std::uint32_t base = std::ranges::min(transient, {}, &MemoryArena::base).base;
  const std::uint32_t limit = std::ranges::max(transient, {}, &MemoryArena::limit).limit;
  // Only allocations live from the compute phase on can collide with outputs, which live from that
  // phase to the end.
  TileOccupancy occupied =
      occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, compute_phase, LIVE_TO_END, base, limit);
  for (const RowShardPlacement& shard : input) {
    // Checked to fit 32 bits, and to lie inside the shard's allocation, before.
    const std::uint32_t end = shard.address + *band_bytes(shard.rows, shard.columns, 2);
    const std::uint32_t start = std::max(shard.address, base);
    const std::uint32_t clipped_end = std::min(end, limit);
    // A shard band is clipped to the window, and one wholly outside adds nothing. For example,
    // [0x100, 0x900) clipped to [0x400, 0x2000) adds [0x400, 0x900).
    if (start < clipped_end) occupied[shard.tile].push_back({start, clipped_end});
  }
  // Merges the added bands with the intervals already found, so overlapping bytes count once.
  merge_occupied_intervals(occupied);
  return occupied;
}

[[nodiscard]] KernelCommand layer_norm_command(const RowShardPlacement& shard, TensorId scale, TensorId output,
                                               std::uint32_t epsilon_q30, bool retain_metadata) {
  // One command per shard, run on the shard's tile, reading the shard and the scale tensor. Its
  // arguments are rows, columns and the Q30 epsilon.
  return KernelCommand{
      .tile = shard.tile,
      .output = output,
      .inputs = {shard.tensor, scale},
      .arguments = {shard.rows, shard.columns, epsilon_q30},
      .specialization = SpecializationKey{.operation = "layer_norm_affine_f16",
                                          .shape = {shard.rows, shard.columns},
                                          .worker_count = 6,
                                          .role = "normalize",
                                          .alignment = 8},
      .metadata = profile_metadata(retain_metadata,
                                   [&]() -> KernelMetadata {
                                     return {{"row_start", std::to_string(shard.row_start)},
                                             {"rows", std::to_string(shard.rows)},
                                             {"columns", std::to_string(shard.columns)}};
                                   }),
  };
}

void write_shards(std::ostream& out, const char* name, const std::vector<RowShardPlacement>& shards) {
  out << name << ": " << Bracketed{shards};
}

}  // namespace

// Converts epsilon's float bits to Q30 fixed point as round(epsilon × 2^30). For example, 1e-5 ×
// 1073741824 ≈ 10737.4 gives 10737.
std::uint32_t layer_norm_epsilon_q30(std::uint32_t epsilon_bits) noexcept {
  const float scaled = std::round(std::bit_cast<float>(epsilon_bits) * 1073741824.0f);
  // The negated comparison also catches NaN, because every comparison with NaN is false.
  if (!(scaled > 0.0f)) return 0;  // negative, zero and NaN
  // Values of 2^32 and above, infinity included, saturate to the largest uint32, which
  // valid_epsilon rejects.
  if (scaled >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(scaled);
}

namespace {

std::expected<AffineLayerNormPlan, CompileError> plan_affine_layer_norm_f16_untraced(
    const AffineLayerNormConfig& config) {
  // Rejects zero rows, columns, row block or tiles; widths not divisible by 16; an empty or
  // inverted window; and a base that is not 8-byte aligned.
  if (config.rows == 0 || config.columns == 0 || config.columns % 16 != 0 || config.row_block_dimension == 0 ||
      config.tile_count == 0 || config.data_base >= config.data_limit || config.data_base % DATA_ALIGNMENT != 0) {
    return graph_error(
        "FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, and aligned SRAM");
  }
  if (meets_exchange_window(config.data_base, config.data_limit)) return graph_error(OVER_EXCHANGE_WINDOW);
  VEK_RETURN_IF_ERROR(check_planner_tile_count("FP16 affine layer norm", config.tile_count));
  if (auto window =
          check_addressable_window("FP16 affine layer norm data window", {config.data_base, config.data_limit});
      !window) {
    return std::unexpected(window.error());
  }
  // Ceiling division done in 32 bits, so the addition cannot overflow 16 bits. For example, 10
  // rows in blocks of 4 give 3 shards.
  const std::uint32_t shard_count =
      (std::uint32_t{config.rows} + config.row_block_dimension - 1) / config.row_block_dimension;
  // Each shard gets its own tile, numbered by shard index, so more shards than tiles cannot be
  // placed.
  if (shard_count > config.tile_count) {
    return graph_error(fill("FP16 affine layer norm needs {} tiles for its row shards but only {} are available",
                            shard_count, config.tile_count));
  }

  AffineLayerNormPlan plan;
  plan.schedule.tile_count = config.tile_count;
  plan.input.reserve(shard_count);
  // Leaves room for the allocations pushed here and by the append: per shard its input, its output
  // and up to two staged copies, plus scale and shift.
  plan.schedule.allocations.reserve(shard_count * 4 + 2);
  for (std::uint32_t shard = 0; shard < shard_count; ++shard) {
    // Below `rows` and `tile_count`, so both fit 16 bits.
    const auto row_start = static_cast<std::uint16_t>(shard * config.row_block_dimension);
    // The last shard takes the remainder. With 10 rows in blocks of 4, row starts are 0, 4 and 8,
    // with 4, 4 and 2 rows.
    const auto rows =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(config.row_block_dimension, config.rows - row_start));
    const auto tile = static_cast<std::uint16_t>(shard);
    const auto bytes = band_bytes(rows, config.columns, 2);
    // Every shard starts at data_base on its own tile. Its band must not overflow 32 bits or end
    // past data_limit.
    const auto end = bytes ? checked_add(config.data_base, *bytes) : std::nullopt;
    if (!end || *end > config.data_limit) {
      return std::unexpected(
          CompileError::memory(fill("FP16 affine layer norm shard {} exceeds 0x{}", shard, Hex{config.data_limit})));
    }
    // The tensor id equals the shard index, so input ids run from 0 upward.
    const TensorId tensor{shard};
    plan.input.push_back({tile, row_start, rows, config.columns, tensor, config.data_base});
    // A home allocation from phase 0 to the end, at the shard's address, is what the append's
    // storage check expects to find.
    plan.schedule.allocations.push_back(
        Allocation{tensor, tile, config.data_base, *bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
  }

  // The append wraps this window as its only resident arena and its transient window, so the pair
  // and outputs share the data window with the inputs.
  const AppendAffineLayerNormConfig window{config.data_base, config.data_limit, config.epsilon_bits,
                                           config.retain_profile_metadata};
  VEK_ASSIGN_OR_RETURN(auto appended, append_affine_layer_norm_f16(plan.schedule, plan.input, window));
  plan.affine = std::move(appended.affine);
  plan.output = std::move(appended.output);
  return plan;
}

}  // namespace

std::expected<AffineLayerNormPlan, CompileError> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
  progress::planning("plan_affine_layer_norm_f16", config.tile_count);
  auto plan = plan_affine_layer_norm_f16_untraced(config);
  // Completion is reported only when planning succeeded; a failure is returned untouched.
  if (plan) progress::done("plan_affine_layer_norm_f16", plan->schedule);
  return plan;
}

std::expected<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config) {
  const MemoryArena window{config.data_base, config.data_limit};
  // The single window serves as the only resident arena.
  return append_affine_layer_norm_f16_in_arenas(schedule, input, config, std::span(&window, 1));
}

std::expected<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    std::span<const MemoryArena> affine_arenas) {
  // Resident arenas receive the scale and shift pair, live for the whole program. The transient
  // window receives the per-shard outputs.
  MemoryPolicy policy{
      .resident = std::vector<MemoryArena>(affine_arenas.begin(), affine_arenas.end()),
      .transient = {MemoryArena{config.data_base, config.data_limit}},
      .resident_tile_assignment = ResidentTileAssignment::Balanced{},
      .allocation_occupancy = AllocationOccupancyCache{},
  };
  return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, policy);
}

namespace {

std::expected<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16_with_memory_policy_untraced(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory) {
  // Both checks run before the schedule is touched.
  VEK_RETURN_IF_ERROR(memory.validate());
  VEK_RETURN_IF_ERROR(check_request(schedule, input, config));
  const std::size_t exchange_phase = schedule.phases.size();
  // The new phases go at the end: the exchange at the current phase count, and compute right after
  // it.
  const std::size_t compute_phase = exchange_phase + 1;
  std::vector<AppendRead> reads;
  reads.reserve(input.size());
  // Each input is read on its own tile in the compute phase.
  for (const RowShardPlacement& shard : input) reads.push_back({shard.tensor, shard.tile, compute_phase});
  // The outputs keep clear of the input, so a shard the caller ended just now can still be read.
  VEK_ASSIGN_OR_RETURN(const auto retained, check_inputs_live(schedule, reads, JustEndedInputKind::Retain));
  const auto tensor_base = first_fresh_tensor(schedule);
  // Needs ids for scale, shift and one output per shard, so base + input.size() + 2 must not
  // overflow.
  if (!tensor_base || !checked_add(*tensor_base, input.size() + 2)) {
    return graph_error("appended FP16 affine layer norm tensor ID overflow");
  }

  const std::uint32_t epsilon_q30 = layer_norm_epsilon_q30(config.epsilon_bits);
  const std::uint16_t columns = input.front().columns;
  const std::uint32_t row_bytes = std::uint32_t{columns} * 2;

  const RowShardPlacement& owner = choose_owner(input, resident_pressure(schedule, compute_phase, memory.resident));
  // Places 2 × row_bytes, live from phase 0 to the end, high in the resident arenas on the owner
  // tile. Outputs are placed low, at the other end.
  VEK_ASSIGN_OR_RETURN(const auto pair_address, find_free_region_in_arenas(schedule.allocations, owner.tile, 2 * row_bytes, 0, LIVE_TO_END,
                                                       memory.resident, DATA_ALIGNMENT, MemoryPlacement::High));

  const TensorId scale{*tensor_base};
  const TensorId shift{*tensor_base + 1};
  // Shift follows scale directly. With 2048-byte rows at 0x8000, shift starts at 0x8800.
  const std::uint32_t shift_address = pair_address + row_bytes;
  schedule.allocations.push_back(
      Allocation{scale, owner.tile, pair_address, row_bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
  schedule.allocations.push_back(
      Allocation{shift, owner.tile, shift_address, row_bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
  AppendedAffineLayerNorm result{
      .affine = {{owner.tile, 0, 1, columns, scale, pair_address}, {owner.tile, 1, 1, columns, shift, shift_address}},
      .output = {},
  };
  result.output.reserve(input.size());

  // Computed after the pair's allocations are pushed, so where resident and transient arenas
  // overlap, outputs avoid the pair.
  TileOccupancy occupied = transient_occupancy(schedule, input, compute_phase, memory.transient);
  // Only the owner holds the pair at first; other tiles are marked as their first shard arrives.
  std::vector<bool> has_pair(schedule.tile_count, false);
  has_pair[owner.tile] = true;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(input.size());
  // Output ids follow shift, in input order.
  std::size_t next_tensor = *tensor_base + 2;
  for (const RowShardPlacement& shard : input) {
    const std::uint32_t bytes = *band_bytes(shard.rows, columns, 2);
    const TensorId output{next_tensor++};
    // Each output band is placed low in the transient arenas on its shard's tile, 8-byte aligned.
    VEK_ASSIGN_OR_RETURN(const auto address, allocate_from_occupied_arenas(occupied[shard.tile], bytes, memory.transient, DATA_ALIGNMENT,
                                                       MemoryPlacement::Low));
    // One copy of the pair per tile serves every shard there.
    if (!has_pair[shard.tile]) {
      has_pair[shard.tile] = true;
      for (std::uint32_t row = 0; row < 2; ++row) {
        const TensorId sent = row == 0 ? scale : shift;
        // Scale, then shift, goes from the owner to this tile, staged at the exchange base and
        // directly after it. The staged copy keeps the sent tensor's id, so the command's scale
        // input resolves on this tile too.
        transfers.push_back({owner.tile, shard.tile, sent, row_bytes});
        schedule.allocations.push_back(Allocation{sent, shard.tile, VEK21_EXCHANGE_BASE + row * row_bytes, row_bytes,
                                                  exchange_phase, compute_phase,
                                                  AllocationKind::ExchangeStaging{exchange_phase}});
      }
    }
    result.output.push_back({shard.tile, shard.row_start, shard.rows, columns, output, address});
    schedule.allocations.push_back(
        Allocation{output, shard.tile, address, bytes, compute_phase, LIVE_TO_END, AllocationKind::Home{}});
    commands.push_back(layer_norm_command(shard, scale, output, epsilon_q30, config.retain_profile_metadata));
  }

  // The exchange phase is pushed even with no transfers, so the compute phase lands at the index
  // already used for reads and allocations.
  schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.push_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  // Passes the result of check_inputs_live back to the schedule, once the new phases exist.
  retain_inputs(schedule, retained);
  return result;
}

}  // namespace

std::expected<AppendedAffineLayerNorm, CompileError> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory) {
  progress::begun("append_affine_layer_norm_f16", schedule);
  auto appended = append_affine_layer_norm_f16_with_memory_policy_untraced(schedule, input, config, memory);
  // Begun is reported before the attempt; done is reported only when the append succeeded.
  if (appended) progress::done("append_affine_layer_norm_f16", schedule);
  return appended;
}

AffineLayerNormConfig AffineLayerNormConfig::k318_default() {
  AffineLayerNormConfig config{.rows = 8192,
                               .columns = 1024,
                               .row_block_dimension = 0,
                               .tile_count = target::K318_TILE_COUNT,
                               .data_base = K318_DEFAULT_DATA_BASE,
                               .data_limit = VEK21_DATA_LIMIT_MAX,
                               .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f)};
  // One shard per tile as far as rows allow, by ceiling division. For example, 8192 rows on 1000
  // tiles give 9-row blocks and 911 shards, the last with 2 rows.
  config.row_block_dimension =
      static_cast<std::uint16_t>((std::uint32_t{config.rows} + config.tile_count - 1) / config.tile_count);
  return config;
}

AppendAffineLayerNormConfig AppendAffineLayerNormConfig::k318_default() {
  // Epsilon is kept as the bits of the float 1e-5, whose Q30 value 10737 passes valid_epsilon.
  return {.data_base = K318_DEFAULT_DATA_BASE,
          .data_limit = VEK21_DATA_LIMIT_MAX,
          .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f)};
}

std::ostream& operator<<(std::ostream& out, const AffineLayerNormConfig& config) {
  // Addresses and epsilon bits print as hex after "0x", and the flag prints as true or false.
  return out << "AffineLayerNormConfig { rows: " << config.rows << ", columns: " << config.columns
             << ", row_block_dimension: " << config.row_block_dimension << ", tile_count: " << config.tile_count
             << ", data_base: 0x" << Hex{config.data_base} << ", data_limit: 0x" << Hex{config.data_limit}
             << ", epsilon_bits: 0x" << Hex{config.epsilon_bits}
             << ", retain_profile_metadata: " << (config.retain_profile_metadata ? "true" : "false") << " }";
}

std::ostream& operator<<(std::ostream& out, const AppendAffineLayerNormConfig& config) {
  return out << "AppendAffineLayerNormConfig { data_base: 0x" << Hex{config.data_base} << ", data_limit: 0x"
             << Hex{config.data_limit} << ", epsilon_bits: 0x" << Hex{config.epsilon_bits}
             << ", retain_profile_metadata: " << (config.retain_profile_metadata ? "true" : "false") << " }";
}

std::ostream& operator<<(std::ostream& out, const AffineLayerNormPlan& plan) {
  out << "AffineLayerNormPlan { schedule: " << plan.schedule << ", ";
  // Lists the three shard groups in the order input, affine, output.
  write_shards(out, "input", plan.input);
  out << ", ";
  write_shards(out, "affine", plan.affine);
  out << ", ";
  write_shards(out, "output", plan.output);
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const AppendedAffineLayerNorm& appended) {
  out << "AppendedAffineLayerNorm { ";
  write_shards(out, "affine", appended.affine);
  out << ", ";
  write_shards(out, "output", appended.output);
  return out << " }";
}

}  // namespace vek::compiler
