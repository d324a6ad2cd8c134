// Built with -ffp-contract=off: the reference arithmetic rounds every product before it is added.
#include "vek/compiler/encoder.hpp"

#include <cmath>
#include <limits>

#include "checked.hpp"
#include "vek/compiler/detail/propagate.hpp"

namespace vek::compiler {
namespace {

// Added to each row's variance in layer_norm, in both the graph ops and the reference, so the
// inverse square root stays finite when every value in a row is equal.
constexpr float NORM_EPSILON = 1e-5f;

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// Needs nonzero sequence, hidden and heads, and heads must divide hidden so each head gets a whole
// slice of D = hidden / heads columns; hidden 8 with heads 3 is rejected.
bool dimensions_are_valid(const EncoderConfig& config) {
  return config.sequence != 0 && config.hidden != 0 && config.heads != 0 && config.hidden % config.heads == 0;
}

// matrix(R, C, salt) of the deterministic weights.
std::vector<float> deterministic_matrix(std::size_t rows, std::size_t columns, std::size_t salt) {
  // Each value is (step - 50) / sqrt(50 * rows) with step in 0..100. For rows 2 the scale is 10,
  // and salt 1 at i 0 gives step 31 and value -1.9. The salt shifts the sequence so each matrix
  // differs.
  const float scale = std::sqrt(50.0f * static_cast<float>(rows));
  const std::size_t count = rows * columns;
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto step = static_cast<float>((i * 17 + salt * 31) % 101);
    values[i] = (step - 50.0f) / scale;
  }
  return values;
}

// The product of the dimensions, or nothing when it overflows.
std::optional<std::size_t> product(std::size_t a, std::size_t b) { return checked_mul(a, b); }

// Compares element counts only, so w1 and w2 each need hidden * feed_forward entries whatever
// their layout. Returns false when either product overflows.
bool weights_match(const EncoderConfig& config, const EncoderWeights& weights) {
  const auto square = product(config.hidden, config.hidden);
  const auto wide = product(config.hidden, config.feed_forward);
  if (!square || !wide) return false;
  return weights.wq.size() == *square && weights.wk.size() == *square && weights.wv.size() == *square &&
         weights.wo.size() == *square && weights.w1.size() == *wide && weights.w2.size() == *wide;
}

// Reads right[i] for every index of left, so right must be at least as long as left; the reference
// only passes two S×H vectors.
std::vector<float> elementwise_sum(std::span<const float> left, std::span<const float> right) {
  std::vector<float> sum(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) sum[i] = left[i] + right[i];
  return sum;
}

// Per-head attention with scores scaled by 1 / √D, written into the context matrix.
std::vector<float> attention_context(const EncoderConfig& config, std::span<const float> q, std::span<const float> k,
                                     std::span<const float> v) {
  const std::size_t S = config.sequence;
  const std::size_t H = config.hidden;
  // Head h owns columns h*D through h*D + D - 1 of q, k and v. With hidden 8 and heads 2, D is 4,
  // the scale is 2, and head 1 reads columns 4 to 7.
  const std::size_t D = H / config.heads;
  const float scale = std::sqrt(static_cast<float>(D));
  std::vector<float> context(S * H, 0.0f);
  // One S×S buffer serves every head; each entry is overwritten before softmax_rows, so no scores
  // carry over between heads.
  std::vector<float> scores(S * S);
  for (std::size_t head = 0; head < config.heads; ++head) {
    const std::size_t column0 = head * D;
    for (std::size_t r = 0; r < S; ++r) {
      for (std::size_t c = 0; c < S; ++c) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < D; ++j) sum += q[r * H + column0 + j] * k[c * H + column0 + j];
        scores[r * S + c] = sum / scale;
      }
    }
    // After softmax, row r holds weights over key positions c, which average the value rows into
    // this head's D columns of context only.
    softmax_rows(scores, S, S);
    for (std::size_t r = 0; r < S; ++r) {
      for (std::size_t j = 0; j < D; ++j) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < S; ++c) sum += scores[r * S + c] * v[c * H + column0 + j];
        context[r * H + column0 + j] = sum;
      }
    }
  }
  return context;
}

}  // namespace

// Salts 1 to 6 give each matrix its own values; w1 is H×F and w2 is F×H, the shapes the graph
// declares.
EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::size_t H = config.hidden;
  const std::size_t F = config.feed_forward;
  return EncoderWeights{
      .wq = deterministic_matrix(H, H, 1),
      .wk = deterministic_matrix(H, H, 2),
      .wv = deterministic_matrix(H, H, 3),
      .wo = deterministic_matrix(H, H, 4),
      .w1 = deterministic_matrix(H, F, 5),
      .w2 = deterministic_matrix(F, H, 6),
  };
}

// Appends ops in dependency order: norm, q/k/v projections, scores from q times transposed k,
// softmax, context, output projection, residual with the raw input, second norm, feed-forward up,
// GELU, down, second residual. Any builder failure returns early through VEK_ASSIGN_OR_RETURN.
std::expected<Graph, CompileError> encoder_graph(EncoderConfig config) {
  if (!dimensions_are_valid(config)) return graph_error("invalid encoder dimensions");
  const std::size_t S = config.sequence;
  const std::size_t H = config.hidden;
  const std::size_t F = config.feed_forward;

  Graph graph;
  const TensorId input = graph.input("input", {S, H});
  const TensorId wq = graph.weight("wq", {H, H});
  const TensorId wk = graph.weight("wk", {H, H});
  const TensorId wv = graph.weight("wv", {H, H});
  const TensorId wo = graph.weight("wo", {H, H});
  const TensorId w1 = graph.weight("w1", {H, F});
  const TensorId w2 = graph.weight("w2", {F, H});

  // Swapping the two axes turns k of shape [S, H] into [H, S], so q times it yields [S, S] scores
  // normalized along axis 1.
  const std::size_t transposed[] = {1, 0};
  VEK_ASSIGN_OR_RETURN(auto norm1, graph.layer_norm("norm1", input, NORM_EPSILON));
  VEK_ASSIGN_OR_RETURN(auto q, graph.matmul("q", norm1, wq));
  VEK_ASSIGN_OR_RETURN(auto k, graph.matmul("k", norm1, wk));
  VEK_ASSIGN_OR_RETURN(auto v, graph.matmul("v", norm1, wv));
  VEK_ASSIGN_OR_RETURN(auto k_transpose, graph.transpose("k_transpose", k, transposed));
  VEK_ASSIGN_OR_RETURN(auto scores, graph.matmul("attention_scores", q, k_transpose));
  VEK_ASSIGN_OR_RETURN(auto softmax, graph.softmax("attention_softmax", scores, 1));
  VEK_ASSIGN_OR_RETURN(auto context, graph.matmul("attention_context", softmax, v));
  VEK_ASSIGN_OR_RETURN(auto projection, graph.matmul("attention_projection", context, wo));
  VEK_ASSIGN_OR_RETURN(auto residual, graph.add("attention_residual", input, projection));
  VEK_ASSIGN_OR_RETURN(auto norm2, graph.layer_norm("norm2", residual, NORM_EPSILON));
  VEK_ASSIGN_OR_RETURN(auto up, graph.matmul("ffn_up", norm2, w1));
  VEK_ASSIGN_OR_RETURN(auto activated, graph.gelu("ffn_gelu", up));
  VEK_ASSIGN_OR_RETURN(auto down, graph.matmul("ffn_down", activated, w2));
  VEK_ASSIGN_OR_RETURN(auto output, graph.add("ffn_residual", residual, down));

  graph.mark_output(output);
  return graph;
}

// Checks dimensions, then an input length of S×H, where overflow counts as a mismatch, then weight
// sizes, each returning a graph error before any arithmetic.
std::expected<std::vector<float>, CompileError> encoder_reference(const EncoderConfig& config,
                                                                  std::span<const float> input,
                                                                  const EncoderWeights& weights) {
  if (!dimensions_are_valid(config)) return graph_error("invalid encoder dimensions");
  const auto input_length = product(config.sequence, config.hidden);
  if (!input_length || input.size() != *input_length) return graph_error("encoder input size mismatch");
  if (!weights_match(config, weights)) return graph_error("encoder weights do not match the configuration");

  const std::size_t S = config.sequence;
  const std::size_t H = config.hidden;
  const std::size_t F = config.feed_forward;
  const std::vector<float> norm1 = layer_norm(input, S, H, NORM_EPSILON);
  const std::vector<float> q = matmul(norm1, weights.wq, S, H, H);
  const std::vector<float> k = matmul(norm1, weights.wk, S, H, H);
  const std::vector<float> v = matmul(norm1, weights.wv, S, H, H);
  const std::vector<float> context = attention_context(config, q, k, v);
  const std::vector<float> projected = matmul(context, weights.wo, S, H, H);
  // The first residual adds the raw input, not norm1, and becomes the base of the final residual.
  const std::vector<float> residual1 = elementwise_sum(input, projected);
  const std::vector<float> norm2 = layer_norm(residual1, S, H, NORM_EPSILON);
  std::vector<float> hidden = matmul(norm2, weights.w1, S, H, F);
  for (float& value : hidden) value = gelu(value);
  const std::vector<float> down = matmul(hidden, weights.w2, S, F, H);
  return elementwise_sum(residual1, down);
}

// Row-major product of a rows×inner left and an inner×columns right, summing k in increasing order
// per output cell; returns an empty vector when either span has the wrong length.
std::vector<float> matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                          std::size_t inner, std::size_t columns) {
  if (left.size() != rows * inner || right.size() != inner * columns) return {};
  std::vector<float> output(rows * columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < inner; ++k) sum += left[r * inner + k] * right[k * columns + c];
      output[r * columns + c] = sum;
    }
  }
  return output;
}

// Gives each row zero mean and unit population variance, with no learned scale or shift. For row
// [1, 3]: mean 2, variance 1, scale 1/√(1 + 1e-5) ≈ 0.999995, output about [-1, 1]. Returns an
// empty vector on a size mismatch.
std::vector<float> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns, float epsilon) {
  if (input.size() != rows * columns) return {};
  std::vector<float> output(input.size());
  const auto width = static_cast<float>(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<const float> row = input.subspan(r * columns, columns);
    float total = 0.0f;
    for (float value : row) total += value;
    const float mean = total / width;
    float squares = 0.0f;
    for (float value : row) squares += (value - mean) * (value - mean);
    const float variance = squares / width;
    const float scale = 1.0f / std::sqrt(variance + epsilon);
    for (std::size_t c = 0; c < columns; ++c) output[r * columns + c] = (row[c] - mean) * scale;
  }
  return output;
}

void softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns) {
  if (values.size() != rows * columns) return;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<float> row = values.subspan(r * columns, columns);
    float maximum = -std::numeric_limits<float>::infinity();
    for (float value : row) maximum = std::max(maximum, value);
    float total = 0.0f;
    for (float& value : row) {
      // Subtracting the row maximum keeps every exponent at or below zero, so exp cannot overflow,
      // and the largest entry gives exp(0) = 1, so a row of finite values has a total of at least
      // 1.
      value = std::exp(value - maximum);
      total += value;
    }
    for (float& value : row) value /= total;
  }
}

// Uses the tanh form of GELU: 0 maps to 0, and large positive inputs return nearly themselves.
float gelu(float value) {
  const float cube = value * value * value;
  return (0.5f * value) * (1.0f + std::tanh(0.7978846f * (value + 0.044715f * cube)));
}

}  // namespace vek::compiler
