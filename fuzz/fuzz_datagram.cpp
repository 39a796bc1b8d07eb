// NewDatagramFromBytes against a model of the UDP request header: accepted
// exactly when the model accepts, fields that view the right bytes, Bytes()
// giving the input back, and the address text parsing back where it must.
#include "fuzz_util.hpp"
#include "socks5/datagram.hpp"

using namespace socks5;
using namespace socks5::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitTracing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  auto [d, err] = NewDatagramFromBytes(in);

  // The model: where the address ends, or nothing when the header is bad.
  std::optional<std::size_t> addrEnd;
  if (size >= 4) {
    switch (in[3]) {
      case ATYPIPv4:
        if (size >= 8) addrEnd = 8;
        break;
      case ATYPIPv6:
        if (size >= 20) addrEnd = 20;
        break;
      case ATYPDomain:
        if (size >= 5 && in[4] != 0 && size >= 5u + in[4]) addrEnd = 5u + in[4];
        break;
      default:
        break;
    }
  }
  const bool accept = addrEnd && size > *addrEnd + 2;
  if (!accept) {
    FUZZ_CHECK(err == ErrBadRequest);
    return 0;
  }
  FUZZ_CHECK(!err);
  FUZZ_CHECK(d.Rsv.data() == data && d.Rsv.size() == 2);
  FUZZ_CHECK(d.Frag == in[2] && d.Atyp == in[3]);
  FUZZ_CHECK(d.DstAddr.size() == *addrEnd - 4 &&
             std::equal(d.DstAddr.begin(), d.DstAddr.end(), in.begin() + 4));
  FUZZ_CHECK(d.DstPort.data() == data + *addrEnd && d.DstPort.size() == 2);
  FUZZ_CHECK(d.Data.data() == data + *addrEnd + 2 && d.Data.size() == size - *addrEnd - 2);
  FUZZ_CHECK(d.HeaderSize() == *addrEnd + 2);
  const ByteSeq wire = d.Bytes();
  FUZZ_CHECK(wire.size() == size && std::equal(wire.begin(), wire.end(), in.begin()));
  CheckAddressRoundTrip(d.Atyp, d.DstAddr, d.DstPort);

  // Building the same datagram from its parts gives the same bytes, apart
  // from RSV and FRAG, which a built datagram always has as zero.
  const ByteView bare = d.Atyp == ATYPDomain ? d.DstAddr.subspan(1) : d.DstAddr;
  const Datagram built = NewDatagram(d.Atyp, bare, d.DstPort, d.Data);
  const ByteSeq rebuilt = built.Bytes();
  FUZZ_CHECK(rebuilt.size() == size && rebuilt[0] == 0 && rebuilt[1] == 0 && rebuilt[2] == 0);
  FUZZ_CHECK(std::equal(rebuilt.begin() + 3, rebuilt.end(), in.begin() + 3));
  return 0;
}
