#include "graph_rounds.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>

#include "overload.hpp"
#include "text.hpp"
#include "vek/compiler/detail/flat_table.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/exchange/error.hpp"

namespace vek::compiler::detail {
namespace {

constexpr std::size_t ELEMENT_BYTES = 4;  // every graph tensor is F32
constexpr std::size_t STAGING_ALIGNMENT = 16;
// One transfer sends a piece, one element per exchange word.
constexpr std::size_t PIECE_ELEMENTS = exchange::MAX_TRANSFER_WORDS;

using Runs = std::vector<ElementRun>;

std::size_t ceil_div(std::size_t value, std::size_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// Sorts the runs and joins those that overlap or touch, dropping empty ones.
void normalise(Runs& runs) {
  std::erase_if(runs, [](const ElementRun& run) { return run.first >= run.end; });
  std::sort(runs.begin(), runs.end(), [](const ElementRun& a, const ElementRun& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (kept > 0 && runs[i].first <= runs[kept - 1].end) {
      runs[kept - 1].end = std::max(runs[kept - 1].end, runs[i].end);
      continue;
    }
    runs[kept++] = runs[i];
  }
  runs.resize(kept);
}

// One operand of an operation with what the planner asks of its layout.
struct Operand {
  TensorId id;
  const Tensor* tensor = nullptr;
  const Layout* layout = nullptr;
  std::size_t shard_elements = 1;  // elements per shard but the last ones
  bool column_major = false;
};

// Appends the storage positions of rows [r0, r1) × columns [c0, c1) of a rank-2 operand: one run
// per column of a column-major operand, one per row of a row-major one, one when the block spans
// the operand's other dimension.
void add_block(Runs& out, const Operand& x, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
  if (r0 >= r1 || c0 >= c1) return;
  const std::size_t rows = x.tensor->shape[0];
  const std::size_t columns = x.tensor->shape[1];
  if (x.column_major) {
    if (r0 == 0 && r1 == rows) return out.push_back({c0 * rows, c1 * rows});
    for (std::size_t c = c0; c < c1; ++c) out.push_back({c * rows + r0, c * rows + r1});
    return;
  }
  if (c0 == 0 && c1 == columns) return out.push_back({r0 * columns, r1 * columns});
  for (std::size_t r = r0; r < r1; ++r) out.push_back({r * columns + c0, r * columns + c1});
}

// Appends the storage positions of the elements at row-major indices [a, b).
void add_elements(Runs& out, const Operand& x, std::size_t a, std::size_t b) {
  if (a >= b) return;
  if (!x.column_major) return out.push_back({a, b});
  const std::size_t columns = x.tensor->shape[1];
  const std::size_t first_row = a / columns;
  const std::size_t last_row = (b - 1) / columns;
  if (first_row == last_row) return add_block(out, x, first_row, first_row + 1, a % columns, (b - 1) % columns + 1);
  add_block(out, x, first_row, first_row + 1, a % columns, columns);
  add_block(out, x, first_row + 1, last_row, 0, columns);
  add_block(out, x, last_row, last_row + 1, 0, (b - 1) % columns + 1);
}

using PieceKey = std::tuple<std::size_t, std::size_t, std::size_t>;

PieceKey key_of(const ShardPiece& piece) { return {piece.tensor.value, piece.first, piece.count}; }

std::size_t staging_bytes(const ShardPiece& piece) {
  return ceil_div(piece.count * ELEMENT_BYTES, STAGING_ALIGNMENT) * STAGING_ALIGNMENT;
}

// What one tile reads of one operand: its own shard (whole, from home storage) and the pieces it
// receives, in storage order.
struct OperandReads {
  bool own = false;
  std::vector<ShardPiece> pieces;
  // The staging the tile's own shard would take were it another's: counted against the window,
  // so that tiles reading the same elements cut them into the same slices whichever shard each
  // holds, and their pieces travel in the same rounds, one multicast each.
  std::size_t own_bytes = 0;
  std::vector<TensorId> ids;  // of `pieces`, once the slice is final
};

// Whether `piece` is among `pieces`, which are in storage order without repeats.
bool contains(const std::vector<ShardPiece>& pieces, const ShardPiece& piece) {
  const auto found = std::ranges::lower_bound(pieces, piece.first, {}, &ShardPiece::first);
  return found != pieces.end() && *found == piece;
}

// Whether operand `i` names the same tensor as an earlier operand j, whose reads then hold the
// pieces the two share; the first such j, or `i` when there is none.
std::size_t earlier_same_tensor(std::span<const TensorId> operands, std::size_t i) {
  for (std::size_t j = 0; j < i; ++j) {
    if (operands[j] == operands[i]) return j;
  }
  return i;
}

// Calls visit(piece, own) for each piece that covers `runs`, in storage order. A shard is cut
// into stretches of `PIECE_ELEMENTS` from its start, and what the tile reads of one stretch is one
// piece, from the first element read there to the last: reads spread thinly over a stretch cost
// one transfer, not one each. `own` tells a piece of the tile's own shard.
template <class Visit>
void for_each_piece(const Operand& x, Runs& runs, std::uint16_t tile, const Visit& visit) {
  normalise(runs);
  const std::size_t total = x.tensor->elements();
  std::optional<ShardPiece> open;  // the piece being extended
  std::size_t open_stretch = 0;
  for (const ElementRun& run : runs) {
    for (std::size_t position = run.first; position < run.end;) {
      const std::size_t shard = position / x.shard_elements;
      const std::size_t shard_first = shard * x.shard_elements;
      const std::size_t shard_end = std::min(shard_first + x.shard_elements, total);
      const std::size_t stretch = shard_first + (position - shard_first) / PIECE_ELEMENTS * PIECE_ELEMENTS;
      const std::size_t stop = std::min(run.end, std::min(stretch + PIECE_ELEMENTS, shard_end));
      if (open && open->shard == shard && open_stretch == stretch) {
        open->count = stop - open->first;
      } else {
        if (open) visit(*open, x.layout->tiles[open->shard] == tile);
        open = ShardPiece{x.id, shard, position, stop - position};
        open_stretch = stretch;
      }
      position = stop;
    }
  }
  if (open) visit(*open, x.layout->tiles[open->shard] == tile);
}

OperandReads reads_of(const Operand& x, Runs& runs, std::uint16_t tile) {
  OperandReads reads;
  // A run yields a piece per stretch it touches: at most its length over a stretch, plus two.
  const std::size_t stretch = std::min(x.shard_elements, PIECE_ELEMENTS);
  std::size_t most = 0;
  for (const ElementRun& run : runs) most += run.count() / stretch + 2;
  reads.pieces.reserve(std::min(most, x.layout->tiles.size() * ceil_div(x.shard_elements, PIECE_ELEMENTS) + 1));
  for_each_piece(x, runs, tile, [&](const ShardPiece& piece, bool own) {
    if (own) {
      reads.own = true;
      reads.own_bytes += staging_bytes(piece);
      return;
    }
    reads.pieces.push_back(piece);
  });
  return reads;
}

// Staging bytes a slice holds at once: every piece it reads, once, at its staging size. Pieces
// of one operand are distinct; two operands share pieces only when they are one tensor.
std::size_t staged_bytes(const std::vector<OperandReads>& reads, std::span<const TensorId> operands) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const std::size_t same = earlier_same_tensor(operands, i);
    for (const ShardPiece& piece : reads[i].pieces) {
      if (same != i && contains(reads[same].pieces, piece)) continue;
      bytes += staging_bytes(piece);
    }
  }
  return bytes;
}

// The staging a slice would take were none of its tile's own shards its own.
std::size_t read_bytes(const std::vector<OperandReads>& reads, std::span<const TensorId> operands) {
  std::size_t bytes = staged_bytes(reads, operands);
  for (const OperandReads& operand : reads) bytes += operand.own_bytes;
  return bytes;
}

// The largest x in [low, limit] with fits(x), for a `fits` that holds at `low` and, once false,
// stays false. Tries `hint` first (the width of the previous slice), so that slices of one width
// cost two probes each.
std::size_t largest_fitting(std::size_t low, std::size_t limit, std::size_t hint,
                            const std::function<bool(std::size_t)>& fits) {
  std::size_t good = low;
  std::size_t bad = limit + 1;  // the smallest known not to fit; limit + 1 while none is known
  const std::size_t probe = std::clamp(hint, low, limit);
  if (probe > good) {
    if (fits(probe)) {
      good = probe;
    } else {
      bad = probe;
    }
  }
  for (std::size_t step = 1; bad == limit + 1 && good < limit; step *= 2) {
    const std::size_t next = std::min(limit, good + step);
    if (fits(next)) {
      good = next;
    } else {
      bad = next;
    }
  }
  while (bad <= limit && bad - good > 1) {
    const std::size_t middle = good + (bad - good) / 2;
    if (fits(middle)) {
      good = middle;
    } else {
      bad = middle;
    }
  }
  return good;
}

// A slice of one tile's shard: the command's bounds, what it reads, and whether the left operand's
// pieces are those the previous slice staged and still holds (the column groups of one block of
// matmul rows share their left rows).
struct Slice {
  GraphCommandArguments bounds;
  std::vector<OperandReads> reads;
  bool reuses_left = false;
};

// A slice that cannot be made small enough: the bytes its smallest form stages.
struct TooLarge {
  std::size_t bytes = 0;
};

// Plans the slices of each result tile of one operation.
class OperationPlanner {
 public:
  OperationPlanner(const Graph& graph, std::span<const Layout> layouts, const Op& op, std::size_t window)
      : op_(op), result_(graph.tensors[op.output.value]), window_(window) {
    for (TensorId input : op.inputs) {
      const Tensor& tensor = graph.tensors[input.value];
      const Layout& layout = layouts[input.value];
      operands_.push_back(Operand{input, &tensor, &layout, ceil_div(tensor.elements(), layout.tiles.size()),
                                  is_column_major(tensor, layout)});
    }
    matmul_ = std::holds_alternative<OpKind::MatMul>(op.kind.value);
    for (std::size_t i = 0; i < op.inputs.size(); ++i) shares_operands_ |= earlier_same_tensor(op.inputs, i) != i;
  }

  // The slices of the shard [first, end) of `tile`, in order.
  std::expected<std::vector<Slice>, CompileError> plan(std::uint16_t tile, ElementRun shard) {
    tile_ = tile;
    last_left_.reset();
    auto slices = matmul_ ? plan_matmul(shard) : plan_runs(shard);
    if (slices) return std::move(*slices);
    return std::unexpected(CompileError::memory(
        fill("operation {} needs {} bytes staged at once on tile {}, more than the {}-byte exchange window", op_.name,
             slices.error().bytes, tile, window_)));
  }

 private:
  std::size_t width() const { return result_.shape.back(); }

  // Slices are cut so that all they read would fit the window, their own shards' elements
  // included (see `OperandReads::own_bytes`); where a tile's own shards crowd out even the
  // smallest slice, only what it receives is counted.
  enum class Budget { AllRead, Received };

  bool fits(const std::vector<OperandReads>& reads, Budget budget) const {
    return (budget == Budget::AllRead ? read_bytes(reads, op_.inputs) : staged_bytes(reads, op_.inputs)) <= window_;
  }

  // As `fits(reads_for(bounds), budget)`, summing the pieces as they are found rather than
  // gathering them, unless two operands are one tensor and may share pieces.
  bool fits(const GraphCommandArguments& bounds, Budget budget) const {
    if (shares_operands_) return fits(reads_for(bounds), budget);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < operands_.size(); ++i) {
      bytes += operand_bytes(bounds, i, budget);
      if (bytes > window_) return false;
    }
    return true;
  }

  // The staging bytes of what the slice reads of operand `i`. A matmul's groups of columns read
  // the same left rows, so the last left operand's bytes are kept.
  std::size_t operand_bytes(const GraphCommandArguments& bounds, std::size_t i, Budget budget) const {
    const bool left_of_matmul = matmul_ && i == 0;
    const LeftKey key{bounds.first / width(), (bounds.end - 1) / width(), bounds.inner_first, bounds.inner_end, budget};
    if (left_of_matmul && last_left_ && last_left_->first == key) return last_left_->second;
    runs_for(bounds, i, scratch_);
    std::size_t bytes = 0;
    for_each_piece(operands_[i], scratch_, tile_, [&](const ShardPiece& piece, bool own) {
      if (!own || budget == Budget::AllRead) bytes += staging_bytes(piece);
    });
    if (left_of_matmul) last_left_ = {key, bytes};
    return bytes;
  }

  // The widest slice from `bounds` (the smallest of its kind) to `set_end(bounds, end)` for an end
  // up to `limit`, trying `hint` first.
  template <class SetEnd>
  std::expected<GraphCommandArguments, TooLarge> widest(GraphCommandArguments bounds, std::size_t low,
                                                        std::size_t limit, std::size_t hint,
                                                        const SetEnd& set_end) const {
    // A slice as wide as the hint that fits shows the smallest one does too.
    const std::size_t probe = std::clamp(hint, low, limit);
    GraphCommandArguments at_hint = bounds;
    set_end(at_hint, probe);
    Budget budget = Budget::AllRead;
    if (probe == low || !fits(at_hint, budget)) {
      if (!fits(bounds, budget)) budget = Budget::Received;
      if (!fits(bounds, budget)) return std::unexpected(TooLarge{staged_bytes(reads_for(bounds), op_.inputs)});
    } else {
      low = probe;
    }
    const std::size_t end = largest_fitting(low, limit, hint, [&](std::size_t candidate) {
      GraphCommandArguments trial = bounds;
      set_end(trial, candidate);
      return fits(trial, budget);
    });
    set_end(bounds, end);
    return bounds;
  }

  // What a slice with these bounds reads of each operand.
  std::vector<OperandReads> reads_for(const GraphCommandArguments& bounds) const {
    std::vector<OperandReads> reads;
    reads.reserve(operands_.size());
    for (std::size_t i = 0; i < operands_.size(); ++i) {
      runs_for(bounds, i, scratch_);
      reads.push_back(reads_of(operands_[i], scratch_, tile_));
    }
    return reads;
  }

  // The storage positions of operand `i` that the elements within `bounds` read.
  void runs_for(const GraphCommandArguments& bounds, std::size_t i, Runs& runs) const {
    const Operand& x = operands_[i];
    runs.clear();
    std::visit(Overload{
                   [&](const OpKind::MatMul&) {
                     const std::size_t first_row = bounds.first / width();
                     const std::size_t end_row = (bounds.end - 1) / width() + 1;
                     if (i == 0) return add_block(runs, x, first_row, end_row, bounds.inner_first, bounds.inner_end);
                     add_block(runs, x, bounds.inner_first, bounds.inner_end, bounds.column_first, bounds.column_end);
                   },
                   [&](const OpKind::Transpose& kind) { add_transposed(runs, x, kind, bounds); },
                   [&](const OpKind::LayerNorm&) { add_whole_blocks(runs, x, bounds, width()); },
                   [&](const OpKind::Softmax& kind) { add_whole_blocks(runs, x, bounds, softmax_block(kind)); },
                   [&](const auto&) { add_elements(runs, x, bounds.first, bounds.end); },
               },
               op_.kind.value);
  }

  // A softmax reads, for each element, every element along its axis: within the block of the
  // axis and all dimensions after it that holds the element.
  std::size_t softmax_block(const OpKind::Softmax& kind) const {
    std::size_t block = 1;
    for (std::size_t d = kind.axis; d < result_.shape.size(); ++d) block *= result_.shape[d];
    return block;
  }

  static void add_whole_blocks(Runs& runs, const Operand& x, const GraphCommandArguments& bounds, std::size_t block) {
    add_elements(runs, x, bounds.first / block * block, ceil_div(bounds.end, block) * block);
  }

  void add_transposed(Runs& runs, const Operand& x, const OpKind::Transpose& kind,
                      const GraphCommandArguments& bounds) const {
    const Shape& shape = result_.shape;
    std::vector<std::size_t> position(shape.size());
    std::vector<std::size_t> source(shape.size());
    for (std::size_t e = bounds.first; e < bounds.end; ++e) {
      std::size_t rest = e;
      for (std::size_t d = shape.size(); d-- > 0;) {
        position[d] = rest % shape[d];
        rest /= shape[d];
      }
      for (std::size_t d = 0; d < shape.size(); ++d) source[kind.permutation[d]] = position[d];
      std::size_t index = 0;
      for (std::size_t d = 0; d < shape.size(); ++d) index = index * x.tensor->shape[d] + source[d];
      const std::size_t stored = storage_position(*x.tensor, *x.layout, index);
      runs.push_back({stored, stored + 1});
    }
  }

  // Every operation but matmul: runs of the shard, each as long as its reads fit the window.
  std::expected<std::vector<Slice>, TooLarge> plan_runs(ElementRun shard) const {
    std::vector<Slice> slices;
    std::size_t hint = shard.end;
    for (std::size_t first = shard.first; first < shard.end;) {
      auto bounds = widest({first, first + 1, 0, width(), 0, 0, {}, {}}, first + 1, shard.end, hint,
                           [](GraphCommandArguments& slice, std::size_t end) { slice.end = end; });
      if (!bounds) return std::unexpected(bounds.error());
      hint = bounds->end + (bounds->end - first);
      first = bounds->end;
      slices.push_back(Slice{*bounds, reads_for(*bounds), false});
    }
    return slices;
  }

  // A matmul: blocks of the shard's rows, halved until one column (or one inner index) of the
  // right operand fits beside the rows' left operand.
  std::expected<std::vector<Slice>, TooLarge> plan_matmul(ElementRun shard) const {
    const std::size_t first_row = shard.first / width();
    const std::size_t end_row = (shard.end - 1) / width() + 1;
    for (std::size_t rows = end_row - first_row;; rows = ceil_div(rows, 2)) {
      auto slices = plan_row_blocks(shard, rows);
      if (slices || rows == 1) return slices;
    }
  }

  std::expected<std::vector<Slice>, TooLarge> plan_row_blocks(ElementRun shard, std::size_t rows) const {
    const std::size_t first_row = shard.first / width();
    const std::size_t end_row = (shard.end - 1) / width() + 1;
    std::vector<Slice> slices;
    for (std::size_t row = first_row; row < end_row; row += rows) {
      const ElementRun block{std::max(shard.first, row * width()),
                             std::min(shard.end, std::min(row + rows, end_row) * width())};
      VEK_RETURN_IF_ERROR(operands_[1].column_major ? plan_column_groups(block, slices)
                                                    : plan_inner_blocks(block, slices));
    }
    return slices;
  }

  // The columns of the result that the elements of `block` lie in: one range, or two when the
  // block is the end of one row and the start of the next.
  std::vector<ElementRun> present_columns(ElementRun block) const {
    const std::size_t first_column = block.first % width();
    const std::size_t last_column = (block.end - 1) % width();
    const std::size_t rows = (block.end - 1) / width() - block.first / width() + 1;
    if (rows == 1) return {{first_column, last_column + 1}};
    if (rows == 2 && last_column < first_column) return {{0, last_column + 1}, {first_column, width()}};
    return {{0, width()}};
  }

  // A weight (column-major) right operand: groups of whole columns, the block's left rows staged
  // once and kept across its groups.
  std::expected<void, TooLarge> plan_column_groups(ElementRun block, std::vector<Slice>& slices) const {
    const std::size_t inner = operands_[0].tensor->shape[1];
    bool first_of_block = true;
    std::size_t hint = width();
    for (const ElementRun columns : present_columns(block)) {
      for (std::size_t column = columns.first; column < columns.end;) {
        auto bounds =
            widest({block.first, block.end, column, column + 1, 0, inner, {}, {}}, column + 1, columns.end,
                   column + hint, [](GraphCommandArguments& slice, std::size_t end) { slice.column_end = end; });
        if (!bounds) return std::unexpected(bounds.error());
        hint = bounds->column_end - column;
        column = bounds->column_end;
        slices.push_back(Slice{*bounds, reads_for(*bounds), !first_of_block});
        first_of_block = false;
      }
    }
    return {};
  }

  // A row-major right operand: blocks of the inner dimension over every column, each round adding
  // its products to the sums the output holds.
  std::expected<void, TooLarge> plan_inner_blocks(ElementRun block, std::vector<Slice>& slices) const {
    const std::vector<ElementRun> present = present_columns(block);
    const std::size_t inner = operands_[0].tensor->shape[1];
    std::size_t hint = inner;
    for (std::size_t k = 0; k < inner;) {
      auto bounds =
          widest({block.first, block.end, present.front().first, present.back().end, k, k + 1, {}, {}}, k + 1, inner,
                 k + hint, [](GraphCommandArguments& slice, std::size_t end) { slice.inner_end = end; });
      if (!bounds) return std::unexpected(bounds.error());
      hint = bounds->inner_end - k;
      k = bounds->inner_end;
      slices.push_back(Slice{*bounds, reads_for(*bounds), false});
    }
    return {};
  }

  const Op& op_;
  const Tensor& result_;
  std::size_t window_;
  std::vector<Operand> operands_;
  bool matmul_ = false;
  bool shares_operands_ = false;  // two operands are one tensor
  std::uint16_t tile_ = 0;
  mutable Runs scratch_;  // the runs of one operand, reused from slice to slice
  // The rows and inner range a matmul's left operand was last measured for, and its bytes.
  using LeftKey = std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, Budget>;
  mutable std::optional<std::pair<LeftKey, std::size_t>> last_left_;
};

struct PieceKeyHash {
  std::size_t operator()(const PieceKey& key) const noexcept {
    const auto [tensor, first, count] = key;
    return (tensor * 0x9e3779b97f4a7c15ull) ^ (first * 0xc2b2ae3d27d4eb4full) ^ count;
  }
};

// The pieces in the order they are first read; a piece's id follows the graph's tensors.
class PieceTable {
 public:
  explicit PieceTable(std::size_t first_id) : first_id_(first_id) {}

  // Gives every piece of the slice's reads its id.
  void name(Slice& slice) {
    for (OperandReads& reads : slice.reads) {
      reads.ids.reserve(reads.pieces.size());
      for (const ShardPiece& piece : reads.pieces) {
        const auto [index, inserted] = index_.try_emplace(key_of(piece), pieces_.size());
        if (inserted) pieces_.push_back(piece);
        reads.ids.push_back(TensorId{first_id_ + *index});
      }
    }
  }

  std::vector<ShardPiece> take() { return std::move(pieces_); }

 private:
  std::size_t first_id_;
  FlatTable<PieceKey, std::size_t, PieceKeyHash> index_;
  std::vector<ShardPiece> pieces_;
};

// The kernel variant of an operation's commands: "tail" on the last tile of its result, "body"
// on the others. The commands of one role share one key.
SharedValue<SpecializationKey> specialization(const Graph& graph, std::span<const Layout> layouts, const Op& op,
                                              std::string role) {
  const Tensor& output = graph.tensors[op.output.value];
  return SpecializationKey{
      .operation = std::string(operation_name(op.kind)),
      .shape = output.shape,
      .worker_count = worker_count(output),
      .role = std::move(role),
      .alignment = layouts[op.output.value].alignment,
  };
}

// The command of one slice, naming the operands' own shards by their tensors and the pieces by
// their ids.
KernelCommand command_for(const Graph& graph, std::span<const Layout> layouts, const Op& op, const Slice& slice,
                          std::uint16_t tile, const SharedValue<SpecializationKey>& key) {
  std::size_t count = 0;
  for (const OperandReads& reads : slice.reads) count += (reads.own ? 1 : 0) + reads.pieces.size();
  CommandInputs inputs;
  inputs.reserve(count);
  // Kept per thread and refilled for each command, so that its lists are not allocated each time.
  thread_local GraphCommandArguments arguments;
  const std::size_t operands = op.inputs.size();
  arguments.first = slice.bounds.first;
  arguments.end = slice.bounds.end;
  arguments.column_first = slice.bounds.column_first;
  arguments.column_end = slice.bounds.column_end;
  arguments.inner_first = slice.bounds.inner_first;
  arguments.inner_end = slice.bounds.inner_end;
  arguments.inputs_per_operand.clear();
  arguments.held.clear();
  for (std::size_t i = 0; i < operands; ++i) {
    const OperandReads& reads = slice.reads[i];
    const Layout& layout = layouts[op.inputs[i].value];
    if (reads.own) {
      const auto shard = static_cast<std::size_t>(std::ranges::find(layout.tiles, tile) - layout.tiles.begin());
      inputs.push_back(op.inputs[i]);
      arguments.held.push_back(shard_run(graph.tensors[op.inputs[i].value], layout, shard));
    }
    for (std::size_t k = 0; k < reads.pieces.size(); ++k) {
      inputs.push_back(reads.ids[k]);
      arguments.held.push_back({reads.pieces[k].first, reads.pieces[k].first + reads.pieces[k].count});
    }
    arguments.inputs_per_operand.push_back((reads.own ? 1 : 0) + reads.pieces.size());
  }
  return KernelCommand{
      .tile = tile,
      .output = op.output,
      .inputs = std::move(inputs),
      .arguments = encode_graph_arguments(arguments),
      .specialization = key,
      .metadata = {},
  };
}

// The transfers that bring `tile` the pieces `slice` reads and does not hold yet: each piece once,
// without the left rows a block's earlier slice staged. The left rows come first, so that the
// pieces a block keeps lie at the bottom of the exchange window.
void append_transfers(std::vector<Transfer>& transfers, std::span<const Layout> layouts, const Op& op,
                      const Slice& slice, std::uint16_t tile) {
  for (std::size_t i = slice.reuses_left ? 1 : 0; i < slice.reads.size(); ++i) {
    const OperandReads& reads = slice.reads[i];
    const std::size_t same = earlier_same_tensor(op.inputs, i);
    for (std::size_t k = 0; k < reads.pieces.size(); ++k) {
      const ShardPiece& piece = reads.pieces[k];
      if (same != i && contains(slice.reads[same].pieces, piece)) continue;
      const std::uint16_t source = layouts[piece.tensor.value].tiles[piece.shard];
      transfers.push_back(
          Transfer{source, tile, reads.ids[k], static_cast<std::uint32_t>(piece.count * ELEMENT_BYTES)});
    }
  }
}

// The rounds of one operation: round r brings every tile what its slice r reads, then runs the
// slices r.
std::expected<void, CompileError> emit_rounds(const Graph& graph, std::span<const Layout> layouts, const Op& op,
                                              const std::vector<std::vector<Slice>>& slices,
                                              std::vector<Phase>& phases) {
  const Layout& result_layout = layouts[op.output.value];
  const SharedValue<SpecializationKey> body = specialization(graph, layouts, op, "body");
  const SharedValue<SpecializationKey> tail = specialization(graph, layouts, op, "tail");
  std::size_t rounds = 0;
  for (const auto& tile_parts : slices) rounds = std::max(rounds, tile_parts.size());
  for (std::size_t round = 0; round < rounds; ++round) {
    std::vector<Transfer> transfers;
    Phase::Compute compute{op.id, {}};
    for (std::size_t position = 0; position < slices.size(); ++position) {
      if (round >= slices[position].size()) continue;
      const std::uint16_t tile = result_layout.tiles[position];
      const Slice& slice = slices[position][round];
      append_transfers(transfers, layouts, op, slice, tile);
      const bool is_last = position + 1 == result_layout.tiles.size();
      compute.commands.push_back(command_for(graph, layouts, op, slice, tile, is_last ? tail : body));
    }
    if (!transfers.empty()) {
      VEK_RETURN_IF_ERROR(validate_transfers(transfers));
      phases.push_back(Phase::Exchange{std::move(transfers)});
    }
    phases.push_back(std::move(compute));
  }
  return {};
}

}  // namespace

std::expected<GraphPhases, CompileError> plan_graph_phases(const Graph& graph, std::span<const Layout> layouts,
                                                           std::uint32_t window_bytes) {
  GraphPhases planned;
  PieceTable pieces(graph.tensors.size());
  for (const Op& op : graph.ops) {
    const Tensor& result = graph.tensors[op.output.value];
    const Layout& result_layout = layouts[op.output.value];
    OperationPlanner planner(graph, layouts, op, window_bytes);
    std::vector<std::vector<Slice>> slices(result_layout.tiles.size());
    for (std::size_t position = 0; position < result_layout.tiles.size(); ++position) {
      const ElementRun shard = shard_run(result, result_layout, position);
      if (shard.count() == 0) continue;
      VEK_ASSIGN_OR_RETURN(auto tile_parts, planner.plan(result_layout.tiles[position], shard));
      for (Slice& slice : tile_parts) pieces.name(slice);
      slices[position] = std::move(tile_parts);
    }
    VEK_RETURN_IF_ERROR(emit_rounds(graph, layouts, op, slices, planned.phases));
  }
  planned.pieces = pieces.take();
  return planned;
}

}  // namespace vek::compiler::detail
