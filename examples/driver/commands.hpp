// The driver's subcommands. Each takes the arguments after its name, prints its report to
// `out` and its errors to `err`, and returns the process exit status: 0 on success, 1 when the
// library or the output file fails or a configuration field breaks a rule of the library (see
// field_rules.hpp), 2 for a bad command line.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace vek::driver {

int run_encoder(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);
int run_gemm(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);
int run_mlp(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);
int run_layernorm(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);
int run_attention(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);
int run_layer(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);
int run_model(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);
#ifdef VEK_DRIVER_ONNX
// Imports an ONNX model and compiles it: `compile MODEL.onnx [--shape NAME=DIMS]... [flags]`.
int run_compile(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);
#endif

// The whole command line after the program name: `--help`, `--version`, or a subcommand and its
// flags. An unknown command exits with 2 and names the closest command when one is close.
int run_driver(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);

}  // namespace vek::driver
