// The program's command line mapped onto Server settings: what each option
// sets, where a PORT word goes among the listen addresses, how the users file
// and the environment's user combine.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "options.hpp"

namespace socks5::app {
namespace {

using namespace std::chrono_literals;

// What a build gave: the server, null if there is none, and the outcome of the step that ended it,
// either the parse or BuildServer.
struct Built {
  std::unique_ptr<Server> server;
  Outcome outcome;
};

// Runs a command line through both steps as the program would, adding the program name as argv[0].
// The argv pointers refer to the strings in args, so args must not change once they are taken.
Built Build(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "socks5-server");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  auto [options, parsed] = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  if (parsed.Status) return {nullptr, parsed};
  // Variables come from the map, not from the process, so the machine's own environment cannot
  // alter a result. A name not in the map reads as unset, which differs from set but empty.
  auto [server, built] = BuildServer(options, [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  return {std::move(server), built};
}

// A users file in the test's temporary folder.
std::string UsersFile(const std::string& text) {
  // The name depends only on the run's seed, so a second call in the same test overwrites the
  // first file. Each test removes the file itself.
  const auto path = std::filesystem::temp_directory_path() /
                    ("socks5-options-test-users-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // permissions are set and the file is read.
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path.string();
}

struct MappingCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Runs only on a server that was built without a failure. An ASSERT inside it leaves this
  // function alone, and the table goes on.
  std::function<void(const Server&)> check;
};

TEST(Options, MapOntoServerSettings) {
  const std::string usersFile = UsersFile("# team\nalice:pw-a\n");
  const std::vector<MappingCase> cases = {
      {"a PORT word alone is the classic server",
       {"1080"},
       {},
       [](const Server& s) {
         EXPECT_EQ(s.Addr, ":1080");
         EXPECT_TRUE(s.ExtraAddrs.empty());
         EXPECT_EQ(s.Method, MethodNone);
         // With no users or rules given the pointers are null, rather than pointing to empty
         // tables.
         EXPECT_EQ(s.UserTable.load(), nullptr);
         EXPECT_EQ(s.ClientRules.load(), nullptr);
         EXPECT_EQ(s.TargetRules.load(), nullptr);
         EXPECT_EQ(s.TCPTimeout, 0);
         EXPECT_EQ(s.IdleTimeout, 0s);
         EXPECT_EQ(s.UDPTimeout, 60);
         EXPECT_EQ(s.HandshakeTimeout, 10s);
         EXPECT_EQ(s.ConnectTimeout, 10s);
         EXPECT_EQ(s.MaxConnections, 0u);
         EXPECT_EQ(s.MaxUDPExchanges, 1024u);
         EXPECT_EQ(s.MaxUDPSockets, 0u);
         EXPECT_EQ(s.Verbosity, LogLevel::Error);
         EXPECT_FALSE(s.AccessLog);
         EXPECT_FALSE(s.OutboundIPv4 || s.OutboundIPv6 || s.UDPAdvertiseIP);
         EXPECT_EQ(s.UDPNat, UDPNatMode::Symmetric);
         EXPECT_FALSE(s.OutboundUDPPorts.Set());
       }},
      {"NAT behaviour and outbound port range",
       {"1080", "--udp-nat", "restricted", "--udp-port-range", "40000-40009"},
       {},
       [](const Server& s) {
         EXPECT_EQ(s.UDPNat, UDPNatMode::Restricted);
         EXPECT_EQ(s.OutboundUDPPorts, (UDPPortRange{40000, 40009}));
       }},
      {"listen addresses in order",
       {"--listen", "127.0.0.1:1080", "-l", "[::1]:1081"},
       {},
       [](const Server& s) {
         // The first listen address becomes Addr and the others follow in ExtraAddrs, in the order
         // given.
         EXPECT_EQ(s.Addr, "127.0.0.1:1080");
         EXPECT_EQ(s.ExtraAddrs, std::vector<std::string>{"[::1]:1081"});
       }},
      {"a PORT word comes first; a word after a repeatable option is not its value",
       {"--listen", "127.0.0.1:1081", "1080", "ignored"},
       {},
       [](const Server& s) {
         EXPECT_EQ(s.Addr, ":1080");
         EXPECT_EQ(s.ExtraAddrs, std::vector<std::string>{"127.0.0.1:1081"});
       }},
      {"timeouts, caps, level and access log",
       {"1080", "--idle-timeout", "30", "--udp-timeout", "0", "--handshake-timeout", "5", "--connect-timeout", "0",
        "--max-connections", "7", "--max-udp-exchanges", "0", "--max-udp-sockets", "9", "--log-level", "debug", "--access-log"},
       {},
       [](const Server& s) {
         // The session's silence, not each direction's wait.
         EXPECT_EQ(s.IdleTimeout, 30s);
         EXPECT_EQ(s.TCPTimeout, 0);
         // Zero is a value of its own here: it replaces the default of 60 instead of being taken
         // as not given. The connect timeout and the UDP exchange cap below behave the same way.
         EXPECT_EQ(s.UDPTimeout, 0);
         EXPECT_EQ(s.HandshakeTimeout, 5s);
         EXPECT_EQ(s.ConnectTimeout, 0s);
         EXPECT_EQ(s.MaxConnections, 7u);
         EXPECT_EQ(s.MaxUDPExchanges, 0u);
         EXPECT_EQ(s.MaxUDPSockets, 9u);
         EXPECT_EQ(s.Verbosity, LogLevel::Debug);
         EXPECT_TRUE(s.AccessLog);
       }},
      {"outbound per family; a mapped address is IPv4",
       {"1080", "--outbound", "::ffff:127.0.0.1", "--outbound", "::1", "--udp-advertise", "::ffff:192.0.2.9"},
       {},
       [](const Server& s) {
         ASSERT_TRUE(s.OutboundIPv4 && s.OutboundIPv6 && s.UDPAdvertiseIP);
         EXPECT_EQ(s.OutboundIPv4->to_string(), "127.0.0.1");
         EXPECT_EQ(s.OutboundIPv6->to_string(), "::1");
         EXPECT_EQ(s.UDPAdvertiseIP->to_string(), "192.0.2.9");
       }},
      {"policies",
       {"1080", "--allow-client", "10.0.0.0/8", "--allow-target", "private", "--deny-target", "10.0.0.0/8:22"},
       {},
       [](const Server& s) {
         const auto clients = s.ClientRules.load();
         const auto targets = s.TargetRules.load();
         ASSERT_TRUE(clients && targets);
         EXPECT_TRUE(clients->Allowed(asio::ip::make_address("10.1.2.3")));
         EXPECT_FALSE(clients->Allowed(asio::ip::make_address("192.0.2.1")));
         EXPECT_TRUE(targets->Allowed(asio::ip::make_address("10.1.2.3"), 80));
         EXPECT_FALSE(targets->Allowed(asio::ip::make_address("10.1.2.3"), 22));
         EXPECT_FALSE(targets->Allowed(asio::ip::make_address("192.0.2.1"), 80));
       }},
      {"the environment's user alone",
       {"1080"},
       {{"SOCKS5_USER", "bob"}, {"SOCKS5_PASSWORD", "pw-b"}},
       [](const Server& s) {
         const auto users = s.UserTable.load();
         ASSERT_TRUE(users);
         EXPECT_EQ(users->Names(), std::vector<std::string>{"bob"});
         EXPECT_TRUE(users->Check(std::string_view("bob"), std::string_view("pw-b")));
       }},
      {"the users file and the environment's user together",
       {"1080", "--users", usersFile},
       {{"SOCKS5_USER", "bob"}, {"SOCKS5_PASSWORD", "pw-b"}},
       [](const Server& s) {
         const auto users = s.UserTable.load();
         ASSERT_TRUE(users);
         // The "# team" line of the file adds no name, and the environment's user joins the file's
         // users instead of replacing them.
         EXPECT_EQ(users->Names(), (std::vector<std::string>{"alice", "bob"}));
         EXPECT_TRUE(users->Check(std::string_view("alice"), std::string_view("pw-a")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = Build(c.args, c.env);
    ASSERT_FALSE(built.outcome.Status) << built.outcome.Out << built.outcome.Err;
    ASSERT_TRUE(built.server);
    c.check(*built.server);
  }
  std::filesystem::remove(usersFile);
}

TEST(Options, BadUDPSettingsAreUsageErrors) {
  // In order: an unknown mode, a range without a dash, one starting at port 0, one running
  // backwards, one ending above 65535 and one without an end.
  const std::vector<std::vector<std::string>> cases = {
      {"1080", "--udp-nat", "cone"},
      {"1080", "--udp-port-range", "40000"},
      {"1080", "--udp-port-range", "0-10"},
      {"1080", "--udp-port-range", "50000-40000"},
      {"1080", "--udp-port-range", "40000-70000"},
      {"1080", "--udp-port-range", "40000-"},
  };
  for (const auto& args : cases) {
    // The bad value is the last argument in each row, so it serves as the row's name.
    SCOPED_TRACE(args.back());
    auto built = Build(args);
    EXPECT_EQ(built.outcome.Status, kUsageError);
    EXPECT_FALSE(built.server);
  }
  // A range of one port is a range.
  auto one = Build({"1080", "--udp-port-range", "40000-40000"});
  ASSERT_TRUE(one.server) << one.outcome.Err;
  EXPECT_EQ(one.server->OutboundUDPPorts, (UDPPortRange{40000, 40000}));
}

// Client networks are V4,V6 prefix lengths within each family's width.
TEST(Options, ClientNetworkPrefix) {
  // The widths are 32 and 128 bits, so 33 and 129 are each one too many. The other rows lack a
  // number, hold something that is not one, or give three.
  for (const char* bad : {"24", "33,48", "24,129", "a,48", "24,", ",48", "-1,48", "24,48,64"}) {
    SCOPED_TRACE(bad);
    auto built = Build({"1080", "--client-network-prefix", bad});
    EXPECT_EQ(built.outcome.Status, kUsageError);
    EXPECT_FALSE(built.server);
  }
  auto byDefault = Build({"1080"});
  ASSERT_TRUE(byDefault.server) << byDefault.outcome.Err;
  EXPECT_EQ(byDefault.server->ClientNetworks, (ClientNetworkPrefix{24, 48}));
  auto set = Build({"1080", "--client-network-prefix", "32,128"});
  ASSERT_TRUE(set.server) << set.outcome.Err;
  // The full width of each family is still allowed, which makes every single address a network of
  // its own.
  EXPECT_EQ(set.server->ClientNetworks, (ClientNetworkPrefix{32, 128}));
}

TEST(Options, TheEnvironmentsUserMayNotTakeAFilesName) {
  const std::string usersFile = UsersFile("alice:pw-a\n");
  // The name is the same as in the file but the password differs, so a password in the message
  // could be recognised.
  auto built = Build({"1080", "--users", usersFile}, {{"SOCKS5_USER", "alice"}, {"SOCKS5_PASSWORD", "other"}});
  // Removed before the checks, so the file is gone whatever they find.
  std::filesystem::remove(usersFile);
  EXPECT_EQ(built.outcome.Status, kUsageError);
  // The message must start with the program's name and the variable at fault, so the user knows to
  // look at the environment and not at the file.
  EXPECT_EQ(built.outcome.Err.rfind("socks5-server: SOCKS5_USER: ", 0), 0u) << built.outcome.Err;
  // The failure names the user, never a password.
  EXPECT_EQ(built.outcome.Err.find("other"), std::string::npos) << built.outcome.Err;
}

// A reload re-reads the configuration file: the access lists it now holds
// replace those in use (a list it no longer has is gone); a file that does
// not read leaves everything as it was.
TEST(Options, ReloadSwapsTheAccessListsOnlyWhenEverythingReads) {
  const auto config = std::filesystem::temp_directory_path() /
                      ("socks5-options-test-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::ofstream(config) << "deny-target = [\"loopback\"]\n";
  // The same arguments serve for the start and for every reload. Only the contents behind the
  // --config path change between them.
  const std::vector<std::string> args = {"socks5-server", "1080", "--config", config.string()};
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  const int argc = static_cast<int>(argv.size());
  auto [options, parsed] = ParseCommandLine(argc, argv.data());
  ASSERT_FALSE(parsed.Status) << parsed.Err;
  auto [server, built] = BuildServer(options, [](const char*) { return std::optional<std::string>(); });
  ASSERT_TRUE(server) << built.Err;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  ASSERT_TRUE(server->TargetRules.load());
  EXPECT_FALSE(server->TargetRules.load()->Allowed(loopback, 80));
  const auto noEnv = [](const char*) { return std::optional<std::string>(); };

  std::vector<std::string> notApplied;

  // Opening the stream truncates the file, so the deny-target line is gone and not merely followed
  // by a new one.
  std::ofstream(config) << "allow-client = [\"192.0.2.0/24\"]\n";
  ASSERT_FALSE(ReloadAccess(*server, argc, argv.data(), noEnv, options, notApplied));
  // front() is evaluated only if the check fails, when the list has an entry, so it is not called
  // on an empty vector.
  EXPECT_TRUE(notApplied.empty()) << notApplied.front();
  EXPECT_FALSE(server->TargetRules.load()) << "the deny list outlived its removal";
  ASSERT_TRUE(server->ClientRules.load());
  EXPECT_FALSE(server->ClientRules.load()->Allowed(loopback));

  // Kept to compare the pointer itself afterwards: even a new list with equal contents would count
  // as a change.
  const auto before = server->ClientRules.load();
  // The first line is valid and would change the allow list, and only the second is unknown. A
  // reload that applied settings as it read them would be caught here.
  std::ofstream(config) << "allow-client = [\"10.0.0.0/8\"]\nno-such-option = 1\n";
  const Error err = ReloadAccess(*server, argc, argv.data(), noEnv, options, notApplied);
  EXPECT_TRUE(err);
  EXPECT_EQ(server->ClientRules.load(), before) << "a bad file changed the settings";
  // The error text comes without the program's name, unlike the Err of a failed build, which
  // begins with it.
  EXPECT_EQ(err.message().find("socks5-server:"), std::string::npos) << err.message();

  // What a reload cannot put in place is named, and only that.
  std::ofstream(config) << "allow-client = [\"192.0.2.0/24\"]\nlisten = [\"127.0.0.1:1081\"]\nidle-timeout = 5\n";
  ASSERT_FALSE(ReloadAccess(*server, argc, argv.data(), noEnv, options, notApplied));
  // The allow list was applied and so is not named. The listen address and the idle timeout differ
  // from those the server started with and have to wait for a restart, so the caller is told of
  // both.
  EXPECT_EQ(notApplied, (std::vector<std::string>{"listen", "idle-timeout"}));
  std::filesystem::remove(config);
}

// A configuration file in the test's temporary folder.
std::string ConfigFile(const std::string& text) {
  // Like UsersFile, this gives one path per run, so a later call replaces the earlier contents.
  const auto path = std::filesystem::temp_directory_path() /
                    ("socks5-options-test-config-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::ofstream(path) << text;
  return path.string();
}

// Whether binding to `ip` fails here, as it does for an address the host
// lacks (Wine binds to any).
bool HostLacks(const char* ip) {
  asio::io_context io;
  // An IPv4 socket, so `ip` has to be an IPv4 address.
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  std::error_code ec;
  // Port 0 asks for any free port, so a failure points to the address and not to a port already in
  // use. The error code overload reports it without throwing.
  s.bind(asio::ip::udp::endpoint(asio::ip::make_address(ip), 0), ec);
  return static_cast<bool>(ec);
}

struct SectionCase {
  const char* name;
  std::string config;
  // Whether --users is added to the arguments, so that a section can also be tried without any
  // users file.
  bool withUsers;
  // Pieces the one failure line holds; none: the server is built.
  std::vector<std::string> failure;
};

TEST(Options, UserSectionsTable) {
  const std::string usersFile = UsersFile("alice:pw-a\nbob.smith:pw-b\n");
  const std::vector<SectionCase> cases = {
      {"a section per user, a dotted name whole",
       "[user.alice]\nmax-sessions = 2\nudp = false\n[user.bob.smith]\nrate = \"1M\"\n", true, {}},
      {"a section for a user the file lacks names both",
       "[user.carol]\nudp = false\n", true, {"[user.carol]: no user", "\"carol\"", usersFile}},
      {"a section without a users file", "[user.alice]\nudp = false\n", false, {"[user.alice]", "needs --users"}},
      {"a key no section takes", "[user.alice]\nlisten = \":1080\"\n", true, {"[user.alice]", "listen: no such key"}},
      {"a bad value", "[user.alice]\nmax-sessions = many\n", true, {"[user.alice]", "max-sessions many"}},
      {"an outbound address this host lacks", "[user.alice]\noutbound = [\"192.0.2.11\"]\n", true,
       {"[user.alice]", "outbound 192.0.2.11"}},
      {"the global options before the sections still apply", "deny-target = [\"private\"]\n[user.alice]\nudp = false\n",
       true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A host that has this address would accept the row that expects a failure, so the row is
    // skipped there.
    if (c.config.find("192.0.2.11") != std::string::npos && !HostLacks("192.0.2.11")) continue;
    const std::string config = ConfigFile(c.config);
    std::vector<std::string> args = {"1080", "--config", config};
    if (c.withUsers) args.insert(args.end(), {"--users", usersFile});
    auto built = Build(args);
    std::filesystem::remove(config);
    if (c.failure.empty()) {
      ASSERT_FALSE(built.outcome.Status) << built.outcome.Err;
      const auto users = built.server->UserTable.load();
      ASSERT_TRUE(users);
      // Both users must have an account in every good row, even the last, where only alice has a
      // section.
      for (const char* name : {"alice", "bob.smith"}) EXPECT_TRUE(users->AccountOf(name)) << name;
      continue;
    }
    EXPECT_EQ(built.outcome.Status, kUsageError);
    // Exactly one line break means one failure line: the first problem must not bring further
    // messages with it.
    EXPECT_EQ(std::count(built.outcome.Err.begin(), built.outcome.Err.end(), '\n'), 1) << built.outcome.Err;
    for (const auto& piece : c.failure) EXPECT_NE(built.outcome.Err.find(piece), std::string::npos) << built.outcome.Err;
  }
  std::filesystem::remove(usersFile);
}

// A reload puts the sections in place with the users file, all or nothing,
// and keeps a user's running counts.
TEST(Options, ReloadReplacesUserSectionsWithTheUsers) {
  const std::string usersFile = UsersFile("alice:pw-a\n");
  const std::string config = ConfigFile("[user.alice]\nmax-sessions = 1\n");
  const std::vector<std::string> args = {"socks5-server", "1080", "--config", config, "--users", usersFile};
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  const int argc = static_cast<int>(argv.size());
  const auto noEnv = [](const char*) { return std::optional<std::string>(); };
  auto [options, parsed] = ParseCommandLine(argc, argv.data());
  ASSERT_FALSE(parsed.Status) << parsed.Err;
  auto [server, built] = BuildServer(options, noEnv);
  ASSERT_TRUE(server) << built.Err;
  // Holds on to the account from before the reload, so that its Load can be compared with that of
  // its successor.
  const auto first = server->UserTable.load()->AccountOf("alice");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Policy->MaxSessions, 1u);

  std::vector<std::string> notApplied;
  std::ofstream(config) << "[user.alice]\nmax-sessions = 5\nudp = false\n";
  // The users file is unchanged here, so the new limits can only come from the section in the
  // configuration file.
  ASSERT_FALSE(ReloadAccess(*server, argc, argv.data(), noEnv, options, notApplied));
  const auto second = server->UserTable.load()->AccountOf("alice");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Policy->MaxSessions, 5u);
  EXPECT_FALSE(second->Policy->UDP);
  // The policy is new but the Load is carried over, so a session opened under the limit of 1 still
  // counts towards the new limit of 5.
  EXPECT_EQ(second->Load, first->Load) << "the sessions open before the reload no longer count";

  // A section the new users file has no user for: nothing changes.
  std::ofstream(usersFile) << "bob:pw-b\n";
  // The users file now reads well by itself, but the configuration still has a section for alice,
  // who is no longer in it. The two are checked together, so this reload must fail.
  const Error err = ReloadAccess(*server, argc, argv.data(), noEnv, options, notApplied);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("[user.alice]"), std::string::npos) << err.message();
  // The very same account as before, so the table was not even rebuilt with equal contents. That
  // bob is absent shows the new users file was not applied on its own.
  EXPECT_EQ(server->UserTable.load()->AccountOf("alice"), second);
  EXPECT_FALSE(server->UserTable.load()->Has("bob"));
  std::filesystem::remove(config);
  std::filesystem::remove(usersFile);
}

}  // namespace
}  // namespace socks5::app
