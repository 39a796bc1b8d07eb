/*
 * Turns a finished session's record into one log line. OutcomeOf reduces the record's flags, dial
 * failure and error to a single outcome, and both AccessLine and FailureLine print that outcome,
 * so the two lines agree on how a session ended.
 */
#include "socks5/access_log.hpp"

#include <fmt/format.h>

#include "socks5/address.hpp"
#include "socks5/log.hpp"
#include "socks5/socks5.hpp"

namespace socks5 {
namespace {

std::string_view CommandName(std::uint8_t cmd) {
  switch (cmd) {
    case CmdConnect: return "connect";
    case CmdBind: return "bind";
    case CmdUDP: return "udp-associate";
    default: return "-";
  }
}

// Names and targets come from the client, so they go through quoting; an absent one becomes a bare
// dash, which keeps every field in the line.
std::string QuotedOrDash(const std::string& text) { return text.empty() ? "-" : FormatQuotedText(text); }

}  // namespace

// The first match wins, so the order of the tests is part of the result.
SessionOutcome OutcomeOf(const SessionRecord& r) {
  // What cut the session comes first: a relay that was closed ends without
  // a failure of its own.
  if (r.CutByDrain) return SessionOutcome::DrainCut;
  if (r.IdleTimedOut) return SessionOutcome::IdleTimeout;
  if (r.Result.Is(errc::handshake_timeout)) return SessionOutcome::HandshakeTimeout;
  // From here on Result holds an error. A dial failure recorded in a session that ended without
  // one still counts as Ok.
  if (!r.Result) return SessionOutcome::Ok;
  // The recorded dial cause is more exact than the error code, so it is asked first; causes
  // without an outcome of their own fall to DialFailed.
  if (r.DialFailed) {
    switch (*r.DialFailed) {
      case DialFailure::Refused: return SessionOutcome::DialRefused;
      case DialFailure::LookupFailed: return SessionOutcome::LookupFailed;
      case DialFailure::NotAllowed: return SessionOutcome::Denied;
      default: return SessionOutcome::DialFailed;
    }
  }
  if (r.Result.Is(errc::not_allowed)) return SessionOutcome::Denied;
  if (r.Result.Is(errc::over_user_limit)) return SessionOutcome::OverUserLimit;
  if (r.Result.Is(errc::login_blocked)) return SessionOutcome::Blocked;
  if (r.Result.Is(errc::login_busy)) return SessionOutcome::Busy;
  if (r.Result.Is(errc::user_pass_auth)) return SessionOutcome::AuthFailed;
  if (r.Result.Is(errc::no_acceptable_method)) return SessionOutcome::NoMethod;
  // Before a request was read, the client did not speak the protocol (or
  // left without a word).
  if (r.Command == 0) return SessionOutcome::ProtocolError;
  // A request was read, but the error matches none of the kinds above.
  return SessionOutcome::Failed;
}

std::string AccessLine(const SessionRecord& r, std::chrono::steady_clock::time_point end) {
  // Split below into seconds and a three-digit remainder: 1234 ms prints as 1.234s and 5 ms as
  // 0.005s.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - r.Start).count();
  std::string line = fmt::format(
      "access client={} user={} command={} target={} dialled={} result={}", EndpointText(r.Client),
      QuotedOrDash(r.User), CommandName(r.Command), QuotedOrDash(r.Target), r.Dialled ? EndpointText(*r.Dialled) : std::string("-"),
      SessionOutcomeName(OutcomeOf(r)));
  // Depends on Result alone, not on the outcome, so a session cut by the drain still shows its
  // error if it has one.
  if (r.Result) line += fmt::format(" error={}", FormatQuotedText(r.Result.message()));
  line += fmt::format(" from-client={} to-client={} duration={}.{:03}s", r.BytesFromClient, r.BytesToClient,
                      ms / 1000, ms % 1000);
  return line;
}

std::string FailureLine(const SessionRecord& r) {
  return fmt::format("session client={} user={} result={}: {}", EndpointText(r.Client), QuotedOrDash(r.User),
                     SessionOutcomeName(OutcomeOf(r)), r.Result.message());
}

}  // namespace socks5
