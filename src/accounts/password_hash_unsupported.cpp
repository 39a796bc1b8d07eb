// Builds without a crypt(3) library (Windows): no hash is verified, and a
// users file with a hashed entry is refused when it is read.
#include "socks5/password_hash.hpp"

namespace socks5 {

bool PasswordHashesSupported() noexcept { return false; }

std::string_view PasswordHashProblem(std::string_view) {
  return "hashed passwords ({CRYPT}) are not supported on this system; write the password as it is";
}

bool VerifyPasswordHash(std::string_view, const std::string&) { return false; }

std::tuple<std::string, Error> HashPassword(std::string_view) {
  return {std::string{}, Error::Text("hashed passwords are not supported on this system")};
}

// Nothing is ever checked by hash, so nothing is remembered.
struct RememberedChecks::State {};
RememberedChecks::RememberedChecks(std::chrono::steady_clock::duration) {}
RememberedChecks::~RememberedChecks() = default;
bool RememberedChecks::Has(std::string_view, std::string_view) const { return false; }
void RememberedChecks::Remember(std::string_view, std::string_view) {}

}  // namespace socks5
