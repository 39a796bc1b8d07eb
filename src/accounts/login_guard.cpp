#include "socks5/login_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace socks5 {

using TimePoint = std::chrono::steady_clock::time_point;

LoginGuard::LoginGuard(LoginGuardSettings settings, Clock clock)
    : settings_(settings), clock_(std::move(clock)) {}

asio::ip::address LoginGuard::KeyOf(const asio::ip::address& client) { return KeyAt(client, 0).net; }

std::string LoginGuard::KeyText(const asio::ip::address& key) {
  if (key.is_v4()) return key.to_string();
  return fmt::format("{}/64", key.to_string());
}

LoginGuard::Key LoginGuard::KeyAt(const asio::ip::address& client, int level) {
  if (client.is_v4() || client.to_v6().is_v4_mapped()) {
    const auto v4 = client.is_v4() ? client.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, client.to_v6());
    static constexpr unsigned kPrefix[kLevels] = {32, 24, 16};
    const unsigned prefix = kPrefix[level];
    const std::uint32_t mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
    return Key{asio::ip::address_v4(v4.to_uint() & mask), prefix};
  }
  // One host commonly has a whole /64; counting its addresses apart would
  // let it guess from each of them.
  static constexpr unsigned kPrefix[kLevels] = {64, 48, 32};
  auto bytes = client.to_v6().to_bytes();
  std::fill(bytes.begin() + kPrefix[level] / 8, bytes.end(), 0);
  return Key{asio::ip::address_v6(bytes), kPrefix[level]};
}

std::string LoginGuard::Text(const Key& key) {
  if (key.net.is_v4() && key.prefix == 32) return key.net.to_string();
  return fmt::format("{}/{}", key.net.to_string(), key.prefix);
}

LoginGuard::Order::iterator LoginGuard::Covering(const asio::ip::address& client) {
  for (int level = 0; level < kLevels; ++level) {
    if (auto it = byKey_.find(KeyAt(client, level)); it != byKey_.end()) return it->second;
  }
  return order_.end();
}

bool LoginGuard::Blocked(const asio::ip::address& client, TimePoint now) {
  for (int level = 0; level < kLevels; ++level) {
    if (auto it = byKey_.find(KeyAt(client, level)); it != byKey_.end() && now < it->second->blockedUntil) {
      return true;
    }
  }
  return false;
}

// The table forgets only entries that are neither blocked nor being checked.
// When it holds MaxAddresses of those, a new address is counted with its
// /24 (IPv6 /48), and when no room is left for that either, with its /16
// (IPv6 /32); networks may take up to MaxAddresses entries beyond the table
// (half of them for each width). An attacker with very many networks can
// therefore still
//  - have its partial counts forgotten, by failing from more addresses than
//    the table holds, so that it gets up to FailLimit - 1 guesses per
//    address and window however many addresses it has;
//  - once it has blocked that many addresses and networks, make the guard
//    count newcomers by their network, so that an honest client sharing a
//    network with a blocked guesser is refused with it;
//  - having blocked that many networks too, have every login from an
//    untracked network refused until the first of the blocks ends (at most
//    MaxBlock). That takes blocking MaxAddresses / 2 distinct IPv4 /16s (or
//    IPv6 /32s) on top of the rest; blocks are never traded for memory.
bool LoginGuard::MakeRoom(int level, TimePoint now) {
  const std::size_t cap = settings_.MaxAddresses;
  const std::size_t limit = level == 0 ? cap : level == 1 ? cap + cap / 2 : 2 * cap;
  auto size = [&] { return order_.size() + pinned_.size(); };
  while (size() >= cap) {
    if (order_.empty() && now >= nextUnpin_) {
      // Blocks that ended since the last look make their entries forgettable.
      nextUnpin_ = TimePoint::max();
      for (auto it = pinned_.begin(); it != pinned_.end();) {
        auto next = std::next(it);
        if (it->inFlight == 0 && now >= it->blockedUntil) {
          it->pinned = false;
          order_.splice(order_.end(), pinned_, it);
        } else if (now < it->blockedUntil) {
          nextUnpin_ = std::min(nextUnpin_, it->blockedUntil);
        }
        it = next;
      }
    }
    if (order_.empty()) break;
    byKey_.erase(order_.back().key);
    order_.pop_back();
  }
  return size() < limit;
}

void LoginGuard::Place(Order::iterator it, TimePoint now) {
  const bool pin = it->inFlight > 0 || now < it->blockedUntil;
  if (pin) {
    if (!it->pinned) pinned_.splice(pinned_.end(), order_, it);
    it->pinned = true;
    if (now < it->blockedUntil) nextUnpin_ = std::min(nextUnpin_, it->blockedUntil);
    return;
  }
  if (it->pinned) {
    order_.splice(order_.begin(), pinned_, it);
  } else {
    order_.splice(order_.begin(), order_, it);
  }
  it->pinned = false;
}

LoginGuard::Order::iterator LoginGuard::Counting(const asio::ip::address& client, TimePoint now) {
  if (auto it = Covering(client); it != order_.end()) return it;
  for (int level = 0; level < kLevels; ++level) {
    if (!MakeRoom(level, now)) continue;
    const Key key = KeyAt(client, level);
    order_.push_front(Entry{key, 0, 0, {}, {}, {}, settings_.Block, false});
    byKey_.emplace(key, order_.begin());
    return order_.begin();
  }
  return order_.end();
}

std::size_t LoginGuard::FailuresNow(const Entry& e, TimePoint now) const {
  if (e.failures == 0 || now - e.windowStart >= settings_.Window) return 0;
  return e.failures;
}

bool LoginGuard::MayTry(const asio::ip::address& client) {
  if (!Enabled()) return true;
  const auto now = clock_();
  std::lock_guard lock(mu_);
  return !Blocked(client, now);
}

bool LoginGuard::Begin(const asio::ip::address& client) {
  if (!Enabled() || settings_.MaxAddresses == 0) return true;
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (Blocked(client, now)) return false;
  const auto it = Counting(client, now);
  if (it == order_.end()) return false;
  // Every running check may still fail: together with the failures so far
  // they must not pass the limit, or a burst of tries sent at once would all
  // be checked before the first failure is counted.
  const bool may = FailuresNow(*it, now) + it->inFlight < settings_.FailLimit;
  if (may) ++it->inFlight;
  Place(it, now);
  return may;
}

LoginGuard::Order::iterator LoginGuard::EndTry(const asio::ip::address& client) {
  const auto it = Covering(client);
  if (it != order_.end() && it->inFlight > 0) --it->inFlight;
  return it;
}

void LoginGuard::Passed(const asio::ip::address& client) {
  if (!Enabled() || settings_.MaxAddresses == 0) return;
  const auto now = clock_();
  std::lock_guard lock(mu_);
  if (const auto it = EndTry(client); it != order_.end()) Place(it, now);
}

std::chrono::seconds LoginGuard::Failed(const asio::ip::address& client, std::string* blocked) {
  if (!Enabled() || settings_.MaxAddresses == 0) return std::chrono::seconds{0};
  const auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = EndTry(client);
  if (it == order_.end()) it = Counting(client, now);
  if (it == order_.end()) return std::chrono::seconds{0};
  Entry& e = *it;
  // A check that began before a block did: the block already answers it.
  if (Blocked(client, now)) {
    Place(it, now);
    return std::chrono::seconds{0};
  }
  // Quiet for as long as the longest block since its last failure or block
  // ended: the next block is a first one.
  if (e.lastFailure != TimePoint{} && now - std::max(e.lastFailure, e.blockedUntil) >= settings_.MaxBlock) {
    e.nextBlock = settings_.Block;
  }
  if (FailuresNow(e, now) == 0) {
    e.windowStart = now;
    e.failures = 0;
  }
  e.lastFailure = now;
  if (++e.failures < settings_.FailLimit) {
    Place(it, now);
    return std::chrono::seconds{0};
  }
  const std::chrono::seconds block = std::min(e.nextBlock, settings_.MaxBlock);
  e.blockedUntil = now + block;
  e.failures = 0;
  e.nextBlock = std::min(block * 2, settings_.MaxBlock);
  Place(it, now);
  if (blocked) *blocked = Text(e.key);
  return block;
}

std::size_t LoginGuard::Tracked() const {
  std::lock_guard lock(mu_);
  return order_.size() + pinned_.size();
}

}  // namespace socks5
