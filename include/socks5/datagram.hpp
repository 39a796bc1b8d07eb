// The SOCKS5 UDP request header and its payload.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "socks5/address.hpp"
#include "socks5/errors.hpp"
#include "socks5/socks5.hpp"

namespace socks5 {

// A parsed datagram's fields are views into the bytes it was parsed from, so
// it lives no longer than that buffer. A built datagram owns its header
// fields and views the port and payload it was given.
class Datagram {
 public:
  ByteView Rsv;
  std::uint8_t Frag = 0;
  std::uint8_t Atyp = 0;
  ByteView DstAddr;  // a domain keeps its length octet
  ByteView DstPort;
  ByteView Data;

  Datagram() = default;
  Datagram(Datagram&&) noexcept = default;
  Datagram& operator=(Datagram&&) noexcept = default;
  Datagram(const Datagram&) = delete;
  Datagram& operator=(const Datagram&) = delete;

  // The destination as address text.
  std::string Address() const { return AddressFromTriple(Atyp, DstAddr, DstPort); }

  // The datagram as it goes on the wire, in one new sequence.
  ByteSeq Bytes() const;

  // Size of the header in front of Data.
  std::size_t HeaderSize() const { return 4 + DstAddr.size() + DstPort.size(); }

 private:
  friend Datagram NewDatagram(std::uint8_t, ByteView, ByteView, ByteView);
  ByteSeq storage_;  // RSV and DST.ADDR of a built datagram
};

// Parses received bytes. The only failure is ErrBadRequest.
std::tuple<Datagram, Error> NewDatagramFromBytes(ByteView bytes);

// `addr` is the bare name for ATYPDomain; the length octet is put in front.
Datagram NewDatagram(std::uint8_t atyp, ByteView addr, ByteView port, ByteView data);

}  // namespace socks5
