// Service manager notifications as datagrams on a local socket.
#include "notify.hpp"

#include <cstdlib>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#ifndef _WIN32
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#endif

namespace socks5::notify {

namespace {

#ifndef _WIN32
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Call it straight after the failing call, before anything else can overwrite errno.
std::error_code Errno() { return {errno, std::system_category()}; }

// Whole microseconds: 2 s and 5000 ns give 2000005.
unsigned long long MonotonicMicroseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000ull + static_cast<unsigned long long>(ts.tv_nsec) / 1000;
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};
#endif

}  // namespace

bool Enabled() {
#ifdef _WIN32
  return false;
#else
  return !Env("NOTIFY_SOCKET").empty();
#endif
}

// With no socket named in the environment this succeeds without sending, so callers need not ask
// Enabled() first. Each call opens its own socket and closes it on return.
Error Send(std::string_view state) {
#ifdef _WIN32
  (void)state;
  return {};
#else
  const std::string path = Env("NOTIFY_SOCKET");
  if (path.empty()) return {};
  auto fail = [&](const std::string& why) {
    return Error::Text(fmt::format("notify {}: {}", path, why));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Reading path[0] relies on the empty case having returned above. A lone "/" or "@" names
  // nothing and is refused too.
  if ((path[0] != '/' && path[0] != '@') || path.size() < 2) {
    return fail("not a socket path or an abstract socket name");
  }
  // A file path must leave one byte for its terminating NUL, while an abstract name may fill
  // sun_path completely.
  if (path.size() > sizeof addr.sun_path - (path[0] == '/' ? 1 : 0)) return fail("name too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  // An abstract name starts with a NUL byte and is as long as it is given,
  // with no terminator.
  if (path[0] == '@') addr.sun_path[0] = '\0';
  // The length tells the kernel where the name ends: "/run/x" counts 6+1 bytes, the NUL coming
  // from the zeroed addr, and "@x" counts just 2. Extra bytes would become part of an abstract
  // name.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '/' ? 1 : 0));

  Descriptor sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return fail(Errno().message());
  for (;;) {
    const ssize_t n = ::sendto(sock.fd, state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), len);
    if (n >= 0) return {};
    // A signal that interrupts the send is no failure; the same datagram is tried again.
    if (errno != EINTR) return fail(Errno().message());
  }
#endif
}

std::string ReloadingMessage(unsigned long long monotonicMicroseconds) {
  return fmt::format("RELOADING=1\nMONOTONIC_USEC={}", monotonicMicroseconds);
}

Error Ready() { return Send("READY=1"); }

Error Reloading() {
#ifdef _WIN32
  return {};
#else
  if (!Enabled()) return {};
  return Send(ReloadingMessage(MonotonicMicroseconds()));
#endif
}

Error Stopping() { return Send("STOPPING=1"); }

Error Status(std::string_view text) {
  std::string line = "STATUS=";
  // Newlines separate the assignments in a message, so one left in the text would end the status
  // early and start another assignment.
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  return Send(line);
}

// JOURNAL_STREAM has the form device:inode. It is inherited, so its presence alone proves nothing:
// stderr may have been redirected since, and only a match with the descriptor's own numbers
// counts.
bool StderrIsJournal() {
#ifdef _WIN32
  return false;
#else
  const std::string stream = Env("JOURNAL_STREAM");
  const auto colon = stream.find(':');
  if (stream.empty() || colon == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long long dev = std::strtoull(stream.c_str(), &end, 10);
  // Parsing must stop exactly at the colon, so "12x:34" fails. For ":34" strtoull converts nothing
  // and also stops at the colon, hence the separate test for position 0.
  if (end != stream.c_str() + colon || colon == 0) return false;
  const char* inoText = stream.c_str() + colon + 1;
  const unsigned long long ino = std::strtoull(inoText, &end, 10);
  // An empty inode part leaves end on the final NUL as a good number does, so it needs its own
  // test.
  if (*inoText == '\0' || *end != '\0') return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
#endif
}

}  // namespace socks5::notify
