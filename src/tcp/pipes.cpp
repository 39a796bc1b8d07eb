/*
 * Serves pipes from the calling thread's spares first and opens new ones only while the pool's
 * shared count is under budget; spares stay counted until closed, so reusing one leaves the count
 * alone.
 */
#include "tcp/pipes.hpp"

#include <vector>

namespace socks5::relay_pipes {

namespace {

constexpr std::size_t kSparesPerThread = 8;

// The spares of this thread and the pool they count against; no pool on a
// thread that is none of a pool's.
struct ThreadSpares {
  Pool* owner = nullptr;
  std::vector<platform::StreamPipe> pipes;
};

ThreadSpares& Spares() {
  thread_local ThreadSpares spares;
  return spares;
}

}  // namespace

void Pool::Close(platform::StreamPipe& p) {
  platform::CloseStreamPipe(p);
  open_.fetch_sub(1, std::memory_order_relaxed);
}

std::optional<platform::StreamPipe> Pool::Take() {
  auto& spares = Spares();
  if (spares.owner == this && !spares.pipes.empty()) {
    const platform::StreamPipe p = spares.pipes.back();
    spares.pipes.pop_back();
    return p;
  }
  // Counted before opening, so threads racing here cannot overshoot: with budget 2 and 2 open, the
  // add returns 2 and is undone.
  if (open_.fetch_add(1, std::memory_order_relaxed) >= budget_.load(std::memory_order_relaxed)) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  platform::StreamPipe p;
  if (platform::OpenStreamPipe(p, kCapacity)) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return p;
}

void Pool::Give(platform::StreamPipe p, bool empty) {
  auto& spares = Spares();
  // A pipe still holding bytes is closed, since its next user would send them into another stream.
  if (empty && spares.owner == this && spares.pipes.size() < kSparesPerThread) {
    spares.pipes.push_back(p);
    return;
  }
  Close(p);
}

Pool::ThreadScope::ThreadScope(Pool& pool) { Spares().owner = &pool; }

Pool::ThreadScope::~ThreadScope() {
  auto& spares = Spares();
  // Closing goes through the owner, so the pool must outlive the scope.
  for (auto& p : spares.pipes) spares.owner->Close(p);
  spares.pipes.clear();
  spares.owner = nullptr;
}

}  // namespace socks5::relay_pipes
