// KeyValueStore and the UDP exchange key.
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "socks5/store.hpp"

namespace socks5 {
namespace {

using ExchangeStore = KeyValueStore<ExchangeKey, int, ExchangeKeyHash>;

TEST(KeyValueStore, PutLookupRemove) {
  KeyValueStore<std::string, int> s;
  // An absent key gives a value-initialised int and false, so the flag, not the 0, tells it from a
  // stored zero.
  EXPECT_EQ(s.lookup("a"), (std::pair<int, bool>{0, false}));
  s.put("a", 1);
  s.put("b", 2);
  EXPECT_EQ(s.lookup("a"), (std::pair<int, bool>{1, true}));
  s.put("a", 3);  // replaces
  EXPECT_EQ(s.lookup("a"), (std::pair<int, bool>{3, true}));
  EXPECT_EQ(s.size(), 2u);
  s.remove("a");
  EXPECT_FALSE(s.lookup("a").second);
  EXPECT_EQ(s.lookup("b"), (std::pair<int, bool>{2, true}));
  s.remove("a");  // absent: no effect
  EXPECT_EQ(s.size(), 1u);
}

TEST(KeyValueStore, ExchangeKeysDifferUnlessBothTextsAreEqual) {
  ExchangeStore s;
  s.put({"127.0.0.1:5000", "db1:53"}, 1);
  s.put({"127.0.0.1:5000", "db1:54"}, 2);
  s.put({"127.0.0.1:5001", "db1:53"}, 3);
  // The same characters split differently between the two texts.
  s.put({"127.0.0.1:5000d", "b1:53"}, 4);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.lookup({"127.0.0.1:5000", "db1:53"}).first, 1);
  EXPECT_EQ(s.lookup({"127.0.0.1:5000", "db1:54"}).first, 2);
  EXPECT_EQ(s.lookup({"127.0.0.1:5001", "db1:53"}).first, 3);
  EXPECT_EQ(s.lookup({"127.0.0.1:5000d", "b1:53"}).first, 4);
  EXPECT_FALSE(s.lookup({"db1:53", "127.0.0.1:5000"}).second);  // order matters
}

TEST(KeyValueStore, LookupOrInsert) {
  ExchangeStore s;
  const ExchangeKey k{"c:1", "r:2"};
  int made = 0;
  // The callback counts its own runs, so a second run would show in made even if its 8 were thrown
  // away.
  auto [v1, inserted1] = s.lookupOrInsert(k, [&] { ++made; return 7; });
  EXPECT_EQ(v1, 7);
  EXPECT_TRUE(inserted1);
  auto [v2, inserted2] = s.lookupOrInsert(k, [&] { ++made; return 8; });
  EXPECT_EQ(v2, 7);
  EXPECT_FALSE(inserted2);
  EXPECT_EQ(made, 1);  // not made when present
}

TEST(KeyValueStore, RemoveIfOnlyWhileStillHeld) {
  // The clean-up of an old exchange must not remove its successor.
  KeyValueStore<ExchangeKey, std::shared_ptr<int>, ExchangeKeyHash> s;
  const ExchangeKey k{"c:1", "r:2"};
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(1);  // equal value, different exchange
  s.put(k, first);
  s.put(k, second);
  // shared_ptr equality compares the pointers, not the ints behind them, so first does not match
  // the held second although both point to 1.
  EXPECT_FALSE(s.removeIf(k, first));
  EXPECT_EQ(s.lookup(k).first, second);
  EXPECT_TRUE(s.removeIf(k, second));
  EXPECT_FALSE(s.lookup(k).second);
  EXPECT_FALSE(s.removeIf(k, second));  // absent
}

TEST(KeyValueStore, RemoveWhere) {
  KeyValueStore<std::string, int> s;
  for (int i = 0; i < 10; ++i) s.put("k" + std::to_string(i), i);
  // The even values 0, 2, 4, 6 and 8 match, and the return value is the number of entries removed.
  EXPECT_EQ(s.removeWhere([](const std::string&, int v) { return v % 2 == 0; }), 5u);
  EXPECT_EQ(s.size(), 5u);
  EXPECT_FALSE(s.lookup("k4").second);
  EXPECT_TRUE(s.lookup("k5").second);
}

// Many threads racing to create the same exchange: exactly one creates it,
// the value is made once, and all of them get that one value.
TEST(KeyValueStore, LookupOrInsertIsAtomic) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 200;
  ExchangeStore s;
  std::atomic<int> made{0};
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kKeys));
  // Each thread writes only its own element, which needs no lock with int; vector<bool> packs its
  // flags into shared words, so the same writes would race.
  std::vector<int> inserted(kThreads, 0);
  // The count must equal the number of threads: each one blocks until all have arrived, so that
  // their loops overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the objects captured by
    // reference outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 0; k < kKeys; ++k) {
        // The value names its maker and its key: thread 3 creating key 17 stores 3017.
        auto [v, ins] = s.lookupOrInsert({"client:" + std::to_string(k), "db1:53"},
                                         [&] { ++made; return t * 1000 + k; });
        seen[t][k] = v;
        inserted[t] += ins;
      }
    });
  }
  // Joining makes the threads' plain writes to seen and inserted visible here, so they must not be
  // read earlier.
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), kKeys);
  int total = 0;
  for (int t = 0; t < kThreads; ++t) total += inserted[t];
  EXPECT_EQ(total, kKeys);
  for (int k = 0; k < kKeys; ++k) {
    const int v = s.lookup({"client:" + std::to_string(k), "db1:53"}).first;
    // The remainder gives back the key because kKeys stays below 1000: 3017 % 1000 is 17,
    // whichever thread won.
    EXPECT_EQ(v % 1000, k);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t][k], v) << "thread " << t << " key " << k;
  }
}

}  // namespace
}  // namespace socks5
