/*
 * Builds an ONNX ModelProto in memory for tests. The constructor fixes IR version 8, one opset
 * import of the default domain and a graph name. input, output, initializer and
 * integer_initializer each append to the graph and return the builder, so calls chain. node
 * instead returns the appended NodeProto, so the free set_attribute overloads can add to it. Call
 * order only sets the order of the graph's lists, and bytes serializes whatever has been added so
 * far.
 */
#include "model_builder.hpp"

#include <cstring>

namespace vek::onnx::testing {

ModelBuilder::ModelBuilder(std::int64_t opset) {
  model_.set_ir_version(8);
  model_.set_producer_name("vek tests");
  auto* import = model_.add_opset_import();
  import->set_domain("");
  import->set_version(opset);
  model_.mutable_graph()->set_name("test");
}

ModelBuilder& ModelBuilder::input(const std::string& name, const std::vector<std::int64_t>& dimensions,
                                  int element_type) {
  auto* input = model_.mutable_graph()->add_input();
  input->set_name(name);
  auto* tensor = input->mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(element_type);
  auto* shape = tensor->mutable_shape();
  for (std::int64_t dimension : dimensions) {
    if (dimension == -1) {
      // Only -1 becomes symbolic, and every -1 of every input shares the name "N"; any other
      // value, other negatives included, is stored as a fixed size. For example, {-1, 3} gives the
      // shape [N, 3].
      shape->add_dim()->set_dim_param("N");
    } else {
      shape->add_dim()->set_dim_value(dimension);
    }
  }
  return *this;
}

ModelBuilder& ModelBuilder::output(const std::string& name, const std::vector<std::int64_t>& dimensions) {
  auto* output = model_.mutable_graph()->add_output();
  output->set_name(name);
  auto* tensor = output->mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(::onnx::TensorProto::FLOAT);
  auto* shape = tensor->mutable_shape();
  for (std::int64_t dimension : dimensions) {
    if (dimension == -1) {
      // Outputs name their symbolic dimension "M", a parameter separate from the inputs' "N". The
      // element type is always FLOAT, whatever the model computes.
      shape->add_dim()->set_dim_param("M");
    } else {
      shape->add_dim()->set_dim_value(dimension);
    }
  }
  return *this;
}

ModelBuilder& ModelBuilder::initializer(const std::string& name, const std::vector<std::int64_t>& dimensions,
                                        const std::vector<float>& values) {
  auto* tensor = model_.mutable_graph()->add_initializer();
  tensor->set_name(name);
  tensor->set_data_type(::onnx::TensorProto::FLOAT);
  for (std::int64_t dimension : dimensions) tensor->add_dims(dimension);
  // The floats are copied as their in-memory bytes into raw_data: {1.0f, 2.0f} gives 8 bytes. The
  // value count is not checked against the product of the dimensions.
  std::string raw(values.size() * sizeof(float), '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  tensor->set_raw_data(raw);
  return *this;
}

ModelBuilder& ModelBuilder::integer_initializer(const std::string& name, const std::vector<std::int64_t>& dimensions,
                                                const std::vector<std::int64_t>& values) {
  auto* tensor = model_.mutable_graph()->add_initializer();
  tensor->set_name(name);
  tensor->set_data_type(::onnx::TensorProto::INT64);
  for (std::int64_t dimension : dimensions) tensor->add_dims(dimension);
  // Integers go into the typed int64_data field rather than into raw bytes.
  for (std::int64_t value : values) tensor->add_int64_data(value);
  return *this;
}

::onnx::NodeProto& ModelBuilder::node(const std::string& type, const std::vector<std::string>& inputs,
                                      const std::vector<std::string>& outputs) {
  auto* node = model_.mutable_graph()->add_node();
  node->set_op_type(type);
  // The node takes its name from its first output plus "_node", so outputs {"y"} give "y_node". A
  // node without outputs is named after its operator, so two such nodes of one type share a name.
  node->set_name(outputs.empty() ? type : outputs.front() + "_node");
  for (const std::string& input : inputs) node->add_input(input);
  for (const std::string& output : outputs) node->add_output(output);
  return *node;
}

std::vector<std::byte> ModelBuilder::bytes() const {
  const std::string serialized = model_.SerializeAsString();
  std::vector<std::byte> bytes(serialized.size());
  // The serialized text is copied byte for byte, because the importer takes std::byte rather than
  // std::string.
  std::memcpy(bytes.data(), serialized.data(), serialized.size());
  return bytes;
}

namespace {

::onnx::AttributeProto& add_attribute(::onnx::NodeProto& node, const std::string& name,
                                      ::onnx::AttributeProto::AttributeType type) {
  // The attribute is appended without looking for an existing one, so setting one name twice
  // leaves two attributes on the node.
  auto* attribute = node.add_attribute();
  attribute->set_name(name);
  attribute->set_type(type);
  return *attribute;
}

}  // namespace

void set_attribute(::onnx::NodeProto& node, const std::string& name, std::int64_t value) {
  add_attribute(node, name, ::onnx::AttributeProto::INT).set_i(value);
}

void set_attribute(::onnx::NodeProto& node, const std::string& name, float value) {
  add_attribute(node, name, ::onnx::AttributeProto::FLOAT).set_f(value);
}

void set_attribute(::onnx::NodeProto& node, const std::string& name, const std::vector<std::int64_t>& values) {
  auto& attribute = add_attribute(node, name, ::onnx::AttributeProto::INTS);
  for (std::int64_t value : values) attribute.add_ints(value);
}

void set_attribute(::onnx::NodeProto& node, const std::string& name, const std::string& value) {
  add_attribute(node, name, ::onnx::AttributeProto::STRING).set_s(value);
}

}  // namespace vek::onnx::testing
