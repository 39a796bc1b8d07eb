// Log lines and host names from arbitrary bytes. Whatever the text, LogLine
// writes exactly one line: a timestamp, well-formed UTF-8 without control
// characters, and one final newline; text that needs no escape comes out as
// it went in. CheckHostName refuses exactly the names with a control
// character, and its failure text is itself clean.
#include "fuzz_util.hpp"

using namespace socks5;
using namespace socks5::fuzz;

namespace {

// Well-formed UTF-8 as the Unicode standard tabulates it (Table 3-7), by the
// ranges each byte of a sequence may take.
bool WellFormedUtf8(std::string_view s) {
  std::size_t i = 0;
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    if (k >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[k]);
    return c >= lo && c <= hi;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c <= 0x7F) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = in(i + 1, 0x80, 0xBF) ? 2 : 0;
    else if (c == 0xE0) n = in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    else if (c == 0xED) n = in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
    else if (c == 0xF0) n = in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    else if (c >= 0xF1 && c <= 0xF3) n = in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    else if (c == 0xF4) n = in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;
  }
  return false;
}

std::string written;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool init = [] {
    SetLogSink([](std::string_view line) { written.assign(line); });
    return true;
  }();
  (void)init;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  LogLine(text);
  FUZZ_CHECK(written.size() > 20 && written.back() == '\n');
  const std::string_view body = std::string_view(written).substr(20, written.size() - 21);
  FUZZ_CHECK(!HasControl(body));
  FUZZ_CHECK(WellFormedUtf8(body));
  const std::string_view unterminated = !text.empty() && text.back() == '\n' ? text.substr(0, size - 1) : text;
  if (!HasControl(unterminated) && WellFormedUtf8(unterminated)) FUZZ_CHECK(body == unterminated);
  FUZZ_CHECK(EscapeLogText(body) == body);

  // A host name is refused for a control character, or for a colon or a
  // leading bracket unless the whole text is an IP literal.
  const Error refused = CheckHostName(text);
  const bool control = std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
  const bool colon = text.find(':') != std::string_view::npos;
  const bool notAHost = (colon || (!text.empty() && text.front() == '[')) && !(colon && ParseIP(text));
  FUZZ_CHECK(static_cast<bool>(refused) == (control || notAHost));
  if (refused) FUZZ_CHECK(EscapeLogText(refused.message()) == refused.message());
  return 0;
}
