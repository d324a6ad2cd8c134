/*
 * Checks how each ExchangeError variant renders through to_string, the readable form, and through
 * debug_string, the variant name with its payload, and that equality compares both variant and
 * payload.
 */
#include "vek/exchange/error.hpp"

#include <gtest/gtest.h>

namespace vek::exchange {
namespace {

TEST(ExchangeError, DisplayAndDebugForms) {
  struct Case {
    ExchangeError error;
    std::string display;
    std::string debug;
  };
  // The debug form prints the Address payload in decimal, so 0x52001 appears as 335873, while the
  // readable form keeps it in hex.
  const Case cases[] = {
      {ExchangeError::Tile{1472}, "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::DuplicateTile{}, "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::Count{0}, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::ReceiverSet{}, "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::Schedule{"sender delay"}, "exchange schedule is not encodable: sender delay",
       "Schedule(\"sender delay\")"},
      {ExchangeError::Address{0x52001}, "tile address 0x52001 is not encodable", "Address(335873)"},
      {ExchangeError::HostPacket{}, "host exchange address or length is not encodable", "HostPacket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

TEST(ExchangeError, EqualityComparesVariantAndPayload) {
  EXPECT_EQ(ExchangeError(ExchangeError::Count{5}), ExchangeError(ExchangeError::Count{5}));
  EXPECT_NE(ExchangeError(ExchangeError::Count{5}), ExchangeError(ExchangeError::Count{6}));
  EXPECT_NE(ExchangeError(ExchangeError::Tile{5}), ExchangeError(ExchangeError::Count{5}));
  // A Schedule built from a string literal equals one built from a string_view with the same text,
  // so reasons are compared by content.
  EXPECT_EQ(ExchangeError(ExchangeError::Schedule{"plan offset entry"}),
            ExchangeError(ExchangeError::Schedule{std::string_view("plan offset entry")}));
}

}  // namespace
}  // namespace vek::exchange
