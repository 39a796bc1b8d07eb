// The PROXY protocol header (versions 1 and 2) that an L4 load balancer puts
// in front of a connection to pass on the client's own addresses.
//
// NewProxyHeaderFrom reads exactly one header from the start of a
// connection, in the style of the message readers: it consumes a valid
// header's bytes and never one past them, so the SOCKS5 greeting that follows
// stays in the stream for NewNegotiationRequestFrom. After a failure the
// connection is to be closed: what was read of it is not given back.
//
//   version 1: one text line of at most 107 bytes ending in CRLF,
//              "PROXY TCP4 <src> <dst> <sport> <dport>\r\n", the same with
//              TCP6, or "PROXY UNKNOWN[ anything]\r\n";
//   version 2: the 12-byte signature, version/command, family/transport, a
//              16-bit length, then that many bytes: the address block
//              (TCP over IPv4: 12 bytes, over IPv6: 36) and any TLVs, which
//              are skipped.
//
// A version 1 line is read in pieces sized so that none can pass the end of
// a valid line (never more than 107 bytes in all), and each field is checked
// as it ends, so a bad line is reported as soon as the bytes showing it have
// arrived. Only a line too short for its protocol ("PROXY TCP4\r\n", or
// IPv6 addresses on a TCP4 line) can leave the reader waiting for bytes a
// valid line would have had, until the peer closes or the caller's deadline
// cancels the read.
//
// Only call it on connections from a trusted balancer: whether a header is
// there is never guessed. It has no deadline of its own; the caller's
// handshake deadline covers it (cancelling the stream makes it return).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include "socks5/errors.hpp"

namespace socks5 {

struct ProxyHeader {
  int Version = 0;  // 1 or 2
  // The balancer made the connection for itself (v2 LOCAL, a health check),
  // or did not say whose it is (v1 UNKNOWN, v2 with an unspecified or
  // unsupported family or transport): use the connection's own addresses.
  // Source and Destination are then unset.
  bool Local = false;
  asio::ip::tcp::endpoint Source;       // the client as the balancer saw it
  asio::ip::tcp::endpoint Destination;  // the address the client connected to
};

// The longest version 1 line, CRLF included.
inline constexpr std::size_t ProxyV1MaxLine = 107;
// The fixed part of a version 2 header: signature, two bytes, length.
inline constexpr std::size_t ProxyV2FixedSize = 16;

namespace proxy_detail {

// Failure texts. Each says which kind of failure it is: the connection did
// not start with a signature, ended inside the header, or sent a header that
// breaks the protocol.
Error Missing(std::uint8_t first);
Error Truncated(std::size_t got);
Error Malformed(std::string_view why);

// How a version 1 line read so far stands.
struct V1Progress {
  Error err;             // the bytes so far cannot start a valid line
  bool done = false;     // they are a whole line, CRLF included
  std::size_t next = 0;  // otherwise: bytes that can safely be read next
};

// Looks at the first `line.size()` bytes of a version 1 line (at least the
// leading 'P') and says how many more can be read without passing the end of
// any valid line, or that the line is complete or already wrong.
V1Progress CheckV1(std::string_view line);

// Parses a complete version 1 line (CRLF included).
std::tuple<ProxyHeader, Error> ParseV1(std::string_view line);

// Checks the fixed 16 bytes of a version 2 header against the protocol and,
// for TCP over IPv4 or IPv6, that the length covers the address block; gives
// the length of what follows the fixed part.
std::tuple<std::size_t, Error> CheckV2Fixed(const std::array<std::uint8_t, ProxyV2FixedSize>& fixed);

// Makes the header from a checked fixed part and the first bytes of the
// address block (at least the block of the family, when one is used).
ProxyHeader ParseV2(const std::array<std::uint8_t, ProxyV2FixedSize>& fixed,
                    const std::uint8_t* block);

// Reads exactly `n` bytes; an end of stream inside them is a truncated header
// (`before` bytes of the header had arrived before this read). Other read
// failures pass up unchanged.
template <class Stream>
asio::awaitable<Error> Read(Stream& s, std::uint8_t* data, std::size_t n, std::size_t before) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n),
                                             asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return Truncated(before + got);
  co_return Error(ec);
}

}  // namespace proxy_detail

// Reads one PROXY protocol header, version 1 or 2, from the start of `s`.
// On failure the header is empty and the failure's text says whether the
// header was missing, truncated or malformed; a read failure other than the
// end of the stream (a reset, a cancelled read) is passed up unchanged.
template <class Stream>
asio::awaitable<std::tuple<ProxyHeader, Error>> NewProxyHeaderFrom(Stream& s) {
  using R = std::tuple<ProxyHeader, Error>;
  auto fail = [](Error err) { return R{ProxyHeader{}, std::move(err)}; };
  std::uint8_t first = 0;
  if (Error err = co_await proxy_detail::Read(s, &first, 1, 0)) co_return fail(err);

  if (first == 'P') {
    std::array<char, ProxyV1MaxLine> line{};
    line[0] = 'P';
    std::size_t have = 1;
    for (;;) {
      const auto state = proxy_detail::CheckV1(std::string_view(line.data(), have));
      if (state.err) co_return fail(state.err);
      if (state.done) co_return proxy_detail::ParseV1(std::string_view(line.data(), have));
      // Whatever has arrived, up to what any valid line still holds: each
      // byte is checked as it comes, so a short bad line is refused at once
      // rather than after a wait for bytes that only a good line would send.
      auto* at = reinterpret_cast<std::uint8_t*>(line.data() + have);
      auto [ec, got] = co_await s.async_read_some(asio::buffer(at, state.next),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
      have += got;
      if (ec == asio::error::eof) {
        // What did arrive may already show a bad line: say that rather than
        // that the line was cut short.
        const auto seen = proxy_detail::CheckV1(std::string_view(line.data(), have));
        co_return fail(seen.err ? seen.err : proxy_detail::Truncated(have));
      }
      if (ec) co_return fail(ec);
    }
  }

  if (first == 0x0D) {
    std::array<std::uint8_t, ProxyV2FixedSize> fixed{};
    fixed[0] = first;
    if (Error err = co_await proxy_detail::Read(s, fixed.data() + 1, fixed.size() - 1, 1))
      co_return fail(err);
    auto [length, ferr] = proxy_detail::CheckV2Fixed(fixed);
    if (ferr) co_return fail(ferr);
    // The address block is at most 36 bytes for the families used here; what
    // follows it (TLVs, or the block of a family that is not used) is
    // skipped through the same small buffer.
    std::array<std::uint8_t, 256> buf{};
    const std::size_t block = std::min<std::size_t>(length, 36);
    if (Error err = co_await proxy_detail::Read(s, buf.data(), block, fixed.size()))
      co_return fail(err);
    ProxyHeader header = proxy_detail::ParseV2(fixed, buf.data());
    for (std::size_t skipped = block; skipped < length;) {
      const std::size_t n = std::min(buf.size(), length - skipped);
      if (Error err = co_await proxy_detail::Read(s, buf.data(), n, fixed.size() + skipped))
        co_return fail(err);
      skipped += n;
    }
    co_return R{header, Error{}};
  }

  co_return fail(proxy_detail::Missing(first));
}

}  // namespace socks5
