// What the C++ library computes, for the Python tests to compare with bit for bit.
//
//   vek_python_reference encoder SEQUENCE HIDDEN HEADS FEED_FORWARD < input
//
// reads sequence × hidden float32 values as hexadecimal bit patterns (whitespace separated) and
// prints the encoder reference layer's output for them, with the deterministic weights, the same
// way; or the error's display text on standard error with exit status 1.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "vek/compiler.hpp"

int main(int argc, char** argv) {
  if (argc != 6 || std::string_view(argv[1]) != "encoder") {
    std::cerr << "usage: vek_python_reference encoder SEQUENCE HIDDEN HEADS FEED_FORWARD < input\n";
    return 2;
  }
  const vek::compiler::EncoderConfig config{.sequence = std::stoul(argv[2]),
                                            .hidden = std::stoul(argv[3]),
                                            .heads = std::stoul(argv[4]),
                                            .feed_forward = std::stoul(argv[5])};
  std::vector<float> input;
  std::string word;
  while (std::cin >> word)
    input.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(word, nullptr, 16))));
  const auto output =
      vek::compiler::encoder_reference(config, input, vek::compiler::EncoderWeights::deterministic(config));
  if (!output) {
    std::cerr << output.error() << '\n';
    return 1;
  }
  for (float value : *output) std::cout << std::hex << std::bit_cast<std::uint32_t>(value) << '\n';
  return 0;
}
