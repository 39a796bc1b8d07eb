// Failures as values.
#pragma once

#include <string>
#include <system_error>

namespace socks5 {

// The protocol failures of this library; their texts are what gets logged.
enum class errc {
  version = 1,
  bad_request,
  unsupport_cmd,
  user_pass_version,
  user_pass_auth,
  no_acceptable_method,
  // Refused by the server's access policy (a client or a target).
  not_allowed,
  // Refused: the user has as many sessions open as the user may.
  over_user_limit,
  // A login refused unchecked: its address is blocked for failed logins.
  login_blocked,
  // A login refused unchecked: too many password checks were waiting.
  login_busy,
  // Dropped: over its user's rate.
  over_rate,
  // A destination name refused before any lookup (control characters, not
  // a host name).
  name_refused,
  // A destination name that did not look up to an address.
  lookup_failed,
  // No connection to the target within the connect deadline.
  dial_timed_out,
  // The UDP relay's own reasons to drop a datagram (each counted under its
  // drop reason): the queue of a flow still being opened is full; the
  // server's budget of outbound UDP sockets is spent; no port of the
  // outbound UDP port range is free; the sender has no live association;
  // the destination is the relay's own UDP address, where the datagram
  // would come back in to be relayed once more.
  udp_queue_full,
  udp_no_socket,
  udp_no_port,
  udp_not_associated,
  udp_loop,
  // A connection's handshake did not complete within its deadline.
  handshake_timeout,
  // A balancer's health check ended its connection right after its PROXY
  // header: no session to report.
  health_check_ended,
};

const std::error_category& socks5_category() noexcept;
std::error_code make_error_code(errc e) noexcept;

}  // namespace socks5

template <>
struct std::is_error_code_enum<socks5::errc> : std::true_type {};

namespace socks5 {

// A failure value: empty (no failure), a code (ours or the platform's as Asio
// reports it), or a formatted failure that carries its own text.
class Error {
 public:
  Error() = default;
  Error(std::error_code ec) : code_(ec) {}  // NOLINT: implicit on purpose
  Error(errc e) : code_(make_error_code(e)) {}  // NOLINT

  // A failure whose text was formatted at the failing site.
  static Error Text(std::string text);
  // A formatted failure of a named kind: compares by both, and its text is
  // what is logged. For failures that callers tell apart by kind but whose
  // text names the case (which client, which target).
  static Error Text(std::error_code kind, std::string text);

  explicit operator bool() const { return code_ || !text_.empty(); }
  // Whether the failure is of this kind, whatever its text says.
  bool Is(errc kind) const noexcept { return code_ == make_error_code(kind); }
  const std::error_code& code() const { return code_; }
  std::string message() const;

  // Named failures compare by identity: same category and value. Formatted
  // failures compare by text.
  friend bool operator==(const Error& a, const Error& b) {
    return a.code_ == b.code_ && a.text_ == b.text_;
  }

 private:
  std::error_code code_;
  std::string text_;
};

inline const Error ErrVersion{errc::version};
inline const Error ErrBadRequest{errc::bad_request};
inline const Error ErrUnsupportCmd{errc::unsupport_cmd};
inline const Error ErrUserPassVersion{errc::user_pass_version};
inline const Error ErrUserPassAuth{errc::user_pass_auth};
// Returned by Negotiate when the client offers no method the server accepts.
inline const Error ErrNoAcceptableMethod{errc::no_acceptable_method};
// The kind of failure an access policy refusal is: tell one by
// `err.Is(errc::not_allowed)`; its text names the case.
inline const Error ErrNotAllowed{errc::not_allowed};

}  // namespace socks5
