// The logger: line prefix, print and format styles, failure texts, the
// source-literal forms of trace lines, and whole lines under concurrency.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "socks5/errors.hpp"
#include "socks5/log.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

using test::B;
using test::LogCapture;

// Each case wraps its call in a lambda because the operands differ in number and type. An empty
// first operand still gets its separator, giving " x", and a text that already ends in a newline
// gets no second one.
TEST(Log, PrintStyleJoinsOperandsWithSingleSpaces) {
  struct Case {
    std::function<void()> log;
    const char* body;
  };
  const Case cases[] = {
      {[] { Log("Ignore frag", 1); }, "Ignore frag 1\n"},
      {[] { Log("a", 1, "b", 2.5, 'c'); }, "a 1 b 2.5 c\n"},
      {[] { Log("one"); }, "one\n"},
      {[] { Log("", "x"); }, " x\n"},
      {[] { Log("x", ErrVersion); }, "x Invalid Version\n"},
      {[] { Log(ErrBadRequest); }, "Bad Request\n"},
      {[] { Log("ends with newline\n"); }, "ends with newline\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new capture for each case, in place before the call, holds that case's output alone.
    LogCapture capture;
    c.log();
    // Comparing the whole vector also proves that exactly one line was written.
    EXPECT_EQ(capture.Bodies(), std::vector<std::string>{c.body});
  }
}

TEST(Log, FormatStyleAddsANewlineOnlyWhenMissing) {
  struct Case {
    std::function<void()> log;
    const char* body;
  };
  // An empty result still makes a line, a bare newline. A space before the final newline is kept,
  // so nothing is trimmed.
  const Case cases[] = {
      {[] { Logf("value={} text={}", 5, "x"); }, "value=5 text=x\n"},
      {[] { Logf("ends\n"); }, "ends\n"},
      {[] { Logf("space before newline \n"); }, "space before newline \n"},
      {[] { Logf("{}", ""); }, "\n"},
      {[] { Logf("bytes {} {}", HexByte{5}, ByteList{B({0, 0xff})}); }, "bytes 0x5 []byte{0x0, 0xff}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LogCapture capture;
    c.log();
    EXPECT_EQ(capture.Bodies(), std::vector<std::string>{c.body});
  }
}

// A failure line is the failure's text alone.
TEST(Log, FailureTexts) {
  struct Case {
    Error err;
    const char* text;
  };
  // The last entry is built from free text and must log just as the named failures do.
  const Case cases[] = {
      {ErrVersion, "Invalid Version"},
      {ErrBadRequest, "Bad Request"},
      {ErrUnsupportCmd, "Unsupport Command"},
      {ErrUserPassVersion, "Invalid Version of Username Password Auth"},
      {ErrUserPassAuth, "Invalid Username or Password for Auth"},
      {ErrNoAcceptableMethod, "No Acceptable Authentication Method"},
      {Error::Text("This udp address 1.2.3.4:5 is not associated with tcp"),
       "This udp address 1.2.3.4:5 is not associated with tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture capture;
    Log(c.err);
    EXPECT_EQ(capture.Bodies(), std::vector<std::string>{std::string(c.text) + "\n"});
  }
}

TEST(Errors, NamedFailuresCompareByIdentity) {
  const Error named[] = {ErrVersion, ErrBadRequest, ErrUnsupportCmd, ErrUserPassVersion,
                         ErrUserPassAuth, ErrNoAcceptableMethod};
  for (std::size_t i = 0; i < std::size(named); ++i) {
    EXPECT_TRUE(named[i]);
    // Compares every ordered pair, so two names sharing one identity would show up as an equality
    // off the diagonal.
    for (std::size_t j = 0; j < std::size(named); ++j) EXPECT_EQ(named[i] == named[j], i == j);
    // A formatted failure with the same text is a different failure.
    EXPECT_FALSE(named[i] == Error::Text(named[i].message()));
  }
  // Identity lies in the error code, not the object: an Error built afresh from the same code is
  // equal. A default Error means no failure, tests false and has an empty message.
  EXPECT_EQ(ErrBadRequest, Error(errc::bad_request));
  EXPECT_FALSE(Error{});
  EXPECT_EQ(Error{}.message(), "");
}

// Digits are lower case without padding: 5 gives 0x5, not 0x05, while 0x10 keeps its zero. An
// empty list still prints its braces.
TEST(LiteralForms, Bytes) {
  EXPECT_EQ(FormatHexByte(0), "0x0");
  EXPECT_EQ(FormatHexByte(5), "0x5");
  EXPECT_EQ(FormatHexByte(0x10), "0x10");
  EXPECT_EQ(FormatHexByte(0xff), "0xff");
  EXPECT_EQ(FormatByteList({}), "[]byte{}");
  EXPECT_EQ(FormatByteList(B({7})), "[]byte{0x7}");
  EXPECT_EQ(FormatByteList(B({0, 0xab, 0x10})), "[]byte{0x0, 0xab, 0x10}");
}

TEST(LiteralForms, StringsAreQuotedAndEscaped) {
  struct Case {
    // A std::string, because one input has a NUL inside, where a C string would end.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"db1:53", R"("db1:53")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\n\r\t\a\b\f\v", R"("\n\r\t\a\b\f\v")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},              // not UTF-8
      {"\xc3", R"("\xc3")"},              // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},      // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},     // printable UTF-8 stays
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
      {"a\xc2\x85" "b", R"("a\u0085b")"},     // C1 control (NEL)
      {"\xc2\x9f\xc2\xa0", "\"\\u009f\xc2\xa0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(FormatQuotedText(c.in), c.out);
  }
}

// Outside text in a line (a name a client sent, a failure text that quotes
// it) can neither end the line nor write raw bytes: control characters and
// invalid UTF-8 come out as escapes, valid UTF-8 as it is, and only the one
// final newline ends the line.
TEST(LogLine, OutsideTextCannotBreakTheLine) {
  struct Case {
    std::string body;
    std::string written;
  };
  // Unlike the quoted form, backslashes and double quotes pass through here unchanged. Of two
  // final newlines, the last ends the line and the other is written as \n. The length 19 for the
  // NUL case counts 14 characters before the NUL, the NUL itself and 4 after it.
  const Case cases[] = {
      {"lookup x\n2024/01/01 00:00:00 FORGED: no such host", R"(lookup x\n2024/01/01 00:00:00 FORGED: no such host)"},
      {"a\r\nb\n", R"(a\r\nb)"},
      {"two\n\n", R"(two\n)"},
      {std::string("dial 127.0.0.1\0x:80", 19), R"(dial 127.0.0.1\x00x:80)"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"tab\there\x7f\x01", R"(tab\there\x7f\x01)"},
      {"\xff\xfe", R"(\xff\xfe)"},                 // never UTF-8
      {"end \xc3", R"(end \xc3)"},                  // cut short
      {"\xc0\xaf", R"(\xc0\xaf)"},                  // overlong form
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},          // surrogate
      {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // past U+10FFFF
      {"nel\xc2\x85" "csi\xc2\x9b", R"(nel\u0085csi\u009b)"},  // C1 controls
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 nbsp\xc2\xa0", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 nbsp\xc2\xa0"},
      {R"(back\slash "quoted")", R"(back\slash "quoted")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    LogCapture capture;
    Log(c.body);
    const auto lines = capture.Lines();
    // Stops the case here if no line came, since lines[0] is read below.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(capture.Bodies(), std::vector<std::string>{c.written + "\n"});
    EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << "more than one line";
    // EscapeLogText knows no line ending, so it escapes a final newline too: "a\r\nb\n" keeps a
    // visible \n at its end, which the logged line lacks. back() needs a non-empty body, which
    // each case has.
    EXPECT_EQ(EscapeLogText(c.body), c.body.back() == '\n' ? c.written + R"(\n)" : c.written);
  }
}

// Trace lines already quote outside text in source-literal form; the line
// keeps that form unchanged.
TEST(LogLine, QuotedTraceTextStaysAsItIs) {
  LogCapture capture;
  // The quoted text holds no control characters or invalid bytes any more, so the line's own
  // escaping finds nothing to change and does not double the backslashes.
  Logf("Call udp: {}\n", QuotedText{"a\nb\\c\"d\xff"});
  EXPECT_EQ(capture.Bodies(), std::vector<std::string>{R"(Call udp: "a\nb\\c\"d\xff")" "\n"});
}

// A failure that repeats: its first line at once, then at most one line a
// second with the count, each text on its own; Flush tells what a burst
// still owes once its second has passed.
TEST(RateLimitedLog, RepeatsAreCountedNotWritten) {
  // One moment in a case. atMs counts from the start of the case, not from the previous step, and
  // times repeats the call at that same instant.
  struct Step {
    int atMs;
    const char* text;  // nullptr: Flush
    int times = 1;
    const char* kind = nullptr;  // counted under this kind
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
    // Lines allowed per interval before counting starts; last in the struct so that cases can
    // leave it out.
    std::uint32_t burst = 1;
  };
  const char* kA = "accept: Too many open files";
  const char* kB = "receive: No buffer space available";
  // The two counts differ. A repeated text includes the line being written: 1232 + 1 at 999 ms + 1
  // at 1000 ms gives 1234. A kind leaves it out: with "from 2" and "from 3" held back, "from 4"
  // says 2 more, and a flush that writes "from 3" says 1 more. In the forgotten case kA and t1 to
  // t7 make eight texts; t8 pushes out kA, whose count of 2 is written first, and kA then starts
  // anew.
  const Case cases[] = {
      {"a burst is one line, then one line a second with its count",
       {{0, kA}, {1, kA, 1232}, {999, kA}, {1000, kA}, {1500, kA}, {5000, kA}},
       {kA, std::string(kA) + " (repeated 1234 times)", std::string(kA) + " (repeated 2 times)"}},
      {"a failure that comes now and then is logged each time, without a count",
       {{0, kA}, {1000, kA}, {9000, kA}},
       {kA, kA, kA}},
      {"texts are counted apart",
       {{0, kA}, {100, kB}, {200, kA}, {300, kB}, {400, kB}, {1100, kA}, {1200, kB}},
       {kA, kB, std::string(kA) + " (repeated 2 times)", std::string(kB) + " (repeated 3 times)"}},
      {"flush tells the count owed once the second has passed",
       {{0, kA}, {500, kA, 5}, {900, nullptr}, {1000, nullptr}, {3000, nullptr}, {3100, kA}},
       {kA, std::string(kA) + " (repeated 5 times)", kA}},
      {"a forgotten text tells what it owes",
       {{0, kA}, {10, kA, 2}, {20, "t1"}, {20, "t2"}, {20, "t3"}, {20, "t4"}, {20, "t5"}, {20, "t6"},
        {20, "t7"}, {30, "t8"}, {40, kA}},
       {kA, "t1", "t2", "t3", "t4", "t5", "t6", "t7", std::string(kA) + " (repeated 2 times)", "t8", kA}},
      {"a kind is limited whatever its texts say, and its line has the latest",
       {{0, "from 1", 1, "drop"}, {100, "from 2", 1, "drop"}, {200, "from 3", 1, "drop"}, {1000, "from 4", 1, "drop"}},
       {"from 1", "from 4 (and 2 more like it)"}},
      {"flush tells a kind's count with its latest text",
       {{0, "from 1", 1, "drop"}, {100, "from 2", 1, "drop"}, {200, "from 3", 1, "drop"}, {1200, nullptr},
        {1300, nullptr}},
       {"from 1", "from 3 (and 1 more like it)"}},
      {"kinds are counted apart from each other and from plain texts",
       {{0, kA}, {0, kA, 1, "drop"}, {0, kB, 1, "other"}, {10, kB, 1, "drop"}},
       {kA, kA, kB}},
      {"a burst allowance writes that many lines an interval before counting",
       {{0, "from 1", 1, "k"}, {100, "from 2", 1, "k"}, {200, "from 3", 1, "k"}, {300, "from 4", 1, "k"},
        {400, "from 5", 1, "k"}, {1000, "from 6", 1, "k"}, {1100, "from 7", 1, "k"}},
       {"from 1", "from 2", "from 3", "from 6 (and 2 more like it)", "from 7"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limiter reads this variable through its clock callback, so moving it stands for waiting
    // and the steps run without sleeping.
    std::chrono::steady_clock::time_point now{};
    RateLimitedLog limited(std::chrono::seconds(1), [&] { return now; }, LogPriority::Error, c.burst);
    LogCapture capture;
    for (const auto& step : c.steps) {
      now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(step.atMs);
      for (int i = 0; i < step.times; ++i) {
        // A text with a kind is counted under the kind, a text alone under itself, and a step
        // without text flushes.
        if (step.text && step.kind) {
          limited.LogKind(step.kind, step.text);
        } else if (step.text) {
          limited.Log(Error::Text(step.text));
        } else {
          limited.Flush();
        }
      }
    }
    std::vector<std::string> want;
    for (const auto& line : c.lines) want.push_back(line + "\n");
    // The full list in order also catches a line that should have been held back.
    EXPECT_EQ(capture.Bodies(), want);
  }
}

TEST(LogLine, PrefixIsLocalDateAndTime) {
  LogCapture capture;
  Log("x");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(test::HasTimePrefix(lines[0])) << lines[0];
  // The prefix takes 20 characters: 10 for the date, a space, 8 for the time and another space.
  EXPECT_EQ(lines[0].substr(20), "x\n");
  // Month 01-12, day 01-31, hour 00-23, minute and second 00-59.
  const int month = std::stoi(lines[0].substr(5, 2)), day = std::stoi(lines[0].substr(8, 2));
  const int hour = std::stoi(lines[0].substr(11, 2)), minute = std::stoi(lines[0].substr(14, 2));
  const int second = std::stoi(lines[0].substr(17, 2));
  EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31) << lines[0];
  // Second 60 is accepted because a leap second can produce it.
  EXPECT_TRUE(hour <= 23 && minute <= 59 && second <= 60) << lines[0];
}

// With timestamps off (the journal stamps lines itself) the line is the
// body alone, and turning them back on restores the prefix.
TEST(LogLine, NoPrefixWhenTimestampsAreOff) {
  LogCapture capture;
  // The switch outlives this capture, so it has to be back on before the test ends, or later tests
  // would find lines without a prefix.
  SetLogTimestamps(false);
  Log("x");
  SetLogTimestamps(true);
  Log("y");
  // Lines rather than Bodies, since the prefix itself is what is checked.
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "x\n");
  EXPECT_TRUE(test::HasTimePrefix(lines[1])) << lines[1];
}

// For the journal each line starts with its priority, before anything else.
TEST(LogLine, PriorityPrefixesWhenAskedFor) {
  LogCapture capture;
  // Without the time the expected lines are fixed text and can be compared whole.
  SetLogTimestamps(false);
  SetLogPriorityPrefixes(true);
  // The numbers are syslog levels: Log writes as error (3), LogInfof and LogLine with Info as info
  // (6), Tracef as debug (7). Each call here also gets its missing newline.
  Log("failure");
  LogInfof("stopping; {} open", 2);
  LogLine("access client=x", LogPriority::Info);
  Tracef("Got {}", "greeting");
  // Turned off before the last call to show that "plain" loses its prefix again; timestamps follow
  // below, leaving both switches as other tests expect them.
  SetLogPriorityPrefixes(false);
  Log("plain");
  SetLogTimestamps(true);
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"<3>failure\n", "<6>stopping; 2 open\n",
                                                       "<6>access client=x\n", "<7>Got greeting\n", "plain\n"}));
}

}  // namespace
}  // namespace socks5
