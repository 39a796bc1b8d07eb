// Process-wide, replaceable network functions. Every use reads the variable at
// the moment of the call; replace them before serving starts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "socks5/errors.hpp"

namespace socks5 {

// A resolved network address: the candidate IPs (IPv4 first) and the port.
// An empty IP list stands for "no host given" (all local addresses when
// listening, the loopback address when dialling).
struct NetAddr {
  bool TCP = false;  // a TCP address; otherwise a UDP address
  std::vector<asio::ip::address> IPs;
  std::uint16_t Port = 0;
};

using ResolveFunc = std::function<std::tuple<NetAddr, Error>(std::string_view network,
                                                             std::string_view addr)>;
// Dials run as coroutines on the caller's executor; the socket they return
// belongs to that executor.
using DialTCPFunc = std::function<asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>>(
    std::string network, std::string laddr, std::string raddr)>;
using DialUDPFunc = std::function<asio::awaitable<std::tuple<asio::ip::udp::socket, Error>>(
    std::string network, std::string laddr, std::string raddr)>;

// Resolves "host:port"; "tcp" gives a TCP address, any other network a UDP
// address. Blocks on a name lookup, so callers on I/O threads go through
// ResolveOffThread.
extern ResolveFunc Resolve;
// Resolves the remote (and local, if given) address and connects; the new
// connection has no-delay on and keep-alive every 15 seconds.
extern DialTCPFunc DialTCP;
// The same for a connected UDP socket.
extern DialUDPFunc DialUDP;

// The initial functions, for tests that wrap them.
std::tuple<NetAddr, Error> DefaultResolve(std::string_view network, std::string_view addr);
asio::awaitable<std::tuple<asio::ip::tcp::socket, Error>> DefaultDialTCP(std::string network,
                                                                         std::string laddr,
                                                                         std::string raddr);
asio::awaitable<std::tuple<asio::ip::udp::socket, Error>> DefaultDialUDP(std::string network,
                                                                         std::string laddr,
                                                                         std::string raddr);

// Calls the current Resolve hook. An IP literal is resolved in place; a name
// is looked up on a shared pool of lookup threads, so many lookups run at
// once and none blocks an I/O thread.
asio::awaitable<std::tuple<NetAddr, Error>> ResolveOffThread(std::string network, std::string addr);

}  // namespace socks5
