/*
 * Keeps a least-recently-seen table under one mutex: the list owns the key strings in order of
 * use, and the index finds a key's list node through a view of that string.
 */
#include "accounts/known_logins.hpp"

namespace socks5 {

std::string KnownLogins::KeyOf(std::string_view user, std::string_view network) {
  // A network's text holds no NUL byte: the key's last one ends the name.
  std::string key;
  key.reserve(user.size() + 1 + network.size());
  key.append(user).push_back('\0');
  key.append(network);
  return key;
}

bool KnownLogins::Contains(std::string_view user, std::string_view network) const {
  const std::string key = KeyOf(user, network);
  std::lock_guard lock(mu_);
  return index_.contains(key);
}

void KnownLogins::Add(std::string_view user, std::string_view network) {
  if (capacity_ == 0) return;
  std::string key = KeyOf(user, network);
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    // Splicing moves the node without copying it, so the index's view and iterator stay valid.
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    // The index goes first: its key views the string that pop_back destroys.
    index_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(std::move(key));
  index_.emplace(order_.front(), order_.begin());
}

}  // namespace socks5
