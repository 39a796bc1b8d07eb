/*
 * Runs password checks on a few threads, sharing them out between networks. Submit puts a job in
 * its network's queue in one of two lanes, Work takes jobs out again, and both lanes and the stop
 * flag are guarded by one mutex. Jobs are called with that mutex released, whether they run or are
 * skipped.
 */
#include "accounts/password_check_pool.hpp"

#include <algorithm>
#include <utility>

#include "platform/platform.hpp"

namespace socks5 {

PasswordCheckPool::PasswordCheckPool(std::size_t threads, std::size_t maxQueued, std::size_t perNetwork)
    : threadCount_(std::max<std::size_t>(threads, 1)),
      maxQueued_(maxQueued),
      perNetwork_(std::max<std::size_t>(perNetwork, 1)) {}

PasswordCheckPool::~PasswordCheckPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Each thread leaves only once both lanes are empty, so joining also waits for the queued jobs
  // to be reported as skipped.
  for (auto& t : threads_) t.join();
  // Never started: nothing can be queued without a thread.
}

bool PasswordCheckPool::Submit(Job job, const std::string& network, bool known) {
  Job pushedOut;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (!Queue(known ? known_ : others_, job, network, pushedOut)) return false;
    if (threads_.empty()) {
      for (std::size_t i = 0; i < threadCount_; ++i) threads_.emplace_back([this] {
        platform::LowerThreadPriority();
        Work();
      });
    }
  }
  cv_.notify_one();
  // Runs on the submitting thread, after the lock is released.
  if (pushedOut) pushedOut(true);
  return true;
}

void PasswordCheckPool::SkipQueued() {
  std::vector<Job> skipped;
  {
    std::lock_guard lock(mu_);
    for (Lane* lane : {&known_, &others_}) {
      Job job;
      while (Take(*lane, job)) skipped.push_back(std::move(job));
    }
  }
  // Called outside the lock, so a job may submit another without deadlock.
  for (auto& job : skipped) job(true);
}

bool PasswordCheckPool::Queue(Lane& lane, Job& job, const std::string& network, Job& pushedOut) {
  auto mine = lane.waiting.find(network);
  const std::size_t waiting = mine == lane.waiting.end() ? 0 : mine->second.size();
  if (waiting >= perNetwork_) return false;
  if (lane.queued >= maxQueued_) {
    // The lane is full: the network with the most waiting gives up its
    // newest, if it has more than this one.
    auto largest = lane.waiting.end();
    for (auto it = lane.waiting.begin(); it != lane.waiting.end(); ++it) {
      if (largest == lane.waiting.end() || it->second.size() > largest->second.size()) largest = it;
    }
    // With 0 waiting here, the largest needs at least 2: it drops to 1 and this network rises to
    // 1. The loser therefore keeps a job, and its place in turns stays valid.
    if (largest == lane.waiting.end() || largest->second.size() <= waiting + 1) return false;
    pushedOut = std::move(largest->second.back());
    largest->second.pop_back();
    --lane.queued;
  }
  if (mine == lane.waiting.end()) mine = lane.waiting.try_emplace(network).first;
  // A network stands in turns once while it has jobs waiting; Take relies on this when it reads
  // the front of its queue.
  if (mine->second.empty()) lane.turns.push_back(network);
  mine->second.push_back(std::move(job));
  ++lane.queued;
  return true;
}

bool PasswordCheckPool::Take(Lane& lane, Job& job) {
  if (lane.turns.empty()) return false;
  std::string network = std::move(lane.turns.front());
  lane.turns.pop_front();
  auto it = lane.waiting.find(network);
  job = std::move(it->second.front());
  it->second.pop_front();
  --lane.queued;
  if (it->second.empty()) {
    lane.waiting.erase(it);
  } else {
    // Back to the end of the line: with A holding two jobs and B one, the order is A, B, A.
    lane.turns.push_back(std::move(network));
  }
  return true;
}

void PasswordCheckPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || known_.queued > 0 || others_.queued > 0; });
    Job job;
    if (!Take(known_, job) && !Take(others_, job)) return;  // stopping, and nothing left to report
    // Read while the lock is still held, as the destructor may set it meanwhile.
    const bool stopping = stopping_;
    lock.unlock();
    job(stopping);
    job = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace socks5
