// The program's options: DeclareOptions declares each one (CLI11), and
// BuildServer maps the values onto the Server's settings. A new option is a
// field of Options, a line in DeclareOptions and a line in BuildServer.
#include "options.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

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

// Whether this host has `ip`: binding a UDP socket to it tells.
std::error_code CheckLocalAddress(const asio::ip::address& ip) {
  asio::io_context io;
  asio::ip::udp::socket sock(io);
  std::error_code ec;
  sock.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) sock.bind(asio::ip::udp::endpoint(ip, 0), ec);
  return ec;
}

// The user sections' failures name the file, the line and the section: the
// section's header ("c.conf:5: [user.zoe]: no user ...") or the key's line
// ("c.conf:7: [user.alice] max-sessions x: not a whole number").
Outcome SectionFailure(const Options& o, const UserSectionKey& entry, std::string_view why) {
  return Fail(fmt::format("{}:{}: [user.{}]: {}", o.ConfigFile, entry.SectionLine, entry.User, why));
}
Outcome SectionKeyFailure(const Options& o, const UserSectionKey& entry, std::string_view why) {
  return Fail(fmt::format("{}:{}: [user.{}] {}", o.ConfigFile, entry.Line, entry.User, why));
}

// Gives every user of `users` an account: the policy of the user's section,
// or none beyond the server's. What `previous` (the table a reload
// replaces) had running for a user carries over.
Outcome SetAccounts(Users& users, const Options& o, const Users* previous) {
  std::map<std::string, std::shared_ptr<UserPolicy>, std::less<>> sections;
  for (const auto& entry : o.UserSections) {
    if (!users.Has(entry.User)) {
      if (o.UsersFile.empty()) return SectionFailure(o, entry, "a user's section needs --users");
      return SectionFailure(o, entry,
                            fmt::format("no user {} in users file {}", FormatQuotedText(entry.User), o.UsersFile));
    }
    auto& policy = sections[entry.User];
    if (!policy) policy = std::make_shared<UserPolicy>();
    if (Error err = SetUserPolicyKey(*policy, entry.Key, entry.Values)) return SectionKeyFailure(o, entry, err.message());
    if (entry.Key != "outbound") continue;
    for (const auto& ip : {policy->OutboundIPv4 ? asio::ip::address(*policy->OutboundIPv4) : asio::ip::address(),
                           policy->OutboundIPv6 ? asio::ip::address(*policy->OutboundIPv6) : asio::ip::address()}) {
      if (ip.is_unspecified()) continue;
      if (std::error_code ec = CheckLocalAddress(ip))
        return SectionKeyFailure(o, entry, fmt::format("outbound {}: {}", ip.to_string(), ec.message()));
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
    if (auto why = UserNameTextProblem(*name); !why.empty()) return R{nullptr, Fail(fmt::format("SOCKS5_USER: {}", why))};
    if (Error err = users->Add(*name, *password)) return R{nullptr, Fail(fmt::format("SOCKS5_USER: {}", err.message()))};
  }
  if (users->Empty()) {
    if (!o.UserSections.empty()) return R{nullptr, SectionFailure(o, o.UserSections.front(), "a user's section needs --users")};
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
      return R{Policies{}, Fail(fmt::format("{}: {}", OptionOrigin(o, "allow-client", rule), err.message()))};
  }
  auto targets = std::make_shared<TargetPolicy>();
  for (const auto& rule : o.AllowTarget) {
    if (Error err = targets->Allow(rule))
      return R{Policies{}, Fail(fmt::format("{}: {}", OptionOrigin(o, "allow-target", rule), err.message()))};
  }
  for (const auto& rule : o.DenyTarget) {
    if (Error err = targets->Deny(rule)) return R{Policies{}, Fail(fmt::format("{}: {}", OptionOrigin(o, "deny-target", rule), err.message()))};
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
      return Fail(fmt::format("{}: {}", OptionOrigin(o, "proxy-protocol", range), err.message()));
  }
  if (p.clients) s.ClientRules.store(std::move(p.clients));
  if (p.targets) s.TargetRules.store(std::move(p.targets));
  return {};
}

Outcome SetAddresses(Server& s, const Options& o) {
  for (const auto& text : o.Outbound) {
    auto ip = ParseIP(text);
    if (ip) ip = Unmapped(*ip);
    if (!ip) return Fail(fmt::format("{}: not an IP address", OptionOrigin(o, "outbound", text)));
    if (ip->is_v4() ? s.OutboundIPv4.has_value() : s.OutboundIPv6.has_value())
      return Fail(fmt::format("{}: a second {} address (one per family)", OptionOrigin(o, "outbound", text),
                              ip->is_v4() ? "IPv4" : "IPv6"));
    if (std::error_code ec = CheckLocalAddress(*ip))
      return Fail(fmt::format("{}: {}", OptionOrigin(o, "outbound", text), ec.message()));
    if (ip->is_v4()) {
      s.OutboundIPv4 = ip->to_v4();
    } else {
      s.OutboundIPv6 = ip->to_v6();
    }
  }
  if (!o.UDPAdvertise.empty()) {
    auto ip = ParseIP(o.UDPAdvertise);
    if (ip) ip = Unmapped(*ip);
    if (!ip || ip->is_unspecified())
      return Fail(fmt::format("{}: not an IP address a client can reach", OptionOrigin(o, "udp-advertise", o.UDPAdvertise)));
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
  app.add_option("--client-network-prefix", o.ClientNetworkPrefix,
                 "Prefix lengths (IPv4,IPv6) that group clients into the networks that share lookups, "
                 "password checks and outbound UDP ports fairly")
      ->type_name("V4,V6")->capture_default_str();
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

// A line of the configuration file that cannot be read: "7: key: why"; the
// file's name goes before it where the failure is told.
class LocatedConfigError : public CLI::ConfigError {
 public:
  explicit LocatedConfigError(std::string text)
      : CLI::ConfigError("LocatedConfigError", std::move(text), CLI::ExitCodes::ConfigError) {}
};

std::string FileLine(std::string_view file, std::size_t line) { return fmt::format("{}:{}", file, line); }

// Whether `text` holds `c` outside quotes.
bool HasUnquoted(std::string_view text, char c) {
  char quote = 0;
  for (char ch : text) {
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'' || ch == '`') {
      quote = ch;
    } else if (ch == c) {
      return true;
    }
  }
  return false;
}

// Reads the configuration file as CLI11's TOML reader does (`key = value`,
// a list in [...] that may span lines, quotes taken off), but keeps the line
// of every key and value, so that a failure can name it, and refuses what it
// cannot read with the line. The keys of the [user.NAME] sections are taken
// aside for the per-user policies: they are no options. A name with dots in
// it comes back whole. The value of a key that takes one value is whole
// too, commas and all (`dns-servers = 192.0.2.1,192.0.2.2`).
class LocatedConfig : public CLI::ConfigBase {
 public:
  LocatedConfig(std::vector<UserSectionKey>& sections, std::vector<ConfigEntry>& entries)
      : sections_(sections), entries_(entries) {}

  // The keys that take a single value, read from the declared options.
  void TakeSingleValuedKeys(const CLI::App& app) {
    for (const CLI::Option* opt : app.get_options()) {
      if (opt->get_items_expected_max() == 1 && !opt->get_lnames().empty()) singleValued_.insert(opt->get_lnames().front());
    }
  }

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    using CLI::detail::trim;
    using CLI::detail::trim_copy;
    sections_.clear();
    entries_.clear();
    std::vector<CLI::ConfigItem> options;
    std::string user;  // the section's user; empty outside one
    std::size_t sectionLine = 0;
    std::string line;
    std::size_t number = 0;
    auto fail = [&](std::size_t at, std::string_view what, std::string_view why) {
      throw LocatedConfigError(fmt::format("{}: {}: {}", at, what, why));
    };
    while (std::getline(input, line)) {
      ++number;
      trim(line);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      if (line.front() == '[') {
        if (line.back() != ']') fail(number, line, "a section header must end with ]");
        std::string section = trim_copy(line.substr(1, line.size() - 2));
        if (section.rfind("user.", 0) == 0 && section.size() > 5) {
          user = section.substr(5);
          sectionLine = number;
        } else if (CLI::detail::to_lower(section) == "default") {
          user.clear();
        } else {
          fail(number, line, "no such section (a user's is [user.NAME])");
        }
        continue;
      }
      const auto eq = line.find('=');
      std::string name = trim_copy(line.substr(0, eq));
      if (const auto hash = name.find('#'); eq == std::string::npos && hash != std::string::npos) {
        name.erase(hash);
        trim(name);
      }
      CLI::detail::remove_quotes(name);
      if (name.empty()) fail(number, line, "not a `key = value` line");
      std::vector<std::string> values;
      std::vector<std::size_t> lines;
      if (eq == std::string::npos) {
        // A flag's name alone sets it; words are no name.
        if (name.find_first_of(" \t") != std::string::npos) fail(number, line, "not a `key = value` line");
        values = {"true"};
        lines = {number};
      } else {
        const std::size_t keyLine = number;
        std::string item = trim_copy(line.substr(eq + 1));
        if (const auto hash = item.find('#'); hash != std::string::npos) {
          item.erase(hash);
          trim(item);
        }
        if (!item.empty() && item.front() == '[') {
          // A list: its values, line by line, up to the closing bracket. A
          // key, a section or the end of the file before it means the
          // bracket is missing.
          std::string rest = item.substr(1);
          std::size_t at = keyLine;
          for (;;) {
            std::string body = rest;
            const bool closed = !body.empty() && body.back() == ']';
            if (closed) body.pop_back();
            for (auto& v : CLI::detail::split_up(body, ',')) {
              trim(v);
              if (v.empty()) continue;
              CLI::detail::remove_quotes(v);
              values.push_back(std::move(v));
              lines.push_back(at);
            }
            if (closed) break;
            std::string next;
            if (!std::getline(input, next)) fail(keyLine, name, "the list has no closing ]");
            ++number;
            trim(next);
            if (const auto hash = next.find('#'); hash != std::string::npos) {
              next.erase(hash);
              trim(next);
            }
            if (HasUnquoted(next, '=') || (!next.empty() && next.front() == '['))
              fail(keyLine, name, fmt::format("the list has no closing ] before line {}", number));
            rest = std::move(next);
            at = number;
          }
        } else {
          const bool split = HasUnquoted(item, ',') && !singleValued_.contains(name);
          for (auto& v : split ? CLI::detail::split_up(item, ',') : std::vector<std::string>{item}) {
            trim(v);
            CLI::detail::remove_quotes(v);
            values.push_back(std::move(v));
            lines.push_back(keyLine);
          }
        }
      }
      if (!user.empty()) {
        sections_.push_back(UserSectionKey{user, name, values, lines.empty() ? number : lines.front(), sectionLine});
        continue;
      }
      const std::size_t keyLine = lines.empty() ? number : lines.front();
      // A key written again right after itself adds to its values, as in
      // CLI11's reader.
      if (!options.empty() && options.back().name == name) {
        options.back().inputs.insert(options.back().inputs.end(), values.begin(), values.end());
        entries_.back().Values.insert(entries_.back().Values.end(), values.begin(), values.end());
        entries_.back().ValueLines.insert(entries_.back().ValueLines.end(), lines.begin(), lines.end());
        continue;
      }
      CLI::ConfigItem item;
      item.name = name;
      item.inputs = values;
      options.push_back(std::move(item));
      entries_.push_back(ConfigEntry{name, keyLine, std::move(values), std::move(lines)});
    }
    return options;
  }

 private:
  std::vector<UserSectionKey>& sections_;
  std::vector<ConfigEntry>& entries_;
  std::set<std::string> singleValued_;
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

// Whether the command line gives `opt` (so that the file's value is not
// read).
bool OnCommandLine(const CLI::Option* opt, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    for (const auto& name : opt->get_lnames()) {
      if (arg == "--" + name || arg.rfind("--" + name + "=", 0) == 0) return true;
    }
    for (const auto& name : opt->get_snames()) {
      if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-' && arg.substr(1, name.size()) == name) return true;
    }
  }
  return false;
}

const ConfigEntry* EntryOf(const std::vector<ConfigEntry>& entries, std::string_view key) {
  for (const auto& e : entries) {
    if (e.Key == key) return &e;
  }
  return nullptr;
}

std::string JoinValues(const ConfigEntry& e) {
  if (e.Values.size() == 1) return e.Values.front();
  std::string out;
  for (const auto& v : e.Values) out += (out.empty() ? "" : ", ") + v;
  return "[" + out + "]";
}

// A failure CLI11 raised for the configuration file, told with the file,
// the line and the key that caused it: "/etc/x.conf:3: idle_timeout: no
// such option (did you mean idle-timeout?)". Empty when the failure is not
// the file's.
std::string ConfigFailure(const CLI::App& app, const std::string& path, const std::vector<ConfigEntry>& entries,
                          const CLI::ParseError& e, int argc, const char* const* argv) {
  const std::string what = e.what();
  constexpr std::string_view kExtra = "INI was not able to parse ";
  constexpr std::string_view kNotConfigurable = ": This option is not allowed in a configuration file";
  if (what.rfind(kExtra, 0) == 0) {
    const std::string key = what.substr(kExtra.size());
    std::string reason = "no such option";
    std::string dashed = key;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    if (dashed != key && app.get_option_no_throw("--" + dashed)) reason += fmt::format(" (did you mean {}?)", dashed);
    const ConfigEntry* entry = EntryOf(entries, key);
    if (!entry) return {};
    return fmt::format("{}: {}: {}", FileLine(path, entry->Line), key, reason);
  }
  if (const auto at = what.find(kNotConfigurable); at != std::string::npos) {
    std::string key = what.substr(0, at);
    while (!key.empty() && key.front() == '-') key.erase(0, 1);
    const ConfigEntry* entry = EntryOf(entries, key);
    if (!entry) return {};
    return fmt::format("{}: {}: only the command line may give this option", FileLine(path, entry->Line), key);
  }
  // A value the option refused: the message names the option (--name).
  // It is the file's when the command line does not give it.
  for (const CLI::Option* opt : app.get_options()) {
    if (!opt->nonpositional() || opt->get_lnames().empty()) continue;
    const std::string name = opt->get_lnames().front();
    const std::string flag = "--" + name;
    const auto found = what.find(flag);
    if (found == std::string::npos) continue;
    // "--listen" is not "--listen-x".
    const std::size_t after = found + flag.size();
    if (after < what.size() && (std::isalnum(static_cast<unsigned char>(what[after])) || what[after] == '-')) continue;
    if (OnCommandLine(opt, argc, argv)) return {};
    const ConfigEntry* entry = EntryOf(entries, name);
    if (!entry) return {};
    std::string reason = what;
    if (reason.rfind(flag + ": ", 0) == 0) reason.erase(0, flag.size() + 2);
    return fmt::format("{}: {} = {}: {}", FileLine(path, entry->Line), name, JoinValues(*entry), reason);
  }
  return {};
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
  auto reader = std::make_shared<LocatedConfig>(o.UserSections, o.FromFile);
  app.config_formatter(reader);

  DeclareOptions(app, o);
  reader->TakeSingleValuedKeys(app);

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
  } catch (const LocatedConfigError& e) {
    return {o, Fail(fmt::format("{}:{}", config->as<std::string>(), e.what()))};
  } catch (const CLI::ParseError& e) {
    const std::string path = config->count() ? config->as<std::string>() : std::string();
    if (!path.empty()) {
      if (std::string located = ConfigFailure(app, path, o.FromFile, e, argc, argv); !located.empty())
        return {o, Fail(located)};
    }
    if (dynamic_cast<const CLI::ConfigError*>(&e)) return {o, Fail(fmt::format("{}: {}", path, e.what()))};
    return {o, Fail(e.what())};
  }
  if (config->count()) o.ConfigFile = config->as<std::string>();
  // What the command line gives, the file does not: failures name the option.
  std::erase_if(o.FromFile, [&](const ConfigEntry& e) {
    const CLI::Option* opt = app.get_option_no_throw("--" + e.Key);
    return !opt || OnCommandLine(opt, argc, argv);
  });
  return {o, Outcome{}};
}

namespace {

// The resolver is the process's: set once here, before serving starts.
Outcome SetResolver(const Options& o) {
  if (o.Resolver == "system") {
    if (!o.DNSServers.empty()) return Fail(fmt::format("{}: only with --resolver dns", OptionOrigin(o, "dns-servers", o.DNSServers)));
    UseResolver(Resolver::System);
    return {};
  }
  if (o.Resolver.empty() && !DNSResolverAvailable()) {
    if (!o.DNSServers.empty()) return Fail(fmt::format("{}: this build has no DNS resolver", OptionOrigin(o, "dns-servers", o.DNSServers)));
    return {};
  }
  // Started here rather than at the first lookup, so that its thread and
  // descriptors are there from the start.
  if (Error err = UseResolver(Resolver::DNS, o.DNSServers)) return Fail(fmt::format("{}: {}", OptionOrigin(o, o.DNSServers.empty() ? "resolver" : "dns-servers", o.DNSServers.empty() ? "dns" : o.DNSServers), err.message()));
  return {};
}

}  // namespace

std::string OptionOrigin(const Options& o, std::string_view option, std::string_view value) {
  if (const ConfigEntry* entry = EntryOf(o.FromFile, option)) {
    std::size_t line = entry->Line;
    for (std::size_t i = 0; i < entry->Values.size() && i < entry->ValueLines.size(); ++i) {
      if (entry->Values[i] == value) {
        line = entry->ValueLines[i];
        break;
      }
    }
    return fmt::format("{}: {} = {}", FileLine(o.ConfigFile, line), entry->Key, value);
  }
  return fmt::format("--{} {}", option, value);
}

std::optional<UDPPortRange> ParseUDPPortRange(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto low = ParsePort(text.substr(0, dash));
  const auto high = ParsePort(text.substr(dash + 1));
  if (!low || !high || *low == 0 || *low > *high) return std::nullopt;
  return UDPPortRange{*low, *high};
}

std::optional<ClientNetworkPrefix> ParseClientNetworkPrefix(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t, unsigned most) -> std::optional<unsigned> {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty() || v > most) return std::nullopt;
    return v;
  };
  const auto v4 = number(text.substr(0, comma), 32);
  const auto v6 = number(text.substr(comma + 1), 128);
  if (!v4 || !v6) return std::nullopt;
  return ClientNetworkPrefix{*v4, *v6};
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
    if (err) return R{nullptr, Fail(fmt::format("{}: {}", OptionOrigin(o, "listen", text), err.message()))};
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
    return R{nullptr, Fail(fmt::format("{}: shorter than --auth-block {}", OptionOrigin(o, "auth-block-max", std::to_string(o.AuthBlockMax)), o.AuthBlock))};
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
    if (!range) return R{nullptr, Fail(fmt::format("{}: not LO-HI with 1 <= LO <= HI <= 65535",
                                                   OptionOrigin(o, "udp-port-range", o.UDPPortRange)))};
    s.OutboundUDPPorts = *range;
  }
  const auto networks = ParseClientNetworkPrefix(o.ClientNetworkPrefix);
  if (!networks)
    return R{nullptr, Fail(fmt::format("{}: not V4,V6 with V4 <= 32 and V6 <= 128",
                                       OptionOrigin(o, "client-network-prefix", o.ClientNetworkPrefix)))};
  s.ClientNetworks = *networks;
  s.Threads = o.Threads;
  s.Verbosity = o.LogLevel == "debug" ? LogLevel::Debug : o.LogLevel == "info" ? LogLevel::Info : LogLevel::Error;
  s.AccessLog = o.AccessLog;
  if (o.ReusePort && !platform::ProcessesCanSharePort())
    return R{nullptr, Fail(fmt::format("{}: processes cannot share a port on this system", OptionOrigin(o, "reuse-port", "true")))};
  s.ReusePort = o.ReusePort;
  return R{std::move(server), Outcome{}};
}

namespace {

// The options a reload puts in place: the users (file and environment) and
// the access lists. Every other one takes a restart, and is named here when
// it changed: the threads and the UDP socket budget are sized when serving
// starts, the login brake keeps the settings it was made with, and the
// resolver is the process's, started once.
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
  check(was.MaxUDPSockets == now.MaxUDPSockets, "max-udp-sockets");
  check(was.Threads == now.Threads, "threads");
  check(was.ClientNetworkPrefix == now.ClientNetworkPrefix, "client-network-prefix");
  check(was.AuthFailLimit == now.AuthFailLimit, "auth-fail-limit");
  check(was.AuthFailWindow == now.AuthFailWindow, "auth-fail-window");
  check(was.AuthBlock == now.AuthBlock, "auth-block");
  check(was.AuthBlockMax == now.AuthBlockMax, "auth-block-max");
  check(was.Resolver == now.Resolver, "resolver");
  check(was.DNSServers == now.DNSServers, "dns-servers");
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
