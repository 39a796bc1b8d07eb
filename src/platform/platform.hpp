// The few places where Linux and Windows differ, behind one interface. The
// build picks the files that implement it by target system: common.cpp
// everywhere, posix.cpp and linux.cpp on Linux, windows.cpp on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

namespace socks5::platform {

// No-delay on, keep-alive on with a 15-second period.
void SetTCPOptions(asio::ip::tcp::socket& s);

// The same options for every connection a listener accepts: set on the
// listener where accepted sockets inherit them (Linux), else on each
// accepted socket. Where the system can hold a connection back until its
// first bytes, it does so for deadlines of two seconds or more (or none);
// gives how long a connection that sent nothing has then waited before it
// is accepted, a part of `handshakeDeadline` (0 where none is held back).
std::chrono::milliseconds SetListenerTCPOptions(asio::ip::tcp::acceptor& listener,
                                                std::chrono::milliseconds handshakeDeadline);
void SetAcceptedTCPOptions(asio::ip::tcp::socket& s);

// Raises the open-file soft limit to the hard limit where there is one.
void RaiseFileLimit();

// The open-file soft limit, or 0 where the platform sets none.
std::size_t FileLimit();

// Whether a file's permissions let users other than its owner read it:
// everyone, or a group this process is not in (a group it is in is the one
// the file is shared with on purpose); false where the platform has no such
// bits (Windows, where ACLs govern access) or the file cannot be examined.
bool ReadableByOthers(const std::string& path);

// Whether each I/O thread gets a listening socket of its own on the shared
// address (the kernel then spreads new connections across them), rather
// than one listener for all threads.
bool ListenerPerThread();

// Whether a second process can listen on a port beside the first when both
// ask for it (SO_REUSEPORT on Linux), as Server::ReusePort does.
bool ProcessesCanSharePort();

// Options a listening socket needs between open and bind: quick rebinding
// after a restart and, with `sharePort`, a port other listening sockets may
// bind too (SO_REUSEPORT on Linux: the listeners of ListenerPerThread, and
// a second server beside a draining one). Without it nothing can join.
std::error_code PrepareListener(asio::ip::tcp::acceptor& listener, bool sharePort);

// Fails with "address in use" when another socket holds the endpoint's port.
// Listeners that share a port with each other would otherwise let a second
// server join the same port unnoticed; this binds a plain socket there for a
// moment, before the shared ones are opened.
std::error_code CheckPortFree(const asio::ip::tcp::endpoint& ep, bool dualStack);
std::error_code CheckPortFree(const asio::ip::udp::endpoint& ep, bool dualStack);

// Lowers the calling thread's scheduling priority, for threads of costly
// background work that should not slow the I/O threads.
void LowerThreadPriority();

// Whether `ip` is one of this host's interface addresses.
bool IsLocalAddress(const asio::ip::address& ip);

// Accept failed because the process (or the system) is out of descriptors.
bool IsOutOfDescriptors(const std::error_code& ec);

// One descriptor held back, so that a listener out of descriptors can still
// take the pending connection off its queue and close it instead of seeing
// it again at every wake-up. Does nothing where descriptors have no limit.
class SpareDescriptor {
 public:
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Gives the descriptor back to the system; false when none was held.
  bool Release();
  // Takes one again (may fail quietly while descriptors are still short).
  void Reacquire();

 private:
  int fd_ = -1;
};

// Accepts one pending connection and closes it at once; false when none was
// pending or the accept failed.
bool AcceptAndDrop(asio::ip::tcp::acceptor& listener);

// Failures of accept that pass by themselves (out of descriptors or memory,
// a connection aborted before it was accepted, an interrupted call).
bool IsTransientAcceptError(const std::error_code& ec);
// The same for receiving on a UDP socket, including errors that an ICMP
// message caused (connection refused or reset).
bool IsTransientReceiveError(const std::error_code& ec);

// The two bind failures that make the UDP relay retry without its remembered
// local address: address in use, and address not available.
bool IsAddressInUseOrUnavailable(const std::error_code& ec);

// Prepares a UDP socket: on Windows, an ICMP "port unreachable" must not turn
// into a failure of the next receive.
void PrepareUDPSocket(asio::ip::udp::socket& s);

// Asks the kernel to report each datagram's destination address.
void EnablePacketInfo(asio::ip::udp::socket& s);

struct ReceivedFrom {
  std::size_t size = 0;
  bool truncated = false;  // the datagram was larger than the buffer
  asio::ip::udp::endpoint sender;
  std::optional<asio::ip::address> local;  // where the datagram was sent to
  unsigned ifindex = 0;
};

// Whether the error means "try again later" for a non-blocking call.
bool WouldBlock(const std::error_code& ec);

// ---------------------------------------------------------------------------
// UDP: one socket per I/O thread, and datagrams moved in batches.

// Whether several UDP sockets may share one port, the kernel spreading the
// senders' flows across them (SO_REUSEPORT on Linux). Where they may not,
// the relay keeps one socket.
bool UDPSocketPerThread();

// Lets further sockets bind the port this one binds; call before bind.
std::error_code ShareUDPPort(asio::ip::udp::socket& s);

// Most datagrams one batch call moves.
inline constexpr std::size_t kMaxUDPBatch = 32;

// Where one datagram of a batch is received: the buffer, and what the
// kernel said about the datagram.
struct ReceiveSlot {
  void* data = nullptr;
  std::size_t capacity = 0;
  ReceivedFrom from;
};

// Non-blocking receive of up to min(slots, kMaxUDPBatch) datagrams
// (recvmmsg on Linux). Gives how many arrived; with none, `ec` is
// would_block or the failure.
std::size_t ReceiveBatch(asio::ip::udp::socket& s, std::span<ReceiveSlot> slots, std::error_code& ec);

// One datagram to send: the concatenation of `bufs`, to `to` (null on a
// connected socket), leaving from `local` when given.
struct SendItem {
  const asio::const_buffer* bufs = nullptr;
  std::size_t count = 0;
  const asio::ip::udp::endpoint* to = nullptr;
  const std::optional<asio::ip::address>* local = nullptr;
  unsigned ifindex = 0;
};

// Non-blocking send of the items in order (sendmmsg on Linux). Gives how
// many went out before the first that failed; `ec` is that failure
// (would_block when the socket buffer is full), or clear when all went.
std::size_t SendBatch(asio::ip::udp::socket& s, std::span<const SendItem> items, std::error_code& ec);

// Sends `count` datagrams of one size to one peer in a single call where the
// platform can (UDP GSO on Linux); datagram i is the concatenation of
// bufs[i * per] .. bufs[i * per + per - 1]. With a failure nothing was sent:
// would_block when the socket buffer is full, operation_not_supported where
// the platform or kernel has no such call, else the kernel's refusal (a
// size it will not segment). The caller then sends them with SendBatch.
std::error_code SendSegmented(asio::ip::udp::socket& s, const asio::const_buffer* bufs, std::size_t per,
                              std::size_t count, const asio::ip::udp::endpoint* to,
                              const std::optional<asio::ip::address>* local);

// ---------------------------------------------------------------------------
// Stream relaying inside the kernel: a relay moves a socket's bytes to the
// other socket through a pipe (splice on Linux), never copying them through
// the process.

// Whether the platform can; where it cannot, the functions below fail.
bool CanSpliceStreams();

// A pipe for one direction of a relay: two descriptors, both non-blocking.
struct StreamPipe {
  int readEnd = -1;
  int writeEnd = -1;
};

// Opens one with room for `capacity` bytes where the system allows as much
// (else with its default room).
std::error_code OpenStreamPipe(StreamPipe& p, std::size_t capacity);
void CloseStreamPipe(StreamPipe& p);

// Non-blocking moves of at most `max` bytes: from a socket into the pipe, or
// from the pipe out to a socket. Give how many moved; with none, `ec` is
// would_block, or the failure, or clear when the socket's peer ended its
// stream (into the pipe only). A send to a peer that is gone fails with
// broken_pipe and raises no signal.
std::size_t SpliceFromSocket(asio::ip::tcp::socket& from, StreamPipe& p, std::size_t max, std::error_code& ec);
std::size_t SpliceToSocket(StreamPipe& p, asio::ip::tcp::socket& to, std::size_t max, std::error_code& ec);

// The system resolver, called on whatever thread calls it (it blocks).
// A service name's port ("http"), if the services database knows it.
std::optional<std::uint16_t> LookupService(const std::string& name, bool tcp);
// A host name's addresses in the resolver's order, without repeats. On a
// failure none, and `why` says what the resolver (or the system under it,
// as when descriptors ran out) reported.
std::vector<asio::ip::address> LookupHost(const std::string& host, bool tcp, std::string& why);

// ---------------------------------------------------------------------------
// The service manager and the process's standard streams.

// The socket the service manager takes notifications on ($NOTIFY_SOCKET), or
// empty where there is none (always on Windows, where service controls take
// their place).
std::string NotifySocket();

// Sends one datagram to a local socket named by a path, or by an abstract
// name written with a leading '@'. Gives why it failed; nothing on success.
std::optional<std::string> SendToLocalSocket(const std::string& name, std::string_view datagram);

// The monotonic clock, in microseconds, as the service manager reads it.
unsigned long long MonotonicMicroseconds();

// The device and inode of the file standard error writes to; none where the
// system has no such numbers or the file cannot be examined.
std::optional<std::pair<unsigned long long, unsigned long long>> StderrFileId();

}  // namespace socks5::platform
