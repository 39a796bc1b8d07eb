// One control connection: method negotiation, the request, and the hand-over
// to the handler, with the handshake held to its deadline.
#include "session.hpp"

#include <algorithm>

#include "socks5/completion.hpp"
#include "socks5/address.hpp"
#include "socks5/log.hpp"
#include "socks5/platform.hpp"
#include "socks5/proxy_protocol.hpp"
#include "socks5/server.hpp"

namespace socks5 {

// ---------------------------------------------------------------------------
// HandshakeWatch

HandshakeWatch::Entry::Entry(HandshakeWatch& watch, asio::ip::tcp::socket& conn) : watch_(&watch), conn_(conn) {
  if (watch.timeout_.count() <= 0) return;
  deadline_ = std::chrono::steady_clock::now() + watch.timeout_;
  prev_ = watch.tail_;
  if (watch.tail_) {
    watch.tail_->next_ = this;
  } else {
    watch.head_ = this;
  }
  watch.tail_ = this;
  linked_ = true;
  watch.Arm();
}

HandshakeWatch::Entry::~Entry() { Unlink(); }

void HandshakeWatch::Entry::Unlink() {
  if (!linked_) return;
  (prev_ ? prev_->next_ : watch_->head_) = next_;
  (next_ ? next_->prev_ : watch_->tail_) = prev_;
  prev_ = next_ = nullptr;
  linked_ = false;
}

HandshakeWatch::HandshakeWatch(asio::io_context& ctx, std::chrono::milliseconds timeout)
    : timeout_(timeout), timer_(std::in_place, ctx) {}

void HandshakeWatch::Arm() {
  // The timer is left to run out rather than moved for every handshake: a
  // wake-up finds the next deadline at the head of the list.
  if (armed_ || !timer_ || !head_) return;
  armed_ = true;
  timer_->expires_at(head_->deadline_);
  timer_->async_wait([this](std::error_code ec) {
    armed_ = false;
    if (!ec) Sweep();
  });
}

void HandshakeWatch::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  while (head_ && head_->deadline_ <= now) {
    Entry* e = head_;
    e->Unlink();
    e->expired_ = true;
    std::error_code ignored;
    e->peer_ = e->conn_.remote_endpoint(ignored);
    // Shutting down, not just cancelling, also ends a read whose bytes
    // arrived but were not yet taken.
    e->conn_.shutdown(asio::socket_base::shutdown_both, ignored);
    e->conn_.cancel(ignored);
  }
  Arm();
}

// ---------------------------------------------------------------------------
// The session

namespace {

// Equal-time comparison: the time taken does not depend on where the texts
// differ.
bool ConstantTimeEqual(const ByteSeq& given, const std::string& want) {
  unsigned diff = given.size() == want.size() ? 0u : 1u;
  const std::size_t n = std::max(given.size(), want.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = i < given.size() ? given[i] : 0u;
    const unsigned b = i < want.size() ? static_cast<unsigned char>(want[i]) : 0u;
    diff |= a ^ b;
  }
  return diff == 0;
}

Error HandshakeTimedOut(const asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit) {
  return Error::Text(fmt::format("handshake with {} not completed within {} ms",
                                 peer.port() ? EndpointText(peer) : std::string("a client"), limit.count()));
}

// Counts a control connection for as long as its task runs.
class ConnectionCount {
 public:
  explicit ConnectionCount(std::atomic<std::size_t>& n) : n_(n) {}
  ~ConnectionCount() { n_.fetch_sub(1, std::memory_order_relaxed); }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  std::atomic<std::size_t>& n_;
};

}  // namespace

asio::awaitable<void> Server::ConnectionTask(asio::ip::tcp::socket conn, HandshakeWatch& watch) {
  ConnectionCount counted(openConnections_);  // counted up when it was admitted
  platform::SetAcceptedTCPOptions(conn);
  std::error_code ignored;
  // Non-blocking from the start: the relay reads without waiting first.
  conn.non_blocking(true, ignored);
  // The client's address for everything that follows: the peer's, or the
  // source a trusted balancer's PROXY header names.
  std::error_code peerError;
  asio::ip::tcp::endpoint client = conn.remote_endpoint(peerError);
  if (peerError && !ProxyProtocolFrom.Empty()) {
    // Reset before it was served (a balancer's health check does that), so
    // whether it came from a trusted balancer cannot be told: nothing to
    // serve, nothing to log.
    conn.close(ignored);
    co_return;
  }
  Request req;
  {
    HandshakeWatch::Entry deadline(watch, conn);
    bool serve = true;
    Error err;
    if (ProxyProtocolFrom.Contains(client.address())) std::tie(serve, err) = co_await ReadProxyHeader(conn, client);
    if (serve && !err) std::tie(req, err) = co_await Handshake(conn);
    if (deadline.Expired()) err = HandshakeTimedOut(deadline.Peer(), HandshakeTimeout);
    if (err) Log(err);
    if (err || !serve) {
      conn.close(ignored);
      co_return;
    }
  }
  if (Error herr = co_await Handle->TCPHandle(*this, conn, req, client)) Log(herr);
  conn.close(ignored);
}

asio::awaitable<std::tuple<bool, Error>> Server::ReadProxyHeader(asio::ip::tcp::socket& conn,
                                                                 asio::ip::tcp::endpoint& client) {
  using R = std::tuple<bool, Error>;
  auto [header, err] = co_await NewProxyHeaderFrom(conn);
  if (err) {
    co_return R{false, Error::Text(fmt::format("connection from {} closed: {}", EndpointText(client), err.message()))};
  }
  if (!header.Local) {
    client = header.Source;
    co_return R{true, Error{}};
  }
  // A LOCAL header is the balancer's own connection, served from its own
  // address. Its plain health check (connect, header, close) would
  // otherwise log a failed greeting every few seconds: a connection that
  // ends before its first SOCKS byte is closed without a word.
  auto [wec] = co_await conn.async_wait(asio::socket_base::wait_read, kNoThrow);
  std::error_code aec;
  if (wec || conn.available(aec) == 0) co_return R{false, Error{}};
  co_return R{true, Error{}};
}

asio::awaitable<std::tuple<Request, Error>> Server::Handshake(asio::ip::tcp::socket& conn) {
  if (Error err = co_await Negotiate(conn)) co_return std::tuple<Request, Error>{Request{}, err};
  co_return co_await GetRequest(conn);
}

asio::awaitable<Error> Server::Negotiate(asio::ip::tcp::socket& conn) {
  auto [greeting, err] = co_await NewNegotiationRequestFrom(conn);
  if (err) co_return err;
  bool offered = false;
  for (auto m : greeting.Methods) offered |= (m == Method);
  if (!offered) {
    auto [n, werr] = co_await WriteTo(NewNegotiationReply(MethodUnsupportAll), conn);
    if (werr) co_return werr;
    co_return ErrNoAcceptableMethod;
  }
  {
    auto [n, werr] = co_await WriteTo(NewNegotiationReply(Method), conn);
    if (werr) co_return werr;
  }
  if (Method != MethodUsernamePassword) co_return Error{};
  auto [up, uerr] = co_await NewUserPassNegotiationRequestFrom(conn);
  if (uerr) co_return uerr;
  // Both texts are always compared, so timing does not tell which differed.
  const bool userOk = ConstantTimeEqual(up.Uname, UserName);
  const bool passOk = ConstantTimeEqual(up.Passwd, Password);
  if (!(userOk && passOk)) {
    auto [n, werr] = co_await WriteTo(NewUserPassNegotiationReply(UserPassStatusFailure), conn);
    if (werr) co_return werr;
    co_return ErrUserPassAuth;
  }
  auto [n, werr] = co_await WriteTo(NewUserPassNegotiationReply(UserPassStatusSuccess), conn);
  if (werr) co_return werr;
  co_return Error{};
}

asio::awaitable<std::tuple<Request, Error>> Server::GetRequest(asio::ip::tcp::socket& conn) {
  using R = std::tuple<Request, Error>;
  auto [req, err] = co_await NewRequestFrom(conn);
  if (err) co_return detail::Fail<R>(err);
  for (auto c : SupportedCommands) {
    if (c == req.Cmd) co_return R{std::move(req), Error{}};
  }
  auto [n, werr] = co_await WriteTo(NewFailureReply(RepCommandNotSupported, req.Atyp), conn);
  if (werr) co_return detail::Fail<R>(werr);
  co_return detail::Fail<R>(ErrUnsupportCmd);
}

}  // namespace socks5
