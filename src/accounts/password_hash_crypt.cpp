// Hashed passwords through libxcrypt's crypt(3), and remembered checks
// through OpenSSL's HMAC.
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "socks5/password_hash.hpp"
#include "socks5/users.hpp"

namespace socks5 {
namespace {

// The characters of crypt(3)'s base-64 text.
bool CryptText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string_view> Fields(std::string_view hash) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0;;) {
    const auto end = hash.find('$', pos);
    out.push_back(hash.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return out;
    pos = end + 1;
  }
}

constexpr std::string_view kMalformed = "the password hash is malformed or cut short";

// The result lengths are those each scheme always produces, so a hash cut
// short while copying it is told at once rather than never matching.
std::string_view ShapeProblem(std::string_view hash) {
  const auto f = Fields(hash);
  if (f.size() < 3 || !f[0].empty()) return kMalformed;
  if (f[1] == "y") {
    // $y$PARAMS$SALT$RESULT
    if (f.size() != 5 || f[2].empty() || !CryptText(f[2]) || f[3].empty() || !CryptText(f[3]) ||
        f[4].size() != 43 || !CryptText(f[4]))
      return kMalformed;
    return {};
  }
  if (f[1] == "2b") {
    // $2b$COST$ then 22 characters of salt and 31 of result.
    if (f.size() != 4 || f[2].size() != 2 || !Digits(f[2]) || f[3].size() != 53 || !CryptText(f[3]))
      return kMalformed;
    // The cost is a power of two, 2^4 to 2^31.
    if (const int cost = std::stoi(std::string(f[2])); cost < 4 || cost > 31) return kMalformed;
    return {};
  }
  if (f[1] == "6") {
    // $6$[rounds=N$]SALT$RESULT
    std::size_t salt = 2;
    if (f.size() == 5) {
      if (f[2].substr(0, 7) != "rounds=" || !Digits(f[2].substr(7))) return kMalformed;
      salt = 3;
    }
    if (f.size() != salt + 2 || f[salt].empty() || f[salt].size() > 16 || f[salt + 1].size() != 86 ||
        !CryptText(f[salt + 1]))
      return kMalformed;
    return {};
  }
  return "the password hash is of a scheme not supported here (yescrypt $y$, bcrypt $2b$ and SHA-512 $6$ are)";
}

// crypt(3)'s working area: large, so on the heap, and wiped after use since
// it held the password.
struct CryptArea {
  CryptArea() : data(std::make_unique<crypt_data>()) {}
  ~CryptArea() { OPENSSL_cleanse(data.get(), sizeof *data); }
  std::unique_ptr<crypt_data> data;
};

// A password as the C string crypt(3) takes, wiped when it goes.
struct Phrase {
  explicit Phrase(std::string_view password) : text(password) {}
  ~Phrase() { OPENSSL_cleanse(text.data(), text.size()); }
  std::string text;
};

}  // namespace

bool PasswordHashesSupported() noexcept { return true; }

std::string_view PasswordHashProblem(std::string_view hash) {
  if (hash.empty()) return "the password hash is empty";
  if (hash.find('\0') != std::string_view::npos) return kMalformed;
  if (auto why = ShapeProblem(hash); !why.empty()) return why;
  // The library's own reading of the parameters (a bcrypt cost out of range,
  // yescrypt parameters it cannot use).
  if (crypt_checksalt(std::string(hash).c_str()) != CRYPT_SALT_OK) return kMalformed;
  return {};
}

bool VerifyPasswordHash(std::string_view password, const std::string& hash) {
  if (password.empty() || password.size() > MaxPasswordLength || password.find('\0') != std::string_view::npos)
    return false;
  const Phrase phrase(password);
  CryptArea area;
  const char* out = crypt_rn(phrase.text.c_str(), hash.c_str(), area.data.get(), sizeof *area.data);
  if (!out || out[0] == '*') return false;
  const std::size_t n = std::char_traits<char>::length(out);
  // The result's length follows from the stored hash's parameters, not from
  // the password; only the bytes need a comparison without early exit.
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

std::tuple<std::string, Error> HashPassword(std::string_view password) {
  using R = std::tuple<std::string, Error>;
  if (password.empty()) return R{std::string{}, Error::Text("the password is empty")};
  if (password.size() > MaxPasswordLength) return R{std::string{}, Error::Text("the password is longer than 255 bytes")};
  if (password.find('\0') != std::string_view::npos) return R{std::string{}, Error::Text("the password holds a NUL byte")};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: the library draws them from the system.
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting))
    return R{std::string{}, Error::Text("could not make a salt for the hash")};
  const Phrase phrase(password);
  CryptArea area;
  const char* out = crypt_rn(phrase.text.c_str(), setting, area.data.get(), sizeof *area.data);
  if (!out || out[0] == '*') return R{std::string{}, Error::Text("could not hash the password")};
  return R{std::string(out), Error{}};
}

struct RememberedChecks::State {
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    Digest digest;
    std::chrono::steady_clock::time_point until;
  };

  std::chrono::steady_clock::duration lifetime;
  std::array<unsigned char, 32> key{};
  bool keyed = false;
  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> byName;

  ~State() { OPENSSL_cleanse(key.data(), key.size()); }

  // HMAC-SHA-256 over the name's length, the name and the password, so that
  // no two (name, password) pairs give the same input.
  bool DigestOf(std::string_view name, std::string_view password, Digest& out) const {
    Phrase input({});
    input.text.reserve(1 + name.size() + password.size());
    input.text.push_back(static_cast<char>(name.size()));
    input.text.append(name);
    input.text.append(password);
    unsigned int len = 0;
    return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char*>(input.text.data()), input.text.size(), out.data(), &len) &&
           len == out.size();
  }
};

RememberedChecks::RememberedChecks(std::chrono::steady_clock::duration lifetime)
    : state_(std::make_unique<State>()) {
  state_->lifetime = lifetime;
  // Without a key nothing is remembered: every login is checked in full.
  state_->keyed = RAND_bytes(state_->key.data(), static_cast<int>(state_->key.size())) == 1;
}

RememberedChecks::~RememberedChecks() = default;

bool RememberedChecks::Has(std::string_view name, std::string_view password) const {
  if (!state_->keyed || name.size() > MaxUserNameLength) return false;
  State::Digest digest;
  if (!state_->DigestOf(name, password, digest)) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(state_->mu);
  const auto it = state_->byName.find(std::string(name));
  if (it == state_->byName.end() || now >= it->second.until) return false;
  return CRYPTO_memcmp(digest.data(), it->second.digest.data(), digest.size()) == 0;
}

void RememberedChecks::Remember(std::string_view name, std::string_view password) {
  if (!state_->keyed || name.size() > MaxUserNameLength) return;
  State::Entry entry;
  if (!state_->DigestOf(name, password, entry.digest)) return;
  entry.until = std::chrono::steady_clock::now() + state_->lifetime;
  std::lock_guard lock(state_->mu);
  state_->byName.insert_or_assign(std::string(name), entry);
}

}  // namespace socks5
