// Pipes for relays that move bytes inside the kernel: a direction takes one
// while bytes flow and gives it back once it has nothing left to move, so an
// idle relay holds none. Pipes are descriptors, so each server keeps its
// relays' pipes within a budget of its own; a relay that finds it spent
// copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

#include "platform/platform.hpp"

namespace socks5::relay_pipes {

// Room asked for each pipe: how much one step of a bulk transfer moves.
inline constexpr std::size_t kCapacity = 256 * 1024;

// One server's pipes: the budget it set and the pipes open under it. Empty
// pipes are kept as spares by the server's own I/O threads (a few each), so
// that a relay that keeps starting and stopping (a download in bursts) does
// not open and close one each time; any other thread keeps none.
class Pool {
 public:
  // `budget`: the most pipes open at once, spares included; 0 lets relays
  // take none.
  explicit Pool(std::size_t budget = 0) : budget_(budget) {}
  // Spares are gone by now: the threads that kept them have ended.
  ~Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void SetBudget(std::size_t pipes) { budget_.store(pipes, std::memory_order_relaxed); }
  std::size_t Budget() const { return budget_.load(std::memory_order_relaxed); }

  // Pipes open now, spares included.
  std::size_t Open() const { return open_.load(std::memory_order_relaxed); }

  // An empty pipe: one of this thread's spares, or a new one within the
  // budget. None when the budget is spent or the system gives no more.
  std::optional<platform::StreamPipe> Take();

  // Takes back a pipe from Take(). An empty one is kept as a spare when this
  // is one of the pool's threads (a few at most); any other is closed.
  void Give(platform::StreamPipe p, bool empty);

  // Makes the calling thread one of the pool's for the scope's life: its
  // spares are kept for this pool and closed when the scope ends. The
  // server's I/O threads hold one while they run.
  class ThreadScope {
   public:
    explicit ThreadScope(Pool& pool);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
  };

 private:
  void Close(platform::StreamPipe& p);

  std::atomic<std::size_t> budget_;
  std::atomic<std::size_t> open_{0};
};

}  // namespace socks5::relay_pipes

namespace socks5 {
class Server;
// The pipes of `s`'s relays.
relay_pipes::Pool& RelayPipesOf(Server& s);
}  // namespace socks5
