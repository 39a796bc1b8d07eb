// A TCP connection's session, from its admission to its report, and what
// the sessions of a server share.
#include "session/session.hpp"

#include <algorithm>
#include <thread>

#include "session/registry.hpp"
#include "session/session_impl.hpp"

namespace socks5 {

template class BasicSession<asio::ip::tcp::socket>;
template asio::awaitable<std::tuple<Request, Error>> ReadSupportedRequest(const Server&, asio::ip::tcp::socket&);

// ---------------------------------------------------------------------------
// SessionHost

SessionHost::SessionHost(Server& server, SessionRegistry* live, std::atomic<std::size_t>* open)
    : server_(server), live_(live), open_(open) {}

SessionHost::~SessionHost() = default;

LoginGuard& SessionHost::Logins() {
  std::call_once(loginsMade_, [this] { logins_ = std::make_unique<LoginGuard>(server_.LoginBrake); });
  return *logins_;
}

PasswordCheckPool& SessionHost::PasswordChecks() {
  std::call_once(passwordChecksMade_, [this] {
    std::size_t threads = server_.PasswordCheckThreads;
    if (threads == 0) threads = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    passwordChecks_ = std::make_unique<PasswordCheckPool>(threads, server_.MaxQueuedPasswordChecks,
                                                          server_.MaxQueuedPasswordChecksPerNetwork);
  });
  return *passwordChecks_;
}

void SessionHost::StopPasswordChecks() { passwordChecks_.reset(); }

void SessionHost::SkipQueuedPasswordChecks() { PasswordChecks().SkipQueued(); }

void SessionHost::LogBrake(const std::string& blocked, std::chrono::seconds block) {
  brakeLog_.LogKind("login brake", fmt::format("logins from {} refused for {} s after {} failed logins within {} s",
                                               blocked, block.count(),
                                               server_.LoginBrake.FailLimit, server_.LoginBrake.Window.count()));
}

std::shared_ptr<const Users> SessionHost::CurrentUsers() const {
  if (auto table = server_.UserTable.load(); table && !table->Empty()) return table;
  if (server_.Method != MethodUsernamePassword) return nullptr;
  // The classic single user. A name or password the table refuses (empty,
  // too long) leaves it empty: nobody gets in, rather than everybody.
  auto classic = std::make_shared<Users>();
  classic->Add(server_.UserName, server_.Password);
  return classic;
}

Error SessionHost::RefusedClient(const asio::ip::tcp::endpoint& client) const {
  const auto rules = server_.ClientRules.load();
  if (!rules || rules->Allowed(client.address())) return {};
  return Error::Text(errc::not_allowed, fmt::format("connection from {} closed: client not allowed",
                                                      EndpointText(client)));
}

void SessionHost::Report(const SessionRecord& record) {
  // Counts held back from earlier failure lines are told once their
  // interval has passed, by the next session to end.
  if (failureLinesOwed_.load(std::memory_order_relaxed)) {
    failureLinesOwed_.store(failureLines_.Flush(), std::memory_order_relaxed);
  }
  if (server_.AccessLog) {
    LogLine(AccessLine(record, std::chrono::steady_clock::now()), LogPriority::Info);
    return;
  }
  // Without an access log only a failure is told, in one line that names
  // the client and the outcome. A flood of them (wrong passwords, clients
  // that connect and leave) is limited by outcome.
  if (!record.Result) return;
  const SessionOutcome how = OutcomeOf(record);
  // Refusals by the access lists and by the login brake (which has told
  // of the block once already) are info lines.
  if ((how == SessionOutcome::Denied || how == SessionOutcome::Blocked) && server_.Verbosity < LogLevel::Info) return;
  const std::string line = FailureLine(record);
  if (server_.Verbosity >= LogLevel::Debug) {
    LogLine(line);
  } else if (failureLines_.LogKind(SessionOutcomeName(how), line)) {
    failureLinesOwed_.store(true, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------------------
// The connection's task

namespace {

// Counts a control connection for as long as its task runs.
class ConnectionCount {
 public:
  explicit ConnectionCount(std::atomic<std::size_t>* n) : n_(n) {}
  ~ConnectionCount() {
    if (n_) n_->fetch_sub(1, std::memory_order_relaxed);
  }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  std::atomic<std::size_t>* n_;
};

}  // namespace

asio::awaitable<void> session::Serve(SessionHost& host, std::size_t thread, HandshakeWatch& watch,
                                     MetricsShard& counts, asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer) {
  Server& server = host.Owner();
  // The client's address for everything that follows: the peer's, or the
  // source a trusted balancer's PROXY header names (set when it is read).
  BasicSession<asio::ip::tcp::socket> session(host, conn, peer, &counts);
  SessionRecord& record = session.Record();
  // Listed for whoever lists or cuts sessions (a drain); first, so that it
  // leaves the list once the count below has dropped.
  std::optional<SessionRegistry::Entry> listed;
  if (host.Live()) listed.emplace(*host.Live(), thread, conn, record);
  std::optional<ConnectionCount> counted(std::in_place, host.OpenConnections());  // counted up when admitted
  std::error_code ignored;
  // Behind a balancer, ask whether the connection is still there.
  std::error_code peerError;
  if (!server.ProxyProtocolFrom.Empty()) conn.remote_endpoint(peerError);
  if (peerError) {
    // Reset before it was served (a balancer's health check does that), so
    // whether it came from a trusted balancer cannot be told: nothing to
    // serve, nothing to log.
    conn.close(ignored);
    counted.reset();
    counts.ConnectionClosed(SessionOutcome::ProtocolError);
    co_return;
  }
  // Before any byte is read: a refused client learns nothing of the server.
  // Behind a balancer the check waits for the header's address.
  if (!server.ProxyProtocolFrom.Contains(record.Client.address())) {
    if (Error refused = host.RefusedClient(record.Client)) {
      conn.close(ignored);
      counted.reset();
      record.Result = refused;
      counts.ConnectionClosed(SessionOutcome::Denied);
      host.Report(record);
      co_return;
    }
  }
  Error result;
  {
    // The request lives while the handler serves it.
    auto [req, err] = co_await session.ReadRequest(&watch);
    if (!err) err = co_await session.CheckUser(req);
    if (!err) err = co_await server.Handle->TCPHandle(server, conn, req, record);
    result = std::move(err);
  }
  // The user's place is free before the connection closes.
  session.ReleaseUser();
  record.CutByDrain = listed && listed->Cut();
  conn.close(ignored);
  // The place is free before the session is reported, so whoever reads the
  // report finds it free.
  counted.reset();
  session.Finish(std::move(result));
}

}  // namespace socks5

namespace socks5 {

// ---------------------------------------------------------------------------
// The stages on their own, for embedders

asio::awaitable<Error> Server::Negotiate(asio::ip::tcp::socket& conn, std::string& user) {
  std::error_code ignored;
  BasicSession<asio::ip::tcp::socket> session(*sessions_, conn, conn.remote_endpoint(ignored), nullptr);
  Error err = co_await session.Negotiate();
  user = std::move(session.Record().User);
  co_return err;
}

asio::awaitable<std::tuple<Request, Error>> Server::GetRequest(asio::ip::tcp::socket& conn) {
  co_return co_await ReadSupportedRequest(*this, conn);
}

}  // namespace socks5
