// vek-driver: compiles workloads with vek and reports what the schedules hold.
//
//   vek-driver encoder [--sequence N] [--hidden N] [--heads N] [--feed-forward N] [--tiles N] [--json FILE]
//   vek-driver gemm [--rows N] [--inner N] [--columns N] [--data-type f32|f16|f16-f8] ... [--json FILE]
//   vek-driver mlp [--batch N] [--width N] [--layers N] [--data-type f32|f16|f16-f8] ... [--json FILE]
//   vek-driver layernorm [--rows N] [--columns N] [--epsilon X] ... [--json FILE]
//   vek-driver attention [--batch N] [--sequence N] [--hidden N] [--heads N] ... [--json FILE]
//   vek-driver layer [--sequence N] [--hidden N] [--heads N] [--feed-forward N] ... [--json FILE]
//   vek-driver --version
//
// Every subcommand plans its schedule, checks it, lowers it on k318 and prints the same summary;
// `vek-driver <command> --help` lists its flags.
#include <iostream>
#include <string_view>
#include <vector>

#include "commands.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  return vek::driver::run_driver(arguments, std::cout, std::cerr);
}
