// The symmetric mode: a new pair of client and destination is admitted and
// counted against the cap and the budget (NewPair), dialled through the
// target path (Run, Plan, Dial) and gets its payloads in order (SendNow,
// Forward, Queue); the worker's AnswerLoop then carries its answers back,
// each behind the header of the destination the client named
// (UDPExchange::TakeAnswers).
#include "udp/exchange.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "socks5/address.hpp"
#include "platform/completion.hpp"
#include "socks5/log.hpp"
#include "udp/detail.hpp"
#include "target/endpoint_dial.hpp"
#include "target/resolver.hpp"
#include "udp/worker.hpp"

namespace socks5 {

using namespace udp;

bool udp::IsV4(const asio::ip::udp::endpoint& ep) {
  return ep.address().is_v4() || ep.address().to_v6().is_v4_mapped();
}

// The header of the answers: the request's own address and port, except
// that a destination named as an IP literal in text or in IPv4-mapped form
// comes back as the plain IP, as its address text reads.
ByteSeq udp::AnswerHeader(const Datagram& d) {
  std::uint8_t atyp = d.Atyp;
  ByteView addr = d.DstAddr;
  asio::ip::address_v4::bytes_type v4{};
  asio::ip::address_v6::bytes_type v6{};
  std::optional<asio::ip::address> ip;
  if (atyp == ATYPDomain) {
    ip = ParseIP(std::string_view(reinterpret_cast<const char*>(addr.data()) + 1, addr.size() - 1));
  } else if (atyp == ATYPIPv6) {
    std::copy(addr.begin(), addr.end(), v6.begin());
    if (asio::ip::address_v6(v6).is_v4_mapped()) ip = asio::ip::address_v6(v6);
  }
  if (ip) {
    const asio::ip::address plain = Unmapped(*ip);
    if (plain.is_v4()) {
      v4 = plain.to_v4().to_bytes();
      atyp = ATYPIPv4;
      addr = ByteView(v4.data(), v4.size());
    } else {
      v6 = plain.to_v6().to_bytes();
      atyp = ATYPIPv6;
      addr = ByteView(v6.data(), v6.size());
    }
  }
  ByteSeq h;
  h.reserve(4 + addr.size() + 2);
  h.assign({0, 0, 0, atyp});
  h.insert(h.end(), addr.begin(), addr.end());
  h.insert(h.end(), d.DstPort.begin(), d.DstPort.end());
  return h;
}

Error UDPWorker::NewPair(const UDPSource& from, const Datagram& d) {
  std::string src = EndpointText(from.Addr);
  auto [assoc, refused] = Admit(from.Addr, src);
  if (refused) return refused;
  if (Error bad = CheckDestinationName(d.Atyp, d.DstAddr)) return bad;
  if (assoc && !assoc->WithinRate(Direction::ClientToTarget, d.Data.size())) return OverRate(src);
  ExchangeKey key{std::move(src), d.Address()};
  if (auto it = pairs_.find(key); it != pairs_.end()) {
    // The same pair under another spelling of the destination.
    UDPExchange& ex = *it->second;
    routes_.emplace(routeKey_, routes_.at(ex.routes.front()));
    ex.routes.push_back(routeKey_);
    return ex.ready ? Forward(ex, d.Data) : Queue(ex, d.Data);
  }
  if (assoc) MakeRoom(assoc);
  if (!relay_.Budget().TryAcquire()) {
    if (Error full = TakeSocket(assoc, key)) return full;
  }

  auto ex = std::make_shared<UDPExchange>(ctx_, from);
  ex->key = std::move(key);
  ex->routes.push_back(routeKey_);
  ex->header = AnswerHeader(d);
  ex->maxAnswer = (IsV4(from.Addr) ? kMaxPayloadV4 : kMaxPayloadV6) - ex->header.size();
  ex->assoc = assoc;
  ex->budgeted = true;
  ex->lastUsed = ++useClock_;
  ex->pending.emplace_back(d.Data.begin(), d.Data.end());
  routes_.emplace(routeKey_, ex);
  pairs_.emplace(ex->key, ex.get());
  Adopt(*ex);
  if (DebugOn()) Tracef("Call udp: {}\n", QuotedText{ex->key.Remote});
  std::string dst = ex->key.Remote;
  asio::co_spawn(ctx_, Run(std::move(ex), std::move(dst)), asio::detached);
  return {};
}

Error UDPWorker::SendNow(UDPExchange& ex, ByteView payload) {
  if (ex.assoc && ex.assoc->Ended()) return NotAssociated(ex.key.Client);
  ex.lastUsed = ++useClock_;
  std::error_code ec;
  ex.sock.send(asio::buffer(payload.data(), payload.size()), 0, ec);
  if (ec) return Error(ec);
  if (ex.assoc) ex.assoc->BytesFromClient.fetch_add(payload.size(), std::memory_order_relaxed);
  counts_.Datagram(Direction::ClientToTarget, payload.size());
  if (DebugOn()) {
    Tracef("Sent UDP data to remote. client: {} server: {} remote: {} data: {}\n", QuotedText{ex.key.Client},
         QuotedText{LocalText(ex.sock)}, QuotedText{RemoteText(ex.sock)}, ByteList{payload});
  }
  return {};
}

Error UDPWorker::Forward(UDPExchange& ex, ByteView payload) {
  // With trace lines on, one at a time, so that each follows its datagram's.
  if (DebugOn()) return SendNow(ex, payload);
  if (ex.assoc && ex.assoc->Ended()) return NotAssociated(ex.key.Client);
  ex.lastUsed = ++useClock_;
  Batch(ex, payload, nullptr);
  return {};
}

Error UDPWorker::Queue(UDPExchange& ex, ByteView payload) {
  if (ex.assoc && ex.assoc->Ended()) return NotAssociated(ex.key.Client);
  if (ex.pending.size() >= server_.MaxPendingDatagrams)
    return QueueFull(fmt::format("udp queue for {} to {} is full, datagram dropped", ex.key.Client, ex.key.Remote));
  ex.pending.emplace_back(payload.begin(), payload.end());
  return {};
}

// ---------------------------------------------------------------------------
// Worker: one exchange's life

asio::awaitable<void> UDPWorker::Run(std::shared_ptr<UDPExchange> ex, std::string dst) {
  const bool dialled = co_await Dial(ex, dst);
  if (dialled) {
    // Idle from now until its first answer.
    if (server_.UDPTimeout > 0) ex->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(server_.UDPTimeout);
    co_await AnswerLoop(*ex);
  }
  End(*ex);
}

asio::awaitable<std::tuple<UDPWorker::DialPlan, Error>> UDPWorker::Plan(const UDPExchange& ex,
                                                                         const std::string& dst) {
  using R = std::tuple<DialPlan, Error>;
  const UserPolicy* user = ex.assoc && ex.assoc->Account ? ex.assoc->Account->Policy.get() : nullptr;
  const TargetResolver resolver(server_, user);
  auto [target, err] = co_await resolver.ForDatagram(dst, ex.client.Addr);
  if (err) co_return R{DialPlan{}, err};
  if (target.AsGiven) co_return R{DialPlan{dst, {}, {}, {}}, Error{}};
  const asio::ip::address& ip = target.IPs.front();
  co_return R{DialPlan{AddressText(ip, target.Port), target.OutboundText(ip), asio::ip::udp::endpoint(ip, target.Port),
                       resolver.LocalFor(ip.is_v6())},
              Error{}};
}

asio::awaitable<std::tuple<asio::ip::udp::socket, Error>> UDPWorker::DialInRange(const DialPlan& plan) {
  using R = std::tuple<asio::ip::udp::socket, Error>;
  UDPPortPicker& ports = relay_.Ports();
  // A port range makes the plan resolve its address: the family to bind is known.
  if (!plan.remote) co_return R{asio::ip::udp::socket(ctx_), Error::Text("dial udp " + plan.raddr + ": no address")};
  if (IsDefaultDialUDP()) co_return DialUDPInPortRange(ctx_.get_executor(), plan.local, *plan.remote, ports);
  // A replaced hook is given each port's local address in turn.
  std::uint16_t port = ports.First();
  for (std::size_t tried = 0; tried < ports.Size(); ++tried, port = ports.Next(port)) {
    auto [sock, err] = co_await DialUDP("udp", AddressText(plan.local, port), plan.raddr);
    if (!err || !platform::IsAddressInUseOrUnavailable(err.code())) co_return R{std::move(sock), std::move(err)};
  }
  co_return R{asio::ip::udp::socket(ctx_), ports.Exhausted()};
}

asio::awaitable<bool> UDPWorker::Dial(const std::shared_ptr<UDPExchange>& ex, const std::string& dst) {
  auto [plan, perr] = co_await Plan(*ex, dst);
  if (perr || ex->closed) {
    if (perr && !ex->closed) LogDrop(PlanFailureKind(perr), perr);
    // The datagrams held for a destination the target rules refuse, or for
    // the relay's own address, are dropped as such.
    if (perr.Is(errc::not_allowed) || perr.Is(errc::udp_loop)) {
      for (std::size_t i = 0; i < ex->pending.size(); ++i) counts_.DatagramDropped(DropReason(perr));
    }
    co_return false;
  }
  // A pair's next exchange leaves from the address its last one had; a
  // first one from the outbound address, if any.
  std::string laddr = RememberedFor(*ex).Lookup(ex->key).value_or(std::string());
  bool remembered = !laddr.empty();
  if (!remembered) laddr = plan.outbound;
  UDPPortPicker& ports = relay_.Ports();
  asio::ip::udp::socket sock(ctx_);
  Error err;
  // With a port range, a new pair's socket takes a port from it; a pair
  // seen before tries its remembered address (in the range) first.
  bool fresh = ports.Active() && !remembered;
  if (!fresh) {
    std::tie(sock, err) = co_await DialUDP("udp", laddr, plan.raddr);
    fresh = err && platform::IsAddressInUseOrUnavailable(err.code());
    if (fresh) remembered = false;
  }
  if (fresh) {
    if (ports.Active()) {
      std::tie(sock, err) = co_await DialInRange(plan);
    } else {
      laddr = plan.outbound;
      std::tie(sock, err) = co_await DialUDP("udp", laddr, plan.raddr);
    }
  }
  // A replaced dial hook may ignore the local address: a port outside the
  // range never carries a datagram.
  if (!err && ports.Active()) {
    std::error_code lec;
    const auto port = sock.local_endpoint(lec).port();
    if (lec || !ports.Range().Contains(port)) {
      err = ports.Outside(port);
      std::error_code ignored;
      sock.close(ignored);
    }
  }
  if (err) {
    if (!ex->closed) {
      if (err.Is(errc::udp_no_port)) {
        LogDrop(DropKind(DatagramDrop::NoPort), err);
        for (std::size_t i = 0; i < ex->pending.size(); ++i) counts_.DatagramDropped(DatagramDrop::NoPort);
      } else {
        LogDrop(kDialFailedKind, err);
      }
    }
    co_return false;
  }
  if (ex->closed) {  // ended while dialling
    std::error_code ignored;
    sock.close(ignored);
    co_return false;
  }
  ex->sock = std::move(sock);
  // The exchange drains its socket with non-blocking reads, whatever mode a
  // replaced DialUDP hook left it in.
  platform::PrepareUDPSocket(ex->sock);
  const std::string local = LocalText(ex->sock);
  RememberedFor(*ex).Put(ex->key, remembered ? laddr : local, server_.MaxRememberedUDPSources,
                         server_.UDPSrcIdle);
  if (DebugOn()) {
    Tracef("Created remote UDP conn for client. client: {} server: {} remote: {}\n", QuotedText{ex->key.Client},
         QuotedText{local}, QuotedText{dst});
  }
  // The first payload decides whether the exchange lives; the rest go in
  // arrival order like any later datagram.
  std::vector<ByteSeq> pending = std::move(ex->pending);
  ex->pending.clear();
  ex->ready = true;
  for (std::size_t i = 0; i < pending.size() && !ex->closed; ++i) {
    if (Error e = SendNow(*ex, pending[i])) {
      LogDrop(DropKind(DropReason(e)), e);
      if (i == 0) co_return false;
    }
  }
  co_return !ex->closed;
}

// ---------------------------------------------------------------------------
// The exchange's answers

void UDPExchange::TakeAnswers(UDPWorker& w, std::span<const platform::ReceiveSlot> got) {
  // Any datagram from the destination renews the idle deadline.
  if (w.server_.UDPTimeout > 0)
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(w.server_.UDPTimeout);
  auto& items = w.answerItems_;
  auto& bufs = w.answerBufs_;
  const asio::const_buffer head = asio::buffer(header);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const platform::ReceivedFrom& in = got[i].from;
    const ByteView data(static_cast<const std::uint8_t*>(got[i].data), in.size);
    if (in.truncated || in.size > maxAnswer) {
      // Cut short, or too big to go back in one datagram: never relayed
      // in part; the exchange lives on for the answers after it.
      w.LogDrop(DropKind(DatagramDrop::TooLarge),
                fmt::format("udp answer from {} for {} does not fit in one datagram ({}{} bytes), dropped",
                            key.Remote, key.Client, in.truncated ? "over " : "", in.size));
      w.counts_.DatagramDropped(DatagramDrop::TooLarge);
      continue;
    }
    if (assoc && !assoc->WithinRate(Direction::TargetToClient, in.size)) {
      w.LogDrop(DropKind(DatagramDrop::OverRate), OverRate(key.Client));
      w.counts_.DatagramDropped(DatagramDrop::OverRate);
      continue;
    }
    if (DebugOn()) {
      Tracef("Got UDP data from remote. client: {} server: {} remote: {} data: {}\n", QuotedText{key.Client},
             QuotedText{LocalText(sock)}, QuotedText{RemoteText(sock)}, ByteList{data});
    }
    bufs.push_back(head);
    bufs.push_back(asio::buffer(data.data(), data.size()));
    items.push_back(platform::SendItem{&bufs[bufs.size() - 2], 2, &client.Addr, &client.Local, client.IfIndex});
  }
}

void UDPExchange::TraceSent(std::span<const platform::SendItem> sent) const {
  const ByteView h(header);
  for (const auto& item : sent) {
    const auto& payload = item.bufs[1];
    const ByteView data(static_cast<const std::uint8_t*>(payload.data()), payload.size());
    Tracef(
        "Sent Datagram. client: {} server: {} remote: {} data: {} {} {} {} {} {} datagram address: "
        "{}\n",
        QuotedText{key.Client}, QuotedText{LocalText(sock)}, QuotedText{RemoteText(sock)},
        ByteList{h.subspan(0, 2)}, HexByte{h[2]}, HexByte{h[3]}, ByteList{h.subspan(4, h.size() - 6)},
        ByteList{h.subspan(h.size() - 2)}, ByteList{data},
        QuotedText{AddressFromTriple(h[3], h.subspan(4, h.size() - 6), h.subspan(h.size() - 2))});
  }
}

void UDPExchange::Unlist(UDPWorker& w) {
  pending.clear();
  if (auto it = w.pairs_.find(key); it != w.pairs_.end() && it->second == this) w.pairs_.erase(it);
  // Last: the routes may hold the last reference but for the task's.
  for (const auto& r : routes) {
    if (auto it = w.routes_.find(r); it != w.routes_.end() && it->second.get() == this) w.routes_.erase(it);
  }
}

}  // namespace socks5
