/*
 * Turns rule text into address ranges and answers whether an address and port fall inside them.
 * Parsing goes inward: a target rule splits off its ports, what is left becomes a word's list of
 * ranges or a single range, and the private parsers return a bare reason that the public ones join
 * to the quoted text. Stored ranges and tested addresses both pass through BitsOf, so an
 * IPv4-mapped IPv6 address and its IPv4 form meet the same rules. TargetPolicy flattens each rule
 * into one entry per range and lets a deny match outweigh the allow list.
 */
#include "socks5/policy.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "socks5/address.hpp"

namespace socks5 {
namespace {

Error RuleError(std::string_view text, std::string_view why) {
  return Error::Text(fmt::format("\"{}\": {}", text, why));
}

// The top `bits` of a 64-bit word set.
std::uint64_t TopBits(unsigned bits) {
  // Shifting a 64-bit value by 64 is undefined, so zero bits cannot go through the shift below.
  if (bits == 0) return 0;
  if (bits >= 64) return ~std::uint64_t{0};
  return ~std::uint64_t{0} << (64 - bits);
}

// Reads eight bytes with the first as the most significant, so that a TopBits mask covers the
// leading bits of the address.
std::uint64_t Word(const std::array<unsigned char, 16>& b, std::size_t from) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) w = w << 8 | b[from + i];
  return w;
}

// An address reduced to what ranges compare: IPv4 (mapped ones included) in
// the low 32 bits, IPv6 as two 64-bit halves.
struct Bits {
  bool v6;
  std::uint64_t hi, lo;
};

Bits BitsOf(const asio::ip::address& ip) noexcept {
  if (ip.is_v4()) return {false, 0, ip.to_v4().to_uint()};
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped())
    return {false, 0, asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint()};
  const auto b = v6.to_bytes();
  return {true, Word(b, 0), Word(b, 8)};
}

// Slots a word does not need are nullptr, and ParseRanges skips them.
struct NamedRanges {
  const char* word;
  std::array<const char*, 4> ranges;
};

// ParseRanges drops the parse error of these texts, so a mistyped one would turn into an empty
// range that matches nothing, without a message.
constexpr std::array<NamedRanges, 3> kWords = {{
    {"loopback", {"127.0.0.0/8", "0.0.0.0/8", "::1/128", "::/128"}},
    {"private", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}},
    {"link-local", {"169.254.0.0/16", "fe80::/10", nullptr, nullptr}},
}};

// Three digits at most keep the value below 1000, so it cannot overflow; the caller checks it
// against the address width.
std::optional<unsigned> ParsePrefix(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

IPRange::IPRange(const asio::ip::address& ip, unsigned prefixLength) noexcept {
  const Bits bits = BitsOf(ip);
  empty_ = false;
  v6_ = bits.v6;
  prefix_ = std::min(prefixLength, bits.v6 ? 128u : 32u);
  if (v6_) {
    maskHi_ = TopBits(prefix_);
    // A /48 leaves this mask zero, so the low half is ignored; a /72 keeps its top 8 bits.
    maskLo_ = TopBits(prefix_ > 64 ? prefix_ - 64 : 0);
  } else {
    // IPv4 sits in the low 32 bits, so the mask is moved down to it: /8 becomes 0xFF000000.
    maskLo_ = TopBits(prefix_) >> 32;
  }
  hi_ = bits.hi & maskHi_;
  lo_ = bits.lo & maskLo_;
}

bool IPRange::Contains(const asio::ip::address& ip) const noexcept {
  if (empty_) return false;
  const Bits a = BitsOf(ip);
  return a.v6 == v6_ && (a.hi & maskHi_) == hi_ && (a.lo & maskLo_) == lo_;
}

asio::ip::address IPRange::Network() const {
  if (!v6_) return asio::ip::address_v4(static_cast<std::uint32_t>(lo_));
  asio::ip::address_v6::bytes_type b{};
  for (std::size_t i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(hi_ >> (56 - 8 * i));
    b[8 + i] = static_cast<unsigned char>(lo_ >> (56 - 8 * i));
  }
  return asio::ip::address_v6(b);
}

std::string IPRange::Text() const {
  if (empty_) return "(empty)";
  return fmt::format("{}/{}", IPText(Network()), prefix_);
}

namespace {

// The parsers below give what is wrong without the text; the public ones put
// the text in front.
using Why = std::string;

std::tuple<IPRange, Why> ParseRange(std::string_view text) {
  using R = std::tuple<IPRange, Why>;
  const auto slash = text.find('/');
  // With no slash, find gives npos and substr takes the whole text.
  const auto ip = ParseIP(text.substr(0, slash));
  if (!ip) return R{IPRange{}, "not an IP address or CIDR range"};
  const bool mapped = ip->is_v6() && ip->to_v6().is_v4_mapped();
  const unsigned width = ip->is_v6() ? 128 : 32;
  unsigned prefix = width;
  if (slash != std::string_view::npos) {
    const auto p = ParsePrefix(text.substr(slash + 1));
    if (!p || *p > width)
      return R{IPRange{}, fmt::format("the prefix length must be a number from 0 to {}", width)};
    prefix = *p;
  }
  // A mapped address is an IPv4 one: its prefix counts past the 96 bits of
  // the mapping.
  if (mapped) {
    if (prefix < 96) return R{IPRange{}, "an IPv4-mapped range needs a prefix of at least 96"};
    prefix -= 96;
  }
  const IPRange r(*ip, prefix);
  // Network() returns IPv4 for a mapped range, so the address as written must be unmapped too or
  // the comparison below would refuse every mapped range.
  const auto same = mapped ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped,
                                                                        ip->to_v6()))
                           : *ip;
  if (r.Network() != same)
    return R{IPRange{}, fmt::format("the address has bits set past the prefix (the range is {})",
                             r.Text())};
  return R{r, {}};
}

std::tuple<std::vector<IPRange>, Why> ParseRanges(std::string_view text) {
  using R = std::tuple<std::vector<IPRange>, Why>;
  for (const auto& w : kWords) {
    if (text != w.word) continue;
    std::vector<IPRange> out;
    for (const char* range : w.ranges) {
      if (range) out.push_back(std::get<0>(ParseIPRange(range)));
    }
    return R{std::move(out), {}};
  }
  auto [range, why] = ParseRange(text);
  if (!why.empty()) {
    if (text.find_first_of("0123456789:") == std::string_view::npos)
      why = "not a CIDR range nor one of the words loopback, private, link-local";
    return R{std::vector<IPRange>{}, std::move(why)};
  }
  return R{{range}, {}};
}

}  // namespace

std::tuple<IPRange, Error> ParseIPRange(std::string_view text) {
  auto [range, why] = ParseRange(text);
  if (!why.empty()) return {IPRange{}, RuleError(text, why)};
  return {range, Error{}};
}

std::tuple<std::vector<IPRange>, Error> ParseIPRanges(std::string_view text) {
  auto [ranges, why] = ParseRanges(text);
  if (!why.empty()) return {std::vector<IPRange>{}, RuleError(text, why)};
  return {std::move(ranges), Error{}};
}

bool TargetRule::Matches(const asio::ip::address& ip, std::uint16_t port) const noexcept {
  // Both bounds are inclusive, so a single port has them equal.
  if (port < PortLow || port > PortHigh) return false;
  return std::any_of(Ranges.begin(), Ranges.end(),
                     [&](const IPRange& r) { return r.Contains(ip); });
}

// Ports on an IPv6 range need brackets around the range, prefix included: "[fe80::/10]:22" gives
// fe80::/10 and port 22, while "::1:22" is read as one bare address. IPv4 ranges and words take
// the ports directly, as in "private:80-443".
std::tuple<TargetRule, Error> ParseTargetRule(std::string_view text) {
  using R = std::tuple<TargetRule, Error>;
  std::string_view where = text;
  std::string_view ports;
  bool hasPorts = false;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return R{TargetRule{}, RuleError(text, "missing ']'")};
    where = text.substr(1, close - 1);
    const auto after = text.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return R{TargetRule{}, RuleError(text, "expected ':' and ports after ']'")};
      ports = after.substr(1);
      hasPorts = true;
    }
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // One colon: a range or word and its ports. Two or more: bare IPv6.
    const auto colon = text.find(':');
    where = text.substr(0, colon);
    ports = text.substr(colon + 1);
    hasPorts = true;
  }

  auto [ranges, why] = ParseRanges(where);
  if (!why.empty()) {
    if (where != text) why = fmt::format("{}: {}", where, why);
    return R{TargetRule{}, RuleError(text, why)};
  }
  TargetRule rule;
  rule.Ranges = std::move(ranges);
  if (hasPorts) {
    const auto dash = ports.find('-');
    const auto low = ParsePort(ports.substr(0, dash));
    const auto high = dash == std::string_view::npos ? low : ParsePort(ports.substr(dash + 1));
    if (!low || !high)
      return R{TargetRule{}, RuleError(text, "ports must be N or N-M, numbers from 0 to 65535")};
    if (*low > *high) return R{TargetRule{}, RuleError(text, "the port range ends before it starts")};
    rule.PortLow = *low;
    rule.PortHigh = *high;
  }
  return R{std::move(rule), {}};
}

Error IPRangeSet::Add(std::string_view text) {
  // The target rule form without ports, so "[::1]" is accepted as well.
  auto [parsed, err] = ParseTargetRule(text);
  if (err) return err;
  if (parsed.PortLow != 0 || parsed.PortHigh != 65535)
    return RuleError(text, "names addresses only, no ports");
  // Reached only after both checks, so refused text leaves the set as it was.
  ranges_.insert(ranges_.end(), parsed.Ranges.begin(), parsed.Ranges.end());
  return {};
}

bool IPRangeSet::Contains(const asio::ip::address& ip) const noexcept {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const IPRange& r) { return r.Contains(ip); });
}

Error TargetPolicy::Add(std::vector<Entry>& to, std::string_view rule) {
  auto [parsed, err] = ParseTargetRule(rule);
  if (err) return err;
  // "private:80" becomes four entries, each with ports 80 to 80.
  for (const auto& r : parsed.Ranges) to.push_back(Entry{r, parsed.PortLow, parsed.PortHigh});
  return {};
}

Error TargetPolicy::Allow(std::string_view rule) { return Add(allow_, rule); }
Error TargetPolicy::Deny(std::string_view rule) { return Add(deny_, rule); }

bool TargetPolicy::AnyMatches(const std::vector<Entry>& entries, const asio::ip::address& ip,
                              std::uint16_t port) noexcept {
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
    return port >= e.low && port <= e.high && e.range.Contains(ip);
  });
}

bool TargetPolicy::Allowed(const asio::ip::address& target, std::uint16_t port) const noexcept {
  if (AnyMatches(deny_, target, port)) return false;
  return allow_.empty() || AnyMatches(allow_, target, port);
}

}  // namespace socks5
