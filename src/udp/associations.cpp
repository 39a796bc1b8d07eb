// The association registry and the remembered local addresses: the state
// the UDP workers share.
#include "udp/relay.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "socks5/address.hpp"

namespace socks5 {

// ---------------------------------------------------------------------------
// Remembered local addresses

std::optional<std::string> RememberedSources::Lookup(const ExchangeKey& key) {
  // A lookup changes neither the entry's time nor its place in the list; Put renews both.
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second->laddr;
}

// The list runs from newest to oldest and index_ maps each key to its list node, so a known pair
// is found without a search and the entries to evict are at the back.
void RememberedSources::Put(const ExchangeKey& key, std::string laddr, std::size_t bound,
                            std::chrono::seconds idle) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->laddr = std::move(laddr);
    it->second->used = now;
    // Splicing moves the node without invalidating iterators, so the one held in index_ stays
    // good.
    lru_.splice(lru_.begin(), lru_, it->second);
  } else {
    lru_.push_front(Entry{key, std::move(laddr), now});
    index_.emplace(key, lru_.begin());
  }
  // The oldest go: beyond the bound, and those unused too long.
  while (!lru_.empty() && (lru_.size() > std::max<std::size_t>(bound, 1) || now - lru_.back().used > idle)) {
    // The index entry goes first, because its key is read from the node that pop_back destroys. A
    // bound of 0 counts as 1, so the entry just put is not pushed out by the size limit.
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

void RememberedSources::Clear() {
  std::lock_guard lock(mu_);
  index_.clear();
  lru_.clear();
}

std::size_t RememberedSources::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

// ---------------------------------------------------------------------------
// Association registry

std::size_t ClientKeyHash::operator()(const ClientKey& k) const noexcept {
  std::size_t h = k.port;
  // An IPv4 address and its IPv4-mapped IPv6 form hash differently, so keys must be unmapped
  // before they get here, as Find does.
  if (k.ip.is_v4()) {
    h ^= std::hash<std::uint32_t>{}(k.ip.to_v4().to_uint()) * 31;
  } else {
    const auto b = k.ip.to_v6().to_bytes();
    h ^= std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())) * 31;
  }
  return h;
}

// Control connections with the same key share one association, and each Add needs its own Release.
// The account of the first one stays: a later caller's is ignored, so that caller has to compare
// it with the association's.
AssociationPtr UDPAssociations::Add(const ClientKey& key, std::shared_ptr<const UserAccount> account) {
  std::lock_guard lock(mu_);
  auto& slot = live_[key];
  if (!slot) slot = std::make_shared<Association>(key, workers_, std::move(account), networks_);
  ++slot->connections_;
  return slot;
}

// True only for the last holder: with two connections the first call takes the count from 2 to 1
// and returns false, the second reaches 0 and ends the association.
bool UDPAssociations::Release(const AssociationPtr& a) {
  {
    std::lock_guard lock(mu_);
    if (--a->connections_ > 0) return false;
    live_.erase(a->Key);
    // Set under the lock: a datagram that finds the association in the
    // registry finds it live, and one that finds it ended is refused.
    a->ended_.store(true, std::memory_order_release);
  }
  // Done outside the registry lock, since the store has a mutex of its own.
  a->Remembered.Clear();
  return true;
}

AssociationPtr UDPAssociations::Find(const asio::ip::udp::endpoint& client) const {
  const ClientKey exact{Unmapped(client.address()), client.port()};
  std::lock_guard lock(mu_);
  if (auto it = live_.find(exact); it != live_.end()) return it->second;
  // Port 0 stands for a client that named no port: a datagram from port 5000 tries the key with
  // 5000 first, then the one with 0.
  if (auto it = live_.find(ClientKey{exact.ip, 0}); it != live_.end()) return it->second;
  return nullptr;
}

AssociationPtr UDPAssociations::PickDonor(const AssociationPtr& asker, std::size_t budget) const {
  std::vector<SocketHolder> held;
  // These point into live_ itself, so the lock has to be held until the donor has been copied out.
  std::vector<const AssociationPtr*> who;
  std::unordered_map<std::string_view, std::size_t> networks;  // network: its number
  std::optional<std::size_t> askerAt;
  std::lock_guard lock(mu_);
  held.reserve(live_.size());
  who.reserve(live_.size());
  for (const auto& [key, a] : live_) {
    if (a == asker) askerAt = held.size();
    // The size is read before the insertion, so new networks are numbered 0, 1, 2 and a known one
    // keeps its number.
    const std::size_t network = networks.try_emplace(a->Network, networks.size()).first->second;
    held.push_back({a->Exchanges.load(std::memory_order_relaxed), network});
    who.push_back(&a);
  }
  if (!askerAt) return nullptr;  // it has just ended
  const auto donor = PickSocketDonor(held, *askerAt, budget);
  return donor ? *who[*donor] : nullptr;
}

namespace {

// The store that holds a pair's remembered address: its client's
// association's, or the server-wide one.
RememberedSources* StoreFor(UDPRelay& relay, const Server& s, const ExchangeKey& key) {
  // With LimitUDP set, the client's text is parsed back into an endpoint to find its association;
  // null means that it did not parse or that no association is live for it.
  if (!s.LimitUDP) return &relay.OpenRemembered();
  std::string host, port;
  if (SplitHostPort(key.Client, host, port)) return nullptr;
  auto ip = ParseIP(host);
  auto p = ParsePort(port);
  if (!ip || !p) return nullptr;
  auto a = relay.Associations().Find(asio::ip::udp::endpoint(*ip, *p));
  return a ? &a->Remembered : nullptr;
}

}  // namespace

std::optional<std::string> Server::RememberedUDPSrc(const ExchangeKey& key) const {
  if (!udp_) return std::nullopt;
  RememberedSources* store = StoreFor(*udp_, *this, key);
  return store ? store->Lookup(key) : std::nullopt;
}

// Without a relay or a store for the pair, the address is silently not remembered.
void Server::RememberUDPSrc(const ExchangeKey& key, std::string laddr) {
  if (!udp_) return;
  if (RememberedSources* store = StoreFor(*udp_, *this, key))
    store->Put(key, std::move(laddr), MaxRememberedUDPSources, UDPSrcIdle);
}

}  // namespace socks5
