// The users who logged in from a client network before: their next checks
// wait in the password check pool's own lane, apart from strangers'.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace socks5 {

// A bounded table of (user, network) pairs, the least recently seen
// forgotten first. Safe to use from any thread.
class KnownLogins {
 public:
  explicit KnownLogins(std::size_t capacity = 4096) : capacity_(capacity) {}

  bool Contains(std::string_view user, std::string_view network) const;
  // Remembers a pair, or marks it seen now.
  void Add(std::string_view user, std::string_view network);

 private:
  static std::string KeyOf(std::string_view user, std::string_view network);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::string> order_;  // most recently seen first
  std::unordered_map<std::string_view, std::list<std::string>::iterator> index_;
};

}  // namespace socks5
