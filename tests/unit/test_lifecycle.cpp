// The program's run loop around a real server on loopback, driven through
// its request calls (the signals map onto the same calls).
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "lifecycle.hpp"
#include "socks5/log.hpp"
#include "test_util.hpp"

namespace socks5::app {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

using test::Eventually;

// Fixture that owns the server, the loop and the future of the thread running it. Members are
// destroyed in reverse order, so run_, whose destructor waits for Run to return, goes before life_
// and server_, which that thread uses.
class LifecycleTest : public ::testing::Test {
 protected:
  // Runs the loop on a thread of its own, on a server at `addr`.
  void Start(LifecycleSettings settings, const std::string& addr = "127.0.0.1:0") {
    // Overrides whatever the test passed, so only Reload and Stop calls drive the loop.
    settings.handleSignals = false;
    auto [s, err] = NewClassicServer(addr, "127.0.0.1", "", "", 0, 60);
    ASSERT_FALSE(err) << err.message();
    server_ = std::move(s);
    life_ = std::make_unique<Lifecycle>(*server_, std::move(settings));
    // Without launch::async the call could be deferred, and Run would not start until someone
    // asked for its result. The ready callback counts in an atomic because the test thread reads
    // it meanwhile.
    run_ = std::async(std::launch::async, [this] { return life_->Run([this] { ++readyCalls_; }); });
  }

  // Run's result, once it has returned (a failure when it does not).
  RunResult Ended() {
    // Returning early would not help: the destructor of a future from std::async blocks until Run
    // ends.
    if (run_.wait_for(test::kIoLimit) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      std::abort();  // rather than hang the run
    }
    // get() empties the future, so a test can call Ended only once.
    return run_.get();
  }

  // Polls, since the lines come from the loop's thread. It matches a substring of any line
  // captured so far, so the time prefix does not matter.
  bool Logged(const std::string& text) const {
    return Eventually([&] {
      for (const auto& line : capture_.Lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  // A connection to the server that stays in its handshake: an open session.
  tcp::socket OpenSession() {
    tcp::socket s(io_);
    // connect can return before the server has accepted, so tests wait for OpenSessions to reach 1
    // before relying on the session.
    s.connect({asio::ip::address_v4::loopback(), server_->TCPPort()});
    return s;
  }

  test::LogCapture capture_;
  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Lifecycle> life_;
  std::future<RunResult> run_;
  std::atomic<int> readyCalls_{0};
};

TEST_F(LifecycleTest, ReloadFailureKeepsServingAndStopDrains) {
  std::atomic<int> reloads{0};
  LifecycleSettings settings;
  // The call count picks the outcome: the first fails, the second succeeds, the third succeeds but
  // names two settings it left alone. The test waits for each log line before the next Reload,
  // which keeps the calls in step.
  settings.reload = [&](std::vector<std::string>& notApplied) -> Error {
    if (++reloads == 1) return Error::Text("users file u.txt: line 2: no colon");
    if (reloads == 3) notApplied = {"listen", "idle-timeout"};
    return Error{};
  };
  Start(settings);
  ASSERT_TRUE(Eventually([&] { return readyCalls_ == 1; })) << "never ready";

  life_->Reload();
  EXPECT_TRUE(Logged("reload failed, the settings in use stay: users file u.txt: line 2: no colon"));
  life_->Reload();
  EXPECT_TRUE(Logged("settings reloaded"));
  life_->Reload();
  EXPECT_TRUE(Logged("settings reloaded; new sessions use them; changed but not applied until a restart: listen, "
                     "idle-timeout"));
  EXPECT_EQ(reloads, 3);
  // Still serving after both.
  auto session = OpenSession();
  ASSERT_TRUE(Eventually([&] { return server_->OpenSessions() == 1; }));
  // The session has to be gone before Stop, or the drain would not start at 0 sessions.
  session.close();
  ASSERT_TRUE(Eventually([&] { return server_->OpenSessions() == 0; }));

  life_->Stop("SIGTERM");
  const RunResult r = Ended();
  EXPECT_FALSE(r.failure) << r.failure.message();
  EXPECT_FALSE(r.cutShort);
  EXPECT_TRUE(Logged("SIGTERM: stopping; 0 sessions open, waiting up to 30 s for them to end"));
  EXPECT_TRUE(Logged("stopped: 0 sessions cut"));
  EXPECT_EQ(readyCalls_, 1);
}

TEST_F(LifecycleTest, SecondStopCutsTheDrainShort) {
  LifecycleSettings settings;
  // An hour cannot run out during the test, so only the second Stop can end the drain.
  settings.drainTimeout = std::chrono::hours(1);
  Start(settings);
  ASSERT_TRUE(Eventually([&] { return readyCalls_ == 1; })) << "never ready";
  auto session = OpenSession();
  ASSERT_TRUE(Eventually([&] { return server_->OpenSessions() == 1; }));

  life_->Stop("SIGTERM");
  // Seeing this line first makes sure the next Stop arrives while the drain is under way.
  ASSERT_TRUE(Logged("SIGTERM: stopping; 1 session open, waiting up to 3600 s for it to end"));
  // A zero wait only asks for the state: timeout means Run is still going.
  EXPECT_EQ(run_.wait_for(0s), std::future_status::timeout) << "Run did not wait for the open session";
  life_->Stop("SIGTERM");
  const RunResult r = Ended();
  EXPECT_FALSE(r.failure) << r.failure.message();
  EXPECT_TRUE(r.cutShort);
  EXPECT_TRUE(Logged("SIGTERM again: closing the 1 session still open now"));
  EXPECT_TRUE(Logged("stopped: 1 session cut"));
}

TEST_F(LifecycleTest, ServingThatCannotStartEndsTheRunWithItsFailure) {
  // The port is taken by another socket.
  tcp::acceptor taken(io_, {asio::ip::address_v4::loopback(), 0});
  const auto port = taken.local_endpoint().port();
  // Creating the server must succeed even on a taken port, as Start asserts; the failure is
  // expected only in Run's result.
  Start({}, "127.0.0.1:" + std::to_string(port));
  const RunResult r = Ended();
  EXPECT_TRUE(r.failure);
  EXPECT_EQ(readyCalls_, 0) << "ready although no socket was open";
}

}  // namespace
}  // namespace socks5::app
