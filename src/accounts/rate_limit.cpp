/*
 * Keeps the bucket as one time point, which each reservation moves later by the cost of its bytes
 * and which the mutex guards.
 */
#include "accounts/rate_limit.hpp"

#include <algorithm>

namespace socks5 {
namespace {

constexpr std::size_t kMinSlice = 1500;
constexpr std::size_t kMaxSlice = 64 * 1024;

}  // namespace

// The members initialise in declaration order, as Cost needs rate_. At 1000 bytes a second a
// 1500-byte slice costs 1.5 s; a depth of only 100 ms would make TryTake refuse it forever.
RateLimiter::RateLimiter(std::uint64_t bytesPerSecond)
    : rate_(std::max<std::uint64_t>(bytesPerSecond, 1)),
      // About fifty turns a second between the senders.
      slice_(static_cast<std::size_t>(std::clamp<std::uint64_t>(rate_ / 50, kMinSlice, kMaxSlice))),
      depth_(std::max(Cost(slice_), std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(100)))) {}

RateLimiter::Clock::duration RateLimiter::Cost(std::size_t n) const {
  // In nanoseconds, without overflow for any n below 2^64 / 1e9 per rate.
  const auto ns = static_cast<std::int64_t>(static_cast<long double>(n) * 1e9L / static_cast<long double>(rate_));
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

RateLimiter::Clock::duration RateLimiter::Reserve(std::size_t n, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // The floor limits what idle time earns: at 1,000,000 bytes a second, 100,000 bytes pass at
  // once.
  paidUntil_ = std::max(paidUntil_, now - depth_) + Cost(n);
  return std::max(paidUntil_ - now, Clock::duration::zero());
}

void RateLimiter::Refund(std::size_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  paidUntil_ -= Cost(n);
}

bool RateLimiter::TryTake(std::size_t n, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto after = std::max(paidUntil_, now - depth_) + Cost(n);
  if (after > now) return false;
  paidUntil_ = after;
  return true;
}

}  // namespace socks5
