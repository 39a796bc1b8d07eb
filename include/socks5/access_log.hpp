// What one session did, and the access line that tells it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "socks5/errors.hpp"
#include "socks5/metrics.hpp"
#include "socks5/user_policy.hpp"

namespace socks5 {

// The facts of one control connection, filled in as it goes: the session
// sets the client, the user, the request and the result; the handler sets
// what it dialled and the bytes it relayed. One record per session, so that
// whatever reports on sessions (the access log) counts the same facts.
struct SessionRecord {
  // The client's address: the one every check and log line of the session
  // uses.
  asio::ip::tcp::endpoint Client;
  std::chrono::steady_clock::time_point Start = std::chrono::steady_clock::now();
  // The name the client authenticated as, or tried to when its password
  // was refused; empty without authentication.
  std::string User;
  // The user's account once logged in (null without one): the user's
  // rules and the counts the user's sessions share.
  std::shared_ptr<const UserAccount> Account;
  // The request's command, 0 until a request was read; and its address as
  // the client asked, kept only when the server writes an access log (the
  // text costs more than the rest of a short session's bookkeeping).
  std::uint8_t Command = 0;
  std::string Target;
  // The address and port a CONNECT reached, or the relay address a UDP
  // ASSOCIATE reply named; none when there is none.
  std::optional<asio::ip::tcp::endpoint> Dialled;
  // Payload bytes relayed from the client and to it (for an association,
  // the datagrams' payloads while the session held it).
  std::uint64_t BytesFromClient = 0;
  std::uint64_t BytesToClient = 0;
  // None when the session ended cleanly.
  Error Result;
  // The counters of the session's I/O thread, which the relay adds its
  // bytes to as they pass; null when nothing is counted.
  MetricsShard* Counts = nullptr;
  // Why its CONNECT's target could not be reached, when it could not.
  std::optional<DialFailure> DialFailed;
  // The relay waited longer than the idle timeout for data, and was closed.
  bool IdleTimedOut = false;
  // A drain closed the connection before the session ended by itself.
  bool CutByDrain = false;
};

// How the recorded session ended; the access line's result and the
// metrics' outcome.
SessionOutcome OutcomeOf(const SessionRecord& r);

// The record as one access line (without the log line's time stamp):
//   access client=192.0.2.7:50000 user="alice" command=connect
//   target="example.org:443" dialled=203.0.113.9:443 result=ok
//   from-client=517 to-client=4120 duration=1.532s
// Text that came from the client (user, target) and a failure's text are
// quoted; a field with nothing to tell is "-". The result is
// SessionOutcomeName(OutcomeOf(r)): ok only when both sides ended on their
// own; a session that failed adds error="the failure's text".
std::string AccessLine(const SessionRecord& r, std::chrono::steady_clock::time_point end);

// A failed session told without an access log, in one line:
//   session client=192.0.2.7:50000 user="bob" result=auth_failed: Invalid
//   Username or Password for Auth
// (the failure's text last and as it is, the line's escapes aside).
std::string FailureLine(const SessionRecord& r);

}  // namespace socks5
