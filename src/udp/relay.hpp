// The UDP relay: the server's UDP socket(s), the association registry and
// the remembered local addresses. The relay (udp/relay.cpp) opens and
// serves the sockets; each socket has a worker (udp/worker.hpp) with its
// receive loop, batching and routing, and the worker's flows: symmetric
// exchanges (udp/exchange.hpp) or cone mappings (udp/mapping.hpp). The
// registry is in udp/associations.cpp.
//
// Threads: on Linux every I/O thread owns one UDP socket on the server's
// port (SO_REUSEPORT), so the kernel spreads client flows over the threads
// and each flow stays on one. A worker (one per socket) keeps the exchanges
// of the datagrams it receives; they are touched on its thread only, so they
// need no locks. Answers go back through the same worker's socket. Where
// the platform cannot spread one port's flows over several sockets
// (Windows) there is one socket, and so one worker, per listen address.
// Only the association registry and the remembered local addresses are
// shared between threads, and they are used on the first datagram of a pair
// and when an association begins or ends, never for a datagram of a known
// pair.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "socks5/datagram.hpp"
#include "socks5/errors.hpp"
#include "socks5/hooks.hpp"
#include "socks5/log.hpp"
#include "socks5/messages.hpp"
#include "platform/platform.hpp"
#include "socks5/server.hpp"
#include "socks5/store.hpp"
#include "accounts/rate_limit.hpp"
#include "udp/budget.hpp"
#include "udp/ports.hpp"
#include "target/resolver.hpp"

namespace socks5 {

// UDP ASSOCIATE on an accepted control connection: replies with the relay's
// address and keeps the client associated until the connection ends.
// The association is for the session's client (record.Client); the record
// gets the relay's address and the payload bytes relayed.
asio::awaitable<Error> UDPAssociate(Server& s, asio::ip::tcp::socket& conn, const Request& r,
                                    SessionRecord& record);

// Local addresses of outbound sockets, remembered per pair so that a pair's
// next exchange leaves from the same address and port. Least recently used
// entries go first when the store is full or they have gone unused too long.
class RememberedSources {
 public:
  std::optional<std::string> Lookup(const ExchangeKey& key);
  void Put(const ExchangeKey& key, std::string laddr, std::size_t bound, std::chrono::seconds idle);
  void Clear();
  std::size_t Size() const;

 private:
  struct Entry {
    ExchangeKey key;
    std::string laddr;
    std::chrono::steady_clock::time_point used;
  };
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<ExchangeKey, std::list<Entry>::iterator, ExchangeKeyHash> index_;
};

// The client an association admits: the control connection's IP, and the
// port its request named (0: any port of that IP).
struct ClientKey {
  asio::ip::address ip;
  std::uint16_t port = 0;
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

struct ClientKeyHash {
  std::size_t operator()(const ClientKey& k) const noexcept;
};

struct UDPFlow;

// One client's association, shared by every live control connection that
// names the same client. It ends when the last of them ends.
class Association {
 public:
  Association(ClientKey key, std::size_t workers, std::shared_ptr<const UserAccount> account = nullptr,
              ClientNetworkPrefix networks = {})
      : Key(std::move(key)), Network(LookupClientKey(Key.ip, networks)), Account(std::move(account)),
        perWorker_(workers) {}
  const ClientKey Key;
  // The client's network, the unit the socket budget is fair between.
  const std::string Network;
  // The user of the control connection that made it, null without one:
  // its target rules and outbound address apply to every datagram.
  const std::shared_ptr<const UserAccount> Account;
  // Whether a datagram of `bytes` payload fits the user's rate that way
  // now (and takes it from the rate). A datagram over the rate is dropped:
  // holding it back would hold every other pair of the worker too.
  bool WithinRate(Direction way, std::size_t bytes) const {
    if (!Account || !Account->FromClient) return true;
    RateLimiter& bucket = way == Direction::ClientToTarget ? *Account->FromClient : *Account->ToClient;
    return bucket.TryTake(bytes, std::chrono::steady_clock::now());
  }
  bool Ended() const { return ended_.load(std::memory_order_acquire); }

  // The client's remembered local addresses; cleared when it ends.
  RememberedSources Remembered;
  // Live exchanges on every thread, for the per-association cap.
  std::atomic<std::size_t> Exchanges{0};
  // Exchanges other threads are asked to end because a thread with none of
  // this association's exchanges made one beyond the cap.
  std::atomic<std::size_t> EvictionsOwed{0};
  // Payload bytes relayed for the client, either way, on every thread.
  std::atomic<std::uint64_t> BytesFromClient{0};
  std::atomic<std::uint64_t> BytesToClient{0};

 private:
  friend class UDPAssociations;
  friend class UDPWorker;
  int connections_ = 0;  // under the registry's lock
  std::atomic<bool> ended_{false};
  // The flows (exchanges or mappings) each worker holds; entry w is touched
  // on worker w only.
  std::vector<std::vector<UDPFlow*>> perWorker_;
};
using AssociationPtr = std::shared_ptr<Association>;

// The live associations by client, with a count of control connections.
class UDPAssociations {
 public:
  UDPAssociations(std::size_t workers, ClientNetworkPrefix networks) : workers_(workers), networks_(networks) {}
  // One more control connection for `key`; a new association is made for
  // `account`'s user.
  AssociationPtr Add(const ClientKey& key, std::shared_ptr<const UserAccount> account = nullptr);
  // One control connection fewer; true when that ended the association.
  bool Release(const AssociationPtr& a);
  // The association that covers a sender: its exact address, else any port
  // of its IP.
  AssociationPtr Find(const asio::ip::udp::endpoint& client) const;
  // The live association that gives up an exchange when the UDP socket
  // budget is spent and `asker` wants one more (PickSocketDonor, by client
  // network); null: the asker's datagram is dropped.
  AssociationPtr PickDonor(const AssociationPtr& asker, std::size_t budget) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<ClientKey, AssociationPtr, ClientKeyHash> live_;
  std::size_t workers_;
  ClientNetworkPrefix networks_;
};

class UDPWorker;

// The UDP side of one server.
class UDPRelay {
 public:
  // With `addresses` listen addresses: a worker per address and socket.
  UDPRelay(Server& s, const std::vector<asio::io_context*>& contexts, std::size_t addresses);
  ~UDPRelay();
  UDPRelay(const UDPRelay&) = delete;
  UDPRelay& operator=(const UDPRelay&) = delete;

  Server& Owner() { return server_; }
  UDPSocketBudget& Budget() { return budget_; }
  UDPAssociations& Associations() { return associations_; }
  RememberedSources& OpenRemembered() { return openRemembered_; }
  UDPPortPicker& Ports() { return portPicker_; }

  // Binds the sockets to the listen addresses (`texts` names them in
  // failures): one per I/O thread where the platform shares a port, else
  // one, for each address.
  Error Open(const std::vector<NetAddr>& addrs, const std::vector<std::string>& texts);
  // The port bound for listen address `i`.
  std::uint16_t Port(std::size_t i = 0) const { return i < ports_.size() ? ports_[i] : 0; }
  std::size_t SocketCount() const { return workers_.size(); }
  // Runs the receive loops until every one has ended; the first failure.
  Error Serve();
  // Closes the sockets, which ends the receive loops. Any thread.
  void Close();

  // One more control connection for the client, and one fewer: the last
  // ends the association on every worker.
  AssociationPtr Associate(const ClientKey& key, std::shared_ptr<const UserAccount> account = nullptr);
  void EndAssociation(const AssociationPtr& a);
  // Asks the other workers to end exchanges owed under the cap.
  void RequestEvictions(const AssociationPtr& a, std::size_t from);

  std::size_t ExchangeCount() const;
  std::vector<std::size_t> ExchangesPerWorker() const;

 private:
  Server& server_;
  UDPSocketBudget budget_;  // outlives the workers, whose exchanges give back to it
  std::vector<std::unique_ptr<UDPWorker>> workers_;
  UDPAssociations associations_;
  RememberedSources openRemembered_;  // when associations are not enforced
  UDPPortPicker portPicker_;
  std::vector<std::uint16_t> ports_;   // per listen address
};

}  // namespace socks5
