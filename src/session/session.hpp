// One client connection, from its accept to its last log line: the PROXY
// header of a trusted balancer, method negotiation and login, the request,
// the user's policy, the hand-over to the handler, and the report.
//
// The handshake and request part is written over any stream that reads and
// writes as a socket does, so that a test can drive a session in memory;
// the library instantiates it for TCP sockets only (session.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "accounts/known_logins.hpp"
#include "socks5/access_log.hpp"
#include "socks5/errors.hpp"
#include "socks5/log.hpp"
#include "socks5/login_guard.hpp"
#include "socks5/messages.hpp"
#include "socks5/metrics.hpp"
#include "socks5/users.hpp"

namespace socks5 {

class Server;
class HandshakeWatch;
class PasswordCheckPool;
class SessionRegistry;

// What the sessions of one server share, made with the server: its
// settings, the login brake and the password check pool (made at their
// first use), the live sessions, and the limit on failure lines.
class SessionHost {
 public:
  // `live` and `open`: the server's live sessions and its count of open
  // connections, which a session leaves as it ends; null when the host
  // serves no admitted connections (a test's, or Negotiate's alone).
  SessionHost(Server& server, SessionRegistry* live = nullptr, std::atomic<std::size_t>* open = nullptr);
  ~SessionHost();
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  Server& Owner() const { return server_; }
  SessionRegistry* Live() const { return live_; }
  std::atomic<std::size_t>* OpenConnections() const { return open_; }

  // The brake, the check pool and who logged in from where before.
  LoginGuard& Logins();
  PasswordCheckPool& PasswordChecks();
  KnownLogins& Known() { return known_; }
  // Ends the check pool: checks still queued are answered as not checked.
  void StopPasswordChecks();
  // Answers the checks still queued as not checked, now: a drain refuses
  // their sessions' requests anyway.
  void SkipQueuedPasswordChecks();
  // Logs that logins are blocked for a while; `blocked` names what the
  // block covers, an address or a network.
  void LogBrake(const std::string& blocked, std::chrono::seconds block);

  // The users clients must authenticate as; null when none must.
  std::shared_ptr<const Users> CurrentUsers() const;
  // The client allow list's refusal of `client`, or none.
  Error RefusedClient(const asio::ip::tcp::endpoint& client) const;

  // Tells how a session ended, once: its access line, or without an access
  // log its failure line (a refusal by the access policy at Info, anything
  // else always; limited by outcome below Debug).
  void Report(const SessionRecord& record);

 private:
  Server& server_;
  SessionRegistry* live_;
  std::atomic<std::size_t>* open_;
  std::once_flag loginsMade_;
  std::unique_ptr<LoginGuard> logins_;
  std::once_flag passwordChecksMade_;
  std::unique_ptr<PasswordCheckPool> passwordChecks_;
  KnownLogins known_;
  // A line per address a block starts for; a spray from many addresses is
  // counted into fewer lines.
  RateLimitedLog brakeLog_;
  // Sessions' failure lines, limited by outcome; whether counts are owed.
  // A few a second are written as they come (a client's tries at once),
  // the rest counted.
  RateLimitedLog failureLines_{std::chrono::seconds(1), &std::chrono::steady_clock::now, LogPriority::Info, 5};
  std::atomic<bool> failureLinesOwed_{false};
};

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

// A session over `Stream`. Lives in the frame of the coroutine that serves
// the connection (Session::Serve for a TCP connection), so that what it
// holds costs no allocation of its own.
template <class Stream>
class BasicSession {
 public:
  // `client`: the peer's address; `counts`: the counters of the session's
  // I/O thread (null: nothing counted).
  BasicSession(SessionHost& host, Stream& conn, const asio::ip::tcp::endpoint& client, MetricsShard* counts);
  BasicSession(const BasicSession&) = delete;
  BasicSession& operator=(const BasicSession&) = delete;

  SessionRecord& Record() { return record_; }
  const SessionRecord& Record() const { return record_; }

  // The part within the handshake deadline (`watch`, none when null): the
  // PROXY header when a trusted balancer sends one, negotiation and
  // request, and the refusal of a UDP ASSOCIATE while draining. A failure
  // of kind errc::health_check_ended is a balancer's health check that
  // ended after its header: nothing to report.
  asio::awaitable<std::tuple<Request, Error>> ReadRequest(HandshakeWatch* watch);
  // Method negotiation: the record's client is the one the guessing brake
  // counts, and it gets the user's name and account.
  asio::awaitable<Error> Negotiate();
  // The user's policy for the request (session cap, UDP allowed), told to
  // the client with reply 2 when it refuses; counts the session among the
  // user's open ones while the session lives.
  asio::awaitable<Error> CheckUser(const Request& req);
  // How the session ended: its counts and the user's figures; and its
  // report, unless it was a health check.
  void Finish(Error result);
  // Leaves the user's open sessions (Finish does too).
  void ReleaseUser() { held_.reset(); }

 private:
  enum class LoginCheck { Passed, Failed, NotChecked };
  asio::awaitable<LoginCheck> CheckLogin(std::shared_ptr<const Users> users, std::string name,
                                         std::string password);
  asio::awaitable<std::tuple<Request, Error>> Handshake();
  asio::awaitable<std::tuple<bool, Error>> ReadProxyHeader();
  asio::awaitable<Error> RefuseWhileDraining(const Request& req);

  SessionHost& host_;
  Stream& conn_;
  SessionRecord record_;
  std::optional<UserSession> held_;
};

// The request stage on its own: reads a request and refuses a command the
// server does not support (reply 7).
template <class Stream>
asio::awaitable<std::tuple<Request, Error>> ReadSupportedRequest(const Server& server, Stream& conn);

namespace session {

// Serves one admitted connection of I/O thread `thread` to its end: the
// connection's task. The server has counted it among its open connections;
// it leaves that count as it ends.
asio::awaitable<void> Serve(SessionHost& host, std::size_t thread, HandshakeWatch& watch, MetricsShard& counts,
                            asio::ip::tcp::socket conn, asio::ip::tcp::endpoint peer);

}  // namespace session

extern template class BasicSession<asio::ip::tcp::socket>;
extern template asio::awaitable<std::tuple<Request, Error>> ReadSupportedRequest(const Server&,
                                                                                 asio::ip::tcp::socket&);

}  // namespace socks5
