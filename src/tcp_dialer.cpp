#include "tcp_dialer.hpp"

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
#include "completion.hpp"
#include "socks5/hooks.hpp"
#include "socks5/server.hpp"
#include "target.hpp"

namespace socks5 {

namespace {

using Clock = std::chrono::steady_clock;

// The order in which a name's addresses are tried: the two families
// alternate, starting with the family of the address the lookup put first.
std::vector<asio::ip::address> Interleave(const std::vector<asio::ip::address>& ips) {
  if (ips.empty()) return {};
  std::vector<asio::ip::address> first, second;
  const bool firstIsV6 = ips.front().is_v6();
  for (const auto& ip : ips) (ip.is_v6() == firstIsV6 ? first : second).push_back(ip);
  std::vector<asio::ip::address> out;
  out.reserve(ips.size());
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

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
  std::unique_ptr<Attempt[]> attempts;
  std::optional<asio::ip::tcp::socket> winner;
  asio::ip::tcp::endpoint winnerAt;  // the address the winner was dialled at
  Error lastError;
  std::size_t running = 0;
  bool settled = false;  // the dialler has its result; later connections are closed
};

asio::awaitable<void> DialAttempt(std::shared_ptr<DialRace> race, std::size_t i, std::string laddr,
                                  std::string raddr, asio::ip::tcp::endpoint at) {
  std::optional<asio::ip::tcp::socket> sock;
  Error err;
  try {
    auto [conn, derr] = co_await DialTCP("tcp", std::move(laddr), raddr);
    err = derr;
    if (!derr) sock.emplace(std::move(conn));
  } catch (const std::exception& e) {  // a replaced hook that throws
    err = Error::Text(fmt::format("dial tcp {}: {}", raddr, e.what()));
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

Error DialTimedOut(const std::string& addr, std::chrono::milliseconds limit) {
  return Error::Text(fmt::format("dial tcp {}: no connection within {} ms", addr, limit.count()));
}

// Connects to one of `ips` at `port`: the first attempt starts at once, each
// further one when the previous failed or HappyEyeballsDelay passed without
// a connection; the first connection wins and the attempts still pending are
// cancelled. Fails with the last attempt's failure, or at `deadline`.
// `addrIsTheIP`: `addr` is already the text of the one address in `ips`.
// `reached` learns the address the winning attempt dialled.
asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> Race(Server& s, const std::string& addr,
                                                               const std::vector<asio::ip::address>& ips,
                                                               std::uint16_t port, Clock::time_point deadline,
                                                               bool addrIsTheIP, const UserPolicy* user,
                                                               asio::ip::tcp::endpoint* reached) {
  using R = std::tuple<asio::ip::tcp::socket, Error>;
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<DialRace>(ex, ips.size());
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
                     DialAttempt(race, next, OutboundFor(s, ips[next], user),
                                 addrIsTheIP ? addr : AddressText(ips[next], port),
                                 asio::ip::tcp::endpoint(ips[next], port)),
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
    if (reached) *reached = race->winnerAt;
    co_return R{std::move(*race->winner), Error{}};
  }
  co_return R{asio::ip::tcp::socket(ex), timedOut ? DialTimedOut(addr, s.ConnectTimeout) : race->lastError};
}

}  // namespace

asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> DialTarget(Server& s, const Request& r,
                                                                     const std::string& addr,
                                                                     const asio::ip::tcp::endpoint& client,
                                                                     MetricsShard* counts, DialFailure& why,
                                                                     const UserPolicy* user,
                                                                     asio::ip::tcp::endpoint* reached) {
  using R = std::tuple<asio::ip::tcp::socket, Error>;
  why = DialFailure::Unreachable;
  const auto deadline = s.ConnectTimeout.count() > 0 ? Clock::now() + s.ConnectTimeout : Clock::time_point::max();
  DialTargets targets;
  if (r.Atyp == ATYPIPv4 || r.Atyp == ATYPIPv6) {
    const auto ip = DestinationIP(r.Atyp, r.DstAddr);
    const auto port = DecodePort(r.DstPort);
    if (!ip || !port) co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor), ErrBadRequest};
    targets = DialTargets{{*ip}, *port};
  } else {
    why = DialFailure::LookupFailed;
    if (Error bad = CheckDestinationName(r.Atyp, r.DstAddr)) {
      // Counted as a lookup that gave no address, as the client sees it.
      if (counts) counts->Lookup(true);
      co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor), bad};
    }
    auto [found, err] = co_await LookUpTargets(s, "tcp", addr, client.address());
    if (counts) counts->Lookup(static_cast<bool>(err));
    if (err) co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor), err};
    why = DialFailure::TimedOut;
    if (Clock::now() >= deadline)
      co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor), DialTimedOut(addr, s.ConnectTimeout)};
    targets = std::move(found);
    targets.IPs = Interleave(targets.IPs);
  }
  if (const auto denied = KeepAllowedTargets(s, targets, user)) {
    why = DialFailure::NotAllowed;
    co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor),
                Error::Text(errc::not_allowed,
                            fmt::format("CONNECT from {} to {} ({}) not allowed: target denied", EndpointText(client),
                                        addr, AddressText(*denied, targets.Port)))};
  }
  // An IPv4 request's text is the text its one address is dialled by.
  auto [conn, err] = co_await Race(s, addr, targets.IPs, targets.Port, deadline, r.Atyp == ATYPIPv4, user, reached);
  // The connect deadline is a failure of our own making, with text and no
  // code; the system's carry theirs.
  if (err) {
    const std::error_code code = err.code();
    why = code == asio::error::connection_refused            ? DialFailure::Refused
          : !code || code == asio::error::timed_out          ? DialFailure::TimedOut
                                                             : DialFailure::Unreachable;
  }
  co_return R{std::move(conn), std::move(err)};
}

}  // namespace socks5
