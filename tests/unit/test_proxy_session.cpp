// Sessions behind a load balancer: a connection from a trusted balancer
// starts with a PROXY protocol header whose source becomes the client's
// address (what the handler is told, what the UDP association is keyed by);
// a bad header closes the connection with one log line; other senders are
// served as plain SOCKS5. A real server serves on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "socks5/address.hpp"
#include "socks5/policy.hpp"
#include "socks5/server.hpp"
#include "../support/server_thread.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::B;
using test::Cat;
using test::Hex;
using test::S;

const asio::ip::address kLoopback = asio::ip::make_address_v4("127.0.0.1");

// Greeting without authentication and a CONNECT to 10.0.0.1:80.
const ByteSeq kSocks = B({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80});

const ByteSeq kV2Signature = B({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A});

// A version 2 header: command (0 LOCAL, 1 PROXY), family/transport byte and
// what follows the length.
ByteSeq V2(int command, int family, const ByteSeq& rest) {
  const auto n = static_cast<int>(rest.size());
  return Cat({kV2Signature, B({0x20 | command, family, n >> 8, n & 0xff}), rest});
}

const ByteSeq kV2TCP4 = V2(1, 0x11, B({192, 0, 2, 10, 192, 0, 2, 1, 0x15, 0xb3, 0x04, 0x38}));
const ByteSeq kV2TCP6 = V2(1, 0x21, Cat({B({0x20, 0x01, 0x0d, 0xb8}), ByteSeq(11, 0), B({7}),
                                         B({0x20, 0x01, 0x0d, 0xb8}), ByteSeq(11, 0), B({1}), B({0x15, 0xb3, 0x04, 0x38})}));
// A TLV after the address block (here a unique-id of 4 bytes) is skipped.
const ByteSeq kV2TCP4WithTLV =
    V2(1, 0x11, B({192, 0, 2, 10, 192, 0, 2, 1, 0x15, 0xb3, 0x04, 0x38, 0x05, 0x00, 0x04, 'a', 'b', 'c', 'd'}));
const ByteSeq kV2Local = V2(0, 0x00, {});

// Records the client address each request was handed on with.
class ClientRecorder : public Handler {
 public:
  asio::awaitable<Error> TCPHandle(Server&, tcp::socket&, const Request&) override {
    co_return Error::Text("the form without the client address was called");
  }
  asio::awaitable<Error> TCPHandle(Server&, tcp::socket&, const Request&, SessionRecord& record) override {
    std::lock_guard lock(mu_);
    clients_.push_back(EndpointText(record.Client));
    co_return Error{};
  }
  Error UDPHandle(Server&, const UDPSource&, const Datagram&) override { return Error{}; }

  std::vector<std::string> Clients() {
    std::lock_guard lock(mu_);
    return clients_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> clients_;
};

// A server whose PROXY-header senders are `trusted`, on its own thread.
class ProxiedServer {
 public:
  ProxiedServer(const std::string& trusted, std::shared_ptr<Handler> handler,
                std::chrono::milliseconds handshake = 10s, const std::string& allowClient = "") {
    auto [s, err] = NewClassicServer("127.0.0.1:0", "127.0.0.1", "", "", 0, 60);
    EXPECT_FALSE(err) << err.message();
    server_ = std::move(s);
    EXPECT_FALSE(server_->ProxyProtocolFrom.Add(trusted));
    server_->HandshakeTimeout = handshake;
    if (!allowClient.empty()) {
      auto rules = std::make_shared<ClientPolicy>();
      EXPECT_FALSE(rules->Allow(allowClient));
      server_->ClientRules.store(std::move(rules));
      server_->Verbosity = LogLevel::Info;  // refusals are logged
    }
    EXPECT_TRUE(serving_.Start(*server_, std::move(handler))) << "server did not start";
  }
  ~ProxiedServer() { serving_.Stop(); }
  Server& operator*() { return *server_; }
  Server* operator->() { return server_.get(); }

 private:
  std::unique_ptr<Server> server_;
  test::ServerThread serving_;
};

// Connects from 127.0.0.1, sends `input`, ends its sending when `endSending`,
// and gives all the server wrote until it closed, with the local port used.
struct Exchange {
  ByteSeq written;
  std::uint16_t port = 0;
};
std::optional<Exchange> Talk(std::uint16_t serverPort, ByteSeq input, bool endSending) {
  asio::io_context io;
  return test::RunBounded(io, [](std::uint16_t port, ByteSeq input, bool endSending) -> asio::awaitable<Exchange> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({kLoopback, port}, asio::use_awaitable);
    Exchange out;
    out.port = s.local_endpoint().port();
    co_await asio::async_write(s, asio::buffer(input), asio::use_awaitable);
    // The server may already have closed (and reset) a connection it refused.
    std::error_code ignored;
    if (endSending) s.shutdown(tcp::socket::shutdown_send, ignored);
    out.written = co_await test::ReadToEnd(s);
    co_return out;
  }(serverPort, std::move(input), endSending));
}

std::vector<std::string> Bodies(const test::LogCapture& log) {
  auto bodies = log.Bodies();
  for (auto& b : bodies)
    if (!b.empty() && b.back() == '\n') b.pop_back();
  return bodies;
}

// The log lines once there are at least `n` (a session reports after it has
// closed its connection), or those there are when the bound passes.
std::vector<std::string> WaitBodies(const test::LogCapture& log, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + test::kIoLimit;
  while (log.Lines().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  return Bodies(log);
}

struct HeaderCase {
  const char* name;
  std::string trusted;  // the balancers' range
  ByteSeq input;
  bool endSending;
  // The client address the handler is told ("own" for the connection's own
  // peer), or empty when the request must not reach it.
  std::string client;
  ByteSeq written;
  // The start of the one log line expected, after "connection from
  // 127.0.0.1:PORT closed: " when `closedLine`; empty for no line.
  std::string logLine;
  bool closedLine = true;
};

TEST(ProxyHeaderSession, Table) {
  const std::vector<HeaderCase> cases = {
      {"v1 TCP4", "127.0.0.1", Cat({S("PROXY TCP4 192.0.2.10 192.0.2.1 5555 1080\r\n"), kSocks}), true,
       "192.0.2.10:5555", B({5, 0}), ""},
      {"v1 TCP6", "127.0.0.1", Cat({S("PROXY TCP6 2001:db8::7 2001:db8::1 5555 1080\r\n"), kSocks}), true,
       "[2001:db8::7]:5555", B({5, 0}), ""},
      {"v1 UNKNOWN keeps the connection's address", "127.0.0.1", Cat({S("PROXY UNKNOWN\r\n"), kSocks}), true,
       "own", B({5, 0}), ""},
      {"v2 TCP4", "127.0.0.1", Cat({kV2TCP4, kSocks}), true, "192.0.2.10:5555", B({5, 0}), ""},
      {"v2 TCP6", "127.0.0.1", Cat({kV2TCP6, kSocks}), true, "[2001:db8::7]:5555", B({5, 0}), ""},
      {"v2 with a TLV", "127.0.0.1", Cat({kV2TCP4WithTLV, kSocks}), true, "192.0.2.10:5555", B({5, 0}), ""},
      {"v2 LOCAL then SOCKS keeps the connection's address", "127.0.0.1", Cat({kV2Local, kSocks}), true, "own",
       B({5, 0}), ""},
      // A health check: the header, then the connection ends. Nothing logged.
      {"v2 LOCAL then end", "127.0.0.1", kV2Local, true, "", {}, ""},
      {"trusted range of a word", "loopback", Cat({kV2TCP4, kSocks}), true, "192.0.2.10:5555", B({5, 0}), ""},
      {"missing", "127.0.0.1", kSocks, true, "", {}, "PROXY header missing"},
      {"nothing sent", "127.0.0.1", {}, true, "", {}, "PROXY header truncated"},
      {"v1 truncated", "127.0.0.1", S("PROXY TCP4 192.0.2.10 192.0"), true, "", {}, "PROXY header truncated"},
      {"v2 truncated in the address block", "127.0.0.1",
       ByteSeq(kV2TCP4.begin(), kV2TCP4.begin() + 20), true, "", {}, "PROXY header truncated"},
      {"v1 garbage address", "127.0.0.1", Cat({S("PROXY TCP4 192.0.2.x 192.0.2.1 5555 1080\r\n"), kSocks}), true,
       "", {}, "PROXY header malformed"},
      {"v2 of version 3", "127.0.0.1", Cat({kV2Signature, B({0x31, 0x11, 0, 12}), ByteSeq(12, 1), kSocks}), true,
       "", {}, "PROXY header malformed"},
      {"v2 signature cut short", "127.0.0.1", Cat({ByteSeq(kV2Signature.begin(), kV2Signature.end() - 1), B({0x0B}),
                                                  ByteSeq(4, 0), kSocks}),
       true, "", {}, "PROXY header missing"},
      // A header that never completes is held to the handshake deadline.
      {"v1 that never ends", "127.0.0.1", S("PROXY TCP4 192.0.2.10 "), false, "", {},
       "handshake with 127.0.0.1:", false},
      // Not from a trusted balancer: served as plain SOCKS5, so the header's
      // first byte is a bad version.
      {"header from an untrusted address", "10.0.0.0/8", Cat({kV2TCP4, kSocks}), true, "", {},
       ErrVersion.message(), false},
      {"v1 header from an untrusted address", "10.0.0.0/8",
       Cat({S("PROXY TCP4 192.0.2.10 192.0.2.1 5555 1080\r\n"), kSocks}), true, "", {}, ErrVersion.message(), false},
      {"plain SOCKS from an untrusted address", "10.0.0.0/8", kSocks, true, "own", B({5, 0}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    auto handler = std::make_shared<ClientRecorder>();
    ProxiedServer server(c.trusted, handler, 1s);
    auto got = Talk(server->TCPPort(), c.input, c.endSending);
    ASSERT_TRUE(got) << "the connection was not closed";
    EXPECT_EQ(Hex(got->written), Hex(c.written));
    const auto clients = handler->Clients();
    if (c.client.empty()) {
      EXPECT_TRUE(clients.empty()) << clients.front();
    } else {
      ASSERT_EQ(clients.size(), 1u);
      EXPECT_EQ(clients.front(), c.client == "own" ? "127.0.0.1:" + std::to_string(got->port) : c.client);
    }
    if (c.logLine.empty()) {
      // Nothing logged: a marker connection that is logged comes after
      // whatever the case's session wrote, and its line is the only one.
      auto marker = Talk(server->TCPPort(), B({4, 1}), true);
      ASSERT_TRUE(marker) << "the marker connection was not closed";
      const auto bodies = WaitBodies(log, 1);
      ASSERT_EQ(bodies.size(), 1u) << (bodies.empty() ? "no marker line" : bodies.back());
      EXPECT_EQ(bodies.front().find("127.0.0.1:" + std::to_string(got->port)), std::string::npos) << bodies.front();
      continue;
    }
    const auto bodies = WaitBodies(log, 1);
    ASSERT_EQ(bodies.size(), 1u);
    // One line for the session: its failure line, the failure's text last.
    const std::string want =
        c.closedLine ? "connection from 127.0.0.1:" + std::to_string(got->port) + " closed: " + c.logLine : c.logLine;
    EXPECT_EQ(bodies.front().rfind("session client=", 0), 0u) << bodies.front();
    const auto error = bodies.front().find(": ");
    ASSERT_NE(error, std::string::npos) << bodies.front();
    EXPECT_EQ(bodies.front().substr(error + 2, want.size()), want) << bodies.front();
  }
}

// Behind a balancer the allow list judges the client the header names,
// never the balancer's own address (which it does not list here).
TEST(ProxyHeaderSession, AllowListDecidesOnTheHeadersAddress) {
  struct Case {
    const char* name;
    std::string source;  // the header's source address
    bool served;
  };
  const std::vector<Case> cases = {
      {"listed client", "192.0.2.10", true},
      {"other client", "192.0.2.11", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    auto handler = std::make_shared<ClientRecorder>();
    ProxiedServer server("127.0.0.1", handler, 10s, "192.0.2.10");
    const ByteSeq header = S("PROXY TCP4 " + c.source + " 192.0.2.1 5555 1080\r\n");
    auto got = Talk(server->TCPPort(), Cat({header, kSocks}), true);
    ASSERT_TRUE(got) << "the connection was not closed";
    if (c.served) {
      EXPECT_EQ(Hex(got->written), "05 00");
      EXPECT_EQ(handler->Clients(), std::vector<std::string>{c.source + ":5555"});
    } else {
      EXPECT_EQ(Hex(got->written), "");
      EXPECT_TRUE(handler->Clients().empty());
      const auto bodies = WaitBodies(log, 1);
      EXPECT_EQ(bodies, std::vector<std::string>{"session client=" + c.source + ":5555 user=- result=denied: "
                                                 "connection from " + c.source +
                                                 ":5555 closed: client not allowed"});
    }
  }
}

// Wine sends every loopback datagram from 127.0.0.1 whatever address the
// socket is bound to; the test below needs a second client address.
bool SendsFromItsOwnLoopbackAddress(const char* address) {
  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(kLoopback, 0));
  udp::socket sender(io, udp::endpoint(asio::ip::make_address_v4(address), 0));
  sender.send_to(asio::buffer("x", 1), receiver.local_endpoint());
  udp::endpoint from;
  auto got = test::RunBounded(io, [](udp::socket& r, udp::endpoint& f) -> asio::awaitable<std::size_t> {
    char byte;
    co_return co_await r.async_receive_from(asio::buffer(&byte, 1), f, asio::use_awaitable);
  }(receiver, from));
  return got && from.address() == sender.local_endpoint().address();
}

// The association belongs to the address the header names: the datagrams
// come straight from the client, not through the balancer.
TEST(ProxyHeaderSession, UDPAssociationIsKeyedByTheHeadersSource) {
  if (!SendsFromItsOwnLoopbackAddress("127.0.0.5")) {
    GTEST_SKIP() << "datagrams from a socket bound to 127.0.0.5 arrive from another address here";
  }
  test::LogCapture log;
  ProxiedServer server("127.0.0.1", nullptr);
  asio::io_context io;
  tcp::socket control(io);
  const std::uint16_t port = server->TCPPort();
  auto reply = test::RunBounded(io, [](tcp::socket& c, std::uint16_t port) -> asio::awaitable<ByteSeq> {
    co_await c.async_connect({kLoopback, port}, asio::use_awaitable);
    const ByteSeq ask = Cat({S("PROXY TCP4 127.0.0.5 127.0.0.1 40000 1080\r\n"), B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0})});
    co_await asio::async_write(c, asio::buffer(ask), asio::use_awaitable);
    ByteSeq got(12);
    co_await asio::async_read(c, asio::buffer(got), asio::use_awaitable);
    co_return got;
  }(control, port));
  ASSERT_TRUE(reply) << "no reply";
  ASSERT_EQ((*reply)[3], 0) << Hex(*reply);

  const udp::endpoint relay(kLoopback, server->UDPPort());
  udp::socket target(io, udp::endpoint(kLoopback, 0));
  const std::uint16_t tport = target.local_endpoint().port();
  const ByteSeq header = B({0, 0, 0, 1, 127, 0, 0, 1, tport >> 8, tport & 0xff});

  // From the balancer's address (the control connection's peer): dropped.
  udp::socket stray(io, udp::endpoint(kLoopback, 0));
  stray.send_to(asio::buffer(Cat({header, S("stray")})), relay);
  const std::string dropped =
      "This udp address " + EndpointText(stray.local_endpoint()) + " is not associated with tcp";
  bool logged = false;
  for (auto until = std::chrono::steady_clock::now() + test::kIoLimit; !logged && std::chrono::steady_clock::now() < until;) {
    for (const auto& b : Bodies(log)) logged |= b == dropped;
    if (!logged) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(logged) << "the datagram from the balancer's address was not dropped";

  // From the address the header named: relayed.
  udp::socket client(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.5"), 0));
  client.send_to(asio::buffer(Cat({header, S("real")})), relay);
  auto got = test::RunBounded(io, [](udp::socket& t) -> asio::awaitable<ByteSeq> {
    ByteSeq buf(64);
    const std::size_t n = co_await t.async_receive(asio::buffer(buf), asio::use_awaitable);
    buf.resize(n);
    co_return buf;
  }(target));
  ASSERT_TRUE(got) << "the client's datagram was not relayed";
  EXPECT_EQ(*got, S("real"));
}

}  // namespace
}  // namespace socks5
