// NewRequestFrom against a model of the request: the same record or failure,
// exactly the bytes of the request consumed, the record serialising back to
// those bytes, and its address text parsing back where it must.
#include "fuzz_util.hpp"
#include "socks5/messages.hpp"

using namespace socks5;
using namespace socks5::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitTracing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto run = RunReader<Request>(data, size,
                                [](MemoryReadStream& s) { return NewRequestFrom(s); });
  if (!run) return 0;
  const auto in = StreamBytes(data, size);
  const std::size_t L = in.size();

  if (L < 4) {
    FUZZ_CHECK(run->err == EOFError() && run->consumed == L);
    return 0;
  }
  if (in[0] != Ver) {
    FUZZ_CHECK(run->err == ErrVersion && run->consumed == 4);
    return 0;
  }
  std::size_t addrLen = 0;  // with the length octet for a domain
  switch (in[3]) {
    case ATYPIPv4: addrLen = 4; break;
    case ATYPIPv6: addrLen = 16; break;
    case ATYPDomain:
      if (L < 5) {
        FUZZ_CHECK(run->err == EOFError() && run->consumed == L);
        return 0;
      }
      if (in[4] == 0) {
        FUZZ_CHECK(run->err == ErrBadRequest && run->consumed == 5);
        return 0;
      }
      addrLen = 1 + std::size_t{in[4]};
      break;
    default:
      // Refused before any address byte is read.
      FUZZ_CHECK(run->err == ErrBadRequest && run->consumed == 4);
      return 0;
  }
  const std::size_t total = 4 + addrLen + 2;
  if (L < total) {
    FUZZ_CHECK(run->err == EOFError() && run->consumed == L);
    return 0;
  }
  FUZZ_CHECK(!run->err);
  FUZZ_CHECK(run->consumed == total);
  const Request& r = run->record;
  FUZZ_CHECK(r.Ver == in[0] && r.Cmd == in[1] && r.Rsv == in[2] && r.Atyp == in[3]);
  FUZZ_CHECK(r.DstAddr.size() == addrLen && r.DstPort.size() == 2);
  const ByteSeq wire = r.Bytes();
  FUZZ_CHECK(wire.size() == total && std::equal(wire.begin(), wire.end(), in.begin()));
  CheckAddressRoundTrip(r.Atyp, r.DstAddr, r.DstPort);
  return 0;
}
