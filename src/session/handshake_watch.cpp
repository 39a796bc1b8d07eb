// The handshake deadline: one timer per I/O thread for every handshake in
// progress there.
#include "session/handshake_watch.hpp"

namespace socks5 {

HandshakeWatch::Entry::Entry(HandshakeWatch& watch, asio::ip::tcp::socket& conn) : watch_(&watch), conn_(conn) {
  if (watch.timeout_.count() <= 0) return;
  start_ = std::chrono::steady_clock::now();
  if (watch.deferral_.count() > 0) {
    // Nothing to read yet: the system handed it over only once its time was
    // up, which has counted against the deadline.
    std::error_code ec;
    if (conn.available(ec) == 0 && !ec) start_ -= watch.deferral_;
  }
  deadline_ = start_ + watch.timeout_;
  prev_ = watch.tail_;
  if (watch.tail_) {
    watch.tail_->next_ = this;
  } else {
    watch.head_ = this;
  }
  watch.tail_ = this;
  linked_ = true;
  watch.Arm();
}

HandshakeWatch::Entry::~Entry() { Unlink(); }

void HandshakeWatch::Entry::Unlink() {
  if (!linked_) return;
  (prev_ ? prev_->next_ : watch_->head_) = next_;
  (next_ ? next_->prev_ : watch_->tail_) = prev_;
  prev_ = next_ = nullptr;
  linked_ = false;
}

HandshakeWatch::HandshakeWatch(asio::io_context& ctx, std::chrono::milliseconds timeout)
    : timeout_(timeout), timer_(std::in_place, ctx) {}

void HandshakeWatch::Arm() {
  // The timer is left to run out rather than moved for every handshake: a
  // wake-up finds the next deadline at the head of the list.
  if (armed_ || !timer_ || !head_) return;
  armed_ = true;
  timer_->expires_at(head_->deadline_);
  timer_->async_wait([this](std::error_code ec) {
    armed_ = false;
    if (!ec) Sweep();
  });
}

void HandshakeWatch::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  while (head_ && head_->deadline_ <= now) {
    Entry* e = head_;
    e->Unlink();
    e->expired_ = true;
    e->waited_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->start_);
    std::error_code ignored;
    e->peer_ = e->conn_.remote_endpoint(ignored);
    // Shutting down, not just cancelling, also ends a read whose bytes
    // arrived but were not yet taken.
    e->conn_.shutdown(asio::socket_base::shutdown_both, ignored);
    e->conn_.cancel(ignored);
  }
  Arm();
}

}  // namespace socks5
