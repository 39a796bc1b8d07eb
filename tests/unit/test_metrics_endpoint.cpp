// The scrape endpoint: which requests get the page, the address forms, and
// real connections: a scrape, a wrong path, a request too large, a client
// that sends nothing, and a slow client beside a scrape.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "socks5/address.hpp"
#include "socks5/log.hpp"
#include "ops/metrics_endpoint.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Fixed text, so a test can compare a served body byte for byte and work out its length from
// size(). The name prefix socks5_ is in each of its three lines, so searching an error body for
// that prefix shows whether any line of the page leaked.
const std::string kPage = "# HELP socks5_test A test.\n# TYPE socks5_test gauge\nsocks5_test 1\n";

std::string Render() { return kPage; }

struct RequestCase {
  const char* request;
  int status;
  bool head = false;
};

// Runs the request rules on plain text, without a socket. Bare \n line ends and a query after the
// path are accepted, while the path itself must match exactly, case included. A bad request line,
// a missing version or HTTP/2.0 gives 400, another method 405, another path 404.
TEST(AnswerMetricsRequest, Table) {
  const std::vector<RequestCase> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: localhost:9100\r\nAccept: */*\r\n\r\n", 200},
      {"GET /metrics HTTP/1.0\r\n\r\n", 200},
      {"GET /metrics HTTP/1.0\n\n", 200},
      {"GET /metrics?name[]=socks5_draining HTTP/1.1\r\n\r\n", 200},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", 200, true},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"DELETE /metrics HTTP/1.1\r\n\r\n", 405},
      {"GET / HTTP/1.1\r\n\r\n", 404},
      {"GET /metricsx HTTP/1.1\r\n\r\n", 404},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", 404},
      {"GET /Metrics HTTP/1.1\r\n\r\n", 404},
      {"GET /metrics HTTP/2.0\r\n\r\n", 400},
      {"GET /metrics\r\n\r\n", 400},
      {"GET  /metrics HTTP/1.1\r\n\r\n", 400},
      {"GET metrics HTTP/1.1\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1 extra\r\n\r\n", 400},
      {"\r\n\r\n", 400},
      {"", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatQuotedText(c.request));
    const MetricsResponse r = AnswerMetricsRequest(c.request, Render);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.head, c.head);
    // The HEAD row passes here too: its body still holds the page, and only the head flag tells
    // the sender to treat it differently.
    if (c.status == 200) {
      EXPECT_EQ(r.body, kPage);
    }
  }
}

struct AddressCase {
  const char* text;
  std::string endpoint;  // "" for a failure
};

TEST(ParseMetricsAddress, Table) {
  const std::vector<AddressCase> cases = {
      {"9100", "127.0.0.1:9100"},
      {"0", "127.0.0.1:0"},
      {"0.0.0.0:9100", "0.0.0.0:9100"},
      {"192.0.2.7:80", "192.0.2.7:80"},
      {"[::1]:9100", "[::1]:9100"},
      {":9100", "[::]:9100"},
      {"localhost:9100", "127.0.0.1:9100"},
      {"", ""},
      {"metrics", ""},
      {"70000", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:http", ""},
      {"[::1]", ""},
      {"::1:9100", ""},
      {"bad\nname:9100", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatQuotedText(c.text));
    auto [ep, err] = ParseMetricsAddress(c.text);
    if (c.endpoint.empty()) {
      EXPECT_TRUE(err) << EndpointText(ep);
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(EndpointText(ep), c.endpoint);
    }
  }
}

// What a client got back: the status, the headers as text, and the body.
struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
};

std::optional<Answer> ParseAnswer(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  // rfind with position 0 can match only at the very start of the text. Without the blank line the
  // headers are incomplete, so there is no answer to take apart.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return std::nullopt;
  Answer a;
  // "HTTP/1.1 " is nine characters long, so the three digits of the status begin at index 9.
  a.status = std::stoi(raw.substr(9, 3));
  // Keeps the line end of the last header, so a search for a header between two line ends also
  // finds the last one.
  a.headers = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  return a;
}

// A client of the endpoint with every step bounded.
class HTTPClient {
 public:
  explicit HTTPClient(std::uint16_t port) : sock_(io_) {
    // The lambda takes the socket and port as parameters, since a coroutine keeps its parameters
    // in its own frame while captures stay in the lambda object. A constructor returns nothing, so
    // tests check Connected() before going on.
    connected_ = test::RunBounded(io_, [](tcp::socket& s, std::uint16_t port) -> asio::awaitable<bool> {
                   auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kNoThrow);
                   co_return !ec;
                 }(sock_, port))
                     .value_or(false);
  }
  bool Connected() const { return connected_; }

  bool Send(const std::string& text) {
    // The text is passed by value, so the buffer points into the coroutine's own copy during the
    // write. A write error and a timeout both come back as false.
    return test::RunBounded(io_, [](tcp::socket& s, std::string text) -> asio::awaitable<bool> {
             auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), kNoThrow);
             co_return !ec;
           }(sock_, text))
        .value_or(false);
  }

  // Everything until the endpoint ends the connection; nothing if it did
  // not within `limit`.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit = test::kIoLimit) {
    return test::RunBounded(
        io_,
        [](tcp::socket& s) -> asio::awaitable<std::string> {
          std::string out;
          char buf[4096];
          for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
            out.append(buf, n);
            // Any error ends the loop, so an orderly close and a reset look alike here. The bytes
            // are appended first, and ParseAnswer decides whether they form an answer.
            if (ec) co_return out;
          }
        }(sock_),
        limit);
  }

  // Works only because the endpoint closes the connection after its answer, as ReadToEnd waits for
  // that. The request may also be the rest of one begun with Send.
  std::optional<Answer> Ask(const std::string& request) {
    if (!Send(request)) return std::nullopt;
    auto raw = ReadToEnd();
    if (!raw) return std::nullopt;
    return ParseAnswer(*raw);
  }

 private:
  // Declared before sock_, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket sock_;
  bool connected_ = false;
};

class MetricsEndpointTest : public ::testing::Test {
 protected:
  void Start(MetricsEndpoint::Limits limits = {}) {
    endpoint_ = std::make_unique<MetricsEndpoint>(Render, limits);
    // Port 0 lets the system choose a free port, so tests do not collide, and Port() then gives
    // the real number. Start must run before Port(), which dereferences endpoint_.
    ASSERT_FALSE(endpoint_->Start({asio::ip::address_v4::loopback(), 0}));
    ASSERT_NE(endpoint_->Port(), 0);
  }
  std::uint16_t Port() const { return endpoint_->Port(); }

  // Declared before endpoint_, so it outlives the endpoint and is still there for lines logged
  // while that is destroyed.
  test::LogCapture log_;
  std::unique_ptr<MetricsEndpoint> endpoint_;
};

TEST_F(MetricsEndpointTest, ScrapeGetsThePageWithItsLengthAndType) {
  Start();
  for (const char* request : {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "GET /metrics?x=1 HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    HTTPClient c(Port());
    ASSERT_TRUE(c.Connected());
    auto a = c.Ask(request);
    ASSERT_TRUE(a) << "no complete answer";
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, kPage);
    EXPECT_NE(a->headers.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos)
        << a->headers;
    // The page is 66 bytes long, so the header must read "Content-Length: 66". The line end after
    // the number keeps a longer one such as 660 from matching.
    EXPECT_NE(a->headers.find("\r\nContent-Length: " + std::to_string(kPage.size()) + "\r\n"), std::string::npos)
        << a->headers;
  }
}

TEST_F(MetricsEndpointTest, OtherPathsAndOversizedRequestsGetAnErrorStatus) {
  // The limit of 256 bytes lets the first two rows through to the path and method checks and stops
  // the last two. The row of endless headers sends 23 + 1000 = 1023 bytes and no blank line, so
  // only the size can end it.
  Start({.maxRequest = 256, .deadline = test::kIoLimit, .maxClients = 4});
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"another path", "GET /debug HTTP/1.1\r\n\r\n", 404},
      {"another method", "PUT /metrics HTTP/1.1\r\n\r\n", 405},
      {"request line of 300 bytes", "GET /metrics?" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"headers that never end", "GET /metrics HTTP/1.1\r\n" + std::string(1000, 'h'), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPClient client(Port());
    ASSERT_TRUE(client.Connected());
    auto a = client.Ask(c.request);
    // Closing a TCP socket with unread input can reset the connection and lose the answer, so the
    // oversized rows also check that the status really arrives.
    ASSERT_TRUE(a) << "no complete answer";
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body.find("socks5_"), std::string::npos) << "the page went out";
  }
}

TEST_F(MetricsEndpointTest, ClientThatSendsNothingIsClosedAtTheDeadline) {
  Start({.maxRequest = 8192, .deadline = 100ms, .maxClients = 4});
  HTTPClient silent(Port());
  ASSERT_TRUE(silent.Connected());
  auto got = silent.ReadToEnd();
  ASSERT_TRUE(got) << "the connection was not closed";
  // An empty string means the connection was closed without a status line, whereas no value would
  // mean it stayed open past the read limit.
  EXPECT_EQ(*got, "");
  // The failure is logged; the close can overtake the line, so it is waited
  // for (bounded).
  const auto logged = [&] {
    for (const auto& l : log_.Lines())
      if (l.find("no complete request within 100 ms") != std::string::npos) return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + test::kIoLimit;
  while (!logged() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(logged());
}

TEST_F(MetricsEndpointTest, SlowClientDoesNotStopAnotherScrape) {
  // The deadline is twice the client's own read limit. Were clients served one at a time, the
  // quick one would give up before the deadline freed the endpoint from the slow one.
  Start({.maxRequest = 8192, .deadline = test::kIoLimit * 2, .maxClients = 4});
  HTTPClient slow(Port());
  ASSERT_TRUE(slow.Connected());
  // Part of a request line, so this connection is neither silent nor complete. The last Ask sends
  // the rest, and the endpoint has to join both pieces.
  ASSERT_TRUE(slow.Send("GET /metr"));
  HTTPClient quick(Port());
  ASSERT_TRUE(quick.Connected());
  auto a = quick.Ask("GET /metrics HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(a) << "the second scrape waited for the slow client";
  EXPECT_EQ(a->status, 200);
  // The slow client was still being served all along.
  auto b = slow.Ask("ics HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, kPage);
}

// However many connections sit idle, a scrape is answered: each newer
// connection closes the oldest one that has not sent its request, and those
// closures are not logged one line each.
TEST_F(MetricsEndpointTest, ScrapeIsAnsweredWhileManyConnectionsSitIdle) {
  constexpr std::size_t kOpen = 4, kIdle = 40;
  // With the long deadline, idle connections are closed to make room rather than for their age.
  // Forty idle ones and the scrape compete for four places.
  Start({.maxRequest = 8192, .deadline = test::kIoLimit * 2, .maxClients = kOpen});
  // Held by pointer because an io_context cannot be moved, and kept to the end so that no client
  // closes its own side early.
  std::vector<std::unique_ptr<HTTPClient>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<HTTPClient>(Port()));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  HTTPClient scrape(Port());
  ASSERT_TRUE(scrape.Connected());
  auto a = scrape.Ask("GET /metrics HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(a) << "the scrape waited behind idle connections";
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, kPage);

  // The oldest idle connection was closed to make room, without an answer.
  auto oldest = idle.front()->ReadToEnd();
  ASSERT_TRUE(oldest) << "the oldest idle connection is still open";
  EXPECT_EQ(*oldest, "");
  std::size_t lines = 0;
  for (const auto& l : log_.Lines()) lines += l.find("metrics endpoint") != std::string::npos;
  // At least 40 - 4 = 36 idle connections have to go, so one line for each would reach this bound.
  EXPECT_LT(lines, kIdle - kOpen) << "a line for each closed connection";
}

TEST(MetricsEndpoint, PortInUseFailsToStart) {
  MetricsEndpoint first(Render);
  ASSERT_FALSE(first.Start({asio::ip::address_v4::loopback(), 0}));
  MetricsEndpoint second(Render);
  // The first endpoint is still alive and holds the port, so this bind must fail, and the error
  // has to name the address it was for.
  const Error err = second.Start({asio::ip::address_v4::loopback(), first.Port()});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("listen metrics 127.0.0.1:"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace socks5
