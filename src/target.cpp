/*
 * Turns the destination a client sent into addresses to dial and the local address to leave from.
 * LookUpTargets fills a DialTargets, KeepAllowedTargets cuts it down in place, and OutboundFor
 * picks the source address for one target; NeedsResolvedTargets tells whether a policy or an
 * outbound address calls for that work. IPv4-mapped addresses are unwrapped on the way in, because
 * the later steps go by address family.
 */
#include "target.hpp"

#include <algorithm>

#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/server.hpp"
#include "socks5/user_policy.hpp"
#include "target/lookups.hpp"

namespace socks5 {

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<std::uint16_t> DecodePort(ByteView port) {
  if (port.size() != 2) return std::nullopt;
  // High byte first: the bytes 1 and 187 give 1 * 256 + 187 = 443.
  return static_cast<std::uint16_t>(port[0] << 8 | port[1]);
}

std::optional<asio::ip::address> DestinationIP(std::uint8_t atyp, ByteView addr) {
  if (atyp == ATYPIPv4 && addr.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(addr.begin(), b.size(), b.begin());
    return asio::ip::address_v4(b);
  }
  if (atyp == ATYPIPv6 && addr.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(addr.begin(), b.size(), b.begin());
    return Unmapped(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

Error CheckDestinationName(std::uint8_t atyp, ByteView addr) {
  // The empty case must leave here, since size() - 1 below would wrap around.
  if (atyp != ATYPDomain || addr.empty()) return {};
  // The first byte is the name's length.
  return CheckHostName(std::string_view(reinterpret_cast<const char*>(addr.data()) + 1, addr.size() - 1));
}

asio::awaitable<std::tuple<DialTargets, Error>> LookUpTargets(const Server& s, std::string network,
                                                              const std::string& addr,
                                                              const asio::ip::address& client) {
  using R = std::tuple<DialTargets, Error>;
  auto [na, err] = co_await ResolveOffThreadWith(LookupsOf(s), std::move(network), addr, s.LookupTimeout,
                                                 LookupClientKey(client));
  if (err) co_return R{DialTargets{}, err};
  DialTargets t;
  // Replaces an empty list, so that a successful lookup leaves at least one address to filter and
  // dial.
  t.IPs = na.IPs.empty() ? std::vector<asio::ip::address>{asio::ip::address_v4::loopback()} : std::move(na.IPs);
  for (auto& ip : t.IPs) ip = Unmapped(ip);
  t.Port = na.Port;
  co_return R{std::move(t), Error{}};
}

bool NeedsResolvedTargets(const Server& s, const UserPolicy* user) {
  if (user && (!user->Targets.Empty() || user->OutboundIPv4 || user->OutboundIPv6)) return true;
  const auto rules = s.TargetRules.load();
  return (rules && !rules->Empty()) || s.OutboundIPv4 || s.OutboundIPv6;
}

std::optional<asio::ip::address> KeepAllowedTargets(const Server& s, DialTargets& t, const UserPolicy* user) {
  const auto rules = s.TargetRules.load();
  const bool serverRules = rules && !rules->Empty();
  const bool userRules = user && !user->Targets.Empty();
  if (!serverRules && !userRules) return std::nullopt;
  // A name that resolves to some denied addresses is dialled at the others.
  const auto denied = std::stable_partition(t.IPs.begin(), t.IPs.end(), [&](const asio::ip::address& ip) {
    return (!serverRules || rules->Allowed(ip, t.Port)) && (!userRules || user->Targets.Allowed(ip, t.Port));
  });
  std::optional<asio::ip::address> firstDenied;
  // Set only when nothing is left. With the first of two addresses denied, the other moves to the
  // front and the result is none; a list empty from the start also gives none.
  if (denied == t.IPs.begin() && denied != t.IPs.end()) firstDenied = *denied;
  t.IPs.erase(denied, t.IPs.end());
  return firstDenied;
}

std::string OutboundFor(const Server& s, const asio::ip::address& target, const UserPolicy* user) {
  // Goes by the address's own family: one still IPv4-mapped would get the IPv6 source.
  if (target.is_v4()) {
    if (user && user->OutboundIPv4) return AddressText(*user->OutboundIPv4, 0);
    if (s.OutboundIPv4) return AddressText(*s.OutboundIPv4, 0);
  } else {
    if (user && user->OutboundIPv6) return AddressText(*user->OutboundIPv6, 0);
    if (s.OutboundIPv6) return AddressText(*s.OutboundIPv6, 0);
  }
  return {};
}

}  // namespace socks5
