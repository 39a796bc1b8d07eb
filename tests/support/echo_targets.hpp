// TCP and UDP echo targets on loopback, served on a thread of their own.
#pragma once

#include <array>
#include <cstdint>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>

#include "platform/completion.hpp"

namespace socks5::test {

// Echoes every TCP connection's bytes and every datagram back to where they
// came from; the two ports are chosen by the system.
class EchoTargets {
 public:
  // Port 0 in both endpoints lets the system pick free ports. Both sockets are bound, and the
  // acceptor is listening, before the constructor returns, so a test may read the ports and
  // connect at once.
  EchoTargets()
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), udp_(io_, {asio::ip::address_v4::loopback(), 0}) {
    // Both coroutines are queued before the thread starts; without pending work, run() would
    // return immediately.
    asio::co_spawn(io_, Accept(), asio::detached);
    asio::co_spawn(io_, EchoDatagrams(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoTargets() {
    // The accept and receive loops stay pending, so only stop() makes run() return; the join must
    // come before the members it uses are destroyed.
    io_.stop();
    thread_.join();
  }
  EchoTargets(const EchoTargets&) = delete;
  EchoTargets& operator=(const EchoTargets&) = delete;

  std::uint16_t TCPPort() const { return acceptor_.local_endpoint().port(); }
  std::uint16_t UDPPort() const { return udp_.local_endpoint().port(); }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      // A coroutine per connection keeps a slow client from holding up the next accept.
      asio::co_spawn(io_, Echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> Echo(asio::ip::tcp::socket s) {
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      if (ec) co_return;
      // Writes all n bytes before the next read reuses buf.
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kNoThrow);
      if (wec) co_return;
    }
  }
  asio::awaitable<void> EchoDatagrams() {
    std::array<std::uint8_t, 2048> buf;
    asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from, kNoThrow);
      if (ec) co_return;
      // The result is dropped, so a failed send loses one datagram and the loop goes on.
      co_await udp_.async_send_to(asio::buffer(buf.data(), n), from, kNoThrow);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::udp::socket udp_;
  std::thread thread_;
};

}  // namespace socks5::test
