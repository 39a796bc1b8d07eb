// The SOCKS5 server: configuration, stores, serving loops and the handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "socks5/access_log.hpp"
#include "socks5/datagram.hpp"
#include "socks5/errors.hpp"
#include "socks5/hooks.hpp"
#include "socks5/log.hpp"
#include "socks5/login_guard.hpp"
#include "socks5/messages.hpp"
#include "socks5/metrics.hpp"
#include "socks5/policy.hpp"
#include "socks5/runner_group.hpp"
#include "socks5/settings.hpp"
#include "socks5/socks5.hpp"
#include "socks5/store.hpp"
#include "socks5/users.hpp"

namespace socks5 {

class Server;
class HandshakeWatch;
class Lookups;
class SessionHost;
class SessionRegistry;
class UDPRelay;
class UDPWorker;  // a UDP receive loop of the server (internal)
class TargetResolver;
namespace relay_pipes {
class Pool;
}

// Where a datagram came from, and the server address it was sent to.
struct UDPSource {
  asio::ip::udp::endpoint Addr;
  std::optional<asio::ip::address> Local;
  unsigned IfIndex = 0;
  // The server's receive loop that got the datagram, set by that loop; the
  // default handler relays through it. Opaque outside the library.
  UDPWorker* Receiver = nullptr;
};

// Serves requests and datagrams.
class Handler {
 public:
  virtual ~Handler() = default;
  // Serves one request on an accepted connection after negotiation; the
  // caller closes the connection afterwards.
  virtual asio::awaitable<Error> TCPHandle(Server& s, asio::ip::tcp::socket& conn, const Request& r) = 0;
  // The same, with the session's record, where the handler tells what it
  // dialled and relayed. The server calls this one; by default it serves
  // through the form above and records nothing.
  virtual asio::awaitable<Error> TCPHandle(Server& s, asio::ip::tcp::socket& conn, const Request& r,
                                           SessionRecord& record) {
    (void)record;
    co_return co_await TCPHandle(s, conn, r);
  }
  // Serves one datagram (fragment 0). Runs on the UDP receive loop: it must
  // not block, and must copy whatever it keeps past the call, since `d`
  // views the receive buffer.
  virtual Error UDPHandle(Server& s, const UDPSource& from, const Datagram& d) = 0;
};

// CONNECT and UDP ASSOCIATE, and the UDP relay.
class DefaultHandle : public Handler {
 public:
  asio::awaitable<Error> TCPHandle(Server& s, asio::ip::tcp::socket& conn, const Request& r) override;
  asio::awaitable<Error> TCPHandle(Server& s, asio::ip::tcp::socket& conn, const Request& r,
                                   SessionRecord& record) override;
  Error UDPHandle(Server& s, const UDPSource& from, const Datagram& d) override;
};

// A setting that may be replaced while the server serves. A reader takes
// the current value and keeps it for as long as it holds the pointer; a
// replacement is seen by the readers that come after it. A plain lock,
// taken once per new session, rather than std::atomic<std::shared_ptr>,
// whose load in libstdc++ 12 lets go of its lock bit with relaxed order:
// the thread sanitizer then sees no order between a reader and the next
// replacement and reports a race.
template <class T>
class ReplaceableSetting {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // The value replaced is released once the lock is let go.
  void store(std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    value_.swap(value);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

class Server : public ServerSettings {
 public:
  // The classic single user: with Method MethodUsernamePassword, clients
  // authenticate as UserName with Password, unless UserTable has users.
  std::string UserName;
  std::string Password;
  std::uint8_t Method = MethodNone;
  ByteSeq SupportedCommands;
  std::string Addr;
  asio::ip::udp::endpoint ServerAddr;
  // Seconds each direction of a CONNECT relay may wait for its next bytes;
  // the relay ends when one waits longer, however busy the other is. 0: no
  // limit.
  std::int64_t TCPTimeout = 0;
  std::int64_t UDPTimeout = 0;

  // The access settings below are read once per new session (and per new
  // UDP pair), never cached, so an operator may replace them while the
  // server serves: sessions already past a check keep what they were given.
  //
  // The users of username/password authentication. With at least one user,
  // clients must authenticate as one of them (method 2); null or empty, the
  // classic UserName, Password and Method above decide.
  ReplaceableSetting<Users> UserTable;
  // Which clients are served; null or empty: everyone. A refused client's
  // connection is closed before any byte is read, and its datagrams are
  // dropped.
  ReplaceableSetting<ClientPolicy> ClientRules;
  // Which targets a CONNECT and a datagram may reach, checked against the
  // resolved addresses before dialling; null or empty: every target. A
  // refused CONNECT gets reply 2; a refused datagram is dropped.
  ReplaceableSetting<TargetPolicy> TargetRules;

  std::shared_ptr<Handler> Handle;
  RunnerGroup RunnerGroup_;
  // When on, only senders with a live UDP association are relayed. Turning it
  // off makes the UDP port an open relay for anyone who can reach it.
  bool LimitUDP = true;

  // Everything else an embedder may set (limits, deadlines, listen and
  // outbound addresses, logging, the UDP relay's behaviour) is the
  // ServerSettings value this class extends: its fields read as the
  // server's own (server.Threads), and Settings() gives them as one value
  // to build, copy or compare apart from the runtime state below.
  ServerSettings& Settings() { return *this; }
  const ServerSettings& Settings() const { return *this; }

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the TCP listeners and the UDP sockets on Addr and ExtraAddrs and
  // serves until one of them fails or Shutdown is called. Returns the first failure, or none
  // after Shutdown. A null handler means DefaultHandle.
  Error ListenAndServe(std::shared_ptr<Handler> handler = nullptr);

  // Stops both serving loops; ListenAndServe then returns no failure. Open
  // relays keep running until the server is destroyed. Safe from any thread.
  Error Shutdown();

  // Stopping gracefully: StopAccepting (or Drain, which begins with it),
  // then Drain, then Shutdown.
  //
  // Stops accepting connections and taking new UDP associations, at once:
  // the listeners close, so new connections are refused, and a UDP
  // ASSOCIATE request that completes its handshake from now on gets reply 1
  // (general failure). Open sessions go on, and the UDP relay keeps serving
  // the live associations until Shutdown. Safe from any thread, at any time,
  // more than once.
  void StopAccepting();
  // Whether StopAccepting (or Drain) was called.
  bool Draining() const;
  // Control connections open now: in their handshake, relaying a CONNECT,
  // or holding a UDP association.
  std::size_t OpenSessions() const { return openConnections_.load(); }
  // Stops accepting, waits until every open session has ended or `deadline`
  // has passed, then closes the connections of the sessions still open (and
  // of any that starts afterwards). Returns how many it closed. Call it from
  // any thread but the server's own I/O threads.
  std::size_t Drain(std::chrono::milliseconds deadline);
  // Makes a Drain that is waiting (or the next one) stop waiting and close
  // the sessions still open now, as if its deadline had passed. Safe from
  // any thread.
  void CutDrainShort();

  // What the server has counted so far, every I/O thread's counts summed,
  // and whether it is draining. Safe from any thread, at any time.
  MetricsSnapshot Counters() const;

  // The connection cap that MaxConnections 0 stands for: of what the
  // open-file limit leaves after a reserve for the server's own descriptors,
  // a quarter is kept for outbound UDP sockets and the connections get half
  // the rest, since a CONNECT holds two; no cap where there is no limit.
  static std::size_t AutomaticMaxConnections();
  // The UDP socket budget that MaxUDPSockets 0 stands for, beside
  // `connectionCap` connections: what the open-file limit leaves after the
  // reserve and two descriptors per connection, so that UDP sockets never
  // take a CONNECT's; a quarter of what the reserve leaves if the cap
  // leaves less. No budget (0) where there is no limit.
  static std::size_t AutomaticMaxUDPSockets(std::size_t connectionCap);

  // The local TCP and UDP ports once listening (0 before); for port word 0.
  std::uint16_t TCPPort() const { return tcpPort_.load(); }
  std::uint16_t UDPPort() const { return udpPort_.load(); }
  // Blocks until both sockets are open or serving failed to start.
  bool WaitListening(std::chrono::milliseconds timeout);

  // Method negotiation and the request stage of a control connection;
  // negotiation tells the name the client authenticated as, or tried to
  // when its password was refused (empty without authentication).
  asio::awaitable<Error> Negotiate(asio::ip::tcp::socket& conn, std::string& user);
  asio::awaitable<std::tuple<Request, Error>> GetRequest(asio::ip::tcp::socket& conn);

  // The UDP exchanges (outbound sockets) live now.
  std::size_t UDPExchangeCount() const;
  // Outbound UDP sockets counted against the budget now, and the budget
  // (0: none).
  std::size_t UDPSocketsInUse() const;
  std::size_t UDPSocketBudgetCap() const { return udpSocketCap_; }

  // The live sessions: listed and cut by id from any thread (see
  // src/session/registry.hpp); for the server's own tools and tests.
  SessionRegistry& LiveSessions() { return *live_; }

  // Diagnostics of the UDP relay: live exchanges per UDP socket (one per
  // I/O thread where the platform allows it); the local address remembered
  // for a pair, and remembering one as a pair's first dial does.
  std::vector<std::size_t> UDPExchangesPerSocket() const;
  std::optional<std::string> RememberedUDPSrc(const ExchangeKey& key) const;
  void RememberUDPSrc(const ExchangeKey& key, std::string laddr);

 private:
  friend class DefaultHandle;
  friend asio::awaitable<Error> UDPAssociate(Server& s, asio::ip::tcp::socket& conn, const Request& r,
                                             SessionRecord& record);
  friend class UDPWorker;
  // Reads the bound addresses: a datagram aimed at one of them is refused.
  friend class TargetResolver;
  friend Lookups& LookupsOf(const Server& s);
  friend relay_pipes::Pool& RelayPipesOf(Server& s);

  struct Listener;
  // Addr and ExtraAddrs, in that order.
  std::vector<std::string> ListenAddrs() const;
  Error OpenListeners(const NetAddr& addr, const std::string& text, std::size_t index);
  Error ServeListeners();
  void CloseListeners();
  asio::awaitable<Error> AcceptLoop(Listener& l);
  // Starts the connection's session, or closes it at once when the
  // connection cap is reached (false).
  bool Admit(asio::ip::tcp::socket conn, const asio::ip::tcp::endpoint& peer, std::size_t thread);
  void StartThreads();
  void StopThreads();
  std::size_t NextThread();

  // The counts of I/O thread `thread`; written on that thread only.
  MetricsShard& CountsOf(std::size_t thread) { return metrics_.load()->Shard(thread); }
  // The counts of the I/O thread `conn` lives on.
  MetricsShard& CountsOn(asio::ip::tcp::socket& conn);
  MetricsShard& CountsOn(const asio::execution_context& ctx);

  // Graceful stop.
  struct DrainState;
  Error AcceptUntilStopped();
  void AskAcceptLoopsToEnd();

  // The lookup pool and DNS channel, made when serving starts (or at a
  // lookup before that); readers that must not make them (the counters)
  // load the pointer.
  mutable std::mutex lookupsMu_;
  mutable std::unique_ptr<Lookups> lookupsOwned_;
  mutable std::atomic<Lookups*> lookups_{nullptr};
  // The pipes the relays splice through, within the budget set when serving
  // starts.
  std::unique_ptr<relay_pipes::Pool> pipes_;

  // One shard per I/O thread; made with the server, so that it can be read
  // before serving starts, and made anew when serving starts with more
  // threads. Every one made lives as long as the server: a reader may hold
  // the one it loaded.
  std::vector<std::unique_ptr<Metrics>> allMetrics_;
  std::atomic<Metrics*> metrics_{nullptr};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint16_t> tcpPort_{0};
  std::atomic<std::uint16_t> udpPort_{0};
  std::mutex listenMu_;
  std::condition_variable listenCv_;
  int listenState_ = 0;  // 0 starting, 1 listening, 2 failed to start
  // One per I/O thread where the platform shares a port among listeners,
  // else one; each accepts onto its own thread (the single one onto every
  // thread in turn).
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::atomic<std::size_t> next_{0};
  // Per listen address, once its sockets are open: the IP they are bound to
  // (unspecified for every address), the TCP port and its paired UDP port.
  struct BoundAddr {
    asio::ip::address ip;
    std::uint16_t tcpPort = 0;
    std::uint16_t udpPort = 0;
  };
  std::vector<BoundAddr> bound_;
  // The UDP port paired with the listener a connection came in on (its
  // local address); 0 when none matches.
  std::uint16_t UDPPortFor(const asio::ip::tcp::endpoint& local) const;
  std::size_t connectionCap_ = 0;  // MaxConnections resolved when serving starts
  std::size_t udpSocketCap_ = 0;   // MaxUDPSockets resolved when serving starts
  std::atomic<std::size_t> openConnections_{0};
  // The UDP sockets, exchanges and associations; made by ListenAndServe.
  std::unique_ptr<UDPRelay> udp_;
  // Declared before the contexts, whose sessions leave the registry as
  // they are destroyed.
  std::unique_ptr<DrainState> drain_;
  // The live sessions, one list per I/O thread; what the sessions share
  // (login brake, check pool, failure lines).
  std::unique_ptr<SessionRegistry> live_;
  std::unique_ptr<SessionHost> sessions_;
  // One per I/O thread; declared before the contexts, whose coroutines
  // leave a watch's list as they are destroyed.
  std::vector<std::unique_ptr<HandshakeWatch>> handshakeWatches_;
  // Declared last: destroyed first, which ends every task before the state
  // the tasks refer to goes away.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
};

// Builds a server from the listen address, bind IP, credentials and timeouts
// (seconds, 0 for none). Opens nothing.
std::tuple<std::unique_ptr<Server>, Error> NewClassicServer(const std::string& addr, const std::string& ip,
                                                            const std::string& username,
                                                            const std::string& password, std::int64_t tcpTimeout,
                                                            std::int64_t udpTimeout);

}  // namespace socks5
