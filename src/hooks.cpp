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

#include "completion.hpp"
#include "socks5/address.hpp"
#include "platform/platform.hpp"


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

std::tuple<NetAddr, Error> DefaultResolve(std::string_view network, std::string_view addr) {
  const bool tcp = network == "tcp";
  std::string host, portText;
  if (Error err = SplitHostPort(addr, host, portText)) return {NetAddr{}, err};
  if (Error err = CheckHostName(host)) return {NetAddr{}, err};
  NetAddr out;
  out.TCP = tcp;
  if (auto port = ParsePort(portText)) {
    out.Port = *port;
  } else if (auto named = (portText.empty() || std::isdigit(static_cast<unsigned char>(portText[0])))
                              ? std::nullopt
                              : platform::LookupService(portText, tcp)) {
    out.Port = *named;
  } else {
    return {NetAddr{}, Error::Text(fmt::format("lookup {}/{}: unknown port", tcp ? "tcp" : "udp", portText))};
  }
  if (host.empty()) return {std::move(out), Error{}};
  if (auto ip = ParseIP(host)) {
    out.IPs.push_back(*ip);
    return {std::move(out), Error{}};
  }
  auto [ips, err] = LookupHost(host, tcp);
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

// One call of LookupPool::Run, shared with the lookup thread. `mu` guards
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
};

// Marks the call abandoned when the caller's frame goes, however it goes.
struct AbandonOnExit {
  std::shared_ptr<LookupCall> call;
  ~AbandonOnExit() {
    std::lock_guard lock(call->mu);
    call->abandoned = true;
  }
};

}  // namespace

LookupPool::LookupPool(std::size_t threads, std::size_t queue) : limit_(threads + queue), threads_(threads) {}

LookupPool::~LookupPool() { threads_.join(); }

asio::awaitable<std::tuple<NetAddr, Error>> LookupPool::Run(Lookup lookup, std::string name,
                                                            std::chrono::milliseconds timeout) {
  using R = std::tuple<NetAddr, Error>;
  if (inFlight_.fetch_add(1) >= limit_) {
    inFlight_.fetch_sub(1);
    co_return R{NetAddr{}, Error::Text(fmt::format("lookup {}: too many lookups in progress", name))};
  }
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

  asio::post(threads_, [this, call, lookup = std::move(lookup)] {
    // A caller that gave up while this waited for a thread needs no lookup.
    if (!call->abandoned) {
      R result = lookup();
      std::lock_guard lock(call->life->mu);
      if (call->life->alive && !call->abandoned) {
        asio::post(call->home, [call, result = std::move(result)]() mutable {
          std::lock_guard lock(call->mu);
          if (call->abandoned) return;
          call->result = std::move(result);
          call->wake->cancel();
        });
      }
    }
    inFlight_.fetch_sub(1);
  });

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

LookupPool& DefaultLookupPool() {
  static auto* pool = new LookupPool(kLookupThreads, kLookupQueue);
  return *pool;
}

namespace {

// IP literals (and no host at all) resolve in place; anything else may
// block and goes to the lookup pool.
asio::awaitable<std::tuple<NetAddr, Error>> ResolveWith(ResolveFunc resolve, std::string network,
                                                        std::string addr, std::chrono::milliseconds timeout) {
  std::string host, port;
  const bool split = !SplitHostPort(addr, host, port);
  if (split && (host.empty() || ParseIP(host)) && ParsePort(port)) co_return resolve(network, addr);
  std::string name = split ? host : addr;
  // Built before the co_await: GCC 12 mishandles lambda temporaries inside
  // a co_await expression.
  LookupPool::Lookup lookup = [resolve = std::move(resolve), network = std::move(network),
                               addr = std::move(addr)] { return resolve(network, addr); };
  co_return co_await DefaultLookupPool().Run(std::move(lookup), std::move(name), timeout);
}

}  // namespace

// Not a coroutine itself: the caller awaits ResolveWith's frame directly.
asio::awaitable<std::tuple<NetAddr, Error>> ResolveOffThread(std::string network, std::string addr,
                                                             std::chrono::milliseconds timeout) {
  return ResolveWith(Resolve, std::move(network), std::move(addr), timeout);
}

namespace {

// Resolves a local address. Callers pass an IP literal and port, which
// resolves in place; a name is looked up on the lookup pool like any other.
template <class Protocol>
asio::awaitable<std::tuple<asio::ip::basic_endpoint<Protocol>, Error>> LocalEndpoint(std::string laddr) {
  using R = std::tuple<asio::ip::basic_endpoint<Protocol>, Error>;
  auto [na, err] = co_await ResolveWith(DefaultResolve, std::is_same_v<Protocol, asio::ip::tcp> ? "tcp" : "udp",
                                        std::move(laddr), kLookupTimeout);
  if (err) co_return R{asio::ip::basic_endpoint<Protocol>{}, err};
  if (na.IPs.empty()) co_return R{asio::ip::basic_endpoint<Protocol>(Protocol::v6(), na.Port), Error{}};
  co_return R{Endpoint<Protocol>(na.IPs.front(), na.Port), Error{}};
}

std::vector<asio::ip::address> DialTargets(const NetAddr& na) {
  if (!na.IPs.empty()) return na.IPs;
  return {asio::ip::address_v4::loopback()};
}

}  // namespace

asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> DefaultDialTCP(std::string network, std::string laddr,
                                                                         std::string raddr) {
  using R = std::tuple<asio::ip::tcp::socket, Error>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::ip::tcp::endpoint> local;
  if (!laddr.empty()) {
    auto [ep, err] = co_await LocalEndpoint<asio::ip::tcp>(laddr);
    if (err) co_return R{asio::ip::tcp::socket(ex), err};
    local = ep;
  }
  auto [remote, rerr] = co_await ResolveOffThread(network, raddr);
  if (rerr) co_return R{asio::ip::tcp::socket(ex), rerr};
  if (!remote.TCP) co_return R{asio::ip::tcp::socket(ex), Error::Text("dial tcp " + raddr + ": not a TCP address")};
  Error last;
  for (const auto& ip : DialTargets(remote)) {
    asio::ip::tcp::endpoint ep(ip, remote.Port);
    asio::ip::tcp::socket sock(ex);
    std::error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) sock.non_blocking(true, ec);
    if (!ec && local) sock.bind(*local, ec);
    if (!ec) std::tie(ec) = co_await sock.async_connect(ep, kNoThrow);
    if (!ec) {
      platform::SetTCPOptions(sock);
      co_return R{std::move(sock), Error{}};
    }
    // The code stays with the text: callers tell a refusal from a timeout.
    last = Error::Text(ec, fmt::format("dial tcp {}: {}", EndpointText(ep), ec.message()));
  }
  co_return R{asio::ip::tcp::socket(ex), last};
}

asio::awaitable<std::tuple<asio::ip::udp::socket, Error>> DefaultDialUDP(std::string network, std::string laddr,
                                                                         std::string raddr) {
  using R = std::tuple<asio::ip::udp::socket, Error>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::ip::udp::endpoint> local;
  if (!laddr.empty()) {
    auto [ep, err] = co_await LocalEndpoint<asio::ip::udp>(laddr);
    if (err) co_return R{asio::ip::udp::socket(ex), err};
    local = ep;
  }
  auto [remote, rerr] = co_await ResolveOffThread(network, raddr);
  if (rerr) co_return R{asio::ip::udp::socket(ex), rerr};
  if (remote.TCP) co_return R{asio::ip::udp::socket(ex), Error::Text("dial udp " + raddr + ": not a UDP address")};
  asio::ip::udp::endpoint ep(DialTargets(remote).front(), remote.Port);
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  sock.open(ep.protocol(), ec);
  if (!ec && local) {
    // The remembered local address may be IPv4 while the destination is
    // IPv6 or the other way round; bind only when the families agree.
    if (local->protocol() == ep.protocol()) sock.bind(*local, ec);
  }
  if (!ec) sock.connect(ep, ec);
  if (ec) {
    // Keep the platform's code, so that callers can recognise bind failures.
    co_return R{asio::ip::udp::socket(ex), Error(ec)};
  }
  platform::PrepareUDPSocket(sock);
  co_return R{std::move(sock), Error{}};
}

}  // namespace socks5
