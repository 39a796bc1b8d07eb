// The service control manager's side of the program: the dispatcher, the
// control handler and the status reports; registering and removing the
// service; console control events.
#ifdef _WIN32

#include "windows_service.hpp"

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/error.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>

namespace socks5::service {

namespace {

Error LastError(std::string_view what) {
  const std::error_code ec(static_cast<int>(::GetLastError()), asio::error::get_system_category());
  return Error::Text(fmt::format("{}: {}", what, ec.message()));
}

// Closes a service manager handle when it goes out of scope.
struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h) ::CloseServiceHandle(h);
  }
};

// The one service this process runs, between the dispatcher's call of
// ServiceMain and its return.
struct ServiceState {
  std::wstring name;
  ServiceProgram program;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  SERVICE_STATUS status{};
  bool stopAsked = false;
  bool finished = false;
  int exitCode = 0;
  Error failure;
};
ServiceState* gService = nullptr;

bool Pending(DWORD state) { return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING; }

// Reports `state`; a pending state with the next checkpoint. Under st.mu.
void Report(ServiceState& st, DWORD state, int exitCode = 0) {
  SERVICE_STATUS& s = st.status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCheckPoint = Pending(state) && s.dwCurrentState == state ? s.dwCheckPoint + 1 : (Pending(state) ? 1 : 0);
  s.dwCurrentState = state;
  s.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN : 0;
  s.dwWaitHint = Pending(state) ? static_cast<DWORD>(st.program.waitHint.count()) : 0;
  s.dwWin32ExitCode = exitCode ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  s.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  ::SetServiceStatus(st.handle, &s);
}

DWORD WINAPI Control(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto& st = *static_cast<ServiceState*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      {
        std::lock_guard lock(st.mu);
        if (st.finished) return NO_ERROR;
        if (!st.stopAsked) {
          st.stopAsked = true;
          Report(st, SERVICE_STOP_PENDING);
        }
      }
      st.cv.notify_all();
      // The handler runs on the dispatcher's thread: `stop` only starts the
      // drain, and `run` returns once it is over.
      st.program.stop();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  ServiceState& st = *gService;
  st.handle = ::RegisterServiceCtrlHandlerExW(st.name.c_str(), Control, &st);
  if (!st.handle) {
    st.failure = LastError("RegisterServiceCtrlHandlerExW");
    return;
  }
  {
    std::lock_guard lock(st.mu);
    Report(st, SERVICE_START_PENDING);
  }
  // While starting or stopping, the manager hears of progress every second.
  std::thread ticker([&st] {
    std::unique_lock lock(st.mu);
    while (!st.finished) {
      st.cv.wait_for(lock, std::chrono::seconds(1));
      if (!st.finished && Pending(st.status.dwCurrentState)) Report(st, st.status.dwCurrentState);
    }
  });
  const int code = st.program.run([&st] {
    std::lock_guard lock(st.mu);
    if (!st.stopAsked && !st.finished) Report(st, SERVICE_RUNNING);
  });
  {
    std::lock_guard lock(st.mu);
    st.finished = true;
    st.exitCode = code;
  }
  st.cv.notify_all();
  ticker.join();
  std::lock_guard lock(st.mu);
  Report(st, SERVICE_STOPPED, code);
}

}  // namespace

std::tuple<int, Error> RunAsService(const std::wstring& name, ServiceProgram program) {
  auto st = std::make_unique<ServiceState>();
  st->name = name;
  st->program = std::move(program);
  gService = st.get();
  SERVICE_TABLE_ENTRYW table[] = {{st->name.data(), ServiceMain}, {nullptr, nullptr}};
  const BOOL dispatched = ::StartServiceCtrlDispatcherW(table);
  Error err = dispatched ? st->failure : LastError("StartServiceCtrlDispatcherW");
  gService = nullptr;
  if (err) return {1, err};
  return {st->exitCode, Error{}};
}

std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      // Before the closing quote, every backslash is doubled.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

Error InstallService(const std::wstring& name, const std::wstring& displayName,
                     const std::vector<std::string>& arguments) {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return LastError("GetModuleFileNameW");
  path.resize(n);
  // The path is always quoted: unquoted, a path with spaces would let a
  // program placed at a prefix of it ("C:\Program.exe") run instead.
  std::wstring command = L"\"" + path + L"\"";
  for (const auto& a : arguments) command += L" " + QuoteArgument(Widen(a));

  ServiceHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  if (!scm.h) return LastError("OpenSCManagerW");
  ServiceHandle svc{::CreateServiceW(scm.h, name.c_str(), displayName.c_str(), SERVICE_QUERY_STATUS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     command.c_str(), nullptr, nullptr, nullptr, L"NT AUTHORITY\\LocalService",
                                     L"")};
  if (!svc.h) return LastError("CreateServiceW");
  return {};
}

Error RemoveService(const std::wstring& name) {
  ServiceHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!scm.h) return LastError("OpenSCManagerW");
  ServiceHandle svc{::OpenServiceW(scm.h, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
  if (!svc.h) return LastError("OpenServiceW");
  // A running service is asked to stop; it goes once it has stopped.
  SERVICE_STATUS status{};
  ::ControlService(svc.h, SERVICE_CONTROL_STOP, &status);
  if (!::DeleteService(svc.h)) return LastError("DeleteService");
  return {};
}

namespace {

struct ConsoleStop {
  std::function<void(std::string_view)> stop;
};
ConsoleStop* gConsoleStop = nullptr;

BOOL WINAPI ConsoleHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (gConsoleStop) {
        gConsoleStop->stop(type == CTRL_C_EVENT ? "Ctrl+C" : type == CTRL_BREAK_EVENT ? "Ctrl+Break" : "console closed");
      }
      // After a close, Windows ends the process as soon as the handler
      // returns (or a few seconds later at most): holding the handler lets
      // the drain use that time, and the process ends when the program
      // returns from main.
      if (type == CTRL_CLOSE_EVENT) ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

Error OnConsoleStop(std::function<void(std::string_view)> stop) {
  // Lives as long as the process: the handler may run at any time.
  static ConsoleStop holder;
  holder.stop = std::move(stop);
  gConsoleStop = &holder;
  if (!::SetConsoleCtrlHandler(ConsoleHandler, TRUE)) return LastError("SetConsoleCtrlHandler");
  return {};
}

}  // namespace socks5::service

#endif  // _WIN32
