// The import's steps, in order: parse the bytes; refuse the first node whose operator vek does
// not take; read external data from the model's folder (refusing any location that leads out of
// it), so that nothing later touches the file system; run ONNX's checker; write the caller's input
// sizes and fixed values into the model; run ONNX's shape inference in its strict mode; translate
// the nodes. Each step works on a model the steps before it have accepted, and whatever the ONNX or
// protobuf libraries throw becomes an error value here.
#include <onnx/checker.h>
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <set>

#include "broadcast.hpp"
#include "tensor_proto.hpp"
#include "text.hpp"
#include "translate.hpp"
#include "vek/onnx/import.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::onnx {
namespace {

namespace fs = std::filesystem;
using compiler::CompileError;
using compiler::Shape;
using Status = std::expected<void, CompileError>;

// A protobuf message holds at most 2 GiB − 1 bytes; larger weights belong in external data.
constexpr std::size_t kMaxMessageBytes = INT_MAX;

// The parsed external_data entries of a tensor. `offset` and `length` stay empty when the entries
// leave them out, so the reader can default them to 0 and to the rest of the file.
struct ExternalReference {
  std::string location;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> length;
};

// Other keys are ignored, and a repeated key overwrites the earlier one. An offset or length must
// be a whole unsigned decimal: from_chars into an unsigned type takes no sign and fails on
// overflow, and the end check refuses trailing characters such as '12k'.
std::expected<ExternalReference, CompileError> external_reference(const ::onnx::TensorProto& tensor) {
  ExternalReference reference;
  for (const auto& entry : tensor.external_data()) {
    const std::string& text = entry.value();
    if (entry.key() == "location") {
      reference.location = text;
      continue;
    }
    if (entry.key() != "offset" && entry.key() != "length") continue;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) {
      return import_error("tensor '", tensor.name(), "': external data ", entry.key(), " '", text, "' is not a number");
    }
    (entry.key() == "offset" ? reference.offset : reference.length) = number;
  }
  // A location that is missing or given as '' is refused before any path is formed from it.
  if (reference.location.empty()) return import_error("tensor '", tensor.name(), "': external data has no location");
  return reference;
}

// The file `location` names inside `folder`, following symbolic links, when it stays inside it.
std::expected<fs::path, CompileError> external_file(const ::onnx::TensorProto& tensor, const std::string& location,
                                                    const fs::path& folder) {
  const fs::path relative(location);
  const std::string prefix = concat("tensor '", tensor.name(), "': external data location '", location, "' ");
  // The three tests together refuse rooted paths on every platform. On Windows, 'C:x' has a root
  // name but is not absolute, and '/x' has a root directory but no root name.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return import_error(prefix, "is absolute; it must name a file in the model's folder");
  }
  // A '..' component is refused before the file system is touched. Symbolic links that lead out of
  // the folder are caught later by comparing canonical paths.
  for (const fs::path& part : relative) {
    if (part == "..") return import_error(prefix, "contains '..'; it must name a file in the model's folder");
  }
  const fs::path file = folder / relative;
  std::error_code error;
  if (!fs::exists(file, error)) {
    return import_error("tensor '", tensor.name(), "': external data file ", file.string(), " does not exist");
  }
  // Both paths are made canonical, so a link inside the folder that points outside it resolves to
  // its target. An empty folder, from a model path with no parent, stands for the working
  // directory.
  const fs::path resolved = fs::canonical(file, error);
  const fs::path resolved_folder = fs::canonical(folder.empty() ? fs::path(".") : folder, error);
  if (error) return import_error(prefix, "cannot be resolved: ", error.message());
  // lexically_relative starts with '..' when `resolved` lies outside the folder, and is empty when
  // no relative path exists between the two, for example on different roots.
  const fs::path inside = resolved.lexically_relative(resolved_folder);
  if (inside.empty() || *inside.begin() == "..") {
    return import_error(prefix, "leads out of the model's folder (to ", resolved.string(), ")");
  }
  // This is checked on the resolved path, so a link inside the folder that leads to a directory is
  // refused.
  if (!fs::is_regular_file(resolved, error)) return import_error(prefix, "is not a regular file");
  return resolved;
}

// Replaces the external data of `tensor` by its bytes, read from a file inside `folder`.
Status read_external_data(::onnx::TensorProto& tensor, const fs::path& folder, std::size_t max_bytes) {
  VEK_ASSIGN_OR_RETURN(auto reference, external_reference(tensor));
  auto file = external_file(tensor, reference.location, folder);
  if (!file) return std::unexpected(file.error());
  const std::size_t width = element_width(tensor.data_type());
  // element_width gives 0 for an element type it has no width for. Such a tensor is refused before
  // its file is opened.
  if (width == 0) {
    return import_error("tensor '", tensor.name(), "': element type ", element_type_name(tensor.data_type()),
                        " is not supported");
  }
  auto dimensions = checked_dimensions(tensor, concat("tensor '", tensor.name(), "'"), max_bytes);
  if (!dimensions) return std::unexpected(dimensions.error());
  // `checked_dimensions` has checked that this product fits.
  const std::uint64_t expected = element_count(*dimensions) * width;
  std::error_code error;
  const std::uint64_t file_size = fs::file_size(*file, error);
  const std::uint64_t offset = reference.offset.value_or(0);
  // Without a length, the data runs to the end of the file. The conditional keeps the subtraction
  // from wrapping when the offset lies past the end, a case the next check refuses. Example: a
  // 100-byte file with offset 40 gives length 60.
  const std::uint64_t length = reference.length.value_or(offset <= file_size ? file_size - offset : 0);
  // Comparing `length` against file_size − offset, rather than offset + length against file_size,
  // avoids an overflowing sum.
  if (error || offset > file_size || length > file_size - offset) {
    return import_error("tensor '", tensor.name(), "': external data [", offset, ", ", offset + length,
                        ") lies outside file ", file->string(), " of ", file_size, " bytes");
  }
  // The byte count must equal the element count times the width exactly. For example, a float
  // tensor of dimensions [2,3] needs 24 bytes.
  if (length != expected) {
    return import_error("tensor '", tensor.name(), "': external data of ", length, " bytes, its dimensions ",
                        Dimensions{*dimensions}, " hold ", expected);
  }
  std::ifstream stream(*file, std::ios::binary);
  std::string& raw = *tensor.mutable_raw_data();
  // raw_data is sized first and filled in place. A short read or a failed seek leaves the stream
  // failed, which the check below reports.
  raw.resize(length);
  stream.seekg(static_cast<std::streamoff>(offset));
  stream.read(raw.data(), static_cast<std::streamsize>(length));
  if (!stream) return import_error("tensor '", tensor.name(), "': cannot read external data file ", file->string());
  // Dropping the references and setting the location to DEFAULT leaves the tensor self-contained,
  // so the checker and later steps never look for the file.
  tensor.clear_external_data();
  tensor.set_data_location(::onnx::TensorProto::DEFAULT);
  return {};
}

bool is_external(const ::onnx::TensorProto& tensor) { return tensor.data_location() == ::onnx::TensorProto::EXTERNAL; }

// Refuses external data anywhere but in the main graph's initializers: in node attributes and in
// subgraphs (which vek does not translate anyway), before the checker would look for the files.
Status refuse_nested_external_data(const ::onnx::GraphProto& graph, bool top_level) {
  // In the main graph, external initializers are allowed, since resolve_initializers reads them.
  // In any nested graph they are refused.
  for (const auto& tensor : graph.initializer()) {
    if (!top_level && is_external(tensor)) {
      return import_error("tensor '", tensor.name(), "': external data is read only for the main graph's initializers");
    }
  }
  // Sparse initializers with external values or indices are refused at every level of nesting.
  for (const auto& sparse : graph.sparse_initializer()) {
    if (is_external(sparse.values()) || is_external(sparse.indices())) {
      return import_error("sparse tensor '", sparse.values().name(), "': external data is not supported");
    }
  }
  for (const auto& node : graph.node()) {
    for (const auto& attribute : node.attribute()) {
      // An attribute can hold one tensor (t) or a list (tensors); an external one in either
      // refuses the node.
      bool external = attribute.has_t() && is_external(attribute.t());
      for (const auto& tensor : attribute.tensors()) external = external || is_external(tensor);
      if (external) {
        return import_error("node '", node.name(), "' (", node.op_type(), "): attribute '", attribute.name(),
                            "' keeps its data in an external file, which vek reads only for initializers");
      }
      // The walk recurses into a single graph attribute and into each graph of a list, as deep as
      // the model nests them.
      if (attribute.has_g()) {
        if (auto nested = refuse_nested_external_data(attribute.g(), false); !nested) return nested;
      }
      for (const auto& subgraph : attribute.graphs()) {
        if (auto nested = refuse_nested_external_data(subgraph, false); !nested) return nested;
      }
    }
  }
  return {};
}

// Reads every initializer's external data, and checks the size of every initializer's data
// against its dimensions before the checker and shape inference look at them.
Status resolve_initializers(::onnx::GraphProto& graph, const std::optional<fs::path>& folder, std::size_t max_bytes) {
  // Nested external data is refused first, so this loop only ever meets external tensors among the
  // main graph's initializers.
  if (auto nested = refuse_nested_external_data(graph, true); !nested) return nested;
  for (auto& tensor : *graph.mutable_initializer()) {
    if (!is_external(tensor)) {
      // Inline initializers are checked here as well, so each initializer is held to max_bytes
      // whether its data is inline or external.
      VEK_RETURN_IF_ERROR(checked_dimensions(tensor, concat("initializer '", tensor.name(), "'"), max_bytes));
      continue;
    }
    // A model given as bytes has no folder against which a relative location could be resolved.
    if (!folder) {
      return import_error("tensor '", tensor.name(),
                          "' keeps its data in an external file, which a model given as bytes cannot refer to");
    }
    if (auto read = read_external_data(tensor, *folder, max_bytes); !read) return read;
  }
  return {};
}

// Writes the caller's size of an input into its type.
Status resolve_input_shape(::onnx::ValueInfoProto& input, const Shape* given, std::size_t max_bytes) {
  const std::string& name = input.name();
  if (!input.type().has_tensor_type()) return import_error("input '", name, "' is not a tensor");
  auto& tensor_type = *input.mutable_type()->mutable_tensor_type();
  // At least one of a given size and a declared shape is needed. With both, they must agree in
  // rank and in every fixed dimension.
  if (!given && !tensor_type.has_shape()) {
    return import_error("input '", name, "' has no shape; give its size with input_shapes");
  }
  auto& shape = *tensor_type.mutable_shape();
  if (given && tensor_type.has_shape() && static_cast<std::size_t>(shape.dim_size()) != given->size()) {
    return import_error("input '", name, "': the size given, ", Dimensions{*given}, ", has ", given->size(),
                        " dimensions, the model's ", shape.dim_size());
  }
  // When the model declares no shape, mutable_shape above created an empty one. One dimension is
  // added per given size, and the loop below fills each in.
  if (given && shape.dim_size() == 0) {
    for (std::size_t d = 0; d < given->size(); ++d) shape.add_dim();
  }
  Shape resolved;
  for (int d = 0; d < shape.dim_size(); ++d) {
    auto& dimension = *shape.mutable_dim(d);
    const std::size_t index = static_cast<std::size_t>(d);
    // A fixed dimension of zero or less in the model is refused, whether or not a size is given.
    if (dimension.has_dim_value() && dimension.dim_value() <= 0) {
      return import_error("input '", name, "': dimension ", d, " is ", dimension.dim_value(),
                          "; vek needs positive dimensions");
    }
    if (given && (*given)[index] == 0) return import_error("input '", name, "': the size given has a zero dimension");
    if (given && dimension.has_dim_value() && static_cast<std::size_t>(dimension.dim_value()) != (*given)[index]) {
      return import_error("input '", name, "': dimension ", d, " is ", dimension.dim_value(), " in the model, ",
                          (*given)[index], " in the size given");
    }
    // Without a given size, a dimension with no value, whether symbolic or unset, cannot be
    // resolved.
    if (!given && !dimension.has_dim_value()) {
      const std::string symbol = dimension.has_dim_param() ? concat(" '", dimension.dim_param(), "'") : "";
      return import_error("input '", name, "' has the symbolic dimension", symbol, " at ", d,
                          "; give its size with input_shapes");
    }
    const std::size_t value = given ? (*given)[index] : static_cast<std::size_t>(dimension.dim_value());
    // The proto stores int64, so a given size above INT64_MAX would wrap when cast.
    if (value > static_cast<std::size_t>(INT64_MAX)) return import_error("input '", name, "': dimension too large");
    // Every dimension leaves with a dim_value in place of any dim_param, so strict shape inference
    // sees concrete sizes.
    dimension.set_dim_value(static_cast<std::int64_t>(value));
    resolved.push_back(value);
  }
  // fits checks the resolved dimensions against max_bytes. For example, [1024,1024] floats hold 4
  // MiB.
  if (!fits(resolved, max_bytes)) {
    return import_error("input '", name, "': dimensions ", Dimensions{resolved}, " hold more than ", max_bytes,
                        " bytes");
  }
  return {};
}

// Makes an input the caller fixes an initializer, so that shape inference sees its value (the
// shape a Reshape reads).
Status fix_input_value(::onnx::GraphProto& graph, ::onnx::ValueInfoProto& input, const TensorData& data) {
  // Float values match only a FLOAT input; integer values match an INT64 or an INT32 input.
  const bool is_float = std::holds_alternative<std::vector<float>>(data.values);
  if (!input.type().has_tensor_type()) return import_error("input '", input.name(), "' is not a tensor");
  auto& tensor_type = *input.mutable_type()->mutable_tensor_type();
  const int declared = tensor_type.elem_type();
  const bool matches = is_float ? declared == ::onnx::TensorProto::FLOAT
                                : declared == ::onnx::TensorProto::INT64 || declared == ::onnx::TensorProto::INT32;
  if (!matches) {
    return import_error("input '", input.name(), "' has element type ", element_type_name(declared),
                        ", the value given ", is_float ? "float" : "integer", " elements");
  }
  auto& shape = *tensor_type.mutable_shape();
  // The declared dimensions are cleared and rebuilt from the value's own dimensions, so the
  // input's type and the new initializer share one shape.
  shape.clear_dim();
  ::onnx::TensorProto& tensor = *graph.add_initializer();
  tensor.set_name(input.name());
  tensor.set_data_type(declared);
  for (std::size_t dimension : data.shape) {
    shape.add_dim()->set_dim_value(static_cast<std::int64_t>(dimension));
    tensor.add_dims(static_cast<std::int64_t>(dimension));
  }
  if (is_float) {
    for (float value : std::get<std::vector<float>>(data.values)) tensor.add_float_data(value);
  } else if (declared == ::onnx::TensorProto::INT64) {
    for (std::int64_t value : std::get<std::vector<std::int64_t>>(data.values)) tensor.add_int64_data(value);
  } else {
    // For an INT32 input, each value is narrowed to 32 bits by static_cast.
    for (std::int64_t value : std::get<std::vector<std::int64_t>>(data.values)) {
      tensor.add_int32_data(static_cast<std::int32_t>(value));
    }
  }
  return {};
}

// Resolves each graph input that no initializer names. A value from input_values takes precedence
// over a size from input_shapes, and every name in input_shapes must be a model input.
Status resolve_inputs(::onnx::GraphProto& graph, const ImportOptions& options) {
  std::set<std::string, std::less<>> initializers;
  for (const auto& tensor : graph.initializer()) initializers.insert(tensor.name());
  std::set<std::string, std::less<>> inputs;
  for (auto& input : *graph.mutable_input()) {
    inputs.insert(input.name());
    // An input that an initializer also names already has a value, so it is neither fixed nor
    // sized. It still counts as an input, so input_shapes may name it without error.
    if (initializers.contains(input.name())) continue;
    if (auto fixed = options.input_values.find(input.name()); fixed != options.input_values.end()) {
      if (auto done = fix_input_value(graph, input, fixed->second); !done) return done;
      continue;
    }
    const auto given = options.input_shapes.find(input.name());
    const Shape* size = given == options.input_shapes.end() ? nullptr : &given->second;
    if (auto done = resolve_input_shape(input, size, options.max_tensor_bytes); !done) return done;
  }
  for (const auto& [name, shape] : options.input_shapes) {
    if (!inputs.contains(name)) return import_error("input_shapes names '", name, "', which is no model input");
  }
  return {};
}

// Whether a LayerNormalization node asks for its Mean or InvStdDev output.
bool wants_statistics(const ::onnx::NodeProto& node) {
  // Outputs 1 and 2 are Mean and InvStdDev. An optional output may be left out or given an empty
  // name, so any non-empty name after the first one counts.
  for (int i = 1; i < node.output_size(); ++i) {
    if (!node.output(i).empty()) return true;
  }
  return false;
}

std::int64_t axis_attribute(const ::onnx::NodeProto& node) {
  for (const auto& attribute : node.attribute()) {
    if (attribute.name() == "axis") return attribute.i();
  }
  // -1 is LayerNormalization's default axis when the attribute is absent.
  return -1;
}

// The ranks a lenient shape inference finds for every value of `model`: each rank a declaration
// of the name gives (a name may be declared as an input, a value and an output at once, and the
// inference merges what they say, so every one of them counts).
std::multimap<std::string, std::int64_t, std::less<>> inferred_ranks(::onnx::ModelProto model) {
  // With type checks off and error mode 0, inference goes on past nodes it cannot handle, so it
  // records as many ranks as it can.
  const ::onnx::ShapeInferenceOptions lenient(/*check_type=*/false, /*error_mode=*/0, /*data_propagation=*/false);
  try {
    ::onnx::shape_inference::InferShapes(model, ::onnx::OpSchemaRegistry::Instance(), lenient);
  } catch (const std::exception&) {
    // The strict pass reports what is wrong; the ranks found so far are what there is to check.
  }
  // A multimap, because one name can carry several declarations, and each one's rank is checked.
  std::multimap<std::string, std::int64_t, std::less<>> ranks;
  const auto record = [&ranks](const ::onnx::ValueInfoProto& value) {
    if (value.type().has_tensor_type() && value.type().tensor_type().has_shape()) {
      ranks.emplace(value.name(), value.type().tensor_type().shape().dim_size());
    }
  };
  const ::onnx::GraphProto& graph = model.graph();
  for (const auto& value : graph.input()) record(value);
  for (const auto& value : graph.value_info()) record(value);
  for (const auto& value : graph.output()) record(value);
  // An initializer's rank is the count of its dims.
  for (const auto& tensor : graph.initializer()) ranks.emplace(tensor.name(), tensor.dims_size());
  return ranks;
}

// ONNX's shape inference of a LayerNormalization's statistics outputs indexes the input's
// dimensions by the axis without checking it, and reads out of bounds for an axis outside
// [-rank, rank): such a node is refused before the strict pass runs. Its rank comes from a lenient
// pass over a copy whose LayerNormalization nodes have no statistics outputs, which never takes
// that path.
Status check_layer_normalization_axes(const ::onnx::ModelProto& model) {
  const ::onnx::GraphProto& graph = model.graph();
  const auto at_risk = [](const ::onnx::NodeProto& node) {
    return node.op_type() == "LayerNormalization" && node.domain().empty() && wants_statistics(node);
  };
  // The common case, with no LayerNormalization asking for statistics, returns without copying the
  // model.
  if (std::ranges::none_of(graph.node(), at_risk)) return {};
  ::onnx::ModelProto without_statistics = model;
  for (auto& node : *without_statistics.mutable_graph()->mutable_node()) {
    // Deleting outputs 1 onward leaves only Y, so the lenient pass never takes the statistics
    // path.
    if (at_risk(node)) node.mutable_output()->DeleteSubrange(1, node.output_size() - 1);
  }
  const auto ranks = inferred_ranks(std::move(without_statistics));
  for (int n = 0; n < graph.node_size(); ++n) {
    const ::onnx::NodeProto& node = graph.node(n);
    if (!at_risk(node) || node.input_size() == 0) continue;
    const std::int64_t axis = axis_attribute(node);
    const auto [first, end] = ranks.equal_range(node.input(0));
    for (auto rank = first; rank != end; ++rank) {
      // Every recorded rank must admit the axis. For example, rank 3 admits axes -3 to 2, so axis
      // 3 or axis -4 is refused.
      if (axis < -rank->second || axis >= rank->second) {
        return import_error("node ", n, " (LayerNormalization): axis ", axis, " is outside [-", rank->second, ", ",
                            rank->second, ") for its input '", node.input(0), "'");
      }
    }
  }
  return {};
}

std::expected<ImportedModel, CompileError> import_parsed(::onnx::ModelProto& model,
                                                         const std::optional<fs::path>& folder,
                                                         const ImportOptions& options) {
  if (!model.has_graph()) return import_error("not an ONNX model: it holds no graph");
  // Operators are checked before any external file is opened, so a model with an operator vek does
  // not take is refused without touching the file system.
  VEK_RETURN_IF_ERROR(check_operators(model));
  // Initializers are resolved before the checker, so the checker finds their data inline and does
  // not look for files itself.
  VEK_RETURN_IF_ERROR(resolve_initializers(*model.mutable_graph(), folder, options.max_tensor_bytes));
  try {
    ::onnx::checker::check_model(model);
  } catch (const std::exception& error) {
    return import_error("ONNX checker: ", error.what());
  }
  // Inputs are resolved before both inference passes, so those passes see the caller's sizes and
  // fixed values.
  VEK_RETURN_IF_ERROR(resolve_inputs(*model.mutable_graph(), options));
  // The axis check must come before the strict pass, which would index out of bounds on a bad
  // axis. It runs on the resolved model, so ranks derived from the caller's sizes are checked too.
  VEK_RETURN_IF_ERROR(check_layer_normalization_axes(model));
  try {
    // With type checks on and error mode 1, inference throws on the first problem; the catch below
    // turns that into an error value.
    const ::onnx::ShapeInferenceOptions strict(/*check_type=*/true, /*error_mode=*/1, /*data_propagation=*/false);
    ::onnx::shape_inference::InferShapes(model, ::onnx::OpSchemaRegistry::Instance(), strict);
  } catch (const std::exception& error) {
    return import_error("ONNX shape inference: ", error.what());
  }
  return translate(model, options);
}

// Runs `import`, turning anything the libraries throw into an error value.
template <class Import>
std::expected<ImportedModel, CompileError> guarded(Import import) {
  try {
    return import();
  } catch (const std::bad_alloc&) {
    return import_error("out of memory importing the model");
  } catch (const std::exception& error) {
    return import_error("importing the model: ", error.what());
  }
}

}  // namespace

std::expected<ImportedModel, CompileError> import_model(std::span<const std::byte> bytes,
                                                        const ImportOptions& options) {
  return guarded([&]() -> std::expected<ImportedModel, CompileError> {
    // The limit keeps the cast to int in ParseFromArray from overflowing.
    if (bytes.size() > kMaxMessageBytes) {
      return import_error("not an ONNX model: ", bytes.size(),
                          " bytes, more than the 2 GiB a protobuf message can hold");
    }
    ::onnx::ModelProto model;
    if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return import_error("not an ONNX model: the bytes do not parse as one");
    }
    // With no folder, any initializer with external data is refused.
    return import_parsed(model, std::nullopt, options);
  });
}

std::expected<ImportedModel, CompileError> import_model(const fs::path& path, const ImportOptions& options) {
  return guarded([&]() -> std::expected<ImportedModel, CompileError> {
    std::error_code error;
    // Reading the size first lets an oversized file be refused before parsing. A missing file also
    // fails here.
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return import_error("cannot read model file ", path.string(), ": ", error.message());
    if (size > kMaxMessageBytes) {
      return import_error("model file ", path.string(), " is ", size,
                          " bytes, more than the 2 GiB a protobuf message can hold");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return import_error("cannot read model file ", path.string());
    ::onnx::ModelProto model;
    if (!model.ParseFromIstream(&file)) {
      return import_error("not an ONNX model: file ", path.string(), " does not parse as one");
    }
    // The model's folder is the file's parent. For a bare file name it is empty, which
    // external_file treats as the working directory.
    return import_parsed(model, path.parent_path(), options);
  });
}

// Input values are matched to model.inputs by position. Each must hold exactly the count its shape
// implies, and then it is written to every graph tensor that input feeds, starting from a copy of
// the weights.
std::expected<std::map<compiler::TensorId, std::vector<float>>, CompileError> bind_inputs(
    const ImportedModel& model, std::span<const std::vector<float>> input_values) {
  if (input_values.size() != model.inputs.size()) {
    return import_error(input_values.size(), " input values for ", model.inputs.size(), " model inputs");
  }
  std::map<compiler::TensorId, std::vector<float>> leaves = model.weights;
  for (std::size_t i = 0; i < model.inputs.size(); ++i) {
    const ModelInput& input = model.inputs[i];
    const std::vector<float>& values = input_values[i];
    if (values.size() != element_count(input.shape)) {
      return import_error("input ", input.name, " has ", values.size(), " values, its shape ", Dimensions{input.shape},
                          " holds ", element_count(input.shape));
    }
    for (compiler::TensorId tensor : input.tensors) {
      const Shape& shape = model.graph.tensors[tensor.value].shape;
      // Equal counts are copied as they are. Otherwise expand repeats the values: for example, an
      // input of shape [3] feeding a tensor of shape [2,3] becomes six values, the three repeated
      // twice. An input entry replaces a weight with the same id.
      leaves[tensor] = element_count(shape) == values.size() ? values : expand(values, input.shape, shape);
    }
  }
  return leaves;
}

}  // namespace vek::onnx
