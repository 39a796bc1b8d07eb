// The console program: socks5-server [OPTIONS] [PORT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lifecycle.hpp"
#include "options.hpp"
#include "socks5/log.hpp"
#include "socks5/notify.hpp"
#include "socks5/platform.hpp"
#include "socks5/server.hpp"
#ifdef _WIN32
#include "windows_service.hpp"
#endif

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
  // The journal stamps every line itself.
  if (socks5::notify::StderrIsJournal()) socks5::SetLogTimestamps(false);
  auto [server, built] = socks5::app::BuildServer(options, socks5::app::ProcessEnvironment);
  if (auto status = Tell(built)) return *status;
  socks5::app::LifecycleSettings settings;
  settings.drainTimeout = std::chrono::seconds(30);
  socks5::app::Lifecycle lifecycle(*server, settings);
#ifdef _WIN32
  if (socks5::Error cerr = socks5::service::OnConsoleStop([&](std::string_view event) { lifecycle.Stop(event); })) {
    socks5::Log(cerr);
  }
#endif
  const socks5::app::RunResult result = lifecycle.Run();
  if (result.failure) {
    socks5::Log(result.failure);
    // Open relays end with the process; skip tearing them down one by one.
    std::fflush(nullptr);
    std::_Exit(socks5::app::kServeError);
  }
  if (result.cutShort) {
    // Asked twice to stop: nothing is waited for any longer.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
