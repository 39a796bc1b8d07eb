// PROXY protocol header reader: byte strings in, header fields or failure
// out, with reads split at every size; exactly the header consumed so that
// the SOCKS5 greeting behind it stays in the stream, and a bad header seen
// without waiting for more than the client sent.
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "../support/memory_stream.hpp"
#include "socks5/address.hpp"
#include "socks5/messages.hpp"
#include "codec/proxy_protocol.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

using test::B;
using test::Cat;
using test::Fill;
using test::S;

// Ok, Local and Fails put these three bytes (version 5, one method, method 0) behind the header
// under test. After a good header they must stay unread. After a bad one they are the last bytes
// StallingStream has to give.
const ByteSeq kGreeting = B({5, 1, 0});
// V2 starts its headers with these twelve bytes. The case with a signature wrong in its last byte
// spells out its own copy, ending in 0x0B, so a change here does not reach it.
const ByteSeq kSig = B({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

// A version 2 header: signature, version/command, family/transport, the
// length of `rest`, then `rest`.
ByteSeq V2(int verCmd, int famProto, const ByteSeq& rest) {
  // The length goes out high byte first and counts only `rest`, not the 16 bytes before it. A
  // 12-byte block gives 0, 12. The case with the long TLV has 36 + 3 + 600 = 639 bytes, which
  // gives 2, 127.
  return Cat({kSig, B({verCmd, famProto, static_cast<int>(rest.size() >> 8),
                       static_cast<int>(rest.size() & 0xff)}),
              rest});
}

// Source address, destination address, source port, destination port: 4 + 4 + 2 + 2 = 12 bytes.
// Ports are big-endian, so 0xdc 0x04 is 220 * 256 + 4 = 56324.
const ByteSeq kV4Block = B({192, 0, 2, 7, 198, 51, 100, 1, 0xdc, 0x04, 0x04, 0x38});  // :56324 :1080
// The same order as the IPv4 block with 16-byte addresses (4 + 11 + 1 each), so 16 + 16 + 2 + 2 =
// 36 bytes.
const ByteSeq kV6Block = Cat({B({0x20, 0x01, 0x0d, 0xb8}), Fill(11, 0), B({1}),    // 2001:db8::1
                              B({0x20, 0x01, 0x0d, 0xb8}), Fill(11, 0), B({2}),    // 2001:db8::2
                              B({0x9c, 0x40, 0x01, 0xbb})});                      // :40000 :443

// A client that sent `data` and then waits for an answer: a read past the
// data never completes (its handler is dropped, which ends the reader
// without a result), as when a reader wants bytes the peer will not send.
class StallingStream {
 public:
  using executor_type = asio::any_io_executor;
  StallingStream(executor_type ex, ByteView data, std::size_t chunk)
      : ex_(std::move(ex)), data_(data), chunk_(chunk) {}
  executor_type get_executor() const { return ex_; }
  // Counts bytes handed to the reader, whether or not it used them, so reading ahead into the
  // greeting shows up here as a count above the header's size.
  std::size_t consumed() const { return pos_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    // async_initiate lets the reader call this with whatever completion token it uses. The lambda
    // holds `this`, so the stream must outlive the read it starts.
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          // Returning without posting destroys the handler, so nothing is left to resume the
          // reader. A stream that reported end of data instead would hide a reader that asks for
          // more than it needs.
          if (pos_ == data_.size()) return;  // stalls
          // buffer_copy stops at the shorter side, so n is the least of the caller's buffer,
          // chunk_ and what is left. With a chunk of 5, three bytes left and a one-byte buffer, n
          // is 1.
          const std::size_t n = asio::buffer_copy(
              bufs, asio::buffer(data_.data() + pos_, std::min(chunk_, data_.size() - pos_)));
          pos_ += n;
          // The completion is posted, never called from inside the initiation, as asio requires. A
          // direct call would also nest one read in the next when the chunk is one byte. The
          // handler may be move-only, hence the move capture and the mutable lambda.
          asio::post(ex_, [h = std::move(handler), n]() mutable { std::move(h)(std::error_code{}, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  ByteView data_;
  std::size_t chunk_;
  // Never passes data_.size(), because each copy is limited to what is left. Reaching it is the
  // state in which the next read stalls.
  std::size_t pos_ = 0;
};

struct Outcome {
  ProxyHeader header;
  Error err;
  std::size_t consumed = 0;
};

// Runs the reader over `input`, each read handing over at most `chunk` bytes;
// nothing when the reader did not finish.
template <class Stream = test::MemoryReadStream>
std::optional<Outcome> Read(const ByteSeq& input, std::size_t chunk) {
  // Each run gets its own context, so nothing queued by a run that stalled can reach the next one.
  asio::io_context io;
  Stream stream(io.get_executor(), input, chunk);
  auto result = test::RunBounded(io, NewProxyHeaderFrom(stream));
  // A stalled StallingStream ends up here, as an empty optional. That keeps "waited for more"
  // apart from a failure the reader reported, which comes back in Outcome::err.
  if (!result) return std::nullopt;
  auto& [header, err] = *result;
  return Outcome{header, err, stream.consumed()};
}

// `failure` decides which half applies: null means the header is good and the success fields
// count, anything else means only `failure` and `detail` are compared.
struct Case {
  const char* name;
  ByteSeq input;
  // On success: the version, whether Local, the endpoints as address text,
  // and how many bytes the header is (the rest must stay unread).
  int version;
  bool local;
  const char* source;
  const char* destination;
  // Also the place where `input` splits into header and greeting: TruncatedAtEveryLength cuts the
  // header out again with it.
  std::size_t headerSize;
  // On failure: the start of its text and a part that says what was wrong.
  const char* failure = nullptr;
  const char* detail = "";
};

Case Ok(const char* name, ByteSeq header, int version, const char* src, const char* dst) {
  // Taken before the greeting is added, since the size must cover the header alone. For "PROXY
  // UNKNOWN\r\n" in Local, that is 15 of the 18 input bytes.
  const std::size_t n = header.size();
  return {name, Cat({header, kGreeting}), version, false, src, dst, n};
}
Case Local(const char* name, ByteSeq header, int version) {
  const std::size_t n = header.size();
  // The endpoints are null because a Local result has none to compare. The table test must
  // therefore check `local` before it uses them.
  return {name, Cat({header, kGreeting}), version, true, nullptr, nullptr, n};
}
// The client's greeting follows a bad header too: the reader must see that
// the header is bad without waiting for bytes that will not come.
Case Fails(const char* name, ByteSeq input, const char* failure, const char* detail = "") {
  // The zeros and nulls are fillers that are not compared. An empty `input` leaves just the
  // greeting, which is how the case of a plain SOCKS5 client is made.
  return {name, Cat({input, kGreeting}), 0, false, nullptr, nullptr, 0, failure, detail};
}

constexpr const char* kMissing = "PROXY header missing: ";
constexpr const char* kMalformed = "PROXY header malformed: ";
// No case in the table expects this text, because StallingStream never reports an end of the
// connection. TruncatedAtEveryLength uses it with the default stream.
constexpr const char* kTruncated = "PROXY header truncated: ";

// Good cases added here are also cut at every length by TruncatedAtEveryLength. Offsets in the
// expected texts count from zero: "PROXY TCP4 " is 11 bytes, so the first address character is at
// offset 11, and the 'g' of "::g" is at 13.
std::vector<Case> Cases() {
  // Each address is 39 characters, which brings the longest UNKNOWN line to exactly the limit: 14
  // + 39 + 1 + 39 + 1 + 5 + 1 + 5 + 2 = 107 bytes with its CRLF.
  const std::string ffff6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  return {
      // Version 1.
      Ok("v1 TCP4", S("PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n"), 1,
         "192.168.0.1:56324", "192.168.0.11:443"),
      Ok("v1 TCP4, shortest", S("PROXY TCP4 0.0.0.0 0.0.0.0 0 0\r\n"), 1, "0.0.0.0:0",
         "0.0.0.0:0"),
      Ok("v1 TCP4, longest", S("PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n"), 1,
         "255.255.255.255:65535", "255.255.255.255:65535"),
      Ok("v1 TCP6", S("PROXY TCP6 2001:db8::1 2001:db8::2 40000 1080\r\n"), 1,
         "[2001:db8::1]:40000", "[2001:db8::2]:1080"),
      Ok("v1 TCP6, shortest", S("PROXY TCP6 :: :: 0 0\r\n"), 1, "[::]:0", "[::]:0"),
      Ok("v1 TCP6, longest, upper case",
         S("PROXY TCP6 FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF "
           "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFE 65535 65535\r\n"),
         1, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535",
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe]:65535"),
      Ok("v1 TCP6, IPv4-mapped", S("PROXY TCP6 ::ffff:10.0.0.1 ::1 1 2\r\n"), 1, "10.0.0.1:1",
         "[::1]:2"),
      Local("v1 UNKNOWN, short form", S("PROXY UNKNOWN\r\n"), 1),
      Local("v1 UNKNOWN, longest line",
            S("PROXY UNKNOWN " + ffff6 + " " + ffff6 + " 65535 65535\r\n"), 1),
      Local("v1 UNKNOWN, anything before the CRLF", S("PROXY UNKNOWN ?? \x01 x\r\n"), 1),

      // Version 2.
      Ok("v2 TCP4", V2(0x21, 0x11, kV4Block), 2, "192.0.2.7:56324", "198.51.100.1:1080"),
      Ok("v2 TCP6", V2(0x21, 0x21, kV6Block), 2, "[2001:db8::1]:40000", "[2001:db8::2]:443"),
      Ok("v2 TCP4 with TLVs",
         V2(0x21, 0x11, Cat({kV4Block, B({0x04, 0, 3, 0, 0, 0}), B({0x05, 0, 4, 'a', 'b', 'c', 'd'})})),
         2, "192.0.2.7:56324", "198.51.100.1:1080"),
      Ok("v2 TCP6 with a TLV longer than the skip buffer",
         V2(0x21, 0x21, Cat({kV6Block, B({0xE0, 0x02, 0x58}), Fill(600, 0xAA)})), 2,
         "[2001:db8::1]:40000", "[2001:db8::2]:443"),
      Local("v2 LOCAL", V2(0x20, 0x00, {}), 2),
      Local("v2 LOCAL with an address block", V2(0x20, 0x11, kV4Block), 2),
      Local("v2 LOCAL ignores the family byte", V2(0x20, 0xFF, B({1, 2, 3})), 2),
      Local("v2 PROXY UNSPEC", V2(0x21, 0x00, {}), 2),
      Local("v2 PROXY UDP over IPv4", V2(0x21, 0x12, kV4Block), 2),
      Local("v2 PROXY IPv6, transport UNSPEC", V2(0x21, 0x20, kV6Block), 2),
      Local("v2 PROXY UNIX stream", V2(0x21, 0x31, Fill(216, 'u')), 2),

      // No header.
      Fails("a SOCKS5 greeting", {}, kMissing, "first byte 0x05"),
      Fails("an HTTP request", S("GET / HTTP/1.1\r\n\r\n"), kMissing, "first byte 0x47"),
      Fails("'P' but not PROXY", S("POST / HTTP/1.1\r\n\r\n"), kMissing),
      Fails("v2 signature wrong in its last byte",
            Cat({B({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0B}),
                 B({0x21, 0x11, 0, 12}), kV4Block}),
            kMissing),

      // Version 1, malformed.
      Fails("no space after PROXY", S("PROXYTCP4 1.2.3.4 5.6.7.8 1 2\r\n"), kMalformed),
      Fails("protocol TCP5", S("PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n"), kMalformed, "protocol"),
      Fails("protocol in lower case", S("PROXY tcp4 1.2.3.4 5.6.7.8 1 2\r\n"), kMalformed,
            "protocol"),
      Fails("two spaces before the protocol", S("PROXY  TCP4 1.2.3.4 5.6.7.8 1 2\r\n"),
            kMalformed),
      Fails("UNKNOWN run on", S("PROXY UNKNOWNX\r\n"), kMalformed),
      Fails("bare LF", S("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"), kMalformed),
      Fails("bare LF after UNKNOWN", S("PROXY UNKNOWN\n"), kMalformed),
      Fails("CR not followed by LF", S("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX\n"), kMalformed),
      Fails("CR inside UNKNOWN's rest", S("PROXY UNKNOWN a\rb\r\n"), kMalformed),
      Fails("two spaces between fields", S("PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n"), kMalformed),
      Fails("a port missing", S("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"), kMalformed),
      Fails("a fifth field", S("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"), kMalformed),
      Fails("a space before the CRLF", S("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n"), kMalformed),
      // Shorter than any good line: refused at the first bad byte, not after
      // a wait for the bytes a good line would still send.
      Fails("IPv6 address in a TCP4 line", S("PROXY TCP4 ::1 ::1 1 2\r\n"), kMalformed,
            "byte 0x3a at offset 11"),
      Fails("CRLF right after TCP4", S("PROXY TCP4\r\n"), kMalformed, "byte 0x0d at offset 10"),
      Fails("letters for the TCP4 fields", S("PROXY TCP4 a b c d\r\n"), kMalformed, "byte 0x61 at offset 11"),
      Fails("IPv4 address cut short by a CR", S("PROXY TCP4 1.2\r\n"), kMalformed),
      Fails("letter in a short TCP6 line", S("PROXY TCP6 ::g :: 1 1\r\n"), kMalformed, "byte 0x67 at offset 13"),
      Fails("UNKNOWN followed by a letter", S("PROXY UNKNOWNx"), kMalformed, "byte 0x78 at offset 13"),
      Fails("IPv6 address in a TCP4 line, after the client's first bytes",
            S("PROXY TCP4 ::1 ::1 1 2\r\n" "GET / HTTP/1.1\r\n"), kMalformed),
      Fails("IPv4 addresses in a TCP6 line", S("PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"), kMalformed,
            "source address is not an IPv6 address"),
      Fails("IPv4 destination in a TCP6 line", S("PROXY TCP6 ::1 5.6.7.8 1 2\r\n"), kMalformed,
            "destination address is not an IPv6 address"),
      Fails("octet over 255", S("PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n"), kMalformed,
            "source address"),
      Fails("octet with a leading zero", S("PROXY TCP4 1.2.3.4 5.6.7.08 1 2\r\n"), kMalformed,
            "destination address"),
      Fails("three octets", S("PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n"), kMalformed, "source address"),
      Fails("port with a leading zero", S("PROXY TCP4 1.2.3.4 5.6.7.8 080 1\r\n"), kMalformed,
            "source port"),
      Fails("port over 65535", S("PROXY TCP4 1.2.3.4 5.6.7.8 1 65536\r\n"), kMalformed,
            "destination port"),
      Fails("hex in a port", S("PROXY TCP6 ::1 ::1 8a 1\r\n"), kMalformed),
      Fails("IPv6 zone", S("PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"), kMalformed),
      Fails("no CRLF within 107 bytes", S("PROXY UNKNOWN " + std::string(120, 'x') + "\r\n"),
            kMalformed, "107"),

      // Version 2, malformed.
      Fails("v2 version 1", V2(0x11, 0x11, kV4Block), kMalformed, "version 1"),
      Fails("v2 version 3", V2(0x31, 0x11, kV4Block), kMalformed, "version 3"),
      Fails("v2 command 2", V2(0x22, 0x11, kV4Block), kMalformed, "command 0x2"),
      Fails("v2 family 4", V2(0x21, 0x41, kV4Block), kMalformed, "family 0x4"),
      Fails("v2 transport 3", V2(0x21, 0x13, kV4Block), kMalformed, "transport 0x3"),
      Fails("v2 TCP4 block too short", V2(0x21, 0x11, ByteSeq(kV4Block.begin(), kV4Block.end() - 1)),
            kMalformed, "11 address bytes"),
      Fails("v2 TCP6 with an IPv4-sized block", V2(0x21, 0x21, kV4Block), kMalformed,
            "12 address bytes"),
  };
}

TEST(NewProxyHeaderFrom, TableAtEveryReadSize) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // The greeting is always appended, so the input is never empty and the loop runs at least
    // three times. The last size offers header and greeting in a single read, where a reader with
    // too large a buffer would take both.
    for (std::size_t chunk = 1; chunk <= c.input.size(); ++chunk) {
      SCOPED_TRACE("reads of at most " + std::to_string(chunk) + " bytes");
      auto out = Read<StallingStream>(c.input, chunk);
      if (!out) {
        ADD_FAILURE() << "the reader waited for bytes past the client's greeting";
        // Leaves only the loop over sizes: the other sizes of this case are skipped, and the next
        // case still runs.
        break;
      }
      if (c.failure) {
        // rfind with position 0 can match only at the start, so this tests for a prefix. The
        // detail below may stand anywhere in the text.
        EXPECT_EQ(out->err.message().rfind(c.failure, 0), 0u) << out->err.message();
        EXPECT_NE(out->err.message().find(c.detail), std::string::npos) << out->err.message();
        // A failed read must not hand back a half-filled header that a caller could take for a
        // version 1 or 2 one.
        EXPECT_EQ(out->header.Version, 0);
        continue;
      }
      ASSERT_FALSE(out->err) << out->err.message();
      // Equality catches both errors: a higher count means greeting bytes were swallowed, a lower
      // one means header bytes such as trailing TLVs were left for the SOCKS5 reader.
      EXPECT_EQ(out->consumed, c.headerSize) << "the greeting behind the header must stay";
      EXPECT_EQ(out->header.Version, c.version);
      EXPECT_EQ(out->header.Local, c.local);
      if (!c.local) {
        EXPECT_EQ(EndpointText(out->header.Source), c.source);
        EXPECT_EQ(EndpointText(out->header.Destination), c.destination);
      }
    }
  }
}

TEST(NewProxyHeaderFrom, MappedAddressesOfAV2HeaderStayIPv6) {
  const ByteSeq mapped = Cat({Fill(10, 0), B({0xff, 0xff, 10, 0, 0, 1})});
  // The header is 16 + 36 = 52 bytes, so a chunk of 64 can offer it whole.
  auto out = Read(V2(0x21, 0x21, Cat({mapped, mapped, B({0, 1, 0, 2})})), 64);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->err) << out->err.message();
  // The text below is the same for a mapped address and a plain IPv4 one, so only this check would
  // notice a conversion to IPv4.
  EXPECT_TRUE(out->header.Source.address().is_v6());
  EXPECT_EQ(EndpointText(out->header.Source), "10.0.0.1:1");
}

// Every valid header cut short at every length: the failure says it was
// truncated and how far it got, whatever the read size.
TEST(NewProxyHeaderFrom, TruncatedAtEveryLength) {
  for (const auto& c : Cases()) {
    if (c.failure) continue;
    SCOPED_TRACE(c.name);
    const ByteSeq header(c.input.begin(), c.input.begin() + c.headerSize);
    // Starts with a connection that sends nothing and stops one byte short of the full header,
    // which would succeed.
    for (std::size_t cut = 0; cut < header.size(); ++cut) {
      const ByteSeq part(header.begin(), header.begin() + cut);
      for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, header.size()}) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + ", reads of " + std::to_string(chunk));
        // The default stream is needed here: the reader has to see the data end, where
        // StallingStream would leave it without a result.
        auto out = Read(part, chunk);
        ASSERT_TRUE(out) << "reader did not finish";
        EXPECT_EQ(out->err.message(),
                  std::string(kTruncated) + "the connection ended after " + std::to_string(cut) +
                      (cut == 1 ? " byte of it" : " bytes of it"));
        // Every byte of the cut header must have been taken: a prefix of a good header gives no
        // ground to stop early.
        EXPECT_EQ(out->consumed, cut);
      }
    }
  }
}

// A line that never ends is given up at the protocol's 107 bytes, without
// reading on.
TEST(NewProxyHeaderFrom, OverlongLineStopsAt107Bytes) {
  // The fillers get past the first checks: UNKNOWN allows any text before the CRLF, and 'a' is a
  // hex digit that can begin an IPv6 address.
  for (const char* word : {"UNKNOWN ", "TCP6 "}) {
    SCOPED_TRACE(word);
    const ByteSeq input = Cat({S("PROXY "), S(word), Fill(300, word[0] == 'U' ? 'x' : 'a')});
    // A chunk as large as the input means the stream sets no limit of its own, so only the size of
    // the reader's requests keeps it within the line limit.
    auto out = Read(input, input.size());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->err.message().rfind(kMalformed, 0), 0u) << out->err.message();
    // An upper bound, not equality, because a reader may refuse the line before the limit, as with
    // a run of hex digits too long for an address.
    EXPECT_LE(out->consumed, ProxyV1MaxLine);
  }
}

// Over a real connection: the header is read, then the greeting that the
// balancer passed on right behind it.
TEST(NewProxyHeaderFrom, GreetingFollowsOverLoopback) {
  struct Both {
    std::tuple<ProxyHeader, Error> header;
    std::tuple<NegotiationRequest, Error> greeting;
  };
  // The second header carries a one-byte TLV behind its address block, so the reader also has to
  // skip bytes on a real socket before the greeting.
  for (const ByteSeq& header : {S("PROXY TCP4 203.0.113.9 127.0.0.1 50000 1080\r\n"),
                                V2(0x21, 0x11, Cat({kV4Block, B({0x04, 0, 1, 0})}))}) {
    auto out = test::ReadOverLoopback(Cat({header, B({5, 2, 0, 2})}),
                                      [](asio::ip::tcp::socket& s) -> asio::awaitable<Both> {
                                        auto h = co_await NewProxyHeaderFrom(s);
                                        // Must run after the header reader, on the same socket: it
                                        // starts at the first byte left there, so a single byte
                                        // read too far would spoil the greeting.
                                        auto g = co_await NewNegotiationRequestFrom(s);
                                        co_return Both{h, g};
                                      });
    ASSERT_TRUE(out) << "reader did not finish";
    const auto& [h, herr] = out->result.header;
    const auto& [g, gerr] = out->result.greeting;
    ASSERT_FALSE(herr) << herr.message();
    ASSERT_FALSE(gerr) << gerr.message();
    EXPECT_FALSE(h.Local);
    EXPECT_EQ(g.NMethods, 2);
    // Together the two readers must use up all that was sent, so neither may leave bytes behind.
    EXPECT_TRUE(out->unread.empty());
  }
}

}  // namespace
}  // namespace socks5
