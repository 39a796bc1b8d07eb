// The UDP relay in process, with the DialUDP hook replaced where a failure
// must be forced: the one fallback dial when the remembered local address
// cannot be used, dial failures that get no second try, a first write that
// fails, the bounded queue of a pair whose socket is still being dialled,
// the reply's port when the server was asked for port 0, the bounds (the
// per-association cap on exchanges, the remembered local addresses, answers
// too big for the client) and flows spread over several UDP sockets. A real
// server serves on a thread of its own; the tests talk to it with real UDP
// sockets over loopback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/server.hpp"
#include "../support/server_thread.hpp"
#include "../support/system_errors.hpp"
#include "test_util.hpp"
#include "udp/detail.hpp"
#include "udp/ports.hpp"

namespace socks5 {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using test::B;
using test::Cat;
using test::S;

const asio::ip::address kLoopback = asio::ip::make_address_v4("127.0.0.1");

using test::Eventually;

// A UDP socket on loopback with bounded receives.
class Peer {
 public:
  explicit Peer(std::uint16_t port = 0) : sock_(io_, udp::endpoint(kLoopback, port)) {}

  udp::endpoint Endpoint() const { return sock_.local_endpoint(); }
  std::uint16_t Port() const { return Endpoint().port(); }
  std::string Text() const { return EndpointText(Endpoint()); }

  void SendTo(const udp::endpoint& to, const ByteSeq& bytes) { sock_.send_to(asio::buffer(bytes), to); }

  struct Received {
    ByteSeq bytes;
    udp::endpoint from;
  };
  // One datagram, or nothing when none came within `limit`.
  std::optional<Received> Recv(std::chrono::milliseconds limit = test::kIoLimit) {
    std::optional<Received> out;
    ByteSeq buf(65536);
    udp::endpoint from;
    sock_.async_receive_from(asio::buffer(buf), from, [&](std::error_code ec, std::size_t n) {
      if (!ec) out = Received{ByteSeq(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), from};
    });
    io_.restart();
    io_.run_for(limit);
    if (!io_.stopped()) {  // timed out: take the receive back
      sock_.cancel();
      io_.restart();
      io_.run();
    }
    return out;
  }

 private:
  asio::io_context io_;
  udp::socket sock_;
};

ByteSeq PortBytes(std::uint16_t port) { return B({port >> 8, port & 0xff}); }

// A datagram for 127.0.0.1:port.
ByteSeq ToLoopback(std::uint16_t port, const ByteSeq& payload) {
  return Cat({B({0, 0, 0, 1, 127, 0, 0, 1}), PortBytes(port), payload});
}

// A port that was free a moment ago.
std::uint16_t FreePort() { return Peer().Port(); }

// What the replacement DialUDP hook saw and does.
struct DialRecorder {
  struct Call {
    std::string network, laddr, raddr;
  };
  std::mutex mu;
  std::vector<Call> calls;
  // Failures returned instead of dialling, by call number; an empty code
  // dials for real.
  std::vector<std::error_code> forced;
  // Applied to each socket dialled for real.
  std::function<void(udp::socket&)> tweak;
  // While closed, dials wait (at most kIoLimit).
  std::atomic<bool> open{true};

  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

asio::awaitable<std::tuple<udp::socket, Error>> RecordedDial(std::shared_ptr<DialRecorder> rec,
                                                             std::string network, std::string laddr,
                                                             std::string raddr) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code forced;
  std::function<void(udp::socket&)> tweak;
  {
    std::lock_guard lock(rec->mu);
    const std::size_t n = rec->calls.size();
    rec->calls.push_back({network, laddr, raddr});
    if (n < rec->forced.size()) forced = rec->forced[n];
    tweak = rec->tweak;
  }
  asio::steady_timer wait(ex);
  for (int i = 0; i < 1000 && !rec->open; ++i) {
    wait.expires_after(5ms);
    co_await wait.async_wait(kNoThrow);
  }
  if (forced) co_return std::tuple<udp::socket, Error>{udp::socket(ex), Error(forced)};
  auto [sock, err] = co_await DefaultDialUDP(network, laddr, raddr);
  if (!err && tweak) tweak(sock);
  co_return std::tuple<udp::socket, Error>{std::move(sock), err};
}

// A dialler as an embedding program might write it: IP literals only, and
// the socket left in its default (blocking) mode.
asio::awaitable<std::tuple<udp::socket, Error>> PlainDial(std::string, std::string, std::string raddr) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  SplitHostPort(raddr, host, port);
  udp::endpoint to(*ParseIP(host), *ParsePort(port));
  udp::socket sock(ex);
  std::error_code ec;
  sock.open(to.protocol(), ec);
  if (!ec) sock.connect(to, ec);
  co_return std::tuple<udp::socket, Error>{std::move(sock), ec ? Error(ec) : Error{}};
}

// A server on its own thread, the DialUDP hook replaced by a recorder, and
// log lines captured; everything is put back when the test ends.
class UDPRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DialUDP;
    rec_ = std::make_shared<DialRecorder>();
    DialUDP = [rec = rec_](std::string network, std::string laddr, std::string raddr) {
      return RecordedDial(rec, std::move(network), std::move(laddr), std::move(raddr));
    };
  }

  void TearDown() override {
    Stop();
    DialUDP = saved_;
  }

  void Start(bool limitUDP = false, const std::string& ip = "127.0.0.1", std::size_t maxPending = 64,
             const std::function<void(Server&)>& configure = {}, std::shared_ptr<Handler> handler = nullptr) {
    auto [s, err] = NewClassicServer(":0", ip, "", "", 0, 60);
    ASSERT_FALSE(err) << err.message();
    server_ = std::move(s);
    server_->LimitUDP = limitUDP;
    server_->MaxPendingDatagrams = maxPending;
    if (configure) configure(*server_);
    ASSERT_TRUE(serving_.Start(*server_, std::move(handler))) << "server did not start";
  }

  void Stop() {
    if (!serving_.Running()) return;
    serving_.Stop();
    server_.reset();
  }

  udp::endpoint Relay() const { return {kLoopback, server_->UDPPort()}; }

  std::vector<std::string> Lines() const {
    auto lines = log_.Bodies();
    for (auto& l : lines)
      if (!l.empty() && l.back() == '\n') l.pop_back();
    return lines;
  }
  bool WaitLines(std::size_t n) {
    return Eventually([&] { return log_.Lines().size() >= n; });
  }

  test::LogCapture log_;
  std::shared_ptr<DialRecorder> rec_;
  DialUDPFunc saved_;
  std::unique_ptr<Server> server_;
  test::ServerThread serving_;
};

const std::error_code kNotAvailable = test::AddressNotAvailable();
const std::error_code kInUse = asio::error::address_in_use;
const std::error_code kRefused = asio::error::connection_refused;
const std::error_code kUnreachable = asio::error::network_unreachable;

struct FallbackCase {
  const char* name;
  bool remembered;                    // UDPSrc holds a local address for the pair
  bool rememberedTaken;               // ...which another socket has bound
  std::vector<std::error_code> forced;
  std::vector<bool> dialledWithLocal;  // the dials expected, and whether each had a local address
  Error failure;                      // logged when no dial succeeds
};

// The case's name in test listings, rather than its bytes.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class DialFallback : public UDPRelayTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(DialFallback, OneDialWithoutTheRememberedAddressWhenItCannotBeUsed) {
  const FallbackCase& c = GetParam();
  Start();
  Peer client, target;
  std::optional<Peer> holder;
  std::string remembered;
  if (c.remembered) {
    if (c.rememberedTaken) holder.emplace();
    remembered = "127.0.0.1:" + std::to_string(holder ? holder->Port() : FreePort());
  }
  const ExchangeKey key{client.Text(), target.Text()};
  if (c.remembered) server_->RememberUDPSrc(key, remembered);
  rec_->forced = c.forced;

  client.SendTo(Relay(), ToLoopback(target.Port(), S("payload")));

  if (!c.failure) {
    auto got = target.Recv();
    ASSERT_TRUE(got) << "payload never reached the destination";
    EXPECT_EQ(got->bytes, S("payload"));
    if (holder) {
      EXPECT_NE(got->from.port(), holder->Port());
    }
    // The answer comes back through the socket of the second dial.
    target.SendTo(got->from, S("answer"));
    auto answer = client.Recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, ToLoopback(target.Port(), S("answer")));
    // The new socket's address is remembered for the pair.
    auto entry = server_->RememberedUDPSrc(key);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, EndpointText(got->from));
    EXPECT_TRUE(log_.Lines().empty()) << log_.Lines().front();
  } else {
    ASSERT_TRUE(WaitLines(1)) << "the dial failure was not logged";
    EXPECT_EQ(Lines(), std::vector<std::string>{c.failure.message()});
    EXPECT_TRUE(Eventually([&] { return server_->UDPExchangeCount() == 0; }));
    auto entry = server_->RememberedUDPSrc(key);
    EXPECT_EQ(entry.has_value(), c.remembered);
    if (entry) {
      EXPECT_EQ(*entry, remembered);
    }
  }

  const auto calls = rec_->Calls();
  ASSERT_EQ(calls.size(), c.dialledWithLocal.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].network, "udp");
    EXPECT_EQ(calls[i].raddr, target.Text());
    EXPECT_EQ(calls[i].laddr, c.dialledWithLocal[i] ? remembered : "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    UDP, DialFallback,
    ::testing::Values(
        FallbackCase{"RememberedAddressInUse", true, true, {}, {true, false}, {}},
        FallbackCase{"RememberedAddressNotAvailable", true, false, {kNotAvailable}, {true, false}, {}},
        FallbackCase{"InUseWithoutRememberedAddress", false, false, {kInUse}, {false, false}, {}},
        FallbackCase{"BothDialsInUse", true, false, {kInUse, kInUse}, {true, false}, Error(kInUse)},
        FallbackCase{"OtherFailureIsNotRetried", true, false, {kRefused}, {true}, Error(kRefused)},
        FallbackCase{"OtherFailureWithoutRememberedAddress", false, false, {kUnreachable}, {false},
                     Error(kUnreachable)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UDPRelayTest, FailedFirstWriteClosesTheSocketAndStoresNoExchange) {
  Start();
  Peer client, target;
  std::atomic<std::uint16_t> local{0};
  // Sending on the dialled socket is shut down, so the first write fails.
  rec_->tweak = [&](udp::socket& s) {
    local = s.local_endpoint().port();
    s.shutdown(udp::socket::shutdown_send);
  };
  client.SendTo(Relay(), ToLoopback(target.Port(), S("first")));
  ASSERT_TRUE(WaitLines(1)) << "the failed write was not logged";
  ASSERT_NE(local.load(), 0);
  EXPECT_TRUE(Eventually([&] { return server_->UDPExchangeCount() == 0; })) << "the exchange was stored";
  // The socket is closed: its address can be bound again.
  EXPECT_TRUE(Eventually([&] {
    try {
      Peer probe(local);
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  })) << "the socket was left open";
  const ExchangeKey key{client.Text(), target.Text()};
  auto entry = server_->RememberedUDPSrc(key);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, "127.0.0.1:" + std::to_string(local));
  EXPECT_FALSE(target.Recv(50ms)) << "a payload went out";

  // The pair's next datagram dials again, from the remembered address.
  rec_->tweak = nullptr;
  client.SendTo(Relay(), ToLoopback(target.Port(), S("second")));
  auto got = target.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, S("second"));
  EXPECT_EQ(got->from.port(), local);
  const auto calls = rec_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].laddr, "");
  EXPECT_EQ(calls[1].laddr, *entry);
}

TEST_F(UDPRelayTest, DatagramsWaitingForTheDialGoOutInOrderAndTheQueueIsBounded) {
  // Every drop's line, so that each can be checked.
  Start(false, "127.0.0.1", 4, [](Server& s) { s.UDPDropLogInterval = {}; });
  Peer client, target;
  rec_->open = false;
  client.SendTo(Relay(), ToLoopback(target.Port(), S("0")));
  ASSERT_TRUE(Eventually([&] { return rec_->Calls().size() == 1; })) << "no dial";
  for (int i = 1; i < 10; ++i) client.SendTo(Relay(), ToLoopback(target.Port(), S(std::to_string(i))));
  // Datagrams 4 to 9 find the queue full.
  ASSERT_TRUE(WaitLines(6));
  for (const auto& line : Lines())
    EXPECT_EQ(line, "udp queue for " + client.Text() + " to " + target.Text() + " is full, datagram dropped");
  rec_->open = true;
  std::vector<std::string> got;
  auto receive = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto d = target.Recv();
      if (!d) break;
      got.emplace_back(d->bytes.begin(), d->bytes.end());
    }
  };
  receive(4);
  // Once the exchange is up, nothing more is dropped.
  client.SendTo(Relay(), ToLoopback(target.Port(), S("end")));
  receive(1);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "end"}));
  EXPECT_EQ(rec_->Calls().size(), 1u) << "one pair, one dial";
}

TEST_F(UDPRelayTest, SocketFromAHookInBlockingModeDoesNotStallTheRelay) {
  DialUDP = PlainDial;
  Start();
  Peer client, target;
  for (std::string payload : {"a", "b", "c"}) {
    SCOPED_TRACE(payload);
    client.SendTo(Relay(), ToLoopback(target.Port(), S(payload)));
    auto got = target.Recv();
    ASSERT_TRUE(got) << "the relay stopped forwarding";
    target.SendTo(got->from, got->bytes);
    auto answer = client.Recv();
    ASSERT_TRUE(answer) << "the relay stopped answering";
    EXPECT_EQ(answer->bytes, ToLoopback(target.Port(), S(payload)));
  }
}

// Greets with no authentication and asks for UDP ASSOCIATE naming
// 0.0.0.0:clientPort; gives the two answers.
asio::awaitable<ByteSeq> AskUDPAssociate(tcp::socket& c, std::uint16_t port, std::uint16_t clientPort = 0) {
  co_await c.async_connect(tcp::endpoint(kLoopback, port), asio::use_awaitable);
  const ByteSeq ask = B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(clientPort >> 8),
                         static_cast<std::uint8_t>(clientPort & 0xff)});
  co_await asio::async_write(c, asio::buffer(ask), asio::use_awaitable);
  ByteSeq got(12);
  co_await asio::async_read(c, asio::buffer(got), asio::use_awaitable);
  co_return got;
}

TEST_F(UDPRelayTest, AssociateReplyNamesTheBoundUDPPortWhenPortZeroWasAsked) {
  Start(true, "0.0.0.0");
  ASSERT_NE(server_->UDPPort(), 0);
  asio::io_context io;
  tcp::socket control(io);
  auto reply = test::RunBounded(io, AskUDPAssociate(control, server_->TCPPort()));
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_EQ(test::Hex(*reply), test::Hex(Cat({B({5, 0, 5, 0, 0, 1, 127, 0, 0, 1}), PortBytes(server_->UDPPort())})));

  // The client is relayed while its control connection is open.
  Peer client, target;
  client.SendTo(Relay(), ToLoopback(target.Port(), S("hello")));
  auto got = target.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, S("hello"));
}

// A control connection that asked for UDP ASSOCIATE naming `clientPort`
// (0: any port of 127.0.0.1 is relayed while it stays open).
class Associated {
 public:
  explicit Associated(std::uint16_t tcpPort, std::uint16_t clientPort = 0) : control_(io_) {
    reply_ = test::RunBounded(io_, AskUDPAssociate(control_, tcpPort, clientPort));
  }
  bool Ok() const { return reply_ && reply_->size() == 12 && (*reply_)[1] == 0; }
  void Close() { control_.close(); }

 private:
  asio::io_context io_;
  tcp::socket control_;
  std::optional<ByteSeq> reply_;
};

// Whether a UDP port of loopback can be bound, that is, whether the socket
// that had it was closed.
bool PortIsFree(std::uint16_t port) {
  try {
    Peer probe(port);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

TEST_F(UDPRelayTest, NewDestinationBeyondTheCapEndsTheLeastRecentlyUsedExchange) {
  Start(true, "0.0.0.0", 64, [](Server& s) { s.MaxUDPExchanges = 3; });
  Associated assoc(server_->TCPPort());
  ASSERT_TRUE(assoc.Ok());
  Peer client;
  std::vector<std::unique_ptr<Peer>> targets;
  for (int i = 0; i < 4; ++i) targets.push_back(std::make_unique<Peer>());
  std::vector<std::uint16_t> outbound(4);
  auto send = [&](int t, const std::string& payload) {
    client.SendTo(Relay(), ToLoopback(targets[t]->Port(), S(payload)));
    auto got = targets[t]->Recv();
    if (!got) return false;
    outbound[t] = got->from.port();
    return got->bytes == S(payload);
  };
  for (int t = 0; t < 3; ++t) ASSERT_TRUE(send(t, "first " + std::to_string(t)));
  // Target 0 is used again, so target 1 is now the least recently used.
  const std::uint16_t zero = outbound[0];
  ASSERT_TRUE(send(0, "again"));
  EXPECT_EQ(outbound[0], zero);
  ASSERT_TRUE(send(3, "fourth"));

  EXPECT_TRUE(Eventually([&] { return PortIsFree(outbound[1]); })) << "the least recently used exchange lives on";
  EXPECT_TRUE(Eventually([&] { return server_->UDPExchangeCount() == 3; })) << server_->UDPExchangeCount();
  for (int t : {0, 2, 3}) EXPECT_FALSE(PortIsFree(outbound[t])) << "exchange " << t << " was ended";
  // The survivors keep their sockets: no dial beyond the first four.
  ASSERT_TRUE(send(0, "still there"));
  EXPECT_EQ(outbound[0], zero);
  EXPECT_EQ(rec_->Calls().size(), 4u);
}

TEST_F(UDPRelayTest, AtTheSocketBudgetTheLargestHolderGivesWayAndAnAskerAtItsShareIsDropped) {
  Start(true, "0.0.0.0", 64, [](Server& s) { s.MaxUDPSockets = 4; });
  Peer clientA, clientB;
  auto a = std::make_unique<Associated>(server_->TCPPort(), clientA.Port());
  Associated b(server_->TCPPort(), clientB.Port());
  ASSERT_TRUE(a->Ok() && b.Ok());
  std::vector<std::unique_ptr<Peer>> targets;
  for (int i = 0; i < 7; ++i) targets.push_back(std::make_unique<Peer>());
  std::vector<std::uint16_t> outbound(targets.size());
  auto send = [&](Peer& client, int t, const std::string& payload) {
    client.SendTo(Relay(), ToLoopback(targets[t]->Port(), S(payload)));
    auto got = targets[t]->Recv();
    if (!got) return false;
    outbound[t] = got->from.port();
    return got->bytes == S(payload);
  };
  auto dialled = [&](int t) {
    const std::string to = "127.0.0.1:" + std::to_string(targets[t]->Port());
    std::size_t n = 0;
    for (const auto& call : rec_->Calls()) n += call.raddr == to;
    return n;
  };

  // A takes the whole budget; 0 is then used again, so 1 is its least
  // recently used exchange.
  for (int t = 0; t < 4; ++t) ASSERT_TRUE(send(clientA, t, "a" + std::to_string(t)));
  ASSERT_TRUE(send(clientA, 0, "a0 again"));
  EXPECT_EQ(server_->UDPSocketsInUse(), 4u);
  // B holds none: A, holding the most, gives up 1, then 2.
  ASSERT_TRUE(send(clientB, 4, "b4"));
  EXPECT_TRUE(Eventually([&] { return PortIsFree(outbound[1]); })) << "A's least recently used exchange lives on";
  ASSERT_TRUE(send(clientB, 5, "b5"));
  EXPECT_TRUE(Eventually([&] { return PortIsFree(outbound[2]); })) << "A's next least recently used lives on";
  EXPECT_TRUE(Eventually([&] { return server_->UDPSocketsInUse() == 4; })) << server_->UDPSocketsInUse();
  for (int t : {0, 3, 4, 5}) EXPECT_FALSE(PortIsFree(outbound[t])) << "exchange " << t << " was ended";

  // Two each: B is at its fair share (4 / 2) and holds as many as A, so its
  // datagram for a new destination is dropped, counted and logged.
  clientB.SendTo(Relay(), ToLoopback(targets[6]->Port(), S("b6")));
  EXPECT_TRUE(Eventually([&] { return server_->Counters().UDPDropped(DatagramDrop::NoSocket) == 1; }));
  EXPECT_EQ(dialled(6), 0u) << "a socket beyond the budget was dialled";
  EXPECT_EQ(server_->UDPSocketsInUse(), 4u);
  EXPECT_TRUE(Eventually([&] {
    for (const auto& line : Lines())
      if (line.find("udp socket budget of 4 reached") != std::string::npos) return true;
    return false;
  }));
  // A still has its two, the survivors keep their sockets.
  ASSERT_TRUE(send(clientA, 3, "a3 again"));

  // A's end gives its sockets back, and B's new destination now gets one.
  a->Close();
  EXPECT_TRUE(Eventually([&] { return server_->UDPSocketsInUse() == 2; })) << server_->UDPSocketsInUse();
  ASSERT_TRUE(send(clientB, 6, "b6 again"));
  EXPECT_EQ(dialled(6), 1u);
  EXPECT_EQ(server_->UDPSocketsInUse(), 3u);
}

TEST_F(UDPRelayTest, RememberedLocalAddressesGoWhenTheAssociationEnds) {
  Start(true, "0.0.0.0");
  auto assoc = std::make_unique<Associated>(server_->TCPPort());
  ASSERT_TRUE(assoc->Ok());
  Peer client, target;
  client.SendTo(Relay(), ToLoopback(target.Port(), S("hello")));
  auto got = target.Recv();
  ASSERT_TRUE(got);
  const ExchangeKey key{client.Text(), target.Text()};
  auto remembered = server_->RememberedUDPSrc(key);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(*remembered, EndpointText(got->from));

  assoc->Close();
  EXPECT_TRUE(Eventually([&] { return server_->UDPExchangeCount() == 0; }));
  EXPECT_TRUE(Eventually([&] { return !server_->RememberedUDPSrc(key); })) << "kept after the association ended";
  // A new association of the same client starts afresh: its first dial has
  // no local address.
  Associated again(server_->TCPPort());
  ASSERT_TRUE(again.Ok());
  client.SendTo(Relay(), ToLoopback(target.Port(), S("again")));
  ASSERT_TRUE(target.Recv());
  const auto calls = rec_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].laddr, "");
}

TEST_F(UDPRelayTest, RememberedLocalAddressesAreBounded) {
  Start(false, "127.0.0.1", 64, [](Server& s) { s.MaxRememberedUDPSources = 2; });
  Peer client;
  std::vector<std::unique_ptr<Peer>> targets;
  for (int i = 0; i < 3; ++i) {
    targets.push_back(std::make_unique<Peer>());
    client.SendTo(Relay(), ToLoopback(targets.back()->Port(), S("x")));
    ASSERT_TRUE(targets.back()->Recv());
  }
  EXPECT_FALSE(server_->RememberedUDPSrc({client.Text(), targets[0]->Text()})) << "the oldest was kept";
  EXPECT_TRUE(server_->RememberedUDPSrc({client.Text(), targets[1]->Text()}));
  EXPECT_TRUE(server_->RememberedUDPSrc({client.Text(), targets[2]->Text()}));
}

TEST_F(UDPRelayTest, AnswerTooBigForTheClientIsDroppedAndTheExchangeLivesOn) {
  Start();
  Peer client, target;
  client.SendTo(Relay(), ToLoopback(target.Port(), S("go")));
  auto got = target.Recv();
  ASSERT_TRUE(got);
  // With its 10-byte header this answer is one byte over the largest IPv4
  // datagram; the next one fits.
  target.SendTo(got->from, ByteSeq(65498, 'x'));
  target.SendTo(got->from, S("small"));
  auto answer = client.Recv();
  ASSERT_TRUE(answer) << "the answer after the oversized one was lost";
  EXPECT_EQ(answer->bytes, ToLoopback(target.Port(), S("small")));
  ASSERT_TRUE(WaitLines(1));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("does not fit in one datagram (65498 bytes)"), std::string::npos) << lines[0];
  EXPECT_EQ(rec_->Calls().size(), 1u) << "the exchange was made again";
}

// Anyone can send to the UDP port: a flood of datagrams it drops is a line
// per kind, not a line per datagram, whatever senders they come from.
TEST_F(UDPRelayTest, DropLinesAreLimitedByKind) {
  // An interval no test outlasts: only each kind's first line is written.
  Start(true, "127.0.0.1", 64, [](Server& s) { s.UDPDropLogInterval = std::chrono::hours(1); });
  Peer a, b, target;
  constexpr int kEach = 30;
  for (int i = 0; i < kEach; ++i) {
    a.SendTo(Relay(), ToLoopback(target.Port(), S("not associated")));
    b.SendTo(Relay(), ToLoopback(target.Port(), S("not associated")));
    a.SendTo(Relay(), B({0, 0, 0, 9}));  // no such address type
  }
  ASSERT_TRUE(Eventually([&] {
    const auto c = server_->Counters();
    return c.UDPDropped(DatagramDrop::NotAssociated) == 2 * kEach && c.UDPDropped(DatagramDrop::Malformed) == kEach;
  })) << "not every datagram was dropped";
  std::size_t notAssociated = 0, malformed = 0;
  for (const auto& line : Lines()) {
    if (line.find("is not associated with tcp") != std::string::npos) {
      ++notAssociated;
    } else {
      ++malformed;
    }
  }
  EXPECT_EQ(malformed, 1u);
  // Each UDP socket's loop limits its own lines; the two senders may have
  // been spread over two.
  EXPECT_GE(notAssociated, 1u);
  EXPECT_LE(notAssociated, server_->UDPExchangesPerSocket().size());
  EXPECT_FALSE(target.Recv(50ms)) << "a datagram was relayed";
}

TEST_F(UDPRelayTest, FlowsStayOnTheirSocketsAndAnAssociationEndReachesEverySocket) {
  Start(true, "0.0.0.0");
  if (server_->UDPExchangesPerSocket().size() < 2) GTEST_SKIP() << "one UDP socket on this platform or machine";
  auto assoc = std::make_unique<Associated>(server_->TCPPort());
  ASSERT_TRUE(assoc->Ok());
  Peer target;
  std::vector<std::unique_ptr<Peer>> clients;
  std::vector<std::uint16_t> outbound;
  auto sockets_in_use = [&] {
    auto per = server_->UDPExchangesPerSocket();
    return std::count_if(per.begin(), per.end(), [](std::size_t n) { return n > 0; });
  };
  // The kernel spreads clients over the sockets by a hash of their
  // addresses: add clients until two sockets hold exchanges.
  while (sockets_in_use() < 2 && clients.size() < 64) {
    clients.push_back(std::make_unique<Peer>());
    Peer& c = *clients.back();
    std::optional<std::uint16_t> source;
    for (int k = 0; k < 20; ++k) {
      const ByteSeq payload = S(c.Text() + " #" + std::to_string(k));
      c.SendTo(Relay(), ToLoopback(target.Port(), payload));
      auto got = target.Recv();
      ASSERT_TRUE(got);
      ASSERT_EQ(got->bytes, payload);
      // Every datagram of the flow leaves from its one exchange.
      if (source) {
        ASSERT_EQ(got->from.port(), *source);
      }
      source = got->from.port();
      target.SendTo(got->from, payload);
      auto answer = c.Recv();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->bytes, ToLoopback(target.Port(), payload));
      EXPECT_EQ(answer->from.port(), server_->UDPPort());
    }
    outbound.push_back(*source);
    ASSERT_TRUE(Eventually([&] { return server_->UDPExchangeCount() == clients.size(); }));
  }
  ASSERT_EQ(sockets_in_use(), 2) << "all " << clients.size() << " clients on one socket";
  EXPECT_EQ(rec_->Calls().size(), clients.size()) << "one dial per client";

  assoc->Close();
  EXPECT_TRUE(Eventually([&] { return server_->UDPExchangeCount() == 0; })) << server_->UDPExchangeCount();
  for (auto port : outbound) EXPECT_TRUE(Eventually([&] { return PortIsFree(port); })) << port;
}

// Datagrams that arrive together leave together, in batches (and, of one
// size, as one segmented send where the kernel can): each must still arrive
// whole, on its own and in order.
TEST_F(UDPRelayTest, BurstsArriveWholeAndInOrderBothWays) {
  struct Burst {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Burst> bursts = {
      {"small, one size", std::vector<std::size_t>(24, 64)},
      {"1400 bytes", std::vector<std::size_t>(24, 1400)},
      {"sizes differ", {1400, 1400, 64, 1400, 1, 2000, 2000, 2000, 700, 1400}},
      {"one size, too big to send as one", std::vector<std::size_t>(4, 20000)},
  };
  Start();
  Peer client, target;
  // Each burst fits the peers' default socket buffers, so nothing is lost
  // on the test's side. The first datagram makes the exchange.
  client.SendTo(Relay(), ToLoopback(target.Port(), S("open")));
  auto first = target.Recv();
  ASSERT_TRUE(first);
  const udp::endpoint outbound = first->from;
  for (const auto& b : bursts) {
    SCOPED_TRACE(b.name);
    std::vector<ByteSeq> payloads;
    for (std::size_t i = 0; i < b.sizes.size(); ++i) {
      ByteSeq p(b.sizes[i], static_cast<std::uint8_t>('a' + i % 26));
      p[0] = static_cast<std::uint8_t>(i);
      payloads.push_back(std::move(p));
    }
    for (const auto& p : payloads) client.SendTo(Relay(), ToLoopback(target.Port(), p));
    for (const auto& p : payloads) {
      auto got = target.Recv();
      ASSERT_TRUE(got) << "lost on the way out";
      EXPECT_EQ(got->bytes, p);
      EXPECT_EQ(got->from, outbound);
    }
    for (const auto& p : payloads) target.SendTo(outbound, p);
    for (const auto& p : payloads) {
      auto got = client.Recv();
      ASSERT_TRUE(got) << "lost on the way back";
      EXPECT_EQ(got->bytes, ToLoopback(target.Port(), p));
      EXPECT_EQ(got->from, Relay());
    }
  }
  EXPECT_EQ(rec_->Calls().size(), 1u);
  EXPECT_TRUE(log_.Lines().empty()) << log_.Lines().front();
}

// More I/O threads than cores: every thread has counters of its own (those
// made with the server are for one thread per core) and, where a port's
// flows are spread over several sockets, a UDP socket of its own.
TEST_F(UDPRelayTest, ThreadsBeyondTheCoresServeAndCountEveryFlow) {
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency()) + 3;
  Start(false, "127.0.0.1", 64, [&](Server& s) { s.Threads = threads; });
  const std::size_t sockets = server_->UDPExchangesPerSocket().size();
  EXPECT_TRUE(sockets == threads || sockets == 1) << sockets << " UDP sockets for " << threads << " threads";
  constexpr int kFlows = 16;
  Peer target;
  std::vector<std::unique_ptr<Peer>> clients;
  for (int i = 0; i < kFlows; ++i) {
    clients.push_back(std::make_unique<Peer>());
    clients.back()->SendTo(Relay(), ToLoopback(target.Port(), S("x")));
  }
  for (int i = 0; i < kFlows; ++i) ASSERT_TRUE(target.Recv()) << "datagram " << i << " was not relayed";
  EXPECT_TRUE(Eventually([&] { return server_->Counters().UDPDatagrams(Direction::ClientToTarget) == kFlows; }))
      << server_->Counters().UDPDatagrams(Direction::ClientToTarget) << " datagrams counted";
}

// ---------------------------------------------------------------------------
// The flows' one receive loop

#ifdef __linux__
// Has the kernel report ICMP errors on the loopback UDP socket of this
// process bound to `port` even while it is not connected (a mapping's
// socket is not), as it always does for a connected one. False when no
// such socket was found.
bool ReportErrorsOn(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM) continue;
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port) != port) continue;
    const int on = 1;
    return setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
  }
  return false;
}
#endif

struct TransientCase {
  const char* name;
  UDPNatMode mode;
};
void PrintTo(const TransientCase& c, std::ostream* os) { *os << c.name; }

class TransientReceiveError : public UDPRelayTest, public ::testing::WithParamInterface<TransientCase> {};

// A datagram to a closed port comes back as an ICMP error, which the flow's
// socket reports on its next receive. The flow lives on: an answer that
// comes after the error still reaches the client, through the same socket.
TEST_P(TransientReceiveError, DoesNotEndTheFlow) {
#ifndef __linux__
  GTEST_SKIP() << "ICMP errors on UDP sockets are provoked here with Linux's socket options";
#else
  const bool cone = GetParam().mode != UDPNatMode::Symmetric;
  Start(false, "127.0.0.1", 64, [&](Server& s) { s.UDPNat = GetParam().mode; });
  Peer client, target;
  const std::uint16_t closed = FreePort();
  std::int64_t sent = 0;
  std::atomic<std::uint16_t> local{0};
  rec_->tweak = [&](udp::socket& sock) { local = sock.local_endpoint().port(); };
  if (cone) {
    // The mapping's port, learned from a destination that listens.
    client.SendTo(Relay(), ToLoopback(target.Port(), S("hello")));
    auto got = target.Recv();
    ASSERT_TRUE(got);
    local = got->from.port();
    ++sent;
    ASSERT_TRUE(ReportErrorsOn(local)) << "the mapping's socket was not found";
  }
  client.SendTo(Relay(), ToLoopback(closed, S("to nobody")));
  ++sent;
  // Out through the flow's socket: the error is on its way back.
  ASSERT_TRUE(Eventually([&] { return server_->Counters().UDPDatagrams(Direction::ClientToTarget) == sent; }));
  ASSERT_NE(local.load(), 0);
  // An answer after the error, from a destination the client sent to.
  std::unique_ptr<Peer> answering = cone ? nullptr : std::make_unique<Peer>(closed);
  Peer& from = cone ? target : *answering;
  from.SendTo(udp::endpoint(kLoopback, local), S("answer"));
  auto answer = client.Recv();
  ASSERT_TRUE(answer) << "the flow ended on the error";
  EXPECT_EQ(answer->bytes, ToLoopback(from.Port(), S("answer")));
  EXPECT_EQ(server_->UDPExchangeCount(), 1u);
  if (!cone) {
    EXPECT_EQ(rec_->Calls().size(), 1u) << "the exchange was made again";
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, TransientReceiveError,
                         ::testing::Values(TransientCase{"Exchange", UDPNatMode::Symmetric},
                                           TransientCase{"Mapping", UDPNatMode::PortRestricted}),
                         [](const auto& info) { return std::string(info.param.name); });

// A custom handler that passes datagrams on to the default one relays them
// through the receive loop that got them; a datagram that did not come
// from a receive loop of this server is refused, not relayed.
TEST_F(UDPRelayTest, DefaultHandlerRelaysOnlyThroughTheReceivingLoop) {
  struct Passing : DefaultHandle {
    std::atomic<int> seen{0};
    Error UDPHandle(Server& s, const UDPSource& from, const Datagram& d) override {
      ++seen;
      return DefaultHandle::UDPHandle(s, from, d);
    }
  };
  auto handler = std::make_shared<Passing>();
  Start(false, "127.0.0.1", 64, {}, handler);
  Peer client, target;
  client.SendTo(Relay(), ToLoopback(target.Port(), S("through")));
  auto got = target.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, S("through"));
  EXPECT_EQ(handler->seen.load(), 1);

  const ByteSeq bytes = ToLoopback(target.Port(), S("elsewhere"));
  auto [d, perr] = NewDatagramFromBytes(ByteView(bytes));
  ASSERT_FALSE(perr);
  const UDPSource outside{client.Endpoint(), std::nullopt, 0};
  EXPECT_TRUE(DefaultHandle().UDPHandle(*server_, outside, d));
  EXPECT_FALSE(target.Recv(50ms)) << "a datagram from outside the receive loops was relayed";
}

// ---------------------------------------------------------------------------
// Drop reasons

struct DropCase {
  const char* name;
  Error err;
  DatagramDrop reason;
  std::string_view kind;   // the drop line's kind
  std::string_view label;  // the metric's reason label
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DropReasons : public ::testing::TestWithParam<DropCase> {};

// The relay's failures are told apart by their kind, not by borrowed system
// codes: a system error (a real ENOBUFS or EADDRINUSE from a send) is a
// failed send whatever its code, and each kind keeps its line kind and its
// metric label.
TEST_P(DropReasons, KindGivesReasonLineKindAndLabel) {
  const DropCase& c = GetParam();
  const DatagramDrop why = socks5::udp::DropReason(c.err);
  EXPECT_EQ(why, c.reason);
  EXPECT_EQ(socks5::udp::DropKind(why), c.kind);
  Metrics m(1);
  m.Shard(0).DatagramDropped(why);
  const std::string text = RenderPrometheus(m.Snapshot());
  const std::string line = fmt::format("socks5_udp_datagrams_dropped_total{{reason=\"{}\"}} 1", c.label);
  EXPECT_NE(text.find(line), std::string::npos) << line;
}

const UDPPortPicker kPorts(UDPPortRange{40000, 40001});

INSTANTIATE_TEST_SUITE_P(
    Kinds, DropReasons,
    ::testing::Values(
        DropCase{"NotAssociated", socks5::udp::NotAssociated("10.0.0.1:5"), DatagramDrop::NotAssociated, "not associated",
                 "not_associated"},
        DropCase{"QueueFull", socks5::udp::QueueFull("full"), DatagramDrop::QueueFull, "queue full", "queue_full"},
        DropCase{"NoSocket", Error::Text(errc::udp_no_socket, "budget"), DatagramDrop::NoSocket, "no udp socket",
                 "udp_sockets"},
        DropCase{"RangeUsedUp", kPorts.Exhausted(), DatagramDrop::NoPort, "no udp port", "no_port"},
        DropCase{"PortOutsideTheRange", kPorts.Outside(1234), DatagramDrop::NoPort, "no udp port", "no_port"},
        DropCase{"OverRate", socks5::udp::OverRate("10.0.0.1:5"), DatagramDrop::OverRate, "over rate", "over_rate"},
        DropCase{"Denied", Error::Text(errc::not_allowed, "denied"), DatagramDrop::Denied, "denied", "denied"},
        DropCase{"Loop", Error::Text(errc::udp_loop, "to the relay"), DatagramDrop::Loop, "loop", "loop"},
        DropCase{"SystemNoBufferSpace", Error(asio::error::no_buffer_space), DatagramDrop::SendFailed, "send failed",
                 "send_failed"},
        DropCase{"SystemAddressInUse", Error(asio::error::address_in_use), DatagramDrop::SendFailed, "send failed",
                 "send_failed"},
        DropCase{"SystemNotConnected", Error(asio::error::not_connected), DatagramDrop::SendFailed, "send failed",
                 "send_failed"},
        DropCase{"SystemTooManyFiles", Error(std::make_error_code(std::errc::too_many_files_open_in_system)),
                 DatagramDrop::SendFailed, "send failed", "send_failed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace socks5
