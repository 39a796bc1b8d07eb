// POSIX: signals ask for a stop, a reload or the counters; there are no
// services to install or run.
#include "platform.hpp"

#include <csignal>
#include <cstdio>

#include <asio/signal_set.hpp>

namespace socks5::app {

std::optional<int> ServiceCommandBeforeStart(const Options& options) {
  if (!options.InstallService && !options.RemoveService && !options.Service) return std::nullopt;
  std::fputs("socks5-server: --install-service, --remove-service and --service are for Windows only\n", stderr);
  return kUsageError;
}

bool ServiceOptionsListed() { return false; }

std::optional<int> InstallServiceCommand(const Options&, int, char**) { return std::nullopt; }

std::optional<int> RunAsServiceOrWatchConsole(const Options&, Lifecycle&) { return std::nullopt; }

struct SignalWatch::State {
  State(asio::io_context& control, SignalActions a) : signals(control), actions(std::move(a)) {}

  // Asio's handler only records the signal; the action runs on the control
  // context, as any other request does.
  void Await() {
    signals.async_wait([this](const std::error_code& ec, int signal) {
      if (ec) return;
      switch (signal) {
        case SIGTERM:
          actions.stop("SIGTERM");
          break;
        case SIGINT:
          actions.stop("SIGINT");
          break;
        case SIGHUP:
          actions.reload();
          break;
        case SIGUSR1:
          actions.counters();
          break;
        default:
          break;
      }
      Await();
    });
  }

  asio::signal_set signals;
  SignalActions actions;
};

SignalWatch::SignalWatch(asio::io_context& control, SignalActions actions)
    : state_(std::make_unique<State>(control, std::move(actions))) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) state_->signals.add(signal);
  state_->Await();
}

SignalWatch::~SignalWatch() {
  std::error_code ignored;
  state_->signals.cancel(ignored);
}

}  // namespace socks5::app
