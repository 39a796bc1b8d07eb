// One UDP socket of the server with its receive loop, the batching of what
// goes out, and the routing of each datagram to its flow: an exchange
// (symmetric mode, udp/exchange.hpp) or a mapping (cone modes,
// udp/mapping.hpp). Everything here runs on the worker's thread, so the
// flows need no locks; answers go back through the same worker's socket.
//
// A datagram reaches the worker through the server's handler: the receive
// loop hands each one to Handler::UDPHandle with itself in
// UDPSource::Receiver, and DefaultHandle::UDPHandle relays it through that
// worker (Handle).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "platform/platform.hpp"
#include "accounts/rate_limit.hpp"
#include "socks5/datagram.hpp"
#include "socks5/errors.hpp"
#include "socks5/metrics.hpp"
#include "socks5/server.hpp"
#include "udp/exchange.hpp"
#include "udp/flow.hpp"
#include "udp/mapping.hpp"
#include "udp/relay.hpp"

namespace socks5 {

class UDPWorker {
 public:
  UDPWorker(UDPRelay& relay, asio::io_context& ctx, std::size_t index);

  asio::io_context& Context() { return ctx_; }
  asio::ip::udp::socket& Socket() { return sock_; }
  Server& Owner() { return server_; }
  std::size_t ExchangeCount() const { return count_.load(std::memory_order_relaxed); }

  // Sizes the buffers for the bound socket's family and sets it up.
  void Prepare(bool v6);
  asio::awaitable<Error> ReceiveLoop();
  // Ends idle flows and expired host names, on one timer.
  asio::awaitable<void> SweepLoop();
  // Relays one datagram received by this worker.
  Error Handle(const UDPSource& from, const Datagram& d);
  // Ends the flows this worker holds for an association that ended.
  void EndAssociation(Association& a);
  // Ends flows other workers asked for under the per-association cap.
  void PayEvictions(Association& a);
  void Close();

 private:
  friend struct UDPExchange;
  friend struct UDPMapping;

  // ---- Every flow (udp/worker.cpp)

  // The association of a sender a new flow (or a name lookup) is for: fails
  // when the client rules refuse the sender or, with associations
  // enforced, when it has no live one. Null without enforcement.
  std::tuple<AssociationPtr, Error> Admit(const asio::ip::udp::endpoint& from, const std::string& src) const;
  // Counts a new flow as this worker's and, with its slot in the list of
  // this worker's, as its association's.
  void Adopt(UDPFlow& f);
  void MakeRoom(const AssociationPtr& a);
  // A socket of the spent budget for a new flow of `asker`, taken from the
  // association that holds the most; fails when the datagram is to be
  // dropped.
  Error TakeSocket(const AssociationPtr& asker, const ExchangeKey& key);
  void End(UDPFlow& f);
  void Sweep();
  // The flow's receive loop, the same for both kinds: waits for the socket,
  // receives a batch, lets the flow pick and wrap the answers and sends
  // them to the client. Ends when the flow ends, its association ends, a
  // send to the client fails or the socket fails for good; a transient
  // failure (an ICMP error such as connection refused) is passed over.
  asio::awaitable<void> AnswerLoop(UDPFlow& f);
  // Sends a batch of answers (two buffers each: header and payload) to the
  // client of `f` from the worker's socket, counted as sent unless the
  // send fails. Returns the send's failure.
  asio::awaitable<std::error_code> SendAnswers(UDPFlow& f, std::span<const platform::SendItem> items,
                                               std::span<const asio::const_buffer> bufs);
  // Payloads for one flow join the batch that Flush sends (`to`: each
  // one's destination, for a mapping).
  void Batch(UDPFlow& f, ByteView payload, const asio::ip::udp::endpoint* to);
  void Flush();
  bool SendAsOne(asio::ip::udp::socket& sock, const asio::const_buffer* bufs, std::size_t per, std::size_t count,
                 const asio::ip::udp::endpoint* to, const std::optional<asio::ip::address>* local);
  RememberedSources& RememberedFor(const UDPFlow& f);
  // A datagram dropped, or a flow that could not be made, for a reason
  // outside input chose: logged limited by kind, so that a flood of them is
  // a line a second.
  void LogDrop(std::string_view kind, std::string_view text);
  void LogDrop(std::string_view kind, const Error& err);

  // ---- The symmetric mode (udp/exchange.cpp)

  Error NewPair(const UDPSource& from, const Datagram& d);
  // Writes a payload to the exchange's destination now, or as part of the
  // batch that Flush sends.
  Error SendNow(UDPExchange& ex, ByteView payload);
  Error Forward(UDPExchange& ex, ByteView payload);
  Error Queue(UDPExchange& ex, ByteView payload);
  asio::awaitable<void> Run(std::shared_ptr<UDPExchange> ex, std::string dst);
  asio::awaitable<bool> Dial(const std::shared_ptr<UDPExchange>& ex, const std::string& dst);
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

  // ---- The cone modes (udp/mapping.cpp)

  // A datagram goes out through its client's mapping for the destination's
  // family, made on first use.
  Error HandleCone(const UDPSource& from, const Datagram& d);
  // `batched`: the payload stays valid until the receive loop's Flush.
  Error ConeSend(const UDPSource& from, const asio::ip::udp::endpoint& to, const ByteSeq* header,
                 const Datagram* d, ByteView payload, bool batched);
  std::tuple<UDPMapping*, Error> MappingFor(const UDPSource& from, bool v6);
  Error OpenMapping(UDPMapping& m, bool v6, const UserPolicy* user);
  // Remembers `to` as a sender the mapping lets through; fails when the
  // target policy forbids it.
  Error Remember(UDPMapping& m, const asio::ip::udp::endpoint& to, const ByteSeq* header, const Datagram* d);
  bool LetsThrough(const UDPMapping& m, const asio::ip::udp::endpoint& sender) const;
  asio::awaitable<void> RunMapping(std::shared_ptr<UDPMapping> m);
  asio::awaitable<void> ResolveConeName(std::string key, UDPSource from, std::string dst, ByteSeq header);
  void SweepCone(std::chrono::steady_clock::time_point now);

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
  std::unordered_map<std::string, std::shared_ptr<UDPExchange>> routes_;
  // The same exchanges by pair of address texts: one exchange per pair.
  std::unordered_map<ExchangeKey, UDPExchange*, ExchangeKeyHash> pairs_;
  std::string routeKey_;  // reused for every lookup
  // Cone modes: mappings by the client's raw address and the family, and
  // destinations named by host name, by client and name: the address they
  // resolved to, or the payloads that wait for it.
  std::unordered_map<std::string, std::shared_ptr<UDPMapping>> mappings_;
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

  // Payloads of consecutive datagrams for one flow, sent in one batch.
  UDPFlow* outFlow_ = nullptr;
  std::vector<asio::const_buffer> outBufs_;
  std::vector<asio::ip::udp::endpoint> outTo_;  // each payload's destination, for a mapping
  std::vector<platform::SendItem> outItems_;
  // One batch of answers of one flow, sent to its client.
  std::vector<platform::SendItem> answerItems_;
  std::vector<asio::const_buffer> answerBufs_;
};

}  // namespace socks5
