// What posix.cpp gives the POSIX systems' own platform files.
#pragma once

namespace socks5::platform::detail {

// No-delay, keep-alive and its 15-second period on one native socket.
void ApplyTCPOptions(int fd);

}  // namespace socks5::platform::detail
