// Runs a set of blocking loops together and stops them all when the first
// one ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "socks5/errors.hpp"

namespace socks5 {

struct Runner {
  std::function<Error()> Start;  // does the work; returns when it ends
  std::function<Error()> Stop;   // asks the work to end; may be called repeatedly
  std::mutex lock;
  std::int64_t status = 0;  // 1 while Start runs under Wait
};

class RunnerGroup {
 public:
  std::vector<std::shared_ptr<Runner>> Runners;

  // Appends a runner; all Adds happen before Wait. Locked only so that a
  // Done from another thread may look at the list meanwhile.
  void Add(std::shared_ptr<Runner> runner) {
    std::lock_guard lock(mu_);
    Runners.push_back(std::move(runner));
  }

  // Starts every runner on a thread of its own and returns the first result.
  // Every runner still running is stopped (Stop again every 300 ms until its
  // Start returns) before Wait returns, so no loop outlives it.
  Error Wait();

  // Asks every running runner to stop, so that a pending Wait returns soon.
  // Returns no failure; safe to call from any thread, before or during Wait.
  // A Done before Wait makes Wait stop its runners as soon as they start.
  Error Done();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> first_;  // the one delivered result
  bool end_ = false;            // the End signal
  bool done_ = false;
};

RunnerGroup NewRunnerGroup();

}  // namespace socks5
