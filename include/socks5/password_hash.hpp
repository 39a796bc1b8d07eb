// Hashed passwords of the users file: crypt(3) hashes (yescrypt "$y$",
// bcrypt "$2b$", SHA-512 "$6$"), their checks, and the successful checks a
// users table remembers so that a busy user's next logins skip the hash.
//
// A check costs milliseconds on purpose; callers on I/O threads hand it to a
// PasswordCheckPool. Builds without a crypt(3) library (Windows) verify no
// hash: PasswordHashesSupported() is false there and a users file with a
// hashed entry is refused.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "socks5/errors.hpp"

namespace socks5 {

// Whether this build can check crypt(3) hashes.
bool PasswordHashesSupported() noexcept;

// What is wrong with `hash` as a stored password hash (an unknown scheme, a
// cut or malformed hash), or empty. The text never quotes the hash.
std::string_view PasswordHashProblem(std::string_view hash);

// Whether `password` is the one `hash` was made from. Slow by design; safe
// from any thread. A password holding a NUL byte never matches (crypt(3)
// would read only up to it). The final comparison takes the same time
// wherever the results differ.
bool VerifyPasswordHash(std::string_view password, const std::string& hash);

// A new yescrypt hash of `password` at the library's default cost, with a
// fresh random salt: "$y$...". Fails for an empty or over-long password,
// one with a NUL byte, or where hashes are not supported.
std::tuple<std::string, Error> HashPassword(std::string_view password);

// The successful hash checks of one users table, remembered for `lifetime`
// as an HMAC-SHA-256 of the name and password under a key drawn at random
// for the table: what is kept reveals nothing of a password without the
// key, and the key never leaves memory. A new table (a reload) starts with
// nothing remembered. Safe from any thread.
class RememberedChecks {
 public:
  explicit RememberedChecks(std::chrono::steady_clock::duration lifetime);
  ~RememberedChecks();
  RememberedChecks(const RememberedChecks&) = delete;
  RememberedChecks& operator=(const RememberedChecks&) = delete;

  // Whether `name` logged in with exactly `password` less than the lifetime
  // ago.
  bool Has(std::string_view name, std::string_view password) const;
  void Remember(std::string_view name, std::string_view password);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace socks5
