// The outbound UDP port range: which port a new outbound socket tries
// first, and the failure when every port of the range is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "socks5/errors.hpp"
#include "socks5/server.hpp"

namespace socks5 {

class UDPPortPicker {
 public:
  explicit UDPPortPicker(UDPPortRange range) : range_(range) {}

  bool Active() const { return range_.Set(); }
  const UDPPortRange& Range() const { return range_; }
  std::size_t Size() const { return Active() ? std::size_t{range_.High} - range_.Low + 1 : 0; }

  // The port a new socket tries first: the one after the last socket's
  // first, so that sockets spread over the range and a port just given up
  // is tried last. The caller goes on with Next, wrapping round, for at
  // most Size ports.
  std::uint16_t First() {
    const std::size_t n = next_.fetch_add(1, std::memory_order_relaxed);
    return static_cast<std::uint16_t>(range_.Low + n % Size());
  }
  std::uint16_t Next(std::uint16_t port) const { return port >= range_.High ? range_.Low : port + 1; }

  // Every port of the range is taken: the datagram is dropped for want of
  // a port.
  Error Exhausted() const {
    return Error::Text(errc::udp_no_port,
                       fmt::format("outbound udp port range {}-{} used up", range_.Low, range_.High));
  }
  // A socket a replaced dial hook bound outside the range.
  Error Outside(std::uint16_t port) const {
    return Error::Text(errc::udp_no_port,
                       fmt::format("outbound udp socket got port {} outside the range {}-{}", port, range_.Low,
                                   range_.High));
  }

 private:
  const UDPPortRange range_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace socks5
