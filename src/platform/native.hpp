// What the platform files share with one another; nothing outside
// src/platform includes this.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>

#include <asio/ip/udp.hpp>

namespace socks5::platform::detail {

// The calling thread's last socket error.
std::error_code LastError();

// The text of a failed getaddrinfo; `sysErr` is errno right after it.
std::string LookupFailureText(int rc, int sysErr);

// Whether a socket may ask to bind a port that connections of an earlier
// run still hold in TIME_WAIT (SO_REUSEADDR). On Windows the same option
// would let another process take a port in use.
bool QuickRebindIsSafe();

// The system's own codes, beyond Asio's portable names, for failures of
// accept and of UDP receives that pass by themselves.
bool IsTransientAcceptErrorHere(const std::error_code& ec);
bool IsTransientReceiveErrorHere(const std::error_code& ec);

// Copies a socket address the kernel filled in into an endpoint.
void SetEndpoint(asio::ip::udp::endpoint& ep, const void* sockaddr, std::size_t len);

// Whether the IPv4 or IPv6 socket address at `sockaddr` holds `ip` (an IPv6
// scope id aside).
bool AddressIs(const void* sockaddr, const asio::ip::address& ip);

}  // namespace socks5::platform::detail
