/*
 * Runs each runner's Start on its own thread and brings them all down together. The first Start to
 * return, or a call to Done, wakes Wait, which calls Stop on every runner until its status is back
 * to 0. Finished threads stay parked until Wait sets end_, and are then joined.
 */
#include "socks5/runner_group.hpp"

#include <chrono>

namespace socks5 {

RunnerGroup NewRunnerGroup() { return RunnerGroup{}; }

Error RunnerGroup::Wait() {
  std::vector<std::thread> threads;
  threads.reserve(Runners.size());
  std::vector<std::shared_ptr<Runner>> runners;
  {
    std::lock_guard lock(mu_);
    runners = Runners;
  }
  for (auto& r : runners) {
    {
      std::lock_guard lock(r->lock);
      // Set before the thread exists, so that the stop loop cannot mistake a runner that has not
      // started yet for a finished one.
      r->status = 1;
    }
    threads.emplace_back([this, r] {
      Error result = r->Start();
      {
        std::lock_guard lock(r->lock);
        r->status = 0;
      }
      // Hand the result over unless another runner was first; then wait for
      // End like a sender on an unbuffered channel would.
      std::unique_lock lock(mu_);
      if (!first_) first_ = std::move(result);
      cv_.notify_all();
      cv_.wait(lock, [this] { return end_; });
    });
  }

  Error first;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return first_.has_value() || done_; });
  }
  for (auto& r : runners) {
    for (;;) {
      {
        std::lock_guard lock(r->lock);
        if (r->status == 0) break;
      }
      if (r->Stop) r->Stop();
      std::unique_lock lock(mu_);
      // Sleep 300 ms, or less when the runner finishes meanwhile.
      cv_.wait_for(lock, std::chrono::milliseconds(300), [&] {
        // Taken with mu_ held, so no code may lock mu_ while holding a runner's lock; the runner
        // threads release theirs first.
        std::lock_guard rl(r->lock);
        return r->status == 0;
      });
    }
  }
  {
    std::lock_guard lock(mu_);
    if (first_) first = *first_;
    end_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  return first;
}

Error RunnerGroup::Done() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  std::vector<std::shared_ptr<Runner>> runners;
  {
    std::lock_guard lock(mu_);
    runners = Runners;
  }
  for (auto& r : runners) {
    bool running;
    {
      std::lock_guard lock(r->lock);
      running = r->status == 1;
    }
    if (running && r->Stop) r->Stop();
  }
  return {};
}

}  // namespace socks5
