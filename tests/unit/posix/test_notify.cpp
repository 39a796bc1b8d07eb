// Service manager notifications: the test plays the manager with a datagram
// socket of its own, named by NOTIFY_SOCKET, and reads what arrives.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops/notify.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace socks5 {
namespace {

// Sets an environment variable for the lifetime of the object (unset when
// `value` is null), then puts back what was there.
class EnvVar {
 public:
  // Keeps the name as a bare pointer, which must outlive the object, but copies the old value, as
  // setenv may invalidate it.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A datagram socket bound to a path or an abstract name, as the service
// manager's is.
class ManagerSocket {
 public:
  // `name` is what NOTIFY_SOCKET will hold: "/path" or "@abstract".
  explicit ManagerSocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy() adds no terminator; the zeroed address supplies it. The name has to fit in sun_path.
    name_.copy(addr.sun_path, name_.size());
    // On Linux a leading NUL byte marks an abstract name.
    if (name_[0] == '@') addr.sun_path[0] = '\0';
    // A path's length includes its terminating NUL, but in an abstract name each counted byte is
    // part of the name. So "/tmp/a" counts 7 bytes and "@a" counts 2.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (name_[0] == '/'));
    // A socket file left at this path would make bind fail.
    if (name_[0] == '/') ::unlink(name_.c_str());
    // Only recorded here; the test asserts it through Bound().
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~ManagerSocket() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool Bound() const { return bound_; }
  const std::string& Name() const { return name_; }

  // The next datagram, or nothing when none came within the limit.
  std::optional<std::string> Next() {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 after 5 seconds and -1 on an error; both count as no datagram.
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// Whole microseconds, rounded down: 2 s and 1500 ns give 2000001. Rounding keeps the order of
// readings, so they can bracket the value sent in the reload message.
unsigned long long MonotonicMicroseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000ull + static_cast<unsigned long long>(ts.tv_nsec) / 1000;
}

// The process id keeps test processes running at the same time off each other's sockets.
std::string UniqueName(const char* prefix) {
  return std::string(prefix) + "socks5-notify-test-" + std::to_string(::getpid());
}

TEST(Notify, MessagesArriveInOrderOnPathAndAbstractSockets) {
  for (const std::string& name : {"/tmp/" + UniqueName(""), UniqueName("@")}) {
    SCOPED_TRACE(name);
    ManagerSocket manager(name);
    ASSERT_TRUE(manager.Bound());
    EnvVar env("NOTIFY_SOCKET", name.c_str());
    EXPECT_TRUE(notify::Enabled());

    // The program's order: ready, a reload, stopping.
    const unsigned long long before = MonotonicMicroseconds();
    // A braced list is evaluated left to right, so the calls run in the order written. All six
    // datagrams wait in the manager's socket until they are read below.
    for (Error err : {notify::Ready(), notify::Status("serving on :1080"), notify::Reloading(), notify::Ready(),
                      notify::Status("draining\n3 sessions open"), notify::Stopping()}) {
      EXPECT_FALSE(err) << err.message();
    }
    const unsigned long long after = MonotonicMicroseconds();

    EXPECT_EQ(manager.Next(), "READY=1");
    EXPECT_EQ(manager.Next(), "STATUS=serving on :1080");
    auto reloading = manager.Next();
    ASSERT_TRUE(reloading);
    const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
    // rfind from position 0 can match only at the start, so this tests for a prefix; the digits
    // follow it.
    ASSERT_EQ(reloading->rfind(prefix, 0), 0u) << *reloading;
    const unsigned long long usec = std::stoull(reloading->substr(prefix.size()));
    EXPECT_GE(usec, before);
    EXPECT_LE(usec, after);
    EXPECT_EQ(manager.Next(), "READY=1");
    // The newline arrives as a space, because in this protocol a newline would begin another
    // assignment.
    EXPECT_EQ(manager.Next(), "STATUS=draining 3 sessions open");
    EXPECT_EQ(manager.Next(), "STOPPING=1");
  }
}

// An unset variable is no failure: each call returns an empty Error.
TEST(Notify, NothingToDoWithoutTheVariable) {
  EnvVar env("NOTIFY_SOCKET", nullptr);
  EXPECT_FALSE(notify::Enabled());
  EXPECT_FALSE(notify::Ready());
  EXPECT_FALSE(notify::Reloading());
  EXPECT_FALSE(notify::Stopping());
}

TEST(Notify, UnusableSocketNamesFail) {
  struct Case {
    const char* name;
    std::string value;
  };
  // The last path is 205 bytes, more than the 108 that sun_path holds on Linux. The absent path is
  // one where no socket was bound.
  const std::vector<Case> cases = {
      {"relative path", "run/notify"},
      {"a lone @", "@"},
      {"vsock address", "vsock:2:1234"},
      {"nobody listening", "/tmp/" + UniqueName("absent-")},
      {"path too long", "/tmp/" + std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvVar env("NOTIFY_SOCKET", c.value.c_str());
    const Error err = notify::Ready();
    ASSERT_TRUE(err);
    // Checks only the common "notify " text, since the reason differs from case to case.
    EXPECT_NE(err.message().find("notify "), std::string::npos) << err.message();
  }
}

TEST(Notify, StderrIsTheJournalOnlyWhenTheStreamMatches) {
  // The expected device and inode come from the real stderr, so the test works wherever the runner
  // sends its output.
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool journal;
  };
  // Each case after the first spoils one thing about the matching value. The trailing "x" catches
  // a parser that stops after the digits without checking that the text has ended.
  const std::vector<Case> cases = {
      {"stderr's own device and inode", dev + ":" + ino, true},
      {"another inode", dev + ":" + std::to_string(st.st_ino + 1), false},
      {"another device", std::to_string(st.st_dev + 1) + ":" + ino, false},
      {"no colon", dev + ino, false},
      {"trailing text", dev + ":" + ino + "x", false},
      {"empty inode", dev + ":", false},
      {"empty device", ":" + ino, false},
      {"unset", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a value passes null, which makes EnvVar unset the variable rather than set it
    // empty.
    EnvVar env("JOURNAL_STREAM", c.value ? c.value->c_str() : nullptr);
    EXPECT_EQ(notify::StderrIsJournal(), c.journal);
  }
}

}  // namespace
}  // namespace socks5
