// The name lookups of one server: its lookup pool, with the server's limits,
// and its DNS channel, so that two servers in one process keep their own
// settings and their own counts. Lookups made outside any server (a hook an
// embedder calls directly) go through the process's own, which UseResolver
// configures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include <asio/awaitable.hpp>

#include "socks5/errors.hpp"
#include "socks5/hooks.hpp"

namespace socks5 {

namespace dns {
class Channel;
}

// How a Lookups looks names up, and its pool's limits (see LookupPool).
struct LookupSettings {
  Resolver resolver = Resolver::System;
  std::string dnsServers;  // empty: resolv.conf's
  std::size_t threads = kLookupThreads;
  std::size_t queue = kLookupQueue;
  std::size_t perClient = kLookupsPerClient;
  std::size_t perClientQueue = kLookupQueuePerClient;
};

class Lookups {
 public:
  // Starts the pool's threads; the DNS channel is made at the first lookup
  // that needs it.
  explicit Lookups(LookupSettings settings);
  // Ends the DNS channel's lookups and joins its thread, then the pool's
  // threads. A system lookup cannot be cut short: when one still runs, the
  // pool is let go of on a thread of its own, which ends once it returns,
  // rather than holding up whoever destroys this.
  ~Lookups();
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  Resolver Which() const { return which_.load(); }
  LookupPool& Pool() { return *pool_; }
  // The DNS channel, made on first use with the servers set.
  dns::Channel& DNS();
  // Lookups on the pool and the DNS channel, and those waiting for a pool
  // thread.
  LookupLoad Load() const;

  // Switches the resolver (see UseResolver): new DNS servers apply to the
  // channel at once when it is made already.
  Error Use(Resolver which, const std::string& servers);

 private:
  std::unique_ptr<LookupPool> pool_;
  std::atomic<Resolver> which_;
  mutable std::mutex mu_;  // guards servers_ and the making of channel_
  std::string servers_;
  std::unique_ptr<dns::Channel> channel_;
  std::atomic<dns::Channel*> made_{nullptr};  // channel_ once made, for readers without the lock
};

// What UseResolver set for the process (servers empty: resolv.conf's),
// read without making the process's lookups.
Resolver ProcessResolver();
std::string ProcessDNSServers();
// Sets them, after checking them; applies them to the process's lookups
// when those are made already.
Error SetProcessResolver(Resolver which, const std::string& servers);
// The process's own lookups, made on first use and never destroyed, so that
// a lookup that still blocks at exit does not hold the process up.
Lookups& ProcessLookups();
// Their load; nothing under way before they are made (reading it makes
// nothing).
LookupLoad ProcessLookupLoad();

class Server;
// The lookups of `s`, made from its settings when it starts serving (or at
// a lookup before that).
Lookups& LookupsOf(const Server& s);

// ResolveOffThread through `lookups`: `client` is the fairness key
// (LookupClientKey), "" for none.
asio::awaitable<std::tuple<NetAddr, Error>> ResolveOffThreadWith(Lookups& lookups, std::string network,
                                                                 std::string addr, std::chrono::milliseconds timeout,
                                                                 std::string client);

}  // namespace socks5
