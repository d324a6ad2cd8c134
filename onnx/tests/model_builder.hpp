// Small ONNX models built in the tests with the ONNX library's own protobuf classes.
//
//   ModelBuilder model;
//   model.input("x", {2, 3}).initializer("w", {3, 4}, values).output("y", {2, 4});
//   model.node("MatMul", {"x", "w"}, {"y"});
//   auto imported = vek::onnx::import_model(model.bytes());
#pragma once

#include <onnx/onnx_pb.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vek::onnx::testing {

class ModelBuilder {
 public:
  // A model of IR version 8 importing `opset` of the default domain.
  explicit ModelBuilder(std::int64_t opset = 17);

  // A float input; a dimension of -1 is the symbolic dimension "N".
  ModelBuilder& input(const std::string& name, const std::vector<std::int64_t>& dimensions,
                      int element_type = ::onnx::TensorProto::FLOAT);
  // A float output; a dimension of -1 is symbolic (the checker needs the rank).
  ModelBuilder& output(const std::string& name, const std::vector<std::int64_t>& dimensions);
  ModelBuilder& initializer(const std::string& name, const std::vector<std::int64_t>& dimensions,
                            const std::vector<float>& values);
  ModelBuilder& integer_initializer(const std::string& name, const std::vector<std::int64_t>& dimensions,
                                    const std::vector<std::int64_t>& values);
  // A node of the default domain; returns it to add attributes to.
  ::onnx::NodeProto& node(const std::string& type, const std::vector<std::string>& inputs,
                          const std::vector<std::string>& outputs);

  ::onnx::ModelProto& proto() { return model_; }
  // The serialized model.
  [[nodiscard]] std::vector<std::byte> bytes() const;

 private:
  ::onnx::ModelProto model_;
};

// Adds an attribute to a node.
void set_attribute(::onnx::NodeProto& node, const std::string& name, std::int64_t value);
void set_attribute(::onnx::NodeProto& node, const std::string& name, float value);
void set_attribute(::onnx::NodeProto& node, const std::string& name, const std::vector<std::int64_t>& values);
void set_attribute(::onnx::NodeProto& node, const std::string& name, const std::string& value);

}  // namespace vek::onnx::testing
