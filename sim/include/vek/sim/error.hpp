// The simulator's error: a malformed program, an address outside a tile's SRAM, an exchange whose
// sends and receives do not pair up, an unknown kernel. Like every error of vek it is a value,
// never an exception.
#pragma once

#include <ostream>
#include <string>

namespace vek::sim {

struct SimError {
  std::string message;
  friend bool operator==(const SimError&, const SimError&) = default;
};

// "simulation failed: " followed by the message.
[[nodiscard]] std::string to_string(const SimError& error);
std::ostream& operator<<(std::ostream& out, const SimError& error);

}  // namespace vek::sim
