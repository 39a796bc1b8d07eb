// The console program: socks5-server PORT
#include <cstdio>
#include <string>

#include "socks5/log.hpp"
#include "socks5/platform.hpp"
#include "socks5/server.hpp"

namespace {
constexpr int kUsageError = 2;
constexpr int kServeError = 1;
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("start socks5 server error must provide listen port !\n", stdout);
    return kUsageError;
  }
  if (argc > 3) {
    std::fputs("start socks5 server error !\n", stdout);
    return kUsageError;
  }
  socks5::platform::RaiseFileLimit();
  // No credentials: clients are asked for no authentication.
  const std::string username, password;
  auto [server, err] = socks5::NewClassicServer(std::string(":") + argv[1], "0.0.0.0", username, password, 0, 60);
  if (err) {
    socks5::Log(err);
    return kServeError;
  }
  if (socks5::Error serr = server->ListenAndServe()) {
    socks5::Log(serr);
    // Open relays end with the process; skip tearing them down one by one.
    std::fflush(nullptr);
    std::_Exit(kServeError);
  }
  return 0;
}
