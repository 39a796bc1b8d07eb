// The command line a Windows service is registered with: each argument
// quoted so that the C runtime splits the line back into the same words.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "windows_service.hpp"

namespace socks5::service {
namespace {

TEST(QuoteArgument, Table) {
  struct Case {
    std::wstring arg, quoted;
  };
  const std::vector<Case> cases = {
      {L"--metrics", L"--metrics"},
      {L"C:\\dir\\file", L"C:\\dir\\file"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\"b", L"\"a\\\"b\""},
      // Backslashes are literal except before a quote, the closing one included.
      {L"C:\\Program Files\\", L"\"C:\\Program Files\\\\\""},
      {L"x\\\"y", L"\"x\\\\\\\"y\""},
      {L"back\\slash here", L"\"back\\slash here\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArgument(c.arg), c.quoted);
  }
}

TEST(Widen, Utf8ToUtf16) {
  EXPECT_EQ(Widen(""), L"");
  EXPECT_EQ(Widen("socks5"), L"socks5");
  EXPECT_EQ(Widen("caf\xc3\xa9"), L"caf\u00e9");
}

}  // namespace
}  // namespace socks5::service
