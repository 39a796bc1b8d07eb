// NewUserPassNegotiationRequestFrom against a model of the RFC 1929 request:
// the same record or failure, and exactly the bytes of the request consumed.
#include "fuzz_util.hpp"
#include "socks5/messages.hpp"

using namespace socks5;
using namespace socks5::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitTracing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto run = RunReader<UserPassNegotiationRequest>(
      data, size, [](MemoryReadStream& s) { return NewUserPassNegotiationRequestFrom(s); });
  if (!run) return 0;
  // RunReader gives nothing for an empty input, so size - 1 cannot wrap here. The first byte set
  // the read size and is dropped, so in[0] is the version octet.
  const auto in = StreamBytes(data, size);
  const std::size_t L = in.size();

  // The version and the name length are expected together, so a lone byte must end in EOF even
  // when it is a wrong version.
  if (L < 2) {
    FUZZ_CHECK(run->err == EOFError() && run->consumed == L);
    return 0;
  }
  if (in[0] != UserPassVer) {
    FUZZ_CHECK(run->err == ErrUserPassVersion && run->consumed == 2);
    return 0;
  }
  const std::size_t ulen = in[1];
  if (ulen == 0) {
    FUZZ_CHECK(run->err == ErrBadRequest && run->consumed == 2);
    return 0;
  }
  if (L < 3 + ulen) {  // the name and the password length come in one read
    FUZZ_CHECK(run->err == EOFError() && run->consumed == L);
    return 0;
  }
  // With ulen 5, the check above guarantees 8 bytes, and the password length is in[7].
  const std::size_t plen = in[2 + ulen];
  if (plen == 0) {
    FUZZ_CHECK(run->err == ErrBadRequest && run->consumed == 3 + ulen);
    return 0;
  }
  if (L < 3 + ulen + plen) {
    FUZZ_CHECK(run->err == EOFError() && run->consumed == L);
    return 0;
  }
  FUZZ_CHECK(!run->err);
  // Bytes after the request must stay unread: ulen 5 and plen 3 take exactly 11, however long the
  // input is.
  FUZZ_CHECK(run->consumed == 3 + ulen + plen);
  const auto& r = run->record;
  FUZZ_CHECK(r.Ver == UserPassVer && r.Ulen == ulen && r.Plen == plen);
  FUZZ_CHECK(r.Uname.size() == ulen && std::equal(r.Uname.begin(), r.Uname.end(), in.begin() + 2));
  FUZZ_CHECK(r.Passwd.size() == plen &&
             std::equal(r.Passwd.begin(), r.Passwd.end(), in.begin() + 3 + ulen));
  return 0;
}
