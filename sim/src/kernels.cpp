/*
 * Reference kernels the simulator runs for each compute command, looked up by operation name in a
 * sorted table. Each kernel checks its inputs and arguments, reads operands through KernelContext,
 * computes on the host in float and writes its output. Several convert between row-major blocks
 * and 16-column panel storage. Graph operations are routed to run_graph_kernel and the attention
 * family to its own kernels. A static_assert ties the table's names to the compiler's kernel
 * catalogue, and run_kernel's binary search relies on the table staying sorted.
 */
#include "vek/sim/kernels.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "kernel_context.hpp"
#include "vek/compiler/encoder.hpp"
#include "vek/compiler/kernel_catalogue.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::sim {

using detail::fill;
using detail::Hex;
namespace detail {
namespace {

using Kernel = std::expected<void, SimError> (*)(KernelContext&);

// No dimension of an operand that fits a tile's SRAM exceeds its size in bytes; checking each
// against it first keeps every product of two dimensions far from overflow.
bool fits_sram(std::initializer_list<std::size_t> dimensions) {
  return std::ranges::all_of(dimensions, [](std::size_t dimension) { return dimension <= TILE_SRAM_LIMIT; });
}

// ---------------------------------------------------------------------------------------------
// GEMM family.

struct GemmShape {
  std::size_t rows = 0;
  std::size_t inner = 0;
  std::size_t columns = 0;
};

// The dimensions from the shape, or solved from the sizes of left (rows × inner), right
// (inner × columns) and accumulator (rows × columns).
std::expected<GemmShape, SimError> gemm_shape(const KernelContext& context, std::size_t width) {
  // A three-element shape is taken as given here; gemm then checks it against the operand sizes.
  if (context.shape().size() == 3) {
    return GemmShape{context.shape()[0], context.shape()[1], context.shape()[2]};
  }
  // Byte sizes become element counts, and trailing bytes short of one element are dropped.
  const std::uint64_t left = context.inputs[0].size / width;
  const std::uint64_t right = context.inputs[1].size / width;
  const std::uint64_t output = context.output.size / width;
  if (left == 0 || right == 0 || output == 0) return context.failure("empty GEMM operand");
  // left × output / right equals rows²: rows 4, inner 8 and columns 6 give 32 × 24 / 48 = 16, so
  // rows = 4, inner = 32 / 4 = 8 and columns = 24 / 4 = 6.
  const std::uint64_t square = left * output / right;
  // Rounding the square root absorbs floating error, so a root of 3.9999 still yields 4.
  auto rows = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(square))));
  // rows is checked for zero before it is used as a divisor.
  if (rows == 0 || left % rows != 0 || output % rows != 0) {
    return context.failure("GEMM operand sizes do not fit one product");
  }
  const GemmShape shape{rows, left / rows, output / rows};
  // The solved inner and columns must reproduce the right operand's count exactly, otherwise the
  // sizes belong to no single product.
  if (shape.inner * shape.columns != right) return context.failure("GEMM operand sizes do not fit one product");
  return shape;
}

std::expected<void, SimError> gemm(KernelContext& context, ElementFormat format, bool initialize) {
  // The inputs are left then right; for accumulating variants the output also supplies the
  // previous sum.
  if (context.inputs.size() != 2) return context.failure("GEMM needs two inputs");
  const std::size_t width = element_bytes(format);
  auto shape = gemm_shape(context, width);
  if (!shape) return std::unexpected(shape.error());
  const auto [rows, inner, columns] = *shape;
  // Zero dimensions are rejected and element counts are bounded by the operands' byte sizes;
  // read() then checks the exact byte extent.
  if (!fits_sram({rows, inner, columns}) || rows == 0 || inner == 0 || columns == 0 ||
      rows * inner > context.inputs[0].size || inner * columns > context.inputs[1].size ||
      rows * columns > context.output.size) {
    return context.failure(fill("shape {} × {} × {} does not fit the operands", rows, inner, columns));
  }
  VEK_ASSIGN_OR_RETURN(auto stored_left, context.read(context.inputs[0], format, 0, rows * inner));
  // The left operand is an A16 (A8 for FP32) block: gather its rows from the panels.
  std::vector<float> row_major_left(rows * inner);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < inner; ++k) {
      // panel_offset gives where element (r, k) sits in panel storage, whose panel width depends
      // on the format, so the gather yields a plain row-major left.
      row_major_left[r * inner + k] = stored_left[panel_offset(rows, inner, panel_columns(format), r, k)];
    }
  }
  const std::vector<float>* left = &row_major_left;
  VEK_ASSIGN_OR_RETURN(auto right, context.read(context.inputs[1], format, 0, inner * columns));
  std::vector<float> sum(rows * columns, 0.0f);
  // A row-major product summed in float, with the inner loop running over contiguous rows of right
  // and of the result.
  for (std::size_t r = 0; r < rows; ++r) {
    float* __restrict out = sum.data() + r * columns;
    for (std::size_t k = 0; k < inner; ++k) {
      const float a = (*left)[r * inner + k];
      const float* __restrict b = right.data() + k * columns;
      for (std::size_t c = 0; c < columns; ++c) out[c] += a * b[c];
    }
  }
  // Accumulating variants add the output's current contents, which must be read before the write
  // below replaces them.
  if (!initialize) {
    VEK_ASSIGN_OR_RETURN(auto previous, context.read(context.output, format, 0, rows * columns));
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = previous[i] + sum[i];
  }
  return context.write(format, 0, sum);
}

// Binds format and mode at compile time, so each variant is a plain one-argument function the
// table can hold.
template <ElementFormat Format, bool Initialize>
std::expected<void, SimError> gemm_kernel(KernelContext& context) {
  return gemm(context, Format, Initialize);
}

std::expected<void, SimError> expand_f8(KernelContext& context) {
  const auto& arguments = context.command.arguments;
  if (arguments.size() < 2 || context.inputs.empty()) return context.failure("needs [count, scale] and an input");
  const std::size_t count = arguments[0];
  // The low byte of the second argument is a signed power-of-two exponent: 0xfe is −2, so each
  // widened value is multiplied by 1/4.
  const auto scale = static_cast<std::int8_t>(static_cast<std::uint8_t>(arguments[1] & 0xff));
  VEK_ASSIGN_OR_RETURN(auto weights, context.read(context.inputs[0], ElementFormat::F8, 0, count));
  for (float& value : weights) value = std::ldexp(value, scale);
  // F8 input becomes F16 output, so the output needs twice the input's bytes.
  return context.write(ElementFormat::F16, 0, weights);
}

std::expected<void, SimError> copy_u64(KernelContext& context) {
  if (context.command.arguments.empty() || context.inputs.empty()) return context.failure("needs [words] and an input");
  // Copies arguments[0] words of 8 bytes unchanged; no element format is involved.
  auto bytes = context.read_bytes(context.inputs[0], 0, std::size_t{context.command.arguments[0]} * 8);
  if (!bytes) return std::unexpected(bytes.error());
  return context.write_bytes(0, *bytes);
}

// ---------------------------------------------------------------------------------------------
// Row-wise kernels.

// rows × columns from the shape, or from the first argument and a fixed width.
std::expected<std::pair<std::size_t, std::size_t>, SimError> rows_and_columns(const KernelContext& context,
                                                                              std::size_t fixed_columns) {
  // A two-element shape wins; without one, the first argument is the row count and the caller's
  // fixed width is the column count, so argument 12 with width 64 gives 12 × 64.
  if (context.shape().size() == 2) {
    if (!fits_sram({context.shape()[0], context.shape()[1]})) return context.failure("shape larger than the SRAM");
    return std::pair{context.shape()[0], context.shape()[1]};
  }
  if (context.command.arguments.empty() || fixed_columns == 0) return context.failure("no shape and no row count");
  return std::pair<std::size_t, std::size_t>{context.command.arguments[0], fixed_columns};
}

std::expected<void, SimError> add_bias_f16_c16(KernelContext& context) {
  // The inputs are the block and the bias row; without a shape the block is taken as rows × 64.
  if (context.inputs.size() != 2) return context.failure("needs [block, bias]");
  VEK_ASSIGN_OR_RETURN(auto dimensions, rows_and_columns(context, 64));
  const auto [rows, columns] = dimensions;
  VEK_ASSIGN_OR_RETURN(auto block, context.read(context.inputs[0], ElementFormat::F16, 0, rows * columns));
  VEK_ASSIGN_OR_RETURN(auto bias, context.read(context.inputs[1], ElementFormat::F16, 0, columns));
  // The bias row is broadcast over every row: with 64 columns, element 130 gets bias[2].
  for (std::size_t i = 0; i < block.size(); ++i) block[i] += bias[i % columns];
  return context.write(ElementFormat::F16, 0, block);
}

std::expected<void, SimError> add_f16(KernelContext& context) {
  if (context.inputs.size() != 2 || context.command.arguments.empty())
    return context.failure("needs two inputs and [words]");
  // Each word is two F16 elements, so 10 words sum 20 pairs.
  const std::size_t count = std::size_t{context.command.arguments[0]} * 2;
  VEK_ASSIGN_OR_RETURN(auto destination, context.read(context.inputs[0], ElementFormat::F16, 0, count));
  VEK_ASSIGN_OR_RETURN(auto source, context.read(context.inputs[1], ElementFormat::F16, 0, count));
  // The sum is built in the first input's values and written to the output, not back into that
  // input.
  for (std::size_t i = 0; i < count; ++i) destination[i] += source[i];
  return context.write(ElementFormat::F16, 0, destination);
}

std::expected<void, SimError> layer_norm_affine_f16(KernelContext& context) {
  const auto& arguments = context.command.arguments;
  if (context.inputs.size() != 2 || arguments.size() < 3)
    return context.failure("needs [shard, scale] and [rows, columns, epsilon]");
  const std::size_t rows = arguments[0];
  const std::size_t columns = arguments[1];
  // Epsilon arrives as a fixed-point integer scaled by 2^-30: an argument of 1074 gives about
  // 1.0e-6.
  const float epsilon = std::ldexp(static_cast<float>(arguments[2]), -30);
  if (columns == 0 || !fits_sram({rows, columns}))
    return context.failure("columns zero or rows and columns past the SRAM");
  VEK_ASSIGN_OR_RETURN(auto input, context.read(context.inputs[0], ElementFormat::F16, 0, rows * columns));
  VEK_ASSIGN_OR_RETURN(auto scale, context.read(context.inputs[1], ElementFormat::F16, 0, columns));
  // The shift vector is found as the allocation that starts right after the scale's `columns` F16
  // values, at 2 bytes each.
  VEK_ASSIGN_OR_RETURN(auto shift_operand, context.operand_at(context.inputs[1].address + static_cast<std::uint32_t>(columns * 2)));
  VEK_ASSIGN_OR_RETURN(auto shift, context.read(shift_operand, ElementFormat::F16, 0, columns));
  if (columns % 16 != 0) return context.failure("columns not a multiple of the 16-column panels");
  // The shard is in 16-column panels; the rows are gathered from them and scattered back.
  auto panel_index = [rows](std::size_t r, std::size_t c) { return (c / 16) * rows * 16 + r * 16 + c % 16; };
  std::vector<float> row_major(rows * columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) row_major[r * columns + c] = input[panel_index(r, c)];
  }
  std::vector<float> output(rows * columns);
  const auto width = static_cast<float>(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = row_major.data() + r * columns;
    float total = 0.0f;
    for (std::size_t c = 0; c < columns; ++c) total += row[c];
    const float mean = total / width;
    float squares = 0.0f;
    for (std::size_t c = 0; c < columns; ++c) squares += (row[c] - mean) * (row[c] - mean);
    // The variance divides by columns, not columns − 1, and each result is scattered back to the
    // panel position it was gathered from.
    const float inverse = 1.0f / std::sqrt(squares / width + epsilon);
    for (std::size_t c = 0; c < columns; ++c) {
      output[panel_index(r, c)] = (row[c] - mean) * inverse * scale[c] + shift[c];
    }
  }
  return context.write(ElementFormat::F16, 0, output);
}

// A row-major C16 block copied into its columns of an A16 row shard (16-column panels): inputs
// [block, block], output the whole band, arguments [rows, rows / 6, rows % 6, first column].
std::expected<void, SimError> copy_f16_c16_to_a16_band(KernelContext& context) {
  const auto& arguments = context.command.arguments;
  if (context.inputs.empty() || arguments.size() < 4)
    return context.failure("needs a block and [rows, .., .., first column]");
  VEK_ASSIGN_OR_RETURN(auto dimensions, rows_and_columns(context, 64));
  const auto [rows, columns] = dimensions;
  const std::size_t first = arguments[3];
  // arguments[0] must repeat the row count, and both the first column and the width must sit on
  // 16-column panel edges; arguments 1 and 2 are not read here.
  if (arguments[0] != rows || first % 16 != 0 || columns % 16 != 0) {
    return context.failure("arguments do not fit the shape or the 16-column panels");
  }
  VEK_ASSIGN_OR_RETURN(auto values, context.read(context.inputs[0], ElementFormat::F16, 0, rows * columns));
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; c += 16) {
      const std::size_t column = first + c;
      // Each 16-value piece of a row lands in its panel: rows 8, first 32 and c 16 give column 48,
      // panel 3 and element index 384 + 16r, with a byte offset of twice that.
      const std::size_t index = (column / 16) * rows * 16 + r * 16;
      const std::span<const float> panel_row(values.data() + r * columns + c, 16);
      // Pieces are written one at a time, so a failure returns with the earlier pieces already
      // stored.
      if (auto written = context.write(ElementFormat::F16, static_cast<std::uint32_t>(index * 2), panel_row);
          !written) {
        return written;
      }
    }
  }
  return {};
}

// GeLU of a row-major C16 (or FP32) block into an A16 (A8) block in panels.
std::expected<void, SimError> gelu_blocks(KernelContext& context, ElementFormat format) {
  if (context.inputs.empty()) return context.failure("needs an input");
  VEK_ASSIGN_OR_RETURN(auto dimensions, rows_and_columns(context, 64));
  const auto [rows, columns] = dimensions;
  VEK_ASSIGN_OR_RETURN(auto values, context.read(context.inputs[0], format, 0, rows * columns));
  std::vector<float> panels(values.size());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      // Reads row-major and scatters the GeLU results into panel order; the F32 path uses the F32
      // panel width.
      panels[panel_offset(rows, columns, panel_columns(format), r, c)] = compiler::gelu(values[r * columns + c]);
    }
  }
  return context.write(format, 0, panels);
}

std::expected<void, SimError> gelu_f16_c16_to_a16(KernelContext& context) {
  return gelu_blocks(context, ElementFormat::F16);
}

std::expected<void, SimError> gelu_c16_to_a8(KernelContext& context) {
  return gelu_blocks(context, ElementFormat::F32);
}

struct Entry {
  std::string_view operation;
  Kernel kernel;
};

// Sorted by operation name.
constexpr std::array KERNELS{
    Entry{"add", run_graph_kernel},
    Entry{"add_bias_f16_c16", add_bias_f16_c16},
    Entry{"add_f16", add_f16},
    Entry{"attention_f32_to_f16", attention_f32_to_f16},
    Entry{"attention_merge_large_query_final_block_f16", attention_merge},
    Entry{"attention_merge_large_query_initial_block_f16", attention_merge},
    Entry{"attention_merge_large_query_middle_block_f16", attention_merge},
    Entry{"attention_merge_large_query_single_block_f16", attention_merge},
    Entry{"attention_merge_small_query_final_block_f16", attention_merge},
    Entry{"attention_merge_small_query_initial_block_f16", attention_merge},
    Entry{"attention_merge_small_query_middle_block_f16", attention_merge},
    Entry{"attention_merge_small_query_single_block_f16", attention_merge},
    Entry{"attention_pack_key_f16", attention_pack},
    Entry{"attention_pack_query_f16", attention_pack},
    Entry{"attention_pack_value_f16", attention_pack},
    Entry{"attention_pv_init_large_rows", attention_weighted_values},
    Entry{"attention_pv_init_small_rows", attention_weighted_values},
    Entry{"attention_qk_init_large_rows", attention_scores},
    Entry{"attention_qk_init_small_rows", attention_scores},
    Entry{"attention_softmax_large_query_large_key_f16", attention_softmax},
    Entry{"attention_softmax_large_query_small_key_f16", attention_softmax},
    Entry{"attention_softmax_small_query_large_key_f16", attention_softmax},
    Entry{"attention_softmax_small_query_small_key_f16", attention_softmax},
    Entry{"attention_unpack_head_f16", attention_unpack_head},
    Entry{"copy_f16_c16_to_a16_band", copy_f16_c16_to_a16_band},
    Entry{"copy_u64", copy_u64},
    Entry{"expand_f8_f143_to_f16", expand_f8},
    Entry{"gelu", run_graph_kernel},
    Entry{"gelu_c16_to_a8", gelu_c16_to_a8},
    Entry{"gelu_f16_c16_to_a16", gelu_f16_c16_to_a16},
    Entry{"gemm_f16_accumulate_large_rows", gemm_kernel<ElementFormat::F16, false>},
    Entry{"gemm_f16_accumulate_small_rows", gemm_kernel<ElementFormat::F16, false>},
    Entry{"gemm_f16_init_large_rows", gemm_kernel<ElementFormat::F16, true>},
    Entry{"gemm_f16_init_small_rows", gemm_kernel<ElementFormat::F16, true>},
    Entry{"gemm_f32_accumulate_large_rows", gemm_kernel<ElementFormat::F32, false>},
    Entry{"gemm_f32_accumulate_small_rows", gemm_kernel<ElementFormat::F32, false>},
    Entry{"gemm_f32_init_large_rows", gemm_kernel<ElementFormat::F32, true>},
    Entry{"gemm_f32_init_small_rows", gemm_kernel<ElementFormat::F32, true>},
    Entry{"layer_norm", run_graph_kernel},
    Entry{"layer_norm_affine_f16", layer_norm_affine_f16},
    Entry{"matmul", run_graph_kernel},
    Entry{"mul", run_graph_kernel},
    Entry{"reshape", run_graph_kernel},
    Entry{"softmax", run_graph_kernel},
    Entry{"transpose", run_graph_kernel},
};

// The table's names in table order; the static_assert below compares them, order included, with
// the compiler's catalogue, so a new kernel must appear in both lists at the same sorted position.
constexpr auto OPERATIONS = [] {
  std::array<std::string_view, KERNELS.size()> names{};
  for (std::size_t i = 0; i < KERNELS.size(); ++i) names[i] = KERNELS[i].operation;
  return names;
}();

// The simulator runs exactly the kernels the planners may write.
static_assert(std::ranges::equal(OPERATIONS, compiler::KERNEL_OPERATIONS),
              "the simulator's kernels differ from the catalogue (vek/compiler/kernel_catalogue.hpp)");

}  // namespace

std::expected<void, SimError> run_kernel(KernelContext& context) {
  // lower_bound needs the table sorted by name and returns the first entry not less than the name,
  // so an exact match is still checked.
  const auto found = std::ranges::lower_bound(KERNELS, context.operation(), {}, &Entry::operation);
  if (found == KERNELS.end() || found->operation != context.operation()) return context.failure("unknown kernel");
  return found->kernel(context);
}

}  // namespace detail

// Exposes the sorted operation names as a span over the table's static storage.
std::span<const std::string_view> kernel_operations() noexcept { return detail::OPERATIONS; }

}  // namespace vek::sim
