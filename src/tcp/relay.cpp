// CONNECT: dial the target, reply, and relay bytes both ways.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <memory>
#include <optional>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "platform/completion.hpp"
#include "platform/platform.hpp"
#include "tcp/pipes.hpp"
#include "socks5/address.hpp"
#include "socks5/log.hpp"
#include "socks5/server.hpp"
#include "accounts/rate_limit.hpp"
#include "target/tcp_dialer.hpp"
#include "udp/relay.hpp"

namespace socks5 {

namespace {

using Clock = std::chrono::steady_clock;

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

// Whether relays may move bytes inside the kernel rather than copy them:
// where the platform can, unless SOCKS5_RELAY_COPY is set (tests and
// benchmarks use it to reach the copying path where splicing is possible).
bool SplicingAllowed() {
  static const bool allowed = [] {
    const char* copy = std::getenv("SOCKS5_RELAY_COPY");
    return platform::CanSpliceStreams() && !(copy && *copy && std::string_view(copy) != "0");
  }();
  return allowed;
}

// The one place a relay chooses: bulk bytes go through a pipe where
// splicing is allowed; a relay that must see its bytes copies them, and a
// rate-limited one paces the bytes it reads, which only the copying path does.
bool RelaySplices(const UserAccount* account) { return SplicingAllowed() && !(account && account->FromClient); }

// One relay direction's share of its user's rate: before each read it
// reserves a slice of the bucket and, when the slice is not yet due, waits
// for it on a timer of its own. What the last read left of its slice goes
// back to the bucket at the next grant.
class Pacer {
 public:
  Pacer(RateLimiter& bucket, const asio::any_io_executor& ex) : bucket_(bucket), timer_(ex) {}

  // Bytes the direction may read now; `moved` is what it has passed on so
  // far. 0 when it must wait: `resume` runs once it may (or once Cancel was
  // called).
  template <class Resume>
  std::size_t Grant(std::uint64_t moved, Resume resume) {
    if (waited_) {  // the slice reserved before the wait is due now
      waited_ = false;
      return bucket_.Slice();
    }
    if (reserved_) bucket_.Refund(bucket_.Slice() - std::min<std::uint64_t>(moved - mark_, bucket_.Slice()));
    mark_ = moved;
    reserved_ = true;
    const auto now = RateLimiter::Clock::now();
    const auto wait = bucket_.Reserve(bucket_.Slice(), now);
    if (wait <= RateLimiter::Clock::duration::zero()) return bucket_.Slice();
    waited_ = true;
    timer_.expires_at(now + wait);
    timer_.async_wait([resume = std::move(resume)](std::error_code) { resume(); });
    return 0;
  }
  void Cancel() { timer_.cancel(); }

 private:
  RateLimiter& bucket_;
  asio::steady_timer timer_;
  std::uint64_t mark_ = 0;  // bytes passed on when the last slice was reserved
  bool reserved_ = false;
  bool waited_ = false;
};

// Copies bytes both ways between the client and the target until both
// Moves bytes both ways between the client and the target until both
// directions have ended, all on the I/O thread of the connection.
//
// Each direction is a small loop driven by completion callbacks, with at
// most one operation in flight (a wait for bytes, the write of what the
// target would not take at once, or a yield); the watchdog, when a timeout
// applies, is one more. Two timeouts may apply, both kept by the one
// watchdog: a direction's wait for its next bytes (Server::TCPTimeout),
// and the whole relay's silence, no byte moved either way (Server::
// IdleTimeout). Run() owns all of them: it returns only once every
// one has come back, so the relay lives in Run()'s frame and nothing refers
// to it afterwards. An idle relay is this object and its two pending waits.
//
// A direction's bytes are first copied, through the thread's buffer: a
// short message costs a read and a write. Once a read fills the buffer (a
// bulk transfer), and while bursts stay that large, the direction splices
// through a pipe instead; it gives the pipe back whenever it has emptied
// the socket, so the bytes go out in the order they came in whichever way
// each burst moved.
class Relay {
 public:
  // `timeoutSeconds` bounds each direction's wait for bytes and `idle` the
  // time with no byte moved either way (0: none); `counts`, when given, are
  // the counters of this I/O thread; `pipes`, when given, the server's pipes
  // bulk bursts splice through; `account`, when its user has a rate, paces
  // both directions.
  Relay(asio::ip::tcp::socket& client, asio::ip::tcp::socket& target, std::int64_t timeoutSeconds,
        std::chrono::milliseconds idle, MetricsShard* counts, relay_pipes::Pool* pipes,
        const UserAccount* account = nullptr)
      : dirs_{{client, target, socks5::Direction::ClientToTarget}, {target, client, socks5::Direction::TargetToClient}},
        done_(client.get_executor()),
        timeoutSeconds_(timeoutSeconds),
        pipes_(pipes),
        counts_(counts) {
    if (timeoutSeconds_ > 0 || idle.count() > 0) {
      watchdog_ = std::make_unique<Watchdog>(client.get_executor(), std::max(idle, std::chrono::milliseconds{0}));
    }
    if (account && account->FromClient) {
      dirs_[0].pace = std::make_unique<Pacer>(*account->FromClient, client.get_executor());
      dirs_[1].pace = std::make_unique<Pacer>(*account->ToClient, client.get_executor());
    }
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Bytes the target took from the client, and the client from the target.
  std::uint64_t BytesFromClient() const { return dirs_[0].bytes; }
  std::uint64_t BytesToClient() const { return dirs_[1].bytes; }
  // Whether the idle timeout closed it.
  bool TimedOut() const { return timedOut_; }

  asio::awaitable<void> Run() {
    done_.expires_at(Clock::time_point::max());
    if (watchdog_) {
      if (Idling()) watchdog_->quietUntil = Clock::now() + watchdog_->idle;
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
  static constexpr int kStepsBeforeYield = 16;

  struct Direction {
    Direction(asio::ip::tcp::socket& f, asio::ip::tcp::socket& t, socks5::Direction w) : from(f), to(t), way(w) {}
    asio::ip::tcp::socket& from;
    asio::ip::tcp::socket& to;
    socks5::Direction way;
    bool ended = false;
    // The last burst filled the buffer: the next one starts spliced.
    bool bulk = false;
    // Waiting for its rate's grant: the relay is not idle meanwhile.
    bool resting = false;
    // Deadline for the next bytes while a timeout applies; max() at the end.
    Clock::time_point deadline = Clock::time_point::max();
    std::unique_ptr<std::uint8_t[]> rest;  // bytes `to` has yet to take
    std::optional<platform::StreamPipe> pipe;  // held while splicing
    std::size_t inPipe = 0;                    // bytes the pipe holds
    std::uint64_t bytes = 0;                   // bytes `to` took
    std::unique_ptr<Pacer> pace;               // null without a rate
  };

  // Reads and writes until `from` is empty, then waits for it. Reads are
  // tried before waiting: readiness is reported on edges, so a direction
  // waits only once a read has found the socket empty, or has taken less
  // than it asked for (which empties a stream socket). After a run of reads
  // that never had to wait, it yields so the other relays on this thread get
  // their turn.
  void Pump(Direction& d) {
    if (d.bulk && StartSplicing(d)) return Splice(d);
    for (int reads = 0;; ++reads) {
      if (failed_) return End(d);
      Arm(d);
      // A rate-limited direction reads only what its user's bucket grants,
      // and waits for the grant first. Pacing works on the bytes read here:
      // a rate-limited relay must keep to this copying path.
      std::size_t want = kRelayChunk;
      if (d.pace) {
        want = d.pace->Grant(d.bytes, [this, &d] {
          d.resting = false;
          if (Idling()) Moved();
          Pump(d);
        });
        if (want == 0) {
          // Waiting for the rate is no idle time: the deadline is set
          // again once the grant comes, and the relay's silence counts
          // from then.
          d.deadline = Clock::time_point::max();
          d.resting = true;
          return;
        }
      }
      std::uint8_t* buf = ThreadScratch();
      std::error_code ec;
      const std::size_t n = d.from.read_some(asio::buffer(buf, want), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return Wait(d);
      if (ec == asio::error::eof) return EndOfStream(d);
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
      if (n < want) return Wait(d);
      // More is waiting: a bulk transfer, which moves on through a pipe.
      if (StartSplicing(d)) return Splice(d);
      if (reads + 1 == kStepsBeforeYield) {
        return asio::post(d.from.get_executor(), [this, &d] { Pump(d); });
      }
    }
  }

  bool StartSplicing(Direction& d) {
    if (!pipes_) return false;
    d.pipe = pipes_->Take();
    d.bulk = d.pipe.has_value();
    return d.bulk;
  }

  void GiveBackPipe(Direction& d) {
    if (!d.pipe) return;
    pipes_->Give(*d.pipe, d.inPipe == 0);
    d.pipe.reset();
    d.inPipe = 0;
  }

  // Moves bytes from `from` into the pipe and on to `to`, one pipe's worth
  // at a time, until `from` is empty. Bytes stay in the pipe while `to`
  // takes none, and nothing more is read meanwhile: what the relay holds
  // for a direction is bounded by the pipe's room.
  void Splice(Direction& d) {
    std::uint64_t burst = 0;
    for (int steps = 0;; ++steps) {
      if (failed_) return End(d);
      Arm(d);
      std::error_code ec;
      if (d.inPipe == 0) {
        const std::size_t n = platform::SpliceFromSocket(d.from, *d.pipe, relay_pipes::kCapacity, ec);
        if (ec == asio::error::would_block) {
          // A burst this short goes back to copying.
          if (burst < kRelayChunk) d.bulk = false;
          GiveBackPipe(d);
          return Wait(d);
        }
        if (ec) return Fail(d);
        if (n == 0) return EndOfStream(d);
        d.inPipe = n;
        burst += n;
      }
      const std::size_t sent = platform::SpliceToSocket(*d.pipe, d.to, d.inPipe, ec);
      if (ec == asio::error::would_block) return WaitWritable(d);
      if (ec) return Fail(d);
      d.inPipe -= sent;
      Count(d, sent);
      if (steps + 1 == kStepsBeforeYield) {
        return asio::post(d.from.get_executor(), [this, &d] { Splice(d); });
      }
    }
  }

  void WaitWritable(Direction& d) {
    d.to.async_wait(asio::socket_base::wait_write, [this, &d](std::error_code ec) {
      if (ec) return Fail(d);
      Splice(d);
    });
  }

  void Wait(Direction& d) {
    Arm(d);
    d.from.async_wait(asio::socket_base::wait_read, [this, &d](std::error_code ec) {
      if (ec) return Fail(d);
      Pump(d);
    });
  }

  // The peer sees the end too; the other direction goes on.
  void EndOfStream(Direction& d) {
    std::error_code ignored;
    d.to.shutdown(asio::socket_base::shutdown_send, ignored);
    End(d);
  }

  // Bytes `d.to` took: the session's record and the thread's counters,
  // both plain adds on this thread.
  void Count(Direction& d, std::size_t n) {
    d.bytes += n;
    if (counts_) counts_->RelayBytes(d.way, n);
    if (n > 0 && Idling()) Moved();
  }

  bool Idling() const { return watchdog_ && watchdog_->idle.count() > 0; }
  // A byte moved: the relay's silence starts again. Only a time is noted;
  // the watchdog looks at it when it wakes.
  void Moved() { watchdog_->quietUntil = Clock::now() + watchdog_->idle; }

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
    // A direction waiting for its rate's grant comes back at once too.
    for (auto& d : dirs_) {
      if (d.pace) d.pace->Cancel();
    }
    std::error_code ignored;
    dirs_[0].from.close(ignored);
    dirs_[0].to.close(ignored);
  }

  void End(Direction& d) {
    GiveBackPipe(d);
    d.ended = true;
    d.deadline = Clock::time_point::max();
    if (dirs_[0].ended && dirs_[1].ended && watchdog_) watchdog_->timer.cancel();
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

  // When the relay's silence ends, or max() while it cannot: a direction
  // waits for its rate's grant.
  Clock::time_point QuietUntil() const {
    if (!Idling() || dirs_[0].resting || dirs_[1].resting) return Clock::time_point::max();
    return watchdog_->quietUntil;
  }

  // Ends the relay when a direction waits longer than its timeout for
  // bytes, or when no byte has moved either way for the idle timeout.
  void Watch() {
    const auto next = std::min({dirs_[0].deadline, dirs_[1].deadline, QuietUntil()});
    watching_ = true;
    const Clock::duration period =
        Idling() ? Clock::duration(watchdog_->idle) : Clock::duration(std::chrono::seconds(timeoutSeconds_));
    watchdog_->timer.expires_at(next == Clock::time_point::max() ? Clock::now() + period : next);
    watchdog_->timer.async_wait([this](std::error_code ec) {
      watching_ = false;
      if (!ec && !(dirs_[0].ended && dirs_[1].ended)) {
        const auto next = std::min({dirs_[0].deadline, dirs_[1].deadline, QuietUntil()});
        if (next != Clock::time_point::max() && next <= Clock::now()) {
          timedOut_ = !failed_;
          CloseBoth();
        } else {
          return Watch();
        }
      }
      MaybeFinish();
    });
  }

  struct Watchdog {
    Watchdog(const asio::any_io_executor& ex, std::chrono::milliseconds i) : timer(ex), idle(i) {}
    asio::steady_timer timer;
    std::chrono::milliseconds idle;  // 0: only the directions' own timeout
    Clock::time_point quietUntil = Clock::time_point::max();  // the relay is idle from then on
  };

  Direction dirs_[2];  // client to target, target to client
  asio::steady_timer done_;
  // Made only with a timeout: most relays have none, and a timer is about
  // a hundred bytes an idle relay would carry.
  std::unique_ptr<Watchdog> watchdog_;
  std::int64_t timeoutSeconds_;
  relay_pipes::Pool* pipes_;  // bulk bursts move through its pipes; null: they are copied
  bool failed_ = false;
  bool timedOut_ = false;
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
  // The relay reads without waiting first; the dial hook may have left the
  // target blocking.
  std::error_code ec;
  if (!client.non_blocking()) client.non_blocking(true, ec);
  if (!target.non_blocking()) target.non_blocking(true, ec);
  {
    const UserAccount* account = record.Account.get();
    Relay relay(client, target, s.TCPTimeout, s.IdleTimeout, record.Counts,
                RelaySplices(account) ? &RelayPipesOf(s) : nullptr, account);
    co_await relay.Run();
    record.BytesFromClient = relay.BytesFromClient();
    record.BytesToClient = relay.BytesToClient();
    record.IdleTimedOut = relay.TimedOut();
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
  if (DebugOn()) Trace("Call:", addr);
  const UserPolicy* user = record && record->Account ? record->Account->Policy.get() : nullptr;
  DialOutcome dialled =
      co_await TargetDialer(s, client, user, record ? record->Counts : nullptr).Dial(r, addr);
  if (dialled.Err) {
    if (record) record->DialFailed = dialled.Failure();
    const std::uint8_t rep = dialled.Err.Is(errc::not_allowed) ? RepNotAllowed : RepHostUnreachable;
    auto [n, werr] = co_await WriteTo(NewFailureReply(rep, r.Atyp), w);
    co_return R{asio::ip::tcp::socket(ex), werr ? werr : dialled.Err};
  }
  asio::ip::tcp::socket& conn = dialled.Socket;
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
  if (record) record->Dialled = dialled.Reached;
  co_return R{std::move(conn), Error{}};
}

asio::awaitable<Error> Refuse(Error why) { co_return why; }

}  // namespace

asio::awaitable<Error> DefaultHandle::TCPHandle(Server& s, asio::ip::tcp::socket& conn, const Request& r) {
  SessionRecord record;
  std::error_code ignored;
  record.Client = conn.remote_endpoint(ignored);
  co_return co_await TCPHandle(s, conn, r, record);
}

// Not a coroutine itself: the session awaits the command's own frame, so a
// relay keeps no frame of the dispatch for its whole life.
asio::awaitable<Error> DefaultHandle::TCPHandle(Server& s, asio::ip::tcp::socket& conn, const Request& r,
                                                SessionRecord& record) {
  switch (r.Cmd) {
    case CmdConnect:
      return ConnectRelay(s, conn, r, record);
    case CmdUDP:
      return UDPAssociate(s, conn, r, record);
    default:
      return Refuse(ErrUnsupportCmd);
  }
}

}  // namespace socks5
