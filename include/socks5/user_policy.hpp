// What one user of the users file may do, and the state the user's sessions
// share while the server runs.
//
// A configuration file gives a user rules in a section of its own:
//
//   [user.alice]
//   allow-target = ["10.0.0.0/8:443"]   # on top of the server's own rules
//   deny-target = ["private"]
//   max-sessions = 20                   # CONNECTs and UDP associations open at once
//   outbound = ["192.0.2.11"]           # egress address, one per family
//   rate = "10M"                        # bytes per second, each direction
//   udp = false                         # may UDP ASSOCIATE
//
// A user without a section has no rules beyond the server's.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <asio/ip/address.hpp>

#include "socks5/errors.hpp"
#include "socks5/policy.hpp"

namespace socks5 {

class RateLimiter;

// One user's rules; filled when the configuration is read, then only read.
struct UserPolicy {
  // Checked after the server's target rules, which a target must pass
  // first: a user's rules can narrow what the server allows, never widen it.
  TargetPolicy Targets;
  // CONNECTs and UDP associations open at once; 0: no cap.
  std::size_t MaxSessions = 0;
  // The local address the user's connections and UDP sockets leave from,
  // per family, in place of the server's.
  std::optional<asio::ip::address_v4> OutboundIPv4;
  std::optional<asio::ip::address_v6> OutboundIPv6;
  bool UDP = true;
  // Bytes per second each way, shared by all the user's sessions; 0: none.
  std::uint64_t Rate = 0;
};

// The keys of a user's section.
inline constexpr std::string_view kUserPolicyKeys[] = {"allow-target", "deny-target", "max-sessions",
                                                        "outbound",     "rate",        "udp"};

// Sets one key of a user's section from its values (a list has one value a
// rule; any other key has exactly one value). Fails naming what is wrong
// with the value; `p` is unchanged then. Outbound addresses are checked for
// form and family here; whether this host has them is the caller's check.
Error SetUserPolicyKey(UserPolicy& p, std::string_view key, const std::vector<std::string>& values);

// "1000", "64K", "10M", "1G": bytes per second, K, M and G meaning 1024,
// 1024^2 and 1024^3. Zero and values past 2^53 are refused.
std::tuple<std::uint64_t, Error> ParseRate(std::string_view text);

// Counts one user's sessions share, wherever they run. Outlives a reload
// that keeps the user, so a cap counts the sessions opened before it.
struct UserLoad {
  // CONNECTs and UDP associations open now.
  std::atomic<std::size_t> Open{0};
  // Sessions ended, and the payload bytes they relayed; added once per
  // session, when it ends.
  std::atomic<std::uint64_t> Sessions{0};
  std::atomic<std::uint64_t> BytesFromClient{0};
  std::atomic<std::uint64_t> BytesToClient{0};
};

// What a session holds of its user once logged in: looked up once, then
// kept unchanged for the session's life.
struct UserAccount {
  std::string Name;
  std::shared_ptr<const UserPolicy> Policy;  // never null
  std::shared_ptr<UserLoad> Load;            // never null
  // One bucket per direction when the policy sets a rate; null otherwise.
  std::shared_ptr<RateLimiter> FromClient;
  std::shared_ptr<RateLimiter> ToClient;
};

// Makes the account of `name` under `policy`, keeping what `previous` (the
// same user's account before a reload, or null) had running: the session
// counts always, the rate buckets while the rate stays the same.
std::shared_ptr<const UserAccount> MakeUserAccount(std::string name, std::shared_ptr<const UserPolicy> policy,
                                                   const UserAccount* previous);

}  // namespace socks5
