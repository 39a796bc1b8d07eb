// Address codec: text <-> (type, address bytes, port bytes), host/port
// splitting, IP literal parsing and IP text form.
#include <string>

#include <gtest/gtest.h>

#include "socks5/address.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

using test::B;
using test::Cat;
using test::Fill;
using test::Hex;
using test::S;

// Drives the address codec through tables: a row pairs an input with its expected outcome, and a
// loop checks it under a trace that names the row. The tables go from the pieces to the whole,
// from splitting and IP literals to ParseAddress, which turns text into a type, address bytes and
// port bytes, and AddressFromTriple, which goes back. Domain addresses start with a length octet
// in both directions. The round trip test joins the two directions, and the host name check stands
// apart with its exact failure texts.
struct SplitCase {
  const char* text;
  bool ok;
  const char* host;
  const char* port;
};

// The splitter judges shape only: a port may be any text, even none, and an empty host passes. A
// colon in the host is accepted only inside brackets, which are stripped from the result.
TEST(SplitHostPort, Table) {
  const SplitCase cases[] = {
      {"10.0.0.1:80", true, "10.0.0.1", "80"},
      {"db1:8080", true, "db1", "8080"},
      {"[::1]:443", true, "::1", "443"},
      {"[fe80::1%12]:1080", true, "fe80::1%12", "1080"},
      {"[db1]:53", true, "db1", "53"},  // brackets around a host without colon
      {":80", true, "", "80"},
      {"db1:", true, "db1", ""},
      {"[]:1", true, "", "1"},
      {"10.0.0.1", false, "", ""},        // no port
      {"::1:80", false, "", ""},          // unbracketed colon in host
      {"[::1]", false, "", ""},           // brackets but no port
      {"[::1]80", false, "", ""},         // no colon behind ']'
      {"[::1]:80:90", false, "", ""},     // colon after the port colon
      {"[::1:80", false, "", ""},         // no closing bracket
      {"a]:80", false, "", ""},           // stray ']'
      {"a[b:80", false, "", ""},          // stray '['
      {"[a[b]:80", false, "", ""},        // '[' inside brackets
      {"[a]b]:80", false, "", ""},        // ']' not followed by the port colon
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled beforehand so that an empty result has to be written by the splitter: for ":80" the
    // host must change from "junk" to "".
    std::string host = "junk", port = "junk";
    Error err = SplitHostPort(c.text, host, port);
    EXPECT_EQ(!err, c.ok) << err.message();
    // The empty strings in refused rows are placeholders; what the splitter leaves in its outputs
    // on failure is not checked.
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_FALSE(err.message().empty());
    }
  }
}

// The number of expected bytes also selects the address family to check; refused rows leave it
// empty.
struct IPCase {
  const char* text;
  bool ok;
  ByteSeq bytes;  // 4 or 16
};

TEST(ParseIP, Table) {
  // The 16 bytes of ::1, shared by its short and its fully written spelling, which must parse
  // alike.
  const ByteSeq loop6 = Cat({Fill(15, 0), B({1})});
  const IPCase cases[] = {
      {"10.0.0.1", true, B({10, 0, 0, 1})},
      {"255.255.255.255", true, B({255, 255, 255, 255})},
      {"0.0.0.0", true, B({0, 0, 0, 0})},
      {"256.0.0.1", false, {}},
      {"10.0.0", false, {}},
      {"10.0.0.1.2", false, {}},
      {"010.0.0.1", false, {}},  // leading zeros are refused
      {"10.0.0.1 ", false, {}},
      {"10..0.1", false, {}},
      {"::1", true, loop6},
      {"::", true, Fill(16, 0)},
      {"0:0:0:0:0:0:0:1", true, loop6},
      {"2001:DB8::1", true, B({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", true, Cat({B({0, 1}), Fill(14, 0)})},
      {"1:2:3:4:5:6:7::", true, B({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0})},
      {"::ffff:10.0.0.1", true, Cat({Fill(10, 0), B({0xff, 0xff, 10, 0, 0, 1})})},
      {"1:2:3:4:5:6:1.2.3.4", true, B({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4})},
      {"fe80::1%12", false, {}},  // zone suffix: not an IP literal
      {"fe80::1%eth0", false, {}},
      {":::", false, {}},
      {"1::2::3", false, {}},
      {"1:2:3:4:5:6:7:8:9", false, {}},
      {"1:2:3:4:5:6:7:8::", false, {}},
      {"::1:2:3:4:5:6:7:8", false, {}},
      {"1:2:3:4:5:6:7", false, {}},
      {"12345::", false, {}},
      {"1:", false, {}},
      {":1", false, {}},
      {"1:2:3:4:5:6:7:1.2.3.4", false, {}},
      {"::1.2.3", false, {}},
      {"g::1", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = ParseIP(c.text);
    // Must be an ASSERT: the code below dereferences the result, so a row that unexpectedly fails
    // to parse has to end the test here.
    ASSERT_EQ(ip.has_value(), c.ok);
    if (!c.ok) continue;
    if (c.bytes.size() == 4) {
      ASSERT_TRUE(ip->is_v4());
      auto b = ip->to_v4().to_bytes();
      EXPECT_EQ(Hex(b), Hex(c.bytes));
    } else {
      ASSERT_TRUE(ip->is_v6());
      auto b = ip->to_v6().to_bytes();
      EXPECT_EQ(Hex(b), Hex(c.bytes));
    }
  }
}

TEST(IPText, Table) {
  struct Case {
    const char* in;  // any text ParseIP takes
    const char* out;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},      // first of two equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                  // the longer run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},    // one zero group stays
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"::ffff:10.0.0.1", "10.0.0.1"},                    // IPv4-mapped: dotted
      {"::ffff:0:0", "0.0.0.0"},
      {"::1.2.3.4", "::102:304"},                         // IPv4-compatible is not mapped
      {"::1:ffff:a00:1", "::1:ffff:a00:1"},             // not the mapped prefix
      {"fe80::abcd:ef", "fe80::abcd:ef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(IPText(*ip), c.out);
  }
}

// The type doubles as the success flag, so a row needs no separate one. For a domain the address
// bytes include the length octet, as in 3, 'd', 'b', '1'.
struct ParseCase {
  const char* text;
  std::uint8_t atyp;  // 0: a failure is expected
  ByteSeq addr;
  // Two bytes, most significant first: 1080 is 4*256 + 56, hence 0x04, 0x38.
  ByteSeq port;
};

TEST(ParseAddress, Table) {
  // 255 is the largest length one octet can hold, so this host must pass and the one a byte longer
  // must be refused.
  const std::string long_host(255, 'h');
  const std::string too_long_host(256, 'h');
  // The table keeps only the c_str() pointers of these texts, so they need to be named variables
  // that outlive the loop; a temporary would leave the row dangling.
  const std::string long_text = long_host + ":1";
  const std::string too_long_text = too_long_host + ":1";
  const ParseCase cases[] = {
      {"10.0.0.1:1080", ATYPIPv4, B({0x0a, 0, 0, 1}), B({0x04, 0x38})},
      {"[::1]:443", ATYPIPv6, Cat({Fill(15, 0), B({1})}), B({0x01, 0xbb})},
      {"[::ffff:10.0.0.1]:53", ATYPIPv4, B({0x0a, 0, 0, 1}), B({0x00, 0x35})},
      {"db1:8080", ATYPDomain, B({3, 'd', 'b', '1'}), B({0x1f, 0x90})},
      {"[fe80::1%12]:1080", ATYPDomain, Cat({B({10}), S("fe80::1%12")}), B({0x04, 0x38})},
      {"[a:b]:53", ATYPDomain, Cat({B({3}), S("a:b")}), B({0, 53})},
      {"DB1.Example:1", ATYPDomain, Cat({B({11}), S("DB1.Example")}), B({0, 1})},  // case kept
      {"[10.0.0.1]:1", ATYPIPv4, B({10, 0, 0, 1}), B({0, 1})},
      {"0.0.0.0:0", ATYPIPv4, B({0, 0, 0, 0}), B({0, 0})},
      {"1.2.3.4:65535", ATYPIPv4, B({1, 2, 3, 4}), B({0xff, 0xff})},
      {long_text.c_str(), ATYPDomain, Cat({B({255}), S(long_host)}), B({0, 1})},
      // Refused by the splitter.
      {"10.0.0.1", 0, {}, {}},
      {"::1:80", 0, {}, {}},
      {"[::1]", 0, {}, {}},
      {"a]:80", 0, {}, {}},
      // Ports that no platform address has, and an over-long host.
      {"db1:http", 0, {}, {}},
      {"db1:65536", 0, {}, {}},
      {"db1:-1", 0, {}, {}},
      {"db1:", 0, {}, {}},
      {too_long_text.c_str(), 0, {}, {}},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the rows with hosts of 255 and 256 bytes do not flood the
    // failure output.
    SCOPED_TRACE(std::string(c.text).substr(0, 40));
    auto [atyp, addr, port, err] = ParseAddress(c.text);
    // Checked for refused rows too: a failure must come with type 0 and empty address and port,
    // not with a half-filled triple.
    EXPECT_EQ(atyp, c.atyp);
    EXPECT_EQ(Hex(addr), Hex(c.addr));
    EXPECT_EQ(Hex(port), Hex(c.port));
    EXPECT_EQ(!err, c.atyp != 0) << err.message();
  }
}

TEST(ParseAddress, PassesTheSplittersFailureOnUnchanged) {
  for (const char* text : {"10.0.0.1", "::1:80", "[::1]80"}) {
    SCOPED_TRACE(text);
    std::string host, port;
    const Error split = SplitHostPort(text, host, port);
    // An Error is true when it holds a failure. Without this check, two successes would compare
    // equal below and the test would prove nothing.
    ASSERT_TRUE(split);
    auto [atyp, addr, portBytes, err] = ParseAddress(text);
    EXPECT_EQ(err, split);
    EXPECT_EQ(err.message(), split.message());
  }
}

// The reverse direction has no failing rows: each triple is well formed, with the length octet in
// front of a domain.
struct TripleCase {
  std::uint8_t atyp;
  ByteSeq addr;
  ByteSeq port;
  const char* text;
};

// Brackets depend on the resulting text, not on the type alone: a domain holding a colon gets
// them, while an IPv4-mapped IPv6 address prints dotted and goes without. Port bytes 0x01, 0xbb
// give 1*256 + 187 = 443.
TEST(AddressFromTriple, Table) {
  const TripleCase cases[] = {
      {ATYPIPv4, B({0x0a, 0, 0, 1}), B({0, 0x50}), "10.0.0.1:80"},
      {ATYPIPv6, Cat({Fill(15, 0), B({1})}), B({0x01, 0xbb}), "[::1]:443"},
      {ATYPIPv6, Cat({Fill(10, 0), B({0xff, 0xff, 0x0a, 0, 0, 1})}), B({0, 0x35}), "10.0.0.1:53"},
      {ATYPIPv6, B({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), B({0, 1}),
       "[2001:db8::1]:1"},
      {ATYPDomain, B({3, 'd', 'b', '1'}), B({0, 0x35}), "db1:53"},
      {ATYPDomain, B({3, 'a', ':', 'b'}), B({0, 0x35}), "[a:b]:53"},
      {ATYPDomain, Cat({B({5}), S("[::1]")}), B({0, 0x35}), "[::1]:53"},  // never double-bracketed
      {ATYPDomain, Cat({B({8}), S("10.0.0.1")}), B({0, 1}), "10.0.0.1:1"},
      {ATYPIPv4, B({1, 2, 3, 4}), B({0, 0}), "1.2.3.4:0"},
      {ATYPIPv4, B({1, 2, 3, 4}), B({0xff, 0xff}), "1.2.3.4:65535"},
      {ATYPIPv4, B({1, 2, 3, 4}), B({0x01, 0x00}), "1.2.3.4:256"},  // most significant first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AddressFromTriple(c.atyp, c.addr, c.port), c.text);
  }
}

// Text that ParseAddress takes comes back from AddressFromTriple in a form
// that parses to the same triple, and that form is stable.
TEST(ParseAddress, RoundTripThroughAddressText) {
  // Some inputs are not in canonical form: "[2001:DB8:0:0::1]:080" should come back as
  // "[2001:db8::1]:80" and "[db1]:1" as "db1:1". That is why the input text itself is never
  // compared with the output.
  for (const char* text : {"10.0.0.1:1080", "[::1]:443", "[::ffff:10.0.0.1]:53", "db1:8080",
                           "[fe80::1%12]:1080", "[2001:DB8:0:0::1]:080", "[db1]:1"}) {
    SCOPED_TRACE(text);
    auto [atyp, addr, port, err] = ParseAddress(text);
    ASSERT_FALSE(err);
    const std::string canonical = AddressFromTriple(atyp, addr, port);
    auto [atyp2, addr2, port2, err2] = ParseAddress(canonical);
    ASSERT_FALSE(err2) << canonical;
    EXPECT_EQ(atyp2, atyp);
    EXPECT_EQ(addr2, addr);
    EXPECT_EQ(port2, port);
    // Formatting the second triple must reproduce the first text, so one pass is enough to reach
    // the stable form.
    EXPECT_EQ(AddressFromTriple(atyp2, addr2, port2), canonical);
  }
}

// A name with a NUL or another control character is refused, and the
// failure shows it escaped; so is one with a colon or a leading bracket,
// unless it is an IP literal. Other bytes, UTF-8 or not, are the resolver's
// business.
TEST(CheckHostName, Table) {
  struct Case {
    std::string name;
    const char* failure;  // empty when the name passes
  };
  const Case cases[] = {
      {"example.com", ""},
      {"", ""},
      {"a b_c-d", ""},
      {"caf\xc3\xa9.example", ""},
      {"\xff\x80", ""},
      {"~", ""},
      {std::string("127.0.0.1\0x", 11), R"(host name "127.0.0.1\x00x": holds a control character)"},
      {std::string("localhost\0.evil.example", 23), R"(host name "localhost\x00.evil.example": holds a control character)"},
      {"x\nFORGED", R"(host name "x\nFORGED": holds a control character)"},
      {"\x1b[2J", R"(host name "\x1b[2J": holds a control character)"},
      {"tab\there", R"(host name "tab\there": holds a control character)"},
      {"unit\x1f", R"(host name "unit\x1f": holds a control character)"},
      {"del\x7f", R"(host name "del\x7f": holds a control character)"},
      {"::1", ""},
      {"2001:db8::1", ""},
      {"localhost:80", R"(host name "localhost:80": not a host name (holds ':' or starts with '['))"},
      {"[::1]", R"(host name "[::1]": not a host name (holds ':' or starts with '['))"},
      {"[example.com", R"(host name "[example.com": not a host name (holds ':' or starts with '['))"},
      {"a:b", R"(host name "a:b": not a host name (holds ':' or starts with '['))"},
      {"fe80::1%eth0", R"(host name "fe80::1%eth0": not a host name (holds ':' or starts with '['))"},
      {"example.com]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // One comparison covers both outcomes, since a name that passes gives an Error with an empty
    // message.
    EXPECT_EQ(CheckHostName(c.name).message(), c.failure);
  }
}

}  // namespace
}  // namespace socks5
