// The process-wide logger and the source-literal value formatting used by
// trace lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "socks5/errors.hpp"
#include "socks5/socks5.hpp"

namespace socks5 {

// Writes one whole line, "YYYY/MM/DD HH:MM:SS " in local time followed by
// `body`, in a single write; a newline is added when `body` lacks one. Text
// from outside reaches lines (names, failure texts), so control characters
// and invalid UTF-8 in `body` are written as escapes (EscapeLogText): a line
// is always one line, whatever it quotes.
void LogLine(std::string_view body);

// `text` with control characters (C0, DEL, C1) and bytes that are not valid
// UTF-8 written as escapes: \n, \r, \t, \x00, \x1b, \xff, \u0085. Valid
// UTF-8 text, backslashes included, stays as it is.
std::string EscapeLogText(std::string_view text);

// Redirects log output (tests capture it); an empty function restores stderr.
void SetLogSink(std::function<void(std::string_view line)> sink);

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

// Source-literal forms, as trace lines print values.
struct GoByte {
  std::uint8_t v;
};
struct GoBytes {
  ByteView v;
};
struct GoString {
  std::string_view v;
};

std::string FormatGoByte(std::uint8_t b);       // 0x5
std::string FormatGoBytes(ByteView bytes);      // []byte{0x5, 0x1}
std::string FormatGoString(std::string_view s);  // "a\"b"

}  // namespace socks5

template <>
struct fmt::formatter<socks5::GoByte> : fmt::formatter<std::string_view> {
  auto format(socks5::GoByte b, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(socks5::FormatGoByte(b.v), ctx);
  }
};
template <>
struct fmt::formatter<socks5::GoBytes> : fmt::formatter<std::string_view> {
  auto format(socks5::GoBytes b, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(socks5::FormatGoBytes(b.v), ctx);
  }
};
template <>
struct fmt::formatter<socks5::GoString> : fmt::formatter<std::string_view> {
  auto format(socks5::GoString s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(socks5::FormatGoString(s.v), ctx);
  }
};
template <>
struct fmt::formatter<socks5::Error> : fmt::formatter<std::string_view> {
  auto format(const socks5::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
