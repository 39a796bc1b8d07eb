// The program's options: DeclareOptions declares each one (CLI11), and
// BuildServer maps the values onto the Server's settings. A new option is a
// field of Options, a line in DeclareOptions and a line in BuildServer.
#include "options.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include <CLI/CLI.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/log.hpp"
#include "platform.hpp"
#include "platform/platform.hpp"
#include "socks5/version.hpp"

namespace socks5::app {
namespace {

constexpr const char* kProgram = "socks5-server";
// Longer timeouts would overflow the clock's arithmetic; about three years.
constexpr std::int64_t kMaxTimeoutSeconds = 100'000'000;

Outcome Fail(std::string text) {
  // One line, whatever the text holds.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return Outcome{kUsageError, {}, fmt::format("{}: {}\n", kProgram, text)};
}

std::optional<asio::ip::address> UnmappedIP(std::string_view text) {
  auto ip = ParseIP(text);
  if (ip && ip->is_v6() && ip->to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip->to_v6());
  return ip;
}

// Whether this host has `ip`: binding a UDP socket to it tells.
std::error_code CheckLocalAddress(const asio::ip::address& ip) {
  asio::io_context io;
  asio::ip::udp::socket sock(io);
  std::error_code ec;
  sock.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) sock.bind(asio::ip::udp::endpoint(ip, 0), ec);
  return ec;
}

// The user sections' failures name the file and the section:
// "config file F, section [user.alice]: max-sessions x: not a whole number".
Outcome SectionFailure(const Options& o, std::string_view user, std::string_view why) {
  return Fail(fmt::format("config file {}, section [user.{}]: {}", o.ConfigFile, user, why));
}

// Gives every user of `users` an account: the policy of the user's section,
// or none beyond the server's. What `previous` (the table a reload
// replaces) had running for a user carries over.
Outcome SetAccounts(Users& users, const Options& o, const Users* previous) {
  std::map<std::string, std::shared_ptr<UserPolicy>, std::less<>> sections;
  for (const auto& entry : o.UserSections) {
    if (!users.Has(entry.User)) {
      if (o.UsersFile.empty()) return SectionFailure(o, entry.User, "a user's section needs --users");
      return SectionFailure(o, entry.User,
                            fmt::format("no user {} in users file {}", FormatQuotedText(entry.User), o.UsersFile));
    }
    auto& policy = sections[entry.User];
    if (!policy) policy = std::make_shared<UserPolicy>();
    if (Error err = SetUserPolicyKey(*policy, entry.Key, entry.Values)) return SectionFailure(o, entry.User, err.message());
    if (entry.Key != "outbound") continue;
    for (const auto& ip : {policy->OutboundIPv4 ? asio::ip::address(*policy->OutboundIPv4) : asio::ip::address(),
                           policy->OutboundIPv6 ? asio::ip::address(*policy->OutboundIPv6) : asio::ip::address()}) {
      if (ip.is_unspecified()) continue;
      if (std::error_code ec = CheckLocalAddress(ip))
        return SectionFailure(o, entry.User, fmt::format("outbound {}: {}", ip.to_string(), ec.message()));
    }
  }
  const auto plain = std::make_shared<const UserPolicy>();
  for (const auto& name : users.Names()) {
    const auto it = sections.find(name);
    std::shared_ptr<const UserPolicy> policy = it == sections.end() ? plain : it->second;
    const auto before = previous ? previous->AccountOf(name) : nullptr;
    users.SetAccount(name, MakeUserAccount(name, std::move(policy), before.get()));
  }
  return {};
}

// The users the options and the environment name; null when there are none.
// `previous`: the users a reload replaces, null at start-up.
std::tuple<std::shared_ptr<const Users>, Outcome> MakeUsers(const Options& o, const Environment& env,
                                                            const Users* previous = nullptr) {
  using R = std::tuple<std::shared_ptr<const Users>, Outcome>;
  auto users = std::make_shared<Users>();
  if (!o.UsersFile.empty()) {
    auto [loaded, err] = LoadUsers(o.UsersFile);
    if (err) return R{nullptr, Fail(err.message())};
    // An empty file must not turn into a server that asks for nothing.
    if (loaded.Empty()) return R{nullptr, Fail(fmt::format("users file {}: holds no user", o.UsersFile))};
    if (platform::ReadableByOthers(o.UsersFile)) {
      Log(fmt::format("warning: users file {} is readable by other users; make it readable by its owner only "
                      "(chmod 600)",
                      o.UsersFile));
    }
    *users = std::move(loaded);
  }
  const auto name = env("SOCKS5_USER");
  const auto password = env("SOCKS5_PASSWORD");
  if (name && !password) return R{nullptr, Fail("SOCKS5_USER is set but SOCKS5_PASSWORD is not")};
  if (password && !name) return R{nullptr, Fail("SOCKS5_PASSWORD is set but SOCKS5_USER is not")};
  if (name) {
    if (Error err = users->Add(*name, *password)) return R{nullptr, Fail(fmt::format("SOCKS5_USER: {}", err.message()))};
  }
  if (users->Empty()) {
    if (!o.UserSections.empty()) return R{nullptr, SectionFailure(o, o.UserSections.front().User, "a user's section needs --users")};
    return R{nullptr, Outcome{}};
  }
  if (Outcome out = SetAccounts(*users, o, previous); out.Status) return R{nullptr, std::move(out)};
  return R{std::move(users), Outcome{}};
}

Outcome SetUsers(Server& s, const Options& o, const Environment& env) {
  auto [users, out] = MakeUsers(o, env);
  if (out.Status) return out;
  if (users) s.UserTable.store(std::move(users));
  return {};
}

// The access policies the options describe; null for one with no rule.
struct Policies {
  std::shared_ptr<const ClientPolicy> clients;
  std::shared_ptr<const TargetPolicy> targets;
};

std::tuple<Policies, Outcome> MakePolicies(const Options& o) {
  using R = std::tuple<Policies, Outcome>;
  auto clients = std::make_shared<ClientPolicy>();
  for (const auto& rule : o.AllowClient) {
    if (Error err = clients->Allow(rule))
      return R{Policies{}, Fail(fmt::format("--allow-client {}: {}", rule, err.message()))};
  }
  auto targets = std::make_shared<TargetPolicy>();
  for (const auto& rule : o.AllowTarget) {
    if (Error err = targets->Allow(rule))
      return R{Policies{}, Fail(fmt::format("--allow-target {}: {}", rule, err.message()))};
  }
  for (const auto& rule : o.DenyTarget) {
    if (Error err = targets->Deny(rule)) return R{Policies{}, Fail(fmt::format("--deny-target {}: {}", rule, err.message()))};
  }
  Policies p;
  if (!clients->Empty()) p.clients = std::move(clients);
  if (!targets->Empty()) p.targets = std::move(targets);
  return R{std::move(p), Outcome{}};
}

// A count option's check. Counts are unsigned, and the conversion would take
// "-1" as a huge value; text that is no number is left to the conversion,
// which says so in its own words.
CLI::Validator CountAtMost(std::size_t max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        std::size_t value = 0;
        if (!CLI::detail::lexical_cast(text, value)) return {};
        if (text.find('-') == std::string::npos && value <= max) return {};
        return fmt::format("Value {} not in range 0 to {}", text, max);
      },
      "");
}

Outcome SetPolicies(Server& s, const Options& o) {
  auto [p, out] = MakePolicies(o);
  if (out.Status) return out;
  for (const auto& range : o.ProxyProtocol) {
    if (Error err = s.ProxyProtocolFrom.Add(range))
      return Fail(fmt::format("--proxy-protocol {}: {}", range, err.message()));
  }
  if (p.clients) s.ClientRules.store(std::move(p.clients));
  if (p.targets) s.TargetRules.store(std::move(p.targets));
  return {};
}

Outcome SetAddresses(Server& s, const Options& o) {
  for (const auto& text : o.Outbound) {
    const auto ip = UnmappedIP(text);
    if (!ip) return Fail(fmt::format("--outbound {}: not an IP address", text));
    if (ip->is_v4() ? s.OutboundIPv4.has_value() : s.OutboundIPv6.has_value())
      return Fail(fmt::format("--outbound {}: a second {} address (one per family)", text,
                              ip->is_v4() ? "IPv4" : "IPv6"));
    if (std::error_code ec = CheckLocalAddress(*ip))
      return Fail(fmt::format("--outbound {}: {}", text, ec.message()));
    if (ip->is_v4()) {
      s.OutboundIPv4 = ip->to_v4();
    } else {
      s.OutboundIPv6 = ip->to_v6();
    }
  }
  if (!o.UDPAdvertise.empty()) {
    const auto ip = UnmappedIP(o.UDPAdvertise);
    if (!ip || ip->is_unspecified())
      return Fail(fmt::format("--udp-advertise {}: not an IP address a client can reach", o.UDPAdvertise));
    s.UDPAdvertiseIP = *ip;
  }
  return {};
}

// Every option of the program, bound to its field of Options. A new option
// is declared here and mapped onto the server in BuildServer. Each
// occurrence of a repeatable option takes one value, so a PORT word after
// one is still a PORT word.
void DeclareOptions(CLI::App& app, Options& o) {
  app.add_option("PORT", o.Words, "The same as --listen :PORT")->type_name("PORT")->configurable(false);
  app.add_option("-l,--listen", o.Listen,
                 "Listen on TCP and UDP at ADDR: HOST:PORT, [IPv6]:PORT, or :PORT for every address; repeatable")
      ->allow_extra_args(false)->type_name("ADDR");
  app.add_option("--users", o.UsersFile, "Clients must authenticate as a user of FILE, one name:password a line")
      ->type_name("FILE");
  app.add_option("--outbound", o.Outbound,
                 "Local address of outgoing TCP connections and UDP sockets; at most one per family")
      ->allow_extra_args(false)->type_name("IP");
  app.add_option("--udp-advertise", o.UDPAdvertise, "The address UDP ASSOCIATE replies name (NAT, balancer)")
      ->type_name("IP");
  app.add_option("--allow-client", o.AllowClient, "Serve only clients in CIDR (or loopback, private, link-local)")
      ->allow_extra_args(false)->type_name("CIDR");
  app.add_option("--allow-target", o.AllowTarget,
                 "With any, only these targets may be reached; PORTS is N or N-M")
      ->allow_extra_args(false)->type_name("CIDR[:PORTS]");
  app.add_option("--deny-target", o.DenyTarget,
                 "Refuse these targets (checked on resolved addresses; deny wins)")
      ->allow_extra_args(false)->type_name("CIDR[:PORTS]");
  app.add_option("--proxy-protocol", o.ProxyProtocol,
                 "Connections from CIDR (load balancers) must start with a PROXY protocol header naming the "
                 "client; repeatable")
      ->allow_extra_args(false)->type_name("CIDR");
  app.add_flag("--reuse-port", o.ReusePort,
               "Let another process listen on the same port, for rolling restarts (Linux)");
  const auto seconds = CLI::Range(std::int64_t{0}, kMaxTimeoutSeconds);
  app.add_option("--handshake-timeout", o.HandshakeTimeout, "Seconds to complete the handshake; 0: none")
      ->type_name("S")->check(seconds)->capture_default_str();
  app.add_option("--connect-timeout", o.ConnectTimeout, "Seconds to reach a CONNECT target; 0: none")
      ->type_name("S")->check(seconds)->capture_default_str();
  app.add_option("--idle-timeout", o.IdleTimeout, "Seconds a CONNECT may go with no byte moved either way; 0: none")
      ->type_name("S")->check(seconds)->capture_default_str();
  app.add_option("--udp-timeout", o.UDPTimeout, "Seconds a UDP exchange lives without an answer; 0: none")
      ->type_name("S")->check(seconds)->capture_default_str();
  const auto count = CountAtMost(std::size_t{1} << 40);
  app.add_option("--max-connections", o.MaxConnections,
                 "Control connections served at once; 0: from the open-file limit")
      ->type_name("N")->check(count);
  app.add_option("--max-udp-exchanges", o.MaxUDPExchanges,
                 "UDP destinations one association may use at once; 0: no cap")
      ->type_name("N")->check(count);
  app.add_option("--max-udp-sockets", o.MaxUDPSockets,
                 "Outbound UDP sockets of all associations together; 0: from the open-file limit")
      ->type_name("N")->check(count);
  app.add_option("--udp-nat", o.UDPNat,
                 "UDP mapping and filtering: symmetric (a socket per destination, answers from it only), "
                 "port-restricted, restricted or full-cone (one socket per client address for every destination; "
                 "senders let through: those sent to, any port of an address sent to, anyone)")
      ->type_name("MODE")->check(CLI::IsMember({"symmetric", "port-restricted", "restricted", "full-cone"}))
      ->capture_default_str();
  app.add_option("--udp-port-range", o.UDPPortRange, "Outbound UDP sockets bind to a port in LO-HI")
      ->type_name("LO-HI");
  app.add_option("--threads", o.Threads, "I/O threads that serve connections and datagrams; 0: one per core")
      ->type_name("N")->check(CountAtMost(1024))->capture_default_str();
  const auto positiveSeconds = CLI::Range(std::int64_t{1}, kMaxTimeoutSeconds);
  app.add_option("--auth-fail-limit", o.AuthFailLimit,
                 "Failed logins from one address within --auth-fail-window that block it; 0: never")
      ->type_name("N")->check(CLI::Range(std::size_t{0}, std::size_t{1'000'000}))->capture_default_str();
  app.add_option("--auth-fail-window", o.AuthFailWindow, "Seconds in which --auth-fail-limit failures block")
      ->type_name("S")->check(positiveSeconds)->capture_default_str();
  app.add_option("--auth-block", o.AuthBlock,
                 "Seconds a blocked address's logins are refused unchecked; doubled for each further block")
      ->type_name("S")->check(positiveSeconds)->capture_default_str();
  app.add_option("--auth-block-max", o.AuthBlockMax, "The longest block, in seconds")
      ->type_name("S")->check(positiveSeconds)->capture_default_str();
  app.add_flag("--hash-password", o.HashPassword,
               "Read a password from standard input, print its {CRYPT} hash for the users file, then end")
      ->configurable(false);
  app.add_option("--log-level", o.LogLevel, "error, info (adds access policy refusals) or debug (adds traces)")
      ->type_name("LEVEL")->check(CLI::IsMember({"error", "info", "debug"}))->capture_default_str();
  app.add_flag("--access-log", o.AccessLog, "One line per finished session and ended UDP association");
  app.add_option("--drain-timeout", o.DrainTimeout,
                 "Seconds open sessions may go on after SIGTERM or SIGINT before they are cut")
      ->type_name("S")->check(seconds)->capture_default_str();
  app.add_option("--resolver", o.Resolver,
                 "Look names up by DNS (dns; then the system for names DNS does not know) or only with the "
                 "system resolver (system); default dns, system on Windows")
      ->type_name("HOW")->check(CLI::IsMember({"dns", "system"}));
  app.add_option("--dns-servers", o.DNSServers,
                 "With --resolver dns: ask these servers (IP, IP:PORT or [IPv6]:PORT, comma-separated) instead of "
                 "resolv.conf's")
      ->type_name("LIST");
  app.add_option("--metrics", o.Metrics,
                 "Serve GET /metrics (Prometheus) at ADDR: PORT (on 127.0.0.1), HOST:PORT, [IPv6]:PORT or :PORT")
      ->type_name("ADDR");
  app.add_option("--log-time", o.LogTime, "Start log lines with the date and time: yes, no, or auto (no under the journal)")
      ->type_name("WHEN")->check(CLI::IsMember({"yes", "no", "auto"}))->capture_default_str();
  // Declared everywhere, so that elsewhere they are refused with a word of
  // why; listed by --help where they work.
  // The Windows service options are listed by --help only where there are services.
  const std::string serviceGroup = ServiceOptionsListed() ? "Options" : "";
  app.add_flag("--install-service", o.InstallService,
               "Windows: register the service socks5-server to run with the other options given, then end")
      ->configurable(false)->group(serviceGroup);
  app.add_flag("--remove-service", o.RemoveService, "Windows: remove the service socks5-server, then end")
      ->configurable(false)->group(serviceGroup);
  app.add_flag("--service", o.Service, "Windows: run under the service control manager (set by --install-service)")
      ->configurable(false)->group(serviceGroup);
  app.add_option("--log-file", o.LogFile, "Append log lines to FILE instead of standard error (a service has none)")
      ->type_name("FILE");
}

// Reads the configuration file as CLI11 does, but takes the keys of the
// [user.NAME] sections aside for the per-user policies: they are no options.
// A name with dots in it comes back whole.
class UserSectionsConfig : public CLI::ConfigTOML {
 public:
  explicit UserSectionsConfig(std::vector<UserSectionKey>& out) : out_(out) {}
  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    std::vector<CLI::ConfigItem> options;
    for (auto& item : CLI::ConfigTOML::from_config(input)) {
      const bool inUserSection = !item.parents.empty() && item.parents.front() == "user";
      // CLI11 marks where a section begins and ends with "++" and "--".
      if (inUserSection && (item.name == "++" || item.name == "--")) continue;
      if (!inUserSection || item.parents.size() < 2) {
        options.push_back(std::move(item));
        continue;
      }
      std::string user = item.parents[1];
      for (std::size_t i = 2; i < item.parents.size(); ++i) user += "." + item.parents[i];
      out_.push_back(UserSectionKey{std::move(user), std::move(item.name), std::move(item.inputs)});
    }
    return options;
  }

 private:
  std::vector<UserSectionKey>& out_;
};

// --help's usage line names the one PORT the program reads, as the manual
// does, and the positional's entry shows no repetition either.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string name) const override {
    return "Usage: " + name + " [OPTIONS] [PORT]\n";
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    return opt->nonpositional() ? CLI::Formatter::make_option_opts(opt) : std::string();
  }
};

std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// The first line of the configuration file that sets `key`, and the key as
// written there; 0 when none does.
std::tuple<std::size_t, std::string> ConfigLineOf(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';' || text[0] == '[') continue;
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string written = Trim(std::string_view(text).substr(0, eq));
    if (written.size() >= 2 && (written.front() == '"' || written.front() == '\'') && written.back() == written.front())
      written = written.substr(1, written.size() - 2);
    if (written == key) return {number, written};
  }
  return {0, {}};
}

// A failure that came from the configuration file, told with the file, the
// line and the key that caused it: "config file /etc/x.conf, line 3: key
// idle_timeout: no such option (did you mean idle-timeout?)". Empty when the
// failure cannot be traced to a line of the file.
std::string ConfigFailure(const CLI::App& app, const std::string& path, const CLI::ParseError& e, int argc,
                          const char* const* argv) {
  const std::string what = e.what();
  std::string key, reason;
  constexpr std::string_view kExtra = "INI was not able to parse ";
  constexpr std::string_view kNotConfigurable = ": This option is not allowed in a configuration file";
  if (what.rfind(kExtra, 0) == 0) {
    key = what.substr(kExtra.size());
    reason = "no such option";
    std::string dashed = key;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    if (dashed != key && app.get_option_no_throw("--" + dashed)) reason += fmt::format(" (did you mean {}?)", dashed);
  } else if (const auto at = what.find(kNotConfigurable); at != std::string::npos) {
    key = what.substr(0, at);
    reason = "only the command line may give this option";
  } else {
    // A value the option refused: the message names the option (--name).
    // It is the file's when the command line does not give it.
    for (const CLI::Option* opt : app.get_options()) {
      if (!opt->nonpositional() || opt->get_lnames().empty()) continue;
      const std::string name = opt->get_lnames().front();
      if (what.find("--" + name) == std::string::npos) continue;
      bool onCommandLine = false;
      for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        onCommandLine |= arg == "--" + name || arg.rfind("--" + name + "=", 0) == 0;
      }
      if (onCommandLine) return {};
      key = name;
      reason = what;
      break;
    }
  }
  if (key.empty()) return {};
  auto [number, written] = ConfigLineOf(path, key);
  if (!number) return {};
  return fmt::format("config file {}, line {}: key {}: {}", path, number, written, reason);
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

std::tuple<Options, Outcome> ParseCommandLine(int argc, const char* const* argv) {
  Options o;
  CLI::App app("A SOCKS5 proxy server (RFC 1928, RFC 1929): TCP CONNECT and UDP ASSOCIATE.", kProgram);
  app.footer(
      "Environment: SOCKS5_USER and SOCKS5_PASSWORD add one user (with --users, both files' users).\n"
      "Passwords are read from the users file or the environment only.");
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgram, Version()));
  CLI::Option* config =
      app.set_config("--config", "", "Read options from FILE, one `key = value` a line; the command line wins")
          ->type_name("FILE");
  app.formatter(std::make_shared<HelpFormatter>());
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.config_formatter(std::make_shared<UserSectionsConfig>(o.UserSections));

  DeclareOptions(app, o);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return {o, Outcome{0, app.help(), {}}};
  } catch (const CLI::CallForAllHelp&) {
    return {o, Outcome{0, app.help("", CLI::AppFormatMode::All), {}}};
  } catch (const CLI::CallForVersion& e) {
    return {o, Outcome{0, std::string(e.what()) + "\n", {}}};
  } catch (const CLI::FileError& e) {
    return {o, Fail(fmt::format("--config: {}", e.what()))};
  } catch (const CLI::ParseError& e) {
    const std::string path = config->count() ? config->as<std::string>() : std::string();
    if (!path.empty()) {
      if (std::string located = ConfigFailure(app, path, e, argc, argv); !located.empty()) return {o, Fail(located)};
    }
    if (dynamic_cast<const CLI::ConfigError*>(&e)) return {o, Fail(fmt::format("config file {}: {}", path, e.what()))};
    return {o, Fail(e.what())};
  }
  if (config->count()) o.ConfigFile = config->as<std::string>();
  return {o, Outcome{}};
}

namespace {

// The resolver is the process's: set once here, before serving starts.
Outcome SetResolver(const Options& o) {
  if (o.Resolver == "system") {
    if (!o.DNSServers.empty()) return Fail("--dns-servers: only with --resolver dns");
    UseResolver(Resolver::System);
    return {};
  }
  if (o.Resolver.empty() && !DNSResolverAvailable()) {
    if (!o.DNSServers.empty()) return Fail("--dns-servers: this build has no DNS resolver");
    return {};
  }
  // Started here rather than at the first lookup, so that its thread and
  // descriptors are there from the start.
  if (Error err = UseResolver(Resolver::DNS, o.DNSServers)) return Fail(fmt::format("--resolver dns: {}", err.message()));
  return {};
}

}  // namespace

std::optional<UDPPortRange> ParseUDPPortRange(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto low = ParsePort(text.substr(0, dash));
  const auto high = ParsePort(text.substr(dash + 1));
  if (!low || !high || *low == 0 || *low > *high) return std::nullopt;
  return UDPPortRange{*low, *high};
}

std::tuple<std::unique_ptr<Server>, Outcome> BuildServer(const Options& o, const Environment& env) {
  using R = std::tuple<std::unique_ptr<Server>, Outcome>;
  if (o.Words.empty() && o.Listen.empty())
    return R{nullptr, Outcome{kUsageError, "start socks5 server error must provide listen port !\n", {}}};
  if (o.Words.size() > 2) return R{nullptr, Outcome{kUsageError, "start socks5 server error !\n", {}}};
  // A PORT word goes to the server untested, as it always has; --listen
  // values are checked here, so that a bad one is a usage error.
  for (const auto& text : o.Listen) {
    auto [addr, err] = DefaultResolve("tcp", text);
    if (err) return R{nullptr, Fail(fmt::format("--listen {}: {}", text, err.message()))};
  }
  std::vector<std::string> addrs = o.Listen;
  if (!o.Words.empty()) addrs.insert(addrs.begin(), ":" + o.Words.front());

  auto [server, err] = NewClassicServer(addrs.front(), "0.0.0.0", "", "", 0, o.UDPTimeout);
  if (err) {
    Log(err);
    return R{nullptr, Outcome{kServeError, {}, {}}};
  }
  Server& s = *server;
  // The whole session's silence, not each direction's: a download whose
  // client sends nothing more is not idle.
  s.IdleTimeout = std::chrono::seconds(o.IdleTimeout);
  s.ExtraAddrs.assign(addrs.begin() + 1, addrs.end());
  if (Outcome out = SetAddresses(s, o); out.Status) return R{nullptr, std::move(out)};
  if (Outcome out = SetPolicies(s, o); out.Status) return R{nullptr, std::move(out)};
  if (Outcome out = SetUsers(s, o, env); out.Status) return R{nullptr, std::move(out)};
  if (Outcome out = SetResolver(o); out.Status) return R{nullptr, std::move(out)};
  if (o.AuthBlockMax < o.AuthBlock)
    return R{nullptr, Fail(fmt::format("--auth-block-max {}: shorter than --auth-block {}", o.AuthBlockMax, o.AuthBlock))};
  s.LoginBrake.FailLimit = o.AuthFailLimit;
  s.LoginBrake.Window = std::chrono::seconds(o.AuthFailWindow);
  s.LoginBrake.Block = std::chrono::seconds(o.AuthBlock);
  s.LoginBrake.MaxBlock = std::chrono::seconds(o.AuthBlockMax);
  s.HandshakeTimeout = std::chrono::seconds(o.HandshakeTimeout);
  s.ConnectTimeout = std::chrono::seconds(o.ConnectTimeout);
  if (o.MaxConnections) s.MaxConnections = *o.MaxConnections;
  if (o.MaxUDPExchanges) s.MaxUDPExchanges = *o.MaxUDPExchanges;
  if (o.MaxUDPSockets) s.MaxUDPSockets = *o.MaxUDPSockets;
  s.UDPNat = o.UDPNat == "full-cone"         ? UDPNatMode::FullCone
             : o.UDPNat == "restricted"      ? UDPNatMode::Restricted
             : o.UDPNat == "port-restricted" ? UDPNatMode::PortRestricted
                                             : UDPNatMode::Symmetric;
  if (!o.UDPPortRange.empty()) {
    auto range = ParseUDPPortRange(o.UDPPortRange);
    if (!range) return R{nullptr, Fail(fmt::format("--udp-port-range {}: not LO-HI with 1 <= LO <= HI <= 65535",
                                                   o.UDPPortRange))};
    s.OutboundUDPPorts = *range;
  }
  s.Threads = o.Threads;
  s.Verbosity = o.LogLevel == "debug" ? LogLevel::Debug : o.LogLevel == "info" ? LogLevel::Info : LogLevel::Error;
  s.AccessLog = o.AccessLog;
  if (o.ReusePort && !platform::ProcessesCanSharePort())
    return R{nullptr, Fail("--reuse-port: processes cannot share a port on this system")};
  s.ReusePort = o.ReusePort;
  return R{std::move(server), Outcome{}};
}

namespace {

// The options a reload puts in place: the users (file and environment) and
// the access lists. Every other one takes a restart.
std::vector<std::string> ChangedButNotReloaded(const Options& was, const Options& now) {
  std::vector<std::string> out;
  auto check = [&](bool same, const char* name) {
    if (!same) out.emplace_back(name);
  };
  check(was.Words == now.Words, "PORT");
  check(was.Listen == now.Listen, "listen");
  check(was.Outbound == now.Outbound, "outbound");
  check(was.UDPAdvertise == now.UDPAdvertise, "udp-advertise");
  check(was.ProxyProtocol == now.ProxyProtocol, "proxy-protocol");
  check(was.ReusePort == now.ReusePort, "reuse-port");
  check(was.HandshakeTimeout == now.HandshakeTimeout, "handshake-timeout");
  check(was.ConnectTimeout == now.ConnectTimeout, "connect-timeout");
  check(was.IdleTimeout == now.IdleTimeout, "idle-timeout");
  check(was.UDPTimeout == now.UDPTimeout, "udp-timeout");
  check(was.MaxConnections == now.MaxConnections, "max-connections");
  check(was.MaxUDPExchanges == now.MaxUDPExchanges, "max-udp-exchanges");
  check(was.UDPNat == now.UDPNat, "udp-nat");
  check(was.UDPPortRange == now.UDPPortRange, "udp-port-range");
  check(was.LogLevel == now.LogLevel, "log-level");
  check(was.AccessLog == now.AccessLog, "access-log");
  check(was.DrainTimeout == now.DrainTimeout, "drain-timeout");
  check(was.Metrics == now.Metrics, "metrics");
  check(was.LogTime == now.LogTime, "log-time");
  check(was.LogFile == now.LogFile, "log-file");
  return out;
}

}  // namespace

Error ReloadAccess(Server& s, int argc, const char* const* argv, const Environment& env, const Options& inUse,
                   std::vector<std::string>& notApplied) {
  // A failure's text without the program's name and the line's end.
  auto why = [](const Outcome& out) {
    std::string text = out.Err.empty() ? out.Out : out.Err;
    const std::string prefix = std::string(kProgram) + ": ";
    if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Error::Text(std::move(text));
  };
  auto [o, parsed] = ParseCommandLine(argc, argv);
  if (parsed.Status) return why(parsed);
  const auto inPlace = s.UserTable.load();
  auto [users, usersOut] = MakeUsers(o, env, inPlace.get());
  if (usersOut.Status) return why(usersOut);
  auto [policies, policiesOut] = MakePolicies(o);
  if (policiesOut.Status) return why(policiesOut);
  // Everything read well: only now is anything replaced.
  s.UserTable.store(std::move(users));
  s.ClientRules.store(std::move(policies.clients));
  s.TargetRules.store(std::move(policies.targets));
  notApplied = ChangedButNotReloaded(inUse, o);
  return {};
}

std::vector<std::string> ServiceArguments(int argc, const char* const* argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--install-service") out.emplace_back(argv[i]);
  }
  out.emplace_back("--service");
  return out;
}

}  // namespace socks5::app
