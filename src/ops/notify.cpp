// Service manager notifications as datagrams on a local socket.
#include "ops/notify.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace socks5::notify {

bool Enabled() { return !platform::NotifySocket().empty(); }

// An unset socket counts as success, so Ready, Stopping and Status can call this without asking
// Enabled first. A failure names the socket path and the platform's reason.
Error Send(std::string_view state) {
  const std::string path = platform::NotifySocket();
  if (path.empty()) return {};
  if (auto why = platform::SendToLocalSocket(path, state)) {
    return Error::Text(fmt::format("notify {}: {}", path, *why));
  }
  return {};
}

std::string ReloadingMessage(unsigned long long monotonicMicroseconds) {
  return fmt::format("RELOADING=1\nMONOTONIC_USEC={}", monotonicMicroseconds);
}

Error Ready() { return Send("READY=1"); }

Error Reloading() {
  // Spares the clock reading and the formatting; Send would return success by itself here.
  if (!Enabled()) return {};
  return Send(ReloadingMessage(platform::MonotonicMicroseconds()));
}

Error Stopping() { return Send("STOPPING=1"); }

Error Status(std::string_view text) {
  std::string line = "STATUS=";
  // Were "a\nb" sent as it is, the manager would read b as an assignment of its own; here it
  // becomes "STATUS=a b".
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  return Send(line);
}

bool StderrIsJournal() {
  const char* env = std::getenv("JOURNAL_STREAM");
  const std::string stream = env ? env : "";
  const auto colon = stream.find(':');
  if (stream.empty() || colon == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long long dev = std::strtoull(stream.c_str(), &end, 10);
  // The number has to end exactly at the colon: "8:1234" gives device 8 and inode 1234, while
  // ":1234" and "8x:1234" are turned down.
  if (end != stream.c_str() + colon || colon == 0) return false;
  const char* inoText = stream.c_str() + colon + 1;
  const unsigned long long ino = std::strtoull(inoText, &end, 10);
  if (*inoText == '\0' || *end != '\0') return false;
  const auto stderrId = platform::StderrFileId();
  return stderrId && stderrId->first == dev && stderrId->second == ino;
}

}  // namespace socks5::notify
