// The threads that check hashed passwords, away from the I/O threads: a
// check costs milliseconds by design and would stall every session of its
// thread meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace socks5 {

// A few threads and a bounded queue. The threads start with the first job.
class PasswordCheckPool {
 public:
  // A job is told whether the pool is stopping: it should then skip its
  // work and only report.
  using Job = std::function<void(bool stopping)>;

  PasswordCheckPool(std::size_t threads, std::size_t maxQueued);
  // Runs the jobs still queued as stopping, and joins the threads.
  ~PasswordCheckPool();
  PasswordCheckPool(const PasswordCheckPool&) = delete;
  PasswordCheckPool& operator=(const PasswordCheckPool&) = delete;

  // Queues `job`; false, without queueing it, when maxQueued jobs wait
  // already (or the pool is stopping).
  bool Submit(Job job);

 private:
  void Work();

  const std::size_t threadCount_;
  const std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace socks5
