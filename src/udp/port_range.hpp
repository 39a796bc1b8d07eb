// Binding outbound UDP sockets in the configured port range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include <asio/ip/udp.hpp>

#include "platform/platform.hpp"
#include "socks5/errors.hpp"
#include "udp/ports.hpp"

namespace socks5 {

// Takes the range's ports in turn from the picker's first, at most once
// each: `attempt(port)` makes the socket for that port and returns its
// failure. A port in use (or not available) moves on to the next; any other
// outcome is final. Every port taken: the range's Exhausted failure.
template <class Attempt>
Error InPortRange(UDPPortPicker& ports, Attempt&& attempt) {
  std::uint16_t port = ports.First();
  for (std::size_t tried = 0; tried < ports.Size(); ++tried, port = ports.Next(port)) {
    Error err = attempt(port);
    if (!err || !platform::IsAddressInUseOrUnavailable(err.code())) return err;
  }
  return ports.Exhausted();
}

// Binds the open socket `sock` to `local` at a free port of the range (any
// port when no range is set). The socket stays open on failure.
inline Error BindInPortRange(asio::ip::udp::socket& sock, const asio::ip::address& local, UDPPortPicker& ports) {
  std::error_code ec;
  if (!ports.Active()) {
    sock.bind(asio::ip::udp::endpoint(local, 0), ec);
    return Error(ec);
  }
  return InPortRange(ports, [&](std::uint16_t port) {
    std::error_code bec;
    sock.bind(asio::ip::udp::endpoint(local, port), bec);
    return Error(bec);
  });
}

}  // namespace socks5
