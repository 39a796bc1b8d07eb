// A thread-safe in-memory map, and the key of a UDP exchange.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace socks5 {

// The pair of a client's address text and a destination's address text.
struct ExchangeKey {
  std::string Client;
  std::string Remote;
  friend bool operator==(const ExchangeKey&, const ExchangeKey&) = default;
};

struct ExchangeKeyHash {
  std::size_t operator()(const ExchangeKey& k) const noexcept {
    const std::size_t a = std::hash<std::string>{}(k.Client);
    const std::size_t b = std::hash<std::string>{}(k.Remote);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

template <class Key, class Value, class Hash = std::hash<Key>>
class KeyValueStore {
 public:
  // Inserts or replaces.
  void put(const Key& key, Value value) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }

  // The value and whether it was found.
  std::pair<Value, bool> lookup(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return {Value{}, false};
    return {it->second, true};
  }

  // Removes the key if present.
  void remove(const Key& key) {
    std::lock_guard lock(mu_);
    map_.erase(key);
  }

  // Inserts `make()` when the key is absent; returns the stored value and
  // whether this call inserted it. Atomic with respect to the other calls.
  template <class Make>
  std::pair<Value, bool> lookupOrInsert(const Key& key, Make&& make) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it != map_.end()) return {it->second, false};
    auto [pos, inserted] = map_.emplace(key, make());
    return {pos->second, true};
  }

  // Removes the key only while it still maps to `expected`.
  bool removeIf(const Key& key, const Value& expected) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end() || !(it->second == expected)) return false;
    map_.erase(it);
    return true;
  }

  // Removes every entry for which pred(key, value) is true.
  template <class Pred>
  std::size_t removeWhere(Pred&& pred) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto it = map_.begin(); it != map_.end();) {
      if (pred(it->first, it->second)) {
        it = map_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Key, Value, Hash> map_;
};

}  // namespace socks5
