// What the mailbox service counts per client: by network, bounded, and
// forgotten once it says nothing any more.

#include "clients.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::tools {
namespace {

using Clock = ClientLimits::Clock;
using std::chrono::seconds;

TEST(ClientKey, IPv6ClientsAreCountedByTheirNetwork) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"192.0.2.1", "192.0.2.1"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.address), c.key) << c.address;
}

TEST(ClientLimits, AddressesOfOneNetworkShareTheirLimits) {
  ClientLimits limits(0.001, 2, 1);
  const auto now = Clock::now();
  EXPECT_FALSE(limits.Request(ClientKey("2001:db8::1"), now));
  EXPECT_FALSE(limits.Request(ClientKey("2001:db8::2"), now));
  EXPECT_TRUE(limits.Request(ClientKey("2001:db8::3"), now));
  EXPECT_FALSE(limits.Request(ClientKey("2001:db8:0:1::1"), now));
  EXPECT_FALSE(limits.NewBox(ClientKey("2001:db8::4"), now));
  EXPECT_EQ(limits.NewBox(ClientKey("2001:db8::5"), now + seconds(600)), 3000);
}

TEST(ClientLimits, WhatSaysNothingIsForgottenAndTheRestIsBounded) {
  ClientLimits limits(10, 20, 5, 5000);
  const auto start = Clock::now();
  // Many clients, each a request and a new mailbox.
  for (int i = 0; i < 4000; ++i) {
    const std::string key = "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_FALSE(limits.Request(key, start));
    ASSERT_FALSE(limits.NewBox(key, start));
  }
  EXPECT_EQ(limits.Tracked(), 4000u);
  // An hour on, their buckets are full and their mailboxes an hour old:
  // the next clients find room without the old ones.
  const auto later = start + std::chrono::hours(1);
  for (int i = 0; i < 1100; ++i) {
    const std::string key = "203.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_FALSE(limits.Request(key, later));
  }
  EXPECT_LT(limits.Tracked(), 4000u);

  // Beyond the bound, further clients share one entry: nothing grows, and
  // together they get one client's limits.
  ClientLimits small(0.001, 3, 1, 100);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(small.Request("10.0.0." + std::to_string(i), start));
  int refused = 0;
  for (int i = 0; i < 1000; ++i) refused += small.Request("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), start).has_value();
  EXPECT_EQ(refused, 997);
  EXPECT_LE(small.Tracked(), 101u);
}

}  // namespace
}  // namespace orvanta::tools
