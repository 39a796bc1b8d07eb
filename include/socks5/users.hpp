// The users of the username/password sub-negotiation (RFC 1929), and the
// users file they come from.
//
// The users file holds one user a line, "name:password", split at the first
// colon (a password may contain colons, a name cannot). Lines that begin with
// '#' and lines that are empty or only spaces and tabs are ignored; lines may
// end in LF or CRLF. Nothing is trimmed: spaces are part of the name or
// password. A name and a password are each 1 to 255 bytes (the most the
// sub-negotiation can carry), and a name may appear only once.
//
// A password may be stored hashed, "name:{CRYPT}HASH", HASH a crypt(3) hash
// (yescrypt "$y$", bcrypt "$2b$", SHA-512 "$6$") as mkpasswd makes them. A
// password that itself begins with '{' is written "{PLAIN}{...", and any
// other "{SCHEME}" is an error, so that a mistyped scheme never becomes a
// plain password.
//
//   # proxy users
//   alice:correct horse battery staple
//   bob:pa:ss:word
//   carol:{CRYPT}$y$j9T$vNUIeFxCHzv1lY9eCYuZ70$oEbkGUuhziDb/J.IP3ugexlDjEfL.FOGgfdvJD3fUx1
//   dave:{PLAIN}{braces}
//
// No text this unit makes (failure texts, formatting of a table) contains a
// password; failures name the file and line instead of quoting the line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "socks5/errors.hpp"
#include "socks5/password_hash.hpp"
#include "socks5/socks5.hpp"
#include "socks5/user_policy.hpp"

namespace socks5 {

// Why a user name is unfit to be written where text must be clean (a users
// file's line, the metrics page's labels, log lines): it holds a control
// character or bytes that are not UTF-8. Empty when it is fit.
std::string UserNameTextProblem(std::string_view name);


// The longest name and password the sub-negotiation can carry.
inline constexpr std::size_t MaxUserNameLength = 255;
inline constexpr std::size_t MaxPasswordLength = 255;

// How long a successful check of a hashed password is remembered.
inline constexpr std::chrono::minutes kRememberedCheckLifetime{15};

// What a check that never hashes can tell.
enum class QuickVerdict {
  Accepted,   // the password is right
  Refused,    // the password is wrong, or the name unknown
  NeedsHash,  // only Check, which hashes, can tell
};

class Users {
 public:
  // Adds a user. Fails, adding nothing, when the name or password is empty
  // or longer than 255 bytes, or the name is taken.
  Error Add(std::string_view name, std::string_view password);
  // Adds a user whose password is stored as a crypt(3) hash. Fails, adding
  // nothing, when the name is empty, too long or taken, or the hash is not
  // one this build can check (PasswordHashProblem).
  Error AddHashed(std::string_view name, std::string_view hash);

  // Whether `name` is a user whose password is `password`. The time taken
  // does not depend on where a wrong password differs from the right one, nor
  // on either's length, nor on whether the name exists: an unknown name is
  // checked against a dummy password the same way (against a user's hash
  // when the table holds hashes). Nor, when the table holds a hash, on the
  // kind of user: every check then costs a hash (a plain password's check
  // hashes against a user's hash besides comparing), unless the same name
  // and password passed within kRememberedCheckLifetime; a pass is
  // remembered. Safe from any thread.
  bool Check(std::string_view name, std::string_view password) const;
  // The same for the fields of a UserPassNegotiationRequest.
  bool Check(ByteView name, ByteView password) const;

  // Check's answer where it needs no hash: plain passwords and unknown
  // names in a table without hashes, and remembered passes. NeedsHash
  // otherwise (any other login once the table holds a hash); then Check
  // (off the I/O threads) tells.
  QuickVerdict QuickCheck(std::string_view name, std::string_view password) const;

  // Whether some user's password is hashed.
  bool HasHashes() const noexcept { return !dummyHash_.empty(); }

  bool Empty() const noexcept { return byName_.empty(); }
  std::size_t Size() const noexcept { return byName_.size(); }
  bool Has(std::string_view name) const noexcept;
  // The names, sorted.
  std::vector<std::string> Names() const;

  // Gives a user the account its sessions hold after login (its policy and
  // shared counts); false when there is no such user.
  bool SetAccount(std::string_view name, std::shared_ptr<const UserAccount> account);
  // The user's account; null for a name that is not a user or has none.
  std::shared_ptr<const UserAccount> AccountOf(std::string_view name) const;
  // Whether any user has an account.
  bool HasAccounts() const noexcept { return hasAccounts_; }

 private:
  // A password zero-padded to the longest possible, so that comparing
  // against it walks the same bytes whatever its length.
  struct Secret {
    std::array<unsigned char, MaxPasswordLength + 1> bytes;
    std::size_t length;
  };
  static Secret Seal(std::string_view password);
  static bool SameSecret(std::string_view given, const Secret& stored) noexcept;
  // Stands in for the password of a name that does not exist.
  static const Secret& Dummy() noexcept;

  // A user's password: plain, sealed as above, or a crypt(3) hash.
  struct Entry {
    Secret plain{};
    std::string hash;  // empty for a plain password
    std::shared_ptr<const UserAccount> account;
  };

  // Lookups by string_view without making a string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> byName_;
  // The first user's hash, which unknown names are checked against when
  // the table holds hashes, so that they cost what a user's check costs.
  std::string dummyHash_;
  // Made with the first hash.
  std::unique_ptr<RememberedChecks> remembered_;
  bool hasAccounts_ = false;
};

// Reads users from the text of a users file; `fileName` names it in
// failures: `users file FILE, line 3: the line has no ':' between name and
// password`.
std::tuple<Users, Error> ParseUsers(std::string_view text, std::string_view fileName);

// Reads the users file at `path`. A file that cannot be read fails with the
// system's reason: `users file FILE: No such file or directory`.
std::tuple<Users, Error> LoadUsers(const std::string& path);

}  // namespace socks5

// Formats a table by its names only: "users{alice, bob}".
template <>
struct fmt::formatter<socks5::Users> : fmt::formatter<std::string_view> {
  auto format(const socks5::Users& users, format_context& ctx) const {
    const std::string text = fmt::format("users{{{}}}", fmt::join(users.Names(), ", "));
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
