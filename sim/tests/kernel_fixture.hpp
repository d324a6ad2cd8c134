// A one-tile schedule around a single kernel command, for checking what a kernel computes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vek/sim.hpp"

namespace vek::sim::testing {

struct FixtureOperand {
  std::vector<float> values;  // the operand's contents as loaded, in `format`
  ElementFormat format = ElementFormat::F32;
  std::uint32_t size = 0;  // allocation bytes; 0 for exactly the values
};

struct KernelFixture {
  std::string operation;
  std::vector<std::size_t> shape;
  std::vector<std::uint32_t> arguments;
  // Distinct tensors, placed one after another (8-byte aligned) from 0x60000.
  std::vector<FixtureOperand> inputs;
  FixtureOperand output;  // its values are loaded first (an accumulator's previous sum)
  // Inputs that name the same tensor as an earlier one: index pairs (input, earlier input).
  std::vector<std::pair<std::size_t, std::size_t>> repeated = {};
  // Tensors placed right after the inputs that the command does not name (a layer norm's shift).
  std::vector<FixtureOperand> behind = {};
};

// Runs the fixture's command on a fresh machine and returns the output's contents.
[[nodiscard]] std::expected<std::vector<float>, SimError> run_kernel_fixture(const KernelFixture& fixture);

}  // namespace vek::sim::testing
