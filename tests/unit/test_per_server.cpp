// Two servers in one process, each with settings of its own, serving real
// clients over loopback at the same time: trace lines, name lookups (pool
// limits, DNS resolver) and relay pipes belong to the server that set them,
// and what a server made ends with it.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "tcp/pipes.hpp"
#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/server.hpp"
#include "../support/echo_targets.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

using asio::ip::tcp;
using test::B;
using test::Cat;
using test::S;

// A server on loopback, serving from a thread of its own until Stop().
class Serving {
 public:
  explicit Serving(const std::function<void(Server&)>& configure) {
    auto [s, err] = NewClassicServer(":0", "127.0.0.1", "", "", 0, 0);
    EXPECT_FALSE(err) << err.message();
    server_ = std::move(s);
    server_->Threads = 1;
    configure(*server_);
    thread_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    EXPECT_TRUE(server_->WaitListening(test::kIoLimit)) << "server did not start";
  }
  ~Serving() { Stop(); }

  // Shuts the server down and destroys it.
  void Stop() {
    if (!server_) return;
    server_->Shutdown();
    thread_.join();
    EXPECT_FALSE(result_) << result_.message();
    server_.reset();
  }

  Server& server() { return *server_; }
  std::uint16_t Port() const { return server_->TCPPort(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error result_;
};

// A CONNECT request's destination: an IPv4 address or a name, and a port.
ByteSeq Destination(const std::string& host, std::uint16_t port) {
  const ByteSeq p = B({port >> 8, port & 0xff});
  if (const auto ip = ParseIP(host); ip && ip->is_v4()) {
    const auto b = ip->to_v4().to_bytes();
    return Cat({B({ATYPIPv4}), ByteSeq(b.begin(), b.end()), p});
  }
  return Cat({B({ATYPDomain, static_cast<int>(host.size())}), S(host), p});
}

// What a CONNECT through a proxy came to: its reply code, and whether
// `bytes` bytes sent after a success all came back unchanged.
struct Outcome {
  std::uint8_t rep = 0xff;
  bool echoed = false;
};

std::optional<Outcome> ConnectAndEcho(std::uint16_t proxyPort, const ByteSeq& dst, std::size_t bytes,
                                      std::chrono::milliseconds limit = test::kIoLimit) {
  asio::io_context io;
  return test::RunBounded(
      io,
      [](std::uint16_t proxyPort, ByteSeq dst, std::size_t bytes) -> asio::awaitable<Outcome> {
        Outcome out;
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), proxyPort}, asio::use_awaitable);
        const ByteSeq hello = Cat({B({5, 1, 0, 5, 1, 0}), dst});
        co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
        ByteSeq head(2 + 4);  // the method reply and the reply's first four bytes
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), kNoThrow);
        if (ec) co_return out;
        out.rep = head[3];
        if (out.rep != RepSuccess) co_return out;
        ByteSeq bound(head[5] == ATYPIPv4 ? 6 : 18);
        co_await asio::async_read(s, asio::buffer(bound), asio::use_awaitable);
        // Sent and read back in steps, so that neither side's buffers fill
        // while the other waits; each step fills a relay read, which makes
        // it a bulk transfer.
        constexpr std::size_t kStep = 256 * 1024;
        ByteSeq sent(kStep), got(kStep);
        out.echoed = true;
        for (std::size_t done = 0; done < bytes; done += kStep) {
          for (std::size_t i = 0; i < kStep; ++i) sent[i] = static_cast<std::uint8_t>((done + i) * 7 + 3);
          co_await asio::async_write(s, asio::buffer(sent), asio::use_awaitable);
          co_await asio::async_read(s, asio::buffer(got), asio::use_awaitable);
          if (got != sent) out.echoed = false;
        }
        co_return out;
      }(proxyPort, dst, bytes),
      limit);
}

// Whether relays of this build and environment splice at all.
bool RelaysSplice() {
  const char* copy = std::getenv("SOCKS5_RELAY_COPY");
  return platform::CanSpliceStreams() && !(copy && *copy && std::string_view(copy) != "0");
}

std::size_t TraceLinesIn(const test::LogCapture& log) {
  std::size_t n = 0;
  for (const auto& line : log.Lines()) {
    if (line.find("Got NegotiationRequest") != std::string::npos || line.find("Call: ") != std::string::npos) ++n;
  }
  return n;
}

// One server at log level Debug and one below it, both serving at once:
// only the first writes trace lines, and the process-wide switch stays off.
// Each relays through pipes of its own budget: the one with none copies,
// the other splices. Stopping and destroying the first leaves the second
// serving, with its own settings.
TEST(TwoServers, EachKeepsItsLogLevelAndPipeBudget) {
  test::LogCapture log;
  test::EchoTargets target;
  const ByteSeq dst = Destination("127.0.0.1", target.TCPPort());
  constexpr std::size_t kBulk = 2 * 1024 * 1024;
  auto tracing = std::make_unique<Serving>([](Server& s) {
    s.Verbosity = LogLevel::Debug;
    s.MaxRelayPipes = 0;
  });
  Serving quiet([](Server& s) {
    s.Verbosity = LogLevel::Error;
    s.MaxRelayPipes = 4;
  });

  const auto viaQuiet = ConnectAndEcho(quiet.Port(), dst, kBulk);
  ASSERT_TRUE(viaQuiet) << "the CONNECT through the quiet server did not finish";
  EXPECT_EQ(viaQuiet->rep, RepSuccess);
  EXPECT_TRUE(viaQuiet->echoed);
  EXPECT_EQ(TraceLinesIn(log), 0u) << "the quiet server traced";
  EXPECT_FALSE(Debug.load()) << "a server turned the process-wide switch on";

  const auto viaTracing = ConnectAndEcho(tracing->Port(), dst, kBulk);
  ASSERT_TRUE(viaTracing) << "the CONNECT through the tracing server did not finish";
  EXPECT_EQ(viaTracing->rep, RepSuccess);
  EXPECT_TRUE(viaTracing->echoed);
  EXPECT_TRUE(test::Eventually([&] { return TraceLinesIn(log) >= 2; })) << "the tracing server wrote no trace lines";

  // An empty pipe stays with the relay's thread as a spare: still open.
  EXPECT_EQ(RelayPipesOf(tracing->server()).Open(), 0u) << "a server without pipes spliced";
  if (RelaysSplice()) {
    EXPECT_GE(RelayPipesOf(quiet.server()).Open(), 1u) << "the quiet server's bulk transfer did not splice";
  }
  EXPECT_LE(RelayPipesOf(quiet.server()).Open(), 4u);

  tracing->Stop();
  tracing.reset();
  log.Clear();
  const auto again = ConnectAndEcho(quiet.Port(), dst, kBulk);
  ASSERT_TRUE(again) << "the quiet server stopped serving with the other";
  EXPECT_EQ(again->rep, RepSuccess);
  EXPECT_TRUE(again->echoed);
  EXPECT_EQ(TraceLinesIn(log), 0u);
}

// A Resolve hook (so every lookup runs on a server's pool) that holds names
// starting with "held" until released and looks every name up to the
// loopback address.
class HeldResolve {
 public:
  HeldResolve() : saved_(Resolve) {
    Resolve = [state = state_](std::string_view network, std::string_view addr) {
      std::string host, port;
      SplitHostPort(addr, host, port);
      if (host.rfind("held", 0) == 0) {
        std::unique_lock lock(state->mu);
        // Bounded: a test that fails before releasing still ends.
        state->cv.wait_for(lock, 3 * test::kIoLimit, [&] { return state->released; });
      }
      NetAddr na;
      na.TCP = network == "tcp";
      na.IPs = {asio::ip::make_address_v4("127.0.0.1")};
      na.Port = *ParsePort(port);
      return std::tuple<NetAddr, Error>{na, Error{}};
    };
  }
  ~HeldResolve() {
    Release();
    Resolve = saved_;
  }
  void Release() {
    {
      std::lock_guard lock(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  ResolveFunc saved_;
};

// Each server looks names up on a pool of its own, with its own limits,
// and shows its own lookups in its counters: a client at the narrow
// server's one lookup is refused there at once, while the other server runs
// two held lookups of the same client and answers a third.
TEST(TwoServers, EachLooksUpOnItsOwnPoolWithItsOwnLimits) {
  test::LogCapture log;
  test::EchoTargets target;
  Serving narrow([](Server& s) {
    s.LookupThreads = 1;
    s.LookupsPerClient = 1;
    s.LookupQueuePerClient = 0;
    s.LookupQueue = 0;
  });
  Serving wide([](Server&) {});
  std::vector<std::thread> clients;
  {
    HeldResolve hook;
    struct Held {
      std::uint16_t port;
      const char* name;
    };
    const Held held[] = {{narrow.Port(), "held-1.test"}, {wide.Port(), "held-2.test"}, {wide.Port(), "held-3.test"}};
    std::vector<std::optional<Outcome>> heldOutcomes(std::size(held));
    for (std::size_t i = 0; i < std::size(held); ++i) {
      clients.emplace_back([&, i] {
        heldOutcomes[i] = ConnectAndEcho(held[i].port, Destination(held[i].name, target.TCPPort()), 1024,
                                         3 * test::kIoLimit);
      });
    }
    EXPECT_TRUE(test::Eventually([&] {
      return narrow.server().Counters().lookupsInFlight == 1 && wide.server().Counters().lookupsInFlight == 2;
    })) << "narrow " << narrow.server().Counters().lookupsInFlight << ", wide "
        << wide.server().Counters().lookupsInFlight;

    const auto refused = ConnectAndEcho(narrow.Port(), Destination("quick.test", target.TCPPort()), 0);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rep, RepHostUnreachable) << "the narrow server ran past its one lookup";
    EXPECT_TRUE(test::Eventually([&] {
      for (const auto& line : log.Lines())
        if (line.find("lookup quick.test: too many lookups in progress") != std::string::npos) return true;
      return false;
    }));

    const auto answered = ConnectAndEcho(wide.Port(), Destination("quick.test", target.TCPPort()), 1024);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->rep, RepSuccess) << "the wide server took the narrow one's limits";
    EXPECT_TRUE(answered->echoed);
    EXPECT_EQ(narrow.server().Counters().lookupsInFlight, 1u);

    hook.Release();
    for (auto& c : clients) c.join();
    clients.clear();
    for (std::size_t i = 0; i < std::size(held); ++i) {
      SCOPED_TRACE(held[i].name);
      ASSERT_TRUE(heldOutcomes[i]);
      EXPECT_EQ(heldOutcomes[i]->rep, RepSuccess);
      EXPECT_TRUE(heldOutcomes[i]->echoed);
    }
  }
  EXPECT_TRUE(test::Eventually([&] {
    return narrow.server().Counters().lookupsInFlight == 0 && wide.server().Counters().lookupsInFlight == 0;
  }));
}

// The threads of this process now; nullopt where the system does not list them.
std::optional<std::size_t> ProcessThreads() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/task", ec);
  if (ec) return std::nullopt;
  std::size_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

// A server looking names up by DNS makes its DNS channel (and its thread)
// when it starts serving; destroying the server with a query still unanswered
// ends the lookup and joins the thread, so that servers made and destroyed
// in a loop leave no threads behind.
TEST(PerServerDNS, ChannelThreadEndsWithItsServer) {
  if (!DNSResolverAvailable()) GTEST_SKIP() << "no DNS resolver in this build";
  if (!ProcessThreads()) GTEST_SKIP() << "this system does not list a process's threads";
  // A name server that never answers: the query stays under way.
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const std::string servers = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto round = [&] {
    Serving serving([&](Server& s) {
      s.LookupResolver = Resolver::DNS;
      s.DNSServers = servers;
      s.LookupThreads = 2;
    });
    std::optional<Outcome> outcome;
    std::thread client([&] { outcome = ConnectAndEcho(serving.Port(), Destination("unanswered.test", 80), 0); });
    EXPECT_TRUE(test::Eventually([&] { return serving.server().Counters().lookupsInFlight == 1; }))
        << "the lookup never reached the DNS resolver";
    serving.Stop();
    client.join();
    // The connection closed with the server, before any reply.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->rep, 0xff);
  };
  // A first round makes whatever the process keeps for good (the process's
  // own lookups are not among it: the server's own are used).
  round();
  const std::size_t before = *ProcessThreads();
  for (int i = 0; i < 3; ++i) round();
  EXPECT_TRUE(test::Eventually([&] { return *ProcessThreads() <= before; }))
      << *ProcessThreads() << " threads, " << before << " before";
}

// A server's DNS servers that are not addresses fail ListenAndServe.
TEST(PerServerDNS, BadServersFailTheStart) {
  if (!DNSResolverAvailable()) GTEST_SKIP() << "no DNS resolver in this build";
  auto [s, err] = NewClassicServer("127.0.0.1:0", "127.0.0.1", "", "", 0, 0);
  ASSERT_FALSE(err);
  s->LookupResolver = Resolver::DNS;
  s->DNSServers = "not-an-address";
  const Error started = s->ListenAndServe();
  EXPECT_NE(started.message().find("DNS servers not-an-address"), std::string::npos) << started.message();
}

}  // namespace
}  // namespace socks5
