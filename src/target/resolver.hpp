// Where a request goes: from the destination a client named, and who the
// client is, to what the server dials. The port bytes, the host-name check,
// the lookup through the Resolve hook, the target policy (the server's, then
// the user's), the order the addresses are tried in, the local address each
// family leaves from and the UDP port range are decided here, once, for
// CONNECT, for the symmetric UDP exchanges and for the cone modes alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "socks5/errors.hpp"
#include "socks5/server.hpp"
#include "socks5/socks5.hpp"

namespace socks5 {

struct Request;
struct Datagram;
struct UserPolicy;
class MetricsShard;

// The port of a destination's two port bytes; none when they are not two.
std::optional<std::uint16_t> DecodePort(ByteView port);

// The IP of a destination given as an IPv4 or IPv6 address, an IPv4-mapped
// IPv6 address as the IPv4 address it stands for; none for a name or an
// address of the wrong size.
std::optional<asio::ip::address> DestinationIP(std::uint8_t atyp, ByteView addr);

// A destination name with control characters in it is refused before any
// lookup: a NUL would cut it short, and what a check saw would not be what
// is dialled. No failure for an address that is not a name. The failure is
// of kind errc::name_refused.
Error CheckDestinationName(std::uint8_t atyp, ByteView addr);

// CONNECT's failure when no connection came within the connect deadline
// (`limit`); of kind errc::dial_timed_out.
Error ConnectTimedOut(const std::string& addr, std::chrono::milliseconds limit);

// The addresses a destination's lookup gave.
struct ResolvedAddresses {
  std::vector<asio::ip::address> IPs;
  std::uint16_t Port = 0;
};

// What to dial for a destination.
struct TargetPlan {
  // The addresses in the order they are tried (never empty once planned);
  // for a name, the two families alternate, starting with the family the
  // lookup put first.
  std::vector<asio::ip::address> IPs;
  std::uint16_t Port = 0;
  // The local address each family leaves from: the user's, else the
  // server's; none for the system's choice.
  std::optional<asio::ip::address> OutboundIPv4;
  std::optional<asio::ip::address> OutboundIPv6;
  // The ports outbound UDP sockets bind in (Low 0: any port).
  UDPPortRange UDPPorts;
  // A datagram's IP literal that nothing asked to resolve: the dial hook
  // gets the destination's own text.
  bool AsGiven = false;

  const std::optional<asio::ip::address>& OutboundFor(const asio::ip::address& target) const {
    return target.is_v4() ? OutboundIPv4 : OutboundIPv6;
  }
  // The local address toward `target` as the dial hooks take it ("IP:0"),
  // empty for the system's choice.
  std::string OutboundText(const asio::ip::address& target) const;
};

// Decides the target of one client's requests. `user` is the requesting
// user's policy, null when there is none; it adds its target rules and
// outbound addresses to the server's.
class TargetResolver {
 public:
  using Clock = std::chrono::steady_clock;

  TargetResolver(const Server& s, const UserPolicy* user) : s_(s), user_(user) {}

  // CONNECT's destination (`text` is the request's address text): an IP
  // address as it is, a name looked up under the client's share of lookups
  // and counted in `counts` when given. Refusals: ErrBadRequest (an address
  // of the wrong size), name_refused, lookup_failed, dial_timed_out (the
  // lookup ran past `deadline`), not_allowed (the target policy allows none
  // of the addresses).
  asio::awaitable<std::tuple<TargetPlan, Error>> ForConnect(const Request& r, const std::string& text,
                                                            const asio::ip::tcp::endpoint& client,
                                                            MetricsShard* counts, Clock::time_point deadline) const;

  // A datagram's destination, as its address text (a symmetric exchange's,
  // or a name in a cone mode). An IP literal is dialled as given when no
  // rule, outbound address or port range needs its parsed form; anything
  // else goes through the Resolve hook (a literal resolves in place).
  // Refusals: lookup_failed, not_allowed, udp_loop (the relay's own UDP
  // address; a name's other addresses are still dialled).
  asio::awaitable<std::tuple<TargetPlan, Error>> ForDatagram(const std::string& dst,
                                                             const asio::ip::udp::endpoint& client) const;

  // The destination of a datagram that names an IP (in its address bytes,
  // or as the text of a name), as a plain address; none for a name to look
  // up. The cone modes send to it at once and check it with CheckDatagramTo
  // when it is new.
  static std::optional<asio::ip::udp::endpoint> Literal(const Datagram& d);

  // The target policy's refusal of a datagram from `client` to `to`, which
  // a cone mode asks of each new destination, or udp_loop when `to` is the
  // relay's own UDP address; none when it is allowed.
  Error CheckDatagramTo(const asio::ip::udp::endpoint& to, std::string_view client) const;

  // Whether the target policy (the server's and the user's) lets `ip` and
  // `port` through; an IPv4-mapped address counts as IPv4. The cone modes
  // ask it also of the senders that reach a mapping: an address the client
  // could not send to cannot send to it either.
  bool Allows(const asio::ip::address& ip, std::uint16_t port) const;

  // The local address a UDP socket of a family binds to: the outbound
  // address of that family, else any address.
  asio::ip::address LocalFor(bool v6) const;

  // Whether `ip`:`port` is where the server's own UDP relay listens: the
  // port is one of its UDP ports and the address is loopback, unspecified,
  // the address the port is bound at, or any address of this host. A
  // datagram sent there would come back in and be relayed again, once per
  // header nested in it. Only a relay port makes the address be looked at,
  // so that other destinations cost nothing.
  bool IsRelay(const asio::ip::address& ip, std::uint16_t port) const;

 private:
  // Whether dialling needs the resolved addresses: a target policy filters
  // them, or an outbound address is chosen by their family.
  bool NeedsResolved() const;
  // The outbound address of a family: the user's, else the server's.
  std::optional<asio::ip::address> Outbound(bool v6) const;
  // Looks "host:port" up through the Resolve hook, off the I/O thread and
  // within the server's LookupTimeout. No host stands for the IPv4
  // loopback address; an IPv4-mapped address is the IPv4 one. A failure is
  // of kind lookup_failed, with the lookup's text.
  asio::awaitable<std::tuple<ResolvedAddresses, Error>> LookUp(std::string network, const std::string& addr,
                                                               const asio::ip::address& client) const;
  // Keeps the addresses the target policy allows, in their order; when it
  // allows none, the first address refused.
  std::optional<asio::ip::address> KeepAllowed(ResolvedAddresses& t) const;
  // The plan for addresses that passed: ordered, with the outbound
  // addresses and the port range.
  TargetPlan Plan(ResolvedAddresses t) const;

  const Server& s_;
  const UserPolicy* user_;
};

}  // namespace socks5
