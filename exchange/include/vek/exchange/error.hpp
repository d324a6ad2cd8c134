// The error type of the exchange encoding library.
//
// Every fallible operation of vek::exchange returns its result or one `ExchangeError`; none
// aborts on bad input. The compiler passes these errors through unchanged as
// `CompileError::Exchange`.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace vek::exchange {

// The largest transfer, in 32-bit words, that one exchange plan carries.
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

struct ExchangeError {
  // A logical tile number at or above the topology's tile count.
  struct Tile {
    std::uint16_t tile;
    friend bool operator==(const Tile&, const Tile&) = default;
  };
  // The sender is also one of the receivers.
  struct DuplicateTile {
    friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
  };
  // A word count outside 1..=MAX_TRANSFER_WORDS.
  struct Count {
    std::uint32_t count;
    friend bool operator==(const Count&, const Count&) = default;
  };
  // An empty or otherwise unusable multicast receiver list.
  struct ReceiverSet {
    friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
  };
  // A timing or structure rule of the encoding broken; `reason` is one of a fixed set of texts.
  struct Schedule {
    std::string_view reason;
    friend bool operator==(const Schedule&, const Schedule&) = default;
  };
  // A byte address that an instruction word cannot carry.
  struct Address {
    std::uint32_t address;
    friend bool operator==(const Address&, const Address&) = default;
  };
  // A host packet address or length that cannot be encoded.
  struct HostPacket {
    friend bool operator==(const HostPacket&, const HostPacket&) = default;
  };

  using Variant = std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket>;
  Variant value;

  ExchangeError(Tile error) : value(error) {}
  ExchangeError(DuplicateTile error) : value(error) {}
  ExchangeError(Count error) : value(error) {}
  ExchangeError(ReceiverSet error) : value(error) {}
  ExchangeError(Schedule error) : value(error) {}
  ExchangeError(Address error) : value(error) {}
  ExchangeError(HostPacket error) : value(error) {}

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

// The display text, for example "logical tile 1472 is out of range".
[[nodiscard]] std::string to_string(const ExchangeError& error);

// The debug form: the variant name and its payload, for example `Tile(1472)` or `DuplicateTile`.
[[nodiscard]] std::string debug_string(const ExchangeError& error);

// Writes the debug form.
std::ostream& operator<<(std::ostream& out, const ExchangeError& error);

}  // namespace vek::exchange
