// The handshake deadline of control connections, shared by the server (which
// makes one watch per I/O thread) and the sessions (which register with the
// watch of their thread).
#pragma once

#include <chrono>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace socks5 {

// Ends the handshakes of one I/O thread that run past their deadline. The
// handshakes in progress form a list in order of their deadlines (they all
// wait equally long), and one timer wakes for the earliest, so a handshake
// costs no timer of its own. Used on its thread only.
class HandshakeWatch {
 public:
  // A handshake in progress; lives in its session's frame and leaves the
  // list when it goes.
  class Entry {
   public:
    Entry(HandshakeWatch& watch, asio::ip::tcp::socket& conn);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Whether the deadline passed (the connection has then been shut down).
    bool Expired() const { return expired_; }
    // The client's address as it was when the deadline passed.
    const asio::ip::tcp::endpoint& Peer() const { return peer_; }
    // How long the handshake had lasted when the deadline passed, from the
    // connection's arrival.
    std::chrono::milliseconds Waited() const { return waited_; }
    // When the connection arrived, as the deadline counts: the moment it
    // was accepted, less what the system held it back; none when no
    // deadline is kept.
    std::optional<std::chrono::steady_clock::time_point> Arrived() const {
      if (start_ == std::chrono::steady_clock::time_point{}) return std::nullopt;
      return start_;
    }

   private:
    friend class HandshakeWatch;
    void Unlink();

    HandshakeWatch* watch_;
    asio::ip::tcp::socket& conn_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds waited_{0};
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    bool linked_ = false;
    bool expired_ = false;
    asio::ip::tcp::endpoint peer_;
  };

  // `timeout` zero or less: no deadline, entries are never linked.
  HandshakeWatch(asio::io_context& ctx, std::chrono::milliseconds timeout);

  // How long a connection that sent nothing was held back by the system
  // before it was accepted: its deadline counts from its arrival. Set
  // before the first entry.
  void SetDeferral(std::chrono::milliseconds d) { deferral_ = d; }

  // Drops the timer; call before the context goes. Entries may still leave
  // the list afterwards.
  void Stop() { timer_.reset(); }

 private:
  void Arm();
  void Sweep();

  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds deferral_{0};
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

}  // namespace socks5
