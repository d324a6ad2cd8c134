// The tensor graph that `compile` turns into a schedule.
//
// A `Graph` holds tensors (inputs, weights and operation results) and operations, each producing
// exactly one new tensor. It carries shapes, element types, roles and dataflow, never values.
// The checked builders derive every result shape and leave the graph exactly as it was when
// they fail; `validate` re-checks the structural invariants of a finished graph.
//
//   Graph graph;
//   TensorId x = graph.input("x", {32, 64});
//   TensorId w = graph.weight("w", {64, 16});
//   auto y = graph.matmul("y", x, w);         // std::expected<TensorId, CompileError>
//   if (!y) return y.error();
//   graph.mark_output(*y);
//   auto valid = graph.validate();
//
// Every failure is `CompileError::Graph` with the message given at each builder.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vek/compiler/error.hpp"
#include "vek/compiler/ids.hpp"

namespace vek::compiler {

enum class DType { F32 };

// Bytes per element of the type.
[[nodiscard]] constexpr std::size_t size(DType) noexcept { return 4; }

enum class TensorKind { Input, Weight, Intermediate, Output };

using Shape = std::vector<std::size_t>;

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype = DType::F32;
  Shape shape;
  TensorKind kind = TensorKind::Input;
  std::optional<OpId> producer;

  // The product of the dimensions (wraps on overflow; see `byte_size` for the checked form).
  [[nodiscard]] std::size_t elements() const noexcept;
  // elements × element size, or nothing when it does not fit a machine word.
  [[nodiscard]] std::optional<std::size_t> byte_size() const noexcept;

  friend bool operator==(const Tensor&, const Tensor&) = default;
};

struct OpKind {
  struct MatMul {
    friend bool operator==(const MatMul&, const MatMul&) = default;
  };
  struct Add {
    friend bool operator==(const Add&, const Add&) = default;
  };
  struct Mul {
    friend bool operator==(const Mul&, const Mul&) = default;
  };
  struct Reshape {
    Shape shape;
    friend bool operator==(const Reshape&, const Reshape&) = default;
  };
  struct Transpose {
    std::vector<std::size_t> permutation;
    friend bool operator==(const Transpose&, const Transpose&) = default;
  };
  struct LayerNorm {
    float epsilon = 0.0f;
    friend bool operator==(const LayerNorm&, const LayerNorm&) = default;
  };
  struct Softmax {
    std::size_t axis = 0;
    friend bool operator==(const Softmax&, const Softmax&) = default;
  };
  struct Gelu {
    friend bool operator==(const Gelu&, const Gelu&) = default;
  };

  std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu> value;

  OpKind(MatMul kind) : value(kind) {}
  OpKind(Add kind) : value(kind) {}
  OpKind(Mul kind) : value(kind) {}
  OpKind(Reshape kind) : value(std::move(kind)) {}
  OpKind(Transpose kind) : value(std::move(kind)) {}
  OpKind(LayerNorm kind) : value(kind) {}
  OpKind(Softmax kind) : value(kind) {}
  OpKind(Gelu kind) : value(kind) {}

  friend bool operator==(const OpKind&, const OpKind&) = default;
};

// The static operation name of a kind: "matmul", "add", "mul", "reshape", "transpose",
// "layer_norm", "softmax" or "gelu".
[[nodiscard]] std::string_view operation_name(const OpKind& kind) noexcept;

struct Op {
  OpId id;
  std::string name;
  OpKind kind;
  std::vector<TensorId> inputs;
  TensorId output;
  friend bool operator==(const Op&, const Op&) = default;
};

struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;

  // Appends a tensor without any check and returns its id.
  TensorId tensor(std::string_view name, Shape shape, TensorKind kind, std::optional<OpId> producer);
  // Appends a graph input (kind `Input`, no producer).
  TensorId input(std::string_view name, Shape shape);
  // Appends a constant parameter (kind `Weight`, no producer).
  TensorId weight(std::string_view name, Shape shape);

  // Low level: appends an operation and its result tensor of the given shape, without shape
  // checks. Fails with "{name}: unknown input" when an input is not a tensor of this graph.
  [[nodiscard]] std::expected<TensorId, CompileError> op(std::string_view name, OpKind kind,
                                                         std::span<const TensorId> inputs, Shape shape);

  // [m, k] x [k, n] -> [m, n]. Fails with "{name}: incompatible matmul [..] x [..]" unless both
  // operands have rank two and the inner dimensions agree.
  [[nodiscard]] std::expected<TensorId, CompileError> matmul(std::string_view name, TensorId left, TensorId right);
  // Element-wise sum; `binary` with kind `Add`.
  [[nodiscard]] std::expected<TensorId, CompileError> add(std::string_view name, TensorId left, TensorId right);
  // Element-wise operation of `kind` (callers pass `Add` or `Mul`). Fails with
  // "{name}: binary shapes differ" unless the shapes are identical.
  [[nodiscard]] std::expected<TensorId, CompileError> binary(std::string_view name, OpKind kind, TensorId left,
                                                             TensorId right);
  // Permutes dimensions. Fails with "{name}: invalid transpose permutation" unless the
  // permutation names every dimension of the input exactly once.
  [[nodiscard]] std::expected<TensorId, CompileError> transpose(std::string_view name, TensorId input,
                                                                std::span<const std::size_t> permutation);
  [[nodiscard]] std::expected<TensorId, CompileError> layer_norm(std::string_view name, TensorId input, float epsilon);
  // Fails with "{name}: softmax axis out of range" unless `axis` is below the input's rank.
  [[nodiscard]] std::expected<TensorId, CompileError> softmax(std::string_view name, TensorId input, std::size_t axis);
  [[nodiscard]] std::expected<TensorId, CompileError> gelu(std::string_view name, TensorId input);

  // Marks a tensor of this graph as a graph output (kind `Output`, producer kept). The id must
  // name a tensor of this graph; an unknown id is ignored.
  void mark_output(TensorId tensor);

  // Checks the structural invariants, stopping at the first failure: "invalid tensor {name}",
  // "invalid op {name}", "graph has no outputs". Does not re-check operand shapes, order, kinds
  // or names.
  [[nodiscard]] std::expected<void, CompileError> validate() const;

  friend bool operator==(const Graph&, const Graph&) = default;
};

// Whether `op` can be computed on the shapes of its operands and result, as `compile` and the
// simulator need: a matmul of two rank-2 operands whose inner dimensions agree, into [rows,
// columns]; a transpose whose permutation maps the operand's dimensions onto the result's; a
// softmax over an axis of the result, on an operand of the result's shape; and every other kind on
// one operand (two for add and mul) of the result's element count. Fails with `Graph` "operation
// {} does not fit the shapes of its operands" (the operation's name). Requires an operation whose
// inputs and output name tensors of `graph` (as `validate` checks).
[[nodiscard]] std::expected<void, CompileError> check_operand_shapes(const Graph& graph, const Op& op);

std::ostream& operator<<(std::ostream& out, DType dtype);
std::ostream& operator<<(std::ostream& out, TensorKind kind);
std::ostream& operator<<(std::ostream& out, const Tensor& tensor);
std::ostream& operator<<(std::ostream& out, const OpKind& kind);
std::ostream& operator<<(std::ostream& out, const Op& op);
std::ostream& operator<<(std::ostream& out, const Graph& graph);

}  // namespace vek::compiler
