// The top of the command line: which subcommand runs, or the usage and version texts.
#include <algorithm>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "vek/version.hpp"

namespace vek::driver {
namespace {

struct Command {
  std::string_view name;
  std::string_view summary;
  // Every subcommand shares this signature, taking the arguments after its own name.
  int (*run)(std::span<const std::string_view>, std::ostream&, std::ostream&);
};

// Entries are listed in usage in this order and matched against the first argument in the same
// order.
constexpr Command COMMANDS[] = {
    {"encoder", "compile the reference transformer encoder graph and run its host reference", run_encoder},
    {"gemm", "plan a blocked matrix multiply", run_gemm},
    {"mlp", "plan a multi-layer perceptron of GEMMs and GeLU", run_mlp},
    {"layernorm", "plan an affine layer norm over row shards", run_layernorm},
    {"attention", "plan multi-head flash attention", run_attention},
    {"layer", "assemble a transformer layer: attention block, then feed-forward block", run_layer},
    {"model", "plan a transformer encoder of stacked layers (presets bert-base, bert-large)", run_model},
#ifdef VEK_DRIVER_ONNX
    {"compile", "import an ONNX model and compile its graph", run_compile},
#endif
};

void print_usage(std::ostream& out) {
  out << "usage: vek-driver <command> [flags]\n"
      << "       vek-driver --version\n"
      << "commands:\n";
  for (const Command& command : COMMANDS) {
    // Names are padded so summaries start 12 columns after the indent: "gemm" gets 8 spaces,
    // "attention" 3, and a name over 10 characters still gets 2.
    out << "  " << command.name << std::string(12 - std::min<std::size_t>(command.name.size(), 10), ' ')
        << command.summary << '\n';
  }
  out << "run 'vek-driver <command> --help' for the flags of a command\n";
}

// The command closest to a misspelt one, compared like flag names (with a leading "--" that the
// comparison skips).
std::string closest_command(std::string_view unknown) {
  std::vector<std::string> names;
  // Each name gets a "--" prefix so closest_name can compare it like a flag name, and the prefix
  // is cut off again below.
  for (const Command& command : COMMANDS) names.push_back("--" + std::string(command.name));
  const std::string closest = closest_name(unknown, names);
  return closest.empty() ? closest : closest.substr(2);
}

}  // namespace

int run_driver(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  // With no arguments the usage goes to err and the exit is EXIT_USAGE, not success.
  if (arguments.empty()) {
    print_usage(err);
    return EXIT_USAGE;
  }
  const std::string_view first = arguments[0];
  // --help is recognised here only as the first argument; after a command name it is left to that
  // subcommand.
  if (first == "--help" || first == "-h") {
    print_usage(out);
    return 0;
  }
  if (first == "--version") {
    out << "vek-driver " << VERSION << '\n';
    return 0;
  }
  for (const Command& command : COMMANDS) {
    // The command name is dropped, so each subcommand sees only its own flags.
    if (command.name == first) return command.run(arguments.subspan(1), out, err);
  }
  err << "vek-driver: unknown command '" << first << "'";
  if (const std::string closest = closest_command(first); !closest.empty())
    err << "; did you mean '" << closest << "'?";
  err << '\n';
  print_usage(err);
  return EXIT_USAGE;
}

}  // namespace vek::driver
