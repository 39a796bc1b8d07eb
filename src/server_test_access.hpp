// What tests reach inside a Server, and an embedder does not: negotiation
// on its own, the UDP exchanges per socket and the remembered local
// addresses of UDP pairs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "socks5/server.hpp"

namespace socks5 {

struct ServerTestAccess {
  static asio::awaitable<Error> Negotiate(Server& s, asio::ip::tcp::socket& conn) { return s.Negotiate(conn); }
  static std::vector<std::size_t> UDPExchangesPerSocket(const Server& s) { return s.UDPExchangesPerSocket(); }
  static std::optional<std::string> RememberedUDPSrc(const Server& s, const ExchangeKey& key) {
    return s.RememberedUDPSrc(key);
  }
  static void RememberUDPSrc(Server& s, const ExchangeKey& key, std::string laddr) {
    s.RememberUDPSrc(key, std::move(laddr));
  }
};

}  // namespace socks5
