// The password check pool's queues: networks take turns, known clients go
// first, a network's share and a full lane's room.
#include "accounts/password_check_pool.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/known_logins.hpp"

namespace socks5 {
namespace {

using namespace std::chrono_literals;

// A pool of one thread held by a first job until Release, so that what is
// submitted meanwhile queues; records the order the jobs ran in.
struct HeldPool {
  explicit HeldPool(std::size_t maxQueued, std::size_t perNetwork) : pool(1, maxQueued, perNetwork) {
    EXPECT_TRUE(pool.Submit(
        [this](bool) {
          holding.set_value();
          release.get_future().wait_for(10s);
        },
        "holder"));
    // Running, no longer queued.
    EXPECT_EQ(holding.get_future().wait_for(10s), std::future_status::ready);
  }
  ~HeldPool() { Release(); }
  void Release() {
    std::call_once(released, [this] { release.set_value(); });
  }
  bool Submit(const std::string& name, const std::string& network, bool known = false) {
    return pool.Submit(
        [this, name](bool skipped) {
          std::lock_guard lock(mu);
          (skipped ? skippedJobs : ran).push_back(name);
          if (ran.size() + skippedJobs.size() == expected) done.set_value();
        },
        network, known);
  }
  // Releases the pool and waits (bounded) until `n` jobs ran or were skipped.
  void Finish(std::size_t n) {
    {
      std::lock_guard lock(mu);
      expected = n;
      if (ran.size() + skippedJobs.size() == n) done.set_value();
    }
    Release();
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  }

  std::promise<void> holding, release, done;
  std::once_flag released;
  std::mutex mu;
  std::size_t expected = static_cast<std::size_t>(-1);
  std::vector<std::string> ran, skippedJobs;
  PasswordCheckPool pool;  // last: joined before the members its jobs use go
};

TEST(PasswordCheckPool, NetworksTakeTurnsAndKnownClientsGoFirst) {
  HeldPool p(64, 8);
  for (const char* job : {"a1", "a2", "a3"}) ASSERT_TRUE(p.Submit(job, "A"));
  ASSERT_TRUE(p.Submit("b1", "B"));
  ASSERT_TRUE(p.Submit("k1", "A", true));
  ASSERT_TRUE(p.Submit("c1", "C"));
  p.Finish(6);
  EXPECT_EQ(p.ran, (std::vector<std::string>{"k1", "a1", "b1", "c1", "a2", "a3"}));
  EXPECT_TRUE(p.skippedJobs.empty());
}

TEST(PasswordCheckPool, ANetworkHasItsShareAndAFullLaneTakesFromTheLargest) {
  // Three may wait in a lane, two per network.
  HeldPool p(3, 2);
  EXPECT_TRUE(p.Submit("a1", "A"));
  EXPECT_TRUE(p.Submit("a2", "A"));
  EXPECT_FALSE(p.Submit("a3", "A")) << "beyond the network's share";
  EXPECT_TRUE(p.Submit("b1", "B"));
  // Full: A holds the most and gives up its newest to a network with none.
  EXPECT_TRUE(p.Submit("c1", "C"));
  // Full, and no network holds more than one more than D's none: refused.
  EXPECT_FALSE(p.Submit("d1", "D"));
  EXPECT_FALSE(p.Submit("b2", "B"));
  // The known lane has room of its own.
  EXPECT_TRUE(p.Submit("k1", "D", true));
  EXPECT_TRUE(p.Submit("k2", "D", true));
  EXPECT_FALSE(p.Submit("k3", "D", true)) << "beyond the network's share of the known lane";
  p.Finish(6);
  EXPECT_EQ(p.ran, (std::vector<std::string>{"k1", "k2", "a1", "b1", "c1"}));
  EXPECT_EQ(p.skippedJobs, (std::vector<std::string>{"a2"}));
}

TEST(PasswordCheckPool, SkippingTheQueueAnswersEveryWaitingJobAndGoesOn) {
  HeldPool p(64, 8);
  ASSERT_TRUE(p.Submit("a1", "A"));
  ASSERT_TRUE(p.Submit("b1", "B"));
  ASSERT_TRUE(p.Submit("k1", "A", true));
  p.pool.SkipQueued();
  {
    std::lock_guard lock(p.mu);
    EXPECT_EQ(p.skippedJobs, (std::vector<std::string>{"k1", "a1", "b1"}));
  }
  ASSERT_TRUE(p.Submit("a2", "A"));
  p.Finish(4);
  EXPECT_EQ(p.ran, (std::vector<std::string>{"a2"}));
}

TEST(KnownLogins, RemembersPairsUpToItsCapacityLeastRecentlySeenFirstOut) {
  KnownLogins known(2);
  known.Add("alice", "10.0.0.0/24");
  known.Add("bob", "10.0.0.0/24");
  EXPECT_TRUE(known.Contains("alice", "10.0.0.0/24"));
  EXPECT_FALSE(known.Contains("alice", "10.0.1.0/24")) << "another network";
  EXPECT_FALSE(known.Contains("carol", "10.0.0.0/24"));
  known.Add("alice", "10.0.0.0/24");  // seen again: bob is now the oldest
  known.Add("carol", "10.0.0.0/24");
  EXPECT_TRUE(known.Contains("alice", "10.0.0.0/24"));
  EXPECT_FALSE(known.Contains("bob", "10.0.0.0/24"));
  EXPECT_TRUE(known.Contains("carol", "10.0.0.0/24"));
}

}  // namespace
}  // namespace socks5
