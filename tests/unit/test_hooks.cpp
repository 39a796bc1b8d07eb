// Name lookups: off the I/O thread on a bounded pool, with a deadline, and
// IP literals resolved in place.
#include <algorithm>
#include <array>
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
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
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

void SpawnResolveFor(asio::io_context& io, Outcomes& out, std::string name, std::string addr,
                     asio::ip::address client) {
  asio::co_spawn(
      io,
      [&out, name = std::move(name), addr = std::move(addr), client]() -> asio::awaitable<void> {
        auto result = co_await ResolveOffThread("tcp", addr, kLookupTimeout, client);
        out.Done(name, std::move(result));
      },
      asio::detached);
}

// Clients are told apart by network: by default an IPv4 /24 or an IPv6
// /48, with an IPv4-mapped address counted as IPv4; other prefixes mask as
// many bits.
TEST(LookupClientKey, ClientNetworkUnderThePrefix) {
  struct Case {
    const char* addr;
    ClientNetworkPrefix prefix;
    const char* key;
  };
  const Case cases[] = {
      {"10.0.0.1", {}, "10.0.0.0/24"},
      {"10.0.0.255", {}, "10.0.0.0/24"},
      {"10.0.1.1", {}, "10.0.1.0/24"},
      {"::ffff:10.0.0.7", {}, "10.0.0.0/24"},
      {"2001:db8:1:2::1", {}, "2001:db8:1::/48"},
      {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", {}, "2001:db8:1::/48"},
      {"2001:db8:2::1", {}, "2001:db8:2::/48"},
      {"::1", {}, "::/48"},
      {"10.0.0.1", {32, 128}, "10.0.0.1/32"},
      {"10.0.0.1", {0, 0}, "0.0.0.0/0"},
      {"10.1.2.3", {12, 64}, "10.0.0.0/12"},
      {"2001:db8:1:2:3::1", {12, 64}, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3::1", {24, 52}, "2001:db8:1::/52"},
      {"2001:db8:1:f2ff::1", {24, 52}, "2001:db8:1:f000::/52"},
      {"10.0.0.1", {40, 200}, "10.0.0.1/32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(LookupClientKey(asio::ip::make_address(c.addr), c.prefix), c.key);
  }
}

// A replaced (blocking) Resolve hook runs on the pool. One client's held
// lookups take only that client's share of the threads and queue behind it;
// other clients' lookups complete meanwhile, and only the client past its
// queue is refused. Every admitted lookup completes once released.
TEST(ResolveOffThread, OneClientsHeldLookupsDelayNoOtherClient) {
  TestResolver resolver;
  HookResolve hook(std::ref(resolver));
  Outcomes out;
  IOThread io;
  OpenAtExit openAtExit{resolver.gate};
  const auto slow = asio::ip::make_address("10.0.0.1");
  constexpr std::size_t kAdmitted = kLookupsPerClient + kLookupQueuePerClient;
  std::set<std::string> held;
  for (std::size_t i = 0; i < kAdmitted; ++i) {
    const std::string name = "held-" + std::to_string(i);
    held.insert(name);
    SpawnResolveFor(io.io(), out, name, name + ":80", slow);
  }
  ASSERT_EQ(resolver.gate.WaitEntered(kLookupsPerClient), kLookupsPerClient);
  ASSERT_TRUE(test::Eventually([] { return DefaultLookupPool().Waiting() == kLookupQueuePerClient; }))
      << DefaultLookupPool().Waiting();
  EXPECT_EQ(CurrentLookupLoad().waiting, kLookupQueuePerClient);

  SpawnResolveFor(io.io(), out, "over", "held-over:80", slow);
  ASSERT_TRUE(out.WaitFor({"over"}));
  EXPECT_EQ(std::get<1>(out.Result("over")).message(), "lookup held-over: too many lookups in progress");

  struct Other {
    const char* client;
    int quick;
  };
  // Clients of other networks: 10.0.0.2 would be the held client's /24.
  const Other others[] = {{"10.0.1.2", 2}, {"2001:db8::1", 3}, {"::ffff:10.0.2.3", 4}};
  std::set<std::string> otherNames;
  for (const auto& o : others) {
    const std::string name = "quick-" + std::to_string(o.quick);
    otherNames.insert(name);
    SpawnResolveFor(io.io(), out, name, name + ":80", asio::ip::make_address(o.client));
  }
  const bool othersDone = out.WaitFor(otherNames);
  for (const auto& name : held) EXPECT_FALSE(out.Has(name)) << name << " finished while held";
  EXPECT_EQ(resolver.gate.Entered().size(), kLookupsPerClient) << "the client ran past its share";
  resolver.gate.Open();
  ASSERT_TRUE(othersDone) << "another client's lookup waited for the held ones";
  for (const auto& o : others) {
    auto [na, err] = out.Result("quick-" + std::to_string(o.quick));
    EXPECT_FALSE(err) << o.client;
    EXPECT_EQ(na.IPs, QuickAddr(o.quick).IPs) << o.client;
  }
  ASSERT_TRUE(out.WaitFor(held));
  for (const auto& name : held) EXPECT_FALSE(std::get<1>(out.Result(name))) << name;
  EXPECT_TRUE(WaitPoolIdle(DefaultLookupPool()));
}

// A DNS server on loopback for the tests: "fast.test" has the address
// 127.0.0.9 at once; a name starting with "slow" has 127.0.0.8, but its
// answers are held until Release(); any other name does not exist.
class TestDNSServer {
 public:
  TestDNSServer() : sock_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Room for every query of a burst: one lost would only be sent again
    // after the resolver's timeout.
    sock_.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestDNSServer() {
    asio::post(io_, [this] { sock_.close(); });
    thread_.join();
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }

  // Distinct held names.
  std::size_t HeldNames() {
    std::lock_guard lock(mu_);
    return heldNames_.size();
  }

  void Release() {
    asio::post(io_, [this] {
      std::lock_guard lock(mu_);
      released_ = true;
      for (auto& [to, answer] : held_) sock_.send_to(asio::buffer(answer), to);
      held_.clear();
    });
  }

 private:
  void Serve() {
    Receive();
    io_.run_for(60s);  // bounded: a test that forgets the server cannot hang on it
  }

  void Receive() {
    sock_.async_receive_from(asio::buffer(buf_), from_, [this](std::error_code ec, std::size_t n) {
      if (ec) return;
      Answer(n);
      Receive();
    });
  }

  void Answer(std::size_t n) {
    // Header (12 bytes), then one question: labels, type, class.
    if (n < 17) return;
    std::size_t at = 12;
    std::string name;
    while (at < n && buf_[at] != 0) {
      const std::size_t len = buf_[at];
      if (at + 1 + len >= n) return;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&buf_[at + 1]), len);
      at += 1 + len;
    }
    if (at + 5 > n) return;
    const std::uint16_t type = static_cast<std::uint16_t>(buf_[at + 1] << 8 | buf_[at + 2]);
    const std::size_t questionEnd = at + 5;
    std::vector<std::uint8_t> answer(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(questionEnd));
    const bool fast = name == "fast.test", slow = name.rfind("slow", 0) == 0;
    answer[2] = 0x81;                              // a response; recursion desired
    answer[3] = (fast || slow) ? 0x80 : 0x83;      // recursion available; no error or no such name
    answer[6] = 0, answer[8] = 0, answer[9] = 0, answer[10] = 0, answer[11] = 0;
    answer[7] = 0;
    if ((fast || slow) && type == 1) {  // an A record; other types have none
      answer[7] = 1;
      const std::uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, std::uint8_t(fast ? 9 : 8)};
      answer.insert(answer.end(), std::begin(record), std::end(record));
    }
    if (slow) {
      std::lock_guard lock(mu_);
      if (!released_) {
        heldNames_.insert(name);
        held_.emplace_back(from_, std::move(answer));
        return;
      }
    }
    sock_.send_to(asio::buffer(answer), from_);
  }

  asio::io_context io_;
  asio::ip::udp::socket sock_;
  std::array<std::uint8_t, 512> buf_{};
  asio::ip::udp::endpoint from_;
  std::mutex mu_;
  bool released_ = false;
  std::set<std::string> heldNames_;
  std::vector<std::pair<asio::ip::udp::endpoint, std::vector<std::uint8_t>>> held_;
  std::thread thread_;
};

// Uses the DNS resolver with the given servers for one test.
class UseDNS {
 public:
  explicit UseDNS(const std::string& servers) : saved_(CurrentResolver()) { ok = !UseResolver(Resolver::DNS, servers); }
  ~UseDNS() { UseResolver(saved_); }
  bool ok = false;

 private:
  Resolver saved_;
};

// With the default hook, lookups are DNS queries that hold no thread: more
// slow lookups of one client than the pool could ever hold are all under
// way at once, another client's lookup is answered meanwhile, and none of
// the slow ones is refused.
TEST(ResolveOffThread, DNSLookupsWaitWithoutHoldingThreads) {
  if (!DNSResolverAvailable()) GTEST_SKIP() << "no DNS resolver in this build";
  TestDNSServer server;
  UseDNS dns(server.Address());
  ASSERT_TRUE(dns.ok);
  Outcomes out;
  IOThread io;
  struct ReleaseAtExit {
    TestDNSServer& server;
    ~ReleaseAtExit() { server.Release(); }
  } releaseAtExit{server};

  constexpr std::size_t kSlow = kLookupThreads + kLookupQueue + 28;  // more than the pool ever admitted
  const auto slowClient = asio::ip::make_address("10.0.0.1");
  std::set<std::string> slow;
  for (std::size_t i = 0; i < kSlow; ++i) {
    const std::string name = "slow-" + std::to_string(i) + ".test";
    slow.insert(name);
    SpawnResolveFor(io.io(), out, name, name + ":80", slowClient);
  }
  ASSERT_TRUE(test::Eventually([&] { return server.HeldNames() == kSlow; })) << server.HeldNames();
  EXPECT_GE(CurrentLookupLoad().inFlight, kSlow);

  SpawnResolveFor(io.io(), out, "fast.test", "fast.test:80", asio::ip::make_address("10.0.0.2"));
  const bool fastDone = out.WaitFor({"fast.test"});
  for (const auto& name : slow) EXPECT_FALSE(out.Has(name)) << name << " finished while held";
  server.Release();
  ASSERT_TRUE(fastDone) << "the fast lookup waited for the slow ones";
  auto [fast, fastErr] = out.Result("fast.test");
  EXPECT_FALSE(fastErr);
  EXPECT_EQ(fast.IPs, std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.9")});
  EXPECT_EQ(fast.Port, 80);

  ASSERT_TRUE(out.WaitFor(slow));
  for (const auto& name : slow) {
    auto [na, err] = out.Result(name);
    EXPECT_FALSE(err) << name << ": " << err.message();
    EXPECT_EQ(na.IPs, std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.8")}) << name;
  }
}
}  // namespace
}  // namespace socks5
