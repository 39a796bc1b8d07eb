// The UDP relay: the server's UDP socket(s), their receive loops, the
// exchanges (one outbound socket per pair of client and destination), the
// association registry and the remembered local addresses. The relay
// (udp_relay.cpp) opens and serves the sockets; a worker's I/O and batching
// is in udp_worker.cpp, its exchanges' making and dialling in
// udp_exchange.cpp; the registry in udp_associations.cpp.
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
#include "rate_limit.hpp"
#include "udp_budget.hpp"
#include "udp_ports.hpp"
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

struct UDPExchange;

// One client's association, shared by every live control connection that
// names the same client. It ends when the last of them ends.
class Association {
 public:
  Association(ClientKey key, std::size_t workers, std::shared_ptr<const UserAccount> account = nullptr)
      : Key(std::move(key)), Account(std::move(account)), perWorker_(workers) {}
  const ClientKey Key;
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
  // The exchanges each worker holds; entry w is touched on worker w only.
  std::vector<std::vector<UDPExchange*>> perWorker_;
};
using AssociationPtr = std::shared_ptr<Association>;

// The live associations by client, with a count of control connections.
class UDPAssociations {
 public:
  explicit UDPAssociations(std::size_t workers) : workers_(workers) {}
  // One more control connection for `key`; a new association is made for
  // `account`'s user.
  AssociationPtr Add(const ClientKey& key, std::shared_ptr<const UserAccount> account = nullptr);
  // One control connection fewer; true when that ended the association.
  bool Release(const AssociationPtr& a);
  // The association that covers a sender: its exact address, else any port
  // of its IP.
  AssociationPtr Find(const asio::ip::udp::endpoint& client) const;
  // The live association that gives up an exchange when the UDP socket
  // budget is spent and `asker` wants one more (PickSocketDonor); null: the
  // asker's datagram is dropped.
  AssociationPtr PickDonor(const AssociationPtr& asker, std::size_t budget) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<ClientKey, AssociationPtr, ClientKeyHash> live_;
  std::size_t workers_;
};

// What a mapping remembers: the destinations its client has sent to, which
// are the senders its filter lets through, least recently used forgotten
// first, with the header their datagrams carry to the client.
struct ConeState {
  struct Sender {
    asio::ip::udp::endpoint at;
    ByteSeq header;
  };
  std::string mapKey;         // its key in the worker's mappings
  std::list<Sender> senders;  // most recently sent to first
  std::unordered_map<asio::ip::udp::endpoint, std::list<Sender>::iterator> byEndpoint;
  std::unordered_map<asio::ip::address, std::size_t> byAddress;  // remembered senders per IP
};

// One pair of client and destination: the outbound socket, where answers go
// and the header they carry. Lives on one worker's thread.
//
// In the cone modes the same record is a mapping: one unconnected outbound
// socket for every destination of a client address and family (`cone` set;
// `key.Remote` names the family), counted against the budget and the cap
// like an exchange.
struct UDPExchange {
  UDPExchange(asio::io_context& ctx, const UDPSource& from) : sock(ctx), client(from) {}

  asio::ip::udp::socket sock;  // connected to the destination once dialled
  UDPSource client;            // the client's address and the address it sent to
  ExchangeKey key;             // client and destination as address text
  std::vector<std::string> routes;  // raw keys of the worker's routes naming it
  ByteSeq header;              // the answers' SOCKS header
  std::size_t maxAnswer = 0;   // largest answer that fits one datagram to the client
  AssociationPtr assoc;        // null when associations are not enforced
  std::size_t assocSlot = 0;   // index in the association's list for this worker
  std::vector<ByteSeq> pending;  // payloads that came while dialling, in order
  bool ready = false;          // dialled: payloads go straight out
  bool closed = false;
  bool budgeted = false;       // holds one of the server's UDP socket budget
  std::uint64_t lastUsed = 0;  // worker's use clock, for least recently used
  std::chrono::steady_clock::time_point deadline{};
  std::unique_ptr<ConeState> cone;  // set for a mapping
};
using UDPExchangePtr = std::shared_ptr<UDPExchange>;

class UDPRelay;

// One UDP socket with its receive loop and the exchanges of the datagrams it
// receives. Everything here runs on the worker's thread.
class UDPWorker {
 public:
  UDPWorker(UDPRelay& relay, asio::io_context& ctx, std::size_t index);

  asio::io_context& Context() { return ctx_; }
  asio::ip::udp::socket& Socket() { return sock_; }
  std::size_t ExchangeCount() const { return count_.load(std::memory_order_relaxed); }

  // Sizes the buffers for the bound socket's family and sets it up.
  void Prepare(bool v6);
  asio::awaitable<Error> ReceiveLoop();
  asio::awaitable<void> SweepLoop();
  // Relays one datagram received by this worker.
  Error Handle(const UDPSource& from, const Datagram& d);
  // Ends the exchanges this worker holds for an association that ended.
  void EndAssociation(Association& a);
  // Ends exchanges other workers asked for under the per-association cap.
  void PayEvictions(Association& a);
  void Close();

 private:
  // The cone modes (udp_mapping.cpp): a datagram goes out through its
  // client's mapping for the destination's family, made on first use.
  Error HandleCone(const UDPSource& from, const Datagram& d);
  // `batched`: the payload stays valid until the receive loop's Flush.
  Error ConeSend(const UDPSource& from, const asio::ip::udp::endpoint& to, const ByteSeq* header,
                 const Datagram* d, ByteView payload, bool batched);
  std::tuple<UDPExchange*, Error> MappingFor(const UDPSource& from, bool v6);
  Error OpenMapping(UDPExchange& m, bool v6, const UserPolicy* user);
  // Remembers `to` as a sender the mapping lets through; fails when the
  // target policy forbids it.
  Error Remember(UDPExchange& m, const asio::ip::udp::endpoint& to, const ByteSeq* header, const Datagram* d);
  bool LetsThrough(const UDPExchange& m, const asio::ip::udp::endpoint& sender) const;
  asio::awaitable<void> RunMapping(UDPExchangePtr m);
  asio::awaitable<void> MappingAnswer(const UDPExchangePtr& m);
  asio::awaitable<void> ResolveConeName(std::string key, UDPSource from, std::string dst, ByteSeq header);
  void SweepCone(std::chrono::steady_clock::time_point now);

  Error NewPair(const UDPSource& from, const Datagram& d);
  // Counts a new exchange or mapping as this worker's and, with its slot in
  // the list of this worker's, as its association's.
  void Adopt(UDPExchange& ex);
  // Writes a payload to the exchange's destination now, or as part of the
  // batch that Flush sends.
  Error SendNow(UDPExchange& ex, ByteView payload);
  Error Forward(UDPExchange& ex, ByteView payload);
  Error Queue(UDPExchange& ex, ByteView payload);
  void Flush();
  bool SendAsOne(asio::ip::udp::socket& sock, const asio::const_buffer* bufs, std::size_t per, std::size_t count,
                 const asio::ip::udp::endpoint* to, const std::optional<asio::ip::address>* local);
  void MakeRoom(const AssociationPtr& a);
  // A socket of the spent budget for a new exchange of `asker`, taken from
  // the association that holds the most; fails when the datagram is to be
  // dropped.
  Error TakeSocket(const AssociationPtr& asker, const ExchangeKey& key);
  void End(UDPExchange& ex);
  void Sweep();
  RememberedSources& RememberedFor(const UDPExchange& ex);
  // A datagram dropped, or an exchange that could not be made, for a reason
  // outside input chose: logged limited by kind, so that a flood of them is
  // a line a second.
  void LogDrop(std::string_view kind, std::string_view text);
  void LogDrop(std::string_view kind, const Error& err);

  asio::awaitable<void> Run(UDPExchangePtr ex, std::string dst);
  asio::awaitable<bool> Dial(const UDPExchangePtr& ex, const std::string& dst);
  // The address to dial for `dst`: itself, or when the access policy or an
  // outbound address needs the resolved address, the first one allowed as
  // a literal, with the local address to leave from. Fails when no
  // address is allowed.
  struct DialPlan {
    std::string raddr;
    std::string outbound;  // empty: the system's choice
    // The same as addresses, when resolved: what a port of the range is
    // bound at (the outbound address, else any address of the family).
    std::optional<asio::ip::udp::endpoint> remote;
    asio::ip::address local;
  };
  asio::awaitable<std::tuple<DialPlan, Error>> Plan(const UDPExchange& ex, const std::string& dst);
  // Dials from the first free port of the outbound port range.
  asio::awaitable<std::tuple<asio::ip::udp::socket, Error>> DialInRange(const DialPlan& plan);
  asio::awaitable<void> Answer(const UDPExchangePtr& ex);
  // Sends a batch of answers (two buffers each: header and payload) to the
  // client of `ex` from the worker's socket, counted as sent unless the send
  // fails. Returns the send's failure.
  asio::awaitable<std::error_code> SendAnswers(UDPExchange& ex, std::span<const platform::SendItem> items,
                                               std::span<const asio::const_buffer> bufs);
  void TraceSent(const UDPExchange& ex, std::span<const platform::SendItem> sent);

  UDPRelay& relay_;
  Server& server_;
  asio::io_context& ctx_;
  MetricsShard& counts_;  // those of ctx_'s thread
  const std::size_t index_;
  asio::ip::udp::socket sock_;
  asio::steady_timer sweep_;
  std::size_t bufferSize_ = 0;  // largest datagram of the socket's family
  std::unique_ptr<std::uint8_t[]> buffers_;  // one batch of datagrams, in and out
  std::vector<platform::ReceiveSlot> slots_;

  // Live exchanges by the raw bytes of sender address and destination, so
  // that a datagram of a known pair costs one lookup.
  std::unordered_map<std::string, UDPExchangePtr> routes_;
  // The same exchanges by pair of address texts: one exchange per pair.
  std::unordered_map<ExchangeKey, UDPExchange*, ExchangeKeyHash> pairs_;
  std::string routeKey_;  // reused for every lookup
  // Cone modes: mappings by the client's raw address and the family, and
  // destinations named by host name, by client and name: the address they
  // resolved to, or the payloads that wait for it.
  std::unordered_map<std::string, UDPExchangePtr> mappings_;
  struct ConeName {
    std::optional<asio::ip::udp::endpoint> to;
    ByteSeq header;
    std::vector<ByteSeq> pending;
    std::chrono::steady_clock::time_point expires;
  };
  std::unordered_map<std::string, ConeName> coneNames_;
  std::vector<ByteSeq> coneHeaders_;  // headers of one batch's unknown senders
  std::atomic<std::size_t> count_{0};
  std::uint64_t useClock_ = 0;
  bool segmented_ = true;  // segmented sends work here
  RateLimitedLog drops_;
  bool dropsOwed_ = false;  // counts of drops not written yet

  // Payloads of consecutive datagrams for one exchange, sent in one batch.
  UDPExchange* outEx_ = nullptr;
  std::vector<asio::const_buffer> outBufs_;
  std::vector<asio::ip::udp::endpoint> outTo_;  // each payload's destination, for a mapping
  std::vector<platform::SendItem> outItems_;
  // One batch of answers of one exchange, sent to its client.
  std::vector<platform::SendItem> answerItems_;
  std::vector<asio::const_buffer> answerBufs_;
};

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

// The worker whose loop runs on this thread, if any.
UDPWorker* CurrentUDPWorker();

}  // namespace socks5
