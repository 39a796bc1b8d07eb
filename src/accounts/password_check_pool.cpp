#include "accounts/password_check_pool.hpp"

#include <algorithm>

namespace socks5 {

PasswordCheckPool::PasswordCheckPool(std::size_t threads, std::size_t maxQueued)
    : threadCount_(std::max<std::size_t>(threads, 1)), maxQueued_(maxQueued) {}

PasswordCheckPool::~PasswordCheckPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  // Never started: nothing can be queued without a thread.
}

bool PasswordCheckPool::Submit(Job job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(std::move(job));
    if (threads_.empty()) {
      for (std::size_t i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { Work(); });
    }
  }
  cv_.notify_one();
  return true;
}

void PasswordCheckPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to report
    Job job = std::move(queue_.front());
    queue_.pop_front();
    const bool stopping = stopping_;
    lock.unlock();
    job(stopping);
    lock.lock();
  }
}

}  // namespace socks5
