#include "socks5/login_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace socks5 {

LoginGuard::LoginGuard(LoginGuardSettings settings, Clock clock)
    : settings_(settings), clock_(std::move(clock)) {}

asio::ip::address LoginGuard::KeyOf(const asio::ip::address& client) {
  if (client.is_v4()) return client;
  asio::ip::address_v6 v6 = client.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  // One host commonly has a whole /64; counting its addresses apart would
  // let it guess from each of them.
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

std::string LoginGuard::KeyText(const asio::ip::address& key) {
  if (key.is_v4()) return key.to_string();
  return fmt::format("{}/64", key.to_string());
}

LoginGuard::Order::iterator LoginGuard::Find(const asio::ip::address& key, bool make) {
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return it->second;
  }
  if (!make) return order_.end();
  if (settings_.MaxAddresses == 0) return order_.end();
  if (order_.size() >= settings_.MaxAddresses) {
    byKey_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, 0, {}, {}, {}, settings_.Block});
  byKey_.emplace(key, order_.begin());
  return order_.begin();
}

bool LoginGuard::MayTry(const asio::ip::address& client) {
  if (!Enabled()) return true;
  const auto now = clock_();
  std::lock_guard lock(mu_);
  const auto it = Find(KeyOf(client), false);
  return it == order_.end() || now >= it->blockedUntil;
}

std::chrono::seconds LoginGuard::Failed(const asio::ip::address& client) {
  if (!Enabled()) return std::chrono::seconds{0};
  const auto now = clock_();
  std::lock_guard lock(mu_);
  const auto it = Find(KeyOf(client), true);
  if (it == order_.end()) return std::chrono::seconds{0};
  Entry& e = *it;
  // A check that began before the block did: the block already answers it.
  if (now < e.blockedUntil) return std::chrono::seconds{0};
  // Quiet for as long as the longest block since its last failure or block
  // ended: the next block is a first one.
  if (e.lastFailure != std::chrono::steady_clock::time_point{} &&
      now - std::max(e.lastFailure, e.blockedUntil) >= settings_.MaxBlock) {
    e.nextBlock = settings_.Block;
  }
  if (e.failures == 0 || now - e.windowStart >= settings_.Window) {
    e.windowStart = now;
    e.failures = 0;
  }
  e.lastFailure = now;
  if (++e.failures < settings_.FailLimit) return std::chrono::seconds{0};
  const std::chrono::seconds block = std::min(e.nextBlock, settings_.MaxBlock);
  e.blockedUntil = now + block;
  e.failures = 0;
  e.nextBlock = std::min(block * 2, settings_.MaxBlock);
  return block;
}

std::size_t LoginGuard::Tracked() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace socks5
