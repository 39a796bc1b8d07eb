// The cone modes' flow: one unconnected outbound socket for every
// destination of a client address and family (`key.Remote` names the
// family), so that every destination sees the same source address and
// port. It remembers the destinations its client has sent to, which are the
// senders its filter lets through, least recently used forgotten first,
// with the header their datagrams carry to the client. The worker's side
// (making, the filter, name lookups) is in udp/mapping.cpp.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include "socks5/datagram.hpp"
#include "udp/flow.hpp"

namespace socks5 {

struct UDPMapping final : UDPFlow {
  using UDPFlow::UDPFlow;

  struct Sender {
    asio::ip::udp::endpoint at;
    ByteSeq header;
  };
  std::string mapKey;         // its key in the worker's mappings
  std::list<Sender> senders;  // most recently sent to first
  std::unordered_map<asio::ip::udp::endpoint, std::list<Sender>::iterator> byEndpoint;
  std::unordered_map<asio::ip::address, std::size_t> byAddress;  // remembered senders per IP

  bool Ready() const override { return true; }
  void TakeAnswers(UDPWorker& w, std::span<const platform::ReceiveSlot> got) override;
  // A mapping's answers carry each sender's header: traced as they arrive.
  void TraceSent(std::span<const platform::SendItem>) const override {}
  void Unlist(UDPWorker& w) override;
};

}  // namespace socks5
