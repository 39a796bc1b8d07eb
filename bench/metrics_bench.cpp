// What counting costs: an increment of a per-thread shard against no
// increment, against a locked add on a counter of the thread's own, and
// against one counter shared by every thread; alone and inside a relay step
// (a 16 KiB write and read on a local stream socket pair, about what the
// CONNECT relay does per chunk).
//
//   bench/socks5-metrics-bench [--benchmark_repetitions=5 ...]
#include <atomic>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include "socks5/metrics.hpp"

namespace {

using socks5::Direction;
using socks5::Metrics;

// The ways to count one event of n bytes.
struct NoCount {
  static void Count(Metrics&, std::size_t, std::uint64_t) {}
};
struct ThreadShard {
  static void Count(Metrics& m, std::size_t thread, std::uint64_t n) {
    m.Shard(thread).RelayBytes(Direction::ClientToTarget, n);
  }
};
// A locked add, on a line of the thread's own.
struct alignas(64) OwnAtomic {
  std::atomic<std::uint64_t> v{0};
};
OwnAtomic gOwn[64];
struct OwnLockedAdd {
  static void Count(Metrics&, std::size_t thread, std::uint64_t n) {
    gOwn[thread].v.fetch_add(n, std::memory_order_relaxed);
  }
};
// One counter for every thread.
std::atomic<std::uint64_t> gShared{0};
struct SharedLockedAdd {
  static void Count(Metrics&, std::size_t, std::uint64_t n) { gShared.fetch_add(n, std::memory_order_relaxed); }
};

Metrics& TheMetrics() {
  static Metrics m(64);
  return m;
}

template <class Counting>
void BM_Increment(benchmark::State& state) {
  Metrics& m = TheMetrics();
  const auto thread = static_cast<std::size_t>(state.thread_index());
  std::uint64_t n = 1;
  for (auto _ : state) {
    Counting::Count(m, thread, n);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Increment, NoCount)->ThreadRange(1, 2);
BENCHMARK_TEMPLATE(BM_Increment, ThreadShard)->ThreadRange(1, 2);
BENCHMARK_TEMPLATE(BM_Increment, OwnLockedAdd)->ThreadRange(1, 2);
BENCHMARK_TEMPLATE(BM_Increment, SharedLockedAdd)->ThreadRange(1, 2);

template <class Counting>
void BM_RelayStep(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  Metrics& m = TheMetrics();
  const auto thread = static_cast<std::size_t>(state.thread_index());
  std::vector<char> out(16 * 1024, 'x'), in(16 * 1024);
  for (auto _ : state) {
    std::size_t sent = 0;
    while (sent < out.size()) {
      const ssize_t w = ::write(fds[0], out.data() + sent, out.size() - sent);
      if (w <= 0) break;
      sent += static_cast<std::size_t>(w);
      std::size_t got = 0;
      while (got < static_cast<std::size_t>(w)) {
        const ssize_t r = ::read(fds[1], in.data(), in.size());
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
        Counting::Count(m, thread, static_cast<std::uint64_t>(r));
      }
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(out.size()));
}
BENCHMARK_TEMPLATE(BM_RelayStep, NoCount)->ThreadRange(1, 2);
BENCHMARK_TEMPLATE(BM_RelayStep, ThreadShard)->ThreadRange(1, 2);
BENCHMARK_TEMPLATE(BM_RelayStep, SharedLockedAdd)->ThreadRange(1, 2);

}  // namespace

BENCHMARK_MAIN();
