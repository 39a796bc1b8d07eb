// The program's run loop around a server: serve, tell the service manager,
// and answer stop, reload and counter requests, whether they come as
// signals, console events or service controls.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "socks5/errors.hpp"
#include "socks5/server.hpp"

namespace socks5::app {

struct LifecycleSettings {
  // How long open sessions may go on after a stop request before they are
  // cut.
  std::chrono::milliseconds drainTimeout{std::chrono::seconds(30)};
  // Reads the reloadable settings again and puts them in place, or fails
  // and leaves the ones in use; names in `notApplied` the options that
  // changed but take a restart. Null: there is nothing to reload.
  std::function<Error(std::vector<std::string>& notApplied)> reload;
  // Opens the log file again after a reload (a rotated file is let go).
  // Null: there is none.
  std::function<Error()> reopenLog;
  // The line logged once every socket is open, naming what is served.
  // Empty: none.
  std::string startLine;
  // The counters, as one log line. Null: none are kept.
  std::function<std::string()> counters;
  // Whether Run handles SIGTERM, SIGINT, SIGHUP and SIGUSR1 (POSIX only).
  bool handleSignals = true;
};

// How a run ended.
struct RunResult {
  // The serving failure that ended it; none after a stop.
  Error failure;
  // A second stop request cut the drain short: sessions were closed
  // without their time, and the process should end without delay.
  bool cutShort = false;
};

class Lifecycle {
 public:
  Lifecycle(Server& server, LifecycleSettings settings);
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Serves until a stop request has drained the server, or serving failed. Tells the service manager READY=1 (and
  // calls `ready`) once every socket is open; RELOADING=1 and READY=1
  // around a reload; STOPPING=1 when the drain begins. Call once.
  RunResult Run(const std::function<void()>& ready = {});

  // What the signals ask for, from any thread (a console or service
  // control handler) and at any time, even before Run; `why` names the
  // event in the log line.
  //
  // The first stop stops accepting and drains; a second one closes the
  // sessions still open at once.
  void Stop(std::string_view why);
  void Reload();
  void LogCounters();

 private:
  void Post(std::function<void()> f);
  void OnListening(const std::function<void()>& ready);
  void OnStop(const std::string& why);
  void OnDrained(std::size_t cut);
  void OnServeEnded(Error err);
  void OnReload();
  void Finish();

  Server& server_;
  const LifecycleSettings settings_;
  asio::io_context control_;
  // The state below is used on Run's thread only (the control context's).
  enum class State { Starting, Serving, Draining, Done } state_ = State::Starting;
  bool serveEnded_ = false;
  bool drained_ = false;
  RunResult result_;
  std::thread serve_, watch_, drain_;
};

}  // namespace socks5::app
