// vek-driver: compiles workloads with vek and reports what the schedules hold.
//
//   vek-driver encoder [--sequence N] [--hidden N] [--heads N] [--feed-forward N] [--tiles N] [--json FILE]
//   vek-driver gemm [--rows N] [--inner N] [--columns N] [--data-type f32|f16|f16-f8] ... [--json FILE]
//   vek-driver mlp [--batch N] [--width N] [--layers N] [--data-type f32|f16|f16-f8] ... [--json FILE]
//   vek-driver layernorm [--rows N] [--columns N] [--epsilon X] ... [--json FILE]
//   vek-driver attention [--batch N] [--sequence N] [--hidden N] [--heads N] ... [--json FILE]
//   vek-driver layer [--sequence N] [--hidden N] [--heads N] [--feed-forward N] ... [--json FILE]
//
// Every subcommand plans its schedule, checks it, lowers it on k318 and prints the same summary;
// `vek-driver <command> --help` lists its flags.
#include <algorithm>
#include <iostream>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace {

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(std::span<const std::string_view>, std::ostream&, std::ostream&);
};

constexpr Command COMMANDS[] = {
    {"encoder", "compile the reference transformer encoder graph and run its host reference", vek::driver::run_encoder},
    {"gemm", "plan a blocked matrix multiply", vek::driver::run_gemm},
    {"mlp", "plan a multi-layer perceptron of GEMMs and GeLU", vek::driver::run_mlp},
    {"layernorm", "plan an affine layer norm over row shards", vek::driver::run_layernorm},
    {"attention", "plan multi-head flash attention", vek::driver::run_attention},
    {"layer", "assemble a transformer layer: attention block, then feed-forward block", vek::driver::run_layer},
};

void print_usage(std::ostream& out) {
  out << "usage: vek-driver <command> [flags]\ncommands:\n";
  for (const Command& command : COMMANDS) {
    out << "  " << command.name << std::string(std::max<std::size_t>(2, 12 - std::min<std::size_t>(command.name.size(), 12)), ' ')
        << command.summary << '\n';
  }
  out << "run 'vek-driver <command> --help' for the flags of a command\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h") {
    print_usage(arguments.empty() ? std::cerr : std::cout);
    return arguments.empty() ? 2 : 0;
  }
  const std::span<const std::string_view> rest(arguments.begin() + 1, arguments.end());
  for (const Command& command : COMMANDS) {
    if (command.name == arguments[0]) return command.run(rest, std::cout, std::cerr);
  }
  std::cerr << "vek-driver: unknown command '" << arguments[0] << "'\n";
  print_usage(std::cerr);
  return 2;
}
