// The bodies of BasicSession, for the stream types it is instantiated for:
// TCP sockets in the library (session.cpp), others in tests.
#pragma once

#include <type_traits>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/completion.hpp"
#include "accounts/password_check_pool.hpp"
#include "platform/platform.hpp"
#include "session/handshake_watch.hpp"
#include "session/session.hpp"
#include "socks5/address.hpp"
#include "codec/proxy_protocol.hpp"
#include "socks5/server.hpp"

namespace socks5 {

namespace session_detail {

template <class Stream>
inline constexpr bool kIsSocket = std::is_same_v<Stream, asio::ip::tcp::socket>;

inline Error HandshakeTimedOut(const asio::ip::tcp::endpoint& peer, std::chrono::milliseconds limit) {
  return Error::Text(make_error_code(errc::handshake_timeout),
                     fmt::format("handshake with {} not completed within {} ms",
                                 peer.port() ? EndpointText(peer) : std::string("a client"), limit.count()));
}

inline Error HealthCheckEnded() {
  return Error::Text(make_error_code(errc::health_check_ended), "health check ended after its PROXY header");
}

}  // namespace session_detail

template <class Stream>
BasicSession<Stream>::BasicSession(SessionHost& host, Stream& conn, const asio::ip::tcp::endpoint& client,
                                   MetricsShard* counts)
    : host_(host), conn_(conn) {
  record_.Client = client;
  record_.Counts = counts;
}

template <class Stream>
asio::awaitable<std::tuple<Request, Error>> BasicSession<Stream>::ReadRequest(HandshakeWatch* watch) {
  using R = std::tuple<Request, Error>;
  const Server& server = host_.Owner();
  if constexpr (session_detail::kIsSocket<Stream>) {
    platform::SetAcceptedTCPOptions(conn_);
    std::error_code ignored;
    // Non-blocking from the start: the relay reads without waiting first.
    conn_.non_blocking(true, ignored);
  }
  // A trusted balancer's connection names its client in a PROXY header.
  const bool proxied = server.ProxyProtocolFrom.Contains(record_.Client.address());
  Request req;
  {
    // The deadline holds a socket: other streams are not watched.
    std::optional<HandshakeWatch::Entry> deadline;
    if constexpr (session_detail::kIsSocket<Stream>) {
      if (watch) deadline.emplace(*watch, conn_);
      // The session's duration counts from the same arrival as the
      // deadline, so that a handshake timeout's line tells one wait.
      if (deadline) {
        if (const auto arrived = deadline->Arrived()) record_.Start = std::min(record_.Start, *arrived);
      }
    }
    const auto expired = [&] { return deadline && deadline->Expired(); };
    if (proxied) {
      // The header first, then the check the client allow list makes on
      // the address it names.
      auto [serve, perr] = co_await ReadProxyHeader();
      if (perr || !serve) {
        if (expired()) co_return R{Request{}, session_detail::HandshakeTimedOut(deadline->Peer(), deadline->Waited())};
        co_return R{Request{}, perr ? perr : session_detail::HealthCheckEnded()};
      }
      if (Error refused = host_.RefusedClient(record_.Client)) co_return R{Request{}, refused};
    }
    auto [r, err] = co_await Handshake();
    if (expired()) err = session_detail::HandshakeTimedOut(deadline->Peer(), deadline->Waited());
    if (err) co_return R{Request{}, err};
    req = std::move(r);
  }
  record_.Command = req.Cmd;
  if (Error derr = co_await RefuseWhileDraining(req)) co_return R{Request{}, derr};
  if (server.AccessLog) record_.Target = req.Address();
  co_return R{std::move(req), Error{}};
}

template <class Stream>
asio::awaitable<std::tuple<bool, Error>> BasicSession<Stream>::ReadProxyHeader() {
  using R = std::tuple<bool, Error>;
  auto [header, err] = co_await NewProxyHeaderFrom(conn_);
  if (err) {
    co_return R{false, Error::Text(fmt::format("connection from {} closed: {}", EndpointText(record_.Client),
                                               err.message()))};
  }
  if (!header.Local) {
    record_.Client = header.Source;
    co_return R{true, Error{}};
  }
  // A LOCAL header is the balancer's own connection, served from its own
  // address. Its plain health check (connect, header, close) would
  // otherwise log a failed greeting every few seconds: a connection that
  // ends before its first SOCKS byte is closed without a word. (A stream
  // that cannot be asked goes on to the greeting.)
  if constexpr (session_detail::kIsSocket<Stream>) {
    auto [wec] = co_await conn_.async_wait(asio::socket_base::wait_read, kNoThrow);
    std::error_code aec;
    if (wec || conn_.available(aec) == 0) co_return R{false, Error{}};
  }
  co_return R{true, Error{}};
}

template <class Stream>
asio::awaitable<std::tuple<Request, Error>> BasicSession<Stream>::Handshake() {
  if (Error err = co_await Negotiate()) co_return std::tuple<Request, Error>{Request{}, err};
  co_return co_await ReadSupportedRequest(host_.Owner(), conn_);
}

template <class Stream>
asio::awaitable<typename BasicSession<Stream>::LoginCheck> BasicSession<Stream>::CheckLogin(
    std::shared_ptr<const Users> users, std::string name, std::string password) {
  switch (users->QuickCheck(name, password)) {
    case QuickVerdict::Accepted:
      co_return LoginCheck::Passed;
    case QuickVerdict::Refused:
      co_return LoginCheck::Failed;
    case QuickVerdict::NeedsHash:
      break;
  }
  // The hash is checked on the pool; the session waits for the answer,
  // which comes back on its own thread. A user who logged in from this
  // network before waits in the known clients' lane.
  PasswordCheckPool& pool = host_.PasswordChecks();
  const std::string network = LookupClientKey(record_.Client.address(), host_.Owner().ClientNetworks);
  const bool known = host_.Known().Contains(name, network);
  std::string user = name;
  const LoginCheck result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(LoginCheck)>(
      [&](auto handler) {
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        // Counted as work of the session's context until the answer is
        // posted, so that the context does not run out of work meanwhile.
        auto home = asio::prefer(asio::get_associated_executor(*waiting), asio::execution::outstanding_work.tracked);
        auto answer = [waiting, home](LoginCheck r) {
          asio::post(home, [waiting, r]() mutable { std::move(*waiting)(r); });
        };
        const bool queued = pool.Submit(
            [answer, users, name = std::move(name), password = std::move(password)](bool skipped) {
              if (skipped) return answer(LoginCheck::NotChecked);
              answer(users->Check(name, password) ? LoginCheck::Passed : LoginCheck::Failed);
            },
            network, known);
        if (!queued) answer(LoginCheck::NotChecked);
      },
      asio::use_awaitable);
  if (result == LoginCheck::Passed) host_.Known().Add(user, network);
  if (result == LoginCheck::NotChecked && record_.Counts) record_.Counts->LoginRefused(LoginRefusal::Busy);
  co_return result;
}

template <class Stream>
asio::awaitable<Error> BasicSession<Stream>::Negotiate() {
  const Server& server = host_.Owner();
  // Read once: a table swapped meanwhile applies from the next session on.
  const std::shared_ptr<const Users> users = host_.CurrentUsers();
  // Without users, Method is asked as it is set (an embedder's own method
  // included).
  const std::uint8_t method = users ? MethodUsernamePassword : server.Method;
  auto [greeting, err] = co_await NewNegotiationRequestFrom(conn_);
  if (err) co_return err;
  bool offered = false;
  for (auto m : greeting.Methods) offered |= (m == method);
  if (!offered) {
    auto [n, werr] = co_await WriteTo(NewNegotiationReply(MethodUnsupportAll), conn_);
    if (werr) co_return werr;
    co_return ErrNoAcceptableMethod;
  }
  {
    auto [n, werr] = co_await WriteTo(NewNegotiationReply(method), conn_);
    if (werr) co_return werr;
  }
  if (!users) co_return Error{};
  auto [up, uerr] = co_await NewUserPassNegotiationRequestFrom(conn_);
  if (uerr) co_return uerr;
  // The name is told even when refused: whoever reads the log sees which
  // account is being guessed.
  record_.User.assign(up.Uname.begin(), up.Uname.end());
  auto refuse = [&](Error why) -> asio::awaitable<Error> {
    auto [n, werr] = co_await WriteTo(NewUserPassNegotiationReply(UserPassStatusFailure), conn_);
    if (werr) co_return werr;
    co_return why;
  };
  // A blocked address is answered as a wrong password would be, without
  // spending a check on it.
  LoginGuard& guard = host_.Logins();
  const asio::ip::address client = record_.Client.address();
  // The try counts from here on, so that tries sent at once are not all
  // checked before the first of them fails.
  if (!guard.Begin(client)) {
    if (record_.Counts) record_.Counts->LoginRefused(LoginRefusal::Blocked);
    co_return co_await refuse(Error::Text(
        errc::login_blocked,
        fmt::format("login from {} refused without a check: too many failed logins", EndpointText(record_.Client))));
  }
  const LoginCheck check = co_await CheckLogin(users, std::string(up.Uname.begin(), up.Uname.end()),
                                               std::string(up.Passwd.begin(), up.Passwd.end()));
  if (check != LoginCheck::Failed) guard.Passed(client);
  if (check == LoginCheck::NotChecked) {
    co_return co_await refuse(
        Error::Text(errc::login_busy, fmt::format("login from {} refused without a check: too many password checks waiting",
                                                  EndpointText(record_.Client))));
  }
  if (check == LoginCheck::Failed) {
    std::string blocked;
    if (const auto block = guard.Failed(client, &blocked); block.count() > 0) host_.LogBrake(blocked, block);
    co_return co_await refuse(ErrUserPassAuth);
  }
  // The user's rules and shared counts, looked up once for the session.
  record_.Account = users->AccountOf(record_.User);
  auto [n, werr] = co_await WriteTo(NewUserPassNegotiationReply(UserPassStatusSuccess), conn_);
  if (werr) co_return werr;
  co_return Error{};
}

template <class Stream>
asio::awaitable<Error> BasicSession<Stream>::RefuseWhileDraining(const Request& req) {
  if (req.Cmd != CmdUDP || !host_.Owner().Draining()) co_return Error{};
  // Names the connection's own peer (a balancer's, behind one).
  std::string peer = EndpointText(record_.Client);
  if constexpr (session_detail::kIsSocket<Stream>) {
    std::error_code ec;
    const auto ep = conn_.remote_endpoint(ec);
    peer = ec ? std::string("a client") : EndpointText(ep);
  }
  auto [n, werr] = co_await WriteTo(NewFailureReply(RepServerFailure, req.Atyp), conn_);
  if (werr) co_return werr;
  co_return Error::Text(fmt::format("UDP ASSOCIATE from {} refused: the server is stopping", peer));
}

template <class Stream>
asio::awaitable<Error> BasicSession<Stream>::CheckUser(const Request& req) {
  if (!record_.Account || (req.Cmd != CmdConnect && req.Cmd != CmdUDP)) co_return Error{};
  const UserAccount& account = *record_.Account;
  held_.emplace(*account.Load);
  const UserPolicy& policy = *account.Policy;
  Error why;
  if (req.Cmd == CmdUDP && !policy.UDP) {
    why = Error::Text(errc::not_allowed, fmt::format("UDP ASSOCIATE from {} not allowed: user {} may not use UDP",
                                                       EndpointText(record_.Client), FormatQuotedText(account.Name)));
  } else if (policy.MaxSessions > 0 && held_->OpenBefore() >= policy.MaxSessions) {
    why = Error::Text(errc::over_user_limit,
                      fmt::format("request from {} refused: user {} has {} sessions open, the most allowed",
                                  EndpointText(record_.Client), FormatQuotedText(account.Name), policy.MaxSessions));
  }
  if (!why) co_return Error{};
  auto [n, werr] = co_await WriteTo(NewFailureReply(RepNotAllowed, req.Atyp), conn_);
  co_return werr ? werr : why;
}

template <class Stream>
void BasicSession<Stream>::Finish(Error result) {
  record_.Result = std::move(result);
  // The user's place is free before the session is reported.
  held_.reset();
  if (record_.Counts) {
    record_.Counts->ConnectionClosed(OutcomeOf(record_));
    if (record_.DialFailed) record_.Counts->DialFailed(*record_.DialFailed);
  }
  if (record_.Account) {
    // The user's figures take a session's bytes once, as it ends.
    UserLoad& load = *record_.Account->Load;
    load.Sessions.fetch_add(1, std::memory_order_relaxed);
    load.BytesFromClient.fetch_add(record_.BytesFromClient, std::memory_order_relaxed);
    load.BytesToClient.fetch_add(record_.BytesToClient, std::memory_order_relaxed);
  }
  if (record_.Result.Is(errc::health_check_ended)) return;
  host_.Report(record_);
}

template <class Stream>
asio::awaitable<std::tuple<Request, Error>> ReadSupportedRequest(const Server& server, Stream& conn) {
  using R = std::tuple<Request, Error>;
  auto [req, err] = co_await NewRequestFrom(conn);
  if (err) co_return detail::Fail<R>(err);
  for (auto c : server.SupportedCommands) {
    if (c == req.Cmd) co_return R{std::move(req), Error{}};
  }
  auto [n, werr] = co_await WriteTo(NewFailureReply(RepCommandNotSupported, req.Atyp), conn);
  if (werr) co_return detail::Fail<R>(werr);
  co_return detail::Fail<R>(ErrUnsupportCmd);
}

}  // namespace socks5
