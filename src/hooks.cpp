#include "socks5/hooks.hpp"

#include <algorithm>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "socks5/address.hpp"
#include "socks5/platform.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace socks5 {

ResolveFunc Resolve = DefaultResolve;
DialTCPFunc DialTCP = DefaultDialTCP;
DialUDPFunc DialUDP = DefaultDialUDP;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Service names ("http") are looked up in the system's services database.
std::optional<std::uint16_t> LookupService(const std::string& name, bool tcp) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (::getaddrinfo(nullptr, name.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  std::uint16_t port = 0;
  if (res->ai_family == AF_INET) {
    port = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
  }
  ::freeaddrinfo(res);
  return port;
}

std::tuple<std::vector<asio::ip::address>, Error> LookupHost(const std::string& host, bool tcp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
#ifdef _WIN32
    const std::string why = std::system_category().message(WSAGetLastError());
#else
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
#endif
    return {std::vector<asio::ip::address>{}, Error::Text(fmt::format("lookup {}: {}", host, why))};
  }
  std::vector<asio::ip::address> ips;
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
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (ips.empty()) return {std::vector<asio::ip::address>{}, Error::Text(fmt::format("lookup {}: no such host", host))};
  std::stable_partition(ips.begin(), ips.end(), [](const asio::ip::address& a) { return a.is_v4(); });
  return {std::move(ips), Error{}};
}

// Name lookups block, so they run on a pool of their own. The pool is never
// destroyed: a lookup still running at exit must not hold the process up.
asio::thread_pool& LookupPool() {
  static auto* pool = new asio::thread_pool(16);
  return *pool;
}

template <class Protocol>
asio::ip::basic_endpoint<Protocol> Endpoint(const asio::ip::address& ip, std::uint16_t port) {
  return {ip, port};
}

}  // namespace

std::tuple<NetAddr, Error> DefaultResolve(std::string_view network, std::string_view addr) {
  const bool tcp = network == "tcp";
  std::string host, portText;
  if (Error err = SplitHostPort(addr, host, portText)) return {NetAddr{}, err};
  NetAddr out;
  out.TCP = tcp;
  if (auto port = ParsePort(portText)) {
    out.Port = *port;
  } else if (auto named = (portText.empty() || std::isdigit(static_cast<unsigned char>(portText[0])))
                              ? std::nullopt
                              : LookupService(portText, tcp)) {
    out.Port = *named;
  } else {
    return {NetAddr{}, Error::Text(fmt::format("lookup {}/{}: unknown port", tcp ? "tcp" : "udp", portText))};
  }
  if (host.empty()) return {std::move(out), Error{}};
  if (auto ip = ParseIP(host)) {
    out.IPs.push_back(*ip);
    return {std::move(out), Error{}};
  }
  auto [ips, err] = LookupHost(host, tcp);
  if (err) return {NetAddr{}, err};
  out.IPs = std::move(ips);
  return {std::move(out), Error{}};
}

asio::awaitable<std::tuple<NetAddr, Error>> ResolveOffThread(std::string network, std::string addr) {
  ResolveFunc resolve = Resolve;
  std::string host, port;
  if (!SplitHostPort(addr, host, port) && (host.empty() || ParseIP(host)) && ParsePort(port)) {
    co_return resolve(network, addr);
  }
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(LookupPool(), asio::use_awaitable);
  auto result = resolve(network, addr);
  co_await asio::post(home, asio::use_awaitable);
  co_return result;
}

namespace {

// Resolves a local address. Callers pass an IP literal and port, which
// resolve in place; a name would be looked up here, on the calling thread.
template <class Protocol>
std::tuple<asio::ip::basic_endpoint<Protocol>, Error> LocalEndpoint(const std::string& laddr) {
  auto [na, err] = DefaultResolve(std::is_same_v<Protocol, asio::ip::tcp> ? "tcp" : "udp", laddr);
  if (err) return {asio::ip::basic_endpoint<Protocol>{}, err};
  if (na.IPs.empty()) return {asio::ip::basic_endpoint<Protocol>(Protocol::v6(), na.Port), Error{}};
  return {Endpoint<Protocol>(na.IPs.front(), na.Port), Error{}};
}

std::vector<asio::ip::address> DialTargets(const NetAddr& na) {
  if (!na.IPs.empty()) return na.IPs;
  return {asio::ip::address_v4::loopback()};
}

}  // namespace

asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> DefaultDialTCP(std::string network, std::string laddr,
                                                                         std::string raddr) {
  using R = std::tuple<asio::ip::tcp::socket, Error>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::ip::tcp::endpoint> local;
  if (!laddr.empty()) {
    auto [ep, err] = LocalEndpoint<asio::ip::tcp>(laddr);
    if (err) co_return R{asio::ip::tcp::socket(ex), err};
    local = ep;
  }
  auto [remote, rerr] = co_await ResolveOffThread(network, raddr);
  if (rerr) co_return R{asio::ip::tcp::socket(ex), rerr};
  if (!remote.TCP) co_return R{asio::ip::tcp::socket(ex), Error::Text("dial tcp " + raddr + ": not a TCP address")};
  Error last;
  for (const auto& ip : DialTargets(remote)) {
    asio::ip::tcp::endpoint ep(ip, remote.Port);
    asio::ip::tcp::socket sock(ex);
    std::error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) sock.non_blocking(true, ec);
    if (!ec && local) sock.bind(*local, ec);
    if (!ec) std::tie(ec) = co_await sock.async_connect(ep, kTuple);
    if (!ec) {
      platform::SetTCPOptions(sock);
      co_return R{std::move(sock), Error{}};
    }
    last = Error::Text(fmt::format("dial tcp {}: {}", EndpointText(ep), ec.message()));
  }
  co_return R{asio::ip::tcp::socket(ex), last};
}

asio::awaitable<std::tuple<asio::ip::udp::socket, Error>> DefaultDialUDP(std::string network, std::string laddr,
                                                                         std::string raddr) {
  using R = std::tuple<asio::ip::udp::socket, Error>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::ip::udp::endpoint> local;
  if (!laddr.empty()) {
    auto [ep, err] = LocalEndpoint<asio::ip::udp>(laddr);
    if (err) co_return R{asio::ip::udp::socket(ex), err};
    local = ep;
  }
  auto [remote, rerr] = co_await ResolveOffThread(network, raddr);
  if (rerr) co_return R{asio::ip::udp::socket(ex), rerr};
  if (remote.TCP) co_return R{asio::ip::udp::socket(ex), Error::Text("dial udp " + raddr + ": not a UDP address")};
  asio::ip::udp::endpoint ep(DialTargets(remote).front(), remote.Port);
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  sock.open(ep.protocol(), ec);
  if (!ec && local) {
    // The remembered local address may be IPv4 while the destination is
    // IPv6 or the other way round; bind only when the families agree.
    if (local->protocol() == ep.protocol()) sock.bind(*local, ec);
  }
  if (!ec) sock.connect(ep, ec);
  if (ec) {
    // Keep the platform's code, so that callers can recognise bind failures.
    co_return R{asio::ip::udp::socket(ex), Error(ec)};
  }
  platform::PrepareUDPSocket(sock);
  co_return R{std::move(sock), Error{}};
}

}  // namespace socks5
