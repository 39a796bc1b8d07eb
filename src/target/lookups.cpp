/*
 * Runs lookups on a thread pool and on a DNS channel built at first demand, and keeps one
 * process-wide instance beside those made elsewhere. Settings given before that instance exists
 * wait in ProcessSettings and seed it; later ones reach it through Use. Where both locks are
 * needed, the process mutex is taken first, then the instance's mu_.
 */
#include "target/lookups.hpp"

#include <thread>

#include "target/dns_resolver.hpp"

namespace socks5 {

Lookups::Lookups(LookupSettings settings)
    : pool_(std::make_unique<LookupPool>(settings.threads, settings.queue, settings.perClient,
                                         settings.perClientQueue)),
      which_(settings.resolver),
      servers_(std::move(settings.dnsServers)) {}

Lookups::~Lookups() {
  channel_.reset();
  if (pool_->InFlight() > 0) {
    std::thread([pool = std::move(pool_)]() mutable { pool.reset(); }).detach();
  }
}

dns::Channel& Lookups::DNS() {
  // The acquire pairs with the release store below: a thread that sees the pointer also sees the
  // finished channel, and skips the lock.
  if (auto* made = made_.load(std::memory_order_acquire)) return *made;
  std::lock_guard lock(mu_);
  // Tested again under the lock, as two threads may both have found made_ null.
  if (!channel_) {
    channel_ = std::make_unique<dns::Channel>(servers_);
    made_.store(channel_.get(), std::memory_order_release);
  }
  return *channel_;
}

LookupLoad Lookups::Load() const {
  const auto* channel = made_.load(std::memory_order_acquire);
  return LookupLoad{pool_->InFlight() + (channel ? channel->InFlight() : 0), pool_->Waiting()};
}

Error Lookups::Use(Resolver which, const std::string& servers) {
  std::lock_guard lock(mu_);
  if (which == Resolver::DNS) {
    if (channel_) {
      // The live channel goes first: if it refuses the servers, servers_ and which_ keep their old
      // values.
      if (Error err = channel_->SetServers(servers)) return err;
    }
    servers_ = servers;
  }
  which_ = which;
  return {};
}

namespace {

struct ProcessSettings {
  std::mutex mu;
  Resolver which = dns::Available() ? Resolver::DNS : Resolver::System;
  std::string servers;
  Lookups* lookups = nullptr;  // once made
};

ProcessSettings& Process() {
  // Never freed, so a thread still running at exit finds the mutex intact.
  static auto* settings = new ProcessSettings();
  return *settings;
}

}  // namespace

Resolver ProcessResolver() {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  return p.which;
}

std::string ProcessDNSServers() {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  return p.servers;
}

Error SetProcessResolver(Resolver which, const std::string& servers) {
  if (which == Resolver::DNS) {
    if (!dns::Available()) return Error::Text("resolver dns: not in this build");
    if (Error err = dns::CheckServers(servers)) return err;
  }
  auto& p = Process();
  std::lock_guard lock(p.mu);
  if (p.lookups) {
    if (Error err = p.lookups->Use(which, servers)) return err;
  }
  p.which = which;
  if (which == Resolver::DNS) p.servers = servers;
  return {};
}

Lookups& ProcessLookups() {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  if (!p.lookups) {
    LookupSettings settings;
    settings.resolver = p.which;
    settings.dnsServers = p.servers;
    p.lookups = new Lookups(std::move(settings));
  }
  return *p.lookups;
}

LookupLoad ProcessLookupLoad() {
  auto& p = Process();
  std::lock_guard lock(p.mu);
  return p.lookups ? p.lookups->Load() : LookupLoad{};
}

}  // namespace socks5
