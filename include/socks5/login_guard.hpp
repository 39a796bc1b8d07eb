// The brake on password guessing: client addresses that fail to log in too
// often are refused without a check for a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include <asio/ip/address.hpp>

namespace socks5 {

struct LoginGuardSettings {
  // Failed logins from one address within Window that start a block; 0
  // turns the brake off.
  std::size_t FailLimit = 10;
  std::chrono::seconds Window{60};
  // The first block's length; each further block of the same address
  // doubles it, up to MaxBlock. An address that has not failed for MaxBlock
  // (counted from the end of its last block) starts again from Block.
  std::chrono::seconds Block{60};
  std::chrono::seconds MaxBlock{3600};
  // Addresses tracked at once; beyond it the least recently seen address
  // that is neither blocked nor being checked is forgotten, so that logins
  // from very many addresses cannot grow memory. When every tracked address
  // is blocked or being checked, further addresses are counted with their
  // wider network (see LoginGuard), which may take up to as many entries
  // again.
  std::size_t MaxAddresses = 65536;
};

// Counts logins per client address and tells which addresses are blocked.
// A try counts from the moment its check starts (Begin): an address may
// have no more checks running than it has failures left before a block, so
// that many logins sent at once cannot all be checked before the first of
// them fails. Failures are counted in windows of Window that begin at an
// address's first failure. An IPv6 address is counted with its /64 (one
// host's usual share), an IPv4-mapped one as its IPv4 address.
//
// A blocked address is never forgotten before its block ends. When the
// table is full of blocked addresses and addresses being checked, a new
// address is counted with its wider network instead (IPv4 /24, then /16;
// IPv6 /48, then /32), and a blocked network blocks every address in it.
// Safe from any thread.
class LoginGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LoginGuard(LoginGuardSettings settings, Clock clock = &std::chrono::steady_clock::now);

  bool Enabled() const { return settings_.FailLimit > 0; }

  // Whether a login from `client` would be refused now: its address or a
  // network holding it is blocked. Starts nothing.
  bool MayTry(const asio::ip::address& client);

  // A check of a login from `client` is to start. True when it may: the
  // try is then counted until Failed or Passed ends it. False while the
  // address (or its network) is blocked, while as many of its checks are
  // running as it has failures left before a block, or when there is no
  // room left to count it.
  bool Begin(const asio::ip::address& client);

  // A try that Begin let start was checked and failed. Gives the length of
  // the block this failure starts, or zero; `blocked`, when given, learns
  // what the block covers as log lines show it ("192.0.2.0/24").
  std::chrono::seconds Failed(const asio::ip::address& client, std::string* blocked = nullptr);

  // A try that Begin let start ended without a failure (it passed, or was
  // never checked): its count is given back.
  void Passed(const asio::ip::address& client);

  // The addresses and networks tracked now.
  std::size_t Tracked() const;

  // What failures are counted under: the address itself, or an IPv6
  // address's /64.
  static asio::ip::address KeyOf(const asio::ip::address& client);
  // The key as log lines show it: "192.0.2.7", "2001:db8:1:2::/64".
  static std::string KeyText(const asio::ip::address& key);

 private:
  // An address or network: `net` with all but its first `prefix` bits 0.
  struct Key {
    asio::ip::address net;
    unsigned prefix = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<asio::ip::address>()(k.net) * 131 + k.prefix;
    }
  };
  struct Entry {
    Key key;
    std::size_t failures = 0;
    std::size_t inFlight = 0;  // checks begun and not yet ended
    std::chrono::steady_clock::time_point windowStart;
    std::chrono::steady_clock::time_point lastFailure;
    std::chrono::steady_clock::time_point blockedUntil;
    std::chrono::seconds nextBlock{0};
    bool pinned = false;  // in pinned_: blocked or being checked
  };
  using Order = std::list<Entry>;
  static constexpr int kLevels = 3;

  // The key of `client` at `level`: 0 the address (an IPv6 /64), 1 and 2
  // ever wider networks.
  static Key KeyAt(const asio::ip::address& client, int level);
  static std::string Text(const Key& key);

  // The narrowest tracked entry holding `client`, or end().
  Order::iterator Covering(const asio::ip::address& client);
  // Whether `client`'s address or a network holding it is blocked at `now`.
  bool Blocked(const asio::ip::address& client, std::chrono::steady_clock::time_point now);
  // The entry `client` is counted under, made when there is none (end()
  // when there is no room for one).
  Order::iterator Counting(const asio::ip::address& client, std::chrono::steady_clock::time_point now);
  // Room for one more entry at `level`: frees the least recently seen entry
  // that may be forgotten, if the table is full.
  bool MakeRoom(int level, std::chrono::steady_clock::time_point now);
  // Moves `it` between the forgettable order and the pinned set as its
  // state says.
  void Place(Order::iterator it, std::chrono::steady_clock::time_point now);
  std::size_t FailuresNow(const Entry& e, std::chrono::steady_clock::time_point now) const;
  // Ends a try of `client`; the entry it was counted under, or end().
  Order::iterator EndTry(const asio::ip::address& client);

  const LoginGuardSettings settings_;
  const Clock clock_;
  mutable std::mutex mu_;
  Order order_;   // may be forgotten; most recently seen first
  Order pinned_;  // blocked or being checked: never forgotten
  // No pinned entry's block ends before this: until then a full table has
  // nothing to move back from pinned_.
  std::chrono::steady_clock::time_point nextUnpin_;
  std::unordered_map<Key, Order::iterator, KeyHash> byKey_;
};

}  // namespace socks5
