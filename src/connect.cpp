// CONNECT: dial the target, reply, and relay bytes both ways.
#include <array>
#include <cstring>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/log.hpp"
#include "socks5/server.hpp"

namespace socks5 {

asio::awaitable<Error> UDPAssociate(Server& s, asio::ip::tcp::socket& conn, const Request& r);

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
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

enum class PumpEnd { Eof, Failed };

struct Relay {
  Relay(asio::ip::tcp::socket& c, asio::ip::tcp::socket t, std::int64_t timeout)
      : client(c), target(std::move(t)), done(client.get_executor()), watchdog(client.get_executor()),
        timeoutSeconds(timeout) {}

  asio::ip::tcp::socket& client;
  asio::ip::tcp::socket target;
  asio::steady_timer done;  // cancelled when the target-to-client direction ends
  asio::steady_timer watchdog;
  bool otherFinished = false;
  bool failed = false;
  std::int64_t timeoutSeconds;
  // Each direction's deadline for its next bytes; max() while none applies.
  std::chrono::steady_clock::time_point deadline[2] = {std::chrono::steady_clock::time_point::max(),
                                                       std::chrono::steady_clock::time_point::max()};

  void Fail() {
    if (failed) return;
    failed = true;
    std::error_code ec;
    client.close(ec);
    target.close(ec);
    watchdog.cancel();
  }

  void Arm(int dir) {
    if (timeoutSeconds > 0)
      deadline[dir] = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  }
  void Disarm(int dir) { deadline[dir] = std::chrono::steady_clock::time_point::max(); }
};

// Ends the relay when a direction waits longer than the timeout for bytes.
// Re-arming only moves a deadline, so the hot path never touches the timer.
asio::awaitable<void> Watchdog(std::shared_ptr<Relay> r) {
  while (!r->failed) {
    const auto next = std::min(r->deadline[0], r->deadline[1]);
    if (next != std::chrono::steady_clock::time_point::max() && next <= std::chrono::steady_clock::now()) {
      r->Fail();
      break;
    }
    r->watchdog.expires_at(next == std::chrono::steady_clock::time_point::max()
                               ? std::chrono::steady_clock::now() + std::chrono::seconds(r->timeoutSeconds)
                               : next);
    co_await r->watchdog.async_wait(kTuple);
  }
}

// Copies from -> to until end of stream or failure. At end of stream the
// sending side of `to` is shut down so the peer sees the end too.
//
// Reads are tried before waiting: readiness is reported on edges, so a
// relay waits only after a read has found the socket empty. After a run of
// reads that never had to wait, the relay yields so the other relays on
// this thread get their turn.
asio::awaitable<PumpEnd> Pump(Relay& r, asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, int dir) {
  constexpr int kReadsBeforeYield = 16;
  int reads = 0;
  for (;;) {
    r.Arm(dir);
    std::uint8_t* buf = ThreadScratch();
    std::error_code ec;
    const std::size_t n = from.read_some(asio::buffer(buf, kRelayChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      reads = 0;
      auto [wec] = co_await from.async_wait(asio::socket_base::wait_read, kTuple);
      if (wec || r.failed) co_return PumpEnd::Failed;
      continue;
    }
    if (ec == asio::error::eof) {
      r.Disarm(dir);
      std::error_code ignored;
      to.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return PumpEnd::Eof;
    }
    if (ec || r.failed) co_return PumpEnd::Failed;
    // Write what the socket takes now; keep only the rest for later.
    std::size_t sent = to.write_some(asio::buffer(buf, n), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      sent = 0;
      ec.clear();
    }
    if (ec) co_return PumpEnd::Failed;
    if (sent < n) {
      std::unique_ptr<std::uint8_t[]> rest(new std::uint8_t[n - sent]);
      std::memcpy(rest.get(), buf + sent, n - sent);
      auto [werr, w] = co_await asio::async_write(to, asio::buffer(rest.get(), n - sent), kTuple);
      (void)w;
      if (werr || r.failed) co_return PumpEnd::Failed;
      reads = 0;
    } else if (++reads == kReadsBeforeYield) {
      reads = 0;
      co_await asio::post(from.get_executor(), asio::use_awaitable);
      if (r.failed) co_return PumpEnd::Failed;
    }
  }
}

asio::awaitable<void> TargetToClient(std::shared_ptr<Relay> r) {
  const PumpEnd end = co_await Pump(*r, r->target, r->client, 1);
  if (end == PumpEnd::Failed) r->Fail();
  r->otherFinished = true;
  r->done.cancel();
}

asio::awaitable<Error> ConnectRelay(Server& s, asio::ip::tcp::socket& client, const Request& req) {
  auto [target, err] = co_await Connect(req, client);
  if (err) co_return err;
  // The relay reads without waiting first; the dial hook may have left the
  // target blocking.
  std::error_code ec;
  if (!client.non_blocking()) client.non_blocking(true, ec);
  if (!target.non_blocking()) target.non_blocking(true, ec);
  auto relay = std::make_shared<Relay>(client, std::move(target), s.TCPTimeout);
  relay->done.expires_at(std::chrono::steady_clock::time_point::max());
  if (s.TCPTimeout > 0) asio::co_spawn(client.get_executor(), Watchdog(relay), asio::detached);
  asio::co_spawn(client.get_executor(), TargetToClient(relay), asio::detached);
  const PumpEnd end = co_await Pump(*relay, client, relay->target, 0);
  if (end == PumpEnd::Failed) relay->Fail();
  // Both directions must end before the sockets go: the other direction
  // keeps relaying after a half-close.
  while (!relay->otherFinished) co_await relay->done.async_wait(kTuple);
  relay->Fail();  // closes the target; the connection task closes the client
  co_return Error{};
}

}  // namespace

asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> Connect(const Request& r, asio::ip::tcp::socket& w) {
  using R = std::tuple<asio::ip::tcp::socket, Error>;
  auto ex = w.get_executor();
  const std::string addr = r.Address();
  if (DebugOn()) Log("Call:", addr);
  auto [conn, err] = co_await DialTCP("tcp", "", addr);
  if (err) {
    auto [n, werr] = co_await WriteTo(NewFailureReply(RepHostUnreachable, r.Atyp), w);
    co_return R{asio::ip::tcp::socket(ex), werr ? werr : err};
  }
  std::error_code ec;
  const auto local = conn.local_endpoint(ec);
  auto [atyp, baddr, bport, perr] =
      ec ? std::tuple<std::uint8_t, ByteSeq, ByteSeq, Error>{0, {}, {}, Error(ec)} : ParseAddress(EndpointText(local));
  if (perr) {
    conn.close(ec);
    auto [n, werr] = co_await WriteTo(NewFailureReply(RepHostUnreachable, r.Atyp), w);
    co_return R{asio::ip::tcp::socket(ex), werr ? werr : perr};
  }
  const ByteView bare = atyp == ATYPDomain ? ByteView(baddr).subspan(1) : ByteView(baddr);
  auto [n, werr] = co_await WriteTo(NewReply(RepSuccess, atyp, bare, bport), w);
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
