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
  // Addresses tracked at once; beyond it the least recently seen is
  // forgotten, so that logins from very many addresses cannot grow memory.
  std::size_t MaxAddresses = 65536;
};

// Counts failed logins per client address and tells which addresses are
// blocked. Failures are counted in windows of Window that begin at an
// address's first failure. An IPv6 address is counted with its /64 (one
// host's usual share), an IPv4-mapped one as its IPv4 address. Safe from
// any thread.
class LoginGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LoginGuard(LoginGuardSettings settings, Clock clock = &std::chrono::steady_clock::now);

  bool Enabled() const { return settings_.FailLimit > 0; }

  // Whether a login from `client` may be checked now; false while its
  // address is blocked.
  bool MayTry(const asio::ip::address& client);

  // A login from `client` was checked and failed. Gives the length of the
  // block this failure starts, or zero.
  std::chrono::seconds Failed(const asio::ip::address& client);

  // The addresses tracked now.
  std::size_t Tracked() const;

  // What failures are counted under: the address itself, or an IPv6
  // address's /64.
  static asio::ip::address KeyOf(const asio::ip::address& client);
  // The key as log lines show it: "192.0.2.7", "2001:db8:1:2::/64".
  static std::string KeyText(const asio::ip::address& key);

 private:
  struct Entry {
    asio::ip::address key;
    std::size_t failures = 0;
    std::chrono::steady_clock::time_point windowStart;
    std::chrono::steady_clock::time_point lastFailure;
    std::chrono::steady_clock::time_point blockedUntil;
    std::chrono::seconds nextBlock{0};
  };
  using Order = std::list<Entry>;  // most recently seen first

  // The address's entry moved to the front, made if `make` (forgetting the
  // least recently seen when full); end() when absent and not made.
  Order::iterator Find(const asio::ip::address& key, bool make);

  const LoginGuardSettings settings_;
  const Clock clock_;
  mutable std::mutex mu_;
  Order order_;
  std::unordered_map<asio::ip::address, Order::iterator> byKey_;
};

}  // namespace socks5
