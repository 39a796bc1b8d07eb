// The server-wide budget of outbound UDP sockets, and the rule that decides
// who gives one up when it is spent.
//
// The budget is taken on the first datagram of a new pair and given back
// when its exchange ends, never for a datagram of a known pair.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>

namespace socks5 {

class UDPSocketBudget {
 public:
  // `cap` 0: no budget, every socket is granted. `overdraft`: how far
  // Borrow may go beyond the cap.
  explicit UDPSocketBudget(std::size_t cap, std::size_t overdraft = 0) : cap_(cap), overdraft_(overdraft) {}
  UDPSocketBudget(const UDPSocketBudget&) = delete;
  UDPSocketBudget& operator=(const UDPSocketBudget&) = delete;

  std::size_t Cap() const { return cap_; }
  std::size_t InUse() const { return inUse_.load(std::memory_order_relaxed); }

  // One socket, if fewer than the cap are in use.
  bool TryAcquire() { return AcquireBelow(cap_); }
  // One socket beyond the cap, for one whose holder has been asked to give
  // one back but has not yet: bounded by the overdraft.
  bool Borrow() { return AcquireBelow(cap_ + overdraft_); }
  // Gives back one socket taken by TryAcquire or Borrow.
  void Release() { inUse_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  bool AcquireBelow(std::size_t bound);

  const std::size_t cap_;
  const std::size_t overdraft_;
  std::atomic<std::size_t> inUse_{0};
};

// A live association's share of the budget, as the fairness rule sees it,
// and the client network it belongs to (any number that tells networks
// apart).
struct SocketHolder {
  std::size_t held = 0;
  std::size_t network = 0;
};

// Who gives up a socket when the budget is spent and holders[asker] wants
// one more. Client networks are weighed first: when another network holds
// more than the asker's, its holder that holds the most gives one up (it
// ends its least recently used exchange). Otherwise the asker's own network
// shares its fair share (budget / networks, at least 1) between its
// holders alike: the holder there that holds the most gives one up. No
// one, so the asker's datagram is dropped, when the asker itself holds the
// most there and has at least its part of that share, or when nobody holds
// any. The asker may be its own donor below its part (the budget is then
// held outside the associations). With every holder in one network this is
// fairness between the holders alone.
std::optional<std::size_t> PickSocketDonor(std::span<const SocketHolder> holders, std::size_t asker,
                                           std::size_t budget);

}  // namespace socks5
