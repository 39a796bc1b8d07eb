// A session driven over an in-memory stream, without sockets: the bytes a
// client sends -> what the session writes back, the request it reads, the
// user's policy, and how the session ends (its outcome, the user's figures
// and its access line).
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "session/session_impl.hpp"
#include "socks5/server.hpp"
#include "../support/memory_stream.hpp"
#include "test_util.hpp"

namespace socks5 {

// The in-memory session, instantiated here only.
template class BasicSession<test::MemoryStream>;

namespace {

using asio::ip::tcp;
using test::B;
using test::Cat;
using test::Hex;
using test::S;

const tcp::endpoint kPeer{asio::ip::make_address("192.0.2.7"), 50000};

ByteSeq UserPass(const std::string& name, const std::string& pass) {
  return Cat({B({1, static_cast<std::uint8_t>(name.size())}), S(name), B({static_cast<std::uint8_t>(pass.size())}),
              S(pass)});
}

// A CONNECT request for 203.0.113.9:443.
const ByteSeq kConnect = B({5, 1, 0, 1, 203, 0, 113, 9, 0x01, 0xbb});
const ByteSeq kUDP = B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});

struct SessionRun {
  Error err;             // what the session ended with
  Request req;           // the request read, when one was
  ByteSeq written;       // everything written back to the client
  std::size_t consumed;  // the client's bytes it read
  SessionRecord record;  // the record as the session ended
  std::vector<std::string> log;
};

// Runs a session of `server` over `input` as the library's task does up to
// the handler, which is not called: the session ends with the request's
// failure or with none.
std::optional<SessionRun> RunSession(Server& server, const ByteSeq& input) {
  asio::io_context io;
  test::LogCapture capture;
  SessionHost host(server);
  test::MemoryStream stream(io.get_executor(), input);
  BasicSession<test::MemoryStream> session(host, stream, kPeer, nullptr);
  auto out = test::RunBounded(io, [](BasicSession<test::MemoryStream>& session) -> asio::awaitable<SessionRun> {
    SessionRun run;
    auto [req, err] = co_await session.ReadRequest(nullptr);
    if (!err) err = co_await session.CheckUser(req);
    run.err = err;
    run.req = std::move(req);
    co_return run;
  }(session));
  if (!out) return std::nullopt;
  session.Finish(out->err);
  out->written.assign(stream.written().begin(), stream.written().end());
  out->consumed = stream.consumed();
  out->record = session.Record();
  out->log = capture.Lines();
  return out;
}

std::unique_ptr<Server> MakeServer(const std::string& user = "", const std::string& pass = "") {
  auto [s, err] = NewClassicServer("127.0.0.1:0", "127.0.0.1", user, pass, 0, 60);
  EXPECT_FALSE(err) << err.message();
  s->AccessLog = true;
  return std::move(s);
}

struct SessionCase {
  const char* name;
  std::string user, pass;  // the classic user; empty: no authentication
  ByteSeq input;
  std::string written;     // hex
  Error err;               // compared by kind, or by value when a code alone
  SessionOutcome outcome;
  std::uint8_t command;    // the record's command
  std::string recordUser;
  // The client's bytes the session reads: up to the end of the message
  // that failed, nothing after it. 0: all of them.
  std::size_t consumed = 0;
};

TEST(Session, HandshakeRequestAndOutcomeInMemory) {
  const std::vector<SessionCase> cases = {
      {"no authentication, CONNECT", "", "", Cat({B({5, 1, 0}), kConnect}), "05 00", Error{}, SessionOutcome::Ok,
       CmdConnect, ""},
      {"login, CONNECT", "alice", "s3cret", Cat({B({5, 1, 2}), UserPass("alice", "s3cret"), kConnect}),
       "05 02 01 00", Error{}, SessionOutcome::Ok, CmdConnect, "alice"},
      {"wrong password", "alice", "s3cret", Cat({B({5, 1, 2}), UserPass("alice", "guess"), kConnect}),
       "05 02 01 01", ErrUserPassAuth, SessionOutcome::AuthFailed, 0, "alice", 16},
      {"no acceptable method", "alice", "s3cret", Cat({B({5, 1, 0}), kConnect}), "05 ff", ErrNoAcceptableMethod,
       SessionOutcome::NoMethod, 0, "", 3},
      {"not SOCKS 5", "", "", B({4, 1, 0, 80}), "", ErrVersion, SessionOutcome::ProtocolError, 0, "", 2},
      {"unsupported command", "", "", Cat({B({5, 1, 0}), B({5, 2, 0, 1, 1, 2, 3, 4, 0, 80})}),
       "05 00 05 07 00 01 00 00 00 00 00 00", ErrUnsupportCmd, SessionOutcome::ProtocolError, 0, ""},
      {"client leaves after greeting", "", "", B({5, 1, 0}), "05 00", Error{asio::error::make_error_code(asio::error::eof)},
       SessionOutcome::ProtocolError, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeServer(c.user, c.pass);
    auto run = RunSession(*server, c.input);
    ASSERT_TRUE(run) << "the session did not finish";
    EXPECT_EQ(run->err, c.err) << run->err.message();
    EXPECT_EQ(Hex(run->written), c.written);
    EXPECT_EQ(run->consumed, c.consumed ? c.consumed : c.input.size());
    EXPECT_EQ(OutcomeOf(run->record), c.outcome);
    EXPECT_EQ(run->record.Command, c.command);
    EXPECT_EQ(run->record.User, c.recordUser);
    EXPECT_EQ(run->record.Client, kPeer);
    if (c.command == CmdConnect) {
      EXPECT_EQ(run->req.Address(), "203.0.113.9:443");
      EXPECT_EQ(run->record.Target, "203.0.113.9:443");
    }
    // One access line, with the outcome's name.
    ASSERT_EQ(run->log.size(), 1u);
    EXPECT_NE(run->log[0].find(std::string("result=") + std::string(SessionOutcomeName(c.outcome))),
              std::string::npos)
        << run->log[0];
  }
}

// A trusted balancer's PROXY header names the client the session is about.
TEST(Session, ProxyHeaderNamesTheClient) {
  auto server = MakeServer();
  ASSERT_FALSE(server->ProxyProtocolFrom.Add("192.0.2.0/24"));
  const ByteSeq input = Cat({S("PROXY TCP4 198.51.100.4 192.0.2.1 40000 1080\r\n"), B({5, 1, 0}), kConnect});
  auto run = RunSession(*server, input);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->err) << run->err.message();
  EXPECT_EQ(run->record.Client, tcp::endpoint(asio::ip::make_address("198.51.100.4"), 40000));
  EXPECT_EQ(Hex(run->written), "05 00");
  // Then the allow list judges the header's address, not the balancer's.
  auto rules = std::make_shared<ClientPolicy>();
  ASSERT_FALSE(rules->Allow("192.0.2.0/24"));
  server->ClientRules.store(rules);
  run = RunSession(*server, input);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->err.Is(errc::not_allowed)) << run->err.message();
  EXPECT_EQ(OutcomeOf(run->record), SessionOutcome::Denied);
  EXPECT_EQ(Hex(run->written), "");
}

// The user's policy: reply 2 for a request beyond it; the user's figures
// count the session once, and its open place is given back as it ends.
TEST(Session, UserPolicyRefusesBeyondItsLimits) {
  struct Case {
    const char* name;
    UserPolicy policy;
    std::size_t openBefore;
    ByteSeq request;
    std::optional<errc> refused;
    SessionOutcome outcome;
  };
  UserPolicy capped;
  capped.MaxSessions = 2;
  UserPolicy noUDP;
  noUDP.UDP = false;
  const std::vector<Case> cases = {
      {"under the cap", capped, 1, kConnect, std::nullopt, SessionOutcome::Ok},
      {"at the cap", capped, 2, kConnect, errc::over_user_limit, SessionOutcome::OverUserLimit},
      {"UDP not allowed", noUDP, 0, kUDP, errc::not_allowed, SessionOutcome::Denied},
      {"CONNECT without UDP", noUDP, 0, kConnect, std::nullopt, SessionOutcome::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeServer();
    auto users = std::make_shared<Users>();
    ASSERT_FALSE(users->Add("bob", "pw"));
    auto account = MakeUserAccount("bob", std::make_shared<UserPolicy>(c.policy), nullptr);
    ASSERT_TRUE(users->SetAccount("bob", account));
    server->UserTable.store(users);
    account->Load->Open = c.openBefore;
    auto run = RunSession(*server, Cat({B({5, 1, 2}), UserPass("bob", "pw"), c.request}));
    ASSERT_TRUE(run);
    if (c.refused) {
      EXPECT_TRUE(run->err.Is(*c.refused)) << run->err.message();
      EXPECT_EQ(Hex(run->written), "05 02 01 00 05 02 00 01 00 00 00 00 00 00");
    } else {
      EXPECT_FALSE(run->err) << run->err.message();
      EXPECT_EQ(Hex(run->written), "05 02 01 00");
    }
    EXPECT_EQ(OutcomeOf(run->record), c.outcome);
    EXPECT_EQ(account->Load->Open.load(), c.openBefore) << "the session's place was not given back";
    EXPECT_EQ(account->Load->Sessions.load(), 1u);
  }
}

// A handshake that timed out is told by its kind: the outcome needs no
// flag of its own.
TEST(Session, OutcomeFollowsTheFailureKind) {
  struct Case {
    const char* name;
    Error err;
    SessionOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"handshake timeout", Error::Text(make_error_code(errc::handshake_timeout), "handshake not completed"),
       SessionOutcome::HandshakeTimeout},
      {"over the user's limit", Error::Text(make_error_code(errc::over_user_limit), "x"),
       SessionOutcome::OverUserLimit},
      {"other, before a request", Error::Text("reset"), SessionOutcome::ProtocolError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRecord r;
    r.Result = c.err;
    EXPECT_EQ(OutcomeOf(r), c.outcome);
  }
}

}  // namespace
}  // namespace socks5
