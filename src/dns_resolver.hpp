// Name lookups by DNS queries that block no thread: one resolver thread
// sends the queries and waits on their sockets, so any number of lookups can
// be under way at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "socks5/errors.hpp"

namespace socks5::dns {

struct Answer {
  std::vector<asio::ip::address> ips;  // IPv4 first
  bool notFound = false;               // the name has no address in DNS or the hosts file
  std::string why;                     // why the lookup failed; empty on success
};

// Whether this build has the resolver.
bool Available();
// Replaces the name servers (see UseResolver); empty restores resolv.conf's.
Error SetServers(const std::string& servers);
// Looks `host` up on the resolver thread; `done` runs there with the answer.
void Lookup(std::string host, std::function<void(Answer)> done);
// Lookups sent and not yet answered.
std::size_t InFlight();

}  // namespace socks5::dns
