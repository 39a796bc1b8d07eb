#include "socks5/platform.hpp"

#include <cstring>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

#ifdef _WIN32
#include <mstcpip.h>
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// MinGW-w64's headers lack it (the Windows SDK's mstcpip.h defines it so).
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace socks5::platform {

namespace {
constexpr int kKeepAliveSeconds = 15;

[[maybe_unused]] std::error_code LastError() {
#ifdef _WIN32
  return {WSAGetLastError(), asio::error::get_system_category()};
#else
  return {errno, asio::error::get_system_category()};
#endif
}
}  // namespace

namespace {

// No-delay, keep-alive and its 15-second period on one native socket.
template <class NativeHandle>
void ApplyTCPOptions(NativeHandle fd) {
#ifdef _WIN32
  const BOOL on = TRUE;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = kKeepAliveSeconds * 1000;
  ka.keepaliveinterval = kKeepAliveSeconds * 1000;
  DWORD returned = 0;
  WSAIoctl(fd, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
#else
  const int on = 1, secs = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

}  // namespace

void SetTCPOptions(asio::ip::tcp::socket& s) { ApplyTCPOptions(s.native_handle()); }

void SetListenerTCPOptions(asio::ip::tcp::acceptor& listener) {
#ifdef _WIN32
  (void)listener;
#else
  // Accepted sockets are cloned from the listener, options included.
  ApplyTCPOptions(listener.native_handle());
#endif
#if defined(__linux__)
  // A connection is handed over once the client's first bytes are in (every
  // SOCKS5 client speaks first), so the greeting is read at once rather than
  // after another wake-up; a client that sends nothing is handed over when
  // this many seconds have passed.
  const int deferSeconds = 1;
  ::setsockopt(listener.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
#endif
}

void SetAcceptedTCPOptions(asio::ip::tcp::socket& s) {
#ifdef _WIN32
  SetTCPOptions(s);
#else
  (void)s;  // inherited from the listener
#endif
}

void RaiseFileLimit() {
#ifndef _WIN32
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
#endif
}

std::size_t FileLimit() {
#ifdef _WIN32
  return 0;
#else
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(rl.rlim_cur);
#endif
}

bool ListenerPerThread() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

std::error_code PrepareListener(asio::ip::tcp::acceptor& listener) {
  std::error_code ec;
#ifdef _WIN32
  (void)listener;
#else
  // Lets a restarted server bind while old connections sit in TIME_WAIT.
  // (On Windows the same option would let another process take the port.)
  listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ec;
#endif
#if defined(__linux__)
  const int on = 1;
  if (::setsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return LastError();
#endif
  return ec;
}

bool IsOutOfDescriptors(const std::error_code& ec) {
  if (ec == asio::error::no_descriptors) return true;
#ifdef _WIN32
  return ec.value() == WSAEMFILE;
#else
  return ec.category() == asio::error::get_system_category() && ec.value() == ENFILE;
#endif
}

SpareDescriptor::SpareDescriptor() { Reacquire(); }

SpareDescriptor::~SpareDescriptor() { Release(); }

bool SpareDescriptor::Release() {
#ifndef _WIN32
  if (fd_ < 0) return false;
  ::close(fd_);
  fd_ = -1;
  return true;
#else
  return false;
#endif
}

void SpareDescriptor::Reacquire() {
#ifndef _WIN32
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
}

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
#ifdef _WIN32
  const int v = ec.value();
  return v == WSAECONNRESET || v == WSAENETRESET || v == WSAEMFILE || v == WSAENOBUFS || v == WSAEINTR;
#else
  const int v = ec.category() == asio::error::get_system_category() ? ec.value() : 0;
  return v == ENFILE || v == EPROTO || v == EPERM || v == ENETDOWN || v == ENOPROTOOPT ||
         v == EHOSTDOWN || v == ENONET || v == EHOSTUNREACH || v == EOPNOTSUPP || v == ENETUNREACH;
#endif
}

bool IsTransientReceiveError(const std::error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
      ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
      ec == asio::error::interrupted || ec == asio::error::host_unreachable ||
      ec == asio::error::network_unreachable || ec == asio::error::message_size)
    return true;
#ifdef _WIN32
  const int v = ec.value();
  return v == WSAECONNRESET || v == WSAENETRESET || v == WSAEMSGSIZE || v == WSAENOBUFS || v == WSAEINTR;
#else
  return false;
#endif
}

bool IsAddressInUseOrUnavailable(const std::error_code& ec) {
  if (ec == asio::error::address_in_use) return true;
#ifdef _WIN32
  // Wine reports a port in use as WSAEACCES.
  const int v = ec.value();
  return v == WSAEADDRINUSE || v == WSAEADDRNOTAVAIL || v == WSAEACCES;
#else
  return ec.category() == asio::error::get_system_category() && ec.value() == EADDRNOTAVAIL;
#endif
}

bool WouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

void PrepareUDPSocket(asio::ip::udp::socket& s) {
  std::error_code ec;
  s.non_blocking(true, ec);
#ifdef _WIN32
  BOOL off = FALSE;
  DWORD returned = 0;
  WSAIoctl(s.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
#ifdef SIO_UDP_NETRESET
  WSAIoctl(s.native_handle(), SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
#endif
#endif
}

void EnablePacketInfo(asio::ip::udp::socket& s) {
  std::error_code ec;
  const auto local = s.local_endpoint(ec);
  if (ec) return;
#ifdef _WIN32
  DWORD on = 1;
  if (local.protocol() == asio::ip::udp::v6()) {
    ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
  }
  ::setsockopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
#else
  const int on = 1;
  if (local.protocol() == asio::ip::udp::v6()) {
    ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
  ::setsockopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
#endif
}

namespace {

void SetEndpoint(asio::ip::udp::endpoint& ep, const sockaddr* sa, std::size_t len) {
  ep.resize(len);
  std::memcpy(ep.data(), sa, std::min<std::size_t>(len, ep.capacity()));
}

}  // namespace

#ifdef _WIN32

namespace {
LPFN_WSARECVMSG RecvMsgFn(SOCKET s) {
  static LPFN_WSARECVMSG fn = nullptr;
  if (!fn) {
    GUID guid = WSAID_WSARECVMSG;
    DWORD returned = 0;
    WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &fn, sizeof fn, &returned, nullptr,
             nullptr);
  }
  return fn;
}
}  // namespace

std::error_code ReceiveFrom(asio::ip::udp::socket& s, void* data, std::size_t size, ReceivedFrom& out) {
  out = {};
  sockaddr_storage from{};
  char control[256];
  WSABUF buf{static_cast<ULONG>(size), static_cast<CHAR*>(data)};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&from);
  msg.namelen = sizeof from;
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  msg.Control.buf = control;
  msg.Control.len = sizeof control;
  DWORD got = 0;
  auto fn = RecvMsgFn(s.native_handle());
  int rc;
  if (fn) {
    rc = fn(s.native_handle(), &msg, &got, nullptr, nullptr);
  } else {
    int fromlen = sizeof from;
    rc = ::recvfrom(s.native_handle(), static_cast<char*>(data), static_cast<int>(size), 0,
                    reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (rc >= 0) {
      got = static_cast<DWORD>(rc);
      msg.namelen = fromlen;
      msg.Control.len = 0;
    }
  }
  if (rc == SOCKET_ERROR) {
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) return asio::error::would_block;
    if (e == WSAEMSGSIZE) {
      got = static_cast<DWORD>(size);  // truncated to the buffer
    } else {
      return {e, asio::error::get_system_category()};
    }
  }
  out.size = got;
  SetEndpoint(out.sender, reinterpret_cast<sockaddr*>(&from), static_cast<std::size_t>(msg.namelen));
  if (fn) {
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        auto* pi = reinterpret_cast<IN_PKTINFO*>(WSA_CMSG_DATA(c));
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &pi->ipi_addr, 4);
        out.local = asio::ip::address_v4(b);
        out.ifindex = pi->ipi_ifindex;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        auto* pi = reinterpret_cast<IN6_PKTINFO*>(WSA_CMSG_DATA(c));
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &pi->ipi6_addr, 16);
        out.local = asio::ip::address_v6(b);
        out.ifindex = pi->ipi6_ifindex;
      }
    }
  }
  return {};
}

std::error_code SendFrom(asio::ip::udp::socket& s, const asio::const_buffer* bufs, std::size_t count,
                         const asio::ip::udp::endpoint& to, const std::optional<asio::ip::address>& local,
                         unsigned ifindex) {
  WSABUF wbufs[4];
  if (count > 4) count = 4;
  for (std::size_t i = 0; i < count; ++i) {
    wbufs[i].buf = static_cast<CHAR*>(const_cast<void*>(bufs[i].data()));
    wbufs[i].len = static_cast<ULONG>(bufs[i].size());
  }
  WSAMSG msg{};
  msg.name = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(to.data()));
  msg.namelen = static_cast<int>(to.size());
  msg.lpBuffers = wbufs;
  msg.dwBufferCount = static_cast<DWORD>(count);
  char control[64] = {};
  std::error_code lec;
  const bool v6socket = s.local_endpoint(lec).protocol() == asio::ip::udp::v6();
  if (local) {
    WSACMSGHDR* c = reinterpret_cast<WSACMSGHDR*>(control);
    if (local->is_v6() || v6socket) {
      asio::ip::address_v6 a = local->is_v6() ? local->to_v6()
                                              : asio::ip::make_address_v6(asio::ip::v4_mapped, local->to_v4());
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = WSA_CMSG_LEN(sizeof(IN6_PKTINFO));
      IN6_PKTINFO pi{};
      auto b = a.to_bytes();
      std::memcpy(&pi.ipi6_addr, b.data(), 16);
      pi.ipi6_ifindex = ifindex;
      std::memcpy(WSA_CMSG_DATA(c), &pi, sizeof pi);
      msg.Control.len = static_cast<ULONG>(WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)));
    } else {
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
      IN_PKTINFO pi{};
      auto b = local->to_v4().to_bytes();
      std::memcpy(&pi.ipi_addr, b.data(), 4);
      pi.ipi_ifindex = ifindex;
      std::memcpy(WSA_CMSG_DATA(c), &pi, sizeof pi);
      msg.Control.len = static_cast<ULONG>(WSA_CMSG_SPACE(sizeof(IN_PKTINFO)));
    }
    msg.Control.buf = control;
  }
  DWORD sent = 0;
  int rc = WSASendMsg(s.native_handle(), &msg, 0, &sent, nullptr, nullptr);
  if (rc == SOCKET_ERROR && local) {
    // Fall back to a plain send when the stack refuses the source address.
    msg.Control.buf = nullptr;
    msg.Control.len = 0;
    rc = WSASendMsg(s.native_handle(), &msg, 0, &sent, nullptr, nullptr);
  }
  if (rc == SOCKET_ERROR) {
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) return asio::error::would_block;
    return {e, asio::error::get_system_category()};
  }
  return {};
}

#else

std::error_code ReceiveFrom(asio::ip::udp::socket& s, void* data, std::size_t size, ReceivedFrom& out) {
  out = {};
  sockaddr_storage from{};
  alignas(cmsghdr) char control[256];
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(s.native_handle(), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return LastError();
  }
  out.size = static_cast<std::size_t>(n);
  SetEndpoint(out.sender, reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &pi.ipi_addr, 4);
      out.local = asio::ip::address_v4(b);
      out.ifindex = static_cast<unsigned>(pi.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &pi.ipi6_addr, 16);
      out.local = asio::ip::address_v6(b);
      out.ifindex = pi.ipi6_ifindex;
    }
  }
  return {};
}

std::error_code SendFrom(asio::ip::udp::socket& s, const asio::const_buffer* bufs, std::size_t count,
                         const asio::ip::udp::endpoint& to, const std::optional<asio::ip::address>& local,
                         unsigned ifindex) {
  iovec iov[4];
  if (count > 4) count = 4;
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
  }
  msghdr msg{};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  if (local) {
    msg.msg_control = control;
    cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
    if (to.protocol() == asio::ip::udp::v6()) {
      // On an IPv6 socket the source of an IPv4 answer is given in mapped form.
      const asio::ip::address_v6 a =
          local->is_v6() ? local->to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, local->to_v4());
      in6_pktinfo pi{};
      auto b = a.to_bytes();
      std::memcpy(&pi.ipi6_addr, b.data(), 16);
      pi.ipi6_ifindex = 0;
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
      msg.msg_controllen = CMSG_SPACE(sizeof pi);
    } else {
      in_pktinfo pi{};
      auto b = (local->is_v4() ? local->to_v4()
                               : asio::ip::make_address_v4(asio::ip::v4_mapped, local->to_v6()))
                   .to_bytes();
      std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
      pi.ipi_ifindex = 0;
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
      msg.msg_controllen = CMSG_SPACE(sizeof pi);
    }
  }
  (void)ifindex;
  ssize_t n;
  do {
    n = ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && local && errno == EINVAL) {
    // The source address is no longer ours; let the kernel choose.
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    n = ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return LastError();
  }
  return {};
}

#endif

}  // namespace socks5::platform
