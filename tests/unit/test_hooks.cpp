// Name lookups: off the I/O thread on a bounded pool, with a deadline, and
// IP literals resolved in place.
#include <algorithm>
#include <atomic>
#include <exception>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

using namespace std::chrono_literals;
using LookupResult = std::tuple<NetAddr, Error>;

// Replaces the Resolve hook for one test.
class HookResolve {
 public:
  explicit HookResolve(ResolveFunc f) : saved_(Resolve) { Resolve = std::move(f); }
  ~HookResolve() { Resolve = saved_; }

 private:
  ResolveFunc saved_;
};

// Lookups that block until the test opens the gate (or, so that no test can
// hang, until a deadline passes). Records which lookups have entered.
class Gate {
 public:
  // Blocks the calling lookup; true when the gate was opened in time.
  bool Enter(const std::string& name) {
    std::unique_lock lock(mu_);
    entered_.push_back(name);
    cv_.notify_all();
    return cv_.wait_for(lock, test::kIoLimit, [&] { return open_; });
  }

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  // Waits until `n` lookups have entered; gives the number that had.
  std::size_t WaitEntered(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, test::kIoLimit, [&] { return entered_.size() >= n; });
    return entered_.size();
  }

  std::vector<std::string> Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> entered_;
};

// The address a quick lookup gives: 127.0.0.N for the name "quick-N".
NetAddr QuickAddr(int n) {
  NetAddr na;
  na.TCP = true;
  na.IPs.push_back(asio::ip::make_address_v4("127.0.0." + std::to_string(n)));
  na.Port = 80;
  return na;
}

// A hook for names "held-*" (blocked at the gate), "quick-N" (answered at
// once) and IP literals (the default resolver). Records the thread of each
// call.
class TestResolver {
 public:
  std::tuple<NetAddr, Error> operator()(std::string_view network, std::string_view addr) {
    std::string host, port;
    if (Error err = SplitHostPort(addr, host, port)) return {NetAddr{}, err};
    {
      std::lock_guard lock(mu_);
      threads_[host] = std::this_thread::get_id();
    }
    if (host.rfind("held-", 0) == 0) {
      if (!gate.Enter(host)) return {NetAddr{}, Error::Text("gate never opened")};
      return {QuickAddr(1), Error{}};
    }
    if (host.rfind("quick-", 0) == 0) return {QuickAddr(std::stoi(host.substr(6))), Error{}};
    return DefaultResolve(network, addr);
  }

  std::optional<std::thread::id> ThreadOf(const std::string& host) {
    std::lock_guard lock(mu_);
    auto it = threads_.find(host);
    if (it == threads_.end()) return std::nullopt;
    return it->second;
  }

  Gate gate;

 private:
  std::mutex mu_;
  std::map<std::string, std::thread::id> threads_;
};

// Opens a gate when the test ends, however it ends, so that no lookup is
// left waiting for its deadline.
struct OpenAtExit {
  Gate& gate;
  ~OpenAtExit() { gate.Open(); }
};

// An io_context run by one thread of its own: the I/O thread of the tests.
class IOThread {
 public:
  IOThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IOThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// What finished, in order, with the lookup results and the thread each
// coroutine resumed on.
class Outcomes {
 public:
  void Done(const std::string& what, std::optional<LookupResult> result = std::nullopt) {
    std::lock_guard lock(mu_);
    order_.push_back(what);
    if (result) results_[what] = std::move(*result);
    threads_[what] = std::this_thread::get_id();
    cv_.notify_all();
  }

  bool WaitFor(const std::set<std::string>& whats) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, test::kIoLimit, [&] {
      std::size_t seen = 0;
      for (const auto& w : order_) seen += whats.count(w);
      return seen == whats.size();
    });
  }

  bool Has(const std::string& what) {
    std::lock_guard lock(mu_);
    return results_.count(what) || std::find(order_.begin(), order_.end(), what) != order_.end();
  }

  LookupResult Result(const std::string& what) {
    std::lock_guard lock(mu_);
    return results_.at(what);
  }

  std::thread::id ThreadOf(const std::string& what) {
    std::lock_guard lock(mu_);
    return threads_.at(what);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> order_;
  std::map<std::string, LookupResult> results_;
  std::map<std::string, std::thread::id> threads_;
};

void SpawnResolve(asio::io_context& io, Outcomes& out, std::string name, std::string addr,
                  std::chrono::milliseconds timeout = kLookupTimeout) {
  asio::co_spawn(
      io,
      [&out, name = std::move(name), addr = std::move(addr), timeout]() -> asio::awaitable<void> {
        auto result = co_await ResolveOffThread("tcp", addr, timeout);
        out.Done(name, std::move(result));
      },
      asio::detached);
}

void SpawnRun(asio::io_context& io, LookupPool& pool, Outcomes& out, std::string name,
              LookupPool::Lookup lookup, std::chrono::milliseconds timeout = kLookupTimeout) {
  asio::co_spawn(
      io,
      [&pool, &out, name = std::move(name), lookup = std::move(lookup), timeout]() -> asio::awaitable<void> {
        auto result = co_await pool.Run(lookup, name, timeout);
        out.Done(name, std::move(result));
      },
      asio::detached);
}

// Bytes going back and forth over a loopback connection on the I/O thread,
// as a relay of another client would.
void SpawnRelay(asio::io_context& io, Outcomes& out, int rounds) {
  asio::co_spawn(
      io,
      [&out, rounds]() -> asio::awaitable<void> {
        auto [peer, local] = co_await test::ConnectLoopback();
        char msg[4] = {'p', 'i', 'n', 'g'}, got[4];
        for (int i = 0; i < rounds; ++i) {
          co_await asio::async_write(peer, asio::buffer(msg), asio::use_awaitable);
          co_await asio::async_read(local, asio::buffer(got), asio::use_awaitable);
          co_await asio::async_write(local, asio::buffer(got), asio::use_awaitable);
          co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
        }
        out.Done("relay");
      },
      [&out](std::exception_ptr e) {
        if (e) out.Done("relay failed");
      });
}

bool WaitPoolIdle(LookupPool& pool) {
  for (int i = 0; i < 500 && pool.InFlight() != 0; ++i) std::this_thread::sleep_for(10ms);
  return pool.InFlight() == 0;
}

// While lookups are held, all of them at once, the I/O thread goes on
// relaying and other lookups complete; the held ones complete once released,
// each caller back on the I/O thread.
TEST(ResolveOffThread, HeldLookupsStallNobodyElse) {
  TestResolver resolver;
  HookResolve hook(std::ref(resolver));
  Outcomes out;
  IOThread io;
  OpenAtExit openAtExit{resolver.gate};

  constexpr std::size_t kHeld = kLookupThreads - 1;  // leaves a thread for the quick ones
  std::set<std::string> held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    const std::string name = "held-" + std::to_string(i);
    held.insert(name);
    SpawnResolve(io.io(), out, name, name + ":80");
  }
  ASSERT_EQ(resolver.gate.WaitEntered(kHeld), kHeld) << "the held lookups did not all start at once";

  SpawnRelay(io.io(), out, 20);
  std::set<std::string> others = {"relay"};
  for (int i = 2; i <= 5; ++i) {
    const std::string name = "quick-" + std::to_string(i);
    others.insert(name);
    SpawnResolve(io.io(), out, name, name + ":80");
  }
  const bool othersDone = out.WaitFor(others);
  // Checked before the gate opens: nothing held may have finished yet.
  for (const auto& name : held) EXPECT_FALSE(out.Has(name)) << name << " finished while held";
  resolver.gate.Open();
  ASSERT_TRUE(othersDone) << "the relay or a quick lookup waited for the held lookups";

  ASSERT_TRUE(out.WaitFor(held));
  for (int i = 2; i <= 5; ++i) {
    const std::string name = "quick-" + std::to_string(i);
    auto [na, err] = out.Result(name);
    EXPECT_FALSE(err) << name;
    EXPECT_EQ(na.IPs, QuickAddr(i).IPs) << name;
  }
  for (const auto& name : held) {
    auto [na, err] = out.Result(name);
    EXPECT_FALSE(err) << name;
    EXPECT_NE(resolver.ThreadOf(name), io.id()) << name << " was looked up on the I/O thread";
    EXPECT_EQ(out.ThreadOf(name), io.id()) << name << " resumed off the I/O thread";
  }
}

// IP literals (and no host) resolve in place on the caller's thread; names
// and service-name ports go to the pool.
TEST(ResolveOffThread, OnlyIPLiteralsResolveInPlace) {
  TestResolver resolver;
  HookResolve hook(std::ref(resolver));
  Outcomes out;
  IOThread io;
  struct Case {
    const char* addr;
    const char* host;
    bool inPlace;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", true},
      {"[::1]:443", "::1", true},
      {":1080", "", true},
      {"quick-7:80", "quick-7", false},
      {"127.0.0.2:http", "127.0.0.2", false},
  };
  for (const auto& c : cases) SpawnResolve(io.io(), out, c.addr, c.addr);
  std::set<std::string> all;
  for (const auto& c : cases) all.insert(c.addr);
  ASSERT_TRUE(out.WaitFor(all));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto thread = resolver.ThreadOf(c.host);
    ASSERT_TRUE(thread);
    EXPECT_EQ(*thread == io.id(), c.inPlace);
    EXPECT_EQ(out.ThreadOf(c.addr), io.id());
  }
}

// Past its deadline a held lookup fails with a clear failure; the caller
// goes on while the lookup still blocks, and the late result is dropped.
TEST(ResolveOffThread, DeadlineFailsTheCallerAndDropsTheLateResult) {
  TestResolver resolver;
  HookResolve hook(std::ref(resolver));
  Outcomes out;
  IOThread io;
  OpenAtExit openAtExit{resolver.gate};
  SpawnResolve(io.io(), out, "held-late", "held-late:80", 50ms);
  ASSERT_TRUE(out.WaitFor({"held-late"}));
  EXPECT_EQ(resolver.gate.Entered(), std::vector<std::string>{"held-late"}) << "the lookup is still held";
  auto [na, err] = out.Result("held-late");
  EXPECT_EQ(err.message(), "lookup held-late: timed out");
  EXPECT_TRUE(na.IPs.empty());
  EXPECT_EQ(out.ThreadOf("held-late"), io.id());

  resolver.gate.Open();
  EXPECT_TRUE(WaitPoolIdle(DefaultLookupPool()));
  // The I/O thread still serves after the late result was dropped.
  SpawnResolve(io.io(), out, "after", "quick-3:80");
  ASSERT_TRUE(out.WaitFor({"after"}));
  EXPECT_FALSE(std::get<1>(out.Result("after")));
}

// With every thread busy and the queue full, a lookup fails at once; the
// ones admitted still complete. A queued lookup whose caller gave up is
// never run.
TEST(LookupPool, BoundedQueue) {
  Gate gate;
  std::atomic<int> ran{0};
  auto held = [&] {
    ++ran;
    return gate.Enter("held") ? LookupResult{QuickAddr(1), Error{}} : LookupResult{NetAddr{}, Error::Text("gate never opened")};
  };
  auto quick = [&] {
    ++ran;
    return LookupResult{QuickAddr(2), Error{}};
  };
  Outcomes out;
  IOThread io;
  {
    LookupPool pool(1, 1);
    OpenAtExit openAtExit{gate};
    SpawnRun(io.io(), pool, out, "running", held);
    ASSERT_EQ(gate.WaitEntered(1), 1u);
    SpawnRun(io.io(), pool, out, "queued", quick);
    for (int i = 0; i < 500 && pool.InFlight() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pool.InFlight(), 2u);
    SpawnRun(io.io(), pool, out, "refused", quick);
    ASSERT_TRUE(out.WaitFor({"refused"}));
    EXPECT_EQ(std::get<1>(out.Result("refused")).message(), "lookup refused: too many lookups in progress");
    EXPECT_FALSE(out.Has("running"));
    EXPECT_FALSE(out.Has("queued"));

    gate.Open();
    ASSERT_TRUE(out.WaitFor({"running", "queued"}));
    EXPECT_EQ(std::get<0>(out.Result("running")).IPs, QuickAddr(1).IPs);
    EXPECT_EQ(std::get<0>(out.Result("queued")).IPs, QuickAddr(2).IPs);
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(WaitPoolIdle(pool));
  }
  {
    Gate gate2;
    ran = 0;
    LookupPool pool(1, 1);
    OpenAtExit openAtExit{gate2};
    SpawnRun(io.io(), pool, out, "running2", [&] {
      ++ran;
      gate2.Enter("held");
      return LookupResult{QuickAddr(1), Error{}};
    });
    ASSERT_EQ(gate2.WaitEntered(1), 1u);
    SpawnRun(io.io(), pool, out, "gave-up", quick, 20ms);
    ASSERT_TRUE(out.WaitFor({"gave-up"}));
    EXPECT_EQ(std::get<1>(out.Result("gave-up")).message(), "lookup gave-up: timed out");
    gate2.Open();
    ASSERT_TRUE(out.WaitFor({"running2"}));
    EXPECT_TRUE(WaitPoolIdle(pool));
    EXPECT_EQ(ran.load(), 1) << "the abandoned lookup ran anyway";
  }
}

// A context destroyed while its lookup blocks: the result that comes later
// is dropped without touching the context (sanitizer builds catch a use
// after free here).
TEST(LookupPool, ContextGoneBeforeTheResult) {
  Gate gate;
  LookupPool pool(1, 0);
  OpenAtExit openAtExit{gate};
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await pool.Run([&] {
            gate.Enter("held");
            return LookupResult{QuickAddr(1), Error{}};
          }, "held", kLookupTimeout);
          ADD_FAILURE() << "resumed although its context was stopped";
        },
        asio::detached);
    std::thread stopper([&] {
      gate.WaitEntered(1);
      io.stop();
    });
    io.run_for(test::kIoLimit);
    stopper.join();
    ASSERT_EQ(gate.Entered().size(), 1u);
  }
  gate.Open();
  EXPECT_TRUE(WaitPoolIdle(pool));
}

// A name with a control character is refused before any lookup: a NUL
// must not cut the name short (127.0.0.1\0x is not 127.0.0.1).
TEST(DefaultResolve, RefusesNamesWithControlCharacters) {
  struct Case {
    std::string addr;
    const char* failure;
  };
  const Case cases[] = {
      {std::string("127.0.0.1\0x:80", 14), R"(host name "127.0.0.1\x00x": holds a control character)"},
      {std::string("localhost\0.evil.example:80", 26),
       R"(host name "localhost\x00.evil.example": holds a control character)"},
      {"x\nFORGED:80", R"(host name "x\nFORGED": holds a control character)"},
      {"[\x7f]:80", R"(host name "\x7f": holds a control character)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    for (const char* network : {"tcp", "udp"}) {
      auto [na, err] = DefaultResolve(network, c.addr);
      EXPECT_EQ(err.message(), c.failure);
      EXPECT_TRUE(na.IPs.empty());
    }
  }
  auto [na, err] = DefaultResolve("tcp", "127.0.0.1:80");
  EXPECT_FALSE(err);
  EXPECT_EQ(na.IPs, std::vector<asio::ip::address>{asio::ip::make_address_v4("127.0.0.1")});
}

}  // namespace
}  // namespace socks5
