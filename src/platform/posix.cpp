// What Linux shares with other POSIX systems: socket options, descriptor
// limits, file modes, resolver failures and the service manager's socket.
#include "platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <asio/error.hpp>

#include "native.hpp"
#include "posix.hpp"

namespace socks5::platform {

namespace detail {

std::error_code LastError() { return {errno, asio::error::get_system_category()}; }

namespace {

// Out of descriptors, the resolver can neither read its files nor open its
// sockets, and says so as an unknown name or with an unrelated errno. A
// socket that cannot be opened either tells the real cause.
std::optional<int> DescriptorShortage() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (errno == EMFILE || errno == ENFILE) return errno;
  return std::nullopt;
}

constexpr int kKeepAliveSeconds = 15;

}  // namespace

std::string LookupFailureText(int rc, int sysErr) {
  if (auto shortage = DescriptorShortage()) return std::system_category().message(*shortage);
  if (rc == EAI_SYSTEM) return sysErr ? std::system_category().message(sysErr) : "system error";
  return ::gai_strerror(rc);
}

bool QuickRebindIsSafe() { return true; }

void ApplyTCPOptions(int fd) {
  const int on = 1, secs = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace detail

void SetTCPOptions(asio::ip::tcp::socket& s) { detail::ApplyTCPOptions(s.native_handle()); }

void LowerThreadPriority() {
#ifdef __linux__
  // Linux schedules each thread by its own nice value.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
#endif
}

// The interfaces' own addresses, not a trial bind: a host that allows
// binding foreign addresses (ip_nonlocal_bind) would make every address look
// local.
bool IsLocalAddress(const asio::ip::address& ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i && !found; i = i->ifa_next) found = i->ifa_addr && detail::AddressIs(i->ifa_addr, ip);
  ::freeifaddrs(list);
  return found;
}

// Accepted sockets are cloned from the listener, options included.
void SetAcceptedTCPOptions(asio::ip::tcp::socket&) {}

void RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::size_t FileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(rl.rlim_cur);
}

bool ReadableByOthers(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if ((st.st_mode & S_IROTH) != 0) return true;
  if ((st.st_mode & S_IRGRP) == 0) return false;
  // A file shared with a group this process belongs to (a service's own
  // group, reading a file root owns) is readable by whom it is meant for.
  if (st.st_gid == ::getegid()) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  if (count < 0) return true;
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), st.st_gid) == groups.end();
}

bool IsOutOfDescriptors(const std::error_code& ec) {
  if (ec == asio::error::no_descriptors) return true;
  return ec.category() == asio::error::get_system_category() && ec.value() == ENFILE;
}

SpareDescriptor::SpareDescriptor() { Reacquire(); }

SpareDescriptor::~SpareDescriptor() { Release(); }

bool SpareDescriptor::Release() {
  if (fd_ < 0) return false;
  ::close(fd_);
  fd_ = -1;
  return true;
}

void SpareDescriptor::Reacquire() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

namespace detail {

bool IsTransientAcceptErrorHere(const std::error_code& ec) {
  const int v = ec.category() == asio::error::get_system_category() ? ec.value() : 0;
  return v == ENFILE || v == EPROTO || v == EPERM || v == ENETDOWN || v == ENOPROTOOPT ||
         v == EHOSTDOWN || v == ENONET || v == EHOSTUNREACH || v == EOPNOTSUPP || v == ENETUNREACH;
}

// Asio's names cover every receive failure that passes here.
bool IsTransientReceiveErrorHere(const std::error_code&) { return false; }

}  // namespace detail

bool IsAddressInUseOrUnavailable(const std::error_code& ec) {
  if (ec == asio::error::address_in_use) return true;
  return ec.category() == asio::error::get_system_category() && ec.value() == EADDRNOTAVAIL;
}

void PrepareUDPSocket(asio::ip::udp::socket& s) {
  std::error_code ec;
  s.non_blocking(true, ec);
}

// ---------------------------------------------------------------------------
// The service manager and the process's standard streams.

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string ErrnoText() { return std::system_category().message(errno); }

}  // namespace

std::string NotifySocket() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  return v ? std::string(v) : std::string();
}

std::optional<std::string> SendToLocalSocket(const std::string& name, std::string_view datagram) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((name[0] != '/' && name[0] != '@') || name.size() < 2) {
    return "not a socket path or an abstract socket name";
  }
  if (name.size() > sizeof addr.sun_path - (name[0] == '/' ? 1 : 0)) return "name too long";
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name starts with a NUL byte and is as long as it is given,
  // with no terminator.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0));

  Descriptor sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return ErrnoText();
  for (;;) {
    const ssize_t n = ::sendto(sock.fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), len);
    if (n >= 0) return std::nullopt;
    if (errno != EINTR) return ErrnoText();
  }
}

unsigned long long MonotonicMicroseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000ull + static_cast<unsigned long long>(ts.tv_nsec) / 1000;
}

std::optional<std::pair<unsigned long long, unsigned long long>> StderrFileId() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return std::nullopt;
  return std::pair{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

}  // namespace socks5::platform
