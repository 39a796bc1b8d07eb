// The threads that check hashed passwords, away from the I/O threads: a
// check costs milliseconds by design and would stall every session of its
// thread meanwhile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace socks5 {

// A few threads and bounded queues, fair between client networks. The
// checks wait in one queue per network and the networks take turns, so that
// a flood from one network delays that network alone. Clients known to log
// in from their network (see KnownLogins) wait in a lane of their own,
// bounded apart and served first: a flood from networks that never logged in
// cannot lock them out. The threads start with the first check, at a lower
// priority than the I/O threads.
class PasswordCheckPool {
 public:
  // A job is told whether it is to be skipped (the pool is stopping, or it
  // was pushed out of its queue): it should then only report.
  using Job = std::function<void(bool skipped)>;

  // `maxQueued`: the checks that may wait in each lane; `perNetwork`: those
  // one network may have waiting in a lane.
  PasswordCheckPool(std::size_t threads, std::size_t maxQueued, std::size_t perNetwork);
  // Runs the jobs still queued as skipped, and joins the threads.
  ~PasswordCheckPool();
  PasswordCheckPool(const PasswordCheckPool&) = delete;
  PasswordCheckPool& operator=(const PasswordCheckPool&) = delete;

  // Queues `job` for `network`, in the known lane when `known`. False,
  // without queueing it, when the network has its share waiting already,
  // or when the lane is full and no network has more waiting than this one
  // (or the pool is stopping). A full lane otherwise makes room: the
  // network with the most waiting loses its newest check, which is run as
  // skipped.
  bool Submit(Job job, const std::string& network, bool known = false);

  // Runs every job still waiting as skipped, at once; the pool goes on
  // taking new ones.
  void SkipQueued();

  std::size_t Threads() const { return threadCount_; }

 private:
  // One lane's queues: per network, and the networks in turn order.
  struct Lane {
    std::unordered_map<std::string, std::deque<Job>> waiting;
    std::deque<std::string> turns;
    std::size_t queued = 0;
  };
  // With mu_ held: queues `job`, or hands back the job it pushed out, or
  // refuses (false).
  bool Queue(Lane& lane, Job& job, const std::string& network, Job& pushedOut);
  // With mu_ held: the next job of the lane, its networks in turn.
  static bool Take(Lane& lane, Job& job);
  void Work();

  const std::size_t threadCount_;
  const std::size_t maxQueued_;
  const std::size_t perNetwork_;
  std::mutex mu_;
  std::condition_variable cv_;
  Lane known_, others_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace socks5
