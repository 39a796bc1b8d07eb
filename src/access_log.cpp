/*
 * Builds one access log line of key=value fields from a session's record and its end time. Absent
 * values are written as a dash, so the fields keep their places; only error= comes and goes,
 * present when the result is an error.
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

// The first match wins; an error that fits none is "failed", and its message still reaches the
// line through error=.
std::string_view ResultWord(const Error& err) {
  if (!err) return "ok";
  if (err.Is(errc::not_allowed)) return "denied";
  if (err == ErrUserPassAuth) return "auth-failed";
  if (err == ErrNoAcceptableMethod) return "no-method";
  return "failed";
}

std::string QuotedOrDash(const std::string& text) { return text.empty() ? "-" : FormatQuotedText(text); }

}  // namespace

std::string AccessLine(const SessionRecord& r, std::chrono::steady_clock::time_point end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - r.Start).count();
  std::string line = fmt::format(
      "access client={} user={} command={} target={} dialled={} result={}", EndpointText(r.Client),
      QuotedOrDash(r.User), CommandName(r.Command), QuotedOrDash(r.Target), r.Dialled ? EndpointText(*r.Dialled) : std::string("-"),
      ResultWord(r.Result));
  if (r.Result) line += fmt::format(" error={}", FormatQuotedText(r.Result.message()));
  // Padding keeps the fraction right: 5 ms gives 0.005s, 61234 ms gives 61.234s.
  line += fmt::format(" from-client={} to-client={} duration={}.{:03}s", r.BytesFromClient, r.BytesToClient,
                      ms / 1000, ms % 1000);
  return line;
}

}  // namespace socks5
