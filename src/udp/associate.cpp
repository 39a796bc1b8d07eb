// UDP ASSOCIATE: the reply that names the relay, and the association that
// lasts as long as the control connection.
#include <array>

#include "platform/completion.hpp"
#include "socks5/address.hpp"
#include "socks5/log.hpp"
#include "socks5/server.hpp"
#include "udp/relay.hpp"

namespace socks5 {

asio::awaitable<Error> UDPAssociate(Server& s, asio::ip::tcp::socket& conn, const Request& r,
                                    SessionRecord& record) {
  std::error_code ec;
  const auto& peer = record.Client;
  if (peer.port() == 0 || !s.udp_) {
    auto [n, werr] = co_await WriteTo(NewFailureReply(RepHostUnreachable, r.Atyp), conn);
    co_return werr ? werr : Error(asio::error::not_connected);
  }
  // The association is for the client's IP (the control connection's peer,
  // or the source a trusted balancer named), whatever address the request
  // names; the port it names (0 for any) is kept.
  const std::uint16_t port = DecodePort(r.DstPort).value_or(0);
  const ClientKey client{Unmapped(peer.address()), port};
  const std::string key = AddressText(client.ip, client.port);
  if (DebugOn()) Trace("Client wants to start UDP talk use", key);

  // Tell the client an address it can reach: the one the operator
  // advertises, else the address it reached us at when the server listens
  // on all addresses; and the port actually bound for the listen address
  // it came in on.
  const auto local = conn.local_endpoint(ec);
  asio::ip::address replyIP = s.UDPAdvertiseIP ? *s.UDPAdvertiseIP : s.ServerAddr.address();
  if (replyIP.is_unspecified() && !ec) replyIP = Unmapped(local.address());
  std::uint16_t replyPort = ec ? 0 : s.UDPPortFor(local);
  if (replyPort == 0) replyPort = s.UDPPort() ? s.UDPPort() : s.ServerAddr.port();
  // Recorded before the reply goes out, so a datagram sent right after the
  // reply arrives is never refused.
  UDPRelay& relay = *s.udp_;
  const AssociationPtr association = relay.Associate(client, record.Account);
  // Datagrams tell no user: a client address another user's association
  // holds would have this user's datagrams relayed under that user's rules.
  if (const auto& holder = association->Account; holder != record.Account &&
                                                  (!holder || !record.Account || holder->Name != record.Account->Name)) {
    relay.EndAssociation(association);
    auto [n, werr] = co_await WriteTo(NewFailureReply(RepNotAllowed, r.Atyp), conn);
    if (werr) co_return werr;
    co_return Error::Text(errc::not_allowed,
                          fmt::format("UDP ASSOCIATE from {} not allowed: user {} holds an association for {}",
                                      EndpointText(peer), FormatQuotedText(holder ? holder->Name : std::string()),
                                      key));
  }
  if (record.Counts) record.Counts->AssociationOpened();
  // The association may be shared with other control connections of the
  // same client: this session's bytes are what was relayed while it held it.
  const std::uint64_t fromClientBefore = association->BytesFromClient.load(std::memory_order_relaxed);
  const std::uint64_t toClientBefore = association->BytesToClient.load(std::memory_order_relaxed);

  auto [n, werr] = co_await WriteTo(NewReply(RepSuccess, replyIP, replyPort), conn);
  if (werr) {
    relay.EndAssociation(association);
    if (record.Counts) record.Counts->AssociationClosed();
    co_return werr;
  }
  record.Dialled.emplace(replyIP, replyPort);
  // The association lasts while the control connection is open; anything
  // the client sends on it is read and dropped.
  // A small buffer: it sits in every idle association.
  std::array<std::uint8_t, 64> sink;
  for (;;) {
    auto [rec, got] = co_await conn.async_read_some(asio::buffer(sink), kNoThrow);
    (void)got;
    if (rec) break;
  }
  record.BytesFromClient = association->BytesFromClient.load(std::memory_order_relaxed) - fromClientBefore;
  record.BytesToClient = association->BytesToClient.load(std::memory_order_relaxed) - toClientBefore;
  relay.EndAssociation(association);
  // Told once it has ended: a datagram sent after this line is refused.
  if (DebugOn()) Tracef("A tcp connection that udp {} associated closed\n", QuotedText{key});
  if (record.Counts) record.Counts->AssociationClosed();
  co_return Error{};
}

}  // namespace socks5
