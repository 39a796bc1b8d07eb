/*
 * Opens TCP and UDP sockets to addresses that are already resolved, and tells whether the dial
 * hooks still hold their defaults. The TCP dial is a coroutine that waits for its connection,
 * while the UDP dials finish without suspending. The port-range dial repeats the plain UDP dial
 * with a different local port on each try. Every failure returns a socket that is not open beside
 * the error, so check the error first.
 */
#include "target/endpoint_dial.hpp"

#include <fmt/format.h>

#include "platform/completion.hpp"
#include "platform/platform.hpp"
#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "udp/port_range.hpp"

namespace socks5 {

namespace {

// target() gives null unless the hook stores exactly this function pointer type, so an empty hook,
// or a lambda that merely calls the default, counts as replaced.
template <class Hook, class Plain>
bool HoldsDefault(const Hook& hook, Plain plain) {
  const auto* f = hook.template target<Plain>();
  return f && *f == plain;
}

}  // namespace

bool IsDefaultDialTCP() { return HoldsDefault(DialTCP, &DefaultDialTCP); }
bool IsDefaultDialUDP() { return HoldsDefault(DialUDP, &DefaultDialUDP); }

asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> DialTCPEndpoint(std::optional<asio::ip::tcp::endpoint> local,
                                                                          asio::ip::tcp::endpoint remote) {
  using R = std::tuple<asio::ip::tcp::socket, Error>;
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  std::error_code ec;
  sock.open(remote.protocol(), ec);
  // Each step runs only while ec is clear, so the first failure skips the rest and is the one
  // reported.
  if (!ec) sock.non_blocking(true, ec);
  if (!ec && local) sock.bind(*local, ec);
  if (!ec) std::tie(ec) = co_await sock.async_connect(remote, kNoThrow);
  if (!ec) {
    platform::SetTCPOptions(sock);
    co_return R{std::move(sock), Error{}};
  }
  // Closing writes to its own code, since ec is still needed for the error below.
  std::error_code ignored;
  sock.close(ignored);
  // The code stays with the text: callers tell a refusal from a timeout.
  co_return R{std::move(sock), Error::Text(ec, fmt::format("dial tcp {}: {}", EndpointText(remote), ec.message()))};
}

std::tuple<asio::ip::udp::socket, Error> DialUDPEndpoint(const asio::any_io_executor& ex,
                                                         const std::optional<asio::ip::udp::endpoint>& local,
                                                         const asio::ip::udp::endpoint& remote) {
  using R = std::tuple<asio::ip::udp::socket, Error>;
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  sock.open(remote.protocol(), ec);
  // The remembered local address may be IPv4 while the destination is IPv6
  // or the other way round; bind only when the families agree.
  if (!ec && local && local->protocol() == remote.protocol()) sock.bind(*local, ec);
  // Connecting a UDP socket sends nothing: it fixes the peer, and the system picks a local address
  // if none was bound.
  if (!ec) sock.connect(remote, ec);
  if (ec) {
    // Keep the platform's code, so that callers can recognise bind failures.
    return R{asio::ip::udp::socket(ex), Error(ec)};
  }
  platform::PrepareUDPSocket(sock);
  return R{std::move(sock), Error{}};
}

std::tuple<asio::ip::udp::socket, Error> DialUDPInPortRange(const asio::any_io_executor& ex,
                                                            const asio::ip::address& local,
                                                            const asio::ip::udp::endpoint& remote,
                                                            UDPPortPicker& ports) {
  asio::ip::udp::socket sock(ex);
  // Each try overwrites sock: if binding port 5000 fails, its unopened socket is replaced by the
  // one from the next port tried.
  Error err = InPortRange(ports, [&](std::uint16_t port) {
    Error e;
    std::tie(sock, e) = DialUDPEndpoint(ex, asio::ip::udp::endpoint(local, port), remote);
    return e;
  });
  if (err) return {asio::ip::udp::socket(ex), std::move(err)};
  return {std::move(sock), Error{}};
}

}  // namespace socks5
