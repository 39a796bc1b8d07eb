// The process-wide logger and the source-literal value formatting used by
// trace lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "socks5/errors.hpp"
#include "socks5/socks5.hpp"

namespace socks5 {

// How much a server logs, each level adding to the one before: failures;
// access policy refusals; trace lines (the Debug switch).
enum class LogLevel { Error, Info, Debug };

// What kind of line a line is, with the syslog priority the journal files it
// under: failures, what happened (access lines, starts, stops, reloads), and
// trace lines.
enum class LogPriority { Error = 3, Info = 6, Debug = 7 };

// Writes one whole line, "YYYY/MM/DD HH:MM:SS " in local time followed by
// `body`, in a single write; a newline is added when `body` lacks one. Text
// from outside reaches lines (names, failure texts), so control characters
// and invalid UTF-8 in `body` are written as escapes (EscapeLogText): a line
// is always one line, whatever it quotes.
void LogLine(std::string_view body, LogPriority priority = LogPriority::Error);

// `text` with control characters (C0, DEL, C1) and bytes that are not valid
// UTF-8 written as escapes: \n, \r, \t, \x00, \x1b, \xff, \u0085. Valid
// UTF-8 text, backslashes included, stays as it is.
std::string EscapeLogText(std::string_view text);

// Redirects log output (tests capture it); an empty function restores stderr.
void SetLogSink(std::function<void(std::string_view line)> sink);

// Whether lines begin with the date and time (the default). Off where
// something else stamps each line already, as the journal does.
void SetLogTimestamps(bool on);

// Whether lines begin with their priority as "<3>", "<6>" or "<7>", which
// the journal reads from a service's standard error (off by default).
void SetLogPriorityPrefixes(bool on);

// Log lines go to the file at `path` (appended; created readable by its
// owner and group only), each written whole and flushed, until the sink is
// set again.
Error LogToFile(const std::string& path);
// Opens the log file's path again, so that lines go to a new file once the
// old one was moved away (log rotation). Nothing to do without a log file;
// on a failure the open file stays in use.
Error ReopenLogFile();

// Print style: the operands joined by single spaces.
template <class... Args>
void Log(const Args&... args) {
  std::string body;
  bool first = true;
  ((body += (first ? "" : " "), body += fmt::format("{}", args), first = false), ...);
  LogLine(body);
}

inline void Log(const Error& err) { LogLine(err.message()); }

// Format style: the newline is added only when the format does not end with one.
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// The same for lines that tell what happened rather than a failure.
template <class... Args>
void LogInfof(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...), LogPriority::Info);
}

// The same for trace lines.
template <class... Args>
void Trace(const Args&... args) {
  std::string body;
  bool first = true;
  ((body += (first ? "" : " "), body += fmt::format("{}", args), first = false), ...);
  LogLine(body, LogPriority::Debug);
}
template <class... Args>
void Tracef(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...), LogPriority::Debug);
}

// Logs a failure that may repeat many times a second (an accept loop out of
// descriptors) without flooding the log. A text is logged at once the first
// time; while it keeps coming, at most one line per interval follows, with
// the number of times it came since its last line when that is more than
// one: "accept: Too many open files (repeated 1234 times)". Texts are
// counted apart (the last eight seen). Give each loop its own.
//
// Lines that differ only in what outside input put in them (the sender of a
// dropped datagram) are limited by a kind instead: the kind's first line at
// once, then at most one line per interval, the latest text with the number
// of others since the last line: "This udp address 192.0.2.1:4000 is not
// associated with tcp (and 1234 more like it)".
class RateLimitedLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `burst`: lines of a text or kind written as they come in each interval
  // before the rest are counted (1: only the interval's first).
  explicit RateLimitedLog(std::chrono::steady_clock::duration interval = std::chrono::seconds(1),
                          Clock clock = &std::chrono::steady_clock::now,
                          LogPriority priority = LogPriority::Error, std::uint32_t burst = 1);

  // Logs the text (a failure's text alone, as failure lines are), or counts
  // it when its last line is less than an interval old.
  void Log(std::string_view text);
  void Log(const Error& err) { Log(err.message()); }
  // Logs the text, or counts it under `kind` when the kind's last line is
  // less than an interval old. True when it was counted without a line
  // (Flush owes its count).
  bool LogKind(std::string_view kind, std::string_view text);

  // Writes the counts still owed for texts whose last line is an interval
  // old or older. Call it when the loop succeeds again, so that the end of
  // a burst is told without waiting for the next failure. True when counts
  // are still owed (their interval has not passed yet).
  bool Flush();

 private:
  struct Seen {
    std::string key;   // the text, or the kind
    std::string text;  // the text to write: for a kind, the latest
    bool kind = false;
    std::chrono::steady_clock::time_point lastLine;  // the line that began the interval
    std::uint64_t unlogged = 0;  // times it came since its last line
    std::uint32_t written = 1;   // lines written in the interval
  };
  static constexpr std::size_t kTexts = 8;

  bool Count(std::string_view key, std::string_view text, bool kind);
  void Write(Seen& seen, std::uint64_t times, std::chrono::steady_clock::time_point now);

  const std::chrono::steady_clock::duration interval_;
  const Clock clock_;
  const LogPriority priority_;
  const std::uint32_t burst_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Source-literal forms, as trace lines print values.
struct HexByte {
  std::uint8_t v;
};
struct ByteList {
  ByteView v;
};
struct QuotedText {
  std::string_view v;
};

std::string FormatHexByte(std::uint8_t b);       // 0x5
std::string FormatByteList(ByteView bytes);      // []byte{0x5, 0x1}
std::string FormatQuotedText(std::string_view s);  // "a\"b"

}  // namespace socks5

template <>
struct fmt::formatter<socks5::HexByte> : fmt::formatter<std::string_view> {
  auto format(socks5::HexByte b, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(socks5::FormatHexByte(b.v), ctx);
  }
};
template <>
struct fmt::formatter<socks5::ByteList> : fmt::formatter<std::string_view> {
  auto format(socks5::ByteList b, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(socks5::FormatByteList(b.v), ctx);
  }
};
template <>
struct fmt::formatter<socks5::QuotedText> : fmt::formatter<std::string_view> {
  auto format(socks5::QuotedText s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(socks5::FormatQuotedText(s.v), ctx);
  }
};
template <>
struct fmt::formatter<socks5::Error> : fmt::formatter<std::string_view> {
  auto format(const socks5::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
