// The symmetric mode's flow: one pair of client and destination, with an
// outbound socket connected to the destination, the header its answers
// carry and the payloads that wait while it is dialled. Lives on one
// worker's thread. The worker's side (making, dialling, the target
// decision) is in udp/exchange.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "socks5/datagram.hpp"
#include "udp/flow.hpp"

namespace socks5 {

struct UDPExchange final : UDPFlow {
  using UDPFlow::UDPFlow;

  std::vector<std::string> routes;  // raw keys of the worker's routes naming it
  ByteSeq header;                   // the answers' SOCKS header
  std::size_t maxAnswer = 0;        // largest answer that fits one datagram to the client
  std::vector<ByteSeq> pending;     // payloads that came while dialling, in order
  bool ready = false;               // dialled: payloads go straight out

  bool Ready() const override { return ready; }
  void TakeAnswers(UDPWorker& w, std::span<const platform::ReceiveSlot> got) override;
  void TraceSent(std::span<const platform::SendItem> sent) const override;
  void Unlist(UDPWorker& w) override;
};

}  // namespace socks5
