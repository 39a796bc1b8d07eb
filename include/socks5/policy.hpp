// Access policy: which clients may use the server, and which targets they
// may reach.
//
// Address ranges are written in CIDR form: "10.0.0.0/8", "2001:db8::/32", or
// a bare address for that one address ("192.0.2.7" = /32, "::1" = /128). The
// address must be the range's first one (no bits set past the prefix), so a
// slip such as "10.1.2.3/8" is refused rather than widened. Three words stand
// for ranges in both families:
//
//   loopback    127.0.0.0/8, ::1/128, and the unspecified 0.0.0.0/8 and
//               ::/128 (a connection to them reaches this host)
//   private     10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
//   link-local  169.254.0.0/16, fe80::/10
//
// IPv4 and IPv6 ranges are apart: an IPv6 range never matches an IPv4
// address, and an IPv4-mapped IPv6 address (::ffff:127.0.0.1) is matched as
// the IPv4 address it carries, so a rule on 127.0.0.0/8 catches it. A range
// written in mapped form (::ffff:10.0.0.0/104) is the IPv4 range.
//
// Target rules add an optional port or port range to a range or word:
//
//   10.0.0.0/8             every port
//   192.0.2.7:80           port 80
//   private:22             port 22 in every private range
//   loopback:1-1023        ports 1 to 1023
//   [2001:db8::/32]:443    an IPv6 range with ports goes in brackets
//   [::1]                  brackets without ports: every port
//   2001:db8::/32          IPv6 without brackets never has a port part, so
//                          "::1:80" is the address ::1:80, not port 80
//
// The policies are filled before serving and only read afterwards; their
// checks are const, allocate nothing, and are safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/ip/address.hpp>

#include "socks5/errors.hpp"

namespace socks5 {

// One CIDR range of IPv4 or IPv6 addresses.
class IPRange {
 public:
  // An empty range, matching nothing.
  IPRange() = default;
  // The addresses that share the first `prefixLength` bits of `ip` (the
  // bits past it are ignored; a length past the family's is cut to it). An
  // IPv4-mapped `ip` makes an IPv4 range, its length counted in IPv4 bits.
  IPRange(const asio::ip::address& ip, unsigned prefixLength) noexcept;

  bool Contains(const asio::ip::address& ip) const noexcept;
  bool Empty() const noexcept { return empty_; }
  bool IsV6() const noexcept { return v6_; }
  unsigned PrefixLength() const noexcept { return prefix_; }
  // The range's first address.
  asio::ip::address Network() const;
  // Canonical text: "10.0.0.0/8", "2001:db8::/32".
  std::string Text() const;

 private:
  bool empty_ = true;
  bool v6_ = false;
  unsigned prefix_ = 0;
  // The network and its mask as 128 bits (IPv4 in the low 32).
  std::uint64_t hi_ = 0, lo_ = 0, maskHi_ = 0, maskLo_ = 0;
};

// "10.0.0.0/8", "2001:db8::/32", "192.0.2.7", "::1".
std::tuple<IPRange, Error> ParseIPRange(std::string_view text);

// A CIDR range or one of the words loopback, private, link-local (the ranges
// it stands for).
std::tuple<std::vector<IPRange>, Error> ParseIPRanges(std::string_view text);

// A target rule: ranges and the ports it covers (every port when none given).
struct TargetRule {
  std::vector<IPRange> Ranges;
  std::uint16_t PortLow = 0;
  std::uint16_t PortHigh = 65535;

  bool Matches(const asio::ip::address& ip, std::uint16_t port) const noexcept;
};

// "CIDR", "CIDR:PORTS", "[IPv6 CIDR]:PORTS", with a word in place of a CIDR;
// PORTS is "N" or "N-M" with N <= M.
std::tuple<TargetRule, Error> ParseTargetRule(std::string_view text);

// A set of addresses given as ranges and words (a range may be bracketed,
// "[::1]", but carries no ports). An empty set holds nothing: it suits lists
// of trusted peers, such as the balancers whose PROXY headers are believed.
class IPRangeSet {
 public:
  // Adds a CIDR range or word; on failure nothing is added.
  Error Add(std::string_view text);

  bool Contains(const asio::ip::address& ip) const noexcept;
  bool Empty() const noexcept { return ranges_.empty(); }

 private:
  std::vector<IPRange> ranges_;
};

// Which clients are served: an allow list of ranges and words, as for
// IPRangeSet; an empty list allows everyone.
class ClientPolicy {
 public:
  // Adds a CIDR range or word; on failure nothing is added.
  Error Allow(std::string_view rule) { return allow_.Add(rule); }

  bool Allowed(const asio::ip::address& client) const noexcept {
    return allow_.Empty() || allow_.Contains(client);
  }
  bool Empty() const noexcept { return allow_.Empty(); }

 private:
  IPRangeSet allow_;
};

// Which targets may be reached: a target is refused when a deny rule matches
// it; otherwise, when there is any allow rule, only targets an allow rule
// matches are allowed; with no rules everything is.
class TargetPolicy {
 public:
  // Each adds one target rule; on failure nothing is added.
  Error Allow(std::string_view rule);
  Error Deny(std::string_view rule);

  bool Allowed(const asio::ip::address& target, std::uint16_t port) const noexcept;
  template <class Endpoint>  // asio::ip::tcp::endpoint or udp::endpoint
  bool Allowed(const Endpoint& target) const noexcept {
    return Allowed(target.address(), target.port());
  }
  bool Empty() const noexcept { return allow_.empty() && deny_.empty(); }

 private:
  // Rules flattened to one range each, so a check walks one plain array.
  struct Entry {
    IPRange range;
    std::uint16_t low, high;
  };
  static Error Add(std::vector<Entry>& to, std::string_view rule);
  static bool AnyMatches(const std::vector<Entry>& entries, const asio::ip::address& ip,
                         std::uint16_t port) noexcept;
  std::vector<Entry> allow_, deny_;
};

}  // namespace socks5
