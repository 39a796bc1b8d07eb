// Address text ("host:port", "[v6]:port") and the SOCKS5 wire triple
// (address type, address bytes, port bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <asio/ip/address.hpp>

#include "socks5/errors.hpp"
#include "socks5/socks5.hpp"

namespace socks5 {

// Splits address text into host and port. The port is what follows the last
// colon; a bracketed host loses its brackets. Refuses text without a port,
// an unbracketed host with a colon, and misplaced brackets.
Error SplitHostPort(std::string_view text, std::string& host, std::string& port);

// Joins host and port, bracketing a host that contains a colon and is not
// bracketed already.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Parses an IP literal (dotted IPv4 or IPv6 text). A zone suffix ("%eth0")
// is not an IP literal.
std::optional<asio::ip::address> ParseIP(std::string_view host);

// The IP without its IPv4-mapped IPv6 wrapping: the IPv4 address a mapped
// one stands for, any other address as it is.
asio::ip::address Unmapped(const asio::ip::address& a);

// Text form of an IP: dotted decimal for IPv4 and IPv4-mapped IPv6, RFC 5952
// for other IPv6 (lower case, longest zero run of two or more groups as ::).
std::string IPText(const asio::ip::address& ip);

// Address text of an IP and port, e.g. "10.0.0.1:80", "[::1]:443".
std::string AddressText(const asio::ip::address& ip, std::uint16_t port);

template <class Endpoint>
std::string EndpointText(const Endpoint& ep) {
  return AddressText(ep.address(), ep.port());
}

// Refuses a host name that holds a NUL or another control character
// (0x00-0x1F, 0x7F), with a failure that shows the name escaped. The
// resolver would take such a name cut short at its NUL, past any check made
// on the whole name, and a log line quoting it could be forged. Refuses too
// a name that holds ':' or starts with '[' unless it is an IP literal: no
// host name does, and the resolver would read it as a port or an address.
// An empty name passes.
Error CheckHostName(std::string_view host);

// Parses a decimal port 0..65535 (no sign, no spaces).
std::optional<std::uint16_t> ParsePort(std::string_view text);

// Address text -> wire triple. A domain comes back with its length octet in
// front. On failure the type is 0 and both sequences are empty.
std::tuple<std::uint8_t, ByteSeq, ByteSeq, Error> ParseAddress(std::string_view text);

// Wire triple -> address text. Never fails for the shapes the readers make.
std::string AddressFromTriple(std::uint8_t atyp, ByteView addr, ByteView port);

}  // namespace socks5
