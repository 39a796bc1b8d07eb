// The logger against the process's own environment: the local time zone
// and the real standard error.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "../test_util.hpp"
#include "socks5/log.hpp"

namespace socks5 {
namespace {

using test::LogCapture;

// The prefix is local time, not UTC: under a zone 5:30 east of UTC it shows
// UTC plus 5:30.
TEST(LogLine, PrefixFollowsTheLocalZone) {
  // Copied into a string, because setenv may invalidate the pointer getenv gave.
  std::optional<std::string> oldTZ;
  if (const char* tz = std::getenv("TZ")) oldTZ = tz;
  // POSIX zone strings count offsets westward, so -05:30 means 5:30 east of UTC.
  setenv("TZ", "XST-05:30", 1);
  tzset();
  std::string line;
  std::time_t before = 0, after = 0;
  {
    LogCapture capture;
    before = std::time(nullptr);
    Log("x");
    after = std::time(nullptr);
    auto lines = capture.Lines();
    if (!lines.empty()) line = lines[0];
  }
  // Put back before the assertions, since a failed ASSERT leaves the test at once.
  if (oldTZ)
    setenv("TZ", oldTZ->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  std::set<std::string> allowed;
  // The clock may tick during the call, so each second from before to after is accepted. Shifting
  // the time and using gmtime_r avoids the local zone: t = 0 gives 1970/01/01 05:30:00.
  for (std::time_t t = before; t <= after; ++t) {
    const std::time_t shifted = t + 5 * 3600 + 30 * 60;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    allowed.insert(fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
  }
  // The prefix is 20 characters: 10 of date, a space, 8 of time, a space.
  ASSERT_GE(line.size(), 20u);
  EXPECT_TRUE(allowed.count(line.substr(0, 20))) << line;
}

// Many threads logging to the real standard error at once: every line comes
// out whole, once.
TEST(LogLine, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string payload(300, 'p');

  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  // Flushed first, so that earlier output does not end up in the temporary file.
  std::fflush(stderr);
  const int saved = dup(fileno(stderr));
  ASSERT_GE(saved, 0);
  // Swaps the descriptor beneath stderr; the duplicate in saved is what brings the real one back.
  ASSERT_GE(dup2(fileno(tmp), fileno(stderr)), 0);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) Log("thread", t, "line", i, payload);
      });
    for (auto& th : threads) th.join();
  }
  std::fflush(stderr);
  dup2(saved, fileno(stderr));
  close(saved);

  std::string all;
  // The duplicated descriptor shares its file offset with tmp, which the logging left at the end.
  std::rewind(tmp);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) all.append(buf, n);
  std::fclose(tmp);

  std::map<std::pair<int, int>, int> seen;
  std::size_t start = 0, count = 0;
  while (start < all.size()) {
    const auto end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line has no newline";
    const std::string line = all.substr(start, end - start);
    int t = -1, i = -1;
    // Reads the two numbers, then rebuilds the line from them and compares it in full, so text
    // mixed in from another thread shows up even inside the payload.
    const bool whole = test::HasTimePrefix(line) &&
                       std::sscanf(line.c_str() + 20, "thread %d line %d", &t, &i) == 2 &&
                       line.substr(20) == fmt::format("thread {} line {} {}", t, i, payload);
    ASSERT_TRUE(whole) << "broken line: " << line.substr(0, 80);
    ++seen[{t, i}];
    ++count;
    start = end + 1;
  }
  // 8 threads of 200 lines make 1600. That many lines and that many distinct pairs together mean
  // each line came exactly once.
  EXPECT_EQ(count, std::size_t{kThreads * kLines});
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
}

}  // namespace
}  // namespace socks5
