// The program's command line and configuration file, and how they map onto
// the settings of a socks5::Server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "socks5/server.hpp"

namespace socks5::app {

// Exit statuses: a bad command line or configuration, and a server that
// could not be built or stopped serving.
inline constexpr int kUsageError = 2;
inline constexpr int kServeError = 1;

// One key of a user's section of the configuration file, [user.NAME].
struct UserSectionKey {
  std::string User;
  std::string Key;
  std::vector<std::string> Values;
  // The lines of the file the key and its section header are on.
  std::size_t Line = 0;
  std::size_t SectionLine = 0;
  friend bool operator==(const UserSectionKey&, const UserSectionKey&) = default;
};

// An option the configuration file set (and the command line did not): the
// key as written, its line, and each value with the line it is on (a list
// may span lines).
struct ConfigEntry {
  std::string Key;
  std::size_t Line = 0;
  std::vector<std::string> Values;
  std::vector<std::size_t> ValueLines;
};

// The options as given, before any is checked against the others.
struct Options {
  std::vector<std::string> Words;  // plain words: PORT, and one more that is not read
  std::vector<std::string> Listen;
  std::string UsersFile;
  std::vector<std::string> Outbound;
  std::string UDPAdvertise;
  std::vector<std::string> AllowClient;
  std::vector<std::string> ProxyProtocol;
  bool ReusePort = false;
  std::vector<std::string> AllowTarget;
  std::vector<std::string> DenyTarget;
  // Seconds; 0 for none.
  std::int64_t HandshakeTimeout = 10;
  std::int64_t ConnectTimeout = 10;
  std::int64_t IdleTimeout = 0;
  std::int64_t UDPTimeout = 60;
  std::optional<std::size_t> MaxConnections;
  std::optional<std::size_t> MaxUDPExchanges;
  std::optional<std::size_t> MaxUDPSockets;
  // symmetric, port-restricted, restricted or full-cone; LO-HI or empty.
  std::string UDPNat = "symmetric";
  std::string UDPPortRange;
  // V4,V6: the prefix lengths that group clients into networks.
  std::string ClientNetworkPrefix = "24,48";
  std::size_t Threads = 0;
  // The guessing brake: failed logins from one address within the window
  // (seconds) that block it (0: never), the first block and the longest.
  std::size_t AuthFailLimit = 10;
  std::int64_t AuthFailWindow = 60;
  std::int64_t AuthBlock = 60;
  std::int64_t AuthBlockMax = 3600;
  // Print the hash of the password on standard input, then end.
  bool HashPassword = false;
  std::string LogLevel = "error";
  bool AccessLog = false;
  // Seconds open sessions may go on after a stop request.
  std::int64_t DrainTimeout = 30;
  // How names are looked up: "dns", "system", or empty for the build's
  // default (dns where the build has it); DNS servers instead of resolv.conf's.
  std::string Resolver;
  std::string DNSServers;
  // Where GET /metrics is served; empty: nowhere.
  std::string Metrics;
  // yes, no, or auto: no when standard error is the journal.
  std::string LogTime = "auto";
  // Windows: register the service with the other options, remove it, run
  // as it (the registered command line says so), and log to a file.
  bool InstallService = false;
  bool RemoveService = false;
  bool Service = false;
  std::string LogFile;
  // The configuration file, and the keys of its user sections in the
  // order they were written.
  std::string ConfigFile;
  std::vector<UserSectionKey> UserSections;
  std::vector<ConfigEntry> FromFile;
};

// What a step of the start-up decided: go on (Status unset), or end with
// Status after writing Out to standard output and Err to standard error.
struct Outcome {
  std::optional<int> Status;
  std::string Out;
  std::string Err;
};

// Where a value of `option` (its long name) came from, as a failure names
// it: "c.conf:7: deny-target = 10.0.0.0/33" when the configuration file
// gave it, "--deny-target 10.0.0.0/33" when the command line did.
std::string OptionOrigin(const Options& o, std::string_view option, std::string_view value);

// "LO-HI" with 1 <= LO <= HI <= 65535.
std::optional<UDPPortRange> ParseUDPPortRange(std::string_view text);
// V4,V6 with V4 <= 32 and V6 <= 128.
std::optional<ClientNetworkPrefix> ParseClientNetworkPrefix(std::string_view text);

// Reads the command line and the configuration file it names. Ends the
// program for --help and --version (status 0) and for any error (status 2,
// one line).
std::tuple<Options, Outcome> ParseCommandLine(int argc, const char* const* argv);

// Reads an environment variable; unset gives nothing.
using Environment = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnvironment(const char* name);

// Builds the server the options describe: the users file and the
// environment's user, the policies, addresses, timeouts, caps and logging.
// A usage error ends with status 2 and one line on standard error (the two
// classic errors, no port and too many words, on standard output); a server
// that cannot be built is logged and ends with status 1. Warnings (a users
// file others can read) are logged and do not end anything.
std::tuple<std::unique_ptr<Server>, Outcome> BuildServer(const Options& o, const Environment& env);

// Reads the command line (and so its configuration file) again and puts
// the users and the access policies it describes in place of the server's;
// on any failure nothing changes and the failure says why. Sessions started
// afterwards use the new settings; those already past their checks keep
// what they had.
// `notApplied` names the options the command line or the file now set
// differently from `inUse` (the options the server was built from) that take
// a restart: the listen addresses, the timeouts, the caps, the logging...
Error ReloadAccess(Server& s, int argc, const char* const* argv, const Environment& env, const Options& inUse,
                   std::vector<std::string>& notApplied);

// The name the Windows service is installed under.
inline constexpr const char* kServiceName = "socks5-server";

// The command line the installed service runs with: every word of `argv`
// after the program's name but --install-service, followed by --service.
std::vector<std::string> ServiceArguments(int argc, const char* const* argv);

}  // namespace socks5::app
