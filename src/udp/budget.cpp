#include "udp/budget.hpp"

#include <algorithm>
#include <unordered_map>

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
  const std::size_t myNetwork = holders[asker].network;
  std::unordered_map<std::size_t, std::size_t> networks;  // network: sockets held
  for (const auto& h : holders) networks[h.network] += h.held;
  // The largest holder of `network` other than the asker; the first of equals.
  auto largestIn = [&](std::size_t network) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (i == asker || holders[i].network != network || holders[i].held == 0) continue;
      if (!found || holders[i].held > holders[*found].held) found = i;
    }
    return found;
  };
  // The network that holds the most other than the asker's; the first of
  // equals in the holders' order.
  std::optional<std::size_t> richest;
  for (const auto& h : holders) {
    if (h.network == myNetwork || networks[h.network] == 0) continue;
    if (!richest || networks[h.network] > networks[*richest]) richest = h.network;
  }
  if (richest && networks[*richest] > networks[myNetwork]) return largestIn(*richest);

  // The asker's network holds the most: shared alike within it.
  const std::size_t networkShare = std::max<std::size_t>(1, budget / networks.size());
  const std::size_t siblings = static_cast<std::size_t>(
      std::count_if(holders.begin(), holders.end(), [&](const SocketHolder& h) { return h.network == myNetwork; }));
  const std::optional<std::size_t> other = largestIn(myNetwork);
  const std::size_t mine = holders[asker].held;
  if (other && holders[*other].held > mine) return other;
  const std::size_t fairShare = std::max<std::size_t>(1, networkShare / siblings);
  if (mine >= fairShare || mine == 0) return std::nullopt;
  return asker;
}

}  // namespace socks5
