// vek-driver: compiles workloads with vek and reports what the schedules hold.
//
//   vek-driver encoder [--sequence N] [--hidden N] [--heads N] [--feed-forward N] [--tiles N]
#include <iostream>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace {

constexpr std::string_view USAGE =
    "usage: vek-driver <command> [flags]\n"
    "commands:\n"
    "  encoder   compile the reference transformer encoder graph and run its host reference\n"
    "run 'vek-driver <command> --help' for the flags of a command\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h") {
    std::cout << USAGE;
    return arguments.empty() ? 2 : 0;
  }
  const std::span<const std::string_view> rest(arguments.begin() + 1, arguments.end());
  if (arguments[0] == "encoder") return vek::driver::run_encoder(rest, std::cout, std::cerr);
  std::cerr << "vek-driver: unknown command '" << arguments[0] << "'\n" << USAGE;
  return 2;
}
