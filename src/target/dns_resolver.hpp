// Name lookups by DNS queries that block no thread: one resolver thread
// sends the queries and waits on their sockets, so any number of lookups can
// be under way at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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
// Whether a channel would take `servers` (as Channel takes them), checked
// without making one.
Error CheckServers(const std::string& servers);

// A DNS channel and the thread it runs on. Each server that looks names up
// by DNS has one of its own, made when it starts serving and freed with it;
// lookups made outside any server share the process's own.
class Channel {
 public:
  // Starts the thread. `servers` ("IP", "IP:port" or "[IPv6]:port",
  // comma-separated) replaces the name servers of /etc/resolv.conf; empty
  // keeps them. A channel that could not be made, or whose servers are not
  // addresses, fails every lookup with the reason, which Status() tells.
  explicit Channel(const std::string& servers = {});
  // Lookups still under way fail as cancelled (their `done` runs on the
  // thread first); then the thread is joined.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Why the channel cannot look names up; none when it can.
  Error Status() const;
  // Replaces the name servers (as the constructor takes them); empty
  // restores resolv.conf's. On a failure the servers in use stay.
  Error SetServers(const std::string& servers);
  // Looks `host` up on the channel's thread; `done` runs there with the
  // answer.
  void Lookup(std::string host, std::function<void(Answer)> done);
  // Lookups sent and not yet answered.
  std::size_t InFlight() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  // The constructor's servers were refused: set once, before any lookup.
  Error serversStatus_;
};

}  // namespace socks5::dns
