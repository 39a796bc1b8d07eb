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

#include "platform/backoff.hpp"
#include "target/dns_resolver.hpp"
#include "platform/completion.hpp"
#include "platform/open_address.hpp"
#include "tcp/pipes.hpp"
#include "session/handshake_watch.hpp"
#include "session/registry.hpp"
#include "session/session.hpp"
#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/log.hpp"
#include "platform/platform.hpp"
#include "target/lookups.hpp"
#include "udp/relay.hpp"

namespace socks5 {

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

// The state of a graceful stop (see Drain below).
struct Server::DrainState {
  std::mutex mu;
  // Woken when a session ends while draining, and when the accept loops are
  // asked to end.
  std::condition_variable cv;
  std::atomic<bool> draining{false};
  bool serving = false;    // the accept loops started (under mu)
  bool stopAsked = false;  // the TCP runner was asked to stop (under mu)
  bool cutShort = false;   // the drain is to stop waiting now (under mu)
  // The count of open connections dropped: a drain waiting for it to reach
  // zero looks again.
  void CountDropped() {
    // The count was lowered with a relaxed write: the fence keeps this look
    // at `draining` from passing it, so that a drain that begins meanwhile
    // sees either the lower count or this wake-up.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!draining.load()) return;
    // Taking the lock orders this wake-up after the drain's look at the
    // count or before its wait.
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }
};

namespace {
// One I/O thread per core.
std::size_t IOThreadCount() { return std::max(1u, std::thread::hardware_concurrency()); }
}  // namespace

Server::Server()
    : pipes_(std::make_unique<relay_pipes::Pool>()),
      drain_(std::make_unique<DrainState>()),
      live_(std::make_unique<SessionRegistry>([drain = drain_.get()] { drain->CountDropped(); })),
      sessions_(std::make_unique<SessionHost>(*this, live_.get(), &openConnections_)) {
  allMetrics_.push_back(std::make_unique<Metrics>(IOThreadCount()));
  metrics_ = allMetrics_.back().get();
}

MetricsSnapshot Server::Counters() const {
  MetricsSnapshot m = metrics_.load()->Snapshot();
  m.draining = Draining();
  // This server's lookups only; none before its first.
  if (const Lookups* lookups = lookups_.load(std::memory_order_acquire)) {
    const LookupLoad load = lookups->Load();
    m.lookupsInFlight = load.inFlight;
    m.lookupsWaiting = load.waiting;
  }
  if (const auto users = UserTable.load(); users && users->HasAccounts()) {
    for (const auto& name : users->Names()) {
      const auto account = users->AccountOf(name);
      if (!account) continue;
      const UserLoad& load = *account->Load;
      m.users.push_back(UserFigures{name, load.Open.load(std::memory_order_relaxed),
                                    load.Sessions.load(std::memory_order_relaxed),
                                    load.BytesFromClient.load(std::memory_order_relaxed),
                                    load.BytesToClient.load(std::memory_order_relaxed)});
    }
  }
  return m;
}

Server::~Server() {
  Shutdown();
  StopThreads();
  // Checks still queued report to the stopped contexts, which drop them.
  sessions_->StopPasswordChecks();
  // Sockets and timers must go before the contexts they belong to.
  listeners_.clear();
  for (auto& w : handshakeWatches_) w->Stop();
  udp_.reset();
}

namespace {

// Kept for the server's own descriptors: listeners, I/O threads' polling
// and timer descriptors, the UDP sockets, lookups, standard streams.
std::size_t DescriptorReserve(std::size_t limit) { return std::min<std::size_t>(64, limit / 4); }

// Pipes that relays splice through, two descriptors each: an eighth of the
// descriptors, up to enough for a few thousand bulk transfers at once.
// Relays past the budget copy instead.
constexpr std::size_t kMostRelayPipes = 4096;
std::size_t RelayPipeBudget(std::size_t limit) {
  if (!platform::CanSpliceStreams()) return 0;
  if (limit == 0) return kMostRelayPipes;
  return std::min(kMostRelayPipes, (limit - DescriptorReserve(limit)) / 16);
}

// The descriptors left for connections and UDP sockets.
std::size_t UsableDescriptors(std::size_t limit) {
  return limit - DescriptorReserve(limit) - 2 * RelayPipeBudget(limit);
}

}  // namespace

Lookups& LookupsOf(const Server& s) {
  if (Lookups* made = s.lookups_.load(std::memory_order_acquire)) return *made;
  std::lock_guard lock(s.lookupsMu_);
  if (!s.lookupsOwned_) {
    LookupSettings settings;
    settings.resolver = s.LookupResolver ? *s.LookupResolver : ProcessResolver();
    settings.dnsServers = s.DNSServers ? *s.DNSServers : ProcessDNSServers();
    settings.threads = s.LookupThreads;
    settings.queue = s.LookupQueue;
    settings.perClient = s.LookupsPerClient;
    settings.perClientQueue = s.LookupQueuePerClient;
    s.lookupsOwned_ = std::make_unique<Lookups>(std::move(settings));
    s.lookups_.store(s.lookupsOwned_.get(), std::memory_order_release);
  }
  return *s.lookupsOwned_;
}

relay_pipes::Pool& RelayPipesOf(Server& s) { return *s.pipes_; }

std::size_t Server::AutomaticMaxConnections() {
  const std::size_t limit = platform::FileLimit();
  if (limit == 0) return std::numeric_limits<std::size_t>::max();
  const std::size_t usable = UsableDescriptors(limit);
  return std::max<std::size_t>(1, (usable - usable / 4) / 2);
}

std::size_t Server::AutomaticMaxUDPSockets(std::size_t connectionCap) {
  const std::size_t limit = platform::FileLimit();
  if (limit == 0) return 0;
  const std::size_t usable = UsableDescriptors(limit);
  if (connectionCap < usable / 2) return usable - 2 * connectionCap;
  return std::max<std::size_t>(1, usable / 4);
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
    // The thread traces as this server's log level says, and keeps spare
    // pipes for this server's relays.
    threads_.emplace_back([c = ctx.get(), traces = Verbosity >= LogLevel::Debug, pipes = pipes_.get()] {
      ThreadTraces = traces;
      relay_pipes::Pool::ThreadScope spares(*pipes);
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

// Opens a socket on the listen address (no host: every local address).
template <class Socket, class Protocol>
std::error_code OpenOn(Socket& sock, const NetAddr& na, bool listen, bool sharePort, bool checkFree) {
  auto attempt = [&](const asio::ip::basic_endpoint<Protocol>& ep, bool dualStack) {
    std::error_code ec;
    if (checkFree && ep.port() != 0) {
      ec = platform::CheckPortFree(ep, dualStack);
      if (ec) return ec;
    }
    sock.open(ep.protocol(), ec);
    if (ec) return ec;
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
    return ec;
  };
  const auto ip = na.IPs.empty() ? std::nullopt : std::optional<asio::ip::address>(na.IPs.front());
  return OpenOnAddress<Protocol>(ip, na.Port, attempt).ec;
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
    // A connection the system held back has spent part of its handshake
    // deadline before it is accepted.
    const auto deferral = platform::SetListenerTCPOptions(l->acceptor, HandshakeTimeout);
    for (auto& w : handshakeWatches_) w->SetDeferral(deferral);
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
  const std::size_t n = Threads ? Threads : IOThreadCount();
  if (n > metrics_.load()->Threads()) {
    // Nothing is counted before serving starts: no count is lost.
    allMetrics_.push_back(std::make_unique<Metrics>(n));
    metrics_ = allMetrics_.back().get();
  }
  for (std::size_t i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    handshakeWatches_.push_back(std::make_unique<HandshakeWatch>(*contexts_.back(), HandshakeTimeout));
    live_->AddThread(*contexts_.back());
  }
  connectionCap_ = MaxConnections ? MaxConnections : AutomaticMaxConnections();
  udpSocketCap_ = MaxUDPSockets ? MaxUDPSockets : AutomaticMaxUDPSockets(connectionCap_);
  // With a port range, its ports are the budget: the clients then share
  // them fairly as they share the sockets.
  if (OutboundUDPPorts.Set()) {
    const std::size_t ports = std::size_t{OutboundUDPPorts.High} - OutboundUDPPorts.Low + 1;
    udpSocketCap_ = udpSocketCap_ == 0 ? ports : std::min(udpSocketCap_, ports);
  }
  pipes_->SetBudget(!platform::CanSpliceStreams() ? 0
                    : MaxRelayPipes                 ? *MaxRelayPipes
                                                    : RelayPipeBudget(platform::FileLimit()));
  if (LookupResolver == Resolver::DNS && !DNSResolverAvailable()) {
    return fail(Error::Text("resolver dns: not in this build"));
  }
  // The lookups are made before any client comes: their threads and the
  // DNS channel's descriptors are there from the start, not from the first
  // name a client asks for.
  if (Lookups& lookups = LookupsOf(*this); lookups.Which() == Resolver::DNS) {
    if (Error err = lookups.DNS().Status()) return fail(err);
  }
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
  tcpRunner->Start = [this] { return AcceptUntilStopped(); };
  tcpRunner->Stop = [this] {
    CloseListeners();
    AskAcceptLoopsToEnd();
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
    // The client's address comes with the accept, so the session needs no
    // call to ask for it.
    asio::ip::tcp::endpoint peer;
    auto [ec, sock] = co_await l.acceptor.async_accept(*contexts_[thread], peer, kNoThrow);
    if (!ec) {
      backoff.Reset();
      // Counted on the listener's own thread, whichever thread serves it,
      // and before its session can end and count itself closed.
      CountsOf(l.thread).ConnectionAccepted();
      if (!Admit(std::move(sock), peer, thread)) {
        CountsOf(l.thread).ConnectionClosed(SessionOutcome::OverLimit);
        l.failures.Log(Error::Text(
            fmt::format("{} connection{} open, the most allowed: a new connection was closed", connectionCap_,
                        connectionCap_ == 1 ? "" : "s")));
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

bool Server::Admit(asio::ip::tcp::socket conn, const asio::ip::tcp::endpoint& peer, std::size_t thread) {
  if (openConnections_.fetch_add(1, std::memory_order_relaxed) >= connectionCap_) {
    openConnections_.fetch_sub(1, std::memory_order_relaxed);
    drain_->CountDropped();
    std::error_code ignored;
    conn.close(ignored);
    return false;
  }
  asio::co_spawn(*contexts_[thread],
                 session::Serve(*sessions_, thread, *handshakeWatches_[thread], CountsOf(thread), std::move(conn), peer),
                 asio::detached);
  return true;
}

// ---------------------------------------------------------------------------
// Graceful stop: stop accepting, let the open sessions end, close the rest.

bool Server::Draining() const { return drain_->draining.load(); }

void Server::StopAccepting() {
  std::lock_guard lock(drain_->mu);
  if (drain_->draining.exchange(true)) return;
  if (drain_->serving) CloseListeners();
}

Error Server::AcceptUntilStopped() {
  {
    std::lock_guard lock(drain_->mu);
    drain_->serving = true;
    if (drain_->draining) CloseListeners();
  }
  Error err = ServeListeners();
  // Loops that ended because accepting stopped are no failure, and the
  // runner stays up until Shutdown: the group would otherwise stop the UDP
  // relay that the live associations still use.
  std::unique_lock lock(drain_->mu);
  if (!drain_->draining) return err;
  drain_->cv.wait(lock, [this] { return drain_->stopAsked; });
  return {};
}

void Server::AskAcceptLoopsToEnd() {
  {
    std::lock_guard lock(drain_->mu);
    drain_->stopAsked = true;
  }
  drain_->cv.notify_all();
}

std::size_t Server::Drain(std::chrono::milliseconds deadline) {
  StopAccepting();
  // Logins waiting for a check would only be refused at their request.
  sessions_->SkipQueuedPasswordChecks();
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(drain_->mu);
  // Sessions that end, and connections closed at the cap, wake this.
  drain_->cv.wait_until(lock, until, [this] { return drain_->cutShort || OpenSessions() == 0; });
  live_->StartCutting();
  if (!drain_->serving || OpenSessions() == 0) return 0;
  lock.unlock();
  return live_->CutAll();
}

void Server::CutDrainShort() {
  {
    std::lock_guard lock(drain_->mu);
    drain_->cutShort = true;
  }
  drain_->cv.notify_all();
}

MetricsShard& Server::CountsOn(asio::ip::tcp::socket& conn) {
  return CountsOn(asio::query(conn.get_executor(), asio::execution::context));
}

MetricsShard& Server::CountsOn(const asio::execution_context& ctx) {
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    if (static_cast<const asio::execution_context*>(contexts_[i].get()) == &ctx) return CountsOf(i);
  }
  // Not reached: the connections and UDP workers counted all live on the
  // server's own contexts. The first shard is as good as any for a sum.
  return CountsOf(0);
}

}  // namespace socks5
