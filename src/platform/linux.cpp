// Linux's own: deferred accept, ports shared between sockets (SO_REUSEPORT),
// each datagram's destination (packet info), datagrams moved in batches
// (recvmmsg, sendmmsg, UDP GSO), and streams relayed by splice.
#include "platform.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/error.hpp>

#include "native.hpp"
#include "posix.hpp"

namespace socks5::platform {

using detail::LastError;

std::chrono::milliseconds SetListenerTCPOptions(asio::ip::tcp::acceptor& listener,
                                                std::chrono::milliseconds handshakeDeadline) {
  // Accepted sockets are cloned from the listener, options included.
  detail::ApplyTCPOptions(listener.native_handle());
  // A connection is handed over once the client's first bytes are in (every
  // SOCKS5 client speaks first), so the greeting is read at once rather than
  // after another wake-up; a client that sends nothing is handed over when
  // this many seconds have passed, which its deadline must leave room for.
  const int deferSeconds = 1;
  if (handshakeDeadline.count() <= 0 || handshakeDeadline >= std::chrono::seconds(2 * deferSeconds)) {
    if (::setsockopt(listener.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds) == 0)
      return std::chrono::seconds(deferSeconds);
  }
  return {};
}

bool ListenerPerThread() { return true; }

std::error_code PrepareListener(asio::ip::tcp::acceptor& listener, bool sharePort) {
  std::error_code ec;
  // Lets a restarted server bind while old connections sit in TIME_WAIT.
  listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ec;
  const int on = 1;
  if (sharePort && ::setsockopt(listener.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return LastError();
  return ec;
}

void EnablePacketInfo(asio::ip::udp::socket& s) {
  std::error_code ec;
  const auto local = s.local_endpoint(ec);
  if (ec) return;
  const int on = 1;
  if (local.protocol() == asio::ip::udp::v6()) {
    ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
  ::setsockopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

namespace {

// The sender, the destination address and whether the datagram was cut, from
// a received message header.
void ReadReceived(const msghdr& msg, ReceivedFrom& out) {
  out.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  detail::SetEndpoint(out.sender, msg.msg_name, msg.msg_namelen);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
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
}

// Room for one packet-info control message.
constexpr std::size_t kSourceControl = CMSG_SPACE(sizeof(in6_pktinfo));

// Writes one control message holding `value` at `c`; returns the space it
// takes.
template <typename T>
std::size_t PutControl(cmsghdr* c, int level, int type, const T& value) {
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof value);
  std::memcpy(CMSG_DATA(c), &value, sizeof value);
  return CMSG_SPACE(sizeof value);
}

// Fills `msg` to send the buffers to `to` (none on a connected socket),
// from `local` when given; `iov` and `control` must outlive the send.
void FillSend(msghdr& msg, iovec* iov, char* control, const SendItem& item) {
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
  if (!item.to || !item.local || !*item.local) return;
  const asio::ip::address& local = **item.local;
  std::memset(control, 0, kSourceControl);
  msg.msg_control = control;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (item.to->protocol() == asio::ip::udp::v6()) {
    // On an IPv6 socket the source of an IPv4 answer is given in mapped form.
    const asio::ip::address_v6 a =
        local.is_v6() ? local.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, local.to_v4());
    in6_pktinfo pi{};
    auto b = a.to_bytes();
    std::memcpy(&pi.ipi6_addr, b.data(), 16);
    msg.msg_controllen = PutControl(c, IPPROTO_IPV6, IPV6_PKTINFO, pi);
  } else {
    in_pktinfo pi{};
    auto b = (local.is_v4() ? local.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, local.to_v6()))
                 .to_bytes();
    std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
    msg.msg_controllen = PutControl(c, IPPROTO_IP, IP_PKTINFO, pi);
  }
}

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

}  // namespace

bool UDPSocketPerThread() { return true; }

std::error_code ShareUDPPort(asio::ip::udp::socket& s) {
  const int on = 1;
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return LastError();
  return {};
}

std::size_t ReceiveBatch(asio::ip::udp::socket& s, std::span<ReceiveSlot> slots, std::error_code& ec) {
  ec.clear();
  const std::size_t n = std::min(slots.size(), kMaxUDPBatch);
  mmsghdr msgs[kMaxUDPBatch];
  iovec iov[kMaxUDPBatch];
  sockaddr_storage names[kMaxUDPBatch];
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

std::size_t SendBatch(asio::ip::udp::socket& s, std::span<const SendItem> items, std::error_code& ec) {
  ec.clear();
  const int fd = s.native_handle();
  std::size_t done = 0;
  while (done < items.size()) {
    const std::size_t n = std::min(items.size() - done, kMaxUDPBatch);
    mmsghdr msgs[kMaxUDPBatch];
    iovec iov[kMaxUDPBatch][4];
    alignas(cmsghdr) char control[kMaxUDPBatch][kSourceControl];
    for (std::size_t i = 0; i < n; ++i) {
      FillSend(msgs[i].msg_hdr, iov[i], control[i], items[done + i]);
      msgs[i].msg_len = 0;
    }
    int sent;
    do {
      sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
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
    ++done;
  }
  return done;
}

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
  for (std::size_t i = 0; i < per; ++i) segment += bufs[i].size();
  for (std::size_t i = 0; i < per * count; ++i) iov[i] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
  // The source address (when given) and then the segment size.
  alignas(cmsghdr) char control[kSourceControl + CMSG_SPACE(sizeof(std::uint16_t))];
  iovec unused[4];
  msghdr msg;
  FillSend(msg, unused, control, SendItem{bufs, 0, to, local, 0});
  msg.msg_iov = iov;
  msg.msg_iovlen = per * count;
  const std::size_t used = msg.msg_controllen;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control + used);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const std::uint16_t size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  msg.msg_control = control;
  msg.msg_controllen = used + CMSG_SPACE(sizeof(std::uint16_t));
  ssize_t n;
  do {
    n = ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return {};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  if (errno == ENOPROTOOPT || errno == EOPNOTSUPP) return asio::error::operation_not_supported;
  return LastError();
#else
  (void)s, (void)bufs, (void)per, (void)count, (void)to, (void)local;
  return asio::error::operation_not_supported;
#endif
}

// ---------------------------------------------------------------------------
// Splice

namespace {

// A splice into a socket whose peer is gone raises SIGPIPE, as a write does;
// unlike send it takes no flag against that. Unless the process ignores the
// signal, the thread that splices blocks it once, and takes back the one
// each such failure leaves pending.
bool SigpipeIgnored() {
  static const bool ignored = [] {
    struct sigaction sa{};
    return ::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
  }();
  return ignored;
}

void HoldSigpipeOnThisThread() {
  thread_local bool held = false;
  if (held || SigpipeIgnored()) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  held = true;
}

void TakeBackSigpipe() {
  if (SigpipeIgnored()) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec none{};
  while (::sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
  }
}

std::size_t Splice(int in, int out, std::size_t max, std::error_code& ec) {
  ec.clear();
  ssize_t n;
  do {
    n = ::splice(in, nullptr, out, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? std::error_code(asio::error::would_block) : LastError();
  return 0;
}

}  // namespace

bool CanSpliceStreams() { return true; }

std::error_code OpenStreamPipe(StreamPipe& p, std::size_t capacity) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return LastError();
  // Past the user's share of pipe memory the system refuses more room; the
  // default room still relays, in smaller steps.
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  p.readEnd = fds[0];
  p.writeEnd = fds[1];
  return {};
}

void CloseStreamPipe(StreamPipe& p) {
  if (p.readEnd >= 0) ::close(p.readEnd);
  if (p.writeEnd >= 0) ::close(p.writeEnd);
  p = {};
}

std::size_t SpliceFromSocket(asio::ip::tcp::socket& from, StreamPipe& p, std::size_t max, std::error_code& ec) {
  return Splice(from.native_handle(), p.writeEnd, max, ec);
}

std::size_t SpliceToSocket(StreamPipe& p, asio::ip::tcp::socket& to, std::size_t max, std::error_code& ec) {
  HoldSigpipeOnThisThread();
  const std::size_t n = Splice(p.readEnd, to.native_handle(), max, ec);
  if (ec == std::error_code(EPIPE, asio::error::get_system_category())) {
    TakeBackSigpipe();
    ec = asio::error::broken_pipe;
  }
  return n;
}

}  // namespace socks5::platform
