// From a requested destination to the addresses dialled, the same for a
// CONNECT and for a datagram: the lookup through the Resolve hook, the name
// check, the target policy and the outbound address of each family, seen
// through the DialTCP and DialUDP hooks of a real server on loopback.
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <gtest/gtest.h>

#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/server.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using test::B;
using test::Cat;
using test::S;

constexpr std::uint16_t kPort = 4321;  // never reached: every dial is the hooks'
const std::string kName = "target.test";

// What the hooks saw. The name kName looks up to `ips`; every other text is
// left to the default lookup. Dials are recorded and fail.
struct Seen {
  std::mutex mu;
  std::vector<std::string> names;  // names looked up (IP literals aside)
  std::vector<std::pair<std::string, std::string>> dials;  // local and remote address of each

  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    return names;
  }
  std::vector<std::pair<std::string, std::string>> Dials() {
    std::lock_guard lock(mu);
    return dials;
  }
};

class Hooks {
 public:
  Hooks(std::vector<std::string> ips, std::shared_ptr<Seen> seen)
      : resolve_(Resolve), tcp_(DialTCP), udp_(DialUDP) {
    Resolve = [ips, seen, saved = resolve_](std::string_view network, std::string_view addr) {
      std::string host, port;
      SplitHostPort(addr, host, port);
      if (!ParseIP(host)) {
        std::lock_guard lock(seen->mu);
        seen->names.push_back(host);
      }
      if (host != kName) return saved(network, addr);
      NetAddr na;
      na.TCP = network == "tcp";
      for (const auto& ip : ips) na.IPs.push_back(asio::ip::make_address(ip));
      na.Port = *ParsePort(port);
      return std::tuple<NetAddr, Error>{na, Error{}};
    };
    DialTCP = [seen](std::string, std::string laddr, std::string raddr)
        -> asio::awaitable<std::tuple<tcp::socket, Error>> {
      {
        std::lock_guard lock(seen->mu);
        seen->dials.emplace_back(laddr, raddr);
      }
      co_return std::tuple<tcp::socket, Error>{tcp::socket(co_await asio::this_coro::executor),
                                               Error::Text("dial tcp " + raddr + ": refused by the test")};
    };
    DialUDP = [seen](std::string, std::string laddr, std::string raddr)
        -> asio::awaitable<std::tuple<udp::socket, Error>> {
      {
        std::lock_guard lock(seen->mu);
        seen->dials.emplace_back(laddr, raddr);
      }
      co_return std::tuple<udp::socket, Error>{udp::socket(co_await asio::this_coro::executor),
                                               Error::Text("dial udp " + raddr + ": refused by the test")};
    };
  }
  ~Hooks() {
    Resolve = resolve_;
    DialTCP = tcp_;
    DialUDP = udp_;
  }

 private:
  ResolveFunc resolve_;
  DialTCPFunc tcp_;
  DialUDPFunc udp_;
};

// A server on loopback that relays datagrams from anyone, so that one
// datagram reaches the dial without an association.
class OpenServer {
 public:
  explicit OpenServer(const std::vector<std::string>& deny, bool outbound = true,
                      ClientNetworkPrefix networks = {}) {
    auto [s, err] = NewClassicServer(":0", "127.0.0.1", "", "", 0, 60);
    EXPECT_FALSE(err) << err.message();
    server_ = std::move(s);
    server_->LimitUDP = false;
    server_->Verbosity = LogLevel::Info;
    server_->ClientNetworks = networks;
    if (outbound) {
      server_->OutboundIPv4 = asio::ip::make_address_v4("127.0.0.1");
      server_->OutboundIPv6 = asio::ip::make_address_v6("::1");
    }
    auto rules = std::make_shared<TargetPolicy>();
    for (const auto& rule : deny) EXPECT_FALSE(rules->Deny(rule)) << rule;
    server_->TargetRules.store(rules);
    thread_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    EXPECT_TRUE(server_->WaitListening(test::kIoLimit)) << "server did not start";
  }
  ~OpenServer() {
    server_->Shutdown();
    thread_.join();
    EXPECT_FALSE(result_) << result_.message();
  }
  std::uint16_t TCPPort() const { return server_->TCPPort(); }
  std::uint16_t UDPPort() const { return server_->UDPPort(); }
  MetricsSnapshot Counters() const { return server_->Counters(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Error result_;
};

// The destination as request bytes: address type, address, port.
ByteSeq Destination(const std::string& host) {
  const ByteSeq port = B({kPort >> 8, kPort & 0xff});
  if (const auto ip = ParseIP(host)) {
    if (ip->is_v4()) {
      const auto b = ip->to_v4().to_bytes();
      return Cat({B({ATYPIPv4}), ByteSeq(b.begin(), b.end()), port});
    }
    const auto b = ip->to_v6().to_bytes();
    return Cat({B({ATYPIPv6}), ByteSeq(b.begin(), b.end()), port});
  }
  return Cat({B({ATYPDomain, static_cast<int>(host.size())}), S(host), port});
}

// A CONNECT to `dst`; gives the reply code.
std::optional<std::uint8_t> ConnectReply(std::uint16_t proxyPort, const ByteSeq& dst) {
  asio::io_context io;
  return test::RunBounded(io, [](std::uint16_t proxyPort, ByteSeq dst) -> asio::awaitable<std::uint8_t> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), proxyPort}, asio::use_awaitable);
    const ByteSeq hello = Cat({B({5, 1, 0, 5, 1, 0}), dst});
    co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
    ByteSeq head(2 + 4);  // the method reply and the reply's first four bytes
    co_await asio::async_read(s, asio::buffer(head), asio::use_awaitable);
    co_return head[3];
  }(proxyPort, dst));
}

void SendDatagram(std::uint16_t relayPort, const ByteSeq& dst, const char* from = "127.0.0.1") {
  asio::io_context io;
  const auto source = asio::ip::make_address(from);
  udp::socket sock(io, udp::endpoint(source, 0));
  const ByteSeq datagram = Cat({B({0, 0, 0}), dst, S("payload")});
  sock.send_to(asio::buffer(datagram), udp::endpoint(source, relayPort));
}

// Whether a datagram from a socket bound to `from` arrives from that
// address. Wine takes a bind to any loopback address but sends from
// 127.0.0.1.
bool ArrivesFrom(const char* from) {
  asio::io_context io;
  const auto source = asio::ip::make_address(from);
  std::error_code ec;
  udp::socket rx(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  udp::socket tx(io);
  tx.open(udp::v4(), ec);
  if (!ec) tx.bind(udp::endpoint(source, 0), ec);
  if (!ec) tx.send_to(asio::buffer(std::string_view("probe")), rx.local_endpoint(), 0, ec);
  if (ec) return false;
  const auto seen = test::RunBounded(io, [](udp::socket& rx) -> asio::awaitable<asio::ip::address> {
    std::array<char, 16> buf{};
    udp::endpoint sender;
    co_await rx.async_receive_from(asio::buffer(buf), sender, asio::use_awaitable);
    co_return sender.address();
  }(rx));
  return seen && *seen == source;
}

using Dials = std::vector<std::pair<std::string, std::string>>;

struct TargetCase {
  const char* name;
  std::string host;               // the destination asked for
  std::vector<std::string> ips;   // what kName looks up to
  std::vector<std::string> deny;  // target policy
  std::uint8_t rep;               // the CONNECT's reply
  Dials tcp;                      // CONNECT: every address is tried in turn
  Dials udp;                      // a datagram: the first address allowed
  bool lookedUp;                  // the name reached the Resolve hook
  std::string refusal;            // the log line of a request never dialled
};

TEST(TargetPath, ConnectAndDatagramDialTheSameAddressesFromTheSameLocalAddress) {
  const std::string p = fmt::format(":{}", kPort);
  const std::vector<TargetCase> cases = {
      {"a name: each address from its family's outbound address", kName, {"192.0.2.1", "2001:db8::1"}, {}, RepHostUnreachable,
       {{"127.0.0.1:0", "192.0.2.1" + p}, {"[::1]:0", "[2001:db8::1]" + p}},
       {{"127.0.0.1:0", "192.0.2.1" + p}}, true, ""},
      {"a name with a denied address: dialled at the others", kName, {"192.0.2.1", "2001:db8::1"},
       {"192.0.2.0/24"}, RepHostUnreachable, {{"[::1]:0", "[2001:db8::1]" + p}}, {{"[::1]:0", "[2001:db8::1]" + p}}, true, ""},
      {"a name that looks up to an IPv4-mapped address: dialled as IPv4", kName, {"::ffff:192.0.2.10"}, {},
       RepHostUnreachable, {{"127.0.0.1:0", "192.0.2.10" + p}}, {{"127.0.0.1:0", "192.0.2.10" + p}}, true, ""},
      {"a name whose every address is denied: never dialled", kName, {"192.0.2.1", "2001:db8::1"},
       {"192.0.2.0/24", "2001:db8::/32"}, RepNotAllowed, {}, {}, true, "(192.0.2.1" + p + ") "},
      {"an IPv4 literal", "192.0.2.7", {}, {}, RepHostUnreachable, {{"127.0.0.1:0", "192.0.2.7" + p}},
       {{"127.0.0.1:0", "192.0.2.7" + p}}, false, ""},
      {"an IPv6 literal from the IPv6 outbound address", "2001:db8::7", {}, {}, RepHostUnreachable,
       {{"[::1]:0", "[2001:db8::7]" + p}}, {{"[::1]:0", "[2001:db8::7]" + p}}, false, ""},
      {"an IPv4-mapped literal is its IPv4 address", "::ffff:192.0.2.8", {}, {}, RepHostUnreachable,
       {{"127.0.0.1:0", "192.0.2.8" + p}}, {{"127.0.0.1:0", "192.0.2.8" + p}}, false, ""},
      {"a denied literal: never dialled", "192.0.2.9", {}, {"192.0.2.9"}, RepNotAllowed, {}, {}, false, "(192.0.2.9" + p + ") "},
      {"a name with a control character: never looked up", "bad\x01.test", {}, {}, RepHostUnreachable, {}, {}, false,
       "holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteSeq dst = Destination(c.host);
    for (const bool datagram : {false, true}) {
      SCOPED_TRACE(datagram ? "datagram" : "CONNECT");
      test::LogCapture log;
      auto seen = std::make_shared<Seen>();
      const Dials& want = datagram ? c.udp : c.tcp;
      {
        Hooks hooks(c.ips, seen);
        OpenServer server(c.deny);
        if (datagram) {
          SendDatagram(server.UDPPort(), dst);
        } else {
          const auto rep = ConnectReply(server.TCPPort(), dst);
          ASSERT_TRUE(rep) << "the CONNECT did not finish";
          EXPECT_EQ(*rep, c.rep);
        }
        // A dial, or the line of a refusal, ends the request's path.
        EXPECT_TRUE(test::Eventually([&] {
          if (!c.refusal.empty()) {
            for (const auto& line : log.Lines())
              if (line.find(c.refusal) != std::string::npos) return true;
            return false;
          }
          return seen->Dials().size() >= want.size();
        })) << "neither the dials nor the refusal came";
      }
      EXPECT_EQ(seen->Dials(), want);
      EXPECT_EQ(!seen->Names().empty(), c.lookedUp);
    }
  }
}

// A Resolve hook for which names starting with "slow" take long: they are
// held until Release (or, should a test fail, a bound well past its waits);
// every name has the address 127.0.0.1. Counts the slow lookups under way
// and notes whether "fast.test" was looked up.
class SlowNames {
 public:
  SlowNames() : saved_(Resolve) {
    Resolve = [held = held_](std::string_view network, std::string_view addr) {
      std::string host, port;
      SplitHostPort(addr, host, port);
      {
        std::unique_lock lock(held->mu);
        if (host.rfind("slow", 0) == 0) {
          ++held->slow;
          held->cv.wait_for(lock, 3 * test::kIoLimit, [&] { return held->released; });
        } else if (host == "fast.test") {
          held->fastLookedUp = true;
        }
      }
      NetAddr na;
      na.TCP = network == "tcp";
      na.IPs = {asio::ip::make_address_v4("127.0.0.1")};
      na.Port = *ParsePort(port);
      return std::tuple<NetAddr, Error>{na, Error{}};
    };
  }
  ~SlowNames() {
    Release();
    Resolve = saved_;
  }

  // Slow lookups that have reached the hook (they are all still held
  // until Release).
  std::size_t Slow() const {
    std::lock_guard lock(held_->mu);
    return held_->slow;
  }
  bool FastLookedUp() const {
    std::lock_guard lock(held_->mu);
    return held_->fastLookedUp;
  }
  void Release() {
    {
      std::lock_guard lock(held_->mu);
      held_->released = true;
    }
    held_->cv.notify_all();
  }

 private:
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t slow = 0;
    bool fastLookedUp = false;
    bool released = false;
  };
  const std::shared_ptr<Held> held_ = std::make_shared<Held>();
  const ResolveFunc saved_;
};

// A datagram to a name is looked up under its sender's share of the lookups:
// one client's datagrams to names that take long to look up (more of them
// than there are lookup threads) leave another client's lookup running.
TEST(TargetPath, OneClientsSlowDatagramNamesHoldUpNoOtherClient) {
  SlowNames names;
  OpenServer server({}, false);
  constexpr std::size_t kSlow = kLookupThreads + kLookupsPerClient;
  for (std::size_t i = 0; i < kSlow; ++i)
    SendDatagram(server.UDPPort(), Destination(fmt::format("slow-{}.test", i)));
  // Every slow lookup under way or waiting for its turn before the other
  // client asks.
  EXPECT_TRUE(test::Eventually([&] { return server.Counters().lookupsInFlight >= kSlow; }))
      << "the slow lookups did not all start";
  SendDatagram(server.UDPPort(), Destination("fast.test"), "::1");
  EXPECT_TRUE(test::Eventually([&] { return names.FastLookedUp(); }))
      << "the other client's lookup waited behind the slow ones";
  names.Release();
}

// Lookups are shared between client networks, not addresses: clients at
// many addresses of one /24, each with a datagram to a slow name, hold one
// network's share of the lookup threads, and a client of another network is
// looked up while they are all still held. Counted by address (/32), the
// same clients hold every thread and the other client's lookup waits for
// one until they are released.
TEST(TargetPath, ManyAddressesOfOneNetworkHoldUpNoOtherNetwork) {
  struct Case {
    const char* name;
    ClientNetworkPrefix networks;
    std::size_t slowRunning;  // the slow lookups that take a thread
    bool otherWhileHeld;      // the other client is looked up before the release
  };
  const Case cases[] = {
      {"by network (default /24)", {}, kLookupsPerClient, true},
      {"by address (/32)", {32, 128}, kLookupThreads, false},
  };
  constexpr std::size_t kAddresses = 64;  // 127.0.0.2 to 127.0.0.65
  static_assert(kAddresses > kLookupThreads && kAddresses <= kLookupsPerClient + kLookupQueuePerClient);
  if (!ArrivesFrom("127.0.0.2") || !ArrivesFrom("127.0.1.1"))
    GTEST_SKIP() << "datagrams sent from 127.0.0.2 or 127.0.1.1 arrive from another address on this system";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowNames names;
    OpenServer server({}, false, c.networks);
    for (std::size_t i = 0; i < kAddresses; ++i) {
      const std::string from = fmt::format("127.0.0.{}", 2 + i);
      SendDatagram(server.UDPPort(), Destination(fmt::format("slow-{}.test", i)), from.c_str());
    }
    // Every slow lookup is admitted: those on threads are held, the rest wait.
    EXPECT_TRUE(test::Eventually([&] {
      return server.Counters().lookupsInFlight == kAddresses && names.Slow() == c.slowRunning;
    })) << "in flight " << server.Counters().lookupsInFlight << ", on threads " << names.Slow();
    SendDatagram(server.UDPPort(), Destination("fast.test"), "127.0.1.1");
    if (c.otherWhileHeld) {
      EXPECT_TRUE(test::Eventually([&] { return names.FastLookedUp(); }))
          << "the other network's lookup waited behind the held ones";
    } else {
      // Every thread is held: the other client's lookup waits for one.
      EXPECT_TRUE(test::Eventually([&] {
        return server.Counters().lookupsWaiting == kAddresses - kLookupThreads + 1;
      })) << "waiting " << server.Counters().lookupsWaiting;
      EXPECT_FALSE(names.FastLookedUp());
    }
    EXPECT_EQ(names.Slow(), c.slowRunning) << "the slow clients ran past their share";
    names.Release();
    EXPECT_TRUE(test::Eventually([&] { return names.FastLookedUp(); })) << "the other client was never looked up";
  }
}

}  // namespace
}  // namespace socks5
