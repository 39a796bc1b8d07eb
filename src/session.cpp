// One control connection: method negotiation, the request, and the hand-over
// to the handler, with the handshake held to its deadline.
#include "session.hpp"

#include <algorithm>
#include <optional>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "drain.hpp"
#include "completion.hpp"
#include "password_check_pool.hpp"
#include "socks5/address.hpp"
#include "socks5/log.hpp"
#include "platform/platform.hpp"
#include "socks5/proxy_protocol.hpp"
#include "socks5/server.hpp"

namespace socks5 {

// ---------------------------------------------------------------------------
// HandshakeWatch

HandshakeWatch::Entry::Entry(HandshakeWatch& watch, asio::ip::tcp::socket& conn) : watch_(&watch), conn_(conn) {
  if (watch.timeout_.count() <= 0) return;
  start_ = std::chrono::steady_clock::now();
  if (watch.deferral_.count() > 0) {
    // Nothing to read yet: the system handed it over only once its time was
    // up, which has counted against the deadline.
    std::error_code ec;
    if (conn.available(ec) == 0 && !ec) start_ -= watch.deferral_;
  }
  deadline_ = start_ + watch.timeout_;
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
    e->waited_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->start_);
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

// The kind of failure a balancer's health check that closed right after its
// LOCAL header is: nothing to log, no session to report.
class QuietEndCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "session"; }
  std::string message(int) const override { return "ended without a session"; }
};
const QuietEndCategory kQuietEnd;
const std::error_code kHealthCheckEnded{1, kQuietEnd};

Error HealthCheckEnded() { return Error::Text(kHealthCheckEnded, "health check ended after its PROXY header"); }

Error HandshakeTimedOut(const asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit) {
  return Error::Text(fmt::format("handshake with {} not completed within {} ms",
                                 peer.port() ? EndpointText(peer) : std::string("a client"), limit.count()));
}

// Counts a session among its user's open ones for as long as it lives.
class UserSession {
 public:
  explicit UserSession(UserLoad& load) : load_(load), before_(load.Open.fetch_add(1, std::memory_order_relaxed)) {}
  ~UserSession() { load_.Open.fetch_sub(1, std::memory_order_relaxed); }
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;
  // The user's sessions that were open before this one.
  std::size_t OpenBefore() const { return before_; }

 private:
  UserLoad& load_;
  std::size_t before_;
};

asio::awaitable<Error> RefuseForUser(asio::ip::tcp::socket& conn, const Request& req, const SessionRecord& record,
                                     std::size_t openBefore);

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

asio::awaitable<void> Server::ConnectionTask(asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer,
                                            HandshakeWatch& watch) {
  // Listed for a drain that may close it; first, so that it leaves the list
  // once the count below has dropped.
  SessionRegistry::Entry listed(*this, conn);
  std::optional<ConnectionCount> counted(std::in_place, openConnections_);  // counted up when it was admitted
  std::error_code ignored;
  SessionRecord record;
  // The client's address for everything that follows: the peer's, or the
  // source a trusted balancer's PROXY header names (set when it is read).
  std::error_code peerError;
  record.Client = peer;
  // Behind a balancer, ask whether the connection is still there.
  if (!ProxyProtocolFrom.Empty()) conn.remote_endpoint(peerError);
  record.Counts = &CountsOn(conn);
  if (peerError) {
    // Reset before it was served (a balancer's health check does that), so
    // whether it came from a trusted balancer cannot be told: nothing to
    // serve, nothing to log.
    conn.close(ignored);
    counted.reset();
    record.Counts->ConnectionClosed(SessionOutcome::ProtocolError);
    co_return;
  }
  // Before any byte is read: a refused client learns nothing of the server.
  // Behind a balancer the check waits for the header's address.
  if (!ProxyProtocolFrom.Contains(record.Client.address())) {
    if (Error refused = RefusedClient(record.Client)) {
      conn.close(ignored);
      counted.reset();
      record.Result = refused;
      record.Counts->ConnectionClosed(SessionOutcome::Denied);
      ReportSession(record);
      co_return;
    }
  }
  record.Result = co_await ServeConnection(conn, watch, record);
  record.CutByDrain = listed.Cut();
  conn.close(ignored);
  // The place is free before the session is reported, so whoever reads the
  // report finds it free.
  counted.reset();
  record.Counts->ConnectionClosed(OutcomeOf(record));
  if (record.DialFailed) record.Counts->DialFailed(*record.DialFailed);
  if (record.Account) {
    // The user's figures take a session's bytes once, as it ends.
    UserLoad& load = *record.Account->Load;
    load.Sessions.fetch_add(1, std::memory_order_relaxed);
    load.BytesFromClient.fetch_add(record.BytesFromClient, std::memory_order_relaxed);
    load.BytesToClient.fetch_add(record.BytesToClient, std::memory_order_relaxed);
  }
  if (record.Result.code() == kHealthCheckEnded) co_return;
  ReportSession(record);
}

void Server::ReportSession(const SessionRecord& record) {
  // Counts held back from earlier failure lines are told once their
  // interval has passed, by the next session to end.
  if (failureLinesOwed_.load(std::memory_order_relaxed)) {
    failureLinesOwed_.store(failureLines_.Flush(), std::memory_order_relaxed);
  }
  if (AccessLog) {
    LogLine(AccessLine(record, std::chrono::steady_clock::now()), LogPriority::Info);
    return;
  }
  // Without an access log only a failure is told, in one line that names
  // the client and the outcome. A flood of them (wrong passwords, clients
  // that connect and leave) is limited by outcome.
  if (!record.Result) return;
  const SessionOutcome how = OutcomeOf(record);
  if (how == SessionOutcome::Denied && Verbosity < LogLevel::Info) return;
  const std::string line = FailureLine(record);
  if (Verbosity >= LogLevel::Debug) {
    LogLine(line);
  } else if (failureLines_.LogKind(SessionOutcomeName(how), line)) {
    failureLinesOwed_.store(true, std::memory_order_relaxed);
  }
}

asio::awaitable<Error> Server::ServeConnection(asio::ip::tcp::socket& conn, HandshakeWatch& watch,
                                               SessionRecord& record) {
  auto [req, err] = co_await ReadRequest(conn, watch, record);
  if (err) co_return err;
  std::optional<UserSession> held;
  if (record.Account && (req.Cmd == CmdConnect || req.Cmd == CmdUDP)) {
    held.emplace(*record.Account->Load);
    if (Error refused = co_await RefuseForUser(conn, req, record, held->OpenBefore())) co_return refused;
  }
  co_return co_await Handle->TCPHandle(*this, conn, req, record);
}

asio::awaitable<std::tuple<Request, Error>> Server::ReadRequest(asio::ip::tcp::socket& conn, HandshakeWatch& watch,
                                                                SessionRecord& record) {
  using R = std::tuple<Request, Error>;
  platform::SetAcceptedTCPOptions(conn);
  std::error_code ignored;
  // Non-blocking from the start: the relay reads without waiting first.
  conn.non_blocking(true, ignored);
  // A trusted balancer's connection names its client in a PROXY header.
  const bool proxied = ProxyProtocolFrom.Contains(record.Client.address());
  Request req;
  {
    HandshakeWatch::Entry deadline(watch, conn);
    if (proxied) {
      // The header first, then the check the client allow list makes on
      // the address it names.
      auto [serve, perr] = co_await ReadProxyHeader(conn, record.Client);
      if (perr || !serve) {
        if (deadline.Expired()) {
          record.HandshakeTimedOut = true;
          co_return R{Request{}, HandshakeTimedOut(deadline.Peer(), deadline.Waited())};
        }
        co_return R{Request{}, perr ? perr : HealthCheckEnded()};
      }
      if (Error refused = RefusedClient(record.Client)) co_return R{Request{}, refused};
    }
    auto [r, err] = co_await Handshake(conn, record);
    if (deadline.Expired()) {
      err = HandshakeTimedOut(deadline.Peer(), deadline.Waited());
      record.HandshakeTimedOut = true;
    }
    if (err) co_return R{Request{}, err};
    req = std::move(r);
  }
  record.Command = req.Cmd;
  if (Error derr = co_await RefuseWhileDraining(conn, req)) co_return R{Request{}, derr};
  if (AccessLog) record.Target = req.Address();
  co_return R{std::move(req), Error{}};
}

namespace {

// The user's refusal of a request, told to the client with reply 2; none
// when the user may make it. `openBefore`: the user's sessions open besides
// this one.
asio::awaitable<Error> RefuseForUser(asio::ip::tcp::socket& conn, const Request& req, const SessionRecord& record,
                                     std::size_t openBefore) {
  const UserAccount& account = *record.Account;
  const UserPolicy& policy = *account.Policy;
  Error why;
  if (req.Cmd == CmdUDP && !policy.UDP) {
    why = Error::Text(errc::not_allowed, fmt::format("UDP ASSOCIATE from {} not allowed: user {} may not use UDP",
                                                       EndpointText(record.Client), FormatQuotedText(account.Name)));
  } else if (policy.MaxSessions > 0 && openBefore >= policy.MaxSessions) {
    why = Error::Text(errc::over_user_limit,
                      fmt::format("request from {} refused: user {} has {} sessions open, the most allowed",
                                  EndpointText(record.Client), FormatQuotedText(account.Name), policy.MaxSessions));
  }
  if (!why) co_return Error{};
  auto [n, werr] = co_await WriteTo(NewFailureReply(RepNotAllowed, req.Atyp), conn);
  co_return werr ? werr : why;
}

}  // namespace

Error Server::RefusedClient(const asio::ip::tcp::endpoint& client) const {
  const auto rules = ClientRules.load();
  if (!rules || rules->Allowed(client.address())) return {};
  return Error::Text(errc::not_allowed, fmt::format("connection from {} closed: client not allowed",
                                                      EndpointText(client)));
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

asio::awaitable<std::tuple<Request, Error>> Server::Handshake(asio::ip::tcp::socket& conn, SessionRecord& record) {
  if (Error err = co_await Negotiate(conn, record)) co_return std::tuple<Request, Error>{Request{}, err};
  co_return co_await GetRequest(conn);
}

std::shared_ptr<const Users> Server::CurrentUsers() const {
  if (auto table = UserTable.load(); table && !table->Empty()) return table;
  if (Method != MethodUsernamePassword) return nullptr;
  // The classic single user. A name or password the table refuses (empty,
  // too long) leaves it empty: nobody gets in, rather than everybody.
  auto classic = std::make_shared<Users>();
  classic->Add(UserName, Password);
  return classic;
}

asio::awaitable<Error> Server::Negotiate(asio::ip::tcp::socket& conn) {
  std::string user;
  co_return co_await Negotiate(conn, user);
}

asio::awaitable<Error> Server::Negotiate(asio::ip::tcp::socket& conn, std::string& user) {
  SessionRecord record;
  std::error_code ignored;
  record.Client = conn.remote_endpoint(ignored);
  Error err = co_await Negotiate(conn, record);
  user = std::move(record.User);
  co_return err;
}

LoginGuard& Server::Logins() {
  std::call_once(loginsMade_, [this] { logins_ = std::make_unique<LoginGuard>(LoginBrake); });
  return *logins_;
}

PasswordCheckPool& Server::PasswordChecks() {
  std::call_once(passwordChecksMade_, [this] {
    std::size_t threads = PasswordCheckThreads;
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
    passwordChecks_ = std::make_unique<PasswordCheckPool>(threads, MaxQueuedPasswordChecks);
  });
  return *passwordChecks_;
}

asio::awaitable<Server::LoginCheck> Server::CheckLogin(std::shared_ptr<const Users> users, std::string name,
                                                       std::string password, MetricsShard* counts) {
  switch (users->QuickCheck(name, password)) {
    case QuickVerdict::Accepted:
      co_return LoginCheck::Passed;
    case QuickVerdict::Refused:
      co_return LoginCheck::Failed;
    case QuickVerdict::NeedsHash:
      break;
  }
  // The hash is checked on the pool; the session waits for the answer,
  // which comes back on its own thread.
  PasswordCheckPool& pool = PasswordChecks();
  const LoginCheck result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(LoginCheck)>(
      [&](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        // Counted as work of the session's context until the answer is
        // posted, so that the context does not run out of work meanwhile.
        auto home = asio::prefer(asio::get_associated_executor(*waiting), asio::execution::outstanding_work.tracked);
        auto answer = [waiting, home](LoginCheck r) {
          asio::post(home, [waiting, r]() mutable { std::move(*waiting)(r); });
        };
        const bool queued = pool.Submit([answer, users, name = std::move(name),
                                         password = std::move(password)](bool stopping) {
          if (stopping) return answer(LoginCheck::NotChecked);
          answer(users->Check(name, password) ? LoginCheck::Passed : LoginCheck::Failed);
        });
        if (!queued) answer(LoginCheck::NotChecked);
      },
      asio::use_awaitable);
  if (result == LoginCheck::NotChecked && counts) counts->LoginRefused(LoginRefusal::Busy);
  co_return result;
}

asio::awaitable<Error> Server::Negotiate(asio::ip::tcp::socket& conn, SessionRecord& record) {
  // Read once: a table swapped meanwhile applies from the next session on.
  const std::shared_ptr<const Users> users = CurrentUsers();
  // Without users, Method is asked as it is set (an embedder's own method
  // included).
  const std::uint8_t method = users ? MethodUsernamePassword : Method;
  auto [greeting, err] = co_await NewNegotiationRequestFrom(conn);
  if (err) co_return err;
  bool offered = false;
  for (auto m : greeting.Methods) offered |= (m == method);
  if (!offered) {
    auto [n, werr] = co_await WriteTo(NewNegotiationReply(MethodUnsupportAll), conn);
    if (werr) co_return werr;
    co_return ErrNoAcceptableMethod;
  }
  {
    auto [n, werr] = co_await WriteTo(NewNegotiationReply(method), conn);
    if (werr) co_return werr;
  }
  if (!users) co_return Error{};
  auto [up, uerr] = co_await NewUserPassNegotiationRequestFrom(conn);
  if (uerr) co_return uerr;
  // The name is told even when refused: whoever reads the log sees which
  // account is being guessed.
  record.User.assign(up.Uname.begin(), up.Uname.end());
  auto refuse = [&](Error why) -> asio::awaitable<Error> {
    auto [n, werr] = co_await WriteTo(NewUserPassNegotiationReply(UserPassStatusFailure), conn);
    if (werr) co_return werr;
    co_return why;
  };
  // A blocked address is answered as a wrong password would be, without
  // spending a check on it.
  LoginGuard& guard = Logins();
  const asio::ip::address client = record.Client.address();
  // The try counts from here on, so that tries sent at once are not all
  // checked before the first of them fails.
  if (!guard.Begin(client)) {
    if (record.Counts) record.Counts->LoginRefused(LoginRefusal::Blocked);
    co_return co_await refuse(Error::Text(
        errc::not_allowed,
        fmt::format("login from {} refused without a check: too many failed logins", EndpointText(record.Client))));
  }
  const LoginCheck check =
      co_await CheckLogin(users, std::string(up.Uname.begin(), up.Uname.end()),
                          std::string(up.Passwd.begin(), up.Passwd.end()), record.Counts);
  if (check != LoginCheck::Failed) guard.Passed(client);
  if (check == LoginCheck::NotChecked) {
    co_return co_await refuse(
        Error::Text(errc::user_pass_auth, "login refused without a check: too many password checks waiting"));
  }
  if (check == LoginCheck::Failed) {
    std::string blocked;
    if (const auto block = guard.Failed(client, &blocked); block.count() > 0) {
      brakeLog_.LogKind("login brake",
                        fmt::format("logins from {} refused for {} s after {} failed logins within {} s", blocked,
                                    block.count(),
                                    LoginBrake.FailLimit, LoginBrake.Window.count()));
    }
    co_return co_await refuse(ErrUserPassAuth);
  }
  // The user's rules and shared counts, looked up once for the session.
  record.Account = users->AccountOf(record.User);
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
