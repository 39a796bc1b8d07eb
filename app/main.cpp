// The console program: socks5-server [OPTIONS] [PORT]
#include <cstdio>
#include <string>

#include "options.hpp"
#include "socks5/log.hpp"
#include "socks5/platform.hpp"
#include "socks5/server.hpp"

namespace {

// Writes what a start-up step had to say; its status, if it ends here.
std::optional<int> Tell(const socks5::app::Outcome& out) {
  if (!out.Out.empty()) std::fputs(out.Out.c_str(), stdout);
  if (!out.Err.empty()) std::fputs(out.Err.c_str(), stderr);
  std::fflush(nullptr);
  return out.Status;
}

}  // namespace

int main(int argc, char** argv) {
  auto [options, parsed] = socks5::app::ParseCommandLine(argc, argv);
  if (auto status = Tell(parsed)) return *status;
  socks5::platform::RaiseFileLimit();
  auto [server, built] = socks5::app::BuildServer(options, socks5::app::ProcessEnvironment);
  if (auto status = Tell(built)) return *status;
  if (socks5::Error serr = server->ListenAndServe()) {
    socks5::Log(serr);
    // Open relays end with the process; skip tearing them down one by one.
    std::fflush(nullptr);
    std::_Exit(socks5::app::kServeError);
  }
  return 0;
}
