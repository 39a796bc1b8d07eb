/*
 * Builds the SOCKS5 messages sent to clients, flattens requests and replies into wire bytes, and
 * logs messages field by field. Address fields hold their bytes exactly as they travel, so Bytes()
 * only joins fields in order and checks no length.
 */
#include "socks5/messages.hpp"

namespace socks5 {

ByteSeq Request::Bytes() const {
  ByteSeq out{Ver, Cmd, Rsv, Atyp};
  out.insert(out.end(), DstAddr.begin(), DstAddr.end());
  out.insert(out.end(), DstPort.begin(), DstPort.end());
  return out;
}

ByteSeq Reply::Bytes() const {
  ByteSeq out{Ver, Rep, Rsv, Atyp};
  out.insert(out.end(), BndAddr.begin(), BndAddr.end());
  out.insert(out.end(), BndPort.begin(), BndPort.end());
  return out;
}

NegotiationReply NewNegotiationReply(std::uint8_t method) { return {Ver, method}; }

UserPassNegotiationReply NewUserPassNegotiationReply(std::uint8_t status) {
  return {UserPassVer, status};
}

// Takes a domain name bare and adds its length byte here, which is why Connect strips that byte
// first. The name "a.com" gives a BndAddr of 6 bytes, 5 and then the text. The length must fit in
// one byte, so a name may have at most 255.
Reply NewReply(std::uint8_t rep, std::uint8_t atyp, ByteView addr, ByteView port) {
  Reply r{Ver, rep, 0, atyp, {}, ByteSeq(port.begin(), port.end())};
  if (atyp == ATYPDomain) {
    r.BndAddr.reserve(addr.size() + 1);
    r.BndAddr.push_back(static_cast<std::uint8_t>(addr.size()));
  }
  r.BndAddr.insert(r.BndAddr.end(), addr.begin(), addr.end());
  return r;
}

// The bound address and port are all zeros, since nothing was bound. A domain request is answered
// in the IPv4 form, 4+4+2 = 10 bytes; any type other than IPv4 or domain gets the IPv6 form, 22
// bytes.
Reply NewFailureReply(std::uint8_t rep, std::uint8_t requestAtyp) {
  static constexpr std::uint8_t zeros[16] = {};
  const bool v4 = requestAtyp == ATYPIPv4 || requestAtyp == ATYPDomain;
  return NewReply(rep, v4 ? ATYPIPv4 : ATYPIPv6, ByteView(zeros, v4 ? 4 : 16), ByteView(zeros, 2));
}

void TraceNegotiationRequest(const NegotiationRequest& r) {
  Logf("Got NegotiationRequest: {} {} {}\n", GoByte{r.Ver}, GoByte{r.NMethods}, GoBytes{r.Methods});
}

void TraceUserPassNegotiationRequest(const UserPassNegotiationRequest& r) {
  // The password never appears in a log line.
  Logf("Got UserPassNegotiationRequest: {} {} {} {}\n", GoByte{r.Ver}, GoByte{r.Ulen},
       GoBytes{r.Uname}, GoByte{r.Plen});
}

void TraceRequest(const char* what, const Request& r) {
  Logf("{} Request: {} {} {} {} {} {}\n", what, GoByte{r.Ver}, GoByte{r.Cmd}, GoByte{r.Rsv},
       GoByte{r.Atyp}, GoBytes{r.DstAddr}, GoBytes{r.DstPort});
}

void TraceReply(const Reply& r) {
  Logf("Sent Reply: {} {} {} {} {} {}\n", GoByte{r.Ver}, GoByte{r.Rep}, GoByte{r.Rsv},
       GoByte{r.Atyp}, GoBytes{r.BndAddr}, GoBytes{r.BndPort});
}

}  // namespace socks5
