// Access policy: range and rule texts in, ranges or failures out; then
// (rules, address, port) in, allowed or not out.
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "socks5/address.hpp"
#include "socks5/policy.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

// Turns an address literal from the tables into an address. The check is an EXPECT because gtest's
// ASSERT macros return without a value and would not compile in a function that returns one. A
// mistyped literal is therefore reported, and the test goes on with a default address instead of
// dereferencing an empty optional.
asio::ip::address IP(const char* text) {
  auto ip = ParseIP(text);
  EXPECT_TRUE(ip) << text;
  return ip.value_or(asio::ip::address{});
}

// Canonical texts of the ranges in their stored order, so one vector comparison checks content,
// count and order, and a failure prints readable ranges.
std::vector<std::string> Texts(const std::vector<IPRange>& ranges) {
  std::vector<std::string> out;
  for (const auto& r : ranges) out.push_back(r.Text());
  return out;
}

// One input for ParseIPRange. A row uses either `want` or `why`: `why` is a fragment the error
// message must contain, and it is read only when `want` is null.
struct RangeCase {
  const char* text;
  const char* want;  // canonical text, or nullptr when it must fail
  const char* why = "";
};

TEST(ParseIPRange, Table) {
  const RangeCase cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.0.2.7", "192.0.2.7/32"},
      {"192.0.2.7/32", "192.0.2.7/32"},
      {"172.16.0.0/12", "172.16.0.0/12"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"::1", "::1/128"},
      {"::/0", "::/0"},
      {"fe80::/10", "fe80::/10"},
      {"2001:db8:0:0:8000::/65", "2001:db8:0:0:8000::/65"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},  // mapped form is the IPv4 range
      {"::ffff:127.0.0.1", "127.0.0.1/32"},
      {"10.1.2.3/8", nullptr, "bits set past the prefix (the range is 10.0.0.0/8)"},
      {"2001:db8::1/32", nullptr, "bits set past the prefix (the range is 2001:db8::/32)"},
      {"2001:db8::1:0:0:0/64", nullptr, "bits set past the prefix"},
      {"10.0.0.0/33", nullptr, "from 0 to 32"},
      {"::/129", nullptr, "from 0 to 128"},
      {"10.0.0.0/", nullptr, "prefix length"},
      {"10.0.0.0/-1", nullptr, "prefix length"},
      {"10.0.0.0/1000", nullptr, "prefix length"},
      {"10.0.0.0/8/8", nullptr, "prefix length"},
      {"10.0.0.0/ 8", nullptr, "prefix length"},
      {"::ffff:0:0/95", nullptr, "at least 96"},
      {"10.0.0", nullptr, "not an IP address"},
      {"010.0.0.0/8", nullptr, "not an IP address"},
      {" 10.0.0.0/8", nullptr, "not an IP address"},
      {"fe80::1%eth0", nullptr, "not an IP address"},
      {"", nullptr, "not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [range, err] = ParseIPRange(c.text);
    // A failure has to do three things: start its message with the quoted input (rfind from
    // position 0 is a prefix test), name the reason, and hand back an empty range beside the
    // error.
    if (!c.want) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind(std::string("\"") + c.text + "\": ", 0), 0u) << err.message();
      EXPECT_NE(err.message().find(c.why), std::string::npos) << err.message();
      EXPECT_TRUE(range.Empty());
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(range.Text(), c.want);
  }
}

struct ContainsCase {
  const char* range;
  const char* address;
  bool in;
};

TEST(IPRange, ContainsTable) {
  const ContainsCase cases[] = {
      {"127.0.0.0/8", "127.0.0.1", true},
      {"127.0.0.0/8", "127.255.255.255", true},
      {"127.0.0.0/8", "128.0.0.0", false},
      {"127.0.0.0/8", "126.255.255.255", false},
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},  // mapped: the IPv4 address
      {"127.0.0.0/8", "::127.0.0.1", false},      // not mapped
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "::ffff:203.0.113.1", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", false},           // an IPv6 range never holds IPv4
      {"::/0", "::ffff:10.0.0.1", false},
      {"::1", "::1", true},
      {"::1", "::", false},
      {"::1", "127.0.0.1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"2001:db8::/32", "2001:db8:ffff:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      // A prefix that ends in the low half of the address.
      {"2001:db8:0:0:8000::/65", "2001:db8::8000:0:0:1", true},
      {"2001:db8:0:0:8000::/65", "2001:db8::7fff:ffff:ffff:ffff", false},
      {"2001:db8:0:0:8000::/65", "2001:db8:0:1:8000::", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " holds " + c.address);
    auto [range, err] = ParseIPRange(c.range);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(range.Contains(IP(c.address)), c.in);
  }
  EXPECT_FALSE(IPRange().Contains(IP("0.0.0.0")));
}

// One rule text and what it parses to. An empty `ranges` marks a row that must fail; the two zeros
// in such rows are only there to reach `why` and are not checked. The default ports, 0 to 65535,
// are what a rule without a port part must give.
struct RuleCase {
  const char* text;
  std::vector<std::string> ranges;  // empty when it must fail
  std::uint16_t low = 0, high = 65535;
  const char* why = "";
};

TEST(ParseTargetRule, Table) {
  const std::vector<std::string> loopback = {"127.0.0.0/8", "0.0.0.0/8", "::1/128", "::/128"};
  const std::vector<std::string> priv = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                         "fc00::/7"};
  const std::vector<std::string> linkLocal = {"169.254.0.0/16", "fe80::/10"};
  // A single port gives equal bounds, and 80-80 is accepted while 90-80 is not. IPv6 needs
  // brackets to carry a port, because the colon is part of the address: ::1:80 is one address. The
  // words are case-sensitive, and brackets may also hold an IPv4 range or a word.
  const std::vector<RuleCase> cases = {
      {"10.0.0.0/8", {"10.0.0.0/8"}},
      {"10.0.0.0/8:443", {"10.0.0.0/8"}, 443, 443},
      {"192.0.2.7:1000-2000", {"192.0.2.7/32"}, 1000, 2000},
      {"192.0.2.7:0-65535", {"192.0.2.7/32"}},
      {"192.0.2.7:80-80", {"192.0.2.7/32"}, 80, 80},
      {"loopback", loopback},
      {"private:22", priv, 22, 22},
      {"link-local", linkLocal},
      {"loopback:1-1023", loopback, 1, 1023},
      {"2001:db8::/32", {"2001:db8::/32"}},
      {"::1:80", {"::1:80/128"}},  // bare IPv6 has no port part
      {"[2001:db8::/32]:443", {"2001:db8::/32"}, 443, 443},
      {"[::1]", {"::1/128"}},
      {"[::1]:8000-8100", {"::1/128"}, 8000, 8100},
      {"[10.0.0.0/8]:80", {"10.0.0.0/8"}, 80, 80},
      {"[private]:22", priv, 22, 22},
      {"[::1", {}, 0, 0, "missing ']'"},
      {"[::1]80", {}, 0, 0, "expected ':'"},
      {"[::1]:", {}, 0, 0, "ports must be"},
      {"10.0.0.0/8:", {}, 0, 0, "ports must be"},
      {"10.0.0.0/8:http", {}, 0, 0, "ports must be"},
      {"10.0.0.0/8:70000", {}, 0, 0, "ports must be"},
      {"10.0.0.0/8:80-", {}, 0, 0, "ports must be"},
      {"10.0.0.0/8:-80", {}, 0, 0, "ports must be"},
      {"10.0.0.0/8:1-2-3", {}, 0, 0, "ports must be"},
      {"10.0.0.0/8:90-80", {}, 0, 0, "ends before it starts"},
      {"10.0.0.0/33:80", {}, 0, 0, "10.0.0.0/33: the prefix length"},
      {"[2001:db8::1/32]:443", {}, 0, 0, "2001:db8::1/32: the address has bits set"},
      {"Loopback", {}, 0, 0, "nor one of the words loopback, private, link-local"},
      {"localhost:80", {}, 0, 0, "nor one of the words"},
      {"private:22:23", {}, 0, 0, "not an IP address"},
      {"", {}, 0, 0, "nor one of the words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [rule, err] = ParseTargetRule(c.text);
    if (c.ranges.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind(std::string("\"") + c.text + "\": ", 0), 0u) << err.message();
      EXPECT_NE(err.message().find(c.why), std::string::npos) << err.message();
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Texts(rule.Ranges), c.ranges);
    EXPECT_EQ(rule.PortLow, c.low);
    EXPECT_EQ(rule.PortHigh, c.high);
  }
}

struct Probe {
  const char* address;
  std::uint16_t port;
  bool allowed;
};

// A policy given as rule texts, with the questions put to it. All probes of a row are asked of the
// same policy, after every rule has been added.
struct TargetCase {
  const char* name;
  std::vector<const char*> allow, deny;
  std::vector<Probe> probes;
};

TEST(TargetPolicy, Table) {
  const std::vector<TargetCase> cases = {
      {"no rules: everything", {}, {},
       {{"127.0.0.1", 80, true}, {"::1", 80, true}, {"203.0.113.1", 0, true}}},
      {"deny loopback", {}, {"loopback"},
       {{"127.0.0.1", 80, false},
        {"127.1.2.3", 443, false},
        {"::ffff:127.0.0.1", 80, false},
        {"::1", 80, false},
        {"0.0.0.0", 80, false},
        {"0.1.2.3", 80, false},
        {"::", 80, false},
        {"10.0.0.1", 80, true},
        {"203.0.113.1", 80, true},
        {"2001:db8::1", 80, true}}},
      {"deny private SSH only", {}, {"private:22"},
       {{"10.1.1.1", 22, false},
        {"10.1.1.1", 23, true},
        {"172.31.255.255", 22, false},
        {"172.32.0.1", 22, true},
        {"192.168.5.5", 22, false},
        {"fd00::1", 22, false},
        {"::ffff:192.168.5.5", 22, false},
        {"203.0.113.1", 22, true}}},
      {"allow a range's HTTPS, deny one host in it: deny wins, nothing else allowed",
       {"192.0.2.0/24:443"}, {"192.0.2.7"},
       {{"192.0.2.1", 443, true},
        {"192.0.2.1", 80, false},
        {"192.0.2.7", 443, false},
        {"198.51.100.1", 443, false},
        {"::ffff:192.0.2.1", 443, true}}},
      {"allow IPv6 with a port", {"[2001:db8::/32]:443"}, {},
       {{"2001:db8::1", 443, true}, {"2001:db8::1", 444, false}, {"192.0.2.1", 443, false}}},
      {"allow a port range", {"0.0.0.0/0:1000-2000"}, {},
       {{"192.0.2.1", 999, false},
        {"192.0.2.1", 1000, true},
        {"192.0.2.1", 2000, true},
        {"192.0.2.1", 2001, false},
        {"::1", 1500, false}}},
      {"allow everything but link-local", {"0.0.0.0/0", "::/0"}, {"link-local"},
       {{"169.254.169.254", 80, false},
        {"fe80::1", 80, false},
        {"169.253.0.1", 80, true},
        {"2001:db8::1", 80, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetPolicy policy;
    // Allow and Deny return an error that is true on failure, so ASSERT_FALSE here means the rule
    // was accepted.
    for (const char* rule : c.allow) ASSERT_FALSE(policy.Allow(rule)) << rule;
    for (const char* rule : c.deny) ASSERT_FALSE(policy.Deny(rule)) << rule;
    for (const auto& p : c.probes) {
      SCOPED_TRACE(std::string(p.address) + " port " + std::to_string(p.port));
      EXPECT_EQ(policy.Allowed(IP(p.address), p.port), p.allowed);
    }
  }
}

// One deny rule is asked through a UDP and a TCP endpoint. The first matches in address, once
// unmapped, and in port; the second differs only in port, 80 against 53, and so passes.
TEST(TargetPolicy, EndpointOverloadChecksAddressAndPort) {
  TargetPolicy policy;
  ASSERT_FALSE(policy.Deny("loopback:53"));
  EXPECT_FALSE(policy.Allowed(asio::ip::udp::endpoint(IP("::ffff:127.0.0.1"), 53)));
  EXPECT_TRUE(policy.Allowed(asio::ip::tcp::endpoint(IP("127.0.0.1"), 80)));
}

// A rule that fails to parse must leave the policy as it was: a stray half
// rule would widen or narrow what is allowed.
TEST(Policies, AFailedRuleAddsNothing) {
  TargetPolicy targets;
  // The address part is valid and only the port is out of range. Had the ranges been kept, the
  // allow list would no longer be empty and would refuse every address outside them.
  EXPECT_TRUE(targets.Allow("private:99999"));
  EXPECT_TRUE(targets.Deny("[::1]:x"));
  EXPECT_TRUE(targets.Empty());
  EXPECT_TRUE(targets.Allowed(IP("10.0.0.1"), 99));

  ClientPolicy clients;
  EXPECT_TRUE(clients.Allow("10.0.0.0/33"));
  EXPECT_TRUE(clients.Empty());
  EXPECT_TRUE(clients.Allowed(IP("192.0.2.1")));
}

// Clients are judged by address alone and there is no deny list here: no rules admit everyone, and
// from the first rule on a client must match at least one.
TEST(ClientPolicy, Table) {
  struct ClientCase {
    std::vector<const char*> allow;
    const char* client;
    bool allowed;
  };
  const ClientCase cases[] = {
      {{}, "203.0.113.1", true},
      {{}, "::1", true},
      {{"127.0.0.2/32"}, "127.0.0.2", true},
      {{"127.0.0.2/32"}, "127.0.0.1", false},
      {{"127.0.0.2/32"}, "::ffff:127.0.0.2", true},  // a dual-stack listener's view
      {{"127.0.0.2/32"}, "::1", false},
      {{"loopback"}, "::1", true},
      {{"[::1]"}, "::1", true},
      {{"loopback"}, "127.9.9.9", true},
      {{"loopback"}, "192.0.2.1", false},
      {{"10.0.0.0/8", "2001:db8::/32"}, "2001:db8::5", true},
      {{"10.0.0.0/8", "2001:db8::/32"}, "10.200.0.1", true},
      {{"10.0.0.0/8", "2001:db8::/32"}, "11.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    ClientPolicy policy;
    for (const char* rule : c.allow) ASSERT_FALSE(policy.Allow(rule)) << rule;
    EXPECT_EQ(policy.Allowed(IP(c.client)), c.allowed);
  }
}

// Unlike the client allow list, an empty set trusts no one: a list of
// trusted balancers left empty must not make every peer's PROXY header count.
TEST(IPRangeSet, EmptyHoldsNothing) {
  IPRangeSet trusted;
  EXPECT_FALSE(trusted.Contains(IP("127.0.0.1")));
  EXPECT_FALSE(trusted.Contains(IP("::")));
  ASSERT_FALSE(trusted.Add("10.0.0.0/24"));
  EXPECT_TRUE(trusted.Contains(IP("10.0.0.9")));
  EXPECT_FALSE(trusted.Contains(IP("10.0.1.9")));
}

// The same text is a valid target rule, but a client rule has no port to compare, so the suffix is
// an error and is not silently dropped. The message is compared whole, so rewording it means
// changing this test.
TEST(ClientPolicy, RefusesPorts) {
  ClientPolicy policy;
  Error err = policy.Allow("10.0.0.0/8:80");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "\"10.0.0.0/8:80\": names addresses only, no ports");
}

}  // namespace
}  // namespace socks5
