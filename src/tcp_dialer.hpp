// CONNECT's dialer: from a request to a connected target.
#pragma once

#include <string>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "socks5/errors.hpp"
#include "socks5/messages.hpp"
#include "socks5/metrics.hpp"

namespace socks5 {

class Server;
struct UserPolicy;

// Dials the request's destination (`addr` is its text): an IP address at
// once, a name once it is looked up, each address the target policy allows
// raced as Happy Eyeballs does, all within ConnectTimeout. On a failure
// `why` says what kind it was; lookups are counted in `counts` when given.
// `client` names the requester in a refusal's text. `user`, the requesting
// user's policy when there is one, adds its target rules and outbound
// address to the server's. `reached`, when given, learns the address the
// connection was dialled at (what the dial hook was asked for).
asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> DialTarget(Server& s, const Request& r,
                                                                     const std::string& addr,
                                                                     const asio::ip::tcp::endpoint& client,
                                                                     MetricsShard* counts, DialFailure& why,
                                                                     const UserPolicy* user = nullptr,
                                                                     asio::ip::tcp::endpoint* reached = nullptr);

}  // namespace socks5
