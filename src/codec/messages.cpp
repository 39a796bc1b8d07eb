/*
 * Builds the server's SOCKS5 answers, turns requests and replies into wire bytes, and traces
 * messages to the log. Request and Reply share one layout, four single bytes followed by address
 * and port, so one helper serializes both. The NewReply overload for an IP address and
 * NewFailureReply both end in the byte-level NewReply, which copies what its views refer to, so
 * local arrays can be passed to it.
 */
#include "socks5/messages.hpp"

#include <algorithm>

namespace socks5 {

namespace {

ByteSeq Serialize(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, const ByteSeq& addr,
                  const ByteSeq& port) {
  ByteSeq out(4 + addr.size() + port.size());
  out[0] = a;
  out[1] = b;
  out[2] = c;
  out[3] = d;
  std::copy(addr.begin(), addr.end(), out.begin() + 4);
  std::copy(port.begin(), port.end(), out.begin() + 4 + static_cast<std::ptrdiff_t>(addr.size()));
  return out;
}

}  // namespace

ByteSeq Request::Bytes() const { return Serialize(Ver, Cmd, Rsv, Atyp, DstAddr, DstPort); }

ByteSeq Reply::Bytes() const { return Serialize(Ver, Rep, Rsv, Atyp, BndAddr, BndPort); }

NegotiationReply NewNegotiationReply(std::uint8_t method) { return {Ver, method}; }

UserPassNegotiationReply NewUserPassNegotiationReply(std::uint8_t status) {
  return {UserPassVer, status};
}

Reply NewReply(std::uint8_t rep, std::uint8_t atyp, ByteView addr, ByteView port) {
  Reply r{Ver, rep, 0, atyp, {}, ByteSeq(port.begin(), port.end())};
  // A domain goes out behind its length octet: a 9-byte name makes BndAddr 10 bytes long.
  if (atyp == ATYPDomain) {
    r.BndAddr.reserve(addr.size() + 1);
    r.BndAddr.push_back(static_cast<std::uint8_t>(addr.size()));
  }
  r.BndAddr.insert(r.BndAddr.end(), addr.begin(), addr.end());
  return r;
}

Reply NewReply(std::uint8_t rep, const asio::ip::address& ip, std::uint16_t port) {
  // High byte first: port 8080 becomes 0x1f, 0x90.
  const std::uint8_t portBytes[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
  // is_v6 is tested first because to_v6 throws on an IPv4 address. A v4-mapped address fails this
  // condition and is sent below as its 4 IPv4 bytes.
  if (ip.is_v6() && !ip.to_v6().is_v4_mapped()) {
    const auto b = ip.to_v6().to_bytes();
    return NewReply(rep, ATYPIPv6, ByteView(b.data(), b.size()), portBytes);
  }
  const auto b = ip.is_v4() ? ip.to_v4().to_bytes() : asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_bytes();
  return NewReply(rep, ATYPIPv4, ByteView(b.data(), b.size()), portBytes);
}

Reply NewFailureReply(std::uint8_t rep, std::uint8_t requestAtyp) {
  static constexpr std::uint8_t zeros[16] = {};
  // A domain request is answered with a zero IPv4 address, which needs no length octet; an unknown
  // type takes the IPv6 form. Serialized, the two forms are 10 and 22 bytes long.
  const bool v4 = requestAtyp == ATYPIPv4 || requestAtyp == ATYPDomain;
  return NewReply(rep, v4 ? ATYPIPv4 : ATYPIPv6, ByteView(zeros, v4 ? 4 : 16), ByteView(zeros, 2));
}

void TraceNegotiationRequest(const NegotiationRequest& r) {
  Tracef("Got NegotiationRequest: {} {} {}\n", HexByte{r.Ver}, HexByte{r.NMethods}, ByteList{r.Methods});
}

void TraceUserPassNegotiationRequest(const UserPassNegotiationRequest& r) {
  // The password never appears in a log line.
  Tracef("Got UserPassNegotiationRequest: {} {} {} {}\n", HexByte{r.Ver}, HexByte{r.Ulen},
       ByteList{r.Uname}, HexByte{r.Plen});
}

void TraceRequest(const char* what, const Request& r) {
  Tracef("{} Request: {} {} {} {} {} {}\n", what, HexByte{r.Ver}, HexByte{r.Cmd}, HexByte{r.Rsv},
       HexByte{r.Atyp}, ByteList{r.DstAddr}, ByteList{r.DstPort});
}

void TraceReply(const Reply& r) {
  Tracef("Sent Reply: {} {} {} {} {} {}\n", HexByte{r.Ver}, HexByte{r.Rep}, HexByte{r.Rsv},
       HexByte{r.Atyp}, ByteList{r.BndAddr}, ByteList{r.BndPort});
}

}  // namespace socks5
