// The server's control-connection stages and its serving loops, in process:
// Negotiate and GetRequest over a loopback pair (bytes in -> bytes written
// back, failure, and what was left unread), and ListenAndServe with a
// handler that records what reaches it.
#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <set>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "socks5/hooks.hpp"
#include "socks5/password_hash.hpp"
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
using test::Fill;
using test::Hex;
using test::S;

const Error kEOF{asio::error::make_error_code(asio::error::eof)};

std::unique_ptr<Server> MakeServer(const std::string& user = "", const std::string& pass = "",
                                   const std::string& addr = "127.0.0.1:0") {
  auto [s, err] = NewClassicServer(addr, "127.0.0.1", user, pass, 0, 60);
  EXPECT_FALSE(err) << err.message();
  return std::move(s);
}

// Negotiation, whatever name the client gave.
asio::awaitable<Error> NegotiateOnly(Server& server, tcp::socket& conn) {
  std::string user;
  co_return co_await server.Negotiate(conn, user);
}

struct StageOutcome {
  Error err;
  Request req;       // GetRequest's request on success
  ByteSeq written;   // everything the stage wrote back
  ByteSeq unread;    // what it left in the connection
};

// The peer sends `input` and ends its sending; `stage` runs on the local
// end; then the local end ends its sending and both sides are collected.
template <class Stage>
std::optional<StageOutcome> RunStage(ByteSeq input, Stage stage) {
  asio::io_context io;
  return test::RunBounded(io, [](ByteSeq input, Stage stage) -> asio::awaitable<StageOutcome> {
    auto [peer, local] = co_await test::ConnectLoopback();
    co_await asio::async_write(peer, asio::buffer(input), asio::use_awaitable);
    peer.shutdown(tcp::socket::shutdown_send);
    StageOutcome out;
    std::tie(out.req, out.err) = co_await stage(local);
    local.shutdown(tcp::socket::shutdown_send);
    out.written = co_await test::ReadToEnd(peer);
    out.unread = co_await test::ReadToEnd(local);
    co_return out;
  }(std::move(input), std::move(stage)));
}

// ---------------------------------------------------------------------------
// Negotiate

ByteSeq UserPass(std::string_view user, std::string_view pass) {
  return Cat({B({1, static_cast<int>(user.size())}), S(user), B({static_cast<int>(pass.size())}), S(pass)});
}

struct NegotiateCase {
  const char* name;
  std::string user, pass;  // the server's credentials
  ByteSeq input;
  ByteSeq written;
  Error err;
  ByteSeq unread;
};

TEST(Negotiate, Table) {
  const ByteSeq kTail = B({0xaa, 0xbb});
  const std::vector<NegotiateCase> cases = {
      // No authentication.
      {"none offered alone", "", "", Cat({B({5, 1, 0}), kTail}), B({5, 0}), {}, kTail},
      {"none among others", "", "", B({5, 3, 2, 1, 0}), B({5, 0}), {}, {}},
      {"none repeated", "", "", B({5, 2, 0, 0}), B({5, 0}), {}, {}},
      {"none last of 255", "", "", Cat({B({5, 255}), Fill(254, 1), B({0})}), B({5, 0}), {}, {}},
      {"none not offered", "", "", Cat({B({5, 1, 2}), kTail}), B({5, 0xff}), ErrNoAcceptableMethod, kTail},
      {"version 4", "", "", B({4, 1, 0}), {}, ErrVersion, B({0})},
      {"no methods", "", "", B({5, 0, 0}), {}, ErrBadRequest, B({0})},
      {"nothing sent", "", "", {}, {}, kEOF, {}},
      {"ends inside the methods", "", "", B({5, 2, 0}), {}, kEOF, {}},
      // A user name alone or a password alone means no authentication.
      {"user without password", "alice", "", B({5, 1, 0}), B({5, 0}), {}, {}},
      {"password without user", "", "s3cret", B({5, 1, 0}), B({5, 0}), {}, {}},
      // Username and password.
      {"right credentials", "alice", "s3cret", Cat({B({5, 2, 0, 2}), UserPass("alice", "s3cret"), kTail}),
       B({5, 2, 1, 0}), {}, kTail},
      {"wrong password", "alice", "s3cret", Cat({B({5, 1, 2}), UserPass("alice", "s3creT")}), B({5, 2, 1, 1}),
       ErrUserPassAuth, {}},
      {"password a prefix", "alice", "s3cret", Cat({B({5, 1, 2}), UserPass("alice", "s3cre")}), B({5, 2, 1, 1}),
       ErrUserPassAuth, {}},
      {"password longer", "alice", "s3cret", Cat({B({5, 1, 2}), UserPass("alice", "s3cret1")}),
       B({5, 2, 1, 1}), ErrUserPassAuth, {}},
      {"user differs in case", "alice", "s3cret", Cat({B({5, 1, 2}), UserPass("Alice", "s3cret")}),
       B({5, 2, 1, 1}), ErrUserPassAuth, {}},
      {"user a prefix", "alice", "s3cret", Cat({B({5, 1, 2}), UserPass("alic", "s3cret")}), B({5, 2, 1, 1}),
       ErrUserPassAuth, {}},
      {"user and password swapped", "alice", "s3cret", Cat({B({5, 1, 2}), UserPass("s3cret", "alice")}),
       B({5, 2, 1, 1}), ErrUserPassAuth, {}},
      {"only none offered", "alice", "s3cret", Cat({B({5, 1, 0}), UserPass("alice", "s3cret")}), B({5, 0xff}),
       ErrNoAcceptableMethod, UserPass("alice", "s3cret")},
      {"sub-negotiation version 5", "alice", "s3cret", Cat({B({5, 1, 2}), B({5, 1, 'a', 1, 'b'})}), B({5, 2}),
       ErrUserPassVersion, B({'a', 1, 'b'})},
      {"empty user name", "alice", "s3cret", B({5, 1, 2, 1, 0, 1, 'b'}), B({5, 2}), ErrBadRequest, B({1, 'b'})},
      {"empty password", "alice", "s3cret", Cat({B({5, 1, 2}), B({1, 5}), S("alice"), B({0, 0xaa})}),
       B({5, 2}), ErrBadRequest, B({0xaa})},
      {"ends inside the password", "alice", "s3cret", Cat({B({5, 1, 2}), B({1, 5}), S("alice"), B({6}), S("s3")}),
       B({5, 2}), kEOF, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeServer(c.user, c.pass);
    auto out = RunStage(c.input, [&](tcp::socket& s) -> asio::awaitable<std::tuple<Request, Error>> {
      co_return std::tuple<Request, Error>{Request{}, co_await NegotiateOnly(*server, s)};
    });
    ASSERT_TRUE(out) << "Negotiate did not finish";
    EXPECT_EQ(out->err, c.err);
    EXPECT_EQ(Hex(out->written), Hex(c.written));
    EXPECT_EQ(Hex(out->unread), Hex(c.unread));
  }
}

struct UserTableCase {
  const char* name;
  ByteSeq input;
  ByteSeq written;
  Error err;
  std::string user;  // the name the session learns
};

// With a user table, its users authenticate and nobody else, the classic
// pair included.
TEST(Negotiate, UserTableDecides) {
  const std::vector<UserTableCase> cases = {
      {"first user", Cat({B({5, 1, 2}), UserPass("alice", "pw-a")}), B({5, 2, 1, 0}), {}, "alice"},
      {"second user", Cat({B({5, 1, 2}), UserPass("bob", "pw:b")}), B({5, 2, 1, 0}), {}, "bob"},
      {"one user's password for another", Cat({B({5, 1, 2}), UserPass("bob", "pw-a")}), B({5, 2, 1, 1}),
       ErrUserPassAuth, ""},
      {"the classic pair", Cat({B({5, 1, 2}), UserPass("carol", "classic")}), B({5, 2, 1, 1}), ErrUserPassAuth,
       ""},
      {"no authentication offered", B({5, 1, 0}), B({5, 0xff}), ErrNoAcceptableMethod, ""},
  };
  auto table = std::make_shared<Users>();
  ASSERT_FALSE(table->Add("alice", "pw-a"));
  ASSERT_FALSE(table->Add("bob", "pw:b"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeServer("carol", "classic");
    server->UserTable.store(table);
    std::string user = "unset";
    auto out = RunStage(c.input, [&](tcp::socket& s) -> asio::awaitable<std::tuple<Request, Error>> {
      co_return std::tuple<Request, Error>{Request{}, co_await server->Negotiate(s, user)};
    });
    ASSERT_TRUE(out) << "Negotiate did not finish";
    EXPECT_EQ(out->err, c.err);
    EXPECT_EQ(Hex(out->written), Hex(c.written));
    if (!c.err) {
      EXPECT_EQ(user, c.user);
    }
  }
}

TEST(Negotiate, ATableSwappedWhileServingAppliesToTheNextSession) {
  auto server = MakeServer();
  auto negotiate = [&](const ByteSeq& input) {
    return RunStage(input, [&](tcp::socket& s) -> asio::awaitable<std::tuple<Request, Error>> {
      co_return std::tuple<Request, Error>{Request{}, co_await NegotiateOnly(*server, s)};
    });
  };
  auto open = negotiate(B({5, 1, 0}));
  ASSERT_TRUE(open);
  EXPECT_EQ(Hex(open->written), Hex(B({5, 0})));
  auto table = std::make_shared<Users>();
  ASSERT_FALSE(table->Add("alice", "pw"));
  server->UserTable.store(table);
  auto closed = negotiate(B({5, 1, 0}));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->err, ErrNoAcceptableMethod);
  // An empty table leaves the classic settings in charge again.
  server->UserTable.store(std::make_shared<Users>());
  auto reopened = negotiate(B({5, 1, 0}));
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->err);
}

// A hashed password is checked on the check pool while the session waits,
// and so is every other login once the table holds a hash; with no room to
// wait, the login fails unchecked.
TEST(Negotiate, HashedPasswordsAreCheckedOffTheSessionsThread) {
  if (!PasswordHashesSupported()) GTEST_SKIP() << "no crypt(3) in this build";
  auto [hash, herr] = HashPassword("pw-a");
  ASSERT_FALSE(herr) << herr.message();
  struct HashedCase {
    const char* name;
    std::size_t maxQueued;
    ByteSeq input, written;
    Error err;
  };
  // Refused unchecked, as its own kind, naming the client.
  const Error kBusy = Error::Text(errc::login_busy, " refused without a check: too many password checks waiting");
  const std::vector<HashedCase> cases = {
      {"right", 64, Cat({B({5, 1, 2}), UserPass("alice", "pw-a")}), B({5, 2, 1, 0}), {}},
      {"wrong", 64, Cat({B({5, 1, 2}), UserPass("alice", "pw-b")}), B({5, 2, 1, 1}), ErrUserPassAuth},
      {"unknown name", 64, Cat({B({5, 1, 2}), UserPass("mallory", "pw-a")}), B({5, 2, 1, 1}), ErrUserPassAuth},
      {"no room to wait", 0, Cat({B({5, 1, 2}), UserPass("alice", "pw-a")}), B({5, 2, 1, 1}), kBusy},
      {"a plain user", 64, Cat({B({5, 1, 2}), UserPass("bob", "pw-b")}), B({5, 2, 1, 0}), {}},
      // Beside hashes a plain password is checked on the pool too, so that
      // its time does not tell it apart.
      {"a plain user needs room too", 0, Cat({B({5, 1, 2}), UserPass("bob", "pw-b")}), B({5, 2, 1, 1}), kBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A table of its own: a pass in one case is remembered by its table.
    auto table = std::make_shared<Users>();
    ASSERT_FALSE(table->AddHashed("alice", hash));
    ASSERT_FALSE(table->Add("bob", "pw-b"));
    auto server = MakeServer();
    server->MaxQueuedPasswordChecks = c.maxQueued;
    server->UserTable.store(table);
    auto out = RunStage(c.input, [&](tcp::socket& s) -> asio::awaitable<std::tuple<Request, Error>> {
      co_return std::tuple<Request, Error>{Request{}, co_await NegotiateOnly(*server, s)};
    });
    ASSERT_TRUE(out) << "Negotiate did not finish";
    if (c.err.Is(errc::login_busy)) {
      EXPECT_TRUE(out->err.Is(errc::login_busy)) << out->err.message();
      EXPECT_TRUE(out->err.message().starts_with("login from 127.0.0.1:")) << out->err.message();
      EXPECT_TRUE(out->err.message().ends_with(c.err.message())) << out->err.message();
    } else {
      EXPECT_EQ(out->err, c.err);
    }
    EXPECT_EQ(Hex(out->written), Hex(c.written));
  }
}

// Once the brake holds an address, its next login is refused before the
// password is looked at, right or wrong.
TEST(Negotiate, BrakedAddressIsRefusedUnchecked) {
  auto server = MakeServer();
  server->LoginBrake.FailLimit = 2;
  auto table = std::make_shared<Users>();
  ASSERT_FALSE(table->Add("bob", "pw-b"));
  server->UserTable.store(table);
  auto login = [&](const char* password) {
    return RunStage(Cat({B({5, 1, 2}), UserPass("bob", password)}),
                    [&](tcp::socket& s) -> asio::awaitable<std::tuple<Request, Error>> {
                      co_return std::tuple<Request, Error>{Request{}, co_await NegotiateOnly(*server, s)};
                    });
  };
  for (int i = 0; i < 2; ++i) {
    auto out = login("wrong");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->err, ErrUserPassAuth);
  }
  auto out = login("pw-b");
  ASSERT_TRUE(out);
  EXPECT_EQ(Hex(out->written), Hex(B({5, 2, 1, 1})));
  // Its own kind: the access lists' not_allowed would log it as denied.
  EXPECT_EQ(out->err.code(), make_error_code(errc::login_blocked)) << out->err.message();
  EXPECT_NE(out->err.message().find("refused without a check"), std::string::npos) << out->err.message();
}

// ---------------------------------------------------------------------------
// GetRequest

struct RequestCase {
  const char* name;
  ByteSeq input;
  ByteSeq written;
  Error err;
  std::uint8_t cmd;     // on success
  std::string address;  // on success
  ByteSeq unread;
};

TEST(GetRequest, Table) {
  const ByteSeq kFail4 = Cat({B({5, 7, 0, 1}), Fill(6, 0)});
  const ByteSeq kFail6 = Cat({B({5, 7, 0, 4}), Fill(18, 0)});
  const ByteSeq kV6 = Cat({Fill(15, 0), B({1})});
  const std::vector<RequestCase> cases = {
      {"connect IPv4, data behind stays", B({5, 1, 0, 1, 10, 0, 0, 1, 0, 80, 'h', 'i'}), {}, {}, CmdConnect,
       "10.0.0.1:80", S("hi")},
      {"connect IPv6", Cat({B({5, 1, 0, 4}), kV6, B({1, 0xbb})}), {}, {}, CmdConnect, "[::1]:443", {}},
      {"connect name", Cat({B({5, 1, 0, 3, 3}), S("db1"), B({0, 80})}), {}, {}, CmdConnect, "db1:80", {}},
      {"udp associate", B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), {}, {}, CmdUDP, "0.0.0.0:0", {}},
      {"reserved byte ff", B({5, 1, 0xff, 1, 10, 0, 0, 1, 0, 80}), {}, {}, CmdConnect, "10.0.0.1:80", {}},
      {"bind IPv4", B({5, 2, 0, 1, 10, 0, 0, 1, 0, 80, 'x'}), kFail4, ErrUnsupportCmd, 0, "", S("x")},
      {"bind IPv6", Cat({B({5, 2, 0, 4}), kV6, B({0, 80})}), kFail6, ErrUnsupportCmd, 0, "", {}},
      {"bind name", Cat({B({5, 2, 0, 3, 3}), S("db1"), B({0, 80})}), kFail4, ErrUnsupportCmd, 0, "", {}},
      {"command 9", B({5, 9, 0, 1, 10, 0, 0, 1, 0, 80}), kFail4, ErrUnsupportCmd, 0, "", {}},
      {"command 0", B({5, 0, 0, 1, 10, 0, 0, 1, 0, 80}), kFail4, ErrUnsupportCmd, 0, "", {}},
      {"version 4", B({4, 1, 0, 1, 10, 0, 0, 1, 0, 80}), {}, ErrVersion, 0, "", B({10, 0, 0, 1, 0, 80})},
      {"address type 2", B({5, 1, 0, 2, 10, 0, 0, 1, 0, 80}), {}, ErrBadRequest, 0, "", B({10, 0, 0, 1, 0, 80})},
      {"empty name", B({5, 1, 0, 3, 0, 0, 80}), {}, ErrBadRequest, 0, "", B({0, 80})},
      {"ends inside the address", B({5, 1, 0, 1, 10, 0}), {}, kEOF, 0, "", {}},
      {"ends before the port", B({5, 1, 0, 1, 10, 0, 0, 1, 0}), {}, kEOF, 0, "", {}},
      {"name shorter than its length", Cat({B({5, 1, 0, 3, 5}), S("db1")}), {}, kEOF, 0, "", {}},
  };
  auto server = MakeServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RunStage(c.input, [&](tcp::socket& s) { return server->GetRequest(s); });
    ASSERT_TRUE(out) << "GetRequest did not finish";
    EXPECT_EQ(out->err, c.err);
    EXPECT_EQ(Hex(out->written), Hex(c.written));
    EXPECT_EQ(Hex(out->unread), Hex(c.unread));
    if (c.err) continue;
    EXPECT_EQ(out->req.Cmd, c.cmd);
    EXPECT_EQ(out->req.Address(), c.address);
  }
}

// ---------------------------------------------------------------------------
// ListenAndServe with a recording handler

struct UDPCall {
  udp::endpoint from;
  std::optional<asio::ip::address> local;
  std::uint8_t frag = 0;
  std::string address;
  ByteSeq data;
};

class RecordingHandler : public Handler {
 public:
  // What TCPHandle returns from now on.
  void SetTCPResult(Error e) {
    std::lock_guard lock(mu_);
    tcpResult_ = std::move(e);
  }

  asio::awaitable<Error> TCPHandle(Server&, tcp::socket&, const Request& r) override {
    Error result;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      result = tcpResult_;
    }
    cv_.notify_all();
    co_return result;
  }

  Error UDPHandle(Server&, const UDPSource& from, const Datagram& d) override {
    UDPCall call{from.Addr, from.Local, d.Frag, d.Address(), ByteSeq(d.Data.begin(), d.Data.end())};
    const bool fail = call.data == S("fail");
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
    return fail ? Error::Text("udp handler failed") : Error{};
  }

  // The datagrams handled so far, once one with `payload` is among them.
  std::optional<std::vector<UDPCall>> WaitFor(const ByteSeq& payload) {
    std::unique_lock lock(mu_);
    const bool seen = cv_.wait_for(lock, test::kIoLimit, [&] {
      for (const auto& c : calls_)
        if (c.data == payload) return true;
      return false;
    });
    if (!seen) return std::nullopt;
    return calls_;
  }

  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    requests_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<UDPCall> calls_;
  std::vector<Request> requests_;
  Error tcpResult_;
};

// The captured log lines without their time prefix and line end.
std::vector<std::string> Bodies(const test::LogCapture& log) {
  auto bodies = log.Bodies();
  for (auto& b : bodies)
    if (!b.empty() && b.back() == '\n') b.pop_back();
  return bodies;
}

// Runs ListenAndServe on a thread of its own; stops it when the test ends.
class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MakeServer();
    ASSERT_TRUE(server_);
    // Every dropped datagram's line, so that each case's can be checked.
    server_->UDPDropLogInterval = {};
    handler_ = std::make_shared<RecordingHandler>();
    ASSERT_TRUE(serving_.Start(*server_, handler_)) << "server did not start";
  }

  void TearDown() override {
    if (!serving_.Running()) return;
    EXPECT_FALSE(serving_.Stop()) << "ListenAndServe failed";
    server_.reset();
  }

  // Sends `bytes` to the server's UDP port from `sock`.
  void SendDatagram(udp::socket& sock, const ByteSeq& bytes) {
    sock.send_to(asio::buffer(bytes), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server_->UDPPort()));
  }

  test::LogCapture log_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<RecordingHandler> handler_;
  test::ServerThread serving_;
};

struct DatagramCase {
  const char* name;
  ByteSeq bytes;
  bool reachesHandler;
  std::string logLine;  // the one log line expected, empty for none
};

TEST_F(Serving, ReceiveLoopHandsOnlyWholeFragmentZeroDatagramsToTheHandler) {
  const auto header = [](int frag) { return B({0, 0, frag, 1, 10, 0, 0, 1, 0, 53}); };
  const std::vector<DatagramCase> cases = {
      {"fragment 0", Cat({header(0), S("payload")}), true, ""},
      {"no payload", header(0), false, "Bad Request"},
      {"fragment 1", Cat({header(1), S("payload")}), false, "Ignore frag 1"},
      {"fragment 255", Cat({header(255), S("payload")}), false, "Ignore frag 255"},
      {"three bytes", B({0, 0, 0}), false, "Bad Request"},
      {"address type 9", B({0, 0, 0, 9, 1, 2, 3, 4, 0, 53}), false, "Bad Request"},
      {"cut inside the address", B({0, 0, 0, 4, 1, 2, 3}), false, "Bad Request"},
      {"handler fails", Cat({header(0), S("fail")}), true, "udp handler failed"},
  };
  asio::io_context io;
  udp::socket client(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const ByteSeq marker = Cat({header(0), S("marker")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler_->Clear();
    log_.Clear();
    // The receive loop takes datagrams in order, so once the marker sent
    // behind the case has reached the handler, the case is done with.
    SendDatagram(client, c.bytes);
    SendDatagram(client, marker);
    auto calls = handler_->WaitFor(S("marker"));
    ASSERT_TRUE(calls) << "the marker datagram never reached the handler";
    ASSERT_EQ(calls->size(), c.reachesHandler ? 2u : 1u);
    const auto bodies = Bodies(log_);
    if (c.logLine.empty()) {
      EXPECT_TRUE(bodies.empty()) << bodies.front();
    } else {
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(bodies.front(), c.logLine);
    }
    if (!c.reachesHandler) continue;
    const UDPCall& got = calls->front();
    EXPECT_EQ(got.from.port(), client.local_endpoint().port());
    EXPECT_EQ(got.from.address().to_string(), "127.0.0.1");
    ASSERT_TRUE(got.local);
    EXPECT_EQ(got.local->to_string(), "127.0.0.1");
    EXPECT_EQ(got.frag, 0);
    EXPECT_EQ(got.address, "10.0.0.1:53");
    EXPECT_EQ(Hex(got.data), Hex(ByteSeq(c.bytes.begin() + 10, c.bytes.end())));
  }
}

TEST_F(Serving, ConnectionTaskLogsOnlyAFailingHandlerAndClosesTheConnection) {
  struct Case {
    const char* name;
    Error result;
  };
  const std::vector<Case> cases = {
      {"handler succeeds", Error{}},
      {"handler fails", Error::Text("tcp handler failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler_->Clear();
    handler_->SetTCPResult(c.result);
    log_.Clear();
    asio::io_context io;
    const auto port = server_->TCPPort();
    auto got = test::RunBounded(io, [](std::uint16_t port) -> asio::awaitable<ByteSeq> {
      tcp::socket s(co_await asio::this_coro::executor);
      co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, asio::use_awaitable);
      const ByteSeq hello = B({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80});
      co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
      co_return co_await test::ReadToEnd(s);
    }(port));
    // The end of stream came: the task has closed the connection. It frees
    // the connection's place before it reports, so a failure's line may
    // still be on its way.
    ASSERT_TRUE(got) << "the connection was not closed";
    EXPECT_EQ(Hex(*got), "05 00");
    const auto requests = handler_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().Address(), "10.0.0.1:80");
    if (c.result) {
      const auto until = std::chrono::steady_clock::now() + test::kIoLimit;
      while (log_.Lines().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto bodies = Bodies(log_);
    if (c.result) {
      ASSERT_EQ(bodies.size(), 1u);
      // One line, naming the client and how its session ended.
      EXPECT_TRUE(std::regex_match(bodies.front(), std::regex(R"(session client=127\.0\.0\.1:\d+ user=- result=failed: )"
                                                               R"(tcp handler failed)")))
          << bodies.front();
    } else {
      EXPECT_TRUE(bodies.empty()) << bodies.front();
    }
  }
}

TEST(ListenAndServe, UDPPortTakenFailsAndFreesTheTCPPort) {
  asio::io_context io;
  // A UDP port whose TCP twin is free, so that only the UDP bind can fail.
  udp::socket taken(io);
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 100 && port == 0; ++attempt) {
    udp::socket probe(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto candidate = probe.local_endpoint().port();
    tcp::acceptor twin(io);
    std::error_code ec;
    twin.open(tcp::v4(), ec);
    twin.bind({asio::ip::make_address_v4("127.0.0.1"), candidate}, ec);
    if (!ec) {
      taken = std::move(probe);
      port = candidate;
    }
  }
  ASSERT_NE(port, 0);
  auto server = MakeServer("", "", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(server);
  auto result = std::async(std::launch::async, [&] { return server->ListenAndServe(); });
  if (result.wait_for(test::kIoLimit) != std::future_status::ready) {
    ADD_FAILURE() << "ListenAndServe served although its UDP port was taken";
    std::abort();
  }
  const Error err = result.get();
  EXPECT_NE(err.message().find("listen udp"), std::string::npos) << err.message();
  EXPECT_FALSE(server->WaitListening(0ms));
  // The TCP listener it had opened is closed again.
  tcp::acceptor again(io);
  std::error_code ec;
  again.open(tcp::v4(), ec);
  again.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace socks5

namespace socks5 {
namespace {

// ---------------------------------------------------------------------------
// Dialling a CONNECT's target: the addresses of a name raced in turn, the
// whole dial held to ConnectTimeout. The lookup and dial hooks stand in for
// the network: they name the addresses, and a dial to an address can stall
// (until it is cancelled) or fail at once; other dials go to a local echo
// target.

struct DialHookState {
  std::set<std::string> stall;   // hosts whose dials never connect
  std::set<std::string> refuse;  // hosts whose dials fail at once
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> dialled;  // raddr of every dial, in order
  std::vector<std::string> from;     // laddr of every dial, in order
  int cancelled = 0;                 // stalled dials that were cancelled

  void Record(std::string laddr, std::string raddr) {
    std::lock_guard lock(mu);
    from.push_back(std::move(laddr));
    dialled.push_back(std::move(raddr));
  }
  bool WaitCancelled(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, test::kIoLimit, [&] { return cancelled >= n; });
  }
};

asio::awaitable<std::tuple<tcp::socket, Error>> HookDial(std::shared_ptr<DialHookState> st, std::string network,
                                                         std::string laddr, std::string raddr) {
  using R = std::tuple<tcp::socket, Error>;
  auto ex = co_await asio::this_coro::executor;
  st->Record(laddr, raddr);
  std::string host, port;
  SplitHostPort(raddr, host, port);
  if (st->refuse.count(host)) co_return R{tcp::socket(ex), Error::Text("dial tcp " + raddr + ": refused by the test")};
  if (st->stall.count(host)) {
    asio::steady_timer never(ex, std::chrono::hours(1));
    auto [ec] = co_await never.async_wait(kNoThrow);
    {
      std::lock_guard lock(st->mu);
      if (ec == asio::error::operation_aborted) ++st->cancelled;
    }
    st->cv.notify_all();
    co_return R{tcp::socket(ex), Error::Text("dial tcp " + raddr + ": stalled")};
  }
  co_return co_await DefaultDialTCP(std::move(network), std::move(laddr), std::move(raddr));
}

// Replaces the lookup and dial hooks for one test. The name "he.test" looks
// up to `ips`; every dial goes through HookDial.
class DialHooks {
 public:
  DialHooks(std::vector<std::string> ips, std::shared_ptr<DialHookState> st)
      : savedResolve_(Resolve), savedDial_(DialTCP) {
    Resolve = [ips, saved = savedResolve_](std::string_view network, std::string_view addr) {
      std::string host, port;
      SplitHostPort(addr, host, port);
      if (host != "he.test") return saved(network, addr);
      NetAddr na;
      na.TCP = network == "tcp";
      for (const auto& ip : ips) na.IPs.push_back(asio::ip::make_address(ip));
      na.Port = *ParsePort(port);
      return std::tuple<NetAddr, Error>{na, Error{}};
    };
    DialTCP = [st](std::string network, std::string laddr, std::string raddr) {
      return HookDial(st, std::move(network), std::move(laddr), std::move(raddr));
    };
  }
  ~DialHooks() {
    Resolve = savedResolve_;
    DialTCP = savedDial_;
  }

 private:
  ResolveFunc savedResolve_;
  DialTCPFunc savedDial_;
};

// The program's server with its default handler, serving on a thread.
class DefaultServer {
 public:
  explicit DefaultServer(std::function<void(Server&)> configure) {
    server_ = MakeServer();
    configure(*server_);
    EXPECT_TRUE(serving_.Start(*server_)) << "server did not start";
  }
  ~DefaultServer() {
    const Error result = serving_.Stop();
    EXPECT_FALSE(result) << result.message();
  }
  std::uint16_t Port() const { return server_->TCPPort(); }

 private:
  std::unique_ptr<Server> server_;
  test::ServerThread serving_;
};

// A CONNECT to `request` (name or IP request bytes after the header); gives
// the reply and, on success, what came back for "ping".
struct ConnectOutcome {
  ByteSeq reply;
  ByteSeq echoed;
};

std::optional<ConnectOutcome> ConnectThrough(std::uint16_t proxyPort, const ByteSeq& target) {
  asio::io_context io;
  return test::RunBounded(io, [](std::uint16_t proxyPort, ByteSeq target) -> asio::awaitable<ConnectOutcome> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), proxyPort}, asio::use_awaitable);
    const ByteSeq hello = Cat({B({5, 1, 0, 5, 1, 0}), target});
    co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
    ConnectOutcome out;
    out.reply.resize(2 + 10);
    co_await asio::async_read(s, asio::buffer(out.reply), asio::use_awaitable);
    out.reply.erase(out.reply.begin(), out.reply.begin() + 2);  // the method reply
    if (out.reply[1] != RepSuccess) co_return out;
    co_await asio::async_write(s, asio::buffer(S("ping")), asio::use_awaitable);
    out.echoed.resize(4);
    co_await asio::async_read(s, asio::buffer(out.echoed), asio::use_awaitable);
    co_return out;
  }(proxyPort, target));
}

ByteSeq NameTarget(std::uint16_t port) {
  return Cat({B({3, 7}), S("he.test"), B({port >> 8, port & 0xff})});
}

struct DialCase {
  const char* name;
  std::vector<std::string> ips;  // what he.test looks up to
  std::set<std::string> stall, refuse;
  std::chrono::milliseconds delay, timeout;
  bool byName;                    // else a request for ips.front() itself
  std::uint8_t rep;
  std::vector<std::string> order;  // the hosts dialled, in order
  int cancelled;                   // stalled dials cancelled in the end
  std::string log;                 // the one log line, "" for none
};

TEST(Dial, RacesAddressesInTurnWithinTheDeadline) {
  using namespace std::chrono_literals;
  const std::vector<DialCase> cases = {
      {"a silent address, then a good one: relayed, the silent dial cancelled", {"192.0.2.1", "127.0.0.1"},
       {"192.0.2.1"}, {}, 20ms, 10s, true, RepSuccess, {"192.0.2.1", "127.0.0.1"}, 1, ""},
      {"a refused address: the next starts at once, without the delay", {"192.0.2.1", "127.0.0.1"}, {},
       {"192.0.2.1"}, 1h, 10s, true, RepSuccess, {"192.0.2.1", "127.0.0.1"}, 0, ""},
      {"the first connects: no other attempt", {"127.0.0.1", "192.0.2.1"}, {}, {}, 1h, 10s, true, RepSuccess,
       {"127.0.0.1"}, 0, ""},
      {"families alternate, the first address's family first",
       {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}, {},
       {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"}, 1h, 10s, true, RepHostUnreachable,
       {"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2"}, 0, "refused by the test"},
      {"every address silent: reply 4 at the deadline", {"192.0.2.1", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"},
       {}, 10ms, 150ms, true, RepHostUnreachable, {"192.0.2.1", "192.0.2.2"}, 2,
       "no connection within 150 ms"},
      {"an IP literal that stays silent: one dial, reply 4 at the deadline", {"192.0.2.1"}, {"192.0.2.1"}, {},
       10ms, 150ms, false, RepHostUnreachable, {"192.0.2.1"}, 1, "no connection within 150 ms"},
  };
  test::EchoTargets echo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    auto st = std::make_shared<DialHookState>();
    st->stall = c.stall;
    st->refuse = c.refuse;
    std::optional<ConnectOutcome> out;
    {
      DialHooks hooks(c.ips, st);
      DefaultServer server([&](Server& s) {
        s.HappyEyeballsDelay = c.delay;
        s.ConnectTimeout = c.timeout;
      });
      const auto ip = asio::ip::make_address_v4(c.ips.front()).to_bytes();
      const ByteSeq target = c.byName ? NameTarget(echo.TCPPort())
                                      : Cat({B({1, ip[0], ip[1], ip[2], ip[3]}), B({echo.TCPPort() >> 8, echo.TCPPort() & 0xff})});
      out = ConnectThrough(server.Port(), target);
      ASSERT_TRUE(out) << "the CONNECT did not finish";
      EXPECT_TRUE(st->WaitCancelled(c.cancelled));
    }
    EXPECT_EQ(out->reply[1], c.rep) << Hex(out->reply);
    if (c.rep == RepSuccess) {
      EXPECT_EQ(Hex(out->echoed), Hex(S("ping")));
    } else {
      EXPECT_EQ(Hex(out->reply), Hex(Cat({B({5, c.rep, 0, 1}), Fill(6, 0)})));
    }
    std::vector<std::string> hosts;
    for (const auto& raddr : st->dialled) {
      std::string host, port;
      SplitHostPort(raddr, host, port);
      EXPECT_EQ(port, std::to_string(echo.TCPPort()));
      hosts.push_back(host);
    }
    EXPECT_EQ(hosts, c.order);
    EXPECT_EQ(st->cancelled, c.cancelled);
    const auto bodies = Bodies(log);
    if (c.log.empty()) {
      EXPECT_TRUE(bodies.empty()) << bodies.front();
    } else {
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_NE(bodies.front().find(c.log), std::string::npos) << bodies.front();
    }
  }
}

struct PolicyDialCase {
  const char* name;
  std::vector<std::string> ips;  // what he.test looks up to
  std::vector<std::string> deny;
  bool byName;                     // else a request for ips.front() itself
  std::uint8_t rep;
  std::vector<std::string> order;  // the hosts dialled, in order
  std::vector<std::string> from;   // the local address of each dial
};

// The target policy is checked on the looked-up addresses: a name is dialled
// at its allowed addresses only, from the outbound address of their family,
// and refused with reply 2 when none is left.
TEST(Dial, DialsOnlyTheAddressesThePolicyAllows) {
  const std::vector<PolicyDialCase> cases = {
      {"a denied address of a name is skipped", {"192.0.2.1", "127.0.0.1"}, {"192.0.2.0/24"}, true, RepSuccess,
       {"127.0.0.1"}, {"127.0.0.1:0"}},
      {"every address of a name denied: reply 2, no dial", {"127.0.0.1", "127.0.0.2"}, {"loopback"}, true,
       RepNotAllowed, {}, {}},
      {"a denied IP literal: reply 2, no dial", {"127.0.0.1"}, {"127.0.0.0/8"}, false, RepNotAllowed, {}, {}},
      {"a rule on another port denies nothing", {"127.0.0.1"}, {"127.0.0.1:1-1"}, false, RepSuccess,
       {"127.0.0.1"}, {"127.0.0.1:0"}},
  };
  test::EchoTargets echo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    auto st = std::make_shared<DialHookState>();
    std::optional<ConnectOutcome> out;
    {
      DialHooks hooks(c.ips, st);
      DefaultServer server([&](Server& s) {
        auto rules = std::make_shared<TargetPolicy>();
        for (const auto& rule : c.deny) ASSERT_FALSE(rules->Deny(rule)) << rule;
        s.TargetRules.store(rules);
        s.OutboundIPv4 = asio::ip::make_address_v4("127.0.0.1");
        s.Verbosity = LogLevel::Info;
      });
      const auto ip = asio::ip::make_address_v4(c.ips.front()).to_bytes();
      const ByteSeq target = c.byName ? NameTarget(echo.TCPPort())
                                      : Cat({B({1, ip[0], ip[1], ip[2], ip[3]}), B({echo.TCPPort() >> 8, echo.TCPPort() & 0xff})});
      out = ConnectThrough(server.Port(), target);
      ASSERT_TRUE(out) << "the CONNECT did not finish";
    }
    EXPECT_EQ(out->reply[1], c.rep) << Hex(out->reply);
    std::vector<std::string> hosts;
    for (const auto& raddr : st->dialled) {
      std::string host, port;
      SplitHostPort(raddr, host, port);
      hosts.push_back(host);
    }
    EXPECT_EQ(hosts, c.order);
    EXPECT_EQ(st->from, c.from);
    const auto bodies = Bodies(log);
    if (c.rep == RepNotAllowed) {
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_NE(bodies.front().find("target denied"), std::string::npos) << bodies.front();
    } else {
      EXPECT_TRUE(bodies.empty()) << bodies.front();
    }
  }
}

}  // namespace
}  // namespace socks5
