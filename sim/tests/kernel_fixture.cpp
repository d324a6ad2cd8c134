/*
 * Builds a one-tile schedule around one kernel command and runs it on a fresh machine. Inputs,
 * then behind operands, are written back to back from 0x60000 as live-to-end home allocations, and
 * the output's starting contents go to 0x70000. After one compute phase is checked and simulated,
 * any simulator error or first data-flow finding becomes the result's error. Otherwise the output
 * bytes are read back and decoded in the output's format.
 */
#include "kernel_fixture.hpp"

#include <gtest/gtest.h>

#include "vek/compiler/schedule_check.hpp"
#include "vek/exchange/topology.hpp"

namespace vek::sim::testing {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::KernelCommand;
using compiler::LIVE_TO_END;
using compiler::Phase;
using compiler::Schedule;
using compiler::SpecializationKey;
using compiler::TensorId;

namespace {

std::uint32_t bytes_of(const FixtureOperand& operand) {
  // A non-zero `size` overrides the value count, so an allocation can be larger than what is
  // loaded into it.
  if (operand.size != 0) return operand.size;
  return static_cast<std::uint32_t>(operand.values.size() * element_bytes(operand.format));
}

}  // namespace

std::expected<std::vector<float>, SimError> run_kernel_fixture(const KernelFixture& fixture) {
  Schedule schedule;
  schedule.tile_count = 1;
  Machine machine(1);
  KernelCommand command;
  command.tile = 0;
  std::uint32_t address = 0x60000;
  std::vector<TensorId> tensors;
  std::vector<FixtureOperand> placed = fixture.inputs;
  placed.insert(placed.end(), fixture.behind.begin(), fixture.behind.end());
  for (std::size_t i = 0; i < placed.size(); ++i) {
    // Ids count from 1; the output takes 100.
    const TensorId tensor{i + 1};
    // Behind operands get allocations and contents but are left out of the command's inputs.
    if (i < fixture.inputs.size()) tensors.push_back(tensor);
    const FixtureOperand& input = placed[i];
    schedule.allocations.push_back(
        Allocation{tensor, 0, address, bytes_of(input), 0, LIVE_TO_END, AllocationKind::Home{}});
    if (auto loaded = machine.write(0, address, encode(input.values, input.format), Writer{tensor, HOST_PHASE});
        !loaded) {
      return std::unexpected(loaded.error());
    }
    // Rounds each operand up to 8 bytes: a 6-byte operand at 0x60000 puts the next at 0x60008.
    address += (bytes_of(input) + 7) / 8 * 8;
  }
  // Applied after placement, so a repeated input's own allocation still exists but the command
  // names the earlier tensor in its place.
  for (auto [input, earlier] : fixture.repeated) tensors[input] = tensors[earlier];
  for (TensorId tensor : tensors) command.inputs.push_back(tensor);
  const TensorId output{100};
  const std::uint32_t output_address = 0x70000;
  schedule.allocations.push_back(
      Allocation{output, 0, output_address, bytes_of(fixture.output), 0, LIVE_TO_END, AllocationKind::Home{}});
  // The output is loaded before the run, so accumulating kernels read this as their previous sum.
  if (auto loaded = machine.write(0, output_address, encode(fixture.output.values, fixture.output.format),
                                  Writer{output, HOST_PHASE});
      !loaded) {
    return std::unexpected(loaded.error());
  }
  command.output = output;
  for (std::uint32_t argument : fixture.arguments) command.arguments.push_back(argument);
  command.specialization = SpecializationKey{fixture.operation, fixture.shape, 6, "test", 8};
  schedule.phases.push_back(Phase::Compute{compiler::OpId{0}, {command}});
  // Only the checker's promises: some fixtures name a kernel outside the catalogue on purpose.
  EXPECT_TRUE(compiler::check_schedule(schedule).has_value());
  auto report = simulate(machine, schedule, exchange::Topology::k318());
  if (!report) return std::unexpected(report.error());
  // Only the first data-flow finding is reported, so a kernel that breaks the schedule's data flow
  // fails even when it returns normally.
  if (!report->data_flow.empty()) return std::unexpected(SimError{to_string(report->data_flow.front())});
  // The read length follows `bytes_of`, so an output `size` override changes how many values come
  // back.
  std::vector<std::byte> bytes(bytes_of(fixture.output));
  if (auto read = machine.read(0, output_address, bytes); !read) return std::unexpected(read.error());
  return decode(bytes, fixture.output.format);
}

}  // namespace vek::sim::testing
