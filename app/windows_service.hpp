// Running the program as a Windows service, registering and removing it,
// and stopping it from the console. Windows only.
#pragma once

#ifdef _WIN32

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "socks5/errors.hpp"

namespace socks5::service {

// The program's work as a service. `run` serves until it is asked to stop,
// calling `ready` once it serves (every socket open), and returns the exit
// code. `stop` asks it to stop (drain and return); it is called on another
// thread, and may be called more than once.
struct ServiceProgram {
  std::function<int(const std::function<void()>& ready)> run;
  std::function<void()> stop;
  // How long the manager is told a start or a stop may take between two
  // progress reports; reports come every second while it lasts.
  std::chrono::milliseconds waitHint{5000};
};

// Hands the calling thread to the service control manager, which runs the
// service `name` (the name it was installed under): it reports
// SERVICE_START_PENDING until `ready`, then SERVICE_RUNNING; on STOP,
// SHUTDOWN or PRESHUTDOWN it calls `stop` and reports SERVICE_STOP_PENDING
// with a rising checkpoint until `run` returns; then SERVICE_STOPPED with
// the exit code (ERROR_SERVICE_SPECIFIC_ERROR carrying it when it is not 0).
// Returns that exit code, or a failure when the process was not started by
// the service control manager (the program then runs as a console program).
std::tuple<int, Error> RunAsService(const std::wstring& name, ServiceProgram program);

// Registers the service `name`: this program's full path, quoted, followed
// by `arguments`, each quoted as the C runtime splits a command line back.
// It starts with the system, under the local service account (a network
// service needs no more than that).
Error InstallService(const std::wstring& name, const std::wstring& displayName,
                     const std::vector<std::string>& arguments);
// Removes the service `name` (stopped first when it runs).
Error RemoveService(const std::wstring& name);

// Calls `stop` with the event's name ("Ctrl+C", "Ctrl+Break", "console
// closed") on Ctrl+C, Ctrl+Break, and when the console window closes. `stop`
// must return at once (it starts the drain). After a close, Windows ends
// the process within a few seconds, whatever the drain's deadline.
Error OnConsoleStop(std::function<void(std::string_view event)> stop);

// `arg` as one argument of a command line: unchanged when it holds no
// space, tab or quote; else in quotes, with the backslashes before a quote
// and at the end doubled.
std::wstring QuoteArgument(const std::wstring& arg);

// UTF-8 to UTF-16, for names and arguments given as text.
std::wstring Widen(const std::string& utf8);

}  // namespace socks5::service

#endif  // _WIN32
