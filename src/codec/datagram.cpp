/*
 * Converts between the raw bytes of a SOCKS5 UDP packet and a Datagram whose fields are views.
 * NewDatagramFromBytes checks the lengths first and then points the fields into the caller's
 * buffer, so that buffer must outlive the result. NewDatagram builds one from its parts, and Bytes
 * joins the fields into one owned sequence.
 */
#include "socks5/datagram.hpp"

#include "socks5/log.hpp"

namespace socks5 {

std::tuple<Datagram, Error> NewDatagramFromBytes(ByteView b) {
  using R = std::tuple<Datagram, Error>;
  const std::size_t L = b.size();
  if (L < 4) return R{Datagram{}, ErrBadRequest};
  std::size_t addrBegin = 4, addrEnd = 0;
  switch (b[3]) {
    case ATYPIPv4:
      if (L < 8) return R{Datagram{}, ErrBadRequest};
      addrEnd = 8;
      break;
    case ATYPIPv6:
      if (L < 20) return R{Datagram{}, ErrBadRequest};
      addrEnd = 20;
      break;
    case ATYPDomain: {
      if (L < 5) return R{Datagram{}, ErrBadRequest};
      // A name of 3 bytes gives addrEnd 8, so the port sits at offsets 8 and 9 and the shortest
      // accepted packet is 11 bytes.
      const std::size_t n = b[4];
      if (n == 0 || L < n + 5) return R{Datagram{}, ErrBadRequest};
      addrEnd = 5 + n;  // the view keeps the length octet at offset 4
      break;
    }
    default:
      return R{Datagram{}, ErrBadRequest};
  }
  // At least one byte of payload must follow the port.
  if (L <= addrEnd + 2) return R{Datagram{}, ErrBadRequest};
  Datagram d;
  d.Rsv = b.subspan(0, 2);
  d.Frag = b[2];
  d.Atyp = b[3];
  d.DstAddr = b.subspan(addrBegin, addrEnd - addrBegin);
  d.DstPort = b.subspan(addrEnd, 2);
  d.Data = b.subspan(addrEnd + 2);
  // With debug off the guard also saves the call to Address().
  if (DebugOn()) {
    Tracef("Got Datagram. data: {} {} {} {} {} {} datagram address: {}\n", ByteList{d.Rsv},
         HexByte{d.Frag}, HexByte{d.Atyp}, ByteList{d.DstAddr}, ByteList{d.DstPort}, ByteList{d.Data},
         QuotedText{d.Address()});
  }
  return R{std::move(d), Error{}};
}

Datagram NewDatagram(std::uint8_t atyp, ByteView addr, ByteView port, ByteView data) {
  Datagram d;
  d.storage_.reserve(3 + addr.size());
  d.storage_.assign({0, 0});
  if (atyp == ATYPDomain) d.storage_.push_back(static_cast<std::uint8_t>(addr.size()));
  d.storage_.insert(d.storage_.end(), addr.begin(), addr.end());
  // The views are taken only after the last insert, since growth of storage_ could move the bytes
  // under them. DstPort and Data refer to the caller's memory instead.
  d.Rsv = ByteView(d.storage_).subspan(0, 2);
  d.Frag = 0;
  d.Atyp = atyp;
  d.DstAddr = ByteView(d.storage_).subspan(2);
  d.DstPort = port;
  d.Data = data;
  return d;
}

ByteSeq Datagram::Bytes() const {
  ByteSeq out;
  out.reserve(HeaderSize() + Data.size());
  out.insert(out.end(), Rsv.begin(), Rsv.end());
  out.push_back(Frag);
  out.push_back(Atyp);
  out.insert(out.end(), DstAddr.begin(), DstAddr.end());
  out.insert(out.end(), DstPort.begin(), DstPort.end());
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

}  // namespace socks5
