/*
 * Parses one user's settings and builds the account object that carries them at run time.
 * SetUserPolicyKey handles one key with its values and writes to the policy only after those
 * values have been accepted, so an error leaves the policy unchanged. MakeUserAccount then joins a
 * finished policy to the shared load and rate limiters, taking them over from the user's previous
 * account where it can.
 */
#include "socks5/user_policy.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "accounts/rate_limit.hpp"
#include "socks5/address.hpp"

namespace socks5 {
namespace {

// ParseRate compares against this limit divided by the unit before it multiplies, so the product
// cannot overflow 64 bits.
constexpr std::uint64_t kMaxRate = std::uint64_t{1} << 53;

Error OneValue(std::string_view key, const std::vector<std::string>& values) {
  if (values.size() != 1) return Error::Text(fmt::format("{}: takes one value, not {}", key, values.size()));
  return {};
}

// The end check refuses trailing text: "12x" parses as 12 but stops at the x. A number too large
// for 64 bits is reported through ec.
std::tuple<std::uint64_t, bool> Number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return {n, ec == std::errc() && end == text.data() + text.size() && !text.empty()};
}

}  // namespace

std::tuple<std::uint64_t, Error> ParseRate(std::string_view text) {
  using R = std::tuple<std::uint64_t, Error>;
  std::uint64_t unit = 1;
  std::string_view digits = text;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': case 'k': unit = 1024; break;
      case 'M': case 'm': unit = 1024 * 1024; break;
      case 'G': case 'g': unit = 1024 * 1024 * 1024; break;
      default: break;
    }
    // For "10M" this leaves "10" with a unit of 1048576, which gives 10485760; a lone "K" leaves
    // nothing and is refused as not a number.
    if (unit != 1) digits.remove_suffix(1);
  }
  const auto [n, ok] = Number(digits);
  if (!ok) return R{std::uint64_t{0}, Error::Text(fmt::format("rate \"{}\": not a number of bytes per second (such as 500K or 10M)", text))};
  if (n == 0) return R{std::uint64_t{0}, Error::Text(fmt::format("rate \"{}\": must be above 0 (leave it out for no limit)", text))};
  if (n > kMaxRate / unit) return R{std::uint64_t{0}, Error::Text(fmt::format("rate \"{}\": too large", text))};
  return R{n * unit, Error{}};
}

Error SetUserPolicyKey(UserPolicy& p, std::string_view key, const std::vector<std::string>& values) {
  if (key == "allow-target" || key == "deny-target") {
    const bool allow = key == "allow-target";
    // Rules go into a copy, so a bad one among several adds none of them. The copy starts from the
    // present rules, so repeated keys accumulate.
    TargetPolicy rules = p.Targets;
    for (const auto& rule : values) {
      if (Error err = allow ? rules.Allow(rule) : rules.Deny(rule))
        return Error::Text(fmt::format("{} {}: {}", key, rule, err.message()));
    }
    p.Targets = std::move(rules);
    return {};
  }
  if (key == "outbound") {
    std::optional<asio::ip::address_v4> v4;
    std::optional<asio::ip::address_v6> v6;
    for (const auto& text : values) {
      auto ip = ParseIP(text);
      if (ip) ip = Unmapped(*ip);
      if (!ip || ip->is_unspecified()) return Error::Text(fmt::format("outbound {}: not an IP address", text));
      if (ip->is_v4() ? v4.has_value() : v6.has_value())
        return Error::Text(fmt::format("outbound {}: a second {} address (one per family)", text,
                                       ip->is_v4() ? "IPv4" : "IPv6"));
      if (ip->is_v4()) {
        v4 = ip->to_v4();
      } else {
        v6 = ip->to_v6();
      }
    }
    // Both families are replaced together: one that the values do not name is cleared.
    p.OutboundIPv4 = v4;
    p.OutboundIPv6 = v6;
    return {};
  }
  const bool single = key == "max-sessions" || key == "rate" || key == "udp";
  if (!single) {
    return Error::Text(fmt::format("{}: no such key (a user's section takes {})", key,
                                   fmt::join(std::begin(kUserPolicyKeys), std::end(kUserPolicyKeys), ", ")));
  }
  if (Error err = OneValue(key, values)) return err;
  if (key == "max-sessions") {
    const auto [n, ok] = Number(values[0]);
    if (!ok) return Error::Text(fmt::format("max-sessions {}: not a whole number (0 for no cap)", values[0]));
    p.MaxSessions = static_cast<std::size_t>(n);
    return {};
  }
  if (key == "rate") {
    auto [rate, err] = ParseRate(values[0]);
    if (err) return err;
    p.Rate = rate;
    return {};
  }
  // udp
  if (values[0] != "true" && values[0] != "false") return Error::Text(fmt::format("udp {}: not true or false", values[0]));
  p.UDP = values[0] == "true";
  return {};
}

// `previous` may be null, for a user with no earlier account; `policy` may not, as it is read at
// once. A rate of 0 leaves both limiters unset.
std::shared_ptr<const UserAccount> MakeUserAccount(std::string name, std::shared_ptr<const UserPolicy> policy,
                                                   const UserAccount* previous) {
  auto account = std::make_shared<UserAccount>();
  account->Name = std::move(name);
  account->Load = previous ? previous->Load : std::make_shared<UserLoad>();
  if (policy->Rate > 0) {
    // Keeping the limiters at an unchanged rate keeps the bytes already reserved on the books; new
    // ones would start with a full bucket. The two are set together, so testing one is enough.
    if (previous && previous->FromClient && previous->FromClient->Rate() == policy->Rate) {
      account->FromClient = previous->FromClient;
      account->ToClient = previous->ToClient;
    } else {
      account->FromClient = std::make_shared<RateLimiter>(policy->Rate);
      account->ToClient = std::make_shared<RateLimiter>(policy->Rate);
    }
  }
  account->Policy = std::move(policy);
  return account;
}

}  // namespace socks5
