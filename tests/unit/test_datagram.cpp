// UDP datagram header: parsing received bytes, building answers, and the
// trace line of a parsed datagram.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "socks5/datagram.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

using test::B;
using test::Cat;
using test::Fill;
using test::Hex;
using test::S;

// Checks the UDP datagram header in both directions. Received bytes go through
// NewDatagramFromBytes, which yields fields or ErrBadRequest; NewDatagram builds from separate
// parts, Bytes serialises, and the result is parsed again. A parsed payload is a view, so the
// input buffers here outlive the datagrams read from them. The last tests capture the log and
// expect one line for a datagram that parses and none for a refused or built one.
struct ParseCase {
  const char* name;
  ByteSeq input;
  bool ok;
  // On success:
  ByteSeq rsv;
  // Zero in refused rows is only a filler, as are the empty sequences and the null address; the
  // loop moves on before comparing them.
  std::uint8_t frag, atyp;
  ByteSeq addr, port, data;
  const char* address;
};

// A header is 2 bytes RSV, 1 FRAG, 1 ATYP, the address and 2 port bytes, and at least one payload
// byte must follow. For IPv6 that is 4 + 16 + 2 = 22, so 23 bytes is the shortest accepted input.
TEST(NewDatagramFromBytes, Table) {
  const ByteSeq v6loop = Cat({Fill(15, 0), B({1})});
  // A complete ten-byte header, used on both sides of the limit: refused alone, accepted with one
  // byte behind it.
  const ByteSeq v4hdr = B({0, 0, 0, 1, 10, 0, 0, 1, 0, 0x35});
  const std::vector<ParseCase> cases = {
      {"IPv4 with one byte of payload", Cat({v4hdr, B({0x78})}), true, B({0, 0}), 0, ATYPIPv4,
       B({10, 0, 0, 1}), B({0, 0x35}), B({0x78}), "10.0.0.1:53"},
      {"IPv6, 23 bytes", Cat({B({0, 0, 0, 4}), v6loop, B({0, 0x35, 0x78})}), true, B({0, 0}), 0,
       ATYPIPv6, v6loop, B({0, 0x35}), B({0x78}), "[::1]:53"},
      {"domain keeps its length octet", B({0, 0, 0, 3, 3, 'd', 'b', '1', 0, 0x35, 0x78}), true,
       B({0, 0}), 0, ATYPDomain, B({3, 'd', 'b', '1'}), B({0, 0x35}), B({0x78}), "db1:53"},
      {"domain with a colon", Cat({B({0, 0, 0, 3, 3}), S("a:b"), B({0, 0x35}), S("xyz")}), true,
       B({0, 0}), 0, ATYPDomain, Cat({B({3}), S("a:b")}), B({0, 0x35}), S("xyz"), "[a:b]:53"},
      {"RSV FF FF kept", Cat({B({0xff, 0xff}), B({0, 1, 1, 2, 3, 4, 0xff, 0xff, 9})}), true,
       B({0xff, 0xff}), 0, ATYPIPv4, B({1, 2, 3, 4}), B({0xff, 0xff}), B({9}), "1.2.3.4:65535"},
      {"FRAG 1 parses", B({0, 0, 1, 1, 1, 2, 3, 4, 0, 0, 9}), true, B({0, 0}), 1, ATYPIPv4,
       B({1, 2, 3, 4}), B({0, 0}), B({9}), "1.2.3.4:0"},
      {"payload up to the end", Cat({v4hdr, Fill(1000, 0xab)}), true, B({0, 0}), 0, ATYPIPv4,
       B({10, 0, 0, 1}), B({0, 0x35}), Fill(1000, 0xab), "10.0.0.1:53"},
      {"empty", {}, false, {}, 0, 0, {}, {}, {}, nullptr},
      {"3 bytes", B({0, 0, 0}), false, {}, 0, 0, {}, {}, {}, nullptr},
      {"IPv4 header without payload", v4hdr, false, {}, 0, 0, {}, {}, {}, nullptr},
      {"IPv4 ends inside the port", B({0, 0, 0, 1, 10, 0, 0, 1, 0}), false, {}, 0, 0, {}, {}, {},
       nullptr},
      {"IPv4 ends inside the address", B({0, 0, 0, 1, 10, 0, 0}), false, {}, 0, 0, {}, {}, {},
       nullptr},
      {"IPv6 header without payload, 22 bytes", Cat({B({0, 0, 0, 4}), v6loop, B({0, 0x35})}), false,
       {}, 0, 0, {}, {}, {}, nullptr},
      {"IPv6 ends inside the address", Cat({B({0, 0, 0, 4}), Fill(15, 0)}), false, {}, 0, 0, {}, {},
       {}, nullptr},
      {"domain length 0", B({0, 0, 0, 3, 0, 0, 0x35, 0x78}), false, {}, 0, 0, {}, {}, {}, nullptr},
      {"domain longer than the bytes behind it", B({0, 0, 0, 3, 5, 'd', 'b'}), false, {}, 0, 0, {},
       {}, {}, nullptr},
      {"domain header stops at its length", B({0, 0, 0, 3, 1}), false, {}, 0, 0, {}, {}, {},
       nullptr},
      {"domain stops at the type", B({0, 0, 0, 3}), false, {}, 0, 0, {}, {}, {}, nullptr},
      {"domain header without payload", B({0, 0, 0, 3, 3, 'd', 'b', '1', 0, 0x35}), false, {}, 0, 0,
       {}, {}, {}, nullptr},
      {"ATYP 2", Cat({B({0, 0, 0, 2}), Fill(20, 1)}), false, {}, 0, 0, {}, {}, {}, nullptr},
      {"ATYP 0", Cat({B({0, 0, 0, 0}), Fill(20, 1)}), false, {}, 0, 0, {}, {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [d, err] = NewDatagramFromBytes(c.input);
    if (!c.ok) {
      // Every kind of malformed input in the table maps to the same error, whether it is cut
      // short, has a zero name length or an unknown type.
      EXPECT_EQ(err, ErrBadRequest);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Hex(d.Rsv), Hex(c.rsv));
    EXPECT_EQ(d.Frag, c.frag);
    EXPECT_EQ(d.Atyp, c.atyp);
    EXPECT_EQ(Hex(d.DstAddr), Hex(c.addr));
    EXPECT_EQ(Hex(d.DstPort), Hex(c.port));
    // In the long row the input has 1010 bytes and the payload 1000, so the view checked below
    // must start at offset 10.
    EXPECT_EQ(Hex(d.Data), Hex(c.data));
    EXPECT_EQ(d.Address(), c.address);
    // The payload is handed on as a view of the received bytes, not a copy.
    EXPECT_EQ(d.Data.data(), c.input.data() + (c.input.size() - c.data.size()));
    // Serialising a parsed datagram gives back the bytes it came from.
    EXPECT_EQ(Hex(d.Bytes()), Hex(c.input));
  }
}

// Holds the parts handed to the builder next to the exact bytes expected on the wire, so the
// length octet shows up in one and not in the other.
struct BuildCase {
  const char* name;
  std::uint8_t atyp;
  ByteSeq addr;  // bare name for a domain
  ByteSeq port, data;
  ByteSeq wire;
  const char* address;
};

TEST(NewDatagram, BytesAndParseBack) {
  const std::string name255(255, 'n');
  const std::vector<BuildCase> cases = {
      {"domain gets its length octet", ATYPDomain, S("db1"), B({0, 0x35}), B({0x78}),
       B({0, 0, 0, 3, 3, 'd', 'b', '1', 0, 0x35, 0x78}), "db1:53"},
      {"IPv4", ATYPIPv4, B({10, 0, 0, 1}), B({0, 0x35}), S("hello"),
       Cat({B({0, 0, 0, 1, 10, 0, 0, 1, 0, 0x35}), S("hello")}), "10.0.0.1:53"},
      {"IPv6", ATYPIPv6, Cat({Fill(15, 0), B({1})}), B({0x1f, 0x90}), B({1, 2}),
       Cat({B({0, 0, 0, 4}), Fill(15, 0), B({1, 0x1f, 0x90, 1, 2})}), "[::1]:8080"},
      {"255-byte domain", ATYPDomain, S(name255), B({0, 1}), B({7}),
       Cat({B({0, 0, 0, 3, 255}), S(name255), B({0, 1, 7})}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For a domain the builder puts the length in front: "db1" goes in as three bytes and comes
    // out as 3, 'd', 'b', '1'.
    Datagram built = NewDatagram(c.atyp, c.addr, c.port, c.data);
    EXPECT_EQ(Hex(built.Rsv), "00 00");
    EXPECT_EQ(built.Frag, 0);
    // Needs a name: the datagram parsed from it below views its payload inside these bytes.
    const ByteSeq wire = built.Bytes();
    EXPECT_EQ(Hex(wire), Hex(c.wire));
    // The 255-byte row has no expected text, and comparing a std::string with a null pointer would
    // be undefined.
    if (c.address) {
      EXPECT_EQ(built.Address(), c.address);
    }

    auto [parsed, err] = NewDatagramFromBytes(wire);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Hex(parsed.Rsv), Hex(built.Rsv));
    EXPECT_EQ(parsed.Frag, built.Frag);
    EXPECT_EQ(parsed.Atyp, built.Atyp);
    // The parsed address keeps its length octet, so this also requires the built datagram to store
    // the domain with it.
    EXPECT_EQ(Hex(parsed.DstAddr), Hex(built.DstAddr));
    EXPECT_EQ(Hex(parsed.DstPort), Hex(built.DstPort));
    EXPECT_EQ(Hex(parsed.Data), Hex(built.Data));
  }
}

// A built datagram owns its header bytes; moving it (as returning it does)
// must keep its views valid.
TEST(NewDatagram, SurvivesAMove) {
  // These two live for the whole test, while the name passed in the loop below is a temporary that
  // is gone after each push, so a datagram needs its own copy of it.
  const ByteSeq port = B({0, 0x35}), data = B({0x78});
  std::vector<Datagram> held;
  // No space is reserved, so the growing vector relocates earlier datagrams; a view still pointing
  // into an old object would show up in the checks below.
  for (int i = 0; i < 8; ++i) held.push_back(NewDatagram(ATYPDomain, S("db1"), port, data));
  for (const auto& d : held)
    EXPECT_EQ(Hex(d.Bytes()), Hex(B({0, 0, 0, 3, 3, 'd', 'b', '1', 0, 0x35, 0x78})));
  Datagram moved = std::move(held.front());
  EXPECT_EQ(moved.Address(), "db1:53");
}

using DatagramTrace = test::TraceTest;

// The fields appear in wire order, then the address as quoted text. Bytes print without padding,
// so 1 is 0x1, and the port bytes 0x1f, 0x90 read 31*256 + 144 = 8080 in the address.
TEST_F(DatagramTrace, GotDatagramLine) {
  struct Case {
    ByteSeq input;
    std::string line;
  };
  const std::vector<Case> cases = {
      {B({0, 0, 0, 3, 3, 'd', 'b', '1', 0, 0x35, 0x78}),
       "Got Datagram. data: []byte{0x0, 0x0} 0x0 0x3 []byte{0x3, 0x64, 0x62, 0x31} []byte{0x0, "
       "0x35} []byte{0x78} datagram address: \"db1:53\"\n"},
      {B({0xff, 0x1, 0x2, 1, 10, 0, 0, 1, 0x1f, 0x90, 0, 0xab}),
       "Got Datagram. data: []byte{0xff, 0x1} 0x2 0x1 []byte{0xa, 0x0, 0x0, 0x1} []byte{0x1f, "
       "0x90} []byte{0x0, 0xab} datagram address: \"10.0.0.1:8080\"\n"},
      // A name with a quote is shown escaped inside the quoted address.
      {Cat({B({0, 0, 0, 3, 3}), S("a\"b"), B({0, 1, 0})}),
       "Got Datagram. data: []byte{0x0, 0x0} 0x0 0x3 []byte{0x3, 0x61, 0x22, 0x62} []byte{0x0, "
       "0x1} []byte{0x0} datagram address: \"a\\\"b:1\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Drops the line of the previous row, since the check below expects exactly one.
    ClearLog();
    auto [d, err] = NewDatagramFromBytes(c.input);
    ASSERT_FALSE(err);
    // Compares the whole list, so a missing line and a surplus one both fail.
    EXPECT_EQ(Bodies(), std::vector<std::string>{c.line});
  }
}

// The log is examined once, after both actions, so a line from either of them fails the test.
TEST_F(DatagramTrace, NoLineForARefusedDatagramOrABuiltOne) {
  auto [d, err] = NewDatagramFromBytes(B({0, 0, 0, 1, 10, 0, 0, 1, 0, 0x35}));
  EXPECT_EQ(err, ErrBadRequest);
  const ByteSeq port = B({0, 0x35}), data = B({0x78});
  // The temporary datagram lives until the end of this statement, long enough for Bytes to return
  // a sequence of its own.
  const ByteSeq wire = NewDatagram(ATYPDomain, S("db1"), port, data).Bytes();
  EXPECT_FALSE(wire.empty());
  EXPECT_TRUE(Bodies().empty());
}

}  // namespace
}  // namespace socks5
