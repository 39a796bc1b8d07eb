/*
 * Turns the destination a client named into a TargetPlan, or into an error that says why it is
 * refused. ForConnect and ForDatagram obtain addresses from the request itself or through LookUp,
 * let KeepAllowed drop the denied ones, and hand the rest to Plan, which orders them and adds the
 * outbound addresses and the port range. A datagram that already names an IP can instead go
 * through Literal and CheckDatagramTo, with no lookup and no plan. IPv4-mapped addresses are
 * unmapped before a rule or the relay check sees them, so both compare one form.
 */
#include "target/resolver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "socks5/address.hpp"
#include "socks5/datagram.hpp"
#include "socks5/hooks.hpp"
#include "socks5/messages.hpp"
#include "socks5/metrics.hpp"
#include "socks5/user_policy.hpp"
#include "platform/platform.hpp"
#include "target/lookups.hpp"

namespace socks5 {

namespace {

// The order in which a name's addresses are tried: the two families
// alternate, starting with the family of the address the lookup put first.
std::vector<asio::ip::address> Interleave(std::vector<asio::ip::address> ips) {
  // Also keeps front() below from being called on an empty list.
  if (ips.size() < 2) return ips;
  std::vector<asio::ip::address> first, second;
  const bool firstIsV6 = ips.front().is_v6();
  for (const auto& ip : ips) (ip.is_v6() == firstIsV6 ? first : second).push_back(ip);
  std::vector<asio::ip::address> out;
  out.reserve(ips.size());
  // The order within a family is kept, and the longer family's rest follows at the end: v6a, v6b,
  // v6c, v4a becomes v6a, v4a, v6b, v6c.
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

Error LoopRefused(std::string_view client, std::string_view dst) {
  return Error::Text(errc::udp_loop,
                     fmt::format("udp datagram from {} to {} dropped: the relay's own address", client, dst));
}

// The text's length comes from the view's size, not from the length byte. The view must not be
// empty, or size() - 1 would wrap around; both callers test for that first.
std::string_view NameText(ByteView addr) {
  // The first byte is the name's length.
  return std::string_view(reinterpret_cast<const char*>(addr.data()) + 1, addr.size() - 1);
}

}  // namespace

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
    // KeepAllowed and OutboundFor go by the address as it stands, so a mapped one left as it is
    // would be matched as IPv6 and leave from the IPv6 outbound address.
    return Unmapped(asio::ip::address_v6(b));
  }
  return std::nullopt;
}

Error CheckDestinationName(std::uint8_t atyp, ByteView addr) {
  if (atyp != ATYPDomain || addr.empty()) return {};
  if (Error bad = CheckHostName(NameText(addr))) return Error::Text(errc::name_refused, bad.message());
  return {};
}

Error ConnectTimedOut(const std::string& addr, std::chrono::milliseconds limit) {
  return Error::Text(errc::dial_timed_out, fmt::format("dial tcp {}: no connection within {} ms", addr, limit.count()));
}

std::string TargetPlan::OutboundText(const asio::ip::address& target) const {
  const auto& local = OutboundFor(target);
  return local ? AddressText(*local, 0) : std::string();
}

asio::awaitable<std::tuple<TargetPlan, Error>> TargetResolver::ForConnect(const Request& r, const std::string& text,
                                                                          const asio::ip::tcp::endpoint& client,
                                                                          MetricsShard* counts,
                                                                          Clock::time_point deadline) const {
  using R = std::tuple<TargetPlan, Error>;
  ResolvedAddresses found;
  if (r.Atyp == ATYPIPv4 || r.Atyp == ATYPIPv6) {
    const auto ip = DestinationIP(r.Atyp, r.DstAddr);
    const auto port = DecodePort(r.DstPort);
    if (!ip || !port) co_return R{TargetPlan{}, ErrBadRequest};
    found = ResolvedAddresses{{*ip}, *port};
  } else {
    if (Error bad = CheckDestinationName(r.Atyp, r.DstAddr)) {
      // Counted as a lookup that gave no address, as the client sees it.
      if (counts) counts->Lookup(true);
      co_return R{TargetPlan{}, bad};
    }
    auto [ips, err] = co_await LookUp("tcp", text, client.address());
    if (counts) counts->Lookup(static_cast<bool>(err));
    if (err) co_return R{TargetPlan{}, err};
    // The lookup is bounded by LookupTimeout, not by the deadline, so it can succeed too late. It
    // has then been counted as a success already, and only the dial is given up.
    if (Clock::now() >= deadline) {
      co_return R{TargetPlan{}, ConnectTimedOut(text, s_.ConnectTimeout)};
    }
    found = std::move(ips);
  }
  // A value comes back only when every address was refused; if just some were, they are gone from
  // found and the rest are dialled.
  if (const auto denied = KeepAllowed(found)) {
    co_return R{TargetPlan{}, Error::Text(errc::not_allowed,
                                          fmt::format("CONNECT from {} to {} ({}) not allowed: target denied",
                                                      EndpointText(client), text, AddressText(*denied, found.Port)))};
  }
  co_return R{Plan(std::move(found)), Error{}};
}

asio::awaitable<std::tuple<TargetPlan, Error>> TargetResolver::ForDatagram(const std::string& dst,
                                                                           const asio::ip::udp::endpoint& client) const {
  using R = std::tuple<TargetPlan, Error>;
  // A port range needs the family of the address to bind. A name is looked
  // up here in any case, under the client's share of lookups, so that one
  // client's slow names never hold up another's; the dial hook then gets
  // a literal, as CONNECT's does.
  std::string host, portText;
  SplitHostPort(dst, host, portText);
  if (const auto ip = ParseIP(host); ip && !NeedsResolved() && !s_.OutboundUDPPorts.Set()) {
    // Port text that does not parse becomes 0 in the plan, a port IsRelay never matches.
    TargetPlan plan = Plan(ResolvedAddresses{{Unmapped(*ip)}, ParsePort(portText).value_or(0)});
    if (IsRelay(plan.IPs.front(), plan.Port)) co_return R{TargetPlan{}, LoopRefused(EndpointText(client), dst)};
    plan.AsGiven = true;
    co_return R{std::move(plan), Error{}};
  }
  auto [found, err] = co_await LookUp("udp", dst, client.address());
  if (err) co_return R{TargetPlan{}, err};
  if (const auto denied = KeepAllowed(found)) {
    co_return R{TargetPlan{}, Error::Text(errc::not_allowed,
                                          fmt::format("udp datagram from {} to {} ({}) dropped: target denied",
                                                      EndpointText(client), dst, AddressText(*denied, found.Port)))};
  }
  // A name may stand for the relay among other addresses: those others
  // are dialled.
  std::erase_if(found.IPs, [&](const asio::ip::address& ip) { return IsRelay(ip, found.Port); });
  // KeepAllowed left at least one address, so an empty list here means that each of them was the
  // relay's, and the failure is udp_loop rather than not_allowed.
  if (found.IPs.empty()) co_return R{TargetPlan{}, LoopRefused(EndpointText(client), dst)};
  co_return R{Plan(std::move(found)), Error{}};
}

std::optional<asio::ip::udp::endpoint> TargetResolver::Literal(const Datagram& d) {
  const auto port = DecodePort(d.DstPort);
  if (!port) return std::nullopt;
  std::optional<asio::ip::address> ip = DestinationIP(d.Atyp, d.DstAddr);
  if (d.Atyp == ATYPDomain && !d.DstAddr.empty()) ip = ParseIP(NameText(d.DstAddr));
  if (!ip) return std::nullopt;
  return asio::ip::udp::endpoint(Unmapped(*ip), *port);
}

Error TargetResolver::CheckDatagramTo(const asio::ip::udp::endpoint& to, std::string_view client) const {
  // The policy is asked before the relay check, so a relay address that the rules also deny is
  // reported as not_allowed.
  if (!Allows(to.address(), to.port())) {
    return Error::Text(errc::not_allowed,
                       fmt::format("udp datagram from {} to {} dropped: target denied", client, EndpointText(to)));
  }
  if (IsRelay(to.address(), to.port())) return LoopRefused(client, EndpointText(to));
  return {};
}

bool TargetResolver::IsRelay(const asio::ip::address& ip, std::uint16_t port) const {
  if (port == 0) return false;
  const asio::ip::address plain = Unmapped(ip);
  bool relayPort = false;
  for (const auto& b : s_.bound_) {
    if (b.udpPort != port) continue;
    if (b.ip == plain) return true;
    relayPort = true;
  }
  if (!relayPort) return false;
  // The port is a relay's: any address that reaches this host there may be
  // the relay's (a relay bound at every address listens at each of them).
  return plain.is_loopback() || plain.is_unspecified() || platform::IsLocalAddress(plain);
}

bool TargetResolver::Allows(const asio::ip::address& ip, std::uint16_t port) const {
  // Loaded once, so that Empty and Allowed ask the same rule set even if another is stored
  // meanwhile.
  const auto rules = s_.TargetRules.load();
  const asio::ip::address plain = Unmapped(ip);
  // Both rule sets must agree, and an absent or empty one lets everything through. A user's rules
  // can therefore narrow the server's but never widen them.
  return (!rules || rules->Empty() || rules->Allowed(plain, port)) &&
         (!user_ || user_->Targets.Empty() || user_->Targets.Allowed(plain, port));
}

// The fallback is made per family: a user with only OutboundIPv4 set still leaves from the
// server's OutboundIPv6 for IPv6 targets.
std::optional<asio::ip::address> TargetResolver::Outbound(bool v6) const {
  if (v6) {
    if (user_ && user_->OutboundIPv6) return *user_->OutboundIPv6;
    if (s_.OutboundIPv6) return *s_.OutboundIPv6;
  } else {
    if (user_ && user_->OutboundIPv4) return *user_->OutboundIPv4;
    if (s_.OutboundIPv4) return *s_.OutboundIPv4;
  }
  return std::nullopt;
}

asio::ip::address TargetResolver::LocalFor(bool v6) const {
  if (auto local = Outbound(v6)) return *local;
  return v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
}

// Must cover every rule set that KeepAllowed applies and every address that Outbound can return.
// On false, ForDatagram may take its short path for literals, which does not call KeepAllowed, so
// a source missing here would go unenforced there.
bool TargetResolver::NeedsResolved() const {
  if (user_ && (!user_->Targets.Empty() || user_->OutboundIPv4 || user_->OutboundIPv6)) return true;
  const auto rules = s_.TargetRules.load();
  return (rules && !rules->Empty()) || s_.OutboundIPv4 || s_.OutboundIPv6;
}

asio::awaitable<std::tuple<ResolvedAddresses, Error>> TargetResolver::LookUp(std::string network,
                                                                             const std::string& addr,
                                                                             const asio::ip::address& client) const {
  using R = std::tuple<ResolvedAddresses, Error>;
  auto [na, err] = co_await ResolveOffThreadWith(LookupsOf(s_), std::move(network), addr, s_.LookupTimeout,
                                                 LookupClientKey(client, s_.ClientNetworks));
  // Whatever the cause, the kind becomes lookup_failed, which DialFailureOf turns into
  // DialFailure::LookupFailed; only the message tells causes apart.
  if (err) co_return R{ResolvedAddresses{}, Error::Text(errc::lookup_failed, err.message())};
  ResolvedAddresses t;
  // Also keeps the list from being empty, on which ForConnect relies: KeepAllowed reports no
  // refusal for an empty list, and the plan would have nothing to dial.
  t.IPs = na.IPs.empty() ? std::vector<asio::ip::address>{asio::ip::address_v4::loopback()} : std::move(na.IPs);
  // Needed before KeepAllowed, which hands addresses to the rules without unmapping them, unlike
  // Allows.
  for (auto& ip : t.IPs) ip = Unmapped(ip);
  t.Port = na.Port;
  co_return R{std::move(t), Error{}};
}

// The partition is stable, so the lookup's preferred order survives and Interleave still starts
// with the right family. With A and C denied and B allowed, the list becomes B, A, C with the
// boundary after B; A and C are erased and nothing is returned.
std::optional<asio::ip::address> TargetResolver::KeepAllowed(ResolvedAddresses& t) const {
  const auto rules = s_.TargetRules.load();
  const bool serverRules = rules && !rules->Empty();
  const bool userRules = user_ && !user_->Targets.Empty();
  if (!serverRules && !userRules) return std::nullopt;
  // A name that resolves to some denied addresses is dialled at the others.
  const auto denied = std::stable_partition(t.IPs.begin(), t.IPs.end(), [&](const asio::ip::address& ip) {
    return (!serverRules || rules->Allowed(ip, t.Port)) && (!userRules || user_->Targets.Allowed(ip, t.Port));
  });
  std::optional<asio::ip::address> firstDenied;
  // The boundary at the start of a non-empty list means that nothing passed. The address is copied
  // out now because the erase below destroys it.
  if (denied == t.IPs.begin() && denied != t.IPs.end()) firstDenied = *denied;
  t.IPs.erase(denied, t.IPs.end());
  return firstDenied;
}

TargetPlan TargetResolver::Plan(ResolvedAddresses t) const {
  TargetPlan plan;
  plan.IPs = Interleave(std::move(t.IPs));
  plan.Port = t.Port;
  // Both families are filled in, as one plan may mix them; OutboundFor picks by the address being
  // dialled.
  plan.OutboundIPv4 = Outbound(false);
  plan.OutboundIPv6 = Outbound(true);
  plan.UDPPorts = s_.OutboundUDPPorts;
  return plan;
}

}  // namespace socks5
