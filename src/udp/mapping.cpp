// The cone modes: a client address gets one outbound socket per family (a
// mapping) for every destination, so that every destination sees the same
// source address and port. What comes back to the mapping reaches the client
// if the mode's filter lets its sender through: an address and port the
// client has sent to (port-restricted), any port of an address it has sent
// to (restricted), or anyone (full cone). The mapping is an exchange as far
// as the budget, the per-association cap and the end of the association go
// (udp/flow.hpp), and its answers come through the worker's one receive loop
// (UDPWorker::AnswerLoop), filtered and wrapped by UDPMapping::TakeAnswers.
//
// A datagram to an IP literal goes out at once. One to a host name waits for
// the name's first lookup; the address it gives is kept per client and name
// for the UDP timeout.
#include "udp/mapping.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/completion.hpp"
#include "socks5/address.hpp"
#include "socks5/log.hpp"
#include "socks5/user_policy.hpp"
#include "target/resolver.hpp"
#include "udp/port_range.hpp"
#include "udp/worker.hpp"
#include "udp/detail.hpp"

namespace socks5 {

using namespace udp;

namespace {

// The header of a datagram from a sender the client never named.
void SenderHeader(const asio::ip::udp::endpoint& from, ByteSeq& h) {
  const asio::ip::address ip = Unmapped(from.address());
  h.assign({0, 0, 0, ip.is_v4() ? ATYPIPv4 : ATYPIPv6});
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    h.insert(h.end(), b.begin(), b.end());
  } else {
    const auto b = ip.to_v6().to_bytes();
    h.insert(h.end(), b.begin(), b.end());
  }
  h.push_back(static_cast<std::uint8_t>(from.port() >> 8));
  h.push_back(static_cast<std::uint8_t>(from.port() & 0xff));
}

// The mappings' key: the client's raw address and the family.
void BuildMapKey(std::string& key, const asio::ip::udp::endpoint& client, bool v6) {
  key.assign(static_cast<const char*>(static_cast<const void*>(client.data())), client.size());
  key.push_back(v6 ? '6' : '4');
}

// The rules of the user whose association a mapping serves, if any.
const UserPolicy* UserOf(const AssociationPtr& assoc) {
  return assoc && assoc->Account ? assoc->Account->Policy.get() : nullptr;
}

// How long a host name's address is kept, and when the UDP timeout is off.
std::chrono::seconds NameLife(const Server& s) {
  return std::chrono::seconds(s.UDPTimeout > 0 ? s.UDPTimeout : 60);
}

}  // namespace

Error UDPWorker::HandleCone(const UDPSource& from, const Datagram& d) {
  if (const auto to = TargetResolver::Literal(d)) return ConeSend(from, *to, nullptr, &d, d.Data, true);
  if (Error bad = CheckDestinationName(d.Atyp, d.DstAddr)) return bad;
  // A host name: its address, once looked up, is kept per client.
  BuildRouteKey(routeKey_, from.Addr, d);
  const auto now = std::chrono::steady_clock::now();
  if (auto it = coneNames_.find(routeKey_); it != coneNames_.end() && it->second.expires > now) {
    ConeName& name = it->second;
    if (name.to) return ConeSend(from, *name.to, &name.header, nullptr, d.Data, true);
    if (name.pending.size() >= server_.MaxPendingDatagrams)
      return QueueFull(
          fmt::format("udp queue for {} to {} is full, datagram dropped", EndpointText(from.Addr), d.Address()));
    name.pending.emplace_back(d.Data.begin(), d.Data.end());
    return {};
  }
  // A lookup is work any sender could ask for: only for an allowed,
  // associated client, and a bounded number at a time.
  std::string src = EndpointText(from.Addr);
  if (Error refused = std::get<Error>(Admit(from.Addr, src))) return refused;
  if (coneNames_.size() >= std::max<std::size_t>(server_.MaxRememberedUDPSources, 1)) SweepCone(now);
  if (coneNames_.size() >= std::max<std::size_t>(server_.MaxRememberedUDPSources, 1))
    return QueueFull(fmt::format("udp datagram from {} to {} dropped: too many names being looked up", src,
                                 d.Address()));
  ConeName& name = coneNames_[routeKey_];
  name = ConeName{std::nullopt, AnswerHeader(d), {}, now + NameLife(server_)};
  name.pending.emplace_back(d.Data.begin(), d.Data.end());
  asio::co_spawn(ctx_, ResolveConeName(routeKey_, from, d.Address(), name.header), asio::detached);
  return {};
}

asio::awaitable<void> UDPWorker::ResolveConeName(std::string key, UDPSource from, std::string dst, ByteSeq header) {
  const AssociationPtr assoc = server_.LimitUDP ? relay_.Associations().Find(from.Addr) : nullptr;
  auto [targets, err] = co_await TargetResolver(server_, UserOf(assoc)).ForDatagram(dst, from.Addr);
  auto it = coneNames_.find(key);
  if (it == coneNames_.end()) co_return;
  std::vector<ByteSeq> pending = std::move(it->second.pending);
  if (err) {
    // Forgotten, so that the next datagram asks again.
    coneNames_.erase(it);
    for (std::size_t i = 0; i < pending.size(); ++i) counts_.DatagramDropped(DropReason(err));
    LogDrop(PlanFailureKind(err), err);
    co_return;
  }
  const asio::ip::udp::endpoint to(targets.IPs.front(), targets.Port);
  it->second.to = to;
  for (const auto& payload : pending) {
    if (Error e = ConeSend(from, to, &header, nullptr, payload, false)) {
      counts_.DatagramDropped(DropReason(e));
      LogDrop(DropKind(DropReason(e)), e);
    }
  }
}

Error UDPWorker::ConeSend(const UDPSource& from, const asio::ip::udp::endpoint& to, const ByteSeq* header,
                          const Datagram* d, ByteView payload, bool batched) {
  auto [m, err] = MappingFor(from, to.address().is_v6());
  if (err) return err;
  if (m->assoc && !m->assoc->WithinRate(Direction::ClientToTarget, payload.size())) return OverRate(m->key.Client);
  if (Error denied = Remember(*m, to, header, d)) return denied;
  m->lastUsed = ++useClock_;
  if (server_.UDPTimeout > 0) m->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(server_.UDPTimeout);
  // Consecutive datagrams of one mapping go out in one batch, as an
  // exchange's do (with trace lines on, one at a time).
  if (batched && !DebugOn()) {
    Batch(*m, payload, &to);
    return {};
  }
  std::error_code ec;
  m->sock.send_to(asio::buffer(payload.data(), payload.size()), to, 0, ec);
  if (ec) return Error(ec);
  if (m->assoc) m->assoc->BytesFromClient.fetch_add(payload.size(), std::memory_order_relaxed);
  counts_.Datagram(Direction::ClientToTarget, payload.size());
  if (DebugOn()) {
    Tracef("Sent UDP data to remote. client: {} server: {} remote: {} data: {}\n", QuotedText{m->key.Client},
           QuotedText{LocalText(m->sock)}, QuotedText{EndpointText(to)}, ByteList{payload});
  }
  return {};
}

std::tuple<UDPMapping*, Error> UDPWorker::MappingFor(const UDPSource& from, bool v6) {
  using R = std::tuple<UDPMapping*, Error>;
  BuildMapKey(routeKey_, from.Addr, v6);
  if (auto it = mappings_.find(routeKey_); it != mappings_.end()) {
    UDPMapping& m = *it->second;
    if (!m.assoc || !m.assoc->Ended()) return R{&m, Error{}};
    // Its association ended and the client has associated again.
    End(m);
  }
  std::string src = EndpointText(from.Addr);
  auto [assoc, refused] = Admit(from.Addr, src);
  if (refused) return R{nullptr, refused};
  ExchangeKey key{std::move(src), v6 ? "udp6" : "udp4"};
  if (assoc) MakeRoom(assoc);
  if (!relay_.Budget().TryAcquire()) {
    if (Error full = TakeSocket(assoc, key)) return R{nullptr, full};
  }
  BuildMapKey(routeKey_, from.Addr, v6);  // MakeRoom and TakeSocket may have ended mappings
  auto m = std::make_shared<UDPMapping>(ctx_, from);
  m->key = std::move(key);
  m->assoc = assoc;
  m->budgeted = true;
  m->mapKey = routeKey_;
  if (Error err = OpenMapping(*m, v6, UserOf(assoc))) {
    m->budgeted = false;
    relay_.Budget().Release();
    return R{nullptr, err};
  }
  m->lastUsed = ++useClock_;
  if (server_.UDPTimeout > 0) m->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(server_.UDPTimeout);
  Adopt(*m);
  counts_.MappingOpened();
  UDPMapping* raw = m.get();
  mappings_.emplace(routeKey_, m);
  if (DebugOn()) {
    Tracef("Created remote UDP mapping for client. client: {} server: {}\n", QuotedText{raw->key.Client},
           QuotedText{LocalText(raw->sock)});
  }
  asio::co_spawn(ctx_, RunMapping(std::move(m)), asio::detached);
  return R{raw, Error{}};
}

// Binds the mapping's socket: the outbound address of its family (the
// user's, else the server's), if any, and a port of the range, if any.
Error UDPWorker::OpenMapping(UDPMapping& m, bool v6, const UserPolicy* user) {
  const asio::ip::address local = TargetResolver(server_, user).LocalFor(v6);
  std::error_code ec;
  m.sock.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec && v6) m.sock.set_option(asio::ip::v6_only(true), ec);
  if (ec) return Error(ec);
  if (Error err = BindInPortRange(m.sock, local, relay_.Ports())) {
    std::error_code ignored;
    m.sock.close(ignored);
    return err;
  }
  platform::PrepareUDPSocket(m.sock);
  return {};
}

Error UDPWorker::Remember(UDPMapping& m, const asio::ip::udp::endpoint& to, const ByteSeq* header,
                          const Datagram* d) {
  UDPMapping& c = m;
  if (auto it = c.byEndpoint.find(to); it != c.byEndpoint.end()) {
    c.senders.splice(c.senders.begin(), c.senders, it->second);
    return {};
  }
  // A new destination: the target policy decides, once while it is
  // remembered.
  if (Error denied = TargetResolver(server_, UserOf(m.assoc)).CheckDatagramTo(to, m.key.Client)) return denied;
  c.senders.push_front(UDPMapping::Sender{to, header ? *header : AnswerHeader(*d)});
  c.byEndpoint.emplace(to, c.senders.begin());
  ++c.byAddress[to.address()];
  counts_.SendersRemembered(1);
  if (c.senders.size() > std::max<std::size_t>(server_.MaxRememberedUDPSources, 1)) {
    const UDPMapping::Sender& old = c.senders.back();
    c.byEndpoint.erase(old.at);
    if (auto a = c.byAddress.find(old.at.address()); a != c.byAddress.end() && --a->second == 0) c.byAddress.erase(a);
    c.senders.pop_back();
    counts_.SendersRemembered(-1);
  }
  return {};
}

bool UDPWorker::LetsThrough(const UDPMapping& m, const asio::ip::udp::endpoint& sender) const {
  switch (server_.UDPNat) {
    case UDPNatMode::PortRestricted:
      return m.byEndpoint.contains(sender);
    case UDPNatMode::Restricted:
      return m.byAddress.contains(sender.address());
    case UDPNatMode::FullCone:
    case UDPNatMode::Symmetric:
      break;
  }
  // Anyone may reach the client, within the target policy (the server's and
  // its user's): an address the client could not send to cannot send to it
  // either.
  return TargetResolver(server_, UserOf(m.assoc)).Allows(sender.address(), sender.port());
}

asio::awaitable<void> UDPWorker::RunMapping(std::shared_ptr<UDPMapping> m) {
  co_await AnswerLoop(*m);
  End(*m);
}

// Each datagram is filtered by its sender and carries its sender's header.
void UDPMapping::TakeAnswers(UDPWorker& w, std::span<const platform::ReceiveSlot> got) {
  auto& items = w.answerItems_;
  auto& bufs = w.answerBufs_;
  const std::size_t maxPayload = IsV4(client.Addr) ? kMaxPayloadV4 : kMaxPayloadV6;
  w.coneHeaders_.clear();
  w.coneHeaders_.reserve(platform::kMaxUDPBatch);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const platform::ReceivedFrom& in = got[i].from;
    const ByteView data(static_cast<const std::uint8_t*>(got[i].data), in.size);
    if (!w.LetsThrough(*this, in.sender)) {
      w.counts_.DatagramDropped(DatagramDrop::Filtered);
      if (DebugOn()) {
        Tracef("Filtered UDP data. client: {} server: {} remote: {}\n", QuotedText{key.Client},
               QuotedText{LocalText(sock)}, QuotedText{EndpointText(in.sender)});
      }
      continue;
    }
    if (assoc && !assoc->WithinRate(Direction::TargetToClient, in.size)) {
      w.LogDrop(DropKind(DatagramDrop::OverRate), OverRate(key.Client));
      w.counts_.DatagramDropped(DatagramDrop::OverRate);
      continue;
    }
    const ByteSeq* header = nullptr;
    if (auto it = byEndpoint.find(in.sender); it != byEndpoint.end()) {
      header = &it->second->header;
    } else {
      w.coneHeaders_.emplace_back();
      SenderHeader(in.sender, w.coneHeaders_.back());
      header = &w.coneHeaders_.back();
    }
    if (in.truncated || in.size + header->size() > maxPayload) {
      w.LogDrop(DropKind(DatagramDrop::TooLarge),
                fmt::format("udp answer from {} for {} does not fit in one datagram ({}{} bytes), dropped",
                            EndpointText(in.sender), key.Client, in.truncated ? "over " : "", in.size));
      w.counts_.DatagramDropped(DatagramDrop::TooLarge);
      continue;
    }
    if (DebugOn()) {
      Tracef("Got UDP data from remote. client: {} server: {} remote: {} data: {}\n", QuotedText{key.Client},
             QuotedText{LocalText(sock)}, QuotedText{EndpointText(in.sender)}, ByteList{data});
    }
    bufs.push_back(asio::buffer(*header));
    bufs.push_back(asio::buffer(data.data(), data.size()));
    items.push_back(platform::SendItem{&bufs[bufs.size() - 2], 2, &client.Addr, &client.Local, client.IfIndex});
  }
  // Answers let through keep the mapping alive, as the client's datagrams do.
  if (w.server_.UDPTimeout > 0 && !items.empty())
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(w.server_.UDPTimeout);
}

void UDPMapping::Unlist(UDPWorker& w) {
  w.counts_.SendersRemembered(-static_cast<std::int64_t>(senders.size()));
  w.counts_.MappingClosed();
  // Last: the list may hold the last reference but for the task's.
  if (auto it = w.mappings_.find(mapKey); it != w.mappings_.end() && it->second.get() == this) w.mappings_.erase(it);
}

void UDPWorker::SweepCone(std::chrono::steady_clock::time_point now) {
  // A mapping lives as long as its association, however quiet: the client
  // may have told its peers the mapped address. Without associations, it
  // ends once idle.
  std::vector<UDPFlow*> idle;
  for (const auto& [key, m] : mappings_) {
    if (!m->assoc && server_.UDPTimeout > 0 && m->deadline <= now) idle.push_back(m.get());
  }
  for (UDPFlow* m : idle) End(*m);
  std::erase_if(coneNames_, [&](const auto& entry) { return entry.second.to && entry.second.expires <= now; });
}

}  // namespace socks5
