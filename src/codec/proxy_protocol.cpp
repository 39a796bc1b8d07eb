#include "codec/proxy_protocol.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "socks5/address.hpp"

namespace socks5::proxy_detail {

Error Missing(std::uint8_t first) {
  return Error::Text(fmt::format(
      "PROXY header missing: the connection does not start with a PROXY protocol signature "
      "(first byte 0x{:02x})",
      first));
}

Error Truncated(std::size_t got) {
  return Error::Text(
      fmt::format("PROXY header truncated: the connection ended after {} byte{} of it", got, got == 1 ? "" : "s"));
}

Error Malformed(std::string_view why) {
  return Error::Text(fmt::format("PROXY header malformed: {}", why));
}

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";  // "PROXY" is the v1 signature
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

constexpr std::uint8_t kCmdLocal = 0x0, kCmdProxy = 0x1;
constexpr std::uint8_t kFamUnspec = 0x0, kFamInet = 0x1, kFamInet6 = 0x2, kFamUnix = 0x3;
constexpr std::uint8_t kProtoStream = 0x1, kProtoDgram = 0x2;  // 0x0 is UNSPEC
constexpr std::size_t kInetBlock = 12, kInet6Block = 36;

// The shortest text of each of the four fields after "PROXY TCP4" / "TCP6":
// "0.0.0.0" or "::", then one-digit ports.
std::size_t MinFieldLength(bool v6, std::size_t field) {
  if (field <= 2) return v6 ? 2 : 7;
  return 1;
}

bool IsV1AddressChar(bool v6, char c) {
  if ((c >= '0' && c <= '9') || c == '.') return true;
  return v6 && (c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

Error BadByte(std::size_t offset, char c) {
  return Malformed(fmt::format("unexpected byte 0x{:02x} at offset {} of the text line",
                               static_cast<unsigned char>(c), offset));
}

std::uint16_t Port(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The four fields of a TCP4 / TCP6 line.
struct V1Fields {
  asio::ip::address source, destination;
  std::uint16_t sourcePort = 0, destinationPort = 0;
};

// Parses field 1 to 4 (source address, destination address, source port,
// destination port) of a TCP4 (v6 false) or TCP6 line into `out`.
Error ParseV1Field(std::size_t field, std::string_view text, bool v6, V1Fields& out) {
  static constexpr std::array<const char*, 4> kNames = {"source address", "destination address",
                                                        "source port", "destination port"};
  const char* name = kNames[field - 1];
  if (field <= 2) {
    const auto ip = ParseIP(text);
    if (!ip || ip->is_v6() != v6)
      return Malformed(fmt::format("{} is not an IPv{} address", name, v6 ? 6 : 4));
    (field == 1 ? out.source : out.destination) = *ip;
    return {};
  }
  // Decimal as the protocol writes it: no sign and no leading zero.
  const auto port = text.size() > 1 && text[0] == '0' ? std::nullopt : ParsePort(text);
  if (!port) return Malformed(fmt::format("{} is not a decimal number from 0 to 65535", name));
  (field == 3 ? out.sourcePort : out.destinationPort) = *port;
  return {};
}

Error LineTooLong() { return Malformed("text line without CRLF in its first 107 bytes"); }

}  // namespace

V1Progress CheckV1(std::string_view line) {
  const std::size_t have = line.size();
  // "PROXY " first; a mismatch inside "PROXY" means there is no header.
  if (have <= kV1Prefix.size()) {
    for (std::size_t i = 0; i < have; ++i) {
      if (line[i] == kV1Prefix[i]) continue;
      if (i < kV1Prefix.size() - 1) return {Missing(static_cast<std::uint8_t>(line[0]))};
      return {BadByte(i, line[i])};
    }
    // The protocol word is next: read its first four letters in one go.
    if (have == kV1Prefix.size()) return {{}, false, 4};
    return {{}, false, kV1Prefix.size() - have};
  }
  // The protocol word, or as much of it as has arrived.
  const std::string_view word = line.substr(kV1Prefix.size(), 7);
  const auto starts = [&](std::string_view full) {
    return full.substr(0, word.size()) == word.substr(0, full.size());
  };
  const bool tcp4 = starts("TCP4"), tcp6 = starts("TCP6");
  if (!tcp4 && !tcp6 && !starts("UNKNOWN"))
    return {Malformed("unknown protocol in the text line (not TCP4, TCP6 or UNKNOWN)")};
  constexpr std::size_t kTailStart = 10;  // "PROXY TCP4", "PROXY UNKN"
  if (have < kTailStart) return {{}, false, kTailStart - have};

  if (!tcp4 && !tcp6) {
    // UNKNOWN, then either CRLF or a space and anything up to the CRLF.
    constexpr std::size_t kWordEnd = 13;  // "PROXY UNKNOWN"
    if (have < kWordEnd) return {{}, false, kWordEnd - have};
    for (std::size_t i = kWordEnd; i < have; ++i) {
      const char c = line[i];
      if (i == kWordEnd && c != ' ' && c != '\r') return {BadByte(i, c)};
      if (line[i - 1] == '\r' && c != '\n') return {BadByte(i, c)};
      if (c == '\n') {
        if (line[i - 1] != '\r' || i + 1 != have) return {BadByte(i, c)};
        return {{}, true, 0};
      }
    }
    const std::size_t want = line.back() == '\r' ? 1 : 2;  // at least the CRLF
    if (have + want > ProxyV1MaxLine) return {LineTooLong()};
    return {{}, false, want};
  }

  // TCP4 / TCP6: " src dst sport dport\r\n", single spaces. Each field is
  // checked as soon as it ends, so a bad line fails before the reads that
  // only a good one would fill.
  V1Fields fields;
  std::size_t spaces = 0;  // the field being read: 1 to 4
  std::size_t fieldStart = 0;
  for (std::size_t i = kTailStart; i < have; ++i) {
    const char c = line[i];
    if (i == kTailStart && c != ' ') return {BadByte(i, c)};
    const bool ends = c == ' ' || c == '\r';
    if (ends && spaces > 0) {
      if (i == fieldStart) return {BadByte(i, c)};  // an empty field
      if (c == '\r' && spaces < 4) return {BadByte(i, c)};
      if (Error err = ParseV1Field(spaces, line.substr(fieldStart, i - fieldStart), tcp6, fields))
        return {err};
    }
    if (c == ' ') {
      if (++spaces > 4) return {BadByte(i, c)};
      fieldStart = i + 1;
    } else if (c == '\r') {
      if (i + 1 < have && line[i + 1] != '\n') return {BadByte(i + 1, line[i + 1])};
    } else if (c == '\n') {
      if (line[i - 1] != '\r' || i + 1 != have) return {BadByte(i, c)};
      return {{}, true, 0};
    } else if (!IsV1AddressChar(tcp6, c) || (spaces > 2 && (c < '0' || c > '9'))) {
      return {BadByte(i, c)};
    }
  }
  // The fewest bytes any valid line still holds from here: the rest of an
  // empty current field, each field not begun with its space, and the CRLF.
  std::size_t want = 0;
  if (line.back() == '\r') {
    want = 1;
  } else {
    want = 2;
    if (spaces > 0 && fieldStart == have) want += MinFieldLength(tcp6, spaces);
    for (std::size_t field = spaces + 1; field <= 4; ++field)
      want += 1 + MinFieldLength(tcp6, field);
  }
  if (have + want > ProxyV1MaxLine) return {LineTooLong()};
  return {{}, false, want};
}

std::tuple<ProxyHeader, Error> ParseV1(std::string_view line) {
  using R = std::tuple<ProxyHeader, Error>;
  ProxyHeader h;
  h.Version = 1;
  if (line.substr(kV1Prefix.size(), 7) == "UNKNOWN") {
    h.Local = true;
    return R{h, {}};
  }
  const bool v6 = line.substr(kV1Prefix.size(), 4) == "TCP6";
  // CheckV1 has made sure of the shape: " a b c d\r\n", four non-empty fields.
  std::string_view rest = line.substr(11, line.size() - 13);
  V1Fields fields;
  for (std::size_t field = 1; field <= 4; ++field) {
    const auto space = rest.find(' ');
    if (Error err = ParseV1Field(field, rest.substr(0, space), v6, fields))
      return R{ProxyHeader{}, err};
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  h.Source = {fields.source, fields.sourcePort};
  h.Destination = {fields.destination, fields.destinationPort};
  return R{h, {}};
}

std::tuple<std::size_t, Error> CheckV2Fixed(const std::array<std::uint8_t, ProxyV2FixedSize>& fixed) {
  using R = std::tuple<std::size_t, Error>;
  if (!std::equal(kV2Signature.begin(), kV2Signature.end(), fixed.begin()))
    return R{0, Missing(fixed[0])};
  const std::uint8_t version = fixed[12] >> 4, command = fixed[12] & 0x0F;
  const std::uint8_t family = fixed[13] >> 4, proto = fixed[13] & 0x0F;
  const std::size_t length = std::size_t{fixed[14]} << 8 | fixed[15];
  if (version != 2) return R{0, Malformed(fmt::format("binary header of version {}", version))};
  if (command == kCmdLocal) return R{length, {}};  // the family is ignored
  if (command != kCmdProxy)
    return R{0, Malformed(fmt::format("binary header with unknown command 0x{:x}", command))};
  if (family > kFamUnix)
    return R{0, Malformed(fmt::format("binary header with unknown address family 0x{:x}", family))};
  if (proto > kProtoDgram)
    return R{0, Malformed(fmt::format("binary header with unknown transport 0x{:x}", proto))};
  if (proto == kProtoStream && (family == kFamInet || family == kFamInet6)) {
    const std::size_t need = family == kFamInet ? kInetBlock : kInet6Block;
    if (length < need)
      return R{0, Malformed(fmt::format(
                      "binary header of {} address bytes, too few for TCP over IPv{} ({})",
                      length, family == kFamInet ? 4 : 6, need))};
  }
  return R{length, {}};
}

ProxyHeader ParseV2(const std::array<std::uint8_t, ProxyV2FixedSize>& fixed,
                    const std::uint8_t* block) {
  ProxyHeader h;
  h.Version = 2;
  const std::uint8_t command = fixed[12] & 0x0F;
  const std::uint8_t family = fixed[13] >> 4, proto = fixed[13] & 0x0F;
  // UNSPEC, UNIX and datagram headers are valid but say nothing this server
  // can use as a TCP client's address: use the connection's own, as for LOCAL.
  if (command == kCmdLocal || proto != kProtoStream || family == kFamUnspec ||
      family == kFamUnix) {
    h.Local = true;
    return h;
  }
  if (family == kFamInet) {
    asio::ip::address_v4::bytes_type src, dst;
    std::copy(block, block + 4, src.begin());
    std::copy(block + 4, block + 8, dst.begin());
    h.Source = {asio::ip::address_v4(src), Port(block + 8)};
    h.Destination = {asio::ip::address_v4(dst), Port(block + 10)};
  } else {
    asio::ip::address_v6::bytes_type src, dst;
    std::copy(block, block + 16, src.begin());
    std::copy(block + 16, block + 32, dst.begin());
    h.Source = {asio::ip::address_v6(src), Port(block + 32)};
    h.Destination = {asio::ip::address_v6(dst), Port(block + 34)};
  }
  return h;
}

}  // namespace socks5::proxy_detail
