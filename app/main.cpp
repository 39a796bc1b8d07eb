// The console program: socks5-server [OPTIONS] [PORT]
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "lifecycle.hpp"
#include "options.hpp"
#include "socks5/log.hpp"
#include "socks5/metrics.hpp"
#include "socks5/metrics_endpoint.hpp"
#include "socks5/notify.hpp"
#include "socks5/password_hash.hpp"
#include "socks5/platform.hpp"
#include "socks5/server.hpp"
#ifdef _WIN32
#include "windows_service.hpp"
#endif

namespace {

using socks5::app::kServeError;
using socks5::app::kUsageError;

// Writes what a start-up step had to say; its status, if it ends here.
std::optional<int> Tell(const socks5::app::Outcome& out) {
  if (!out.Out.empty()) std::fputs(out.Out.c_str(), stdout);
  if (!out.Err.empty()) std::fputs(out.Err.c_str(), stderr);
  std::fflush(nullptr);
  return out.Status;
}

int UsageError(const std::string& text) {
  std::fputs(fmt::format("socks5-server: {}\n", text).c_str(), stderr);
  return kUsageError;
}

// Log lines go to `path`, appended, each written whole and flushed.
bool LogToFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return false;
  // Open for the life of the process: a line may be logged at any time.
  socks5::SetLogSink([f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  });
  return true;
}

int Serve(socks5::Server& server, socks5::app::Lifecycle& lifecycle) {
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
  (void)server;
  return 0;
}

// --hash-password: the first line of standard input (without its line end)
// hashed, printed as the password field of a users file line.
int PrintPasswordHash() {
  std::string input;
  char buf[512];
  while (input.find('\n') == std::string::npos && input.size() <= 4096) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    input.append(buf, n);
  }
  std::string password = input.substr(0, input.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  auto [hash, err] = socks5::HashPassword(password);
  std::fill(input.begin(), input.end(), '\0');
  std::fill(password.begin(), password.end(), '\0');
  if (err) return UsageError(fmt::format("--hash-password: {}", err.message()));
  std::fputs(fmt::format("{{CRYPT}}{}\n", hash).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto [options, parsed] = socks5::app::ParseCommandLine(argc, argv);
  if (auto status = Tell(parsed)) return *status;
  if (options.HashPassword) return PrintPasswordHash();
#ifdef _WIN32
  if (options.RemoveService) {
    if (socks5::Error err = socks5::service::RemoveService(socks5::service::Widen(socks5::app::kServiceName))) {
      std::fputs(fmt::format("socks5-server: --remove-service: {}\n", err.message()).c_str(), stderr);
      return kServeError;
    }
    std::fputs("service socks5-server removed\n", stdout);
    return 0;
  }
#else
  if (options.InstallService || options.RemoveService || options.Service) {
    return UsageError("--install-service, --remove-service and --service are for Windows only");
  }
#endif
  if (!options.LogFile.empty() && !LogToFile(options.LogFile)) {
    return UsageError(fmt::format("--log-file {}: {}", options.LogFile, std::strerror(errno)));
  }
  // "auto": the journal stamps every line itself.
  socks5::SetLogTimestamps(options.LogTime == "yes" ||
                           (options.LogTime == "auto" && (!options.LogFile.empty() || !socks5::notify::StderrIsJournal())));
  std::optional<asio::ip::tcp::endpoint> metricsAt;
  if (!options.Metrics.empty()) {
    auto [ep, err] = socks5::ParseMetricsAddress(options.Metrics);
    if (err) return UsageError(fmt::format("--metrics {}: {}", options.Metrics, err.message()));
    metricsAt = ep;
  }

  socks5::platform::RaiseFileLimit();
  auto [server, built] = socks5::app::BuildServer(options, socks5::app::ProcessEnvironment);
  if (auto status = Tell(built)) return *status;
#ifdef _WIN32
  if (options.InstallService) {
    if (socks5::Error err =
            socks5::service::InstallService(socks5::service::Widen(socks5::app::kServiceName), L"SOCKS5 proxy server",
                                            socks5::app::ServiceArguments(argc, argv))) {
      std::fputs(fmt::format("socks5-server: --install-service: {}\n", err.message()).c_str(), stderr);
      return kServeError;
    }
    std::fputs("service socks5-server installed\n", stdout);
    return 0;
  }
#endif

  // Every socket is open before the service manager hears that the server
  // is ready: the endpoint's first.
  std::unique_ptr<socks5::MetricsEndpoint> endpoint;
  if (metricsAt) {
    endpoint = std::make_unique<socks5::MetricsEndpoint>(
        [s = server.get()] { return socks5::RenderPrometheus(s->Counters()); });
    if (socks5::Error err = endpoint->Start(*metricsAt)) {
      socks5::Log(socks5::Error::Text(fmt::format("--metrics {}: {}", options.Metrics, err.message())));
      return kServeError;
    }
  }

  socks5::app::LifecycleSettings settings;
  settings.drainTimeout = std::chrono::seconds(options.DrainTimeout);
  settings.reload = [&, s = server.get()] {
    return socks5::app::ReloadAccess(*s, argc, argv, socks5::app::ProcessEnvironment);
  };
  settings.counters = [s = server.get()] { return "counters: " + socks5::MetricsSummary(s->Counters()); };
  socks5::app::Lifecycle lifecycle(*server, settings);
#ifdef _WIN32
  if (options.Service) {
    socks5::service::ServiceProgram program;
    program.run = [&](const std::function<void()>& ready) {
      const socks5::app::RunResult result = lifecycle.Run(ready);
      if (result.failure) {
        socks5::Log(result.failure);
        return kServeError;
      }
      return 0;
    };
    program.stop = [&] { lifecycle.Stop("service stop"); };
    auto [code, err] = socks5::service::RunAsService(socks5::service::Widen(socks5::app::kServiceName), program);
    if (err) {
      socks5::Log(err);
      return kServeError;
    }
    std::fflush(nullptr);
    std::_Exit(code);
  }
  if (socks5::Error cerr = socks5::service::OnConsoleStop([&](std::string_view event) { lifecycle.Stop(event); })) {
    socks5::Log(cerr);
  }
#endif
  return Serve(*server, lifecycle);
}
