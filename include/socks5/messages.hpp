// The SOCKS5 control messages: greeting, username/password sub-negotiation,
// request and reply. Readers read exact counts straight from any Asio async
// read stream, so nothing past their message is consumed; writers send each
// message in one write.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <tuple>

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "socks5/address.hpp"
#include "socks5/errors.hpp"
#include "socks5/log.hpp"
#include "socks5/socks5.hpp"

namespace socks5 {

struct NegotiationRequest {
  std::uint8_t Ver = 0;
  std::uint8_t NMethods = 0;
  ByteSeq Methods;
};

struct NegotiationReply {
  std::uint8_t Ver = 0;
  std::uint8_t Method = 0;
};

struct UserPassNegotiationRequest {
  std::uint8_t Ver = 0;
  std::uint8_t Ulen = 0;
  ByteSeq Uname;
  std::uint8_t Plen = 0;
  ByteSeq Passwd;
};

struct UserPassNegotiationReply {
  std::uint8_t Ver = 0;
  std::uint8_t Status = 0;
};

struct Request {
  std::uint8_t Ver = 0;
  std::uint8_t Cmd = 0;
  std::uint8_t Rsv = 0;
  std::uint8_t Atyp = 0;
  ByteSeq DstAddr;  // a domain keeps its length octet
  ByteSeq DstPort;

  // The destination as address text.
  std::string Address() const { return AddressFromTriple(Atyp, DstAddr, DstPort); }
  // The request as it goes on the wire.
  ByteSeq Bytes() const;
};

struct Reply {
  std::uint8_t Ver = 0;
  std::uint8_t Rep = 0;
  std::uint8_t Rsv = 0;
  std::uint8_t Atyp = 0;
  ByteSeq BndAddr;  // a domain keeps its length octet
  ByteSeq BndPort;

  ByteSeq Bytes() const;
};

NegotiationReply NewNegotiationReply(std::uint8_t method);
UserPassNegotiationReply NewUserPassNegotiationReply(std::uint8_t status);

// `addr` is the bare name for ATYPDomain; the length octet is put in front.
Reply NewReply(std::uint8_t rep, std::uint8_t atyp, ByteView addr, ByteView port);

// A reply naming an IP address and port: IPv4 (an IPv4-mapped IPv6 address
// included) as 4 bytes, any other IPv6 address as 16 bytes.
Reply NewReply(std::uint8_t rep, const asio::ip::address& ip, std::uint16_t port);

// The failure reply: zero bound address in the IPv4 form for IPv4 and domain
// requests, in the IPv6 form otherwise.
Reply NewFailureReply(std::uint8_t rep, std::uint8_t requestAtyp);

// Trace lines, written only when Debug is on.
void TraceNegotiationRequest(const NegotiationRequest& r);
void TraceUserPassNegotiationRequest(const UserPassNegotiationRequest& r);
void TraceRequest(const char* what, const Request& r);  // "Got" or "Sent"
void TraceReply(const Reply& r);

namespace detail {

// A failed reader's result: an empty record and the failure.
template <class R>
R Fail(Error e) {
  return R{std::tuple_element_t<0, R>{}, std::move(e)};
}

// A stream the caller made non-blocking (a socket): what it has, or takes,
// at once is moved without a trip through the event loop.
template <class Stream>
concept NonBlockingStream = requires(Stream& s, asio::mutable_buffer in, asio::const_buffer out, std::error_code& ec) {
  { s.non_blocking() } -> std::convertible_to<bool>;
  s.read_some(in, ec);
  s.write_some(out, ec);
};

inline bool WouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Reads what is there now, up to `n` bytes; `ec` is set on a failure or the
// end of the stream, not when nothing is there yet.
template <class Stream>
std::size_t ReadAtOnce(Stream& s, std::uint8_t* data, std::size_t n, std::error_code& ec) {
  if constexpr (NonBlockingStream<Stream>) {
    if (!s.non_blocking()) return 0;
    const std::size_t got = s.read_some(asio::buffer(data, n), ec);
    if (WouldBlock(ec)) ec.clear();
    return got;
  } else {
    return 0;
  }
}

// Writes what the stream takes now of `n` bytes; as ReadAtOnce.
template <class Stream>
std::size_t WriteAtOnce(Stream& s, const std::uint8_t* data, std::size_t n, std::error_code& ec) {
  if constexpr (NonBlockingStream<Stream>) {
    if (!s.non_blocking()) return 0;
    const std::size_t put = s.write_some(asio::buffer(data, n), ec);
    if (WouldBlock(ec)) ec.clear();
    return put;
  } else {
    return 0;
  }
}

// Reads exactly `n` bytes, never more: the bytes after a message stay in
// the stream for whoever reads next.
template <class Stream>
asio::awaitable<Error> ReadExactly(Stream& s, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::error_code ec;
  const std::size_t got = ReadAtOnce(s, p, n, ec);
  if (ec) co_return Error(ec);
  if (got == n) co_return Error{};
  auto [aec, more] = co_await asio::async_read(s, asio::buffer(p + got, n - got),
                                               asio::experimental::as_tuple(asio::use_awaitable));
  (void)more;
  co_return Error(aec);
}

template <class Stream>
asio::awaitable<std::tuple<std::size_t, Error>> WriteAll(Stream& s, ByteView bytes) {
  std::error_code ec;
  const std::size_t put = WriteAtOnce(s, bytes.data(), bytes.size(), ec);
  if (ec) co_return std::tuple<std::size_t, Error>{0, Error(ec)};
  if (put == bytes.size()) co_return std::tuple<std::size_t, Error>{put, Error{}};
  auto [aec, n] = co_await asio::async_write(s, asio::buffer(bytes.data() + put, bytes.size() - put),
                                             asio::experimental::as_tuple(asio::use_awaitable));
  if (aec) co_return std::tuple<std::size_t, Error>{0, Error(aec)};
  co_return std::tuple<std::size_t, Error>{put + n, Error{}};
}

}  // namespace detail

template <class Stream>
asio::awaitable<std::tuple<NegotiationRequest, Error>> NewNegotiationRequestFrom(Stream& s) {
  using R = std::tuple<NegotiationRequest, Error>;
  std::array<std::uint8_t, 2> head{};
  if (Error err = co_await detail::ReadExactly(s, head.data(), 2)) co_return detail::Fail<R>(err);
  if (head[0] != Ver) co_return detail::Fail<R>(ErrVersion);
  if (head[1] == 0) co_return detail::Fail<R>(ErrBadRequest);
  NegotiationRequest req{head[0], head[1], ByteSeq(head[1])};
  if (Error err = co_await detail::ReadExactly(s, req.Methods.data(), req.Methods.size()))
    co_return detail::Fail<R>(err);
  if (DebugOn()) TraceNegotiationRequest(req);
  co_return R{std::move(req), {}};
}

template <class Stream>
asio::awaitable<std::tuple<UserPassNegotiationRequest, Error>> NewUserPassNegotiationRequestFrom(
    Stream& s) {
  using R = std::tuple<UserPassNegotiationRequest, Error>;
  std::array<std::uint8_t, 2> head{};
  if (Error err = co_await detail::ReadExactly(s, head.data(), 2)) co_return detail::Fail<R>(err);
  if (head[0] != UserPassVer) co_return detail::Fail<R>(ErrUserPassVersion);
  if (head[1] == 0) co_return detail::Fail<R>(ErrBadRequest);
  UserPassNegotiationRequest req;
  req.Ver = head[0];
  req.Ulen = head[1];
  // The user name and the password length octet arrive in one read.
  ByteSeq unamePlen(std::size_t{req.Ulen} + 1);
  if (Error err = co_await detail::ReadExactly(s, unamePlen.data(), unamePlen.size()))
    co_return detail::Fail<R>(err);
  req.Plen = unamePlen.back();
  unamePlen.pop_back();
  req.Uname = std::move(unamePlen);
  if (req.Plen == 0) co_return detail::Fail<R>(ErrBadRequest);
  req.Passwd.resize(req.Plen);
  if (Error err = co_await detail::ReadExactly(s, req.Passwd.data(), req.Passwd.size()))
    co_return detail::Fail<R>(err);
  if (DebugOn()) TraceUserPassNegotiationRequest(req);
  co_return R{std::move(req), {}};
}

template <class Stream>
asio::awaitable<std::tuple<Request, Error>> NewRequestFrom(Stream& s) {
  using R = std::tuple<Request, Error>;
  std::array<std::uint8_t, 4> head{};
  if (Error err = co_await detail::ReadExactly(s, head.data(), 4)) co_return detail::Fail<R>(err);
  Request req{head[0], head[1], head[2], head[3], {}, {}};
  if (req.Ver != Ver) co_return detail::Fail<R>(ErrVersion);
  switch (req.Atyp) {
    case ATYPIPv4:
      req.DstAddr.resize(4);
      break;
    case ATYPIPv6:
      req.DstAddr.resize(16);
      break;
    case ATYPDomain: {
      std::uint8_t n = 0;
      if (Error err = co_await detail::ReadExactly(s, &n, 1)) co_return detail::Fail<R>(err);
      if (n == 0) co_return detail::Fail<R>(ErrBadRequest);
      req.DstAddr.resize(std::size_t{n} + 1);
      req.DstAddr[0] = n;
      break;
    }
    default:
      co_return detail::Fail<R>(ErrBadRequest);
  }
  // The address and the port in one read: their length is known now.
  const std::size_t skip = req.Atyp == ATYPDomain ? 1 : 0;
  req.DstAddr.resize(req.DstAddr.size() + 2);
  if (Error err = co_await detail::ReadExactly(s, req.DstAddr.data() + skip, req.DstAddr.size() - skip))
    co_return detail::Fail<R>(err);
  req.DstPort.assign(req.DstAddr.end() - 2, req.DstAddr.end());
  req.DstAddr.resize(req.DstAddr.size() - 2);
  if (DebugOn()) TraceRequest("Got", req);
  co_return R{std::move(req), {}};
}

template <class Stream>
asio::awaitable<std::tuple<std::size_t, Error>> WriteTo(const NegotiationReply& r, Stream& s) {
  const std::array<std::uint8_t, 2> bytes{r.Ver, r.Method};
  auto result = co_await detail::WriteAll(s, bytes);
  if (!std::get<1>(result) && DebugOn())
    Tracef("Sent NegotiationReply: {} {}\n", HexByte{r.Ver}, HexByte{r.Method});
  co_return result;
}

template <class Stream>
asio::awaitable<std::tuple<std::size_t, Error>> WriteTo(const UserPassNegotiationReply& r,
                                                        Stream& s) {
  const std::array<std::uint8_t, 2> bytes{r.Ver, r.Status};
  auto result = co_await detail::WriteAll(s, bytes);
  if (!std::get<1>(result) && DebugOn())
    Tracef("Sent UserPassNegotiationReply: {} {} \n", HexByte{r.Ver}, HexByte{r.Status});
  co_return result;
}

template <class Stream>
asio::awaitable<std::tuple<std::size_t, Error>> WriteTo(const Reply& r, Stream& s) {
  const ByteSeq bytes = r.Bytes();
  auto result = co_await detail::WriteAll(s, bytes);
  if (!std::get<1>(result) && DebugOn()) TraceReply(r);
  co_return result;
}

// The client's side: writes a request in one write.
template <class Stream>
asio::awaitable<std::tuple<std::size_t, Error>> WriteTo(const Request& r, Stream& s) {
  const ByteSeq bytes = r.Bytes();
  auto result = co_await detail::WriteAll(s, bytes);
  if (!std::get<1>(result) && DebugOn()) TraceRequest("Sent", r);
  co_return result;
}

}  // namespace socks5
