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
#include "ops/metrics_endpoint.hpp"
#include "ops/notify.hpp"
#include "platform.hpp"
#include "platform/platform.hpp"
#include "socks5/password_hash.hpp"
#include "socks5/server.hpp"
#include "socks5/users.hpp"
#include "socks5/version.hpp"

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

// The line that tells an operator what runs, at any log level: "socks5-server
// 1.0.0 serving on :1080, 127.0.0.1:1081; authentication: username/password
// (2 users); udp-nat: symmetric".
std::string StartLine(const socks5::Server& server, const socks5::app::Options& options) {
  std::string addrs = server.Addr;
  for (const auto& a : server.ExtraAddrs) addrs += ", " + a;
  const auto users = server.UserTable.load();
  std::string auth = "none";
  if (users) {
    const std::size_t n = users->Size();
    auth = fmt::format("username/password ({} user{})", n, n == 1 ? "" : "s");
  }
  return fmt::format("socks5-server {} serving on {}; authentication: {}; udp-nat: {}", socks5::Version(), addrs, auth,
                     options.UDPNat);
}

}  // namespace

int main(int argc, char** argv) {
  auto [options, parsed] = socks5::app::ParseCommandLine(argc, argv);
  if (auto status = Tell(parsed)) return *status;
  if (options.HashPassword) return PrintPasswordHash();
  if (auto status = socks5::app::ServiceCommandBeforeStart(options)) return *status;
  if (!options.LogFile.empty()) {
    if (socks5::Error err = socks5::LogToFile(options.LogFile)) {
      // The failure names the path, which the origin names already.
      std::string why = err.message();
      if (why.rfind(options.LogFile + ": ", 0) == 0) why.erase(0, options.LogFile.size() + 2);
      return UsageError(fmt::format("{}: {}", socks5::app::OptionOrigin(options, "log-file", options.LogFile), why));
    }
  }
  // The journal stamps every line itself ("auto"), and files each line
  // under the priority its prefix names.
  const bool toJournal = options.LogFile.empty() && socks5::notify::StderrIsJournal();
  socks5::SetLogTimestamps(options.LogTime == "yes" || (options.LogTime == "auto" && !toJournal));
  socks5::SetLogPriorityPrefixes(toJournal);
  std::optional<asio::ip::tcp::endpoint> metricsAt;
  if (!options.Metrics.empty()) {
    auto [ep, err] = socks5::ParseMetricsAddress(options.Metrics);
    if (err) return UsageError(fmt::format("{}: {}", socks5::app::OptionOrigin(options, "metrics", options.Metrics), err.message()));
    metricsAt = ep;
  }

  socks5::platform::RaiseFileLimit();
  auto [server, built] = socks5::app::BuildServer(options, socks5::app::ProcessEnvironment);
  if (auto status = Tell(built)) return *status;
  if (auto status = socks5::app::InstallServiceCommand(options, argc, argv)) return *status;

  // Every socket is open before the service manager hears that the server
  // is ready: the endpoint's first.
  std::unique_ptr<socks5::MetricsEndpoint> endpoint;
  if (metricsAt) {
    endpoint = std::make_unique<socks5::MetricsEndpoint>(
        [s = server.get()] { return socks5::RenderPrometheus(s->Counters()); });
    if (socks5::Error err = endpoint->Start(*metricsAt)) {
      socks5::Log(socks5::Error::Text(
          fmt::format("{}: {}", socks5::app::OptionOrigin(options, "metrics", options.Metrics), err.message())));
      return kServeError;
    }
  }

  socks5::app::LifecycleSettings settings;
  settings.drainTimeout = std::chrono::seconds(options.DrainTimeout);
  settings.reload = [&, s = server.get()](std::vector<std::string>& notApplied) {
    return socks5::app::ReloadAccess(*s, argc, argv, socks5::app::ProcessEnvironment, options, notApplied);
  };
  settings.reopenLog = [] { return socks5::ReopenLogFile(); };
  settings.startLine = StartLine(*server, options);
  settings.counters = [s = server.get()] { return "counters: " + socks5::MetricsSummary(s->Counters()); };
  socks5::app::Lifecycle lifecycle(*server, settings);
  if (auto status = socks5::app::RunAsServiceOrWatchConsole(options, lifecycle)) return *status;
  return Serve(*server, lifecycle);
}
