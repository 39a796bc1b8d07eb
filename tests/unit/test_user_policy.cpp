// A user's section, key by key, and the rate bucket its sessions share.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/rate_limit.hpp"
#include "socks5/user_policy.hpp"

namespace socks5 {
namespace {

using namespace std::chrono_literals;

struct KeyCase {
  const char* key;
  std::vector<std::string> values;
  const char* failure;  // a piece of the failure's text; null: accepted
};

TEST(UserPolicy, SectionKeysTable) {
  const std::vector<KeyCase> cases = {
      {"allow-target", {"10.0.0.0/8:443", "[::1]"}, nullptr},
      {"allow-target", {"10.1.2.3/8"}, "allow-target 10.1.2.3/8"},
      {"deny-target", {"private", "nonsense"}, "deny-target nonsense"},
      {"max-sessions", {"20"}, nullptr},
      {"max-sessions", {"-1"}, "not a whole number"},
      {"max-sessions", {"20x"}, "not a whole number"},
      {"max-sessions", {"1", "2"}, "takes one value"},
      {"outbound", {"127.0.0.2", "::1"}, nullptr},
      {"outbound", {"127.0.0.2", "127.0.0.3"}, "a second IPv4 address"},
      {"outbound", {"example.org"}, "not an IP address"},
      {"outbound", {"0.0.0.0"}, "not an IP address"},
      {"rate", {"10M"}, nullptr},
      {"rate", {"0"}, "must be above 0"},
      {"rate", {"ten"}, "not a number"},
      {"rate", {"10T"}, "not a number"},
      {"rate", {"99999999999G"}, "too large"},
      {"udp", {"false"}, nullptr},
      {"udp", {"no"}, "not true or false"},
      {"udp", {}, "takes one value"},
      {"max_sessions", {"1"}, "no such key"},
      {"password", {"x"}, "no such key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + (c.values.empty() ? std::string() : c.values.front()));
    UserPolicy p;
    const Error err = SetUserPolicyKey(p, c.key, c.values);
    if (!c.failure) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.failure), std::string::npos) << err.message();
    }
  }
}

// A refused list leaves the rules as they were, not half added.
TEST(UserPolicy, ARefusedRuleListAddsNothing) {
  UserPolicy p;
  ASSERT_TRUE(SetUserPolicyKey(p, "deny-target", {"127.0.0.1", "bad"}));
  EXPECT_TRUE(p.Targets.Empty());
}

TEST(UserPolicy, ValuesLandWhereTheyBelong) {
  UserPolicy p;
  ASSERT_FALSE(SetUserPolicyKey(p, "outbound", {"::ffff:127.0.0.2"}));
  ASSERT_TRUE(p.OutboundIPv4);
  EXPECT_EQ(p.OutboundIPv4->to_string(), "127.0.0.2") << "a mapped address is the IPv4 one";
  EXPECT_FALSE(p.OutboundIPv6);
  ASSERT_FALSE(SetUserPolicyKey(p, "rate", {"64K"}));
  EXPECT_EQ(p.Rate, 64u * 1024);
  ASSERT_FALSE(SetUserPolicyKey(p, "deny-target", {"127.0.0.0/8:22"}));
  EXPECT_FALSE(p.Targets.Allowed(asio::ip::make_address("127.0.0.1"), 22));
  EXPECT_TRUE(p.Targets.Allowed(asio::ip::make_address("127.0.0.1"), 80));
}

// A reload keeps the user's running counts, and the buckets while the rate
// is the same, so sessions opened before it still count against the cap
// and the rate.
TEST(UserPolicy, AReloadKeepsWhatTheUserHasRunning) {
  auto limited = std::make_shared<UserPolicy>();
  limited->Rate = 1000;
  const auto first = MakeUserAccount("alice", limited, nullptr);
  ASSERT_TRUE(first->FromClient && first->ToClient);
  EXPECT_NE(first->FromClient, first->ToClient) << "each direction has a bucket of its own";
  const auto same = MakeUserAccount("alice", limited, first.get());
  EXPECT_EQ(same->Load, first->Load);
  EXPECT_EQ(same->FromClient, first->FromClient);
  auto faster = std::make_shared<UserPolicy>();
  faster->Rate = 2000;
  const auto changed = MakeUserAccount("alice", faster, same.get());
  EXPECT_EQ(changed->Load, first->Load);
  EXPECT_NE(changed->FromClient, first->FromClient);
  EXPECT_EQ(changed->FromClient->Rate(), 2000u);
  const auto unlimited = MakeUserAccount("alice", std::make_shared<UserPolicy>(), changed.get());
  EXPECT_FALSE(unlimited->FromClient);
}

using Clock = RateLimiter::Clock;

// Over a long run the bucket lets through no more than its rate and its
// depth, whoever reserves.
TEST(RateLimiter, ReservationsKeepToTheRate) {
  RateLimiter bucket(100'000);
  const Clock::time_point t0{};
  Clock::time_point now = t0 + 1h;
  std::size_t passed = 0;
  while (now < t0 + 1h + 2s) {
    const auto wait = bucket.Reserve(bucket.Slice(), now);
    now += wait;
    passed += bucket.Slice();
  }
  // Two seconds at 100 kB/s, and at most the depth (a tenth of a second)
  // and one slice on top.
  EXPECT_LE(passed, 200'000u + 10'000u + bucket.Slice());
  EXPECT_GE(passed, 200'000u);
}

// Two senders that reserve in turn are served in that order: each waits
// for the other's slice, so they share the rate evenly.
TEST(RateLimiter, SendersSharingABucketTakeTurns) {
  RateLimiter bucket(100'000);
  const Clock::time_point now = Clock::time_point{} + 1h;
  const std::size_t slice = bucket.Slice();
  // Drain the idle bucket's depth first.
  bucket.Reserve(10'000, now);
  const auto a1 = bucket.Reserve(slice, now);
  const auto b1 = bucket.Reserve(slice, now);
  const auto a2 = bucket.Reserve(slice, now);
  EXPECT_LT(a1, b1);
  EXPECT_LT(b1, a2);
  EXPECT_EQ(b1 - a1, a2 - b1) << "each slice costs the same time";
}

TEST(RateLimiter, RefundsAndTryTake) {
  RateLimiter bucket(1000);
  const Clock::time_point now = Clock::time_point{} + 1h;
  // An idle bucket holds a tenth of a second's worth, at least a slice.
  EXPECT_TRUE(bucket.TryTake(bucket.Slice(), now));
  EXPECT_FALSE(bucket.TryTake(1000, now)) << "an empty bucket takes nothing at once";
  // A refused take leaves the bucket as it was: a second later it holds
  // the second's bytes.
  EXPECT_TRUE(bucket.TryTake(1000, now + 1s));
  // Bytes reserved and given back are there again: without the refund
  // the next second's bytes would be half a second late.
  EXPECT_EQ(bucket.Reserve(500, now + 1s), std::chrono::duration_cast<Clock::duration>(500ms));
  bucket.Refund(500);
  EXPECT_TRUE(bucket.TryTake(1000, now + 2s));
}

TEST(ParseRate, Units) {
  EXPECT_EQ(std::get<0>(ParseRate("1500")), 1500u);
  EXPECT_EQ(std::get<0>(ParseRate("2k")), 2048u);
  EXPECT_EQ(std::get<0>(ParseRate("10M")), 10u * 1024 * 1024);
  EXPECT_EQ(std::get<0>(ParseRate("1G")), 1024u * 1024 * 1024);
  EXPECT_TRUE(std::get<1>(ParseRate("")));
  EXPECT_TRUE(std::get<1>(ParseRate("M")));
  EXPECT_TRUE(std::get<1>(ParseRate(" 1M")));
}

}  // namespace
}  // namespace socks5
