#include "target/tcp_dialer.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "socks5/address.hpp"
#include "platform/completion.hpp"
#include "socks5/hooks.hpp"
#include "socks5/server.hpp"
#include "target/endpoint_dial.hpp"
#include "target/resolver.hpp"

namespace socks5 {

namespace {

using Clock = std::chrono::steady_clock;

// The state of one dial, shared by the dialler and its attempts: an attempt
// that ignores cancellation may finish after the dialler has returned.
struct DialRace {
  explicit DialRace(const asio::any_io_executor& ex, std::size_t n)
      : wake(ex), attempts(new Attempt[n]) {}

  struct Attempt {
    asio::cancellation_signal cancel;
    bool running = false;
  };

  asio::steady_timer wake;  // the dialler waits on it; attempts cut it short
  std::string addr;         // the request's address text
  bool addrIsTheIP = false; // `addr` is the text of the one address dialled
  std::unique_ptr<Attempt[]> attempts;
  std::optional<asio::ip::tcp::socket> winner;
  asio::ip::tcp::endpoint winnerAt;  // the address the winner was dialled at
  Error lastError;
  std::size_t running = 0;
  bool settled = false;  // the dialler has its result; later connections are closed
};

asio::awaitable<void> DialAttempt(std::shared_ptr<DialRace> race, std::size_t i,
                                  std::optional<asio::ip::tcp::endpoint> local, asio::ip::tcp::endpoint at) {
  std::optional<asio::ip::tcp::socket> sock;
  Error err;
  // A replaced hook is given the texts; an IPv4 request's text is the text
  // its one address is dialled by.
  auto remoteText = [&] { return race->addrIsTheIP ? race->addr : AddressText(at.address(), at.port()); };
  try {
    std::tuple<asio::ip::tcp::socket, Error> dialled{asio::ip::tcp::socket(race->wake.get_executor()), Error{}};
    if (IsDefaultDialTCP()) {
      dialled = co_await DialTCPEndpoint(local, at);
    } else {
      std::string laddr = local ? AddressText(local->address(), 0) : std::string();
      dialled = co_await DialTCP("tcp", std::move(laddr), remoteText());
    }
    err = std::get<1>(dialled);
    if (!err) sock.emplace(std::move(std::get<0>(dialled)));
  } catch (const std::exception& e) {  // a replaced hook that throws
    err = Error::Text(fmt::format("dial tcp {}: {}", remoteText(), e.what()));
  }
  race->attempts[i].running = false;
  --race->running;
  if (sock && !race->settled && !race->winner) {
    race->winner.emplace(std::move(*sock));
    race->winnerAt = at;
  } else if (sock) {
    std::error_code ignored;
    sock->close(ignored);
  } else if (!race->settled) {
    race->lastError = err;
  }
  race->wake.cancel();
}

// The local address toward `target`, any port; none for the system's choice.
std::optional<asio::ip::tcp::endpoint> LocalEndpoint(const TargetPlan& plan, const asio::ip::address& target) {
  const auto& local = plan.OutboundFor(target);
  if (!local) return std::nullopt;
  return asio::ip::tcp::endpoint(*local, 0);
}

// Connects to one of the plan's addresses: the first attempt starts at
// once, each further one when the previous failed or HappyEyeballsDelay
// passed without a connection; the first connection wins and the attempts
// still pending are cancelled. Fails with the last attempt's failure, or at
// `deadline`. `addrIsTheIP`: `addr` is already the text of the one address
// in the plan. `reached` learns the address the winning attempt dialled.
asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> Race(Server& s, const std::string& addr,
                                                               const TargetPlan& plan, Clock::time_point deadline,
                                                               bool addrIsTheIP, asio::ip::tcp::endpoint& reached) {
  using R = std::tuple<asio::ip::tcp::socket, Error>;
  auto ex = co_await asio::this_coro::executor;
  const auto& ips = plan.IPs;
  auto race = std::make_shared<DialRace>(ex, ips.size());
  race->addr = addr;
  race->addrIsTheIP = addrIsTheIP;
  std::size_t next = 0;
  auto nextStart = Clock::now();
  bool timedOut = false;
  for (;;) {
    if (race->winner) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    if (next < ips.size() && (race->running == 0 || now >= nextStart)) {
      race->attempts[next].running = true;
      ++race->running;
      // The spawned attempt keeps state of its own in the cancellation
      // signal it is bound to, until after its completion handler has run:
      // the race, signals included, is let go one turn later still.
      asio::co_spawn(ex,
                     DialAttempt(race, next, LocalEndpoint(plan, ips[next]),
                                 asio::ip::tcp::endpoint(ips[next], plan.Port)),
                     asio::bind_cancellation_slot(race->attempts[next].cancel.slot(), [race](std::exception_ptr) {
                       asio::post(race->wake.get_executor(), [keep = race] {});
                     }));
      ++next;
      nextStart = now + s.HappyEyeballsDelay;
      continue;
    }
    if (race->running == 0) break;  // every address failed
    race->wake.expires_at(next < ips.size() ? std::min(nextStart, deadline) : deadline);
    co_await race->wake.async_wait(kNoThrow);
  }
  race->settled = true;
  for (std::size_t i = 0; i < next; ++i) {
    if (race->attempts[i].running) race->attempts[i].cancel.emit(asio::cancellation_type::terminal);
  }
  if (race->winner) {
    reached = race->winnerAt;
    co_return R{std::move(*race->winner), Error{}};
  }
  co_return R{asio::ip::tcp::socket(ex), timedOut ? ConnectTimedOut(addr, s.ConnectTimeout) : race->lastError};
}

}  // namespace

DialFailure DialFailureOf(const Error& err) {
  const std::error_code& code = err.code();
  if (err.Is(errc::not_allowed)) return DialFailure::NotAllowed;
  if (err.Is(errc::lookup_failed) || err.Is(errc::name_refused)) return DialFailure::LookupFailed;
  if (err.Is(errc::dial_timed_out) || code == asio::error::timed_out) return DialFailure::TimedOut;
  if (code == asio::error::connection_refused) return DialFailure::Refused;
  return DialFailure::Unreachable;
}

DialFailure DialOutcome::Failure() const { return DialFailureOf(Err); }

asio::awaitable<DialOutcome> TargetDialer::Dial(const Request& r, const std::string& addr) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = s_.ConnectTimeout.count() > 0 ? Clock::now() + s_.ConnectTimeout : Clock::time_point::max();
  auto [plan, refused] = co_await TargetResolver(s_, user_).ForConnect(r, addr, client_, counts_, deadline);
  if (refused) co_return DialOutcome{asio::ip::tcp::socket(ex), {}, std::move(refused)};
  DialOutcome out{asio::ip::tcp::socket(ex), {}, {}};
  std::tie(out.Socket, out.Err) = co_await Race(s_, addr, plan, deadline, r.Atyp == ATYPIPv4, out.Reached);
  co_return out;
}

}  // namespace socks5
