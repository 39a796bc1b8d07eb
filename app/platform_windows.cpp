// Windows: the service commands, running under the service control manager,
// and console events (Ctrl+C, Ctrl+Break, closing the window) as stop
// requests. There are no signals.
#include "platform.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "socks5/log.hpp"
#include "windows_service.hpp"

namespace socks5::app {

// True here, false in the POSIX build, where ServiceCommandBeforeStart() refuses the three service
// options as a usage error.
bool ServiceOptionsListed() { return true; }

std::optional<int> ServiceCommandBeforeStart(const Options& options) {
  if (!options.RemoveService) return std::nullopt;
  if (Error err = service::RemoveService(service::Widen(kServiceName))) {
    std::fputs(fmt::format("socks5-server: --remove-service: {}\n", err.message()).c_str(), stderr);
    return kServeError;
  }
  std::fputs("service socks5-server removed\n", stdout);
  return 0;
}

std::optional<int> InstallServiceCommand(const Options& options, int argc, char** argv) {
  if (!options.InstallService) return std::nullopt;
  if (Error err = service::InstallService(service::Widen(kServiceName), L"SOCKS5 proxy server",
                                          ServiceArguments(argc, argv))) {
    std::fputs(fmt::format("socks5-server: --install-service: {}\n", err.message()).c_str(), stderr);
    return kServeError;
  }
  std::fputs("service socks5-server installed\n", stdout);
  return 0;
}

// With --service this blocks in RunAsService() until the service has stopped, and on success it
// ends the process instead of returning. Without it, only the console handler is set up, and
// nullopt comes back even if that failed.
std::optional<int> RunAsServiceOrWatchConsole(const Options& options, Lifecycle& lifecycle) {
  if (options.Service) {
    service::ServiceProgram program;
    program.run = [&](const std::function<void()>& ready) {
      const RunResult result = lifecycle.Run(ready);
      if (result.failure) {
        Log(result.failure);
        return kServeError;
      }
      return 0;
    };
    // Both lambdas capture by reference. That holds because RunAsService() blocks this frame while
    // the service runs.
    program.stop = [&] { lifecycle.Stop("service stop"); };
    auto [code, err] = service::RunAsService(service::Widen(kServiceName), program);
    if (err) {
      Log(err);
      return kServeError;
    }
    // _Exit() runs no static destructors or atexit handlers and need not flush stdio, so the
    // buffers are flushed first.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  if (Error err = service::OnConsoleStop([&](std::string_view event) { lifecycle.Stop(event); })) {
    Log(err);
  }
  return std::nullopt;
}

struct SignalWatch::State {};

// The actions are dropped: a stop arrives through the console handler or the service manager
// instead.
SignalWatch::SignalWatch(asio::io_context&, SignalActions) {}

SignalWatch::~SignalWatch() = default;

}  // namespace socks5::app
