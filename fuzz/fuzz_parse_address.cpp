// The address codec both ways. The input as address text: ParseAddress
// either fails cleanly or gives a well-formed triple whose text parses back
// to the same triple. The input as a wire triple: its text parses back to
// it wherever it must.
#include "fuzz_util.hpp"

using namespace socks5;
using namespace socks5::fuzz;

namespace {

void TextToTriple(std::string_view text) {
  auto [atyp, addr, port, err] = ParseAddress(text);
  if (err) {
    FUZZ_CHECK(atyp == 0 && addr.empty() && port.empty());
    FUZZ_CHECK(!err.message().empty());
    return;
  }
  FUZZ_CHECK(port.size() == 2);
  switch (atyp) {
    case ATYPIPv4:
      FUZZ_CHECK(addr.size() == 4);
      break;
    case ATYPIPv6: {
      FUZZ_CHECK(addr.size() == 16);
      asio::ip::address_v6::bytes_type b;
      std::copy(addr.begin(), addr.end(), b.begin());
      FUZZ_CHECK(!asio::ip::address_v6(b).is_v4_mapped());
      break;
    }
    case ATYPDomain: {
      FUZZ_CHECK(!addr.empty() && addr[0] == addr.size() - 1);
      const std::string_view host(reinterpret_cast<const char*>(addr.data()) + 1, addr.size() - 1);
      FUZZ_CHECK(!ParseIP(host));
      FUZZ_CHECK(host.find_first_of("[]") == std::string_view::npos);
      break;
    }
    default:
      FUZZ_CHECK(false);
  }
  // The text of the triple is canonical: it parses to the same triple and
  // formats to the same text.
  const std::string canonical = AddressFromTriple(atyp, addr, port);
  auto [atyp2, addr2, port2, err2] = ParseAddress(canonical);
  FUZZ_CHECK(!err2);
  FUZZ_CHECK(atyp2 == atyp && addr2 == addr && port2 == port);
  FUZZ_CHECK(AddressFromTriple(atyp2, addr2, port2) == canonical);
}

void TripleToText(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  const std::uint8_t port[2] = {data[1], data[2]};
  const ByteView rest(data + 3, size - 3);
  switch (data[0] % 3) {
    case 0:
      if (rest.size() >= 4) CheckAddressRoundTrip(ATYPIPv4, rest.first(4), port);
      break;
    case 1:
      if (rest.size() >= 16) CheckAddressRoundTrip(ATYPIPv6, rest.first(16), port);
      break;
    case 2: {
      const std::size_t n = std::min<std::size_t>(rest.size(), 255);
      if (n == 0) break;
      ByteSeq addr{static_cast<std::uint8_t>(n)};
      addr.insert(addr.end(), rest.begin(), rest.begin() + n);
      CheckAddressRoundTrip(ATYPDomain, addr, port);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TextToTriple(std::string_view(reinterpret_cast<const char*>(data), size));
  TripleToText(data, size);
  return 0;
}
