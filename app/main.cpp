// The console program: socks5-server PORT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lifecycle.hpp"
#include "socks5/log.hpp"
#include "socks5/notify.hpp"
#include "socks5/platform.hpp"
#include "socks5/server.hpp"
#ifdef _WIN32
#include "windows_service.hpp"
#endif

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
  // The journal stamps every line itself.
  if (socks5::notify::StderrIsJournal()) socks5::SetLogTimestamps(false);
  // No credentials: clients are asked for no authentication.
  const std::string username, password;
  auto [server, err] = socks5::NewClassicServer(std::string(":") + argv[1], "0.0.0.0", username, password, 0, 60);
  if (err) {
    socks5::Log(err);
    return kServeError;
  }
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
    std::_Exit(kServeError);
  }
  if (result.cutShort) {
    // Asked twice to stop: nothing is waited for any longer.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
