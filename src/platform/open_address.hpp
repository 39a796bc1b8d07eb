// Opening a socket on a listen address.
#pragma once

#include <cstdint>
#include <optional>
#include <system_error>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/basic_endpoint.hpp>

namespace socks5 {

template <class Protocol>
struct OpenedOn {
  std::error_code ec;
  asio::ip::basic_endpoint<Protocol> ep;  // where it was opened
  bool dualStack = false;                 // an IPv6 socket that takes IPv4 too
};

// Opens a socket through `open(endpoint, dualStack)` on `ip` at `port`, or,
// with no IP, on every local address: one dual-stack IPv6 socket, or IPv4
// alone where IPv6 is missing (any failure but the port being taken).
template <class Protocol, class Open>
OpenedOn<Protocol> OpenOnAddress(const std::optional<asio::ip::address>& ip, std::uint16_t port, Open&& open) {
  using Endpoint = asio::ip::basic_endpoint<Protocol>;
  if (ip) {
    const Endpoint ep(*ip, port);
    return {open(ep, false), ep, false};
  }
  OpenedOn<Protocol> v6{{}, Endpoint(Protocol::v6(), port), true};
  v6.ec = open(v6.ep, true);
  if (!v6.ec || v6.ec == asio::error::address_in_use) return v6;
  OpenedOn<Protocol> v4{{}, Endpoint(Protocol::v4(), port), false};
  v4.ec = open(v4.ep, false);
  return v4;
}

}  // namespace socks5
