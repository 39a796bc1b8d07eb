#include "socks5/hooks.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/completion.hpp"
#include "socks5/address.hpp"
#include "platform/platform.hpp"
#include "target/dns_resolver.hpp"
#include "target/endpoint_dial.hpp"
#include "target/lookups.hpp"


namespace socks5 {

ResolveFunc Resolve = DefaultResolve;
DialTCPFunc DialTCP = DefaultDialTCP;
DialUDPFunc DialUDP = DefaultDialUDP;

namespace {

std::tuple<std::vector<asio::ip::address>, Error> LookupHost(const std::string& host, bool tcp) {
  std::string why;
  auto ips = platform::LookupHost(host, tcp, why);
  if (!why.empty()) return {std::vector<asio::ip::address>{}, Error::Text(fmt::format("lookup {}: {}", host, why))};
  if (ips.empty()) return {std::vector<asio::ip::address>{}, Error::Text(fmt::format("lookup {}: no such host", host))};
  std::stable_partition(ips.begin(), ips.end(), [](const asio::ip::address& a) { return a.is_v4(); });
  return {std::move(ips), Error{}};
}

template <class Protocol>
asio::ip::basic_endpoint<Protocol> Endpoint(const asio::ip::address& ip, std::uint16_t port) {
  return {ip, port};
}

}  // namespace

namespace {

// Everything of resolving but the host lookup: checks the host name and
// gives the port. `host` is empty or an IP literal when nothing is left to
// look up, which `done` then says.
Error ResolveAllButHost(std::string_view network, std::string_view addr, NetAddr& out, std::string& host,
                        bool& done) {
  const bool tcp = network == "tcp";
  std::string portText;
  if (Error err = SplitHostPort(addr, host, portText)) return err;
  if (Error err = CheckHostName(host)) return err;
  out.TCP = tcp;
  if (auto port = ParsePort(portText)) {
    out.Port = *port;
  } else if (auto named = (portText.empty() || std::isdigit(static_cast<unsigned char>(portText[0])))
                              ? std::nullopt
                              : platform::LookupService(portText, tcp)) {
    out.Port = *named;
  } else {
    return Error::Text(fmt::format("lookup {}/{}: unknown port", tcp ? "tcp" : "udp", portText));
  }
  done = true;
  if (host.empty()) return {};
  if (auto ip = ParseIP(host)) {
    out.IPs.push_back(*ip);
    return {};
  }
  done = false;
  return {};
}

}  // namespace

std::tuple<NetAddr, Error> DefaultResolve(std::string_view network, std::string_view addr) {
  NetAddr out;
  std::string host;
  bool done = false;
  if (Error err = ResolveAllButHost(network, addr, out, host, done)) return {NetAddr{}, err};
  if (done) return {std::move(out), Error{}};
  auto [ips, err] = LookupHost(host, network == "tcp");
  if (err) return {NetAddr{}, err};
  out.IPs = std::move(ips);
  return {std::move(out), Error{}};
}

namespace {

// Whether an execution context still runs handlers. A lookup thread hands
// its result to the caller's context only under `mu` and while `alive`, so a
// result that comes after the context is gone is dropped, not posted into
// freed memory.
struct ContextLife {
  std::mutex mu;
  bool alive = true;
};

// Registered on each context that waits for lookups. A context shuts its
// services down newest first, so this one goes before the context's
// scheduler: no result is posted to a context that is being torn down.
class LookupWaiters : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LookupWaiters(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), life_(std::make_shared<ContextLife>()) {}

  const std::shared_ptr<ContextLife>& life() const { return life_; }

 private:
  void shutdown() override {
    std::lock_guard lock(life_->mu);
    life_->alive = false;
  }

  std::shared_ptr<ContextLife> life_;
};

// One lookup done elsewhere, shared with whoever does it. `mu` guards
// `result` and `wake` between the caller's frame and the handler that
// delivers the result, should the caller's executor run on several threads;
// `abandoned` tells both that nobody waits any more.
struct LookupCall {
  std::shared_ptr<ContextLife> life;
  asio::any_io_executor home;
  std::mutex mu;
  std::atomic<bool> abandoned{false};
  std::optional<std::tuple<NetAddr, Error>> result;
  asio::steady_timer* wake = nullptr;  // in the caller's frame while it waits

  // Hands the result to the caller on its own executor, unless it gave up
  // or its context is gone. Callable from any thread.
  void Deliver(std::shared_ptr<LookupCall> self, std::tuple<NetAddr, Error> r) {
    std::lock_guard lock(life->mu);
    if (!life->alive || abandoned) return;
    asio::post(home, [self = std::move(self), r = std::move(r)]() mutable {
      std::lock_guard lock(self->mu);
      if (self->abandoned) return;
      self->result = std::move(r);
      self->wake->cancel();
    });
  }
};

// Marks the call abandoned when the caller's frame goes, however it goes.
struct AbandonOnExit {
  std::shared_ptr<LookupCall> call;
  ~AbandonOnExit() {
    std::lock_guard lock(call->mu);
    call->abandoned = true;
  }
};

// Starts a lookup elsewhere through `launch(call)`, which must see that
// call->Deliver is called once with the result (or never, past the caller's
// interest), and waits for it at most `timeout` (0 for none).
template <class Launch>
asio::awaitable<std::tuple<NetAddr, Error>> AwaitLookup(std::string name, std::chrono::milliseconds timeout,
                                                        Launch launch) {
  using R = std::tuple<NetAddr, Error>;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer wake(ex);
  if (timeout.count() > 0) {
    wake.expires_after(timeout);
  } else {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  auto call = std::make_shared<LookupCall>();
  call->life = asio::use_service<LookupWaiters>(asio::query(ex, asio::execution::context)).life();
  // An untracked copy: holding it neither keeps the context running nor
  // touches the context when the copy goes.
  call->home = asio::prefer(ex, asio::execution::outstanding_work.untracked);
  call->wake = &wake;
  AbandonOnExit guard{call};
  launch(call);

  co_await wake.async_wait(kNoThrow);
  std::optional<R> result;
  {
    std::lock_guard lock(call->mu);
    call->abandoned = true;
    result = std::move(call->result);
  }
  if (result) co_return std::move(*result);
  co_return R{NetAddr{}, Error::Text(fmt::format("lookup {}: timed out", name))};
}

}  // namespace

struct LookupPool::Job {
  std::shared_ptr<LookupCall> call;
  Lookup lookup;
  std::string client;
};

struct LookupPool::Client {
  std::size_t running = 0;
  std::deque<std::shared_ptr<Job>> waiting;
};

LookupPool::LookupPool(std::size_t threads, std::size_t queue, std::size_t perClient, std::size_t perClientQueue)
    : threads_(threads),
      queue_(queue),
      perClient_(perClient ? perClient : threads),
      perClientQueue_(perClient ? perClientQueue : queue),
      pool_(threads) {}

LookupPool::~LookupPool() { pool_.join(); }

asio::awaitable<std::tuple<NetAddr, Error>> LookupPool::Run(Lookup lookup, std::string name,
                                                            std::chrono::milliseconds timeout, std::string client) {
  const std::size_t share = client.empty() ? threads_ : perClient_;
  const std::size_t queue = client.empty() ? queue_ : perClientQueue_;
  std::string refusal = fmt::format("lookup {}: too many lookups in progress", name);
  co_return co_await AwaitLookup(std::move(name), timeout, [&](const std::shared_ptr<LookupCall>& call) {
    std::unique_lock lock(mu_);
    Client& c = clients_[client];
    if (c.running + c.waiting.size() >= share + queue) {
      // Only this client is over its share; nobody else waits for it.
      if (c.running == 0 && c.waiting.empty()) clients_.erase(client);
      lock.unlock();
      call->Deliver(call, {NetAddr{}, Error::Text(std::move(refusal))});
      return;
    }
    auto job = std::make_shared<Job>(Job{call, std::move(lookup), client});
    inFlight_.fetch_add(1);
    if (c.running < share && running_ < threads_) {
      ++c.running;
      ++running_;
      Start(std::move(job));
      return;
    }
    if (c.waiting.empty()) turns_.push_back(client);
    c.waiting.push_back(std::move(job));
    waiting_.fetch_add(1);
  });
}

void LookupPool::Start(std::shared_ptr<Job> job) {
  asio::post(pool_, [this, job = std::move(job)] {
    // A caller that gave up while this waited for a thread needs no lookup.
    if (!job->call->abandoned) job->call->Deliver(job->call, job->lookup());
    Finished(job->client);
  });
}

void LookupPool::Finished(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client);
  --it->second.running;
  --running_;
  inFlight_.fetch_sub(1);
  if (it->second.running == 0 && it->second.waiting.empty()) clients_.erase(it);
  StartWaiting();
}

void LookupPool::StartWaiting() {
  // Clients take turns: the first in turn order below its share runs its
  // oldest lookup and goes to the back of the line.
  while (running_ < threads_) {
    auto turn = turns_.begin();
    for (; turn != turns_.end(); ++turn) {
      if (clients_[*turn].running < (turn->empty() ? threads_ : perClient_)) break;
    }
    if (turn == turns_.end()) return;
    const std::string key = *turn;
    turns_.erase(turn);
    Client& c = clients_[key];
    auto job = std::move(c.waiting.front());
    c.waiting.pop_front();
    waiting_.fetch_sub(1);
    if (!c.waiting.empty()) turns_.push_back(key);
    if (job->call->abandoned) {
      // Its caller gave up: nothing to run.
      inFlight_.fetch_sub(1);
      if (c.running == 0 && c.waiting.empty()) clients_.erase(key);
      continue;
    }
    ++c.running;
    ++running_;
    Start(std::move(job));
  }
}

std::string LookupClientKey(const asio::ip::address& client, ClientNetworkPrefix prefix) {
  const asio::ip::address plain = Unmapped(client);
  if (plain.is_v4()) {
    const unsigned bits = std::min(prefix.V4, 32u);
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return fmt::format("{}/{}", asio::ip::address_v4(plain.to_v4().to_uint() & mask).to_string(), bits);
  }
  const unsigned bits = std::min(prefix.V6, 128u);
  auto bytes = plain.to_v6().to_bytes();
  for (unsigned i = 0; i < bytes.size(); ++i) {
    const unsigned kept = bits > i * 8 ? std::min(bits - i * 8, 8u) : 0;
    bytes[i] &= static_cast<unsigned char>(0xff00u >> kept);
  }
  return fmt::format("{}/{}", asio::ip::address_v6(bytes).to_string(), bits);
}

LookupPool& DefaultLookupPool() { return ProcessLookups().Pool(); }

namespace {

bool IsDefaultResolve(const ResolveFunc& resolve) {
  using Plain = std::tuple<NetAddr, Error> (*)(std::string_view, std::string_view);
  const auto* f = resolve.target<Plain>();
  return f && *f == &DefaultResolve;
}

// Looks `host` up by DNS; the answer is delivered like a pool's result, with
// the port of `out`. A name DNS does not know comes back as not found, for
// the system resolver to try.
asio::awaitable<std::tuple<NetAddr, Error>> LookupByDNS(dns::Channel& channel, std::string host, NetAddr out,
                                                        std::chrono::milliseconds timeout, bool& notFound) {
  auto shared = std::make_shared<std::atomic<bool>>(false);
  auto result = co_await AwaitLookup(host, timeout, [&](const std::shared_ptr<LookupCall>& call) {
    channel.Lookup(host, [call, shared, host, out](dns::Answer answer) mutable {
      if (answer.ips.empty()) {
        shared->store(answer.notFound);
        call->Deliver(call, {NetAddr{}, Error::Text(fmt::format("lookup {}: {}", host, answer.why))});
        return;
      }
      out.IPs = std::move(answer.ips);
      call->Deliver(call, {std::move(out), Error{}});
    });
  });
  // Read after the delivery, which happened before the caller resumed.
  notFound = std::get<1>(result) && shared->load();
  co_return result;
}

// IP literals (and no host at all) resolve in place; anything else is
// looked up by DNS or on the lookup pool of `lookups`, or of the process
// when that is null (asked for only then: an address that resolves in
// place makes no pool).
asio::awaitable<std::tuple<NetAddr, Error>> ResolveWith(Lookups* lookups, ResolveFunc resolve, std::string network,
                                                        std::string addr, std::chrono::milliseconds timeout,
                                                        std::string client) {
  std::string host, port;
  const bool split = !SplitHostPort(addr, host, port);
  if (split && (host.empty() || ParseIP(host)) && ParsePort(port)) co_return resolve(network, addr);
  std::string name = split ? host : addr;
  const auto start = std::chrono::steady_clock::now();
  if (!lookups) lookups = &ProcessLookups();
  if (IsDefaultResolve(resolve) && lookups->Which() == Resolver::DNS) {
    NetAddr out;
    bool done = false;
    if (Error err = ResolveAllButHost(network, addr, out, host, done)) co_return std::tuple{NetAddr{}, err};
    if (done) co_return std::tuple{std::move(out), Error{}};
    bool notFound = false;
    auto result = co_await LookupByDNS(lookups->DNS(), host, out, timeout, notFound);
    if (!notFound) co_return result;
    // What DNS does not know the system resolver may (multicast DNS, the
    // host's own names, directories); it gets the time that is left.
    if (timeout.count() > 0) {
      const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) co_return std::tuple{NetAddr{}, Error::Text(fmt::format("lookup {}: timed out", name))};
      timeout = left;
    }
  }
  // Built before the co_await: GCC 12 mishandles lambda temporaries inside
  // a co_await expression.
  LookupPool::Lookup lookup = [resolve = std::move(resolve), network = std::move(network),
                               addr = std::move(addr)] { return resolve(network, addr); };
  co_return co_await lookups->Pool().Run(std::move(lookup), std::move(name), timeout, std::move(client));
}

// Through the process's own lookups.
asio::awaitable<std::tuple<NetAddr, Error>> ResolveWith(ResolveFunc resolve, std::string network, std::string addr,
                                                        std::chrono::milliseconds timeout, std::string client) {
  return ResolveWith(nullptr, std::move(resolve), std::move(network), std::move(addr), timeout, std::move(client));
}

}  // namespace

bool DNSResolverAvailable() { return dns::Available(); }

Error UseResolver(Resolver which, const std::string& servers) { return SetProcessResolver(which, servers); }

Resolver CurrentResolver() { return ProcessResolver(); }

LookupLoad CurrentLookupLoad() { return ProcessLookupLoad(); }

// Not coroutines themselves: the caller awaits ResolveWith's frame directly.
asio::awaitable<std::tuple<NetAddr, Error>> ResolveOffThread(std::string network, std::string addr,
                                                             std::chrono::milliseconds timeout) {
  return ResolveWith(Resolve, std::move(network), std::move(addr), timeout, {});
}

asio::awaitable<std::tuple<NetAddr, Error>> ResolveOffThread(std::string network, std::string addr,
                                                             std::chrono::milliseconds timeout,
                                                             const asio::ip::address& client) {
  return ResolveWith(Resolve, std::move(network), std::move(addr), timeout, LookupClientKey(client));
}

asio::awaitable<std::tuple<NetAddr, Error>> ResolveOffThreadWith(Lookups& lookups, std::string network,
                                                                 std::string addr, std::chrono::milliseconds timeout,
                                                                 std::string client) {
  return ResolveWith(&lookups, Resolve, std::move(network), std::move(addr), timeout, std::move(client));
}

namespace {

// Resolves a local address. Callers pass an IP literal and port, which
// resolves in place; a name is looked up on the lookup pool like any other.
template <class Protocol>
asio::awaitable<std::tuple<asio::ip::basic_endpoint<Protocol>, Error>> LocalEndpoint(std::string laddr) {
  using R = std::tuple<asio::ip::basic_endpoint<Protocol>, Error>;
  auto [na, err] = co_await ResolveWith(DefaultResolve, std::is_same_v<Protocol, asio::ip::tcp> ? "tcp" : "udp",
                                        std::move(laddr), kLookupTimeout, {});
  if (err) co_return R{asio::ip::basic_endpoint<Protocol>{}, err};
  if (na.IPs.empty()) co_return R{asio::ip::basic_endpoint<Protocol>(Protocol::v6(), na.Port), Error{}};
  co_return R{Endpoint<Protocol>(na.IPs.front(), na.Port), Error{}};
}

std::vector<asio::ip::address> DialTargets(const NetAddr& na) {
  if (!na.IPs.empty()) return na.IPs;
  return {asio::ip::address_v4::loopback()};
}

}  // namespace

namespace {

// Both default dials: the local address resolved, the remote one looked up,
// then a TCP connection to the first address that takes it, or a UDP socket
// connected to the first address (DialTCPEndpoint and DialUDPEndpoint, which
// the dialers call directly while these are the hooks). One coroutine for
// both address texts' resolving.
template <class Protocol>
asio::awaitable<std::tuple<typename Protocol::socket, Error>> DefaultDial(std::string network, std::string laddr,
                                                                          std::string raddr) {
  constexpr bool kTCP = std::is_same_v<Protocol, asio::ip::tcp>;
  using Socket = typename Protocol::socket;
  using R = std::tuple<Socket, Error>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::ip::basic_endpoint<Protocol>> local;
  if (!laddr.empty()) {
    auto [ep, err] = co_await LocalEndpoint<Protocol>(laddr);
    if (err) co_return R{Socket(ex), err};
    local = ep;
  }
  auto [remote, rerr] = co_await ResolveOffThread(network, raddr);
  if (rerr) co_return R{Socket(ex), rerr};
  if (remote.TCP != kTCP) {
    co_return R{Socket(ex), Error::Text(fmt::format("dial {} {}: not a {} address", kTCP ? "tcp" : "udp", raddr,
                                                    kTCP ? "TCP" : "UDP"))};
  }
  if constexpr (kTCP) {
    Error last;
    for (const auto& ip : DialTargets(remote)) {
      auto [sock, err] = co_await DialTCPEndpoint(local, asio::ip::tcp::endpoint(ip, remote.Port));
      if (!err) co_return R{std::move(sock), Error{}};
      last = std::move(err);
    }
    co_return R{Socket(ex), last};
  } else {
    co_return DialUDPEndpoint(ex, local, asio::ip::udp::endpoint(DialTargets(remote).front(), remote.Port));
  }
}

}  // namespace

// Not coroutines themselves: the caller awaits DefaultDial's frame directly.
asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> DefaultDialTCP(std::string network, std::string laddr,
                                                                         std::string raddr) {
  return DefaultDial<asio::ip::tcp>(std::move(network), std::move(laddr), std::move(raddr));
}

asio::awaitable<std::tuple<asio::ip::udp::socket, Error>> DefaultDialUDP(std::string network, std::string laddr,
                                                                         std::string raddr) {
  return DefaultDial<asio::ip::udp>(std::move(network), std::move(laddr), std::move(raddr));
}

}  // namespace socks5
