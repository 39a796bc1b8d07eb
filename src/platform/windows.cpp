// Windows: WinSock options and errors, each datagram's destination through
// WSARecvMsg, ICMP errors kept from failing UDP receives; no descriptor
// limits, no shared ports, no service manager socket.
#include "platform.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <mstcpip.h>
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
// MinGW-w64's headers lack it (the Windows SDK's mstcpip.h defines it so).
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

#include <asio/error.hpp>

#include "native.hpp"

namespace socks5::platform {

namespace detail {

// WinSock keeps its last error per thread, apart from errno, and a later call may overwrite it.
// Call this on the failing thread, before any other socket call.
std::error_code LastError() { return {WSAGetLastError(), asio::error::get_system_category()}; }

// Both arguments go unused: the resolver leaves its reason in the thread's WinSock error, so this
// has to run right after the failed lookup and on the same thread.
std::string LookupFailureText(int, int) { return std::system_category().message(WSAGetLastError()); }

bool QuickRebindIsSafe() { return false; }

}  // namespace detail

namespace {

constexpr int kKeepAliveSeconds = 15;

// No-delay, keep-alive and its 15-second period on one native socket.
void ApplyTCPOptions(SOCKET fd) {
  const BOOL on = TRUE;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive ka{};
  ka.onoff = 1;
  // Both times are in milliseconds: 15 * 1000 = 15000, so probing starts after 15 idle seconds and
  // an unanswered probe is repeated 15 seconds later.
  ka.keepalivetime = kKeepAliveSeconds * 1000;
  ka.keepaliveinterval = kKeepAliveSeconds * 1000;
  // WSAIoctl requires this pointer when no OVERLAPPED is passed, even though the request yields no
  // output.
  DWORD returned = 0;
  WSAIoctl(fd, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

void SetTCPOptions(asio::ip::tcp::socket& s) { ApplyTCPOptions(s.native_handle()); }

// Accepted sockets do not inherit the listener's options here.
std::chrono::milliseconds SetListenerTCPOptions(asio::ip::tcp::acceptor&, std::chrono::milliseconds) { return {}; }
void SetAcceptedTCPOptions(asio::ip::tcp::socket& s) { SetTCPOptions(s); }

void RaiseFileLimit() {}
// 0 stands for "no limit known", the same answer the POSIX version gives for an unlimited or
// unreadable limit.
std::size_t FileLimit() { return 0; }

// Access is governed by ACLs, which the file's owner manages.
bool ReadableByOthers(const std::string&) { return false; }

// Lowers the calling thread alone, so it must run on the thread meant to yield. GetCurrentThread
// returns a pseudo handle that needs no closing.
void LowerThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

// The adapters' own addresses, not a trial bind: some socket layers accept a
// bind to an address no adapter has.
bool IsLocalAddress(const asio::ip::address& ip) {
  // A first guess of 16 KiB. If the list does not fit, the call writes the size it needs here and
  // the next pass allocates that much. The list can grow between two calls, hence up to three
  // passes.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  // Preset to the overflow code so that the loop condition lets the first pass in.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Covers a third overflow as well as other failures: an address that cannot be checked counts as
  // not local.
  if (rc != NO_ERROR) return false;
  // The entries and the addresses they point to lie inside buf, so they are valid only as long as
  // it is neither resized nor destroyed.
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (u->Address.lpSockaddr && detail::AddressIs(u->Address.lpSockaddr, ip)) return true;
    }
  }
  return false;
}

bool ListenerPerThread() { return false; }

// SO_REUSEADDR would let another process take the port, and nothing shares
// one.
std::error_code PrepareListener(asio::ip::tcp::acceptor&, bool) { return {}; }

bool IsOutOfDescriptors(const std::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == WSAEMFILE;
}

SpareDescriptor::SpareDescriptor() = default;
SpareDescriptor::~SpareDescriptor() = default;
// Nothing is held in reserve, so the answer is that no descriptor was freed.
bool SpareDescriptor::Release() { return false; }
void SpareDescriptor::Reacquire() {}

namespace detail {

// A peer that resets before its connection is accepted spoils that one accept, and shortages can
// pass; neither means that the listener itself is broken.
bool IsTransientAcceptErrorHere(const std::error_code& ec) {
  const int v = ec.value();
  return v == WSAECONNRESET || v == WSAENETRESET || v == WSAEMFILE || v == WSAENOBUFS || v == WSAEINTR;
}

// Differs from the accept list in WSAEMSGSIZE, which concerns a single oversized datagram and says
// nothing about the next one.
bool IsTransientReceiveErrorHere(const std::error_code& ec) {
  const int v = ec.value();
  return v == WSAECONNRESET || v == WSAENETRESET || v == WSAEMSGSIZE || v == WSAENOBUFS || v == WSAEINTR;
}

}  // namespace detail

bool IsAddressInUseOrUnavailable(const std::error_code& ec) {
  if (ec == asio::error::address_in_use) return true;
  // Wine reports a port in use as WSAEACCES.
  const int v = ec.value();
  return v == WSAEADDRINUSE || v == WSAEADDRNOTAVAIL || v == WSAEACCES;
}

void PrepareUDPSocket(asio::ip::udp::socket& s) {
  std::error_code ec;
  // ReceiveFrom and SendFrom call WinSock on the native handle and count on this mode: without it,
  // an empty queue would block the thread instead of giving WSAEWOULDBLOCK.
  s.non_blocking(true, ec);
  // An ICMP "port unreachable" must not turn into a failure of the next
  // receive.
  BOOL off = FALSE;
  DWORD returned = 0;
  WSAIoctl(s.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  // The same for an ICMP "time to live exceeded", which would otherwise surface as WSAENETRESET.
  WSAIoctl(s.native_handle(), SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
}

void EnablePacketInfo(asio::ip::udp::socket& s) {
  std::error_code ec;
  // The socket must be bound already. On an unbound one this query fails and no option is set, so
  // received datagrams would carry no destination.
  const auto local = s.local_endpoint(ec);
  if (ec) return;
  DWORD on = 1;
  // An IPv6 socket gets both options, because a dual-stack one can receive IPv4 datagrams too.
  if (local.protocol() == asio::ip::udp::v6()) {
    ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
  }
  ::setsockopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
}

namespace {

// WSARecvMsg has to be looked up at run time through a live socket. The pointer is kept for later
// calls; a failed lookup leaves it null, so the next call tries again and ReceiveFrom uses plain
// recvfrom meanwhile.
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

// Non-blocking receive of one datagram with its sender and destination.
// Returns would_block when nothing is waiting.
std::error_code ReceiveFrom(asio::ip::udp::socket& s, void* data, std::size_t size, ReceivedFrom& out) {
  // Clears what an earlier datagram left in the slot, so that truncated, local and ifindex never
  // describe the wrong one.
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
    // recvfrom returns the byte count itself, while WSARecvMsg returns 0 and fills got. This
    // branch brings both to the same form; the destination stays unset, as recvfrom does not
    // report it.
    if (rc >= 0) {
      got = static_cast<DWORD>(rc);
      msg.namelen = fromlen;
      msg.Control.len = 0;
    }
  }
  if (rc == SOCKET_ERROR) {
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) return asio::error::would_block;
    // The datagram has left the queue with its tail lost, so this is reported as success with a
    // mark: 2000 bytes arriving for a 1500-byte buffer give size 1500 and truncated set.
    if (e == WSAEMSGSIZE) {
      got = static_cast<DWORD>(size);  // cut to the buffer: the caller drops it
      out.truncated = true;
    } else {
      return {e, asio::error::get_system_category()};
    }
  }
  out.size = got;
  detail::SetEndpoint(out.sender, &from, static_cast<std::size_t>(msg.namelen));
  if (fn) {
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        auto* pi = reinterpret_cast<IN_PKTINFO*>(WSA_CMSG_DATA(c));
        asio::ip::address_v4::bytes_type b;
        // The address is in network byte order on both sides, so the bytes are copied without
        // swapping.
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

// Non-blocking send of one datagram (the concatenation of the buffers) to
// `to`, leaving from `local` when given. Returns would_block when the socket
// buffer is full.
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
  // Large enough for either kind of packet info. On 64-bit Windows the larger, IPv6, takes a
  // 16-byte header plus 20 bytes of data padded to 24, so 40 in all.
  char control[64] = {};
  std::error_code lec;
  // If the query fails, asio returns a default endpoint, which is IPv4, so v6socket is then false.
  const bool v6socket = s.local_endpoint(lec).protocol() == asio::ip::udp::v6();
  if (local) {
    WSACMSGHDR* c = reinterpret_cast<WSACMSGHDR*>(control);
    if (local->is_v6() || v6socket) {
      // An IPv6 socket takes its source in IPv6 form, so an IPv4 one is mapped, a.b.c.d becoming
      // ::ffff:a.b.c.d.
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
      // The total counts the padding after the data, which cmsg_len leaves out: 40 against 36 on
      // 64-bit Windows.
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
    // The result and the WinSock error checked below are now those of this second attempt.
    rc = WSASendMsg(s.native_handle(), &msg, 0, &sent, nullptr, nullptr);
  }
  if (rc == SOCKET_ERROR) {
    const int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK) return asio::error::would_block;
    return {e, asio::error::get_system_category()};
  }
  return {};
}

}  // namespace

// One socket for the relay, and datagrams moved one call each.
bool UDPSocketPerThread() { return false; }

std::error_code ShareUDPPort(asio::ip::udp::socket&) { return {}; }

// An error is reported only when no datagram came before it. With three waiting and room for more,
// the fourth try meets would_block, and the caller gets 3 with ec clear.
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

// Returns how many items went out before the first failure: if items[2] fails, the result is 2
// with ec set, and the caller can resume from that index.
std::size_t SendBatch(asio::ip::udp::socket& s, std::span<const SendItem> items, std::error_code& ec) {
  ec.clear();
  // Used for items whose local is null; being a named object, it lets the conditional below yield
  // a reference instead of a copy.
  static const std::optional<asio::ip::address> kNone;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SendItem& item = items[i];
    if (item.to) {
      ec = SendFrom(s, item.bufs, item.count, *item.to, item.local ? *item.local : kNone, item.ifindex);
    } else {
      // With no destination given, the datagram goes to the peer the socket is connected to, and
      // the item's local and ifindex are not consulted.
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

// ---------------------------------------------------------------------------
// The service manager and the process's standard streams.

// No splice: relays copy.
bool CanSpliceStreams() { return false; }
// This error makes relay_pipes::Take undo its count and return no pipe.
std::error_code OpenStreamPipe(StreamPipe&, std::size_t) { return asio::error::operation_not_supported; }
void CloseStreamPipe(StreamPipe&) {}
std::size_t SpliceFromSocket(asio::ip::tcp::socket&, StreamPipe&, std::size_t, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}
std::size_t SpliceToSocket(StreamPipe&, asio::ip::tcp::socket&, std::size_t, std::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

// Empty is also the POSIX answer when NOTIFY_SOCKET is unset.
std::string NotifySocket() { return {}; }

// The returned text is the failure; an empty optional would mean that the datagram was sent.
std::optional<std::string> SendToLocalSocket(const std::string&, std::string_view) {
  return "local sockets are not supported";
}

// Counts from system start in milliseconds, so results are multiples of 1000 and advance in steps
// of the system timer, typically 10 to 16 ms.
unsigned long long MonotonicMicroseconds() { return GetTickCount64() * 1000ull; }

std::optional<std::pair<unsigned long long, unsigned long long>> StderrFileId() { return std::nullopt; }

}  // namespace socks5::platform
