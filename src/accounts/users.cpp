#include "socks5/users.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "socks5/log.hpp"

namespace socks5 {
namespace {

std::string_view NameProblem(std::string_view name) {
  if (name.empty()) return "the user name is empty";
  if (name.size() > MaxUserNameLength) return "the user name is longer than 255 bytes";
  return {};
}

// What is wrong with a user, or nothing.
std::string_view Problem(std::string_view name, std::string_view password) {
  if (auto why = NameProblem(name); !why.empty()) return why;
  if (password.empty()) return "the password is empty";
  if (password.size() > MaxPasswordLength) return "the password is longer than 255 bytes";
  return {};
}

constexpr std::string_view kCryptScheme = "{CRYPT}";
constexpr std::string_view kPlainScheme = "{PLAIN}";

}  // namespace

std::string UserNameTextProblem(std::string_view name) {
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F)
      return fmt::format("the user name {} holds a control character", FormatQuotedText(name));
  }
  // What the log's escaping changes is a C1 control or a byte that is not
  // UTF-8; the C0 ones and DEL are caught above.
  if (EscapeLogText(name) != name)
    return fmt::format("the user name {} is not UTF-8 text (or holds a control character)", FormatQuotedText(name));
  return {};
}

const Users::Secret& Users::Dummy() noexcept {
  static const Secret dummy{};
  return dummy;
}

// The copy has no bound of its own, so the password must already fit the array; Add makes sure
// through Problem. The rest stays zero, which SameSecret counts on.
Users::Secret Users::Seal(std::string_view password) {
  Secret s{};
  std::copy(password.begin(), password.end(), s.bytes.begin());
  s.length = password.size();
  return s;
}

bool Users::SameSecret(std::string_view given, const Secret& stored) noexcept {
  // Every position is compared and the differences are only ORed together,
  // so the time depends on neither where the texts differ nor the stored
  // length.
  std::size_t diff = given.size() ^ stored.length;
  for (std::size_t i = 0; i < stored.bytes.size(); ++i) {
    // Positions past the end of `given` read as 0, like the padding from Seal, so only the lengths
    // can tell "ab" from "ab" followed by a zero byte: 2 ^ 3 is not 0. Text longer than the array
    // also fails by its length.
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<std::size_t>(g ^ stored.bytes[i]);
  }
  return diff == 0;
}

Error Users::Add(std::string_view name, std::string_view password) {
  if (auto why = Problem(name, password); !why.empty()) return Error::Text(std::string(why));
  if (Has(name)) return Error::Text("the user name is already taken");
  // The account stays null until SetAccount gives one.
  byName_.emplace(std::string(name), Entry{Seal(password), {}, nullptr});
  return {};
}

Error Users::AddHashed(std::string_view name, std::string_view hash) {
  if (auto why = NameProblem(name); !why.empty()) return Error::Text(std::string(why));
  if (auto why = PasswordHashProblem(hash); !why.empty()) return Error::Text(std::string(why));
  if (Has(name)) return Error::Text("the user name is already taken");
  byName_.emplace(std::string(name), Entry{{}, std::string(hash), nullptr});
  // The first hash added becomes the one checked for unknown names and plain users. remembered_ is
  // created in the same step, so it exists whenever dummyHash_ is set.
  if (dummyHash_.empty()) {
    dummyHash_ = hash;
    remembered_ = std::make_unique<RememberedChecks>(kRememberedCheckLifetime);
  }
  return {};
}

QuickVerdict Users::QuickCheck(std::string_view name, std::string_view password) const {
  const auto it = byName_.find(name);
  const bool found = it != byName_.end();
  // Once the table holds a hash, every login costs one, whatever kind of
  // user it names: a plain password answered at once would tell an
  // unknown name (which costs a dummy hash) and a hashed user apart from a
  // plain one by the time taken.
  if (HasHashes()) {
    // Check stores a pair only after it has passed, so a hit repeats an earlier success. A miss
    // proves nothing and must go on to the hash.
    if (found && remembered_->Has(name, password)) return QuickVerdict::Accepted;
    return QuickVerdict::NeedsHash;
  }
  const bool same = SameSecret(password, found ? it->second.plain : Dummy());
  // The comparison has run by now whether or not the name exists, and `&` joins the two results
  // without a branch of its own.
  return found & same ? QuickVerdict::Accepted : QuickVerdict::Refused;
}

bool Users::Check(std::string_view name, std::string_view password) const {
  if (const QuickVerdict quick = QuickCheck(name, password); quick != QuickVerdict::NeedsHash)
    return quick == QuickVerdict::Accepted;
  const auto it = byName_.find(name);
  const bool found = it != byName_.end();
  const bool hashed = found && !it->second.hash.empty();
  // A plain user's check hashes too (against a user's hash, so at the same
  // cost), and its answer is the plain comparison.
  const bool hashSame = VerifyPasswordHash(password, hashed ? it->second.hash : dummyHash_);
  // For a user without a hash, hashSame tells only whether the password fits the first hashed
  // user's entry; using it here would let that password open any plain account.
  const bool same = hashed ? hashSame : SameSecret(password, found ? it->second.plain : Dummy());
  if (found & same) remembered_->Remember(name, password);
  return found & same;
}

bool Users::Check(ByteView name, ByteView password) const {
  return Check(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()),
               std::string_view(reinterpret_cast<const char*>(password.data()), password.size()));
}

bool Users::Has(std::string_view name) const noexcept { return byName_.find(name) != byName_.end(); }

std::vector<std::string> Users::Names() const {
  std::vector<std::string> names;
  names.reserve(byName_.size());
  for (const auto& [name, entry] : byName_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces an earlier account if there is one; false means the name is not in the table and
// nothing was changed.
bool Users::SetAccount(std::string_view name, std::shared_ptr<const UserAccount> account) {
  const auto it = byName_.find(name);
  if (it == byName_.end()) return false;
  it->second.account = std::move(account);
  hasAccounts_ = true;
  return true;
}

// Null means either an unknown name or a user with no account set; callers that need to know which
// must ask Has.
std::shared_ptr<const UserAccount> Users::AccountOf(std::string_view name) const {
  const auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.account;
}

std::tuple<Users, Error> ParseUsers(std::string_view text, std::string_view fileName) {
  using R = std::tuple<Users, Error>;
  auto fail = [&](std::size_t line, std::string_view why) {
    return R{Users{}, Error::Text(fmt::format("users file {}, line {}: {}", fileName, line, why))};
  };
  Users users;
  // The keys are views into `text`, which outlives the map.
  std::unordered_map<std::string_view, std::size_t> firstLine;
  std::size_t lineNo = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // A last line without a newline gives npos, which is cut to the text's size; pos then moves
    // past the end and the loop stops.
    const auto end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    // Only a '#' in the first column makes a comment; after a space it is part of a user name.
    if (line[0] == '#') continue;
    // The first colon splits the line, so a password may hold colons and a name may not: "ann:a:b"
    // is user ann with password a:b.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return fail(lineNo, "expected name:password, but the line has no ':'");
    const std::string_view name = line.substr(0, colon);
    std::string_view password = line.substr(colon + 1);
    const bool hashed = password.starts_with(kCryptScheme);
    if (hashed) {
      password.remove_prefix(kCryptScheme.size());
    } else if (password.starts_with(kPlainScheme)) {
      // Removed before the length checks, so the marker does not count towards the limit;
      // {PLAIN}{x stands for the password {x.
      password.remove_prefix(kPlainScheme.size());
    } else if (password.starts_with('{')) {
      // The text between the braces is not quoted: it may be the start of
      // a plain password.
      return fail(lineNo, "the password begins with '{' but not with {CRYPT} or {PLAIN}; write a plain password "
                          "that begins with '{' as {PLAIN}{...");
    }
    // A hash is not measured against the password limits here; AddHashed has its own check for it.
    if (auto why = hashed ? NameProblem(name) : Problem(name, password); !why.empty()) return fail(lineNo, why);
    if (auto why = UserNameTextProblem(name); !why.empty()) return fail(lineNo, why);
    if (auto [it, fresh] = firstLine.emplace(name, lineNo); !fresh)
      return fail(lineNo, fmt::format("the user name was already given on line {}", it->second));
    if (hashed) {
      if (Error err = users.AddHashed(name, password)) return fail(lineNo, err.message());
    } else {
      // Add can refuse only for a reason in Problem or a taken name, and both were ruled out
      // above, so its result is not read.
      users.Add(name, password);
    }
  }
  return R{std::move(users), Error{}};
}

std::tuple<Users, Error> LoadUsers(const std::string& path) {
  using R = std::tuple<Users, Error>;
  auto fail = [&](int err) {
    return R{Users{}, Error::Text(fmt::format("users file {}: {}", path,
                                              std::generic_category().message(err)))};
  };
  // The C standard does not require fopen or fread to set errno, so it is cleared first and a zero
  // later falls back to ENOENT or EIO.
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                        &std::fclose);
  if (!file) return fail(errno ? errno : ENOENT);
  std::string text;
  char buf[4096];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    text.append(buf, n);
    // A short read means either the end or an error, which ferror tells apart below. A file of
    // exactly 4096 bytes takes a second read that returns 0.
    if (n < sizeof buf) break;
  }
  if (std::ferror(file.get())) return fail(errno ? errno : EIO);
  return ParseUsers(text, path);
}

}  // namespace socks5
