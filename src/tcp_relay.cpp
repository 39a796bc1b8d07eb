// CONNECT: dial the target, reply, and relay bytes both ways.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "socks5/completion.hpp"
#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/log.hpp"
#include "socks5/server.hpp"
#include "udp_relay.hpp"

namespace socks5 {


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

asio::awaitable<void> DialAttempt(std::shared_ptr<DialRace> race, std::size_t i, std::string laddr,
                                  std::string raddr) {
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

// The local address to dial `target` from: the outbound IP of its family
// with any port, or empty for the system's choice.
std::string OutboundFor(const Server& s, const asio::ip::address& target) {
  if (target.is_v4() && s.OutboundIPv4) return AddressText(*s.OutboundIPv4, 0);
  if (target.is_v6() && s.OutboundIPv6) return AddressText(*s.OutboundIPv6, 0);
  return {};
}

Error DialTimedOut(const std::string& addr, std::chrono::milliseconds limit) {
  return Error::Text(fmt::format("dial tcp {}: no connection within {} ms", addr, limit.count()));
}

// Connects to one of `ips` at `port`: the first attempt starts at once, each
// further one when the previous failed or HappyEyeballsDelay passed without
// a connection; the first connection wins and the attempts still pending are
// cancelled. Fails with the last attempt's failure, or at `deadline`.
// `addrIsTheIP`: `addr` is already the text of the one address in `ips`.
asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> Race(Server& s, const std::string& addr,
                                                               const std::vector<asio::ip::address>& ips,
                                                               std::uint16_t port, Clock::time_point deadline,
                                                               bool addrIsTheIP) {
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
                     DialAttempt(race, next, OutboundFor(s, ips[next]),
                                 addrIsTheIP ? addr : AddressText(ips[next], port)),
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
  if (race->winner) co_return R{std::move(*race->winner), Error{}};
  co_return R{asio::ip::tcp::socket(ex), timedOut ? DialTimedOut(addr, s.ConnectTimeout) : race->lastError};
}

// Dials the request's destination: an IP address at once, a name once it is
// looked up, all within ConnectTimeout. On a failure `why` says what kind it
// was; lookups are counted in `counts` when given.
asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> Dial(Server& s, const Request& r,
                                                               const std::string& addr,
                                                               const asio::ip::tcp::endpoint& client,
                                                               MetricsShard* counts,
                                                               DialFailure& why) {
  using R = std::tuple<asio::ip::tcp::socket, Error>;
  why = DialFailure::Unreachable;
  const auto deadline = s.ConnectTimeout.count() > 0 ? Clock::now() + s.ConnectTimeout : Clock::time_point::max();
  std::vector<asio::ip::address> ips;
  std::uint16_t port = 0;
  if (r.Atyp == ATYPIPv4 || r.Atyp == ATYPIPv6) {
    if (r.DstAddr.size() != (r.Atyp == ATYPIPv4 ? 4u : 16u) || r.DstPort.size() != 2)
      co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor), ErrBadRequest};
    ips.push_back(RequestIP(r));
    port = static_cast<std::uint16_t>(r.DstPort[0] << 8 | r.DstPort[1]);
  } else {
    // A name with control characters in it is refused before any lookup: a
    // NUL would cut it short, and what a check saw would not be what is
    // dialled.
    const std::string_view name = r.DstAddr.size() > 1
                                      ? std::string_view(reinterpret_cast<const char*>(r.DstAddr.data()) + 1,
                                                         r.DstAddr.size() - 1)
                                      : std::string_view();
    why = DialFailure::LookupFailed;
    if (Error bad = CheckHostName(name))
      co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor), bad};
    auto [na, err] = co_await ResolveOffThread("tcp", addr, s.LookupTimeout, client.address());
    if (counts) counts->Lookup(static_cast<bool>(err));
    if (err) co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor), err};
    why = DialFailure::TimedOut;
    if (Clock::now() >= deadline)
      co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor), DialTimedOut(addr, s.ConnectTimeout)};
    // No host means this host, as the dial hook takes it.
    ips = na.IPs.empty() ? std::vector<asio::ip::address>{asio::ip::address_v4::loopback()} : Interleave(na.IPs);
    port = na.Port;
  }
  // Only addresses the policy allows are dialled: a name that resolves to
  // some denied addresses is dialled at the others.
  if (const auto rules = s.TargetRules.load(); rules && !rules->Empty()) {
    const auto denied = std::stable_partition(ips.begin(), ips.end(),
                                       [&](const asio::ip::address& ip) { return rules->Allowed(ip, port); });
    if (denied == ips.begin()) {
      why = DialFailure::NotAllowed;
      co_return R{asio::ip::tcp::socket(co_await asio::this_coro::executor),
                  Error::Text(ErrNotAllowed.code(),
                              fmt::format("CONNECT from {} to {} ({}) not allowed: target denied", EndpointText(client), addr,
                                          AddressText(*denied, port)))};
    }
    ips.erase(denied, ips.end());
  }
  // An IPv4 request's text is the text its one address is dialled by.
  auto [conn, err] = co_await Race(s, addr, ips, port, deadline, r.Atyp == ATYPIPv4);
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

// Copies bytes both ways between the client and the target until both
// directions have ended, all on the I/O thread of the connection.
//
// Each direction is a small loop driven by completion callbacks, with at
// most one operation in flight (a wait for bytes, the write of what the
// target would not take at once, or a yield); the watchdog, when a timeout
// applies, is one more. Run() owns all of them: it returns only once every
// one has come back, so the relay lives in Run()'s frame and nothing refers
// to it afterwards. An idle relay is this object and its two pending waits.
class Relay {
 public:
  // `counts`, when given, are the counters of this I/O thread.
  Relay(asio::ip::tcp::socket& client, asio::ip::tcp::socket& target, std::int64_t timeoutSeconds,
        MetricsShard* counts)
      : dirs_{{client, target, socks5::Direction::ClientToTarget}, {target, client, socks5::Direction::TargetToClient}},
        done_(client.get_executor()),
        timeoutSeconds_(timeoutSeconds),
        counts_(counts) {}
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Bytes the target took from the client, and the client from the target.
  std::uint64_t BytesFromClient() const { return dirs_[0].bytes; }
  std::uint64_t BytesToClient() const { return dirs_[1].bytes; }

  asio::awaitable<void> Run() {
    done_.expires_at(Clock::time_point::max());
    if (timeoutSeconds_ > 0) {
      watchdog_.emplace(done_.get_executor());
      Watch();
    }
    // Each direction starts with a wait, which reports at once what is
    // already there (bytes sent right behind the request, a banner), and
    // costs no read when nothing is.
    Wait(dirs_[0]);
    Wait(dirs_[1]);
    // Woken by Finish(); it may already have run.
    while (!finished_) co_await done_.async_wait(kNoThrow);
  }

 private:
  struct Direction {
    Direction(asio::ip::tcp::socket& f, asio::ip::tcp::socket& t, socks5::Direction w) : from(f), to(t), way(w) {}
    asio::ip::tcp::socket& from;
    asio::ip::tcp::socket& to;
    socks5::Direction way;
    bool ended = false;
    // Deadline for the next bytes while a timeout applies; max() at the end.
    Clock::time_point deadline = Clock::time_point::max();
    std::unique_ptr<std::uint8_t[]> rest;  // bytes `to` has yet to take
    std::uint64_t bytes = 0;               // bytes `to` took
  };

  // Reads and writes until `from` is empty, then waits for it. Reads are
  // tried before waiting: readiness is reported on edges, so a direction
  // waits only once a read has found the socket empty, or has taken less
  // than it asked for (which empties a stream socket). After a run of reads
  // that never had to wait, it yields so the other relays on this thread get
  // their turn.
  void Pump(Direction& d) {
    constexpr int kReadsBeforeYield = 16;
    for (int reads = 0;; ++reads) {
      if (failed_) return End(d);
      Arm(d);
      std::uint8_t* buf = ThreadScratch();
      std::error_code ec;
      const std::size_t n = d.from.read_some(asio::buffer(buf, kRelayChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return Wait(d);
      if (ec == asio::error::eof) {
        // The peer sees the end too; the other direction goes on.
        std::error_code ignored;
        d.to.shutdown(asio::socket_base::shutdown_send, ignored);
        return End(d);
      }
      if (ec) return Fail(d);
      // Write what the socket takes now; keep only the rest for later.
      std::size_t sent = d.to.write_some(asio::buffer(buf, n), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        sent = 0;
        ec.clear();
      }
      if (ec) return Fail(d);
      Count(d, sent);
      if (sent < n) return WriteRest(d, buf + sent, n - sent);
      if (n < kRelayChunk) return Wait(d);
      if (reads + 1 == kReadsBeforeYield) {
        return asio::post(d.from.get_executor(), [this, &d] { Pump(d); });
      }
    }
  }

  void Wait(Direction& d) {
    Arm(d);
    d.from.async_wait(asio::socket_base::wait_read, [this, &d](std::error_code ec) {
      if (ec) return Fail(d);
      Pump(d);
    });
  }

  // Bytes `d.to` took: the session's record and the thread's counters,
  // both plain adds on this thread.
  void Count(Direction& d, std::size_t n) {
    d.bytes += n;
    if (counts_) counts_->RelayBytes(d.way, n);
  }

  void WriteRest(Direction& d, const std::uint8_t* data, std::size_t n) {
    d.rest.reset(new std::uint8_t[n]);
    std::memcpy(d.rest.get(), data, n);
    asio::async_write(d.to, asio::buffer(d.rest.get(), n), [this, &d](std::error_code ec, std::size_t written) {
      d.rest.reset();
      Count(d, written);
      if (ec) return Fail(d);
      Pump(d);
    });
  }

  // A failure in either direction ends both: closing the sockets makes the
  // other direction's pending operation come back at once.
  void Fail(Direction& d) {
    CloseBoth();
    End(d);
  }

  void CloseBoth() {
    if (failed_) return;
    failed_ = true;
    std::error_code ignored;
    dirs_[0].from.close(ignored);
    dirs_[0].to.close(ignored);
  }

  void End(Direction& d) {
    d.ended = true;
    d.deadline = Clock::time_point::max();
    if (dirs_[0].ended && dirs_[1].ended && watchdog_) watchdog_->cancel();
    MaybeFinish();
  }

  void MaybeFinish() {
    if (!dirs_[0].ended || !dirs_[1].ended || watching_) return;
    finished_ = true;
    done_.cancel();
  }

  // Re-arming moves a deadline only, so the hot path never touches a timer.
  void Arm(Direction& d) {
    if (timeoutSeconds_ > 0) d.deadline = Clock::now() + std::chrono::seconds(timeoutSeconds_);
  }

  // Ends the relay when a direction waits longer than the timeout for bytes.
  void Watch() {
    const auto next = std::min(dirs_[0].deadline, dirs_[1].deadline);
    watching_ = true;
    watchdog_->expires_at(next == Clock::time_point::max() ? Clock::now() + std::chrono::seconds(timeoutSeconds_)
                                                          : next);
    watchdog_->async_wait([this](std::error_code ec) {
      watching_ = false;
      if (!ec && !(dirs_[0].ended && dirs_[1].ended)) {
        const auto next = std::min(dirs_[0].deadline, dirs_[1].deadline);
        if (next != Clock::time_point::max() && next <= Clock::now()) {
          CloseBoth();
        } else {
          return Watch();
        }
      }
      MaybeFinish();
    });
  }

  Direction dirs_[2];  // client to target, target to client
  asio::steady_timer done_;
  std::optional<asio::steady_timer> watchdog_;
  std::int64_t timeoutSeconds_;
  bool failed_ = false;
  bool watching_ = false;
  bool finished_ = false;
  MetricsShard* counts_;
};

asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> ConnectFrom(Server& s, const Request& r,
                                                                      asio::ip::tcp::socket& w,
                                                                      const asio::ip::tcp::endpoint& client,
                                                                      SessionRecord* record);

asio::awaitable<Error> ConnectRelay(Server& s, asio::ip::tcp::socket& client, const Request& req,
                                    SessionRecord& record) {
  auto [target, err] = co_await ConnectFrom(s, req, client, record.Client, &record);
  if (err) co_return err;
  {
    std::error_code ec;
    const auto reached = target.remote_endpoint(ec);
    if (!ec) record.Dialled = reached;
  }
  // The relay reads without waiting first; the dial hook may have left the
  // target blocking.
  std::error_code ec;
  if (!client.non_blocking()) client.non_blocking(true, ec);
  if (!target.non_blocking()) target.non_blocking(true, ec);
  {
    Relay relay(client, target, s.TCPTimeout, record.Counts);
    co_await relay.Run();
    record.BytesFromClient = relay.BytesFromClient();
    record.BytesToClient = relay.BytesToClient();
  }
  // The target is closed here; the connection task closes the client.
  target.close(ec);
  co_return Error{};
}

// `record`, when given, learns why a dial failed.
asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> ConnectFrom(Server& s, const Request& r,
                                                                      asio::ip::tcp::socket& w,
                                                                      const asio::ip::tcp::endpoint& client,
                                                                      SessionRecord* record) {
  using R = std::tuple<asio::ip::tcp::socket, Error>;
  auto ex = w.get_executor();
  const std::string addr = r.Address();
  if (DebugOn()) Log("Call:", addr);
  DialFailure why = DialFailure::Unreachable;
  auto [conn, err] = co_await Dial(s, r, addr, client, record ? record->Counts : nullptr, why);
  if (err) {
    if (record) record->DialFailed = why;
    const std::uint8_t rep = err.code() == ErrNotAllowed.code() ? RepNotAllowed : RepHostUnreachable;
    auto [n, werr] = co_await WriteTo(NewFailureReply(rep, r.Atyp), w);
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

}  // namespace

asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> Connect(Server& s, const Request& r,
                                                                  asio::ip::tcp::socket& w) {
  std::error_code ignored;
  co_return co_await ConnectFrom(s, r, w, w.remote_endpoint(ignored), nullptr);
}

asio::awaitable<Error> DefaultHandle::TCPHandle(Server& s, asio::ip::tcp::socket& conn, const Request& r) {
  SessionRecord record;
  std::error_code ignored;
  record.Client = conn.remote_endpoint(ignored);
  co_return co_await TCPHandle(s, conn, r, record);
}

asio::awaitable<Error> DefaultHandle::TCPHandle(Server& s, asio::ip::tcp::socket& conn, const Request& r,
                                                SessionRecord& record) {
  switch (r.Cmd) {
    case CmdConnect:
      co_return co_await ConnectRelay(s, conn, r, record);
    case CmdUDP:
      co_return co_await UDPAssociate(s, conn, r, record);
    default:
      co_return ErrUnsupportCmd;
  }
}

}  // namespace socks5
