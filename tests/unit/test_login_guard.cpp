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

// One step of a scenario: move the clock, then either fail `times` logins
// from `addr` (the last failure must start a block of `block` seconds, the
// others none) or ask whether `addr` may try.
struct Step {
  int advance;
  enum { Fail, Try } what;
  std::string addr;
  int times = 1;
  long long block = 0;   // Fail: the block the last failure starts
  bool mayTry = true;    // Try: the answer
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

Step Fail(int advance, std::string addr, int times, long long block = 0) {
  return Step{advance, Step::Fail, std::move(addr), times, block};
}
Step Try(int advance, std::string addr, bool mayTry) {
  return Step{advance, Step::Try, std::move(addr), 1, 0, mayTry};
}

TEST(LoginGuard, Scenarios) {
  const auto defaults = LoginGuardSettings{};
  const std::vector<Scenario> scenarios = {
      {"the tenth failure within a minute blocks for a minute", defaults,
       {Fail(0, "192.0.2.1", 9), Try(0, "192.0.2.1", true), Fail(1, "192.0.2.1", 1, 60),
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
      {"failures while blocked (checks begun before) start nothing", Settings(3, 60, 60, 600),
       {Fail(0, "192.0.2.1", 3, 60), Fail(1, "192.0.2.1", 5), Try(59, "192.0.2.1", true),
        Fail(0, "192.0.2.1", 2), Try(0, "192.0.2.1", true)}},
      {"limit 0 turns the brake off", Settings(0, 60, 60, 3600),
       {Fail(0, "192.0.2.1", 1000), Try(0, "192.0.2.1", true)}},
      {"one IPv6 /64 is one client", Settings(4, 60, 60, 3600),
       {Fail(0, "2001:db8:0:7::1", 2), Fail(0, "2001:db8:0:7:ffff::2", 2, 60), Try(0, "2001:db8:0:7::99", false),
        Try(0, "2001:db8:0:8::1", true)}},
      {"an IPv4-mapped address is its IPv4 address", Settings(2, 60, 60, 3600),
       {Fail(0, "::ffff:192.0.2.1", 1), Fail(0, "192.0.2.1", 1, 60), Try(0, "::ffff:192.0.2.1", false)}},
      {"the least recently seen address is forgotten when the table is full", Settings(2, 60, 60, 3600, 3),
       {Fail(0, "192.0.2.1", 2, 60), Fail(0, "192.0.2.2", 1), Fail(0, "192.0.2.3", 1), Try(0, "192.0.2.1", false),
        Fail(0, "192.0.2.4", 1), Try(0, "192.0.2.1", false), Fail(0, "192.0.2.5", 1), Fail(0, "192.0.2.6", 1),
        Fail(0, "192.0.2.7", 1), Try(0, "192.0.2.1", true)}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(24);
    LoginGuard guard(sc.settings, [&] { return now; });
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& step = sc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + " " + step.addr);
      now += seconds(step.advance);
      const auto addr = asio::ip::make_address(step.addr);
      if (step.what == Step::Try) {
        EXPECT_EQ(guard.MayTry(addr), step.mayTry);
        continue;
      }
      for (int n = 1; n <= step.times; ++n) {
        const seconds block = guard.Failed(addr);
        EXPECT_EQ(block.count(), n == step.times ? step.block : 0) << "failure " << n;
      }
    }
    EXPECT_LE(guard.Tracked(), sc.settings.MaxAddresses);
  }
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
