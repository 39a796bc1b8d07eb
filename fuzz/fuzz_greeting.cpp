// NewNegotiationRequestFrom against a model of the greeting: the same record
// or failure, and exactly the bytes of the greeting consumed.
#include "fuzz_util.hpp"
#include "socks5/messages.hpp"

using namespace socks5;
using namespace socks5::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitTracing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto run = RunReader<NegotiationRequest>(
      data, size, [](MemoryReadStream& s) { return NewNegotiationRequestFrom(s); });
  if (!run) return 0;
  const auto in = StreamBytes(data, size);
  const std::size_t L = in.size();

  // The branches follow the reader's order: two bytes first, then their checks, then the methods.
  // A bad version or a zero count must therefore leave everything after byte 2 unread.
  if (L < 2) {
    FUZZ_CHECK(run->err == EOFError() && run->consumed == L);
  } else if (in[0] != Ver) {
    FUZZ_CHECK(run->err == ErrVersion && run->consumed == 2);
  } else if (in[1] == 0) {
    FUZZ_CHECK(run->err == ErrBadRequest && run->consumed == 2);
  } else if (L < 2u + in[1]) {
    // With a count of 2 and L = 3, four bytes are needed: the reader takes all three and reports
    // end of file.
    FUZZ_CHECK(run->err == EOFError() && run->consumed == L);
  } else {
    const std::size_t n = in[1];
    FUZZ_CHECK(!run->err);
    // Bytes after the greeting must stay in the stream for the next reader.
    FUZZ_CHECK(run->consumed == 2 + n);
    const auto& r = run->record;
    FUZZ_CHECK(r.Ver == Ver && r.NMethods == n && r.Methods.size() == n);
    FUZZ_CHECK(std::equal(r.Methods.begin(), r.Methods.end(), in.begin() + 2));
  }
  return 0;
}
