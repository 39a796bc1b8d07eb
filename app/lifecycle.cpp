#include "lifecycle.hpp"

#include <optional>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "platform.hpp"
#include "socks5/log.hpp"
#include "ops/notify.hpp"

namespace socks5::app {

namespace {

// A notification the service manager could not be sent is worth a line:
// the manager may then wait for a readiness that never comes.
void Tell(Error err) {
  if (err) Log(Error::Text(fmt::format("service manager notification: {}", err.message())));
}

// Longer than any start-up: the readiness watch waits for the server to
// decide whether its sockets opened, which it does before serving ends.
constexpr auto kUntilDecided = std::chrono::hours(24 * 365);

// "1 session", "2 sessions".
std::string Sessions(std::size_t n) { return fmt::format("{} session{}", n, n == 1 ? "" : "s"); }

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{:.3f} s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

Lifecycle::Lifecycle(Server& server, LifecycleSettings settings)
    : server_(server), settings_(std::move(settings)), control_(1) {}

Lifecycle::~Lifecycle() = default;

void Lifecycle::Post(std::function<void()> f) { asio::post(control_, std::move(f)); }

void Lifecycle::Stop(std::string_view why) {
  Post([this, why = std::string(why)] { OnStop(why); });
}

void Lifecycle::Reload() {
  Post([this] { OnReload(); });
}

void Lifecycle::LogCounters() {
  Post([this] {
    if (settings_.counters) LogLine(settings_.counters(), LogPriority::Info);
  });
}

RunResult Lifecycle::Run(const std::function<void()>& ready) {
  auto work = asio::make_work_guard(control_);
  std::optional<SignalWatch> signals;
  if (settings_.handleSignals) {
    signals.emplace(control_, SignalActions{
                                  .stop = [this](std::string_view signal) { OnStop(std::string(signal)); },
                                  .reload = [this] { OnReload(); },
                                  .counters =
                                      [this] {
                                        if (settings_.counters) LogLine(settings_.counters(), LogPriority::Info);
                                      },
                              });
  }

  serve_ = std::thread([this] {
    Error err = server_.ListenAndServe();
    Post([this, err] { OnServeEnded(err); });
  });
  watch_ = std::thread([this, ready] {
    // ListenAndServe decides on every path, before it returns, whether the
    // sockets opened: this wait ends then, and never outlasts serving.
    if (server_.WaitListening(kUntilDecided)) Post([this, ready] { OnListening(ready); });
  });

  control_.run();
  signals.reset();
  for (std::thread* t : {&serve_, &watch_, &drain_}) {
    if (t->joinable()) t->join();
  }
  return result_;
}

void Lifecycle::OnListening(const std::function<void()>& ready) {
  if (state_ != State::Starting) return;
  state_ = State::Serving;
  if (!settings_.startLine.empty()) LogLine(settings_.startLine, LogPriority::Info);
  Tell(notify::Ready());
  if (ready) ready();
}

void Lifecycle::OnStop(const std::string& why) {
  switch (state_) {
    case State::Done:
      return;
    case State::Draining:
      if (result_.cutShort) return;
      LogInfof("{} again: closing the {} still open now", why, Sessions(server_.OpenSessions()));
      result_.cutShort = true;
      server_.CutDrainShort();
      return;
    case State::Starting:
    case State::Serving:
      break;
  }
  state_ = State::Draining;
  const std::size_t open = server_.OpenSessions();
  LogInfof("{}: stopping; {} open, waiting up to {} for {} to end", why, Sessions(open),
           Seconds(settings_.drainTimeout), open == 1 ? "it" : "them");
  Tell(notify::Stopping());
  drain_ = std::thread([this] {
    const std::size_t cut = server_.Drain(settings_.drainTimeout);
    Post([this, cut] { OnDrained(cut); });
  });
}

void Lifecycle::OnDrained(std::size_t cut) {
  if (state_ == State::Done) return;
  drained_ = true;
  LogInfof("stopped: {} cut", Sessions(cut));
  server_.Shutdown();
  if (serveEnded_) Finish();
}

void Lifecycle::OnServeEnded(Error err) {
  serveEnded_ = true;
  if (state_ == State::Done) return;
  if (err) result_.failure = err;
  // While draining, the sessions still have their time.
  if (state_ == State::Draining && !drained_) return;
  Finish();
}

void Lifecycle::OnReload() {
  if (state_ == State::Draining || state_ == State::Done) {
    LogLine("SIGHUP: stopping; nothing reloaded", LogPriority::Info);
    return;
  }
  // A rotated log file is let go first, so that what follows is in the new
  // one.
  if (settings_.reopenLog) {
    if (Error err = settings_.reopenLog()) {
      Log(Error::Text(fmt::format("log file not reopened, lines still go to the one open: {}", err.message())));
    }
  }
  // Before READY=1 the manager waits for that alone; afterwards it hears
  // of the reload too.
  const bool tell = state_ == State::Serving;
  if (tell) Tell(notify::Reloading());
  std::vector<std::string> notApplied;
  if (!settings_.reload) {
    LogLine("SIGHUP: nothing to reload", LogPriority::Info);
  } else if (Error err = settings_.reload(notApplied)) {
    Log(Error::Text(fmt::format("reload failed, the settings in use stay: {}", err.message())));
  } else if (notApplied.empty()) {
    LogLine("SIGHUP: settings reloaded; new sessions use them", LogPriority::Info);
  } else {
    std::string names;
    for (const auto& n : notApplied) names += (names.empty() ? "" : ", ") + n;
    Log(Error::Text(fmt::format("SIGHUP: settings reloaded; new sessions use them; changed but not applied until "
                                "a restart: {}",
                                names)));
  }
  if (tell) Tell(notify::Ready());
}

void Lifecycle::Finish() {
  state_ = State::Done;
  control_.stop();
}

}  // namespace socks5::app
