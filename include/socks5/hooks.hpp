// Process-wide, replaceable network functions. Every use reads the variable at
// the moment of the call; replace them before serving starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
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
// At most `threads` lookups run at once. Lookups are shared out by client:
// each client (a client network, see LookupClientKey) runs at most `perClient` at
// once and has its own queue of at most `perClientQueue` more; the threads
// take the clients' queues in turn, so one client's slow names delay only
// that client. Lookups made for no client (the server's own) share the key
// "" with `threads` running and `queue` waiting. A lookup that finds its
// client's share and queue full fails at once, alone.
class LookupPool {
 public:
  using Lookup = std::function<std::tuple<NetAddr, Error>()>;

  LookupPool(std::size_t threads, std::size_t queue, std::size_t perClient = 0, std::size_t perClientQueue = 0);
  // Waits for the lookups that are running; release any that block first.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Runs `lookup` on a lookup thread; the caller resumes on its own executor
  // with the result. Past `timeout` (0 for none) the caller gets the failure
  // "lookup NAME: timed out" and goes on; the lookup finishes in the
  // background and its result is dropped. `name` names the lookup in
  // failures; `client` is the key LookupClientKey gives ("" for none).
  asio::awaitable<std::tuple<NetAddr, Error>> Run(Lookup lookup, std::string name,
                                                  std::chrono::milliseconds timeout, std::string client = {});

  // Lookups running or waiting for a thread, and those waiting.
  std::size_t InFlight() const { return inFlight_.load(); }
  std::size_t Waiting() const { return waiting_.load(); }

 private:
  struct Job;
  struct Client;
  void Start(std::shared_ptr<Job> job);
  void Finished(const std::string& client);
  void StartWaiting();  // with mu_ held

  const std::size_t threads_, queue_, perClient_, perClientQueue_;
  std::atomic<std::size_t> inFlight_{0}, waiting_{0};
  std::mutex mu_;
  std::size_t running_ = 0;
  std::unordered_map<std::string, Client> clients_;
  std::deque<std::string> turns_;  // clients with waiting lookups, in turn order
  asio::thread_pool pool_;
};

// How many leading bits of a client's address name its network, by family.
// The server's shared resources (lookups, password checks, outbound UDP
// ports) are fair between client networks rather than single addresses:
// whoever holds many addresses of one network still gets one network's share.
struct ClientNetworkPrefix {
  unsigned V4 = 24;
  unsigned V6 = 48;
  friend bool operator==(const ClientNetworkPrefix&, const ClientNetworkPrefix&) = default;
};

// The fairness key of a client address: its network under `prefix`, as
// "192.0.2.0/24" or "2001:db8:1::/48" (an IPv4-mapped address counts as
// IPv4).
std::string LookupClientKey(const asio::ip::address& client, ClientNetworkPrefix prefix = {});

// The pool's default limits: kLookupThreads threads; per client
// kLookupsPerClient running and kLookupQueuePerClient waiting; the server's
// own lookups may queue kLookupQueue. Each server has a pool of its own with
// its own limits (Server::LookupThreads and the ones beside it).
//
// DefaultLookupPool is the pool of the lookups made outside any server: a
// ResolveOffThread or a default dial hook called directly. Made on first
// use and never destroyed, so a lookup that still blocks at exit does not
// hold the process up.
inline constexpr std::size_t kLookupThreads = 16;
inline constexpr std::size_t kLookupQueue = 256;
inline constexpr std::size_t kLookupsPerClient = 4;
inline constexpr std::size_t kLookupQueuePerClient = 64;
LookupPool& DefaultLookupPool();

// How ResolveOffThread looks names up while Resolve is the default hook.
//   DNS: queries DNS servers directly (after the hosts file), without
//        blocking a thread, so any number of lookups wait on one resolver
//        thread. A name that DNS says does not exist is then asked of the
//        system resolver on the lookup pool, which also consults what only
//        it knows (multicast DNS, the host's own names, directories).
//   System: the system resolver on the lookup pool.
// A Resolve hook that was replaced always runs on the lookup pool.
//
// UseResolver sets the process's choice: it applies at once to the lookups
// made outside any server, and to a server that sets no LookupResolver (or
// DNSServers) of its own when that server starts serving. Each
// server's DNS resolver is its own, with a thread that ends with the server.
enum class Resolver { System, DNS };
// Whether this build has the DNS resolver (not on Windows).
bool DNSResolverAvailable();
// Selects the resolver. `servers` ("IP", "IP:port" or "[IPv6]:port",
// comma-separated) replaces the name servers of /etc/resolv.conf; empty
// keeps them. Fails when this build has no DNS resolver or a server is not
// an address.
Error UseResolver(Resolver which, const std::string& servers = {});
Resolver CurrentResolver();

// Lookups made outside any server under way now: on DefaultLookupPool or
// the process's DNS resolver, and of those, the ones waiting for a pool
// thread. A server's own are in its Counters().
struct LookupLoad {
  std::size_t inFlight = 0;
  std::size_t waiting = 0;
};
LookupLoad CurrentLookupLoad();

// Calls the current Resolve hook. An IP literal is resolved in place; any
// other text is looked up off the caller's thread (see Resolver), on the
// process's lookups (a server looks its targets up on its own), within
// `timeout` (0 for none). `client`, when given, is whose lookup it is: it
// waits behind that client's other lookups only.
asio::awaitable<std::tuple<NetAddr, Error>> ResolveOffThread(std::string network, std::string addr,
                                                             std::chrono::milliseconds timeout = kLookupTimeout);
asio::awaitable<std::tuple<NetAddr, Error>> ResolveOffThread(std::string network, std::string addr,
                                                             std::chrono::milliseconds timeout,
                                                             const asio::ip::address& client);

}  // namespace socks5
