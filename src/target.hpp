// Where a request goes: from the destination a client named to the
// addresses the server dials. The port bytes, the host-name check, the
// lookup through the Resolve hook, the target policy and the local address
// each family leaves from are decided here, for CONNECT and for UDP alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "socks5/errors.hpp"
#include "socks5/socks5.hpp"

namespace socks5 {

class Server;
struct UserPolicy;

// The IP without its IPv4-mapped IPv6 wrapping.
asio::ip::address Unmapped(const asio::ip::address& a);

// The port of a destination's two port bytes; none when they are not two.
std::optional<std::uint16_t> DecodePort(ByteView port);

// The IP of a destination given as an IPv4 or IPv6 address, an IPv4-mapped
// IPv6 address as the IPv4 address it stands for; none for a name or an
// address of the wrong size.
std::optional<asio::ip::address> DestinationIP(std::uint8_t atyp, ByteView addr);

// A destination name with control characters in it is refused before any
// lookup: a NUL would cut it short, and what a check saw would not be what
// is dialled. No failure for an address that is not a name.
Error CheckDestinationName(std::uint8_t atyp, ByteView addr);

// The addresses a destination comes to, in the order they are tried.
struct DialTargets {
  std::vector<asio::ip::address> IPs;
  std::uint16_t Port = 0;
};

// Looks "host:port" up through the Resolve hook, off the I/O thread and
// within the server's LookupTimeout. No host stands for this host, as the
// dial hooks take it: the IPv4 loopback address. An IPv4-mapped address is
// the IPv4 address it stands for, as in a request, so that the policy and
// the outbound address see its family. `client` is whose lookup it is: it
// waits behind that client's other lookups only.
asio::awaitable<std::tuple<DialTargets, Error>> LookUpTargets(const Server& s, std::string network,
                                                              const std::string& addr,
                                                              const asio::ip::address& client);

// Whether dialling needs the resolved addresses: a target policy filters
// them, or an outbound address is chosen by their family. `user` is the
// requesting user's policy, null when there is none.
bool NeedsResolvedTargets(const Server& s, const UserPolicy* user = nullptr);

// Keeps the addresses the server's target policy and then the user's allow,
// in their order. When they allow none, the targets are left empty and the
// first address refused is returned, for the failure's text.
std::optional<asio::ip::address> KeepAllowedTargets(const Server& s, DialTargets& t,
                                                    const UserPolicy* user = nullptr);

// The local address to dial `target` from: the user's outbound IP of its
// family, else the server's, with any port; empty for the system's choice.
std::string OutboundFor(const Server& s, const asio::ip::address& target, const UserPolicy* user = nullptr);

}  // namespace socks5
