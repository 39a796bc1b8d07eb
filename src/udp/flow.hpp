// What a UDP worker asks of a flow, whichever mode made it: a symmetric
// exchange (udp/exchange.hpp, one outbound socket per pair of client and
// destination) or a cone mapping (udp/mapping.hpp, one outbound socket per
// client address and family). The worker sends payloads out through the
// flow's socket, counts it against the budget and the per-association cap,
// ends it when idle or evicted, and runs one receive loop
// (UDPWorker::AnswerLoop) over its socket for both kinds; the kind decides
// which received datagrams go on to the client and with which header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "platform/platform.hpp"
#include "socks5/server.hpp"
#include "socks5/store.hpp"
#include "udp/relay.hpp"

namespace socks5 {

class UDPWorker;

struct UDPFlow {
  UDPFlow(asio::io_context& ctx, const UDPSource& from) : sock(ctx), client(from) {}
  virtual ~UDPFlow() = default;
  UDPFlow(const UDPFlow&) = delete;
  UDPFlow& operator=(const UDPFlow&) = delete;

  asio::ip::udp::socket sock;  // the outbound socket
  UDPSource client;            // the client's address and the address it sent to
  ExchangeKey key;             // the client and the destination (a mapping: its family) as text
  AssociationPtr assoc;        // null when associations are not enforced
  std::size_t assocSlot = 0;   // index in the association's list for this worker
  bool closed = false;
  bool budgeted = false;       // holds one of the server's UDP socket budget
  std::uint64_t lastUsed = 0;  // worker's use clock, for least recently used
  std::chrono::steady_clock::time_point deadline{};

  // Whether payloads go out through the socket now (an exchange still
  // being dialled queues them).
  virtual bool Ready() const = 0;
  // Puts the datagrams just received on the socket (`got`) that go on to
  // the client into the worker's batch of answers, each behind its header;
  // drops the others, counted.
  virtual void TakeAnswers(UDPWorker& w, std::span<const platform::ReceiveSlot> got) = 0;
  // Trace lines for answers sent to the client, if the kind writes them
  // once sent.
  virtual void TraceSent(std::span<const platform::SendItem> sent) const = 0;
  // Takes the flow off the worker's lists of its kind, as it ends. Last
  // thing the worker does with it: those lists may hold the last reference
  // but for its task's.
  virtual void Unlist(UDPWorker& w) = 0;
};

}  // namespace socks5
