// The default dials past their address texts: the dialers hand the
// addresses they decided on straight to these while the DialTCP and DialUDP
// hooks are the default ones, instead of printing them for the hook to
// parse back. A replaced hook is called with the texts as always.
#pragma once

#include <optional>
#include <tuple>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "socks5/errors.hpp"

namespace socks5 {

class UDPPortPicker;

// Whether the hook variable holds the default function still.
bool IsDefaultDialTCP();
bool IsDefaultDialUDP();

// Connects to `remote` from `local` (the system's choice when none); the
// connection has the options DialTCP's have. A failure carries the
// system's code and names `remote`.
asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> DialTCPEndpoint(std::optional<asio::ip::tcp::endpoint> local,
                                                                          asio::ip::tcp::endpoint remote);

// A UDP socket connected to `remote`, bound to `local` when its family is
// the remote's; a failure carries the system's code.
std::tuple<asio::ip::udp::socket, Error> DialUDPEndpoint(const asio::any_io_executor& ex,
                                                         const std::optional<asio::ip::udp::endpoint>& local,
                                                         const asio::ip::udp::endpoint& remote);

// The same from `local` at a free port of the range: a port that cannot be
// bound or connected from moves on to the next.
std::tuple<asio::ip::udp::socket, Error> DialUDPInPortRange(const asio::any_io_executor& ex,
                                                            const asio::ip::address& local,
                                                            const asio::ip::udp::endpoint& remote,
                                                            UDPPortPicker& ports);

}  // namespace socks5
