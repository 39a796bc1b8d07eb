/*
 * Puts the differences between Windows, Linux and other POSIX systems behind one set of calls for
 * sockets, descriptors and name lookup. For UDP, a receive records the address and interface a
 * datagram arrived on, and a send can take that address back, so an answer leaves from the address
 * the client wrote to. On POSIX, single, batched and segmented sends build their message headers
 * with one shared routine. Options that govern sharing a port have to be set on an open socket
 * before it is bound. Socket calls report failure as a std::error_code, while the TCP tuning
 * options fail silently.
 */
#include "socks5/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <type_traits>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>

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
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#endif

namespace socks5::platform {

namespace {
// In seconds, as the POSIX options take it; the Windows call wants milliseconds and multiplies by
// 1000.
constexpr int kKeepAliveSeconds = 15;

#ifdef _WIN32
// On Windows getaddrinfo leaves its error in WSAGetLastError, so neither argument is needed. Call
// it before another socket call replaces that value.
std::string LookupFailureText(int, int) { return std::system_category().message(WSAGetLastError()); }
#else
// Out of descriptors, the resolver can neither read its files nor open its
// sockets, and says so as an unknown name or with an unrelated errno. A
// socket that cannot be opened either tells the real cause.
std::optional<int> DescriptorShortage() {
  // The probe socket is neither bound nor used to send; opening it just shows whether a descriptor
  // can still be had.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // EMFILE is the limit of this process, ENFILE that of the whole system. Other failures, such as
  // a missing address family, say nothing about descriptors and leave the resolver's own text in
  // place.
  if (errno == EMFILE || errno == ENFILE) return errno;
  return std::nullopt;
}

// The text of a failed getaddrinfo; `sysErr` is errno right after it.
std::string LookupFailureText(int rc, int sysErr) {
  // Checked before rc, because with no descriptors left rc itself is misleading. sysErr was saved
  // by the caller, so the errno changes made by this probe do no harm.
  if (auto shortage = DescriptorShortage()) return std::system_category().message(*shortage);
  // EAI_SYSTEM means the cause is in errno; when that is zero there is nothing to translate and a
  // fixed text stands in.
  if (rc == EAI_SYSTEM) return sysErr ? std::system_category().message(sysErr) : "system error";
  return ::gai_strerror(rc);
}
#endif

// Reads the thread's last error, so it has to run straight after the failed call, before a close
// or another system call can overwrite it. The Windows code here builds its codes in place, hence
// maybe_unused.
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
  // One call sets both times in milliseconds: the first probe after 15 * 1000 = 15000 ms of
  // silence, and unanswered probes repeated at the same interval.
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = kKeepAliveSeconds * 1000;
  ka.keepaliveinterval = kKeepAliveSeconds * 1000;
  DWORD returned = 0;
  WSAIoctl(fd, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
#else
  // The first probe goes out after 15 idle seconds and unanswered ones repeat every 15; how many
  // may fail before the connection is dropped stays the system's default. Results are ignored,
  // since a connection works without these options too.
  const int on = 1, secs = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

}  // namespace

// For sockets that inherit nothing from a listener, such as outgoing connections.
void SetTCPOptions(asio::ip::tcp::socket& s) { ApplyTCPOptions(s.native_handle()); }

// Returns how long the kernel may hold back a silent connection before handing it over, or zero
// when connections are handed over at once. That time has already passed for such a client when
// its socket is accepted.
std::chrono::milliseconds SetListenerTCPOptions(asio::ip::tcp::acceptor& listener,
                                                std::chrono::milliseconds handshakeDeadline) {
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
  // this many seconds have passed, which its deadline must leave room for.
  const int deferSeconds = 1;
  // The wait is used when the deadline is at least twice as long, or when it is zero or negative.
  // With one second of deferral, a 5000 ms deadline qualifies and 1 s is returned; 1500 ms does
  // not, and the result is zero. A refused option also ends in zero.
  if (handshakeDeadline.count() <= 0 || handshakeDeadline >= std::chrono::seconds(2 * deferSeconds)) {
    if (::setsockopt(listener.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds) == 0)
      return std::chrono::seconds(deferSeconds);
  }
#endif
  (void)handshakeDeadline;
  return {};
}

// Completes what SetListenerTCPOptions began: on Windows that function leaves the listener alone,
// so the options have to go on each accepted socket here.
void SetAcceptedTCPOptions(asio::ip::tcp::socket& s) {
#ifdef _WIN32
  SetTCPOptions(s);
#else
  (void)s;  // inherited from the listener
#endif
}

// Lifts the soft limit to the hard limit, which needs no privilege. If either call fails the old
// limit simply stays in force, so read the real value with FileLimit afterwards.
void RaiseFileLimit() {
#ifndef _WIN32
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
#endif
}

// The soft limit on open descriptors. Zero stands for no known limit: Windows, an unlimited
// setting, or a failed query; a caller must not take it for "none allowed".
std::size_t FileLimit() {
#ifdef _WIN32
  return 0;
#else
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(rl.rlim_cur);
#endif
}

// Tells whether group or others may read the file: mode 0640 gives true, 0600 false. A file that
// cannot be examined also gives false, so a false result does not prove that the file exists.
bool ReadableByOthers(const std::string& path) {
#ifdef _WIN32
  // Access is governed by ACLs, which the file's owner manages.
  (void)path;
  return false;
#else
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
#endif
}

// True where SO_REUSEPORT spreads incoming connections over several listeners on one port. It must
// agree with PrepareListener, which sets that option on Linux alone.
bool ListenerPerThread() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

// The same option that lets threads have a listener each also lets separate processes bind one
// port.
bool ProcessesCanSharePort() { return ListenerPerThread(); }

// Call between opening and binding the listener, as both options are looked at by bind. With
// sharePort, the other sockets on the port must have set SO_REUSEPORT too, or their bind fails. On
// Linux a failure of either option is returned; elsewhere sharePort has no effect.
std::error_code PrepareListener(asio::ip::tcp::acceptor& listener, bool sharePort) {
  std::error_code ec;
#ifdef _WIN32
  (void)listener;
  (void)sharePort;
#else
  // Lets a restarted server bind while old connections sit in TIME_WAIT.
  // (On Windows the same option would let another process take the port.)
  listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ec;
#endif
#if defined(__linux__)
  const int on = 1;
  if (sharePort && ::setsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return LastError();
#endif
  return ec;
}

namespace {

// Tries the bind on a throwaway socket and returns the first error met, or a clear code when the
// port is free. SO_REUSEPORT is left off on purpose of the test: with it, a port held by another
// sharing listener would look free. The port is given up again before returning, so nothing is
// reserved.
template <class Protocol>
std::error_code BindPlain(const asio::ip::basic_endpoint<Protocol>& ep, bool dualStack) {
  asio::io_context ctx;
  typename Protocol::socket probe(ctx);
  std::error_code ec;
  probe.open(ep.protocol(), ec);
  // Has to come before bind, and makes the probe claim the IPv4 side of the port as well, so a
  // port busy on IPv4 alone is noticed. It suits an IPv6 endpoint only.
  if (!ec && dualStack) probe.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
  // Connections of an earlier run still in TIME_WAIT do not count as use.
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
  }
#endif
  if (!ec) probe.bind(ep, ec);
  // Closing gets a code of its own so that it cannot wipe out the bind error about to be returned.
  std::error_code ignored;
  probe.close(ignored);
  return ec;
}

}  // namespace

// Called before the real listener opens, this finds a port that another process holds even where
// PrepareListener would let both share it.
std::error_code CheckPortFree(const asio::ip::tcp::endpoint& ep, bool dualStack) { return BindPlain(ep, dualStack); }
std::error_code CheckPortFree(const asio::ip::udp::endpoint& ep, bool dualStack) { return BindPlain(ep, dualStack); }

// Covers both limits: asio's no_descriptors is the one per process, and ENFILE, the system-wide
// one, has no asio name and is compared by number within the system category.
bool IsOutOfDescriptors(const std::error_code& ec) {
  if (ec == asio::error::no_descriptors) return true;
#ifdef _WIN32
  return ec.value() == WSAEMFILE;
#else
  return ec.category() == asio::error::get_system_category() && ec.value() == ENFILE;
#endif
}

// Holds one descriptor in reserve from the start, so that a process that has run out can give it
// up and open one more socket.
SpareDescriptor::SpareDescriptor() { Reacquire(); }

SpareDescriptor::~SpareDescriptor() { Release(); }

// Returns true when a descriptor was really freed. A second call without Reacquire in between
// returns false, as it does on Windows, where no spare is kept.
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

// Does nothing while the spare is held. If the open fails, fd_ stays negative and a later call can
// try again. O_CLOEXEC keeps the spare from leaking into programs this process executes.
void SpareDescriptor::Reacquire() {
#ifndef _WIN32
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
}

// Takes one connection off the queue and closes it, so its client learns at once that it will not
// be served. It needs a free descriptor, which SpareDescriptor::Release can provide. On a listener
// in blocking mode the accept waits for a connection to arrive.
bool AcceptAndDrop(asio::ip::tcp::acceptor& listener) {
  asio::ip::tcp::socket dropped(listener.get_executor());
  std::error_code ec;
  listener.accept(dropped, ec);
  if (ec) return false;
  dropped.close(ec);
  return true;
}

// Separates errors that concern one connection or a passing shortage, after which the listener can
// go on accepting, from those that mean the listener itself is unusable.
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
  // Numbers from another category could match an errno by chance, so they become 0, which equals
  // none of the values below.
  const int v = ec.category() == asio::error::get_system_category() ? ec.value() : 0;
  // Linux hands network errors already pending on the new connection to accept, so codes such as
  // EHOSTUNREACH speak of that client and not of the listener. EPERM can come from a firewall
  // rule.
  return v == ENFILE || v == EPROTO || v == EPERM || v == ENETDOWN || v == ENOPROTOOPT ||
         v == EHOSTDOWN || v == ENONET || v == EHOSTUNREACH || v == EOPNOTSUPP || v == ENETUNREACH;
#endif
}

// A UDP socket may report on a receive that an earlier send was rejected by the network or by the
// peer. The socket remains usable after that, so one unreachable peer must not end a loop that
// serves many.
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

// Tells the two failures of bind that depend on the chosen address or port, one taken and one not
// present on this host, from other causes.
bool IsAddressInUseOrUnavailable(const std::error_code& ec) {
  if (ec == asio::error::address_in_use) return true;
#ifdef _WIN32
  // Wine reports a port in use as WSAEACCES.
  const int v = ec.value();
  return v == WSAEADDRINUSE || v == WSAEADDRNOTAVAIL || v == WSAEACCES;
#else
  // Asio has no name for EADDRNOTAVAIL, hence the comparison by number, guarded by the category.
  return ec.category() == asio::error::get_system_category() && ec.value() == EADDRNOTAVAIL;
#endif
}

// Both names are tested because they are not the same number on every platform.
bool WouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Call once the socket is open. A failure to switch to non-blocking mode is not reported.
void PrepareUDPSocket(asio::ip::udp::socket& s) {
  std::error_code ec;
  s.non_blocking(true, ec);
#ifdef _WIN32
  // By default Windows fails a later receive with WSAECONNRESET when a datagram sent earlier met a
  // closed port. Turning the report off keeps one vanished peer from disturbing the receives for
  // the others.
  BOOL off = FALSE;
  DWORD returned = 0;
  WSAIoctl(s.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
#ifdef SIO_UDP_NETRESET
  // The same for the WSAENETRESET report, which an expired time to live on an earlier datagram can
  // cause.
  WSAIoctl(s.native_handle(), SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
#endif
#endif
}

// Asks the system to attach the destination address to each received datagram; without it
// ReceivedFrom::local stays unset. It matters on a socket bound to the unspecified address, where
// the socket's own address does not say which one the client used.
void EnablePacketInfo(asio::ip::udp::socket& s) {
  std::error_code ec;
  // The socket's family decides which options apply. On Windows an unbound socket has no local
  // endpoint, so this has to follow the bind there.
  const auto local = s.local_endpoint(ec);
  if (ec) return;
#ifdef _WIN32
  DWORD on = 1;
  if (local.protocol() == asio::ip::udp::v6()) {
    ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
  }
  ::setsockopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
#else
  // An IPv6 socket gets both options, because a dual-stack one also receives IPv4 datagrams.
  // Results are ignored, as the IPv4 option may be refused on such a socket.
  const int on = 1;
  if (local.protocol() == asio::ip::udp::v6()) {
    ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
  ::setsockopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
#endif
}

namespace {

// Copies a native address into an asio endpoint. The size is set first, since it is part of the
// endpoint and resize rejects a length beyond its capacity. A null address leaves ep as it was.
void SetEndpoint(asio::ip::udp::endpoint& ep, const sockaddr* sa, std::size_t len) {
  if (!sa) return;
  ep.resize(len);
  std::memcpy(ep.data(), sa, std::min<std::size_t>(len, ep.capacity()));
}

}  // namespace

#ifdef _WIN32

namespace {
// WSARecvMsg is not exported for direct linking and has to be asked for at run time. The pointer
// is kept after the first success; while the query fails it stays null, and ReceiveFrom uses
// recvfrom.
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

// Receives one datagram with its sender and, through WSARecvMsg, the address it was sent to. With
// the recvfrom fallback the local address and interface stay unset.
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
    // Windows reports a datagram larger than the buffer as an error although the buffer was
    // filled. It is turned into a success marked truncated, so the sender is still recorded, as on
    // POSIX.
    if (e == WSAEMSGSIZE) {
      got = static_cast<DWORD>(size);  // cut to the buffer: the caller drops it
      out.truncated = true;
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

// Sends up to four buffers as one datagram; a caller must not pass more, as the rest would be left
// out. An empty `local` lets the system choose the source address.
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

namespace {

// The sender, the destination address and whether the datagram was cut, from
// a received message header.
void ReadReceived(const msghdr& msg, ReceivedFrom& out) {
  // Without MSG_TRUNC among the receive flags, the returned length is what fitted: 3000 bytes into
  // a 2048-byte buffer give size 2048 and truncated set.
  out.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  SetEndpoint(out.sender, static_cast<const sockaddr*>(msg.msg_name), msg.msg_namelen);
  // A dual-stack socket may deliver an IPv4 and an IPv6 message for one datagram; the later one in
  // the list then decides local and ifindex. The cast is there because the macro takes a non-const
  // header.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      // Copied out rather than read in place, so the code does not depend on the alignment of the
      // control data.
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
}

}  // namespace

std::error_code ReceiveFrom(asio::ip::udp::socket& s, void* data, std::size_t size, ReceivedFrom& out) {
  out = {};
  sockaddr_storage from{};
  // The buffer is walked as cmsghdr records, so it needs their alignment.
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
    // MSG_DONTWAIT keeps the call from blocking whatever mode the socket is in; an empty queue
    // comes back as would_block.
    n = ::recvmsg(s.native_handle(), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return LastError();
  }
  out.size = static_cast<std::size_t>(n);
  ReadReceived(msg, out);
  return {};
}

namespace udp_batch {
// Declared ahead because SendFrom uses it and the definition follows further down with its
// helpers.
std::error_code SendOne(int fd, const SendItem& item);
}  // namespace udp_batch

std::error_code SendFrom(asio::ip::udp::socket& s, const asio::const_buffer* bufs, std::size_t count,
                         const asio::ip::udp::endpoint& to, const std::optional<asio::ip::address>& local,
                         unsigned ifindex) {
  // The item merely points at the arguments, which is enough because SendOne has finished with
  // them when it returns.
  return udp_batch::SendOne(s.native_handle(), SendItem{bufs, count, &to, &local, ifindex});
}

#endif

// ---------------------------------------------------------------------------
// UDP: one socket per I/O thread, and datagrams moved in batches.

#ifdef _WIN32

bool UDPSocketPerThread() { return false; }

// Reports success without doing anything; UDPSocketPerThread is false here, so one socket serves
// the port.
std::error_code ShareUDPPort(asio::ip::udp::socket&) { return {}; }

// Receives one datagram at a time until the slots or the batch limit are used up. An error is
// reported only if nothing was received: three datagrams followed by would_block return 3 with ec
// clear.
std::size_t ReceiveBatch(asio::ip::udp::socket& s, std::span<ReceiveSlot> slots, std::error_code& ec) {
  ec.clear();
  std::size_t got = 0;
  const std::size_t n = std::min(slots.size(), kMaxUDPBatch);
  while (got < n) {
    std::error_code one = ReceiveFrom(s, slots[got].data, slots[got].capacity, slots[got].from);
    if (one) {
      if (got == 0) ec = one;
      break;
    }
    ++got;
  }
  return got;
}

// Returns how many items went out. On failure that number is also the index of the item that
// failed, ec says why, and the items after it were not tried.
std::size_t SendBatch(asio::ip::udp::socket& s, std::span<const SendItem> items, std::error_code& ec) {
  ec.clear();
  // Stands in for a null `local`, since SendFrom takes a reference; being static, it outlives each
  // call.
  static const std::optional<asio::ip::address> kNone;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SendItem& item = items[i];
    if (item.to) {
      ec = SendFrom(s, item.bufs, item.count, *item.to, item.local ? *item.local : kNone, item.ifindex);
    } else {
      WSABUF wbufs[4];
      const std::size_t count = std::min<std::size_t>(item.count, 4);
      for (std::size_t b = 0; b < count; ++b) {
        wbufs[b].buf = static_cast<CHAR*>(const_cast<void*>(item.bufs[b].data()));
        wbufs[b].len = static_cast<ULONG>(item.bufs[b].size());
      }
      DWORD sent = 0;
      if (WSASend(s.native_handle(), wbufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
        const int e = WSAGetLastError();
        ec = e == WSAEWOULDBLOCK ? std::error_code(asio::error::would_block)
                                 : std::error_code(e, asio::error::get_system_category());
      }
    }
    if (ec) return i;
  }
  return items.size();
}

std::error_code SendSegmented(asio::ip::udp::socket&, const asio::const_buffer*, std::size_t, std::size_t,
                              const asio::ip::udp::endpoint*, const std::optional<asio::ip::address>*) {
  return asio::error::operation_not_supported;
}

#else

namespace udp_batch {
namespace {

// Room for one packet-info control message.
constexpr std::size_t kSourceControl = CMSG_SPACE(sizeof(in6_pktinfo));

// Fills `msg` to send the buffers to `to` (none on a connected socket),
// from `local` when given; `iov` and `control` must outlive the send.
void FillSend(msghdr& msg, iovec* iov, char* control, const SendItem& item) {
  // The iov arrays of the callers have four entries, so further buffers of an item would not be
  // sent.
  const std::size_t count = std::min<std::size_t>(item.count, 4);
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(item.bufs[i].data());
    iov[i].iov_len = item.bufs[i].size();
  }
  msg = {};
  if (item.to) {
    msg.msg_name = const_cast<void*>(static_cast<const void*>(item.to->data()));
    msg.msg_namelen = static_cast<socklen_t>(item.to->size());
  }
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  // A connected socket has its source fixed already, and without an address there is nothing to
  // attach. The control fields then stay null, which SendOne relies on to tell whether a source
  // was requested.
  if (!item.to || !item.local || !*item.local) return;
  const asio::ip::address& local = **item.local;
  std::memset(control, 0, kSourceControl);
  msg.msg_control = control;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  // The family follows the destination: on a dual-stack socket an IPv4 client appears as
  // ::ffff:a.b.c.d, so `to` is IPv6 and the source must be too.
  if (item.to->protocol() == asio::ip::udp::v6()) {
    // On an IPv6 socket the source of an IPv4 answer is given in mapped form.
    const asio::ip::address_v6 a =
        local.is_v6() ? local.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, local.to_v4());
    in6_pktinfo pi{};
    auto b = a.to_bytes();
    std::memcpy(&pi.ipi6_addr, b.data(), 16);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    msg.msg_controllen = CMSG_SPACE(sizeof pi);
  } else {
    in_pktinfo pi{};
    auto b = (local.is_v4() ? local.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, local.to_v6()))
                 .to_bytes();
    // On sending, ipi_spec_dst is the field that selects the source address; ipi_addr, which the
    // receive side reads, is ignored.
    std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof pi);
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    msg.msg_controllen = CMSG_SPACE(sizeof pi);
  }
}

}  // namespace

// One send of one item; a source address that is no longer ours is left to
// the kernel to choose.
std::error_code SendOne(int fd, const SendItem& item) {
  iovec iov[4];
  alignas(cmsghdr) char control[kSourceControl];
  msghdr msg;
  FillSend(msg, iov, control, item);
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // EINVAL is how the kernel refuses a source address that is not local. The retry is limited to
  // messages that carried one, since repeating the others unchanged would fail again.
  if (n < 0 && msg.msg_control && errno == EINVAL) {
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return LastError();
  }
  return {};
}

}  // namespace udp_batch

using udp_batch::SendOne;

bool UDPSocketPerThread() { return true; }

// Must be called on each socket that is to share the port, before its bind.
std::error_code ShareUDPPort(asio::ip::udp::socket& s) {
  const int on = 1;
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return LastError();
  return {};
}

// Fetches up to kMaxUDPBatch datagrams in one system call. Only the first slots, as many as the
// result says, get a new `from`; the others keep what they held.
std::size_t ReceiveBatch(asio::ip::udp::socket& s, std::span<ReceiveSlot> slots, std::error_code& ec) {
  ec.clear();
  const std::size_t n = std::min(slots.size(), kMaxUDPBatch);
  mmsghdr msgs[kMaxUDPBatch];
  iovec iov[kMaxUDPBatch];
  sockaddr_storage names[kMaxUDPBatch];
  // On 64-bit Linux the two packet-info messages take 40 and 32 bytes, so 128 holds both with room
  // to spare.
  alignas(cmsghdr) char control[kMaxUDPBatch][128];
  for (std::size_t i = 0; i < n; ++i) {
    iov[i] = {slots[i].data, slots[i].capacity};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int got;
  do {
    got = ::recvmmsg(s.native_handle(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? std::error_code(asio::error::would_block) : LastError();
    return 0;
  }
  for (int i = 0; i < got; ++i) {
    slots[i].from = {};
    slots[i].from.size = msgs[i].msg_len;
    ReadReceived(msgs[i].msg_hdr, slots[i].from);
  }
  return static_cast<std::size_t>(got);
}

// Sends the items in order, in chunks of at most kMaxUDPBatch. The result counts the items sent
// and, with ec set, is the index of the one that failed, so a caller can resume or skip there.
std::size_t SendBatch(asio::ip::udp::socket& s, std::span<const SendItem> items, std::error_code& ec) {
  ec.clear();
  const int fd = s.native_handle();
  std::size_t done = 0;
  while (done < items.size()) {
    const std::size_t n = std::min(items.size() - done, kMaxUDPBatch);
    mmsghdr msgs[kMaxUDPBatch];
    iovec iov[kMaxUDPBatch][4];
    alignas(cmsghdr) char control[kMaxUDPBatch][udp_batch::kSourceControl];
    for (std::size_t i = 0; i < n; ++i) {
      udp_batch::FillSend(msgs[i].msg_hdr, iov[i], control[i], items[done + i]);
      msgs[i].msg_len = 0;
    }
    int sent;
    do {
      sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A short count is no error yet. If 6 of 10 items go out, the next round begins at item 6, and
    // sendmmsg fails outright when that first item cannot be sent.
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    // The first of the rest failed: one plain send tells why, and retries a
    // source address that is no longer ours without it.
    if (std::error_code one = SendOne(fd, items[done])) {
      ec = one;
      return done;
    }
    // The single send got through, so batching resumes with the item after it.
    ++done;
  }
  return done;
}

// Hands the kernel `count` datagrams as one large send, which it cuts into pieces of equal size.
// `bufs` holds per * count buffers, `per` for each datagram, and all datagrams but the last must
// be as long as the first.
std::error_code SendSegmented(asio::ip::udp::socket& s, const asio::const_buffer* bufs, std::size_t per,
                              std::size_t count, const asio::ip::udp::endpoint* to,
                              const std::optional<asio::ip::address>* local) {
#ifdef UDP_SEGMENT
  // The kernel takes at most 64 segments in one send.
  constexpr std::size_t kMaxSegments = 64;
  iovec iov[2 * kMaxUDPBatch];
  if (per == 0 || count < 1 || count > kMaxSegments || per * count > std::size(iov))
    return asio::error::operation_not_supported;
  std::size_t segment = 0;
  // The first datagram sets the size. With per 2, count 3 and buffers of 10 and 1190 bytes,
  // segment is 1200, and six entries totalling 3600 bytes leave as three datagrams.
  for (std::size_t i = 0; i < per; ++i) segment += bufs[i].size();
  for (std::size_t i = 0; i < per * count; ++i) iov[i] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
  // The source address (when given) and then the segment size.
  alignas(cmsghdr) char control[udp_batch::kSourceControl + CMSG_SPACE(sizeof(std::uint16_t))];
  iovec unused[4];
  msghdr msg;
  // A buffer count of zero makes FillSend set just the destination and source and leave the data
  // alone; the real buffers are put in below.
  udp_batch::FillSend(msg, unused, control, SendItem{bufs, 0, to, local, 0});
  msg.msg_iov = iov;
  msg.msg_iovlen = per * count;
  // Zero without a source address. Otherwise it is a CMSG_SPACE, which includes padding, so the
  // next record can start right there with proper alignment.
  const std::size_t used = msg.msg_controllen;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control + used);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  // Set again because FillSend leaves it null when no source was given.
  msg.msg_control = control;
  msg.msg_controllen = used + CMSG_SPACE(sizeof(std::uint16_t));
  ssize_t n;
  do {
    n = ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  // Given the same code as a build without UDP_SEGMENT, so a caller has one case to handle when
  // the kernel lacks the feature.
  if (errno == ENOPROTOOPT || errno == EOPNOTSUPP) return asio::error::operation_not_supported;
  return LastError();
#else
  (void)s, (void)bufs, (void)per, (void)count, (void)to, (void)local;
  return asio::error::operation_not_supported;
#endif
}

#endif

// Service names ("http") are looked up in the system's services database.
std::optional<std::uint16_t> LookupService(const std::string& name, bool tcp) {
  // The port does not depend on the address family, so asking for IPv4 alone keeps the answer to
  // one kind of address. The socket type picks between the tcp and udp entries of a name.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (::getaddrinfo(nullptr, name.c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  std::uint16_t port = 0;
  if (res->ai_family == AF_INET) {
    // The port is stored in network byte order; ntohs makes it a plain number.
    port = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
  }
  ::freeaddrinfo(res);
  return port;
}

// Returns the host's IPv4 and IPv6 addresses in the resolver's order, without repeats. On failure
// the list is empty and `why` holds the reason; on success `why` is left untouched. The call
// blocks until the resolver answers.
std::vector<asio::ip::address> LookupHost(const std::string& host, bool tcp, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  // Cleared so that an old value is not taken for the cause if the lookup fails without setting
  // errno.
  errno = 0;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  const int sysErr = errno;
  std::vector<asio::ip::address> ips;
  if (rc != 0) {
    why = LookupFailureText(rc, sysErr);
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
    // The same address can be listed more than once; a linear search is enough for such short
    // lists and keeps the order.
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  ::freeaddrinfo(res);
  return ips;
}

}  // namespace socks5::platform
