// What the UDP worker's files share: payload sizes, the kinds of drops and
// the address texts of trace lines.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include "socks5/address.hpp"
#include "socks5/datagram.hpp"
#include "socks5/errors.hpp"
#include "socks5/metrics.hpp"
#include "platform/platform.hpp"

namespace socks5 {
struct UDPFlow;
}

namespace socks5::udp {

// The raw sender address as the socket reports it, followed by the
// datagram's address type, address and port.
void BuildRouteKey(std::string& key, const asio::ip::udp::endpoint& from, const Datagram& d);

// Adds the payloads of answers to the client's association before they are
// sent, and takes those that could not be sent off again.
void CountAnswers(const UDPFlow& f, std::span<const platform::SendItem> answers, MetricsShard& counts);
void UncountAnswers(const UDPFlow& f, std::span<const platform::SendItem> unsent, MetricsShard& counts);

// The largest UDP payload of a family: 65535 less the IPv4 header (20) and
// the UDP header (8), or, for IPv6 whose header is not counted, less the UDP
// header alone.
inline constexpr std::size_t kMaxPayloadV4 = 65507;
inline constexpr std::size_t kMaxPayloadV6 = 65527;

// The failures of a datagram that tell why it was dropped carry a kind.
inline Error NotAssociated(const std::string& src) {
  return Error::Text(errc::udp_not_associated,
                     fmt::format("This udp address {} is not associated with tcp", src));
}

// The queue of a flow being opened (or of a name being looked up) is full.
inline Error QueueFull(std::string text) { return Error::Text(errc::udp_queue_full, std::move(text)); }

inline Error OverRate(const std::string& client) {
  return Error::Text(errc::over_rate, fmt::format("udp datagram for {} dropped: over its user's rate", client));
}

// The kinds drop lines are limited by, one per DatagramDrop.
inline constexpr std::string_view kDropKinds[kDatagramDrops] = {"malformed",      "fragmented", "too large",
                                                         "not associated", "denied",     "queue full",
                                                         "send failed",    "no udp socket", "over rate",
                                                         "filtered",       "no udp port",   "loop"};
inline std::string_view DropKind(DatagramDrop why) { return kDropKinds[static_cast<std::size_t>(why)]; }
// Exchanges whose dial failed.
inline constexpr std::string_view kDialFailedKind = "dial failed";

// The kind of drop a datagram's failure is, by the failure's kind. Any
// other failure, a system error among them, is the send's: a system code
// means only what the system said (a full socket buffer, ENOBUFS, is a
// failed send, not a full queue).
inline DatagramDrop DropReason(const Error& err) {
  if (err.Is(errc::not_allowed)) return DatagramDrop::Denied;
  if (err.Is(errc::over_rate)) return DatagramDrop::OverRate;
  if (err.Is(errc::udp_not_associated)) return DatagramDrop::NotAssociated;
  if (err.Is(errc::udp_queue_full)) return DatagramDrop::QueueFull;
  if (err.Is(errc::udp_no_socket)) return DatagramDrop::NoSocket;
  if (err.Is(errc::udp_no_port)) return DatagramDrop::NoPort;
  if (err.Is(errc::udp_loop)) return DatagramDrop::Loop;
  return DatagramDrop::SendFailed;
}

// The kind of drop line for a destination the target decision refused:
// denied by the target policy, aimed at the relay itself, or a failed lookup.
inline std::string_view PlanFailureKind(const Error& err) {
  if (err.Is(errc::not_allowed)) return DropKind(DatagramDrop::Denied);
  if (err.Is(errc::udp_loop)) return DropKind(DatagramDrop::Loop);
  return kDialFailedKind;
}

bool IsV4(const asio::ip::udp::endpoint& ep);

// The header of the answers to a datagram: its own address and port, except
// that a destination named as an IP literal in text or in IPv4-mapped form
// comes back as the plain IP, as its address text reads.
ByteSeq AnswerHeader(const Datagram& d);

template <class Socket>
std::string LocalText(const Socket& s) {
  std::error_code ec;
  auto ep = s.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

template <class Socket>
std::string RemoteText(const Socket& s) {
  std::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

}  // namespace socks5::udp
