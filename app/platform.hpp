// What the program does differently on each system: the Windows service
// commands and console events, and the POSIX signals. The build picks
// platform_posix.cpp or platform_windows.cpp.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/io_context.hpp>

#include "lifecycle.hpp"
#include "options.hpp"

namespace socks5::app {

// Whether --help lists the service options (only where there are services).
bool ServiceOptionsListed();

// Carries out --remove-service, or refuses the service options where there
// are no services. An exit status when the program ends here.
std::optional<int> ServiceCommandBeforeStart(const Options& options);

// Carries out --install-service, once the settings have been checked. An
// exit status when the program ends here.
std::optional<int> InstallServiceCommand(const Options& options, int argc, char** argv);

// Under --service, runs the lifecycle under the service control manager and
// ends the process when it is done; otherwise has console stop events (where
// the system has them) stop the lifecycle. An exit status when the program
// ends here with a failure.
std::optional<int> RunAsServiceOrWatchConsole(const Options& options, Lifecycle& lifecycle);

// What the process's signals ask for.
struct SignalActions {
  std::function<void(std::string_view signal)> stop;
  std::function<void()> reload;
  std::function<void()> counters;
};

// Runs the actions on `control` when the process is sent SIGTERM or SIGINT
// (stop), SIGHUP (reload) or SIGUSR1 (counters), until the watch is
// destroyed. Where the system has no such signals it does nothing.
class SignalWatch {
 public:
  SignalWatch(asio::io_context& control, SignalActions actions);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace socks5::app
