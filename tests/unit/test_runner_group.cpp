// RunnerGroup: the first result wins, the other runners are stopped (again
// and again until their Start returns), and Done ends a Wait.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "socks5/runner_group.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

using namespace std::chrono_literals;

// A runner for tests. Its Start returns `result` at once, or, when it blocks,
// once its Stop has been called `stopsNeeded` times, or when the test
// releases it. It counts its calls.
class TestRunner {
 public:
  static std::shared_ptr<TestRunner> Immediate(Error result) {
    auto t = std::make_shared<TestRunner>();
    t->blocks_ = false;
    t->result_ = std::move(result);
    return t;
  }
  static std::shared_ptr<TestRunner> Blocking(int stopsNeeded, Error result = {}) {
    auto t = std::make_shared<TestRunner>();
    t->stopsNeeded_ = stopsNeeded;
    t->result_ = std::move(result);
    return t;
  }

  std::shared_ptr<Runner> Make(const std::shared_ptr<TestRunner>& self) {
    auto r = std::make_shared<Runner>();
    r->Start = [self] { return self->Start(); };
    r->Stop = [self] { return self->Stop(); };
    return r;
  }

  Error Start() {
    std::unique_lock lock(mu_);
    ++starts_;
    cv_.notify_all();
    if (blocks_) cv_.wait(lock, [&] { return stops_ >= stopsNeeded_ || released_; });
    returned_ = true;
    return result_;
  }

  Error Stop() {
    std::lock_guard lock(mu_);
    ++stops_;
    cv_.notify_all();
    return {};
  }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Waits (bounded) until Start has been entered.
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, test::kIoLimit, [&] { return starts_ > 0; });
  }

  int starts() { std::lock_guard l(mu_); return starts_; }
  int stops() { std::lock_guard l(mu_); return stops_; }
  bool returned() { std::lock_guard l(mu_); return returned_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocks_ = true;
  int stopsNeeded_ = 1;
  Error result_;
  int starts_ = 0, stops_ = 0;
  bool released_ = false, returned_ = false;
};

// Wait, bounded: when it has not returned in time, every runner is released
// so that the test can fail instead of hanging.
std::optional<Error> WaitBounded(RunnerGroup& g,
                                 const std::vector<std::shared_ptr<TestRunner>>& runners) {
  auto fut = std::async(std::launch::async, [&g] { return g.Wait(); });
  if (fut.wait_for(10s) == std::future_status::ready) return fut.get();
  for (const auto& r : runners) r->Release();
  fut.wait();
  return std::nullopt;
}

TEST(RunnerGroup, FirstResultWinsAndTheOthersAreStopped) {
  struct Case {
    const char* name;
    Error first;
    int position;  // where the runner that ends first stands in the list
  };
  const Case cases[] = {
      {"a named failure", ErrVersion, 0},
      {"a formatted failure, second in the list", Error::Text("accept: listener closed"), 1},
      {"no failure", Error{}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto quick = TestRunner::Immediate(c.first);
    auto slow = TestRunner::Blocking(1, ErrBadRequest);
    RunnerGroup g = NewRunnerGroup();
    if (c.position == 0) {
      g.Add(quick->Make(quick));
      g.Add(slow->Make(slow));
    } else {
      g.Add(slow->Make(slow));
      g.Add(quick->Make(quick));
    }
    auto result = WaitBounded(g, {quick, slow});
    ASSERT_TRUE(result) << "Wait did not return";
    EXPECT_EQ(*result, c.first);
    // Wait returned only after the stopped runner's Start had returned.
    EXPECT_TRUE(slow->returned());
    EXPECT_GE(slow->stops(), 1);
    // The runner whose result came first is not stopped.
    EXPECT_EQ(quick->stops(), 0);
    EXPECT_EQ(quick->starts(), 1);
    EXPECT_EQ(slow->starts(), 1);
  }
}

TEST(RunnerGroup, StopIsRepeatedUntilStartReturns) {
  auto quick = TestRunner::Immediate(ErrVersion);
  auto stubborn = TestRunner::Blocking(2);  // ignores the first Stop
  RunnerGroup g = NewRunnerGroup();
  g.Add(quick->Make(quick));
  g.Add(stubborn->Make(stubborn));
  auto result = WaitBounded(g, {quick, stubborn});
  ASSERT_TRUE(result) << "Wait did not return";
  EXPECT_EQ(*result, ErrVersion);
  EXPECT_GE(stubborn->stops(), 2);
  EXPECT_TRUE(stubborn->returned());
}

TEST(RunnerGroup, DoneDuringWaitStopsEveryRunner) {
  auto a = TestRunner::Blocking(1, ErrVersion);
  auto b = TestRunner::Blocking(1, ErrVersion);
  RunnerGroup g = NewRunnerGroup();
  g.Add(a->Make(a));
  g.Add(b->Make(b));
  std::thread doner([&] {
    if (a->WaitStarted() && b->WaitStarted()) g.Done();
  });
  auto result = WaitBounded(g, {a, b});
  doner.join();
  ASSERT_TRUE(result) << "Wait did not return";
  EXPECT_EQ(*result, ErrVersion);  // the result of a stopped runner
  EXPECT_TRUE(a->returned());
  EXPECT_TRUE(b->returned());
}

TEST(RunnerGroup, DoneBeforeWait) {
  auto a = TestRunner::Blocking(1);
  RunnerGroup g = NewRunnerGroup();
  g.Add(a->Make(a));
  EXPECT_FALSE(g.Done());
  auto result = WaitBounded(g, {a});
  ASSERT_TRUE(result) << "Wait did not return";
  EXPECT_TRUE(a->returned());
  EXPECT_EQ(a->starts(), 1);
}

}  // namespace
}  // namespace socks5
