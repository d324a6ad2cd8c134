// Decoding one tile's exchange program for one epoch into the sends and receives it performs.
// Private to the simulator.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vek::sim::detail {

// A send word (with the send-off words that continue it): `words` words from SRAM byte address
// `address`, the first leaving the tile at `cycle`.
struct DecodedSend {
  std::uint64_t cycle = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  std::uint32_t direction = 0;
};

// A receive: the multiplexer selects physical tile `source` so that the first data word arrives at
// `arrival`; `words` words land at byte address `address` of the exchange window.
struct DecodedReceive {
  std::uint32_t source = 0;
  std::uint64_t arrival = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
};

struct DecodedProgram {
  std::vector<DecodedSend> sends;
  std::vector<DecodedReceive> receives;
};

// The sends and receives of `words`, a tile's program whose physical identifier is `physical`.
// The inactive row decodes to nothing. Fails with a description of the first malformed word.
[[nodiscard]] std::expected<DecodedProgram, std::string> decode_exchange_program(std::span<const std::uint32_t> words,
                                                                                 std::uint16_t physical);

}  // namespace vek::sim::detail
