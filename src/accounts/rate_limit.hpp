// A byte rate shared by several senders: a token bucket kept as the time at
// which everything reserved so far will have been paid for.
//
// A sender reserves bytes before it moves them and waits for as long as the
// reservation says. Reservations are served in the order they are made, so
// senders that share a bucket and each reserve a slice at a time take turns
// and get an even share. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace socks5 {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `bytesPerSecond` > 0. A bucket left idle fills up to a tenth of a
  // second's worth (at least one slice), which passes at once.
  explicit RateLimiter(std::uint64_t bytesPerSecond);

  std::uint64_t Rate() const noexcept { return rate_; }
  // The most one reservation should ask for: small enough that senders
  // sharing the bucket take turns every few milliseconds.
  std::size_t Slice() const noexcept { return slice_; }

  // Reserves `n` bytes; returns how long after `now` they may go (zero: at
  // once).
  Clock::duration Reserve(std::size_t n, Clock::time_point now);
  // Gives back bytes reserved and not used.
  void Refund(std::size_t n);
  // Takes `n` bytes only if they may go at once; false leaves the bucket
  // as it was.
  bool TryTake(std::size_t n, Clock::time_point now);

 private:
  Clock::duration Cost(std::size_t n) const;

  const std::uint64_t rate_;
  const std::size_t slice_;
  const Clock::duration depth_;
  std::mutex mu_;
  // When the bucket will have paid for every byte reserved so far; never
  // further behind the present than the bucket's depth.
  Clock::time_point paidUntil_{};
};

}  // namespace socks5
