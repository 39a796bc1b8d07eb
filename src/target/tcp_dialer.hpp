// CONNECT's dialer: from a request to a connected target.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "socks5/errors.hpp"
#include "socks5/messages.hpp"
#include "socks5/metrics.hpp"

namespace socks5 {

class Server;
struct UserPolicy;

// What one CONNECT's dial came to: the connected socket and the address it
// was dialled at, or the failure. A failure the server decided is of a kind
// of its own (errc::bad_request, name_refused, lookup_failed, not_allowed,
// dial_timed_out); one from the target carries the system's code.
struct DialOutcome {
  asio::ip::tcp::socket Socket;
  asio::ip::tcp::endpoint Reached;  // what the dial hook was asked for
  Error Err;

  // How the failure counts among the dial failures.
  DialFailure Failure() const;
};

// How a dial failure counts, by its kind: a refusal by the target, the
// connect deadline, a name that gave no address (or is no name), the target
// policy's refusal; anything else as unreachable.
DialFailure DialFailureOf(const Error& err);

// Dials CONNECT targets for one client: an IP address at once, a name once
// it is looked up, each address the target policy allows raced as Happy
// Eyeballs does, all within ConnectTimeout. `user`, the requesting user's
// policy when there is one, adds its target rules and outbound address to
// the server's; lookups are counted in `counts` when given.
class TargetDialer {
 public:
  TargetDialer(Server& s, const asio::ip::tcp::endpoint& client, const UserPolicy* user, MetricsShard* counts)
      : s_(s), client_(client), user_(user), counts_(counts) {}

  // Dials the request's destination; `addr` is its text.
  asio::awaitable<DialOutcome> Dial(const Request& r, const std::string& addr);

 private:
  Server& s_;
  const asio::ip::tcp::endpoint& client_;
  const UserPolicy* user_;
  MetricsShard* counts_;
};

}  // namespace socks5
