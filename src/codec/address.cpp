/*
 * Converts addresses between text and the type, address and port bytes of SOCKS5, using its own
 * strict IP parsers. ParseAddress splits the text, tries the host as an IP address and falls back
 * to a domain name; AddressFromTriple goes the other way through IPText and JoinHostPort.
 * IPv4-mapped IPv6 addresses are turned into plain IPv4 both when text is encoded and when an
 * address is printed. The parsers report bad input by an empty optional or an Error and do not
 * throw for it themselves.
 */
#include "socks5/address.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "socks5/log.hpp"

namespace socks5 {
namespace {

Error AddrError(std::string_view text, std::string_view why) {
  return Error::Text(fmt::format("address {}: {}", text, why));
}

}  // namespace

// On an error both outputs are left empty. `text` must not be a view of either string, since they
// are cleared before it is read. The port is only cut out, not checked, so "host:" succeeds with
// an empty port.
Error SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  const auto last = text.rfind(':');
  if (last == std::string_view::npos) return AddrError(text, "missing port in address");
  std::size_t open_check = 0, close_check = 0;
  std::string_view h;
  if (!text.empty() && text[0] == '[') {
    const auto end = text.find(']');
    if (end == std::string_view::npos) return AddrError(text, "missing ']' in address");
    if (end + 1 == text.size()) return AddrError(text, "missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has one too many, while in
    // "[::1]80" the last colon lies inside the brackets and the port is missing.
    if (end + 1 != last) {
      return AddrError(text, text[end + 1] == ':' ? "too many colons in address"
                                                   : "missing port in address");
    }
    h = text.substr(1, end - 1);
    open_check = 1;
    close_check = end + 1;
  } else {
    h = text.substr(0, last);
    if (h.find(':') != std::string_view::npos) return AddrError(text, "too many colons in address");
  }
  // The searches start after the brackets already accepted: for "[::1]:80" at 1 for '[' and at 5
  // for ']'. Without brackets both start at 0, so a stray one anywhere is refused.
  if (text.find('[', open_check) != std::string_view::npos)
    return AddrError(text, "unexpected '[' in address");
  if (text.find(']', close_check) != std::string_view::npos)
    return AddrError(text, "unexpected ']' in address");
  host.assign(h);
  port.assign(text.substr(last + 1));
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A host already in brackets (a domain written "[::1]") keeps its own:
  // address text is never double-bracketed.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

std::optional<asio::ip::address_v4> ParseIPv4(std::string_view s) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t part = 0, i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    unsigned value = 0;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked at every digit, so a long run of digits is refused before the value can overflow.
      if (value > 255) return std::nullopt;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return std::nullopt;  // no leading zeros
    bytes[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Whatever follows the fourth number, as in "1.2.3.4.5", makes the text invalid.
  if (i != s.size()) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text: up to eight hex groups with at most one "::", optionally ending
// in an embedded dotted IPv4 address.
std::optional<asio::ip::address_v6> ParseIPv6(std::string_view s) {
  // Groups are stored from the front without a gap, and the place of "::" is only noted; the zeros
  // are put in at the end, when the number of groups is known.
  asio::ip::address_v6::bytes_type bytes{};
  int ellipsis = -1;  // group index where "::" stands
  int groups = 0;
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return asio::ip::address_v6(bytes);
  }
  while (i < s.size()) {
    if (groups == 8) return std::nullopt;
    // Embedded IPv4 in the last 32 bits.
    const auto rest = s.substr(i);
    const auto colon = rest.find(':');
    // A dot with no colon left means that this is the last piece, so the dotted form can only end
    // the address.
    if (rest.find('.') != std::string_view::npos && colon == std::string_view::npos) {
      // The dotted part fills two groups, so at most six may come before it.
      if (groups > 6) return std::nullopt;
      auto v4 = ParseIPv4(rest);
      if (!v4) return std::nullopt;
      auto b = v4->to_bytes();
      std::copy(b.begin(), b.end(), bytes.begin() + groups * 2);
      groups += 2;
      i = s.size();
      break;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (i < s.size() && HexValue(s[i]) >= 0) {
      if (++digits > 4) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(HexValue(s[i]));
      ++i;
    }
    if (digits == 0) return std::nullopt;
    bytes[groups * 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[groups * 2 + 1] = static_cast<std::uint8_t>(value);
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = groups;
      ++i;
      // Ending right after "::" is valid, as in "fe80::", unlike ending after a single colon.
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (ellipsis >= 0) {
    if (groups == 8) return std::nullopt;  // "::" must stand for at least one group
    // For "fe80::1" groups is 2 and ellipsis is 1, so tail is 1: fe80 stays in the first group and
    // 1 moves to the last, with zeros between.
    const int tail = groups - ellipsis;
    std::array<std::uint8_t, 16> out{};
    std::copy(bytes.begin(), bytes.begin() + ellipsis * 2, out.begin());
    std::copy(bytes.begin() + ellipsis * 2, bytes.begin() + groups * 2, out.end() - tail * 2);
    std::copy(out.begin(), out.end(), bytes.begin());
  } else if (groups != 8) {
    return std::nullopt;
  }
  return asio::ip::address_v6(bytes);
}

}  // namespace

// A colon alone decides which parser runs. A zone suffix such as "%eth0" is not accepted.
std::optional<asio::ip::address> ParseIP(std::string_view host) {
  if (host.find(':') != std::string_view::npos) {
    if (auto v6 = ParseIPv6(host)) return asio::ip::address(*v6);
    return std::nullopt;
  }
  if (auto v4 = ParseIPv4(host)) return asio::ip::address(*v4);
  return std::nullopt;
}

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string IPText(const asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return IPText(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // Longest run of two or more zero groups; the first of equal runs wins.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the last zero group of the run.
      i += best_len - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon: 2001:db8:0:0:1:0:0:1 prints
    // as 2001:db8::1:0:0:1.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

std::string AddressText(const asio::ip::address& ip, std::uint16_t port) {
  return JoinHostPort(IPText(ip), std::to_string(port));
}

Error CheckHostName(std::string_view host) {
  const bool control = std::any_of(host.begin(), host.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters,
    // so names in UTF-8 would be refused.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
  if (control) return Error::Text(fmt::format("host name {}: holds a control character", FormatQuotedText(host)));
  // An IP literal is an address, not a name; anything else with a colon or
  // a bracket would only confuse the resolver (a port, a bracketed address)
  // and is printed inside brackets of its own.
  if (host.find(':') == std::string_view::npos && (host.empty() || host[0] != '[')) return {};
  // A bare IPv6 address such as "::1" passes; "host:80" does not.
  if (host.find(':') != std::string_view::npos && ParseIP(host)) return {};
  return Error::Text(fmt::format("host name {}: not a host name (holds ':' or starts with '[')",
                                 FormatQuotedText(host)));
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  // Five digits stay within 99999, so the sum cannot overflow. Leading zeros are accepted: "00080"
  // is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::tuple<std::uint8_t, ByteSeq, ByteSeq, Error> ParseAddress(std::string_view text) {
  std::string host, port_text;
  if (Error err = SplitHostPort(text, host, port_text)) return {0, {}, {}, err};
  // Callers pass text formed from socket addresses, so the port is decimal;
  // anything else is refused rather than guessed at.
  const auto port = ParsePort(port_text);
  if (!port) return {0, {}, {}, AddrError(text, "invalid port")};
  // A domain is sent with its length in one byte, so 255 is the most that fits.
  if (host.size() > 255) return {0, {}, {}, AddrError(text, "host name too long")};
  // The high byte goes first: 1080 becomes 4 and 56.
  ByteSeq port_bytes{static_cast<std::uint8_t>(*port >> 8), static_cast<std::uint8_t>(*port)};
  if (auto ip = ParseIP(host)) {
    if (ip->is_v6() && ip->to_v6().is_v4_mapped())
      ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
    if (ip->is_v4()) {
      auto b = ip->to_v4().to_bytes();
      return {ATYPIPv4, ByteSeq(b.begin(), b.end()), std::move(port_bytes), {}};
    }
    auto b = ip->to_v6().to_bytes();
    return {ATYPIPv6, ByteSeq(b.begin(), b.end()), std::move(port_bytes), {}};
  }
  ByteSeq addr;
  addr.reserve(host.size() + 1);
  addr.push_back(static_cast<std::uint8_t>(host.size()));
  addr.insert(addr.end(), host.begin(), host.end());
  return {ATYPDomain, std::move(addr), std::move(port_bytes), {}};
}

// The address length, not `atyp`, tells IPv4 from IPv6. An address of another length leaves the
// host empty, so port 80 prints as ":80"; a port shorter than two bytes prints as 0.
std::string AddressFromTriple(std::uint8_t atyp, ByteView addr, ByteView port) {
  std::string host;
  if (atyp == ATYPDomain) {
    // The first byte is the length that ParseAddress puts in front; it is skipped and the rest of
    // `addr` is taken as the name.
    if (!addr.empty()) host.assign(addr.begin() + 1, addr.end());
  } else if (addr.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    host = IPText(asio::ip::address_v4(b));
  } else if (addr.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(addr.begin(), addr.end(), b.begin());
    host = IPText(asio::ip::address_v6(b));
  }
  unsigned p = port.size() >= 2 ? (unsigned{port[0]} << 8 | port[1]) : 0;
  return JoinHostPort(host, std::to_string(p));
}

}  // namespace socks5
