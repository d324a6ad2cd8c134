/*
 * Moves matrices and tensors between the host and the tiles' SRAM in the layouts the compiler
 * placed them in, and reads them back. Block and row-shard placements become Regions, which are
 * checked against the host matrix and the SRAM before their elements are encoded row-major or in
 * column panels. Graph tensors are gathered by each shard's element indices into that shard's home
 * allocation. Attention inputs and outputs are cut per batch and head from the plan's tasks and
 * key-value blocks. Each host write is tagged with its tensor and HOST_PHASE, and readers leave
 * elements that no placement covers at zero.
 */
#include "vek/sim/layouts.hpp"
#include "graph_shards.hpp"
#include "text.hpp"
#include "vek/compiler/detail/propagate.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace vek::sim {

using detail::fill;
using detail::Hex;
namespace {

// One rectangle of a matrix stored row-major at an address of a tile.
struct Region {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  // Tensor named in error messages and recorded as the writer of the loaded bytes.
  compiler::TensorId tensor;
  // row_start and column_start place the region within the whole host matrix; rows and columns
  // give its extent.
  std::size_t row_start = 0;
  std::size_t rows = 0;
  std::size_t column_start = 0;
  std::size_t columns = 0;
  std::size_t panel_width = 0;  // columns per panel; 0 for row-major
  bool padded = false;          // the last panel takes its full width (row shards)
};

// Where element (row, column) of a region lies, counted in elements from its address.
std::size_t element_offset(const Region& region, std::size_t row, std::size_t column) {
  // Row-major case: element (2, 3) of a 4 × 5 region lies at 2 × 5 + 3 = 13.
  if (region.panel_width == 0) return row * region.columns + column;
  // A padded region lays out its panels as if the columns were rounded up to whole panels, so 20
  // columns in 16-wide panels are stored as 32.
  const std::size_t columns = region.padded
                                  ? (region.columns + region.panel_width - 1) / region.panel_width * region.panel_width
                                  : region.columns;
  return panel_offset(region.rows, columns, region.panel_width, row, column);
}

// Elements the region occupies in SRAM, padding included: 4 rows of 20 columns in padded 16-wide
// panels take 32 × 4 = 128, against 80 unpadded.
std::size_t stored_elements(const Region& region) {
  if (region.panel_width == 0 || !region.padded) return region.rows * region.columns;
  return (region.columns + region.panel_width - 1) / region.panel_width * region.panel_width * region.rows;
}

// Fails when the region reaches past the rows or columns of the host matrix it is copied to or
// from; it runs before any element is touched.
std::expected<void, SimError> check_inside(const Region& region, std::size_t rows, std::size_t columns) {
  if (region.row_start + region.rows > rows || region.column_start + region.columns > columns) {
    return std::unexpected(
        SimError{fill("tensor {} on tile {} holds rows {}..{} and columns {}..{}, outside a {} × {} matrix",
                      region.tensor.value, region.tile, region.row_start, region.row_start + region.rows,
                      region.column_start, region.column_start + region.columns, rows, columns)});
  }
  return {};
}

// A region must fit its tile's SRAM before a buffer is sized by it: its rows and columns are the
// caller's, and could ask for gigabytes.
std::expected<void, SimError> check_in_sram(const Region& region, ElementFormat format) {
  const std::size_t limit = TILE_SRAM_LIMIT;
  // An address at or past the limit leaves no room, so any non-empty region fails.
  const std::size_t room = region.address < limit ? limit - region.address : 0;
  const std::size_t width = element_bytes(format);
  // Rows and columns are bounded on their own before stored_elements multiplies them, which the &&
  // short-circuit guarantees. The element count is then compared with room / width, so no byte
  // count is ever multiplied out.
  const bool fits = region.rows <= limit && region.columns <= limit && stored_elements(region) <= room / width;
  if (fits) return {};
  return std::unexpected(SimError{
      fill("tensor {} on tile {}: {} × {} elements at 0x{} leave the tile's SRAM (0x{} bytes)", region.tensor.value,
           region.tile, region.rows, region.columns, Hex{region.address}, Hex{TILE_SRAM_LIMIT})});
}

// The rows and columns a reader fills must be what its placements cover: a larger matrix would
// be allocated for elements nothing holds (a caller's 60000 × 60000 read of a 128 × 128 product).
std::expected<void, SimError> check_read_shape(std::size_t rows, std::size_t columns, std::size_t covered_rows,
                                               std::size_t covered_columns) {
  // Only the upper bound is checked here; a shape smaller than a placement fails later, when that
  // placement is read.
  if (rows <= covered_rows && columns <= covered_columns) return {};
  return std::unexpected(SimError{fill("a {} × {} matrix reaches beyond the {} × {} its placements hold", rows, columns,
                                       covered_rows, covered_columns)});
}

std::expected<void, SimError> load(Machine& machine, const Region& region, const Matrix& matrix, ElementFormat format) {
  if (auto inside = check_inside(region, matrix.rows, matrix.columns); !inside) return inside;
  if (auto fits = check_in_sram(region, format); !fits) return fits;
  // Zero-filled so that the padding columns of a padded panel layout are written as zeros.
  std::vector<float> values(stored_elements(region), 0.0f);
  for (std::size_t r = 0; r < region.rows; ++r) {
    for (std::size_t c = 0; c < region.columns; ++c) {
      // The host matrix is indexed from the region's start, while the stored layout is indexed
      // from zero.
      values[element_offset(region, r, c)] = matrix.at(region.row_start + r, region.column_start + c);
    }
  }
  return machine.write(region.tile, region.address, encode(values, format), Writer{region.tensor, HOST_PHASE});
}

std::expected<void, SimError> read(const Machine& machine, const Region& region, Matrix& matrix, ElementFormat format) {
  if (auto inside = check_inside(region, matrix.rows, matrix.columns); !inside) return inside;
  if (auto fits = check_in_sram(region, format); !fits) return fits;
  // The byte count comes from stored_elements, so padded panels are read whole even though only
  // region.columns of each row are kept.
  std::vector<std::byte> bytes(stored_elements(region) * element_bytes(format));
  if (auto done = machine.read(region.tile, region.address, bytes); !done) return done;
  const std::vector<float> values = decode(bytes, format);
  for (std::size_t r = 0; r < region.rows; ++r) {
    for (std::size_t c = 0; c < region.columns; ++c) {
      matrix.values[(region.row_start + r) * matrix.columns + region.column_start + c] =
          values[element_offset(region, r, c)];
    }
  }
  return {};
}

// Blocks keep the caller's panel width (0 for row-major) and are never padded.
Region region_of(const compiler::BlockPlacement& block, std::size_t panel_width) {
  return {block.tile,    block.address, block.tensor, block.row_start, block.rows, block.column_start,
          block.columns, panel_width,   false};
}

Region region_of(const compiler::RowShardPlacement& shard, std::size_t) {
  // Row shards ignore the width they are given: they always start at column 0 and use padded
  // 16-wide panels.
  return {shard.tile, shard.address, shard.tensor, shard.row_start, shard.rows, 0, shard.columns, 16, true};
}

template <typename Placement>
std::expected<void, SimError> load_all(Machine& machine, std::span<const Placement> placements, const Matrix& matrix,
                                       ElementFormat format, std::size_t panel_width) {
  // Refused before any placement is written, so a mismatched matrix leaves the machine untouched.
  if (matrix.values.size() != matrix.rows * matrix.columns) {
    return std::unexpected(SimError{"matrix values do not match its dimensions"});
  }
  // Stops at the first failing placement, and the placements before it stay written.
  for (const Placement& placement : placements) {
    if (auto loaded = load(machine, region_of(placement, panel_width), matrix, format); !loaded) return loaded;
  }
  return {};
}

template <typename Placement>
std::expected<Matrix, SimError> read_all(const Machine& machine, std::span<const Placement> placements,
                                         std::size_t rows, std::size_t columns, ElementFormat format,
                                         std::size_t panel_width) {
  // First pass: every region must fit its SRAM, and the furthest row and column any placement
  // reaches bound the readable shape. Both checks come before the result matrix is allocated.
  std::size_t covered_rows = 0;
  std::size_t covered_columns = 0;
  for (const Placement& placement : placements) {
    const Region region = region_of(placement, panel_width);
    VEK_RETURN_IF_ERROR(check_in_sram(region, format));
    covered_rows = std::max(covered_rows, region.row_start + region.rows);
    covered_columns = std::max(covered_columns, region.column_start + region.columns);
  }
  VEK_RETURN_IF_ERROR(check_read_shape(rows, columns, covered_rows, covered_columns));
  // Elements no placement covers stay zero; where placements overlap, the later one in the span
  // wins.
  Matrix matrix{rows, columns, std::vector<float>(rows * columns, 0.0f)};
  for (const Placement& placement : placements) {
    VEK_RETURN_IF_ERROR(read(machine, region_of(placement, panel_width), matrix, format));
  }
  return matrix;
}

}  // namespace

// Each value takes element_bytes(format) bytes in host byte order. F32 copies the float's bits,
// F16 goes through float_to_f16, and any other format is stored as the single byte from
// float_to_f8.
std::vector<std::byte> encode(std::span<const float> values, ElementFormat format) {
  const std::size_t width = element_bytes(format);
  std::vector<std::byte> bytes(values.size() * width);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::byte* at = bytes.data() + i * width;
    if (format == ElementFormat::F32) {
      std::memcpy(at, &values[i], 4);
    } else if (format == ElementFormat::F16) {
      const std::uint16_t bits = float_to_f16(values[i]);
      std::memcpy(at, &bits, 2);
    } else {
      *at = static_cast<std::byte>(float_to_f8(values[i]));
    }
  }
  return bytes;
}

// Inverse of encode; the division drops any trailing partial element in bytes.
std::vector<float> decode(std::span<const std::byte> bytes, ElementFormat format) {
  const std::size_t width = element_bytes(format);
  std::vector<float> values(bytes.size() / width);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::byte* at = bytes.data() + i * width;
    if (format == ElementFormat::F32) {
      std::memcpy(&values[i], at, 4);
    } else if (format == ElementFormat::F16) {
      std::uint16_t bits = 0;
      std::memcpy(&bits, at, 2);
      values[i] = f16_to_float(bits);
    } else {
      values[i] = f8_to_float(static_cast<std::uint8_t>(*at));
    }
  }
  return values;
}

namespace {

// Panels use the format's panel width, and every other arrangement is row-major (0).
std::size_t panel_width_of(Arrangement arrangement, ElementFormat format) {
  return arrangement == Arrangement::Panels ? panel_columns(format) : 0;
}

}  // namespace

std::expected<void, SimError> load_blocks(Machine& machine, std::span<const compiler::BlockPlacement> blocks,
                                          const Matrix& matrix, ElementFormat format, Arrangement arrangement) {
  // The arrangement fixes the element offsets, so a read with an arrangement other than the one
  // used to load would compute different offsets.
  return load_all(machine, blocks, matrix, format, panel_width_of(arrangement, format));
}

std::expected<Matrix, SimError> read_blocks(const Machine& machine, std::span<const compiler::BlockPlacement> blocks,
                                            std::size_t rows, std::size_t columns, ElementFormat format,
                                            Arrangement arrangement) {
  return read_all(machine, blocks, rows, columns, format, panel_width_of(arrangement, format));
}

std::expected<void, SimError> load_row_shards(Machine& machine, std::span<const compiler::RowShardPlacement> shards,
                                              const Matrix& matrix, ElementFormat format) {
  // Same fixed width that region_of gives row shards.
  return load_all(machine, shards, matrix, format, 16);
}

std::expected<Matrix, SimError> read_row_shards(const Machine& machine,
                                                std::span<const compiler::RowShardPlacement> shards, std::size_t rows,
                                                std::size_t columns, ElementFormat format) {
  return read_all(machine, shards, rows, columns, format, 16);
}

namespace {

// For each tile of the tensor's layout: the tile, its home address of the tensor, and the element
// indices its shard holds.
struct GraphShard {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  // Positions in the tensor's flat element order, listed in the order they are stored from
  // address.
  std::vector<std::size_t> indices;
};

std::expected<std::vector<GraphShard>, SimError> graph_shards(const compiler::Graph& graph,
                                                              const compiler::Schedule& schedule,
                                                              compiler::TensorId tensor) {
  // The id must index both the graph's tensors and the schedule's layouts, and the layout at that
  // index must name the same tensor.
  if (tensor.value >= graph.tensors.size() || tensor.value >= schedule.layouts.size() ||
      schedule.layouts[tensor.value].tensor != tensor) {
    return std::unexpected(SimError{fill("tensor {} has no layout", tensor.value)});
  }
  const compiler::Layout& layout = schedule.layouts[tensor.value];
  std::vector<GraphShard> shards;
  for (std::size_t shard = 0; shard < layout.tiles.size(); ++shard) {
    const std::uint16_t tile = layout.tiles[shard];
    // The first home allocation of this tensor on this tile gives the shard's address; allocations
    // of other kinds are skipped.
    const auto home = std::ranges::find_if(schedule.allocations, [&](const compiler::Allocation& allocation) {
      return allocation.tensor == tensor && allocation.tile == tile && allocation.kind.is_home();
    });
    if (home == schedule.allocations.end()) {
      return std::unexpected(SimError{fill("tensor {} has no home allocation on tile {}", tensor.value, tile)});
    }
    shards.push_back(
        GraphShard{tile, home->address, detail::shard_elements(graph.tensors[tensor.value], layout, shard)});
  }
  return shards;
}

}  // namespace

std::expected<void, SimError> load_graph_tensor(Machine& machine, const compiler::Graph& graph,
                                                const compiler::Schedule& schedule, compiler::TensorId tensor,
                                                std::span<const float> values) {
  VEK_ASSIGN_OR_RETURN(auto shards, graph_shards(graph, schedule, tensor));
  // Checked after the layout lookup, so an unknown tensor is reported first; no shard is written
  // unless both checks pass.
  if (values.size() != graph.tensors[tensor.value].elements()) {
    return std::unexpected(SimError{fill("{} values for tensor {} of {} elements", values.size(), tensor.value,
                                         graph.tensors[tensor.value].elements())});
  }
  for (const GraphShard& shard : shards) {
    // Gathers the shard's values in index order into one contiguous F32 buffer: indices {4, 0, 7}
    // put values[4], values[0] and values[7] at address, address + 4 and address + 8.
    std::vector<float> held;
    held.reserve(shard.indices.size());
    for (std::size_t index : shard.indices) held.push_back(values[index]);
    if (auto written =
            machine.write(shard.tile, shard.address, encode(held, ElementFormat::F32), Writer{tensor, HOST_PHASE});
        !written) {
      return written;
    }
  }
  return {};
}

std::expected<std::vector<float>, SimError> read_graph_tensor(const Machine& machine, const compiler::Graph& graph,
                                                              const compiler::Schedule& schedule,
                                                              compiler::TensorId tensor) {
  VEK_ASSIGN_OR_RETURN(auto shards, graph_shards(graph, schedule, tensor));
  // Sized from the graph's element count, not from what the shards hold.
  std::vector<float> values(graph.tensors[tensor.value].elements(), 0.0f);
  for (const GraphShard& shard : shards) {
    // Four bytes per element, since graph tensors are always held as F32 here.
    std::vector<std::byte> bytes(shard.indices.size() * 4);
    VEK_RETURN_IF_ERROR(machine.read(shard.tile, shard.address, bytes));
    const std::vector<float> held = decode(bytes, ElementFormat::F32);
    // Scatters back by index: elements in no shard stay zero, and an index held by several shards
    // takes the last one read.
    for (std::size_t i = 0; i < shard.indices.size(); ++i) values[shard.indices[i]] = held[i];
  }
  return values;
}

namespace {

// The rows of a batch before it: query rows per batch are the most rows any task of batch 0 ends at.
std::size_t query_rows_per_batch(const compiler::FlashAttentionPlan& plan) {
  std::size_t rows = 0;
  for (const auto& task : plan.tasks) {
    // Only head 0 of batch 0 is scanned, and the result serves as the row stride between batches.
    // If those tasks end at rows 64 and 128, the stride is 128, so batch 2 starts at row 256.
    if (task.batch == 0 && task.head == 0) rows = std::max<std::size_t>(rows, task.query_row_start + task.query_rows);
  }
  return rows;
}

// Key rows per batch, found the same way from the key-value blocks of batch 0, head 0.
std::size_t key_rows_per_batch(const compiler::FlashAttentionPlan& plan) {
  std::size_t rows = 0;
  for (const auto& block : plan.key_values) {
    if (block.batch == 0 && block.head == 0) rows = std::max<std::size_t>(rows, block.key_row_start + block.key_rows);
  }
  return rows;
}

// `rows` rows of `matrix` from `first_row`, head columns [column, column + width), as a
// `storage_rows` × `padded` FP16 block with zeros around.
std::expected<std::vector<float>, SimError> head_block(const Matrix& matrix, std::size_t first_row, std::size_t rows,
                                                       std::size_t column, std::size_t width, std::size_t storage_rows,
                                                       std::size_t padded) {
  // Fails if the rows or head columns lie outside the matrix, or if the storage block is too small
  // to hold them.
  if (first_row + rows > matrix.rows || column + width > matrix.columns || rows > storage_rows || width > padded) {
    return std::unexpected(SimError{"matrix too small for the attention plan"});
  }
  std::vector<float> block(storage_rows * padded, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    // Row r lands at r × padded; columns from width to padded in each row, and rows past rows,
    // stay zero.
    for (std::size_t t = 0; t < width; ++t) block[r * padded + t] = matrix.at(first_row + r, column + t);
  }
  return block;
}

}  // namespace

std::expected<void, SimError> load_attention_inputs(Machine& machine, const compiler::FlashAttentionPlan& plan,
                                                    const Matrix& query, const Matrix& key, const Matrix& value) {
  const std::size_t d = plan.head_dimension;
  const std::size_t padded = plan.padded_head_dimension;
  const std::size_t query_rows = query_rows_per_batch(plan);
  const std::size_t key_rows = key_rows_per_batch(plan);
  for (const auto& task : plan.tasks) {
    // Query rows are offset by the batch stride, and head h takes columns h × d to (h + 1) × d.
    // They are stored in exactly task.query_rows rows padded to padded_head_dimension columns.
    VEK_ASSIGN_OR_RETURN(auto block, head_block(query, task.batch * query_rows + task.query_row_start, task.query_rows, task.head * d, d,
                            task.query_rows, padded));
    if (auto written = machine.write(task.tile, task.query_address, encode(block, ElementFormat::F16),
                                     Writer{task.query, HOST_PHASE});
        !written) {
      return written;
    }
  }
  for (const auto& block : plan.key_values) {
    // Rows the block stores: matrix_size divided by the bytes of one padded FP16 row. For example,
    // 8192 with padded 64 gives 64 rows, and rows past key_rows are zero.
    const std::size_t storage_rows = block.matrix_size / (padded * 2);
    // Key and value blocks are cut from the same rows and head columns of their own matrices, then
    // written to their own tensor and address on the block's tile.
    for (const auto& [matrix, tensor, address] : {std::tuple{&key, block.key_tensor, block.key_address},
                                                  std::tuple{&value, block.value_tensor, block.value_address}}) {
      VEK_ASSIGN_OR_RETURN(auto values, head_block(*matrix, block.batch * key_rows + block.key_row_start, block.key_rows, block.head * d, d,
                               storage_rows, padded));
      if (auto written =
              machine.write(block.tile, address, encode(values, ElementFormat::F16), Writer{tensor, HOST_PHASE});
          !written) {
        return written;
      }
    }
  }
  return {};
}

std::expected<Matrix, SimError> read_attention_output(const Machine& machine, const compiler::FlashAttentionPlan& plan,
                                                      std::size_t rows, std::size_t hidden) {
  const std::size_t d = plan.head_dimension;
  const std::size_t query_rows = query_rows_per_batch(plan);
  std::size_t covered_rows = 0;
  std::size_t covered_hidden = 0;
  // The covered extent is taken over all tasks; head h reaches column (h + 1) × d.
  for (const auto& task : plan.tasks) {
    covered_rows = std::max(covered_rows, task.batch * query_rows + task.query_row_start + task.query_rows);
    covered_hidden = std::max(covered_hidden, (task.head + 1) * d);
  }
  VEK_RETURN_IF_ERROR(check_read_shape(rows, hidden, covered_rows, covered_hidden));
  Matrix output{rows, hidden, std::vector<float>(rows * hidden, 0.0f)};
  for (const auto& task : plan.tasks) {
    const std::size_t first_row = task.batch * query_rows + task.query_row_start;
    // check_read_shape bounds the shape from above; this check catches a requested shape smaller
    // than some task's rows or heads.
    if (first_row + task.query_rows > rows || (task.head + 1) * d > hidden) {
      return std::unexpected(SimError{"matrix too small for the attention plan"});
    }
    // The output is read unpadded: query_rows × d FP16 values of two bytes each, starting at
    // output_address.
    std::vector<std::byte> bytes(task.query_rows * d * 2);
    VEK_RETURN_IF_ERROR(machine.read(task.tile, task.output_address, bytes));
    const std::vector<float> values = decode(bytes, ElementFormat::F16);
    for (std::size_t r = 0; r < task.query_rows; ++r) {
      for (std::size_t t = 0; t < d; ++t)
        output.values[(first_row + r) * hidden + task.head * d + t] = values[r * d + t];
    }
  }
  return output;
}

}  // namespace vek::sim
