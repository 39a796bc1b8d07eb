// A small Windows program that exercises the service glue under a real
// service control manager (Wine's, in the Windows check):
//
//   service_check install NAME LOG ARG...   registers itself to run as
//                                           "service_check run NAME LOG ARG..."
//   service_check run NAME LOG ARG...       the service: logs its arguments,
//                                           reports ready, waits for a stop,
//                                           drains for a moment, exits with 3
//   service_check query NAME                prints the state and exit codes
//   service_check remove NAME
//   service_check console LOG               Ctrl+Break to itself through the
//                                           console handler
//
// Every wait is bounded. Exit status 0 on success, 1 on a failure.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "windows_service.hpp"

namespace {

using namespace std::chrono_literals;
using socks5::service::Widen;

// Appends one line to the log file (the service has no console).
void LogTo(const std::string& path, const std::string& line) {
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

int Fail(const socks5::Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}

int Run(const std::string& name, const std::string& log, const std::vector<std::string>& extra) {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  int stops = 0;
  socks5::service::ServiceProgram program;
  program.waitHint = 3000ms;
  program.run = [&](const std::function<void()>& ready) {
    for (const auto& a : extra) LogTo(log, "arg [" + a + "]");
    ready();
    LogTo(log, "running");
    std::unique_lock lock(mu);
    // Bounded: a service nobody stops ends by itself.
    if (!cv.wait_for(lock, 120s, [&] { return stop; })) {
      LogTo(log, "no stop came");
      return 4;
    }
    LogTo(log, "stop requested " + std::to_string(stops) + " time(s)");
    lock.unlock();
    // The drain: long enough for a progress report while stopping.
    std::this_thread::sleep_for(1500ms);
    LogTo(log, "drained");
    return 3;
  };
  program.stop = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
      ++stops;
    }
    cv.notify_all();
  };
  auto [code, err] = socks5::service::RunAsService(Widen(name), std::move(program));
  if (err) {
    LogTo(log, "not a service: " + err.message());
    return Fail(err);
  }
  LogTo(log, "exit " + std::to_string(code));
  return code;
}

int Query(const std::string& name) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return 1;
  SC_HANDLE svc = ::OpenServiceW(scm, Widen(name).c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (!svc) {
    std::printf("absent\n");
    ::CloseServiceHandle(scm);
    return 1;
  }
  SERVICE_STATUS s{};
  const BOOL ok = ::QueryServiceStatus(svc, &s);
  std::vector<unsigned char> buf(8192);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  const BOOL configured = ::QueryServiceConfigW(svc, config, static_cast<DWORD>(buf.size()), &needed);
  std::printf("state=%lu win32=%lu specific=%lu\n", ok ? s.dwCurrentState : 0ul, ok ? s.dwWin32ExitCode : 0ul,
              ok ? s.dwServiceSpecificExitCode : 0ul);
  if (configured) std::wprintf(L"command=%ls\n", config->lpBinaryPathName);
  ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  return ok ? 0 : 1;
}

int Console(const std::string& log) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::string event;
  if (auto err = socks5::service::OnConsoleStop([&](std::string_view name) {
        std::lock_guard lock(mu);
        stopped = true;
        event = name;
        cv.notify_all();
      })) {
    return Fail(err);
  }
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    LogTo(log, "console: GenerateConsoleCtrlEvent failed " + std::to_string(::GetLastError()));
    return 1;
  }
  std::unique_lock lock(mu);
  const bool seen = cv.wait_for(lock, 10s, [&] { return stopped; });
  LogTo(log, seen ? "console: stop called for " + event : "console: no stop within 10 s");
  return seen ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "install") {
    std::vector<std::string> serviceArgs{"run"};
    serviceArgs.insert(serviceArgs.end(), args.begin() + 1, args.end());
    if (auto err = socks5::service::InstallService(Widen(args[1]), L"socks5 service check", serviceArgs)) {
      return Fail(err);
    }
    return 0;
  }
  if (args.size() >= 3 && args[0] == "run") {
    return Run(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (args.size() == 2 && args[0] == "query") return Query(args[1]);
  if (args.size() == 2 && args[0] == "remove") {
    if (auto err = socks5::service::RemoveService(Widen(args[1]))) return Fail(err);
    return 0;
  }
  if (args.size() == 2 && args[0] == "console") return Console(args[1]);
  std::fprintf(stderr, "usage: service_check install|run|query|remove|console ...\n");
  return 2;
}
