#include "udp/budget.hpp"

#include <algorithm>

namespace socks5 {

bool UDPSocketBudget::AcquireBelow(std::size_t bound) {
  if (cap_ == 0) {
    inUse_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::size_t n = inUse_.load(std::memory_order_relaxed);
  do {
    if (n >= bound) return false;
  } while (!inUse_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

std::optional<std::size_t> PickSocketDonor(std::span<const SocketHolder> holders, std::size_t asker,
                                           std::size_t budget) {
  if (asker >= holders.size()) return std::nullopt;
  // The largest holder other than the asker; the first of equals.
  std::optional<std::size_t> other;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    if (i == asker || holders[i].held == 0) continue;
    if (!other || holders[i].held > holders[*other].held) other = i;
  }
  const std::size_t mine = holders[asker].held;
  // Someone holds more than the asker: they give one up.
  if (other && holders[*other].held > mine) return other;
  // The asker holds the most (others may hold as many).
  const std::size_t fairShare = std::max<std::size_t>(1, budget / holders.size());
  if (mine >= fairShare || mine == 0) return std::nullopt;
  return asker;
}

}  // namespace socks5
