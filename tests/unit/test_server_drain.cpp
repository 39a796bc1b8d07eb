// Stopping a server gracefully, in process: once draining starts new
// connections are refused and new UDP associations too, while the sessions
// already open go on (a relay mid-transfer finishes, a live association is
// still relayed); at the deadline the sessions still open are closed; and
// ListenAndServe still returns no failure after Shutdown.
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "session/registry.hpp"
#include "socks5/server.hpp"
#include "../support/echo_targets.hpp"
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

const asio::ip::address_v4 kLoopback = asio::ip::address_v4::loopback();

using test::Eventually;

// The default server on 127.0.0.1, serving on a thread of its own. At the
// end it is shut down, and ListenAndServe must have returned no failure.
class DrainTest : public ::testing::Test {
 protected:
  void Start(bool stopAcceptingFirst = false) {
    auto [s, err] = NewClassicServer("127.0.0.1:0", "127.0.0.1", "", "", 0, 60);
    ASSERT_FALSE(err) << err.message();
    server_ = std::move(s);
    if (stopAcceptingFirst) server_->StopAccepting();
    ASSERT_TRUE(serving_.Start(*server_)) << "server did not start";
  }

  void TearDown() override {
    if (!serving_.Running()) return;
    EXPECT_FALSE(serving_.Stop()) << "ListenAndServe failed";
  }

  // Drain on a thread of its own, as the program's signal handling would.
  std::future<std::size_t> DrainAsync(std::chrono::milliseconds deadline) {
    return std::async(std::launch::async, [this, deadline] { return server_->Drain(deadline); });
  }

  // Whether a new connection is refused. One that still got in before the
  // listener closed is closed again at once, and the next try is made.
  bool NewConnectionsRefused() {
    return Eventually([this] {
      asio::io_context io;
      auto ec = test::RunBounded(io, [](std::uint16_t port) -> asio::awaitable<std::error_code> {
        tcp::socket s(co_await asio::this_coro::executor);
        auto [ec] = co_await s.async_connect({kLoopback, port}, kNoThrow);
        co_return ec;
      }(server_->TCPPort()));
      return ec && *ec == asio::error::connection_refused;
    });
  }

  test::EchoTargets targets_;
  std::unique_ptr<Server> server_;
  test::ServerThread serving_;
};

// A SOCKS client with every step bounded.
class Client {
 public:
  explicit Client(std::uint16_t proxyPort) : sock_(io_) {
    connected_ = Run([](tcp::socket& s, std::uint16_t port) -> asio::awaitable<bool> {
                   co_await s.async_connect({kLoopback, port}, asio::use_awaitable);
                   co_return true;
                 }(sock_, proxyPort))
                     .value_or(false);
  }
  bool Connected() const { return connected_; }

  // The method negotiation: 05 01 00 -> 05 00.
  std::optional<ByteSeq> Greet() { return Exchange(B({5, 1, 0}), 2); }
  // A request for 127.0.0.1:port; the reply (10 bytes for an IPv4 reply).
  std::optional<ByteSeq> Request(std::uint8_t cmd, std::uint16_t port) {
    return Exchange(B({5, cmd, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}), 10);
  }
  // Sends `bytes` and reads as many back.
  std::optional<ByteSeq> Echo(const ByteSeq& bytes) { return Exchange(bytes, bytes.size()); }
  // Whether the server ends the connection (end of stream or reset) before
  // anything more arrives.
  bool Ended() {
    auto ended = Run([](tcp::socket& s) -> asio::awaitable<bool> {
      std::array<std::uint8_t, 64> buf;
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
      co_return ec && n == 0;
    }(sock_));
    return ended.value_or(false);
  }
  void Close() { sock_.close(); }
  tcp::endpoint Local() const { return sock_.local_endpoint(); }

 private:
  template <class T>
  std::optional<T> Run(asio::awaitable<T> aw) {
    return test::RunBounded(io_, std::move(aw));
  }
  std::optional<ByteSeq> Exchange(ByteSeq out, std::size_t in) {
    return Run([](tcp::socket& s, ByteSeq out, std::size_t in) -> asio::awaitable<ByteSeq> {
      // Written and read at once: a large echo needs both under way.
      asio::co_spawn(s.get_executor(),
                     [](tcp::socket& s, ByteSeq out) -> asio::awaitable<void> {
                       co_await asio::async_write(s, asio::buffer(out), kNoThrow);
                     }(s, std::move(out)),
                     asio::detached);
      ByteSeq back(in);
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(back), kNoThrow);
      back.resize(n);
      co_return back;
    }(sock_, std::move(out), in));
  }

  asio::io_context io_;
  tcp::socket sock_;
  bool connected_ = false;
};

const std::string kOk = "05 00";
const std::string kGranted = "05 00 00 01";  // the first four bytes of a success reply

TEST_F(DrainTest, RelayMidTransferFinishesWhileNewConnectionsAreRefused) {
  Start();
  Client c(server_->TCPPort());
  ASSERT_TRUE(c.Connected());
  ASSERT_EQ(Hex(c.Greet().value_or(ByteSeq{})), kOk);
  ASSERT_EQ(Hex(c.Request(CmdConnect, targets_.TCPPort()).value_or(ByteSeq{})).substr(0, 11), kGranted);
  ASSERT_EQ(c.Echo(S("before")), S("before"));

  auto drained = DrainAsync(test::kIoLimit * 4);
  ASSERT_TRUE(Eventually([&] { return server_->Draining(); }));
  EXPECT_TRUE(NewConnectionsRefused());
  // The drain waits for the relay, which still carries everything sent.
  EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(server_->OpenSessions(), 1u);
  ByteSeq big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(c.Echo(big), big);
  c.Close();

  ASSERT_EQ(drained.wait_for(test::kIoLimit), std::future_status::ready) << "the drain did not end with the relay";
  EXPECT_EQ(drained.get(), 0u) << "a session was cut although it had ended";
  EXPECT_EQ(server_->OpenSessions(), 0u);
  EXPECT_TRUE(Eventually([&] { return server_->Counters().ConnectionsClosed(SessionOutcome::Ok) == 1; }));
  EXPECT_EQ(server_->Counters().ConnectionsClosed(SessionOutcome::DrainCut), 0);
}

TEST_F(DrainTest, SessionsStillOpenAtTheDeadlineAreClosed) {
  Start();
  // An idle CONNECT relay, a UDP association, and a handshake half done.
  Client relay(server_->TCPPort()), assoc(server_->TCPPort()), handshake(server_->TCPPort());
  ASSERT_TRUE(relay.Connected() && assoc.Connected() && handshake.Connected());
  ASSERT_EQ(Hex(relay.Greet().value_or(ByteSeq{})), kOk);
  ASSERT_EQ(Hex(relay.Request(CmdConnect, targets_.TCPPort()).value_or(ByteSeq{})).substr(0, 11), kGranted);
  ASSERT_EQ(Hex(assoc.Greet().value_or(ByteSeq{})), kOk);
  ASSERT_EQ(Hex(assoc.Request(CmdUDP, 0).value_or(ByteSeq{})).substr(0, 11), kGranted);
  ASSERT_EQ(Hex(handshake.Greet().value_or(ByteSeq{})), kOk);
  ASSERT_TRUE(Eventually([&] { return server_->OpenSessions() == 3; })) << server_->OpenSessions();

  EXPECT_EQ(server_->Drain(50ms), 3u);
  for (Client* c : {&relay, &assoc, &handshake}) EXPECT_TRUE(c->Ended()) << "a session was left open";
  EXPECT_TRUE(Eventually([&] { return server_->OpenSessions() == 0; })) << server_->OpenSessions();
  // Each is counted as cut, whatever it was doing; none as a success.
  EXPECT_TRUE(Eventually([&] { return server_->Counters().ConnectionsClosed(SessionOutcome::DrainCut) == 3; }))
      << server_->Counters().ConnectionsClosed(SessionOutcome::DrainCut);
  EXPECT_EQ(server_->Counters().ConnectionsClosed(SessionOutcome::Ok), 0);
}

// The live sessions are listed with what their records say, and one is cut
// by its id while the others go on.
TEST_F(DrainTest, LiveSessionsAreListedAndOneIsCutById) {
  Start();
  Client first(server_->TCPPort()), second(server_->TCPPort()), handshake(server_->TCPPort());
  ASSERT_TRUE(first.Connected() && second.Connected() && handshake.Connected());
  for (Client* c : {&first, &second}) {
    ASSERT_EQ(Hex(c->Greet().value_or(ByteSeq{})), kOk);
    ASSERT_EQ(Hex(c->Request(CmdConnect, targets_.TCPPort()).value_or(ByteSeq{})).substr(0, 11), kGranted);
  }
  ASSERT_EQ(Hex(handshake.Greet().value_or(ByteSeq{})), kOk);
  SessionRegistry& live = server_->LiveSessions();
  std::vector<LiveSession> listed;
  ASSERT_TRUE(Eventually([&] {
    listed = live.ListNow();
    return listed.size() == 3;
  })) << listed.size();
  auto find = [&](const tcp::endpoint& client) -> const LiveSession* {
    for (const auto& l : listed) {
      if (l.Client == client) return &l;
    }
    return nullptr;
  };
  const LiveSession* a = find(first.Local());
  const LiveSession* b = find(second.Local());
  const LiveSession* h = find(handshake.Local());
  ASSERT_TRUE(a && b && h) << "a session is missing from the list";
  EXPECT_NE(a->Id, b->Id);
  EXPECT_NE(a->Id, h->Id);
  EXPECT_NE(b->Id, h->Id);
  for (const LiveSession* relay : {a, b}) {
    EXPECT_EQ(relay->Command, CmdConnect);
    ASSERT_TRUE(relay->Dialled);
    EXPECT_EQ(relay->Dialled->port(), targets_.TCPPort());
  }
  EXPECT_EQ(h->Command, 0) << "a session in its handshake has no request yet";
  EXPECT_FALSE(h->Dialled);
  const std::uint64_t cut = a->Id;

  EXPECT_TRUE(live.CutNow(cut));
  EXPECT_TRUE(first.Ended()) << "the cut session's connection is still open";
  EXPECT_EQ(second.Echo(S("still here")), S("still here"));
  EXPECT_TRUE(Eventually([&] { return live.ListNow().size() == 2; }));
  for (const auto& l : live.ListNow()) EXPECT_NE(l.Id, cut);
  EXPECT_TRUE(Eventually([&] { return server_->Counters().ConnectionsClosed(SessionOutcome::DrainCut) == 1; }));
  // An id that is gone, or never was, cuts nothing.
  EXPECT_FALSE(live.CutNow(cut));
  EXPECT_FALSE(live.CutNow(0));
  EXPECT_FALSE(live.CutNow(cut + 1000 * live.Threads()));
  EXPECT_EQ(server_->OpenSessions(), 2u);
}

// A second stop request: the drain, far from its deadline, closes what is
// open now instead of waiting.
TEST_F(DrainTest, CutShortClosesOpenSessionsBeforeTheDeadline) {
  Start();
  Client relay(server_->TCPPort());
  ASSERT_TRUE(relay.Connected());
  ASSERT_EQ(Hex(relay.Greet().value_or(ByteSeq{})), kOk);
  ASSERT_EQ(Hex(relay.Request(CmdConnect, targets_.TCPPort()).value_or(ByteSeq{})).substr(0, 11), kGranted);

  auto drained = DrainAsync(std::chrono::hours(1));
  ASSERT_TRUE(Eventually([&] { return server_->Draining(); }));
  EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout);
  server_->CutDrainShort();
  ASSERT_EQ(drained.wait_for(test::kIoLimit), std::future_status::ready) << "the drain kept waiting";
  EXPECT_EQ(drained.get(), 1u);
  EXPECT_TRUE(relay.Ended());
}

TEST_F(DrainTest, RequestsThatArriveWhileDrainingAreServedExceptNewAssociations) {
  struct Case {
    const char* name;
    std::uint8_t cmd;
    std::string reply;  // its first four bytes
    bool relayed;       // an echo goes through afterwards
  };
  const std::vector<Case> cases = {
      {"CONNECT", CmdConnect, kGranted, true},
      {"UDP ASSOCIATE", CmdUDP, "05 01 00 01", false},
  };
  Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    clients.push_back(std::make_unique<Client>(server_->TCPPort()));
    ASSERT_TRUE(clients.back()->Connected());
    ASSERT_EQ(Hex(clients.back()->Greet().value_or(ByteSeq{})), kOk);
  }
  server_->StopAccepting();
  ASSERT_TRUE(server_->Draining());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Client& client = *clients[i];
    const std::uint16_t port = c.cmd == CmdConnect ? targets_.TCPPort() : 0;
    EXPECT_EQ(Hex(client.Request(c.cmd, port).value_or(ByteSeq{})).substr(0, 11), c.reply);
    if (c.relayed) {
      EXPECT_EQ(client.Echo(S("ping")), S("ping"));
    } else {
      EXPECT_TRUE(client.Ended());
    }
    client.Close();
  }
  EXPECT_EQ(server_->Drain(test::kIoLimit), 0u);
}

TEST_F(DrainTest, LiveAssociationIsStillRelayedWhileDraining) {
  Start();
  Client control(server_->TCPPort());
  ASSERT_TRUE(control.Connected());
  ASSERT_EQ(Hex(control.Greet().value_or(ByteSeq{})), kOk);
  ASSERT_EQ(Hex(control.Request(CmdUDP, 0).value_or(ByteSeq{})).substr(0, 11), kGranted);
  auto drained = DrainAsync(test::kIoLimit * 4);
  ASSERT_TRUE(Eventually([&] { return server_->Draining(); }));
  ASSERT_TRUE(NewConnectionsRefused());

  asio::io_context io;
  udp::socket sock(io, {kLoopback, 0});
  const std::uint16_t port = targets_.UDPPort();
  const ByteSeq header = B({0, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
  const ByteSeq datagram = Cat({header, S("still here")});
  auto answer = test::RunBounded(io, [](udp::socket& s, ByteSeq d, std::uint16_t relay) -> asio::awaitable<ByteSeq> {
    co_await s.async_send_to(asio::buffer(d), udp::endpoint(kLoopback, relay), asio::use_awaitable);
    ByteSeq buf(2048);
    udp::endpoint from;
    const std::size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    buf.resize(n);
    co_return buf;
  }(sock, datagram, server_->UDPPort()));
  ASSERT_TRUE(answer) << "no answer through the association while draining";
  EXPECT_EQ(Hex(*answer), Hex(datagram));

  EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout);
  control.Close();
  ASSERT_EQ(drained.wait_for(test::kIoLimit), std::future_status::ready) << "the drain did not end with the association";
  EXPECT_EQ(drained.get(), 0u);
}

TEST_F(DrainTest, StopAcceptingBeforeServingStartsListensForNobody) {
  Start(/*stopAcceptingFirst=*/true);
  EXPECT_TRUE(NewConnectionsRefused());
  EXPECT_EQ(server_->Drain(0ms), 0u);
}

}  // namespace
}  // namespace socks5
