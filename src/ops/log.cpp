/*
 * Turns log text into escaped single lines and hands each to one destination: the sink if one is
 * set, else the log file if open, else stderr. The sink and the file are function statics guarded
 * by one mutex, while the timestamp and prefix switches are atomics read outside it. The rate
 * limiter sits on top: it counts repeats under its own mutex and calls down into the line writer,
 * so its lock is taken before the log lock. The formatting helpers at the end share the same
 * escaping routine.
 */
#include "socks5/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

// Where the system has no such flags.
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

namespace socks5 {
namespace {

// A function static is built on first use, so a line logged while other static objects are being
// initialized still finds a live mutex.
std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}

// Read and written under LogMutex; an empty function means lines go to the file or stderr.
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// Relaxed order is enough for both switches: no other data is published through them, and a line
// being built during a change may use either value.
std::atomic<bool> gTimestamps{true};
std::atomic<bool> gPriorityPrefixes{false};

// The log file, when lines go to one (under LogMutex).
struct LogFile {
  std::string path;
  std::FILE* file = nullptr;
};
LogFile& File() {
  static LogFile f;
  return f;
}

// Opens `path` for appending; a file it creates is readable by its owner
// and group only, whatever the umask lets through beyond that.
std::FILE* OpenForAppend(const std::string& path, Error& err) {
  // O_APPEND puts each write at the file's current end, so a file truncated from outside is not
  // continued at the old offset.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_BINARY, 0640);
  if (fd < 0) {
    err = Error::Text(fmt::format("{}: {}", path, std::strerror(errno)));
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "ab");
  if (!f) {
    // The message is built before the close, which could change errno. The descriptor is still
    // ours because a failed fdopen does not take it over; after success, fclose closes it.
    err = Error::Text(fmt::format("{}: {}", path, std::strerror(errno)));
    ::close(fd);
  }
  return f;
}

// Ends in a space, or is empty when timestamps are off, so LogLine can append it without a check.
std::string Timestamp() {
  if (!gTimestamps.load(std::memory_order_relaxed)) return {};
  const std::tm tm = fmt::localtime(std::time(nullptr));
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 if invalid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t cp;
  // C0 and C1 could only begin overlong two-byte forms, and F5 and up would pass U+10FFFF, so none
  // of them counts as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // within bounds.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Reject overlong forms, surrogates and values past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Quotes and backslashes count as plain here, which is why AppendEscaped takes this shortcut for
// unquoted text only.
bool IsPlainText(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// Appends `s` with control characters (C0, DEL and the C1 range) and bytes
// that are not valid UTF-8 written as escapes; valid UTF-8 text stays as it
// is. `quoted` also escapes the double quote and the backslash, for text
// shown inside double quotes.
void AppendEscaped(std::string& out, std::string_view s, bool quoted) {
  if (!quoted && IsPlainText(s)) {
    out.append(s);
    return;
  }
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (std::size_t n = Utf8SequenceLength(s, i)) {
        // U+0080..U+009F (C2 80..C2 9F) are control characters too.
        const auto c2 = n == 2 ? static_cast<unsigned char>(s[i + 1]) : 0;
        if (c == 0xC2 && c2 < 0xA0) {
          out += fmt::format("\\u{:04x}", c2);
        } else {
          out.append(s.substr(i, n));
        }
        i += n;
      } else {
        // Steps over one byte only, so a valid character right after a broken lead byte is kept:
        // E2 41 becomes \xe2A.
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

}  // namespace

// The line is built before the lock is taken, to keep the locked part short. The sink runs with
// LogMutex held, so it must not call LogLine or SetLogSink: the mutex is not recursive.
void LogLine(std::string_view body, LogPriority priority) {
  std::string line;
  if (gPriorityPrefixes.load(std::memory_order_relaxed)) line = fmt::format("<{}>", static_cast<int>(priority));
  line += Timestamp();
  // One newline ends the line; any other is outside text and is escaped.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  // With one newline already taken off, a body of "a", newline, newline comes out as a\n on a
  // single line.
  AppendEscaped(line, body, /*quoted=*/false);
  line.push_back('\n');
  std::lock_guard lock(LogMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::FILE* out = File().file ? File().file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  // Flushed per line so that a crash does not lose lines still in the stdio buffer.
  std::fflush(out);
}

void SetLogTimestamps(bool on) { gTimestamps.store(on, std::memory_order_relaxed); }

void SetLogPriorityPrefixes(bool on) { gPriorityPrefixes.store(on, std::memory_order_relaxed); }

// The new file is opened before anything changes, so a failure leaves the present destination in
// use.
Error LogToFile(const std::string& path) {
  Error err;
  std::FILE* f = OpenForAppend(path, err);
  if (!f) return err;
  std::lock_guard lock(LogMutex());
  if (File().file) std::fclose(File().file);
  File() = LogFile{path, f};
  // LogLine prefers a sink to the file, so one left in place would keep the new file empty.
  Sink() = nullptr;
  return {};
}

// Lets a renamed log file be replaced by a fresh one at the same path. Without an open file it
// does nothing and reports success. The path is copied out under the lock, so the open itself does
// not hold up other threads' lines.
Error ReopenLogFile() {
  std::string path;
  {
    std::lock_guard lock(LogMutex());
    if (!File().file) return {};
    path = File().path;
  }
  // Opened before the old one is let go: lines keep a place to go.
  Error err;
  std::FILE* f = OpenForAppend(path, err);
  if (!f) return err;
  std::lock_guard lock(LogMutex());
  std::FILE* old = File().file;
  File().file = f;
  if (old) std::fclose(old);
  return {};
}

// An empty function removes the sink; an open log file is kept and takes the lines again.
void SetLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(sink);
}

RateLimitedLog::RateLimitedLog(std::chrono::steady_clock::duration interval, Clock clock, LogPriority priority,
                               std::uint32_t burst)
    : interval_(interval), clock_(std::move(clock)), priority_(priority), burst_(burst) {}

// Called with mu_ held. `times` counts the occurrences this line stands for: 5 gives "(and 4 more
// like it)" for a kind, whose text is one of the five, and "(repeated 5 times)" for a plain text.
void RateLimitedLog::Write(Seen& seen, std::uint64_t times, std::chrono::steady_clock::time_point now) {
  if (times > 1) {
    LogLine(seen.kind ? fmt::format("{} (and {} more like it)", seen.text, times - 1)
                      : fmt::format("{} (repeated {} times)", seen.text, times),
            priority_);
  } else {
    LogLine(seen.text, priority_);
  }
  seen.lastLine = now;
  seen.unlogged = 0;
  // This line is the first of a new burst.
  seen.written = 1;
}

void RateLimitedLog::Log(std::string_view text) { Count(text, text, false); }

// Returns true when the text was held back and counted, false when a line was written.
bool RateLimitedLog::LogKind(std::string_view kind, std::string_view text) { return Count(kind, text, true); }

// Looks up the entry by key and by whether it is a kind, so a plain text and a kind with equal
// keys are counted apart.
bool RateLimitedLog::Count(std::string_view key, std::string_view text, bool kind) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  auto it = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.kind == kind && s.key == key; });
  if (it == seen_.end()) {
    if (seen_.size() == kTexts) {
      // Forget the text logged longest ago, telling what it still owes.
      auto oldest = std::min_element(seen_.begin(), seen_.end(),
                                     [](const Seen& a, const Seen& b) { return a.lastLine < b.lastLine; });
      if (oldest->unlogged) Write(*oldest, oldest->unlogged, now);
      seen_.erase(oldest);
    }
    seen_.push_back(Seen{std::string(key), std::string(text), kind, now, 0});
    LogLine(text, priority_);
    return false;
  }
  // A kind keeps its newest text, which the next summary line shows.
  if (kind) it->text.assign(text);
  // lastLine is not moved by burst lines, so the interval runs from the first line of the burst.
  // The +1 is the present occurrence: 4 held back plus this one are reported as 5.
  if (now - it->lastLine >= interval_) {
    Write(*it, it->unlogged + 1, now);
    return false;
  }
  // With a burst of 3, two more lines pass at once after Write has set the count to 1; later ones
  // are held back.
  if (it->written < burst_ && it->unlogged == 0) {
    ++it->written;
    LogLine(text, priority_);
    return false;
  }
  ++it->unlogged;
  return true;
}

// Reports held-back counts whose interval has passed, which otherwise would wait for the same text
// to come again or be evicted. Returns true while some entry still owes a line, so the caller
// knows whether another call is needed.
bool RateLimitedLog::Flush() {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  bool owed = false;
  for (auto& s : seen_) {
    if (s.unlogged && now - s.lastLine >= interval_) Write(s, s.unlogged, now);
    owed |= s.unlogged != 0;
  }
  return owed;
}

std::string FormatHexByte(std::uint8_t b) { return fmt::format("0x{:x}", b); }

// Bytes are not zero-padded: 5 and 16 give []byte{0x5, 0x10}, and no bytes give []byte{}.
std::string FormatByteList(ByteView bytes) {
  std::string out = "[]byte{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("0x{:x}", bytes[i]);
  }
  out += '}';
  return out;
}

std::string FormatQuotedText(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s, /*quoted=*/true);
  out += '"';
  return out;
}

// Escaping the result again changes nothing, since unquoted backslashes stay as they are; such
// text can go through LogLine afterwards.
std::string EscapeLogText(std::string_view text) {
  std::string out;
  AppendEscaped(out, text, /*quoted=*/false);
  return out;
}

}  // namespace socks5
