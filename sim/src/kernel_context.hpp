// What a reference kernel sees of the machine: its command, its resolved operands, and reads and
// writes that go through the data-flow check. Private to the simulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vek/compiler/graph.hpp"
#include "vek/compiler/tile_programs.hpp"
#include "vek/sim/error.hpp"
#include "vek/sim/machine.hpp"
#include "vek/sim/numeric.hpp"

namespace vek::sim::detail {

// One operand of a command: the tensor, where the tile reads or writes it, and the size of the
// allocation found there.
struct Operand {
  compiler::TensorId tensor;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

// Read and write access for one command; the simulator provides the data-flow check.
class KernelContext {
 public:
  using ReadCheck =
      std::function<void(std::uint16_t tile, std::uint32_t address, std::uint32_t size, compiler::TensorId tensor)>;

  // The allocation that starts at an address of the tile and is live in the command's phase.
  using Locate = std::function<std::optional<Operand>(std::uint32_t address)>;

  KernelContext(Machine& machine, const compiler::LoweredComputeCommand& run, std::uint16_t on_tile, Operand written,
                std::vector<Operand> read, ReadCheck check, Locate locate)
      : command(run),
        tile(on_tile),
        output(written),
        inputs(std::move(read)),
        machine_(machine),
        check_(std::move(check)),
        locate_(std::move(locate)) {}

  const compiler::LoweredComputeCommand& command;
  const std::uint16_t tile;
  const Operand output;
  const std::vector<Operand> inputs;

  // The graph and schedule of a graph-path run (both null otherwise).
  const compiler::Graph* graph = nullptr;
  const compiler::Schedule* schedule = nullptr;

  [[nodiscard]] std::string_view operation() const { return command.specialization->operation; }
  [[nodiscard]] std::span<const std::size_t> shape() const { return command.specialization->shape; }

  // The operand whose allocation starts at `address`, for kernels that find an operand next to
  // another one. Fails when no live allocation starts there.
  [[nodiscard]] std::expected<Operand, SimError> operand_at(std::uint32_t address) const;

  // An error naming the command: "kernel {} on tile {} in phase {}: {}".
  [[nodiscard]] SimError fail(std::string_view what) const;
  [[nodiscard]] std::unexpected<SimError> failure(std::string_view what) const { return std::unexpected(fail(what)); }

  // `count` elements of `format` at `byte_offset` within `operand`, widened to float. Fails when
  // they do not lie inside the operand's allocation.
  [[nodiscard]] std::expected<std::vector<float>, SimError> read(const Operand& operand, ElementFormat format,
                                                                 std::uint32_t byte_offset, std::size_t count) const;
  [[nodiscard]] std::expected<std::vector<std::byte>, SimError> read_bytes(const Operand& operand,
                                                                           std::uint32_t byte_offset,
                                                                           std::size_t count) const;

  // Stores `values` rounded to `format` at `byte_offset` within the output. Fails when they do not
  // fit the output's allocation.
  [[nodiscard]] std::expected<void, SimError> write(ElementFormat format, std::uint32_t byte_offset,
                                                    std::span<const float> values);
  [[nodiscard]] std::expected<void, SimError> write_bytes(std::uint32_t byte_offset, std::span<const std::byte> bytes);

 private:
  [[nodiscard]] std::expected<void, SimError> check_extent(const Operand& operand, std::uint32_t byte_offset,
                                                           std::size_t bytes) const;

  Machine& machine_;
  ReadCheck check_;
  Locate locate_;
};

// Runs a graph operation's kernel (graph_kernels.cpp); requires `context.graph`.
[[nodiscard]] std::expected<void, SimError> run_graph_kernel(KernelContext& context);

// The attention kernels (attention_kernels.cpp).
[[nodiscard]] std::expected<void, SimError> attention_scores(KernelContext& context);
[[nodiscard]] std::expected<void, SimError> attention_softmax(KernelContext& context);
[[nodiscard]] std::expected<void, SimError> attention_weighted_values(KernelContext& context);
[[nodiscard]] std::expected<void, SimError> attention_merge(KernelContext& context);
[[nodiscard]] std::expected<void, SimError> attention_f32_to_f16(KernelContext& context);
[[nodiscard]] std::expected<void, SimError> attention_pack(KernelContext& context);
[[nodiscard]] std::expected<void, SimError> attention_unpack_head(KernelContext& context);

// Runs the reference kernel of `context.operation()`. Fails for an unknown operation and for
// operands that do not fit the command.
[[nodiscard]] std::expected<void, SimError> run_kernel(KernelContext& context);

}  // namespace vek::sim::detail
