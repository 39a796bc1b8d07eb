#include "relay_pipes.hpp"

#include <atomic>
#include <vector>

namespace socks5::relay_pipes {

namespace {

std::atomic<std::size_t> budget{0};
std::atomic<std::size_t> open{0};

// Empty pipes kept by a thread, so that a relay that keeps starting and
// stopping (a download in bursts) does not open and close one each time.
constexpr std::size_t kSparesPerThread = 8;

class Spares {
 public:
  ~Spares() {
    for (auto& p : pipes_) Close(p);
  }
  std::vector<platform::StreamPipe> pipes_;

  static void Close(platform::StreamPipe& p) {
    platform::CloseStreamPipe(p);
    open.fetch_sub(1, std::memory_order_relaxed);
  }
};

Spares& ThreadSpares() {
  thread_local Spares spares;
  return spares;
}

}  // namespace

void SetBudget(std::size_t pipes) { budget.store(pipes, std::memory_order_relaxed); }

std::size_t Open() { return open.load(std::memory_order_relaxed); }

std::optional<platform::StreamPipe> Take() {
  auto& spares = ThreadSpares().pipes_;
  if (!spares.empty()) {
    const platform::StreamPipe p = spares.back();
    spares.pop_back();
    return p;
  }
  if (open.fetch_add(1, std::memory_order_relaxed) >= budget.load(std::memory_order_relaxed)) {
    open.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  platform::StreamPipe p;
  if (platform::OpenStreamPipe(p, kCapacity)) {
    open.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return p;
}

void Give(platform::StreamPipe p, bool empty) {
  auto& spares = ThreadSpares().pipes_;
  if (empty && spares.size() < kSparesPerThread) {
    spares.push_back(p);
    return;
  }
  Spares::Close(p);
}

}  // namespace socks5::relay_pipes
