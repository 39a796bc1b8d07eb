// The guessing brake over a clock the test moves: when an address is
// blocked, for how long, and what it never touches.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "socks5/login_guard.hpp"

namespace socks5 {
namespace {

using std::chrono::seconds;

// One step of a scenario: move the clock, then
//  - Fail: begin and fail `times` logins from `addr` (each must be let
//    start; the last failure must start a block of `block` seconds, shown
//    as `shown` when given, the others none);
//  - Start: begin `times` checks at once, of which `allowed` must be let
//    start;
//  - EndFail / EndPass: end `times` of the checks begun, failed (the last
//    one starting a block of `block` seconds) or passed;
//  - Try: ask whether `addr` may try.
struct Step {
  int advance;
  enum { Fail, Start, EndFail, EndPass, Try } what;
  std::string addr;
  int times = 1;
  long long block = 0;   // Fail, EndFail: the block the last failure starts
  bool mayTry = true;    // Try: the answer
  int allowed = 0;       // Start: the checks let start
  std::string shown;     // Fail, EndFail: what the block covers, when given
};

struct Scenario {
  const char* name;
  LoginGuardSettings settings;
  std::vector<Step> steps;
};

LoginGuardSettings Settings(std::size_t limit, int window, int block, int maxBlock, std::size_t maxAddresses = 100) {
  LoginGuardSettings s;
  s.FailLimit = limit;
  s.Window = seconds(window);
  s.Block = seconds(block);
  s.MaxBlock = seconds(maxBlock);
  s.MaxAddresses = maxAddresses;
  return s;
}

Step Fail(int advance, std::string addr, int times, long long block = 0, std::string shown = "") {
  return Step{advance, Step::Fail, std::move(addr), times, block, true, 0, std::move(shown)};
}
Step Start(int advance, std::string addr, int times, int allowed) {
  return Step{advance, Step::Start, std::move(addr), times, 0, true, allowed, {}};
}
Step EndFail(int advance, std::string addr, int times, long long block = 0) {
  return Step{advance, Step::EndFail, std::move(addr), times, block, true, 0, {}};
}
Step EndPass(int advance, std::string addr, int times) { return Step{advance, Step::EndPass, std::move(addr), times, 0, true, 0, {}}; }
Step Try(int advance, std::string addr, bool mayTry) {
  return Step{advance, Step::Try, std::move(addr), 1, 0, mayTry, 0, {}};
}

void Play(const Scenario& sc) {
  SCOPED_TRACE(sc.name);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(24);
  LoginGuard guard(sc.settings, [&] { return now; });
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& step = sc.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + " " + step.addr);
    now += seconds(step.advance);
    const auto addr = asio::ip::make_address(step.addr);
    switch (step.what) {
      case Step::Try:
        EXPECT_EQ(guard.MayTry(addr), step.mayTry);
        break;
      case Step::Start: {
        int allowed = 0;
        for (int n = 0; n < step.times; ++n) allowed += guard.Begin(addr) ? 1 : 0;
        EXPECT_EQ(allowed, step.allowed);
        break;
      }
      case Step::EndPass:
        for (int n = 0; n < step.times; ++n) guard.Passed(addr);
        break;
      case Step::Fail:
      case Step::EndFail:
        for (int n = 1; n <= step.times; ++n) {
          if (step.what == Step::Fail) {
            ASSERT_TRUE(guard.Begin(addr)) << "failure " << n;
          }
          std::string shown;
          const seconds block = guard.Failed(addr, &shown);
          EXPECT_EQ(block.count(), n == step.times ? step.block : 0) << "failure " << n;
          if (block.count() > 0 && !step.shown.empty()) {
            EXPECT_EQ(shown, step.shown);
          }
        }
        break;
    }
  }
  // Networks counted beyond a full table take at most as many entries again.
  EXPECT_LE(guard.Tracked(), 2 * sc.settings.MaxAddresses);
}

TEST(LoginGuard, Scenarios) {
  const auto defaults = LoginGuardSettings{};
  const std::vector<Scenario> scenarios = {
      {"the tenth failure within a minute blocks for a minute", defaults,
       {Fail(0, "192.0.2.1", 9), Try(0, "192.0.2.1", true), Fail(1, "192.0.2.1", 1, 60, "192.0.2.1"),
        Try(0, "192.0.2.1", false), Try(59, "192.0.2.1", false), Try(1, "192.0.2.1", true)}},
      {"other addresses are not blocked with it", defaults,
       {Fail(0, "192.0.2.1", 10, 60), Try(0, "192.0.2.2", true), Try(0, "2001:db8::1", true),
        Fail(0, "192.0.2.2", 9), Try(0, "192.0.2.2", true)}},
      {"failures spread wider than the window never block", defaults,
       {Fail(0, "192.0.2.1", 9), Fail(60, "192.0.2.1", 9), Fail(60, "192.0.2.1", 9), Try(0, "192.0.2.1", true)}},
      {"each further block doubles, up to the longest", Settings(3, 60, 60, 200),
       {Fail(0, "192.0.2.1", 3, 60), Try(60, "192.0.2.1", true), Fail(0, "192.0.2.1", 3, 120),
        Try(119, "192.0.2.1", false), Try(1, "192.0.2.1", true), Fail(0, "192.0.2.1", 3, 200),
        Try(200, "192.0.2.1", true), Fail(0, "192.0.2.1", 3, 200)}},
      {"quiet for the longest block, an address starts again from the first", Settings(3, 60, 60, 600),
       {Fail(0, "192.0.2.1", 3, 60), Try(60, "192.0.2.1", true), Fail(0, "192.0.2.1", 3, 120),
        Fail(600 + 120, "192.0.2.1", 3, 60)}},
      {"no check starts while blocked", Settings(3, 60, 60, 600),
       {Fail(0, "192.0.2.1", 3, 60), Start(1, "192.0.2.1", 5, 0), Try(59, "192.0.2.1", true),
        Fail(0, "192.0.2.1", 2), Try(0, "192.0.2.1", true)}},
      {"limit 0 turns the brake off", Settings(0, 60, 60, 3600),
       {Fail(0, "192.0.2.1", 1000), Try(0, "192.0.2.1", true)}},
      {"one IPv6 /64 is one client", Settings(4, 60, 60, 3600),
       {Fail(0, "2001:db8:0:7::1", 2), Fail(0, "2001:db8:0:7:ffff::2", 2, 60, "2001:db8:0:7::/64"),
        Try(0, "2001:db8:0:7::99", false), Try(0, "2001:db8:0:8::1", true)}},
      {"an IPv4-mapped address is its IPv4 address", Settings(2, 60, 60, 3600),
       {Fail(0, "::ffff:192.0.2.1", 1), Fail(0, "192.0.2.1", 1, 60), Try(0, "::ffff:192.0.2.1", false)}},

      // Tries count from the start of their check.
      {"of many tries sent at once only the limit is checked", defaults,
       {Start(0, "192.0.2.1", 200, 10), Try(0, "192.0.2.2", true), Start(0, "192.0.2.2", 1, 1),
        EndFail(0, "192.0.2.1", 10, 60), Start(0, "192.0.2.1", 1, 0)}},
      {"failures so far leave room for as many checks as failures left", defaults,
       {Fail(0, "192.0.2.1", 7), Start(0, "192.0.2.1", 5, 3), EndFail(0, "192.0.2.1", 3, 60),
        Try(0, "192.0.2.1", false)}},
      {"a try that passes gives its count back", Settings(3, 60, 60, 3600),
       {Start(0, "192.0.2.1", 3, 3), Start(0, "192.0.2.1", 1, 0), EndPass(0, "192.0.2.1", 1),
        Start(0, "192.0.2.1", 1, 1), EndPass(0, "192.0.2.1", 3), Fail(0, "192.0.2.1", 2),
        Try(0, "192.0.2.1", true), Fail(0, "192.0.2.1", 1, 60)}},
      {"running checks of one IPv6 /64 count together", Settings(2, 60, 60, 3600),
       {Start(0, "2001:db8:0:7::1", 1, 1), Start(0, "2001:db8:0:7::2", 2, 1), Start(0, "2001:db8:0:8::1", 1, 1)}},

      // What a full table forgets, and what it never does.
      {"the least recently seen address that is not blocked is forgotten when the table is full",
       Settings(2, 60, 60, 3600, 3),
       {Fail(0, "192.0.2.1", 2, 60), Fail(0, "192.0.2.2", 1), Fail(0, "192.0.2.3", 1), Try(0, "192.0.2.1", false),
        Fail(0, "192.0.2.4", 1), Try(0, "192.0.2.1", false), Fail(0, "192.0.2.5", 1), Fail(0, "192.0.2.6", 1),
        Fail(0, "192.0.2.7", 1), Try(0, "192.0.2.1", false), Fail(0, "192.0.2.2", 1), Try(59, "192.0.2.1", false),
        Try(1, "192.0.2.1", true)}},
      {"an address being checked is not forgotten", Settings(2, 60, 60, 3600, 2),
       {Fail(0, "192.0.2.1", 1), Start(0, "192.0.2.1", 1, 1), Fail(0, "192.0.2.2", 1), Fail(0, "192.0.2.3", 1),
        Fail(0, "192.0.2.4", 1), EndFail(0, "192.0.2.1", 1, 60)}},
      {"a table full of blocks counts a newcomer with its /24, then its /16", Settings(1, 60, 60, 3600, 2),
       {Fail(0, "192.0.2.1", 1, 60), Fail(0, "198.51.100.1", 1, 60), Fail(0, "192.0.2.7", 1, 60, "192.0.2.0/24"),
        Try(0, "192.0.2.200", false), Try(0, "192.0.3.1", true), Fail(0, "192.0.3.1", 1, 60, "192.0.0.0/16"),
        Try(0, "192.0.200.1", false), Try(0, "203.0.113.1", true),
        // No room is left for a further network: it is refused until a
        // block ends, rather than forgetting one.
        Start(0, "203.0.113.1", 1, 0), Try(0, "192.0.2.1", false), Try(60, "192.0.2.1", true),
        Fail(0, "203.0.113.1", 1, 60, "203.0.113.1"), Try(0, "192.0.2.1", true)}},
      {"IPv6 networks widen to /48, then /32", Settings(1, 60, 60, 3600, 2),
       {Fail(0, "2001:db8:0:1::1", 1, 60, "2001:db8:0:1::/64"), Try(0, "2001:db8:0:1::2", false),
        Fail(0, "2001:db8:9::1", 1, 60, "2001:db8:9::/64"), Fail(0, "2001:db8:0:2::1", 1, 60, "2001:db8::/48"),
        Try(0, "2001:db8:0:3::1", false), Try(0, "2001:db8:1::1", true),
        Fail(0, "2001:db8:1::1", 1, 60, "2001:db8::/32"), Try(0, "2001:db8:ffff::1", false),
        Try(0, "2001:db9::1", true)}},
  };
  for (const auto& sc : scenarios) Play(sc);
}

// A blocked address stays blocked however many other addresses fail
// meanwhile, and the table stays bounded.
TEST(LoginGuard, BlockOutlivesAFloodOfOtherAddresses) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(24);
  LoginGuardSettings settings;  // limit 10, 65536 addresses
  LoginGuard guard(settings, [&] { return now; });
  const auto blocked = asio::ip::make_address("192.0.2.1");
  for (int n = 0; n < 11; ++n) {
    if (guard.Begin(blocked)) guard.Failed(blocked);
  }
  for (std::uint32_t n = 0; n < 70000; ++n) {
    const asio::ip::address other = asio::ip::address_v4(0x0a000000u + n);  // 10.0.0.0/8
    if (guard.Begin(other)) guard.Failed(other);
  }
  EXPECT_FALSE(guard.MayTry(blocked));
  EXPECT_FALSE(guard.Begin(blocked));
  EXPECT_LE(guard.Tracked(), 2 * settings.MaxAddresses);
}

TEST(LoginGuard, KeysAsLogLinesShowThem) {
  struct KeyCase {
    const char* client;
    const char* shown;
  };
  const std::vector<KeyCase> cases = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    EXPECT_EQ(LoginGuard::KeyText(LoginGuard::KeyOf(asio::ip::make_address(c.client))), c.shown);
  }
}

}  // namespace
}  // namespace socks5
