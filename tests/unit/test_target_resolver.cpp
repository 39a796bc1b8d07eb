// The target decision as each kind of request takes it: a CONNECT, a
// datagram of a symmetric exchange and a datagram in a cone mode go through
// the resolver's entry points in the order their callers use them, and every
// row must come to the same decision for all three (refusal kind, first
// address, outbound address). Also the walk over the outbound UDP port range.
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "socks5/address.hpp"
#include "socks5/datagram.hpp"
#include "socks5/hooks.hpp"
#include "socks5/messages.hpp"
#include "socks5/server.hpp"
#include "socks5/user_policy.hpp"
#include "platform/platform.hpp"
#include "target/resolver.hpp"
#include "../support/server_thread.hpp"
#include "test_util.hpp"
#include "udp/port_range.hpp"

namespace socks5 {
namespace {

using asio::ip::udp;
using test::B;
using test::S;

constexpr std::uint16_t kPort = 4321;

// What a request came to: a refusal's kind, or the address dialled first
// and the local address it leaves from ("" for the system's choice).
struct Decision {
  std::error_code refusal;
  std::string first;
  std::string outbound;

  friend bool operator==(const Decision&, const Decision&) = default;
};

void PrintTo(const Decision& d, std::ostream* os) {
  *os << "{refusal=" << (d.refusal ? d.refusal.message() : "none") << " first=" << d.first
      << " outbound=" << d.outbound << "}";
}

Decision Refused(errc kind) { return Decision{make_error_code(kind), {}, {}}; }
Decision Dialled(std::string first, std::string outbound = {}) {
  return Decision{{}, std::move(first), std::move(outbound)};
}

Decision FromPlan(const std::tuple<TargetPlan, Error>& result) {
  const auto& [plan, err] = result;
  if (err) return Decision{err.code(), {}, {}};
  const asio::ip::address& ip = plan.IPs.front();
  const auto& local = plan.OutboundFor(ip);
  return Dialled(IPText(ip), local ? IPText(*local) : std::string());
}

// The destination's address type and bytes: an IP literal in its own form,
// anything else as a name (an IP literal too when `asName`).
std::tuple<std::uint8_t, ByteSeq> AddressBytes(const std::string& host, bool asName) {
  const auto ip = ParseIP(host);
  if (ip && !asName && ip->is_v4()) {
    const auto b = ip->to_v4().to_bytes();
    return {ATYPIPv4, ByteSeq(b.begin(), b.end())};
  }
  if (ip && !asName) {
    const auto b = ip->to_v6().to_bytes();
    return {ATYPIPv6, ByteSeq(b.begin(), b.end())};
  }
  ByteSeq name = B({static_cast<int>(host.size())});
  const ByteSeq text = S(host);
  name.insert(name.end(), text.begin(), text.end());
  return {ATYPDomain, name};
}

const udp::endpoint kClientUDP{asio::ip::make_address("192.0.2.7"), 5000};
const asio::ip::tcp::endpoint kClientTCP{asio::ip::make_address("192.0.2.7"), 5000};

// CONNECT: what TargetDialer asks before it races the addresses.
Decision ViaConnect(const Server& s, const UserPolicy* user, std::uint8_t atyp, const ByteSeq& addr) {
  Request r;
  r.Ver = 5;
  r.Cmd = CmdConnect;
  r.Atyp = atyp;
  r.DstAddr = addr;
  r.DstPort = B({kPort >> 8, kPort & 0xff});
  asio::io_context io;
  auto result = test::RunBounded(io, TargetResolver(s, user).ForConnect(r, r.Address(), kClientTCP, nullptr,
                                                                        TargetResolver::Clock::time_point::max()));
  if (!result) return Decision{std::make_error_code(std::errc::timed_out), "no decision in time", {}};
  return FromPlan(*result);
}

// A symmetric exchange: the name check of a new pair, then the exchange's
// dial plan.
Decision ViaSymmetric(const Server& s, const UserPolicy* user, const Datagram& d) {
  if (Error bad = CheckDestinationName(d.Atyp, d.DstAddr)) return Decision{bad.code(), {}, {}};
  asio::io_context io;
  auto result = test::RunBounded(io, TargetResolver(s, user).ForDatagram(d.Address(), kClientUDP));
  if (!result) return Decision{std::make_error_code(std::errc::timed_out), "no decision in time", {}};
  return FromPlan(*result);
}

// A cone mode: an IP destination goes out at once and is checked as a new
// destination of the mapping; a name is checked, then looked up. The
// mapping's socket is bound at the outbound address of the family.
Decision ViaCone(const Server& s, const UserPolicy* user, const Datagram& d) {
  const TargetResolver resolver(s, user);
  std::optional<udp::endpoint> to = TargetResolver::Literal(d);
  if (to) {
    if (Error denied = resolver.CheckDatagramTo(*to, EndpointText(kClientUDP))) return Decision{denied.code(), {}, {}};
  } else {
    if (Error bad = CheckDestinationName(d.Atyp, d.DstAddr)) return Decision{bad.code(), {}, {}};
    asio::io_context io;
    auto result = test::RunBounded(io, resolver.ForDatagram(d.Address(), kClientUDP));
    if (!result) return Decision{std::make_error_code(std::errc::timed_out), "no decision in time", {}};
    const auto& [plan, err] = *result;
    if (err) return Decision{err.code(), {}, {}};
    to.emplace(plan.IPs.front(), plan.Port);
  }
  const asio::ip::address local = resolver.LocalFor(to->address().is_v6());
  return Dialled(IPText(to->address()), local.is_unspecified() ? std::string() : IPText(local));
}

// Names the test's Resolve hook knows; any other name fails to look up.
const char* const kMulti = "multi.test";     // 198.51.100.9, 2001:db8::9, 198.51.100.10
const char* const kNowhere = "nowhere.test";  // no such host
const char* const kSelf = "self.test";        // 127.0.0.1
const char* const kSelfAndOther = "self-and-other.test";  // 127.0.0.1, 198.51.100.9

class ResolveHook {
 public:
  ResolveHook() : saved_(Resolve) {
    Resolve = [saved = saved_](std::string_view network, std::string_view addr) -> std::tuple<NetAddr, Error> {
      std::string host, port;
      SplitHostPort(addr, host, port);
      std::vector<const char*> ips;
      if (host == kMulti) ips = {"198.51.100.9", "2001:db8::9", "198.51.100.10"};
      if (host == kSelf) ips = {"127.0.0.1"};
      if (host == kSelfAndOther) ips = {"127.0.0.1", "198.51.100.9"};
      if (ips.empty()) {
        if (ParseIP(host)) return saved(network, addr);
        return {NetAddr{}, Error::Text("lookup " + host + ": no such host")};
      }
      NetAddr na;
      na.TCP = network == "tcp";
      for (const char* ip : ips) na.IPs.push_back(asio::ip::make_address(ip));
      na.Port = *ParsePort(port);
      return {na, Error{}};
    };
  }
  ~ResolveHook() { Resolve = saved_; }

 private:
  ResolveFunc saved_;
};

struct ResolverCase {
  const char* name;
  std::string host;
  bool asName = false;                     // an IP literal sent as a name
  std::vector<std::string> serverDeny;     // the server's target rules
  std::vector<std::string> userDeny;       // the user's, on top
  std::vector<std::string> userOutbound;   // the user's outbound addresses
  bool serverOutbound = false;             // 127.0.0.1 and ::1
  Decision want;
};

TEST(TargetResolver, ConnectSymmetricAndConeDecideAlike) {
  const ResolverCase cases[] = {
      {"IPv4 without rules", "198.51.100.1", false, {}, {}, {}, false, Dialled("198.51.100.1")},
      {"IPv6 leaves from the server's IPv6 outbound", "2001:db8::1", false, {}, {}, {}, true,
       Dialled("2001:db8::1", "::1")},
      {"IPv4 leaves from the server's IPv4 outbound", "198.51.100.1", false, {}, {}, {}, true,
       Dialled("198.51.100.1", "127.0.0.1")},
      {"the user's outbound replaces the server's", "198.51.100.1", false, {}, {}, {"127.0.0.2"}, true,
       Dialled("198.51.100.1", "127.0.0.2")},
      {"the user's outbound of the other family leaves the server's", "2001:db8::1", false, {}, {}, {"127.0.0.2"},
       true, Dialled("2001:db8::1", "::1")},
      {"a server rule denies", "198.51.100.1", false, {"198.51.100.0/24"}, {}, {}, false,
       Refused(errc::not_allowed)},
      {"a server rule for another port lets it through", "198.51.100.1", false, {"198.51.100.1:80"}, {}, {}, false,
       Dialled("198.51.100.1")},
      {"the user's rule narrows the server's", "203.0.113.5", false, {}, {"203.0.113.5"}, {}, false,
       Refused(errc::not_allowed)},
      {"an IPv4-mapped address is ruled as IPv4", "::ffff:198.51.100.2", false, {"198.51.100.0/24"}, {}, {}, false,
       Refused(errc::not_allowed)},
      {"an IPv4-mapped address dials the IPv4 address", "::ffff:198.51.100.2", false, {}, {}, {}, true,
       Dialled("198.51.100.2", "127.0.0.1")},
      {"an IP literal sent as a name is ruled as the IP", "198.51.100.3", true, {"198.51.100.3"}, {}, {}, false,
       Refused(errc::not_allowed)},
      {"a name's denied addresses are skipped", kMulti, false, {"198.51.100.9"}, {}, {}, true,
       Dialled("2001:db8::9", "::1")},
      {"a name's first address when all are allowed", kMulti, false, {}, {}, {}, false, Dialled("198.51.100.9")},
      {"a name whose every address the user denies", kMulti, false, {}, {"198.51.100.0/24", "2001:db8::/32"}, {},
       false, Refused(errc::not_allowed)},
      {"a name that does not look up", kNowhere, false, {}, {}, {}, false, Refused(errc::lookup_failed)},
      {"a name with a control character", std::string("bad\x01name.test"), false, {}, {}, {}, false,
       Refused(errc::name_refused)},
      {"a name that is no host name", "[x", false, {}, {}, {}, false, Refused(errc::name_refused)},
  };
  ResolveHook hook;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    auto rules = std::make_shared<TargetPolicy>();
    for (const auto& rule : c.serverDeny) ASSERT_FALSE(rules->Deny(rule)) << rule;
    s.TargetRules.store(rules);
    if (c.serverOutbound) {
      s.OutboundIPv4 = asio::ip::make_address_v4("127.0.0.1");
      s.OutboundIPv6 = asio::ip::make_address_v6("::1");
    }
    UserPolicy user;
    if (!c.userDeny.empty()) ASSERT_FALSE(SetUserPolicyKey(user, "deny-target", c.userDeny));
    if (!c.userOutbound.empty()) ASSERT_FALSE(SetUserPolicyKey(user, "outbound", c.userOutbound));

    const auto [atyp, addr] = AddressBytes(c.host, c.asName);
    const ByteSeq port = B({kPort >> 8, kPort & 0xff});
    Datagram d;
    d.Atyp = atyp;
    d.DstAddr = ByteView(addr.data(), addr.size());
    d.DstPort = ByteView(port.data(), port.size());

    EXPECT_EQ(ViaConnect(s, &user, atyp, addr), c.want) << "CONNECT";
    EXPECT_EQ(ViaSymmetric(s, &user, d), c.want) << "symmetric UDP";
    EXPECT_EQ(ViaCone(s, &user, d), c.want) << "cone UDP";
  }
}

// A datagram aimed at the serving relay's own UDP address would come back
// in and be relayed again: both UDP paths refuse it, whatever form the
// address takes, and only at a port the relay listens on.
TEST(TargetResolver, DatagramsToTheRelayItselfAreRefused) {
  ResolveHook hook;
  auto [s, err] = NewClassicServer("127.0.0.1:0", "127.0.0.1", "", "", 0, 60);
  ASSERT_FALSE(err) << err.message();
  s->Threads = 1;
  test::ServerThread serving;
  ASSERT_TRUE(serving.Start(*s));
  const std::uint16_t relay = s->UDPPort();
  ASSERT_NE(relay, 0);
  // A local port that is not the relay's: the server's TCP port, unless it
  // happens to be the UDP one.
  const std::uint16_t other = s->TCPPort() != relay ? s->TCPPort() : static_cast<std::uint16_t>(relay + 1);

  struct LoopCase {
    const char* name;
    std::string host;
    bool asName;
    std::uint16_t port;
    Decision want;
  };
  const LoopCase cases[] = {
      {"the bound IPv4 address", "127.0.0.1", false, relay, Refused(errc::udp_loop)},
      {"another IPv4 loopback address", "127.0.0.2", false, relay, Refused(errc::udp_loop)},
      {"the IPv6 loopback address", "::1", false, relay, Refused(errc::udp_loop)},
      {"the IPv4 unspecified address", "0.0.0.0", false, relay, Refused(errc::udp_loop)},
      {"the IPv6 unspecified address", "::", false, relay, Refused(errc::udp_loop)},
      {"the bound address IPv4-mapped", "::ffff:127.0.0.1", false, relay, Refused(errc::udp_loop)},
      {"the bound address as a name's text", "127.0.0.1", true, relay, Refused(errc::udp_loop)},
      {"a name that resolves to loopback", kSelf, true, relay, Refused(errc::udp_loop)},
      {"a name's other address is dialled", kSelfAndOther, true, relay, Dialled("198.51.100.9")},
      {"another local port", "127.0.0.1", false, other, Dialled("127.0.0.1")},
      {"the relay's port at a remote address", "198.51.100.1", false, relay, Dialled("198.51.100.1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [atyp, addr] = AddressBytes(c.host, c.asName);
    const ByteSeq port = B({c.port >> 8, c.port & 0xff});
    Datagram d;
    d.Atyp = atyp;
    d.DstAddr = ByteView(addr.data(), addr.size());
    d.DstPort = ByteView(port.data(), port.size());
    EXPECT_EQ(ViaSymmetric(*s, nullptr, d), c.want) << "symmetric UDP";
    EXPECT_EQ(ViaCone(*s, nullptr, d), c.want) << "cone UDP";
  }
  EXPECT_FALSE(serving.Stop());
}

// The host's own addresses are its interfaces', whatever a bind to another
// address would do: the loopback interface's, in either spelling, is one;
// a documentation address no interface holds is not.
TEST(IsLocalAddress, TheInterfacesAddressesOnly) {
  EXPECT_TRUE(platform::IsLocalAddress(asio::ip::make_address("127.0.0.1")));
  EXPECT_FALSE(platform::IsLocalAddress(asio::ip::make_address("198.51.100.1")));
  EXPECT_FALSE(platform::IsLocalAddress(asio::ip::make_address("2001:db8::1")));
  EXPECT_FALSE(platform::IsLocalAddress(asio::ip::make_address("127.0.0.2"))) << "not an interface's own";
}

// A CONNECT tries a name's addresses with the families alternating, from the
// family the lookup put first.
TEST(TargetResolver, ConnectTriesANamesFamiliesInTurn) {
  ResolveHook hook;
  Server s;
  Request r;
  r.Cmd = CmdConnect;
  std::tie(r.Atyp, r.DstAddr) = AddressBytes(kMulti, true);
  r.DstPort = B({kPort >> 8, kPort & 0xff});
  asio::io_context io;
  auto result = test::RunBounded(io, TargetResolver(s, nullptr).ForConnect(r, r.Address(), kClientTCP, nullptr,
                                                                           TargetResolver::Clock::time_point::max()));
  ASSERT_TRUE(result);
  const auto& [plan, err] = *result;
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> order;
  for (const auto& ip : plan.IPs) order.push_back(IPText(ip));
  EXPECT_EQ(order, (std::vector<std::string>{"198.51.100.9", "2001:db8::9", "198.51.100.10"}));
  EXPECT_EQ(plan.Port, kPort);
}

// The ports of the range are tried from the picker's first, wrapping round,
// each once; a port in use moves on, any other failure ends the walk.
TEST(InPortRange, Table) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> inUse;        // ports whose attempt fails as in use
    std::optional<std::uint16_t> otherFault; // a port whose attempt fails otherwise
    std::vector<std::uint16_t> tried;
    bool exhausted = false;
  };
  const Case cases[] = {
      {"first port free", {}, std::nullopt, {101}},
      {"wraps past the top", {101, 102}, std::nullopt, {101, 102, 100}},
      {"every port in use", {100, 101, 102}, std::nullopt, {101, 102, 100}, true},
      {"another failure ends the walk", {101}, 102, {101, 102}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UDPPortPicker ports(UDPPortRange{100, 102});
    ports.First();  // the next walk starts at 101
    std::vector<std::uint16_t> tried;
    const Error err = InPortRange(ports, [&](std::uint16_t port) -> Error {
      tried.push_back(port);
      if (c.otherFault == port) return Error(std::make_error_code(std::errc::permission_denied));
      if (std::find(c.inUse.begin(), c.inUse.end(), port) != c.inUse.end())
        return Error(make_error_code(asio::error::address_in_use));
      return {};
    });
    EXPECT_EQ(tried, c.tried);
    if (c.exhausted) {
      EXPECT_EQ(err, ports.Exhausted());
    } else if (c.otherFault) {
      EXPECT_EQ(err.code(), std::errc::permission_denied);
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
}

}  // namespace
}  // namespace socks5
