// UDP ASSOCIATE: the reply that names the relay, and the association that
// lasts as long as the control connection.
#include <array>

#include "socks5/completion.hpp"
#include "socks5/address.hpp"
#include "socks5/log.hpp"
#include "socks5/server.hpp"
#include "udp_relay.hpp"

namespace socks5 {

asio::awaitable<Error> UDPAssociate(Server& s, asio::ip::tcp::socket& conn, const Request& r,
                                    const asio::ip::tcp::endpoint& peer) {
  std::error_code ec;
  if (peer.port() == 0 || !s.udp_) {
    auto [n, werr] = co_await WriteTo(NewFailureReply(RepHostUnreachable, r.Atyp), conn);
    co_return werr ? werr : Error(asio::error::not_connected);
  }
  // The association is for the client's IP (the control connection's peer,
  // or the source a trusted balancer named), whatever address the request
  // names; the port it names (0 for any) is kept.
  const std::uint16_t port = r.DstPort.size() == 2 ? static_cast<std::uint16_t>(r.DstPort[0] << 8 | r.DstPort[1]) : 0;
  const ClientKey client{Unmapped(peer.address()), port};
  const std::string key = AddressText(client.ip, client.port);
  if (DebugOn()) Log("Client wants to start UDP talk use", key);

  // Tell the client an address it can reach: the address it reached us at
  // when the server listens on all addresses, and the port actually bound.
  asio::ip::address replyIP = s.ServerAddr.address();
  if (replyIP.is_unspecified()) {
    const auto local = conn.local_endpoint(ec);
    if (!ec) replyIP = Unmapped(local.address());
  }
  const std::uint16_t replyPort = s.UDPPort() ? s.UDPPort() : s.ServerAddr.port();
  // Recorded before the reply goes out, so a datagram sent right after the
  // reply arrives is never refused.
  UDPRelay& relay = *s.udp_;
  const AssociationPtr association = relay.Associate(client);

  auto [n, werr] = co_await WriteTo(NewReply(RepSuccess, replyIP, replyPort), conn);
  if (werr) {
    relay.EndAssociation(association);
    co_return werr;
  }
  // The association lasts while the control connection is open; anything
  // the client sends on it is read and dropped.
  // A small buffer: it sits in every idle association.
  std::array<std::uint8_t, 64> sink;
  for (;;) {
    auto [rec, got] = co_await conn.async_read_some(asio::buffer(sink), kNoThrow);
    (void)got;
    if (rec) break;
  }
  if (DebugOn()) Logf("A tcp connection that udp {} associated closed\n", QuotedText{key});
  relay.EndAssociation(association);
  co_return Error{};
}

}  // namespace socks5
