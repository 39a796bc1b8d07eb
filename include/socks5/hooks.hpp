// Process-wide, replaceable network functions. Every use reads the variable at
// the moment of the call; replace them before serving starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/thread_pool.hpp>

#include "socks5/errors.hpp"

namespace socks5 {

// A resolved network address: the candidate IPs (IPv4 first) and the port.
// An empty IP list stands for "no host given" (all local addresses when
// listening, the loopback address when dialling).
struct NetAddr {
  bool TCP = false;  // a TCP address; otherwise a UDP address
  std::vector<asio::ip::address> IPs;
  std::uint16_t Port = 0;
};

using ResolveFunc = std::function<std::tuple<NetAddr, Error>(std::string_view network,
                                                             std::string_view addr)>;
// Dials run as coroutines on the caller's executor; the socket they return
// belongs to that executor.
using DialTCPFunc = std::function<asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>>(
    std::string network, std::string laddr, std::string raddr)>;
using DialUDPFunc = std::function<asio::awaitable<std::tuple<asio::ip::udp::socket, Error>>(
    std::string network, std::string laddr, std::string raddr)>;

// Resolves "host:port"; "tcp" gives a TCP address, any other network a UDP
// address. Blocks on a name lookup, so callers on I/O threads go through
// ResolveOffThread.
extern ResolveFunc Resolve;
// Resolves the remote (and local, if given) address and connects; the new
// connection has no-delay on and keep-alive every 15 seconds.
extern DialTCPFunc DialTCP;
// The same for a connected UDP socket.
extern DialUDPFunc DialUDP;

// The initial functions, for tests that wrap them.
std::tuple<NetAddr, Error> DefaultResolve(std::string_view network, std::string_view addr);
asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> DefaultDialTCP(std::string network,
                                                                         std::string laddr,
                                                                         std::string raddr);
asio::awaitable<std::tuple<asio::ip::udp::socket, Error>> DefaultDialUDP(std::string network,
                                                                         std::string laddr,
                                                                         std::string raddr);

// How long a caller waits for a name lookup before it gives up on it.
inline constexpr std::chrono::milliseconds kLookupTimeout{10'000};

// Threads for blocking name lookups, so that no I/O thread ever waits on one.
// At most `threads` lookups run at once and at most `queue` more wait for a
// thread; a lookup that finds both full fails at once.
class LookupPool {
 public:
  using Lookup = std::function<std::tuple<NetAddr, Error>()>;

  LookupPool(std::size_t threads, std::size_t queue);
  // Waits for the lookups that are running; release any that block first.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Runs `lookup` on a lookup thread; the caller resumes on its own executor
  // with the result. Past `timeout` (0 for none) the caller gets the failure
  // "lookup NAME: timed out" and goes on; the lookup finishes in the
  // background and its result is dropped. `name` names the lookup in
  // failures.
  asio::awaitable<std::tuple<NetAddr, Error>> Run(Lookup lookup, std::string name,
                                                  std::chrono::milliseconds timeout);

  // Lookups running or waiting for a thread.
  std::size_t InFlight() const { return inFlight_.load(); }

 private:
  const std::size_t limit_;  // running plus waiting
  std::atomic<std::size_t> inFlight_{0};
  asio::thread_pool threads_;
};

// The pool behind ResolveOffThread, with kLookupThreads threads and room for
// kLookupQueue waiting lookups. Made on first use and never destroyed, so a
// lookup that still blocks at exit does not hold the process up.
inline constexpr std::size_t kLookupThreads = 16;
inline constexpr std::size_t kLookupQueue = 256;
LookupPool& DefaultLookupPool();

// Calls the current Resolve hook. An IP literal is resolved in place; any
// other text goes to the default lookup pool, within `timeout` (0 for none).
asio::awaitable<std::tuple<NetAddr, Error>> ResolveOffThread(std::string network, std::string addr,
                                                             std::chrono::milliseconds timeout = kLookupTimeout);

}  // namespace socks5
