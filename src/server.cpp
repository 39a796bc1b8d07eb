// The server's lifecycle: settings, listeners, I/O threads and the serving
// loops that hand each connection and datagram on.
#include "socks5/server.hpp"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/ip/v6_only.hpp>

#include "socks5/completion.hpp"
#include "session.hpp"
#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/log.hpp"
#include "socks5/platform.hpp"
#include "udp_relay.hpp"

namespace socks5 {

namespace {

// Back-off after a failure that passes by itself: 5 ms, doubling to 1 s.
class Backoff {
 public:
  std::chrono::milliseconds Next() {
    auto d = delay_;
    delay_ = std::min(delay_ * 2, std::chrono::milliseconds(1000));
    return d;
  }
  void Reset() { delay_ = std::chrono::milliseconds(5); }

 private:
  std::chrono::milliseconds delay_{5};
};

}  // namespace

// A listening socket and the I/O thread it accepts onto.
struct Server::Listener {
  Listener(asio::io_context& ctx, std::size_t thread) : acceptor(ctx), thread(thread) {}

  asio::ip::tcp::acceptor acceptor;
  std::size_t thread;  // index of its context
  platform::SpareDescriptor spare;
  // Failures that come in bursts (out of descriptors, over the cap) are
  // logged once and then counted, not written at every accept.
  RateLimitedLog failures;
  bool failuresOwed = false;
};

Server::Server() = default;

Server::~Server() {
  Shutdown();
  StopThreads();
  // Sockets and timers must go before the contexts they belong to.
  listeners_.clear();
  for (auto& w : handshakeWatches_) w->Stop();
  udp_.reset();
}

std::size_t Server::AutomaticMaxConnections() {
  const std::size_t limit = platform::FileLimit();
  if (limit == 0) return std::numeric_limits<std::size_t>::max();
  // Kept for the server's own descriptors: listeners, I/O threads' polling
  // and timer descriptors, the UDP socket, lookups, standard streams.
  const std::size_t reserve = std::min<std::size_t>(64, limit / 4);
  return std::max<std::size_t>(1, (limit - reserve) / 2);
}

std::tuple<std::unique_ptr<Server>, Error> NewClassicServer(const std::string& addr, const std::string& ip,
                                                            const std::string& username,
                                                            const std::string& password, std::int64_t tcpTimeout,
                                                            std::int64_t udpTimeout) {
  using R = std::tuple<std::unique_ptr<Server>, Error>;
  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port)) return R{nullptr, err};
  const std::string joined = ip.find(':') != std::string::npos ? "[" + ip + "]:" + port : ip + ":" + port;
  auto [na, err] = Resolve("udp", joined);
  if (err) return R{nullptr, err};
  auto s = std::make_unique<Server>();
  s->UserName = username;
  s->Password = password;
  s->Method = (!username.empty() && !password.empty()) ? MethodUsernamePassword : MethodNone;
  s->SupportedCommands = {CmdConnect, CmdUDP};
  s->Addr = addr;
  s->ServerAddr = na.IPs.empty() ? asio::ip::udp::endpoint(asio::ip::udp::v4(), na.Port)
                                 : asio::ip::udp::endpoint(na.IPs.front(), na.Port);
  s->TCPTimeout = tcpTimeout;
  s->UDPTimeout = udpTimeout;
  s->LimitUDP = true;
  return R{std::move(s), Error{}};
}

std::size_t Server::NextThread() { return next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size(); }

void Server::StartThreads() {
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] {
      auto guard = asio::make_work_guard(*c);
      c->run();
    });
  }
}

void Server::StopThreads() {
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

bool Server::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(listenMu_);
  listenCv_.wait_for(lock, timeout, [this] { return listenState_ != 0; });
  return listenState_ == 1;
}

namespace {

// Opens a socket on the listen address. No host means every local address:
// one dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
template <class Socket, class Protocol>
std::error_code OpenOn(Socket& sock, const NetAddr& na, bool listen, bool sharePort, bool checkFree) {
  std::error_code ec;
  auto attempt = [&](const asio::ip::basic_endpoint<Protocol>& ep, bool dualStack) {
    ec.clear();
    if (checkFree && ep.port() != 0) {
      ec = platform::CheckPortFree(ep, dualStack);
      if (ec) return;
    }
    sock.open(ep.protocol(), ec);
    if (ec) return;
    if (dualStack) sock.set_option(asio::ip::v6_only(false), ec);
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) ec = platform::PrepareListener(sock, sharePort);
    if (!ec) sock.bind(ep, ec);
    if (!ec && listen) {
      if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) sock.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      std::error_code ignored;
      sock.close(ignored);
    }
  };
  if (na.IPs.empty()) {
    attempt(asio::ip::basic_endpoint<Protocol>(Protocol::v6(), na.Port), true);
    if (ec && ec != asio::error::address_in_use) {
      attempt(asio::ip::basic_endpoint<Protocol>(Protocol::v4(), na.Port), false);
    }
  } else {
    attempt(asio::ip::basic_endpoint<Protocol>(na.IPs.front(), na.Port), false);
  }
  return ec;
}

Error ListenError(const char* net, const std::string& addr, const std::error_code& ec) {
  return Error::Text(fmt::format("listen {} {}: {}", net, addr, ec.message()));
}

}  // namespace

std::vector<std::string> Server::ListenAddrs() const {
  std::vector<std::string> all{Addr};
  all.insert(all.end(), ExtraAddrs.begin(), ExtraAddrs.end());
  return all;
}

std::uint16_t Server::UDPPortFor(const asio::ip::tcp::endpoint& local) const {
  const asio::ip::address ip = Unmapped(local.address());
  for (const auto& b : bound_) {
    if (b.tcpPort == local.port() && (b.ip.is_unspecified() || b.ip == ip)) return b.udpPort;
  }
  return 0;
}

Error Server::OpenListeners(const NetAddr& na, const std::string& text, std::size_t index) {
  const std::size_t count = platform::ListenerPerThread() ? contexts_.size() : 1;
  NetAddr addr = na;
  for (std::size_t i = 0; i < count; ++i) {
    // A lone listener per address goes to the threads in turn.
    const std::size_t thread = count > 1 ? i : index % contexts_.size();
    auto l = std::make_unique<Listener>(*contexts_[thread], thread);
    // Listeners share their port when there are several or when another
    // process may join on purpose (ReusePort); otherwise the first checks
    // that no other process holds the port, since the ones that follow share
    // it.
    const bool sharePort = count > 1 || ReusePort;
    const bool checkFree = i == 0 && count > 1 && !ReusePort;
    if (auto ec = OpenOn<asio::ip::tcp::acceptor, asio::ip::tcp>(l->acceptor, addr, true, sharePort, checkFree)) {
      listeners_.clear();
      return ListenError("tcp", text, ec);
    }
    if (i == 0) {
      // The others share the port this one got (the port word may be 0).
      addr.Port = l->acceptor.local_endpoint().port();
      const asio::ip::address ip = addr.IPs.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                                    : Unmapped(addr.IPs.front());
      bound_.push_back(BoundAddr{ip, addr.Port, 0});
      if (index == 0) tcpPort_ = addr.Port;
    }
    platform::SetListenerTCPOptions(l->acceptor);
    // Accepts that would block must say so: the loop also accepts without
    // waiting when it drops a connection it has no descriptor for.
    std::error_code ec;
    l->acceptor.non_blocking(true, ec);
    listeners_.push_back(std::move(l));
  }
  return {};
}

void Server::CloseListeners() {
  for (auto& l : listeners_) {
    asio::post(l->acceptor.get_executor(), [acceptor = &l->acceptor] {
      std::error_code ec;
      acceptor->close(ec);
    });
  }
}

Error Server::ServeListeners() {
  // The loops end together: the first to end (by a failure that does not
  // pass) closes the others, and its result is the runner's.
  std::atomic<bool> decided{false};
  Error first;
  auto loop = [this, &decided, &first](Listener& l) -> asio::awaitable<Error> {
    Error err = co_await AcceptLoop(l);
    if (!decided.exchange(true)) {
      first = err;
      CloseListeners();
    }
    co_return err;
  };
  std::vector<std::future<Error>> loops;
  for (auto& l : listeners_) loops.push_back(asio::co_spawn(*contexts_[l->thread], loop(*l), asio::use_future));
  for (auto& f : loops) f.get();
  return first;
}

Error Server::ListenAndServe(std::shared_ptr<Handler> handler) {
  auto fail = [this](Error err) {
    {
      std::lock_guard lock(listenMu_);
      listenState_ = 2;
    }
    listenCv_.notify_all();
    return err;
  };
  Handle = handler ? std::move(handler) : std::make_shared<DefaultHandle>();
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    handshakeWatches_.push_back(std::make_unique<HandshakeWatch>(*contexts_.back(), HandshakeTimeout));
  }
  connectionCap_ = MaxConnections ? MaxConnections : AutomaticMaxConnections();

  if (Verbosity >= LogLevel::Debug) Debug = true;
  const std::vector<std::string> addrs = ListenAddrs();
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    auto [tcpAddr, terr] = DefaultResolve("tcp", addrs[i]);
    if (terr) {
      listeners_.clear();
      return fail(terr);
    }
    if (Error err = OpenListeners(tcpAddr, addrs[i], i)) return fail(err);
  }

  auto tcpRunner = std::make_shared<Runner>();
  tcpRunner->Start = [this] { return ServeListeners(); };
  tcpRunner->Stop = [this] {
    CloseListeners();
    return Error{};
  };
  RunnerGroup_.Add(tcpRunner);

  std::vector<NetAddr> udpAddrs;
  for (const auto& text : addrs) {
    auto [udpAddr, uerr] = DefaultResolve("udp", text);
    if (uerr) {
      listeners_.clear();
      return fail(uerr);
    }
    udpAddrs.push_back(std::move(udpAddr));
  }
  std::vector<asio::io_context*> contexts;
  for (auto& ctx : contexts_) contexts.push_back(ctx.get());
  udp_ = std::make_unique<UDPRelay>(*this, contexts, addrs.size());
  if (Error oerr = udp_->Open(udpAddrs, addrs)) {
    listeners_.clear();
    return fail(oerr);
  }
  for (std::size_t i = 0; i < bound_.size(); ++i) bound_[i].udpPort = udp_->Port(i);
  udpPort_ = udp_->Port();

  auto udpRunner = std::make_shared<Runner>();
  udpRunner->Start = [this] { return udp_->Serve(); };
  udpRunner->Stop = [this] {
    udp_->Close();
    return Error{};
  };
  RunnerGroup_.Add(udpRunner);

  StartThreads();
  {
    std::lock_guard lock(listenMu_);
    listenState_ = 1;
  }
  listenCv_.notify_all();
  if (stopping_) RunnerGroup_.Done();
  Error result = RunnerGroup_.Wait();
  return stopping_ ? Error{} : result;
}

Error Server::Shutdown() {
  if (stopping_.exchange(true)) return {};
  return RunnerGroup_.Done();
}

asio::awaitable<Error> Server::AcceptLoop(Listener& l) {
  Backoff backoff;
  asio::steady_timer pause(l.acceptor.get_executor());
  const bool ownThread = platform::ListenerPerThread();
  for (;;) {
    // A listener of its own thread keeps what it accepts there; the single
    // listener deals connections to the threads in turn.
    const std::size_t thread = ownThread ? l.thread : NextThread();
    auto [ec, sock] = co_await l.acceptor.async_accept(*contexts_[thread], kNoThrow);
    if (!ec) {
      backoff.Reset();
      if (!Admit(std::move(sock), thread)) {
        l.failures.Log(Error::Text(
            fmt::format("{} connections open, the most allowed: a new connection was closed", connectionCap_)));
        l.failuresOwed = true;
      } else if (l.failuresOwed) {
        l.failures.Flush();
        l.failuresOwed = false;
      }
      continue;
    }
    if (stopping_ || !l.acceptor.is_open()) co_return Error(ec);
    if (platform::IsOutOfDescriptors(ec) && l.spare.Release()) {
      // The pending connection cannot be served: with the spare descriptor
      // given back it is taken off the queue and closed, rather than
      // reported again at every wake-up.
      platform::AcceptAndDrop(l.acceptor);
      l.spare.Reacquire();
      l.failures.Log(Error(ec));
      l.failuresOwed = true;
      continue;
    }
    if (!platform::IsTransientAcceptError(ec)) co_return Error(ec);
    l.failures.Log(Error(ec));
    l.failuresOwed = true;
    pause.expires_after(backoff.Next());
    co_await pause.async_wait(kNoThrow);
  }
}

bool Server::Admit(asio::ip::tcp::socket conn, std::size_t thread) {
  if (openConnections_.fetch_add(1, std::memory_order_relaxed) >= connectionCap_) {
    openConnections_.fetch_sub(1, std::memory_order_relaxed);
    std::error_code ignored;
    conn.close(ignored);
    return false;
  }
  asio::co_spawn(*contexts_[thread], ConnectionTask(std::move(conn), *handshakeWatches_[thread]), asio::detached);
  return true;
}

}  // namespace socks5
