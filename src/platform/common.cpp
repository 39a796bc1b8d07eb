// What every system does alike: probing a port, the resolver calls (the
// same getaddrinfo on every system), and the checks built on the others.
#include "platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include <asio/detail/socket_types.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>

#include "native.hpp"

namespace socks5::platform {

namespace detail {

// A null `sockaddr` leaves `ep` as it was. A `len` above the endpoint's capacity makes resize
// throw before a byte is copied.
void SetEndpoint(asio::ip::udp::endpoint& ep, const void* sockaddr, std::size_t len) {
  if (!sockaddr) return;
  ep.resize(len);
  std::memcpy(ep.data(), sockaddr, std::min<std::size_t>(len, ep.capacity()));
}

bool AddressIs(const void* sockaddr, const asio::ip::address& ip) {
  const auto family = static_cast<const asio::detail::socket_addr_type*>(sockaddr)->sa_family;
  // The length passed below is picked between two families only, so any other family has to be
  // turned away first.
  if (family != AF_INET && family != AF_INET6) return false;
  asio::ip::udp::endpoint ep;
  SetEndpoint(ep, sockaddr,
              family == AF_INET ? sizeof(asio::detail::sockaddr_in4_type) : sizeof(asio::detail::sockaddr_in6_type));
  const asio::ip::address held = ep.address();
  // Comparing bytes leaves the scope id out, so fe80::1%2 matches fe80::1, which address equality
  // would deny. An IPv4 address does not match its mapped IPv6 form: the last line compares the
  // kind too.
  if (held.is_v6() && ip.is_v6()) return held.to_v6().to_bytes() == ip.to_v6().to_bytes();
  return held == ip;
}

}  // namespace detail

bool ProcessesCanSharePort() { return ListenerPerThread(); }

namespace {

// Every step runs only while `ec` is clear, so the first failure is the one returned. The context
// is never run, as all calls here are synchronous.
template <class Protocol>
std::error_code BindPlain(const asio::ip::basic_endpoint<Protocol>& ep, bool dualStack) {
  asio::io_context ctx;
  typename Protocol::socket probe(ctx);
  std::error_code ec;
  probe.open(ep.protocol(), ec);
  // Has to come before bind: the probe then claims the IPv4 side as well and also meets a socket
  // that holds the port on IPv4 alone.
  if (!ec && dualStack) probe.set_option(asio::ip::v6_only(false), ec);
  // Connections of an earlier run still in TIME_WAIT do not count as use.
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    if (!ec && detail::QuickRebindIsSafe()) probe.set_option(asio::socket_base::reuse_address(true), ec);
  }
  // The probe does not ask for SO_REUSEPORT, so bind fails even when the port's holder did.
  if (!ec) probe.bind(ep, ec);
  // Close reports into its own variable, since it would otherwise overwrite the result of bind.
  std::error_code ignored;
  probe.close(ignored);
  return ec;
}

}  // namespace

std::error_code CheckPortFree(const asio::ip::tcp::endpoint& ep, bool dualStack) { return BindPlain(ep, dualStack); }
std::error_code CheckPortFree(const asio::ip::udp::endpoint& ep, bool dualStack) { return BindPlain(ep, dualStack); }

// Accept needs a free descriptor itself, hence SpareDescriptor::Release beforehand. With nothing
// pending it returns at once only if the listener is in non-blocking mode; otherwise it waits.
bool AcceptAndDrop(asio::ip::tcp::acceptor& listener) {
  asio::ip::tcp::socket dropped(listener.get_executor());
  std::error_code ec;
  listener.accept(dropped, ec);
  if (ec) return false;
  dropped.close(ec);
  return true;
}

bool IsTransientAcceptError(const std::error_code& ec) {
  if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
      ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
      ec == asio::error::interrupted || ec == asio::error::try_again ||
      ec == asio::error::connection_reset)
    return true;
  return detail::IsTransientAcceptErrorHere(ec);
}

bool IsTransientReceiveError(const std::error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
      ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
      ec == asio::error::interrupted || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable || ec == asio::error::message_size)
    return true;
  return detail::IsTransientReceiveErrorHere(ec);
}

// On Linux both names are one number; elsewhere they can differ, so both are tested.
bool WouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Service names ("http") are looked up in the system's services database.
std::optional<std::uint16_t> LookupService(const std::string& name, bool tcp) {
  addrinfo hints{};
  // One family is enough, because only the port is read from the result.
  hints.ai_family = AF_INET;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (::getaddrinfo(nullptr, name.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  std::uint16_t port = 0;
  if (res->ai_family == AF_INET) {
    // The port is in network byte order: 80 is stored as bytes 0x00 0x50, which a little-endian
    // machine would read as 20480 without ntohs.
    port = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
  }
  ::freeaddrinfo(res);
  return port;
}

std::vector<asio::ip::address> LookupHost(const std::string& host, bool tcp, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  // Cleared so that a value left by an earlier call is not reported as this failure's cause, and
  // saved right after the call before anything else can change it.
  errno = 0;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  const int sysErr = errno;
  std::vector<asio::ip::address> ips;
  if (rc != 0) {
    why = detail::LookupFailureText(rc, sysErr);
    return ips;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    asio::ip::address ip;
    if (ai->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      ip = asio::ip::address_v6(b);
    } else {
      continue;
    }
    // A linear search keeps the resolver's order: A, B, A gives A, B.
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  ::freeaddrinfo(res);
  return ips;
}

}  // namespace socks5::platform
