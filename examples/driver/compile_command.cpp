// `vek-driver compile MODEL.onnx`: imports an ONNX model, compiles its graph, checks, lowers and
// summarises the schedule; with `--simulate` runs it with the model's own weights and
// deterministic inputs and compares every output with the graph's mathematics on the host.
#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "commands.hpp"
#include "npy.hpp"
#include "report.hpp"
#include "vek/compiler.hpp"
#include "vek/compiler/detail/propagate.hpp"
#include "vek/onnx/import.hpp"

namespace vek::driver {
namespace {

constexpr std::string_view COMMAND = "compile";

// The command line split: the model (the first argument, when it is not a flag), the values of
// the repeatable `--shape` and `--input` flags, and the rest for `CommandLine`, which takes each
// flag once.
struct SplitArguments {
  std::string model;
  std::vector<std::string_view> shapes;
  std::vector<std::string_view> inputs;
  std::vector<std::string_view> rest;
};

bool is_help(std::string_view argument) { return argument == "--help" || argument == "-h"; }

// The model path is taken only from the first argument and only when it does not start with '-',
// so `compile --tiles 4 m.onnx` leaves the model empty and passes m.onnx on as a bare argument.
std::expected<SplitArguments, std::string> split_arguments(std::span<const std::string_view> arguments) {
  SplitArguments split;
  std::size_t i = 0;
  if (!arguments.empty() && !arguments[0].starts_with("-")) split.model = arguments[i++];
  for (; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    bool taken = false;
    // Both forms are taken: `--shape x=32` consumes the next argument, `--shape=x=32` keeps what
    // follows the first '='; a prefix match such as `--shapes` is not taken because the character
    // after the flag must be '='.
    for (auto [flag, values] : {std::pair{std::string_view("--shape"), &split.shapes},
                                std::pair{std::string_view("--input"), &split.inputs}}) {
      if (argument == flag) {
        // `--shape` or `--input` as the last argument has no value to consume and is refused here.
        if (i + 1 == arguments.size()) return std::unexpected(std::string(flag) + " needs a value");
        values->push_back(arguments[++i]);
        taken = true;
      } else if (argument.starts_with(flag) && argument.substr(flag.size()).starts_with('=')) {
        values->push_back(argument.substr(flag.size() + 1));
        taken = true;
      }
    }
    // Anything not consumed by --shape or --input goes to CommandLine, which takes each flag once.
    if (!taken) split.rest.push_back(argument);
  }
  return split;
}

// "x=32,64" as the input x of shape [32, 64]; dimensions are positive decimals.
std::expected<std::pair<std::string, compiler::Shape>, std::string> parse_shape(std::string_view text) {
  const std::string quoted = "--shape '" + std::string(text) + "': ";
  const std::size_t equals = text.find('=');
  // An empty name (text starting with '=') or no '=' at all is refused.
  if (equals == std::string_view::npos || equals == 0)
    return std::unexpected(quoted + "expected NAME=DIMS, as x=32,64");
  compiler::Shape shape;
  std::string_view dimensions = text.substr(equals + 1);
  // Each pass takes the text up to the next comma: "x=32,64" yields "32", then "64", whose length
  // equals what is left, so the loop ends with [32, 64].
  while (true) {
    const std::string_view part = dimensions.substr(0, dimensions.find(','));
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars must consume the whole part, so "3=4" or "32a" is refused, as are an empty part
    // from ",," or a trailing comma, and a zero.
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || value == 0) {
      return std::unexpected(quoted + "dimension '" + std::string(part) + "' is not a positive number");
    }
    shape.push_back(value);
    if (part.size() == dimensions.size()) break;
    dimensions.remove_prefix(part.size() + 1);
  }
  // The name is everything before the first '=', so "x=32" maps input x to [32].
  return std::pair{std::string(text.substr(0, equals)), std::move(shape)};
}

std::expected<std::map<std::string, compiler::Shape, std::less<>>, std::string> parse_shapes(
    std::span<const std::string_view> texts) {
  std::map<std::string, compiler::Shape, std::less<>> shapes;
  for (std::string_view text : texts) {
    auto shape = parse_shape(text);
    if (!shape) return std::unexpected(shape.error());
    // A second --shape for the same input name is refused rather than overriding the first.
    if (!shapes.emplace(std::move(shape->first), std::move(shape->second)).second) {
      return std::unexpected("--shape '" + std::string(text) + "': the input's size is given twice");
    }
  }
  return shapes;
}

// The arrays of every `--input NAME=FILE.npy`, by input name.
std::expected<std::map<std::string, NpyArray, std::less<>>, std::string> read_inputs(
    std::span<const std::string_view> texts) {
  std::map<std::string, NpyArray, std::less<>> arrays;
  for (std::string_view text : texts) {
    const std::string quoted = "--input '" + std::string(text) + "': ";
    const std::size_t equals = text.find('=');
    // An empty name or an empty file name ("x=") is refused before any file is read.
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size()) {
      return std::unexpected(quoted + "expected NAME=FILE.npy");
    }
    auto array = read_npy(std::string(text.substr(equals + 1)));
    // Errors from reading the file are prefixed with the quoted flag so the user sees which
    // --input failed.
    if (!array) return std::unexpected(quoted + array.error());
    if (!arrays.emplace(std::string(text.substr(0, equals)), std::move(*array)).second) {
      return std::unexpected(quoted + "the input's values are given twice");
    }
  }
  return arrays;
}

std::string shape_text(const compiler::Shape& shape) {
  std::ostringstream text;
  text << '[';
  // Separators go between dimensions only: [32, 64], and an empty shape prints as [].
  for (std::size_t i = 0; i < shape.size(); ++i) text << (i ? ", " : "") << shape[i];
  text << ']';
  return text.str();
}

// Small values repeating with period 19, as the encoder command's input.
std::vector<float> deterministic_input(std::size_t length) {
  std::vector<float> input(length);
  // Values run from (0 − 9)/16 = −0.5625 at i = 0 through 0 at i = 9 to 0.5625 at i = 18, then
  // repeat.
  for (std::size_t i = 0; i < length; ++i) input[i] = (static_cast<float>(i % 19) - 9.0f) / 16.0f;
  return input;
}

std::size_t element_count(const compiler::Shape& shape) {
  // An empty shape counts as one element, so a scalar input gets a single value.
  std::size_t count = 1;
  for (std::size_t dimension : shape) count *= dimension;
  return count;
}

// Each model input's values: its file's, which must have the input's shape, or deterministic ones.
std::expected<std::vector<std::vector<float>>, std::string> input_values(
    const onnx::ImportedModel& model, std::map<std::string, NpyArray, std::less<>>& given) {
  std::vector<std::vector<float>> values;
  // Values are produced in the order of model.inputs; files naming inputs the model does not list
  // are not used here.
  for (const onnx::ModelInput& input : model.inputs) {
    const auto file = given.find(input.name);
    if (file == given.end()) {
      values.push_back(deterministic_input(element_count(input.shape)));
      continue;
    }
    // A file's shape must match the imported input's shape exactly; [32, 64] against [64, 32] is
    // refused.
    if (file->second.shape != input.shape) {
      return std::unexpected("--input " + input.name + ": the file holds " + shape_text(file->second.shape) +
                             ", the input is " + shape_text(input.shape));
    }
    values.push_back(std::move(file->second.values));
  }
  return values;
}

// The outputs' comparisons one by one, filled in when the simulation compares.
using OutputLines = std::vector<std::string>;

// Loads the model's weights and the deterministic inputs, then compares the outputs, all of them
// as one list, with `evaluate_graph`; each output's own comparison goes to `lines`.
SimulationWorkload model_workload(const onnx::ImportedModel& model, const compiler::Schedule& schedule,
                                  std::shared_ptr<const std::map<compiler::TensorId, std::vector<float>>> leaves,
                                  std::shared_ptr<OutputLines> lines) {
  SimulationWorkload workload;
  // The graph is referenced, not copied, so the model must outlive the workload; the leaves are
  // shared through shared_ptr.
  workload.graph = &model.graph;
  workload.load = [&model, &schedule, leaves](sim::Machine& machine) -> std::expected<void, sim::SimError> {
    // Leaves are loaded in the map's TensorId order.
    for (const auto& [tensor, values] : *leaves) {
      VEK_RETURN_IF_ERROR(sim::load_graph_tensor(machine, model.graph, schedule, tensor, values));
    }
    return {};
  };
  workload.compare = [&model, &schedule, leaves,
                      lines](const sim::Machine& machine) -> std::expected<ReferenceCheck, sim::SimError> {
    const Stopwatch clock;
    // The host evaluates the whole graph once from the same leaves the simulator was loaded with,
    // and every output below is looked up in that result.
    VEK_ASSIGN_OR_RETURN(auto host, sim::evaluate_graph(model.graph, *leaves));
    const double reference_ms = clock.milliseconds();
    std::vector<float> simulated;
    std::vector<double> expected;
    for (const onnx::ModelOutput& output : model.outputs) {
      VEK_ASSIGN_OR_RETURN(auto values, sim::read_graph_tensor(machine, model.graph, schedule, output.tensor));
      // The host result is indexed by the output tensor's id value, then widened to double for the
      // comparison.
      const std::vector<float>& host_values = host[output.tensor.value];
      const std::vector<double> wanted(host_values.begin(), host_values.end());
      std::ostringstream line;
      const sim::Comparison errors = sim::compare_values(values, wanted);
      line << "  " << output.name << " " << shape_text(output.shape) << ": max abs error " << errors.max_abs_error
           << ", max rel error " << errors.max_rel_error << " over " << errors.elements << " values\n";
      // Each output's own errors are kept as a line for the per-output listing printed after the
      // report.
      lines->push_back(line.str());
      simulated.insert(simulated.end(), values.begin(), values.end());
      expected.insert(expected.end(), wanted.begin(), wanted.end());
    }
    // The overall result compares all outputs concatenated in model.outputs order, so its maximum
    // errors are the largest over every output.
    return ReferenceCheck{sim::compare_values(simulated, expected), reference_ms,
                          "the imported graph's operations on whole tensors in FP32, every output"};
  };
  return workload;
}

void print_model(std::ostream& out, const std::string& path, const onnx::ImportedModel& model, double import_ms) {
  out << "model: " << path << ", opset " << model.opset << ", imported in " << import_ms << " ms\n";
  for (const onnx::ModelInput& input : model.inputs)
    out << "  input " << input.name << " " << shape_text(input.shape) << '\n';
  for (const onnx::ModelOutput& output : model.outputs) {
    out << "  output " << output.name << " " << shape_text(output.shape) << '\n';
  }
  out << "graph: " << model.graph.tensors.size() << " tensors, " << model.graph.ops.size() << " operations, "
      << model.weights.size() << " weights\n";
}

}  // namespace

int run_compile(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err) {
  compiler::CompilerOptions options;
  OutputOptions output;
  // --shape values are removed by split_arguments before CommandLine sees the rest, so this word
  // only puts the flag in --help and shape_help is never filled.
  std::string shape_help;  // --shape is taken out before parsing; registered for --help only
  CommandLine line(COMMAND, "Imports the ONNX model MODEL.onnx (the first argument) and compiles its graph.");
  line.group("model").word("shape", &shape_help, "NAME=DIMS",
                           "sizes of a model input, as x=32,64; needed for symbolic dimensions; repeatable");
  std::string input_help;  // likewise --input
  line.group("model").word("input", &input_help, "NAME=FILE.npy",
                           "float32 values of a model input for --simulate (its size too, when --shape does not "
                           "give it); repeatable; inputs not given get deterministic values");
  line.group("machine").number("tiles", &options.tile_count, "tiles the schedule may use", "tiles");
  add_output_flags(line, output);

  auto split = split_arguments(arguments);
  // A missing model is an error unless --help or -h is among the remaining arguments, so `compile
  // --help` prints the flags without a model.
  if (split && std::ranges::none_of(split->rest, is_help) && split->model.empty()) {
    split = std::unexpected("a model file is needed: vek-driver compile MODEL.onnx [flags]");
  }
  if (!split) {
    err << "vek-driver " << COMMAND << ": " << split.error() << "\nrun 'vek-driver compile --help' for the flags\n";
    return EXIT_USAGE;
  }
  // CommandLine sees only the arguments left after the model, --shape and --input are taken out.
  if (auto done = line.parse(split->rest, out, err)) return *done;
  auto shapes = parse_shapes(split->shapes);
  // A malformed or repeated --shape counts as a bad command line and exits with EXIT_USAGE.
  if (!shapes) {
    err << "vek-driver " << COMMAND << ": " << shapes.error() << '\n';
    return EXIT_USAGE;
  }
  auto given_inputs = read_inputs(split->inputs);
  // Failing to read an --input file goes through report_error rather than the usage exit.
  if (!given_inputs) return report_error(err, COMMAND, given_inputs.error());
  // An input's file gives its size where --shape does not.
  for (const auto& [name, array] : *given_inputs) shapes->try_emplace(name, array.shape);
  if (auto done = prepare_outputs(output, COMMAND, out, err)) return *done;

  Progress progress(err, COMMAND, progress_mode_for(output, err));
  progress.stage("import");
  const Stopwatch import_clock;
  onnx::ImportOptions import_options;
  import_options.input_shapes = std::move(*shapes);
  // Import runs only after every output file has been prepared, so a bad output path stops before
  // the model is read.
  auto model = onnx::import_model(split->model, import_options);
  const double import_ms = import_clock.milliseconds();
  progress.clear();
  if (!model) return report_error(err, COMMAND, model.error());
  print_model(out, split->model, *model, import_ms);

  progress.stage("compile");
  const Stopwatch plan_clock;
  auto schedule = compiler::compile(model->graph, options);
  const double plan_ms = plan_clock.milliseconds();
  progress.clear();
  if (!schedule) return report_error(err, COMMAND, schedule.error());

  std::optional<SimulationWorkload> simulation;
  const auto lines = std::make_shared<OutputLines>();
  if (output.simulate) {
    // Input values are resolved only with --simulate; --input files are still read and checked
    // beforehand either way.
    auto inputs = input_values(*model, *given_inputs);
    if (!inputs) return report_error(err, COMMAND, inputs.error());
    auto leaves = onnx::bind_inputs(*model, *inputs);
    if (!leaves) return report_error(err, COMMAND, leaves.error());
    // The bound leaves move into a shared_ptr so the workload's lambdas share them.
    simulation = model_workload(
        *model, *schedule, std::make_shared<const std::map<compiler::TensorId, std::vector<float>>>(std::move(*leaves)),
        lines);
  }
  // A nonzero status from checking, lowering or simulation is returned before the per-output lines
  // are printed.
  if (const int status = check_lower_and_report(*schedule, plan_ms, {COMMAND, output, {}, std::nullopt}, progress, out,
                                                err, simulation ? &*simulation : nullptr);
      status != 0) {
    return status;
  }
  // Lines exist only when the simulation reached its comparison, so without --simulate nothing is
  // printed here.
  if (!lines->empty()) {
    // The heading reads "given inputs" as soon as any --input was given.
    out << "outputs (simulated against the host, " << (given_inputs->empty() ? "deterministic inputs" : "given inputs")
        << "):\n";
    for (const std::string& text : *lines) out << text;
  }
  return 0;
}

}  // namespace vek::driver
