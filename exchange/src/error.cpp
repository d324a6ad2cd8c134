/*
 * Renders an ExchangeError in two forms. to_string gives a readable message with the value
 * involved, and debug_string gives the alternative's name with its fields, which operator<<
 * prints. Both visit the error's variant with lambdas merged by Overload.
 */
#include "vek/exchange/error.hpp"

#include <sstream>

namespace vek::exchange {
namespace {

// Inherits every lambda's call operator, so std::visit receives one callable with an overload per
// alternative; an alternative without a matching lambda fails to compile.
template <class... Handlers>
struct Overload : Handlers... {
  using Handlers::operator()...;
};

}  // namespace

std::string to_string(const ExchangeError& error) {
  std::ostringstream text;
  std::visit(Overload{
                 [&](const ExchangeError::Tile& e) { text << "logical tile " << e.tile << " is out of range"; },
                 [&](const ExchangeError::DuplicateTile&) { text << "exchange endpoints must be distinct"; },
                 [&](const ExchangeError::Count& e) {
                   // Example: Count{0} reads as count 0 outside 1..=MAX_TRANSFER_WORDS, with the
                   // limit printed as a number.
                   text << "exchange count " << e.count << " is outside 1..=" << MAX_TRANSFER_WORDS;
                 },
                 [&](const ExchangeError::ReceiverSet&) { text << "invalid multicast receiver set"; },
                 [&](const ExchangeError::Schedule& e) { text << "exchange schedule is not encodable: " << e.reason; },
                 [&](const ExchangeError::Address& e) {
                   // The hex flag stays on this local stream only; the debug form prints the same
                   // address in decimal.
                   text << "tile address 0x" << std::hex << e.address << " is not encodable";
                 },
                 [&](const ExchangeError::HostPacket&) { text << "host exchange address or length is not encodable"; },
             },
             error.value);
  return text.str();
}

std::string debug_string(const ExchangeError& error) {
  std::ostringstream text;
  std::visit(Overload{
                 [&](const ExchangeError::Tile& e) { text << "Tile(" << e.tile << ')'; },
                 [&](const ExchangeError::DuplicateTile&) { text << "DuplicateTile"; },
                 [&](const ExchangeError::Count& e) { text << "Count(" << e.count << ')'; },
                 [&](const ExchangeError::ReceiverSet&) { text << "ReceiverSet"; },
                 [&](const ExchangeError::Schedule& e) { text << "Schedule(\"" << e.reason << "\")"; },
                 [&](const ExchangeError::Address& e) { text << "Address(" << e.address << ')'; },
                 [&](const ExchangeError::HostPacket&) { text << "HostPacket"; },
             },
             error.value);
  return text.str();
}

// Streams the debug form, not the readable message from to_string.
std::ostream& operator<<(std::ostream& out, const ExchangeError& error) { return out << debug_string(error); }

}  // namespace vek::exchange
