// CONNECT: dial the target, reply, and relay bytes both ways.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "completion.hpp"
#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/log.hpp"
#include "socks5/server.hpp"

namespace socks5 {

asio::awaitable<Error> UDPAssociate(Server& s, asio::ip::tcp::socket& conn, const Request& r);

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Dialling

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
  Error lastError;
  std::size_t running = 0;
  bool settled = false;  // the dialler has its result; later connections are closed
};

asio::awaitable<void> DialAttempt(std::shared_ptr<DialRace> race, std::size_t i, std::string raddr) {
  std::optional<asio::ip::tcp::socket> sock;
  Error err;
  try {
    auto [conn, derr] = co_await DialTCP("tcp", "", raddr);
    err = derr;
    if (!derr) sock.emplace(std::move(conn));
  } catch (const std::exception& e) {  // a replaced hook that throws
    err = Error::Text(fmt::format("dial tcp {}: {}", raddr, e.what()));
  }
  race->attempts[i].running = false;
  --race->running;
  if (sock && !race->settled && !race->winner) {
    race->winner.emplace(std::move(*sock));
  } else if (sock) {
    std::error_code ignored;
    sock->close(ignored);
  } else if (!race->settled) {
    race->lastError = err;
  }
  race->wake.cancel();
}

// The address of a request for an IP address; an IPv4-mapped IPv6 address
// is dialled as the IPv4 address it stands for.
asio::ip::address RequestIP(const Request& r) {
  if (r.Atyp == ATYPIPv4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(r.DstAddr.begin(), b.size(), b.begin());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(r.DstAddr.begin(), b.size(), b.begin());
  const asio::ip::address_v6 v6(b);
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  return v6;
}

Error DialTimedOut(const std::string& addr, std::chrono::milliseconds limit) {
  return Error::Text(fmt::format("dial tcp {}: no connection within {} ms", addr, limit.count()));
}

// Connects to one of `ips` at `port`: the first attempt starts at once, each
// further one when the previous failed or HappyEyeballsDelay passed without
// a connection; the first connection wins and the attempts still pending are
// cancelled. Fails with the last attempt's failure, or at `deadline`.
asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> Race(Server& s, const std::string& addr,
                                                               const std::vector<asio::ip::address>& ips,
                                                               std::uint16_t port, Clock::time_point deadline) {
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
      asio::co_spawn(ex, DialAttempt(race, next, AddressText(ips[next], port)),
                     asio::bind_cancellation_slot(race->attempts[next].cancel.slot(), asio::detached));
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
  if (race->winner) co_return R{std::move(*race->winner), Error{}};
  co_return R{asio::ip::tcp::socket(ex), timedOut ? DialTimedOut(addr, s.ConnectTimeout) : race->lastError};
}

// Dials the request's destination: an IP address at once, a name once it is
// looked up, all within ConnectTimeout.
asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> Dial(Server& s, const Request& r,
                                                               const std::string& addr) {
  using R = std::tuple<asio::ip::tcp::socket, Error>;
  const auto deadline = s.ConnectTimeout.count() > 0 ? Clock::now() + s.ConnectTimeout : Clock::time_point::max();
  std::vector<asio::ip::address> ips;
  std::uint16_t port = 0;
  if (r.Atyp == ATYPIPv4 || r.Atyp == ATYPIPv6) {
    if (r.DstAddr.size() != (r.Atyp == ATYPIPv4 ? 4u : 16u) || r.DstPort.size() != 2)
      co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor), ErrBadRequest};
    ips.push_back(RequestIP(r));
    port = static_cast<std::uint16_t>(r.DstPort[0] << 8 | r.DstPort[1]);
  } else {
    auto [na, err] = co_await ResolveOffThread("tcp", addr);
    if (err) co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor), err};
    if (Clock::now() >= deadline)
      co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor), DialTimedOut(addr, s.ConnectTimeout)};
    // No host means this host, as the dial hook takes it.
    ips = na.IPs.empty() ? std::vector<asio::ip::address>{asio::ip::address_v4::loopback()} : Interleave(na.IPs);
    port = na.Port;
  }
  co_return co_await Race(s, addr, ips, port, deadline);
}

// ---------------------------------------------------------------------------
// Relaying

constexpr std::size_t kRelayChunk = 64 * 1024;

// One read buffer per I/O thread. A relay reads into it and writes what it
// read before it next waits, so the buffer is free again whenever another
// relay runs; only bytes the socket would not take at once are copied to a
// buffer of the relay's own, and only until they are written. An idle relay
// thus holds no buffer at all.
std::uint8_t* ThreadScratch() {
  thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kRelayChunk]);
  return scratch.get();
}

// What both directions of one relay share; it lives in the relay's frame,
// which outlives both.
struct RelayState {
  asio::ip::tcp::socket& client;
  asio::ip::tcp::socket& target;
  std::int64_t timeoutSeconds;
  bool failed = false;
  // Each direction's deadline for its next bytes; max() while none applies.
  Clock::time_point deadline[2] = {Clock::time_point::max(), Clock::time_point::max()};

  // A failure in either direction ends both: closing the sockets makes the
  // other direction's pending wait or write return at once.
  void Fail() {
    if (failed) return;
    failed = true;
    std::error_code ignored;
    client.close(ignored);
    target.close(ignored);
  }

  void Arm(int dir) {
    if (timeoutSeconds > 0) deadline[dir] = Clock::now() + std::chrono::seconds(timeoutSeconds);
  }
  void Disarm(int dir) { deadline[dir] = Clock::time_point::max(); }
};

// Copies from -> to until end of stream or failure. At end of stream the
// sending side of `to` is shut down so the peer sees the end too.
//
// Reads are tried before waiting: readiness is reported on edges, so a
// relay waits only after a read has found the socket empty, or has taken
// less than it asked for (which empties a stream socket). After a run of
// reads that never had to wait, the relay yields so the other relays on
// this thread get their turn.
asio::awaitable<void> Pump(RelayState& r, asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, int dir) {
  co_await asio::this_coro::throw_if_cancelled(false);
  constexpr int kReadsBeforeYield = 16;
  int reads = 0;
  bool drained = false;
  for (;;) {
    r.Arm(dir);
    if (drained) {
      reads = 0;
      auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, kNoThrow);
      if (wec || r.failed) co_return r.Fail();
    }
    std::uint8_t* buf = ThreadScratch();
    std::error_code ec;
    const std::size_t n = from.read_some(asio::buffer(buf, kRelayChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      drained = true;
      continue;
    }
    if (ec == asio::error::eof) {
      r.Disarm(dir);
      std::error_code ignored;
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return;
    }
    if (ec || r.failed) co_return r.Fail();
    drained = n < kRelayChunk;
    // Write what the socket takes now; keep only the rest for later.
    std::size_t sent = to.write_some(asio::buffer(buf, n), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      sent = 0;
      ec.clear();
    }
    if (ec) co_return r.Fail();
    if (sent < n) {
      std::unique_ptr<std::uint8_t[]> rest(new std::uint8_t[n - sent]);
      std::memcpy(rest.get(), buf + sent, n - sent);
      auto [werr, w] = co_await asio::async_write(to, asio::buffer(rest.get(), n - sent), kNoThrow);
      (void)w;
      if (werr || r.failed) co_return r.Fail();
      reads = 0;
    } else if (!drained && ++reads == kReadsBeforeYield) {
      reads = 0;
      co_await asio::post(from.get_executor(), asio::use_awaitable);
      if (r.failed) co_return;
    }
  }
}

// Ends the relay when a direction waits longer than the timeout for bytes.
// Re-arming only moves a deadline, so the hot path never touches the timer.
asio::awaitable<void> Watchdog(RelayState& r, asio::steady_timer& timer) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!r.failed) {
    const auto next = std::min(r.deadline[0], r.deadline[1]);
    if (next != Clock::time_point::max() && next <= Clock::now()) {
      r.Fail();
      co_return;
    }
    timer.expires_at(next == Clock::time_point::max() ? Clock::now() + std::chrono::seconds(r.timeoutSeconds) : next);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;  // both directions ended
  }
}

// Relays until both directions have ended. The two directions, and the
// watchdog when a timeout applies, run as parts of this one call, so the
// state they share lives here and nothing outlives the relay.
asio::awaitable<void> RelayBothWays(Server& s, asio::ip::tcp::socket& client, asio::ip::tcp::socket& target) {
  using namespace asio::experimental::awaitable_operators;
  // The relay reads without waiting first; the dial hook may have left the
  // target blocking.
  std::error_code ec;
  if (!client.non_blocking()) client.non_blocking(true, ec);
  if (!target.non_blocking()) target.non_blocking(true, ec);
  RelayState state{client, target, s.TCPTimeout};
  if (s.TCPTimeout > 0) {
    asio::steady_timer watchdog(client.get_executor());
    co_await ((Pump(state, client, target, 0) && Pump(state, target, client, 1)) || Watchdog(state, watchdog));
  } else {
    co_await (Pump(state, client, target, 0) && Pump(state, target, client, 1));
  }
  // The target is closed here; the connection task closes the client.
  target.close(ec);
}

asio::awaitable<Error> ConnectRelay(Server& s, asio::ip::tcp::socket& client, const Request& req) {
  auto [target, err] = co_await Connect(s, req, client);
  if (err) co_return err;
  co_await RelayBothWays(s, client, target);
  co_return Error{};
}

}  // namespace

asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> Connect(Server& s, const Request& r,
                                                                  asio::ip::tcp::socket& w) {
  using R = std::tuple<asio::ip::tcp::socket, Error>;
  auto ex = w.get_executor();
  const std::string addr = r.Address();
  if (DebugOn()) Log("Call:", addr);
  auto [conn, err] = co_await Dial(s, r, addr);
  if (err) {
    auto [n, werr] = co_await WriteTo(NewFailureReply(RepHostUnreachable, r.Atyp), w);
    co_return R{asio::ip::tcp::socket(ex), werr ? werr : err};
  }
  // The reply names the address the target connection has on this host.
  std::error_code ec;
  const auto local = conn.local_endpoint(ec);
  if (ec) {
    conn.close(ec);
    auto [n, werr] = co_await WriteTo(NewFailureReply(RepHostUnreachable, r.Atyp), w);
    co_return R{asio::ip::tcp::socket(ex), werr ? werr : Error(ec)};
  }
  auto [n, werr] = co_await WriteTo(NewReply(RepSuccess, local.address(), local.port()), w);
  if (werr) {
    conn.close(ec);
    co_return R{asio::ip::tcp::socket(ex), werr};
  }
  co_return R{std::move(conn), Error{}};
}

asio::awaitable<Error> DefaultHandle::TCPHandle(Server& s, asio::ip::tcp::socket& conn, const Request& r) {
  switch (r.Cmd) {
    case CmdConnect:
      co_return co_await ConnectRelay(s, conn, r);
    case CmdUDP:
      co_return co_await UDPAssociate(s, conn, r);
    default:
      co_return ErrUnsupportCmd;
  }
}

}  // namespace socks5
