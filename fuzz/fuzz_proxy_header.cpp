// NewProxyHeaderFrom against the shape of the protocol: the same outcome
// whatever the read size, a header that succeeds is exactly the bytes it
// consumed (a v1 line up to its first CRLF, at most 107 bytes; a v2 header
// of 16 bytes plus its length) with the fields those bytes carry, and a
// failure is one of the three kinds, a truncation only at the end of input.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.hpp"
#include "codec/proxy_protocol.hpp"

using namespace socks5;
using namespace socks5::fuzz;

namespace {

constexpr std::uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                           0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::uint16_t Port(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A v1 line judged whole, by plain splitting, the way the protocol text
// describes it: "PROXY", a space, TCP4/TCP6 with four fields or UNKNOWN with
// anything, and CRLF; no other CR or LF. Gives whether it is valid.
bool V1LineValid(std::string_view line) {
  if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return false;
  const std::string_view body = line.substr(0, line.size() - 2);
  if (body.find_first_of("\r\n") != std::string_view::npos) return false;
  if (body == "PROXY UNKNOWN" || body.substr(0, 14) == "PROXY UNKNOWN ") return true;
  std::vector<std::string_view> tokens;
  for (std::size_t pos = 0;;) {
    const auto space = body.find(' ', pos);
    tokens.push_back(body.substr(pos, space - pos));
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  if (tokens.size() != 6 || tokens[0] != "PROXY") return false;
  if (tokens[1] != "TCP4" && tokens[1] != "TCP6") return false;
  const bool v6 = tokens[1] == "TCP6";
  for (int i : {2, 3}) {
    const auto ip = ParseIP(tokens[i]);
    if (!ip || ip->is_v6() != v6) return false;
  }
  for (int i : {4, 5}) {
    const auto port = ParsePort(tokens[i]);
    if (!port || std::to_string(*port) != tokens[i]) return false;  // no leading zeros
  }
  return true;
}

// The fields of a v1 TCP line by plain splitting, to hold the reader's
// result against.
void CheckV1Fields(std::string_view line, const ProxyHeader& h) {
  const bool v6 = line.substr(6, 4) == "TCP6";
  std::string_view rest = line.substr(11, line.size() - 13);
  std::string_view f[4];
  for (auto& field : f) {
    const auto space = rest.find(' ');
    field = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  }
  const auto src = ParseIP(f[0]), dst = ParseIP(f[1]);
  FUZZ_CHECK(src && dst && src->is_v6() == v6 && dst->is_v6() == v6);
  FUZZ_CHECK(h.Source.address() == *src && h.Destination.address() == *dst);
  FUZZ_CHECK(std::to_string(h.Source.port()) == f[2]);
  FUZZ_CHECK(std::to_string(h.Destination.port()) == f[3]);
}

// Whether the input starts with a valid v2 header, judged from its fixed
// part; the header's size when it does.
std::optional<std::size_t> V2HeaderSize(std::span<const std::uint8_t> in) {
  if (in.size() < 16 || !std::equal(kV2Signature, kV2Signature + 12, in.begin())) return {};
  const unsigned version = in[12] >> 4, command = in[12] & 0x0F;
  const unsigned family = in[13] >> 4, proto = in[13] & 0x0F;
  const std::size_t length = std::size_t{in[14]} << 8 | in[15];
  if (version != 2 || command > 1) return {};
  if (command == 1) {
    if (family > 3 || proto > 2) return {};
    if (in[13] == 0x11 && length < 12) return {};
    if (in[13] == 0x21 && length < 36) return {};
  }
  return 16 + length;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitTracing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = [](MemoryReadStream& s) { return NewProxyHeaderFrom(s); };
  auto run = RunReader<ProxyHeader>(data, size, read);
  if (!run) return 0;
  const auto in = StreamBytes(data, size);
  const std::size_t L = in.size();

  // The same outcome when the whole input arrives in one piece.
  {
    std::vector<std::uint8_t> again{0};  // 0 % 9 == 0: reads hand over everything
    again.insert(again.end(), in.begin(), in.end());
    auto other = RunReader<ProxyHeader>(again.data(), again.size(), read);
    FUZZ_CHECK(other);
    // A bad header is refused at the first byte that shows it, so which
    // failure is named, and after how many bytes, depends on how much had
    // arrived; a header read is the same whatever the pieces.
    FUZZ_CHECK(static_cast<bool>(other->err) == static_cast<bool>(run->err));
    if (!run->err) FUZZ_CHECK(other->consumed == run->consumed);
    FUZZ_CHECK(other->record.Version == run->record.Version &&
               other->record.Local == run->record.Local &&
               other->record.Source == run->record.Source &&
               other->record.Destination == run->record.Destination);
  }

  FUZZ_CHECK(run->consumed <= L);

  // Where the input holds a whole header, the model says whether the reader
  // must succeed, and how much it must take.
  std::optional<bool> valid;
  std::size_t headerSize = 0;
  if (L > 0 && in[0] == 'P') {
    const std::string_view text(reinterpret_cast<const char*>(in.data()),
                                std::min(L, ProxyV1MaxLine));
    const auto lf = text.find('\n');
    if (lf != std::string_view::npos) {
      valid = V1LineValid(text.substr(0, lf + 1));
      headerSize = lf + 1;
    } else if (text.size() == ProxyV1MaxLine) {
      valid = false;
    }
  } else if (L >= 16 && in[0] == 0x0D) {
    const auto v2 = V2HeaderSize(in);
    if (!v2) {
      valid = false;
    } else if (*v2 <= L) {
      valid = true;
      headerSize = *v2;
    }
  } else if (L > 0) {
    valid = false;
  }
  if (valid) {
    FUZZ_CHECK(*valid == !run->err);
    if (*valid) FUZZ_CHECK(run->consumed == headerSize);
  }

  if (run->err) {
    const std::string text = run->err.message();
    FUZZ_CHECK(run->record.Version == 0);
    if (StartsWith(text, "PROXY header truncated: ")) {
      FUZZ_CHECK(run->consumed == L);
    } else if (StartsWith(text, "PROXY header missing: ")) {
      FUZZ_CHECK(L > 0);
    } else {
      FUZZ_CHECK(StartsWith(text, "PROXY header malformed: "));
    }
    if (L > 0 && in[0] == 'P') FUZZ_CHECK(run->consumed <= ProxyV1MaxLine);
    return 0;
  }

  const std::size_t n = run->consumed;
  if (run->record.Version == 1) {
    const std::string_view line(reinterpret_cast<const char*>(in.data()), n);
    FUZZ_CHECK(n <= ProxyV1MaxLine && n >= 15);
    FUZZ_CHECK(line.find("\r\n") == n - 2);  // the first CRLF ends it
    FUZZ_CHECK(line.find('\n') == n - 1);
    if (line.substr(0, 13) == "PROXY UNKNOWN") {
      FUZZ_CHECK(run->record.Local);
    } else {
      FUZZ_CHECK(!run->record.Local);
      FUZZ_CHECK(line.substr(0, 11) == "PROXY TCP4 " || line.substr(0, 11) == "PROXY TCP6 ");
      CheckV1Fields(line, run->record);
    }
    return 0;
  }

  FUZZ_CHECK(run->record.Version == 2);
  FUZZ_CHECK(n >= ProxyV2FixedSize && std::equal(kV2Signature, kV2Signature + 12, in.begin()));
  FUZZ_CHECK(n == ProxyV2FixedSize + (std::size_t{in[14]} << 8 | in[15]));
  FUZZ_CHECK(in[12] >> 4 == 2 && (in[12] & 0x0F) <= 1);
  const bool tcp = (in[12] & 0x0F) == 1 && (in[13] == 0x11 || in[13] == 0x21);
  FUZZ_CHECK(run->record.Local == !tcp);
  if (!tcp) return 0;
  const std::uint8_t* block = in.data() + ProxyV2FixedSize;
  const auto& h = run->record;
  if (in[13] == 0x11) {
    FUZZ_CHECK(h.Source.address().is_v4() && h.Destination.address().is_v4());
    const auto s = h.Source.address().to_v4().to_bytes();
    const auto d = h.Destination.address().to_v4().to_bytes();
    FUZZ_CHECK(std::equal(s.begin(), s.end(), block) && std::equal(d.begin(), d.end(), block + 4));
    FUZZ_CHECK(h.Source.port() == Port(block + 8) && h.Destination.port() == Port(block + 10));
  } else {
    FUZZ_CHECK(h.Source.address().is_v6() && h.Destination.address().is_v6());
    const auto s = h.Source.address().to_v6().to_bytes();
    const auto d = h.Destination.address().to_v6().to_bytes();
    FUZZ_CHECK(std::equal(s.begin(), s.end(), block) && std::equal(d.begin(), d.end(), block + 16));
    FUZZ_CHECK(h.Source.port() == Port(block + 32) && h.Destination.port() == Port(block + 34));
  }
  return 0;
}
