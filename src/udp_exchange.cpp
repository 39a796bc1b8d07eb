// The UDP worker's exchanges: a new pair of client and destination is
// checked against the association registry and the cap (NewPair, MakeRoom),
// dialled through the target path (Run, Plan, Dial) and gets its payloads
// in order; End takes it off every list.
#include "udp_relay.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "socks5/address.hpp"
#include "completion.hpp"
#include "socks5/log.hpp"
#include "udp_detail.hpp"
#include "target/endpoint_dial.hpp"
#include "target/resolver.hpp"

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

namespace {

// The exchange of `mine` used least recently.
UDPExchange& LeastRecentlyUsed(const std::vector<UDPExchange*>& mine) {
  return **std::min_element(mine.begin(), mine.end(),
                            [](const UDPExchange* x, const UDPExchange* y) { return x->lastUsed < y->lastUsed; });
}

}  // namespace

Error UDPWorker::NewPair(const UDPSource& from, const Datagram& d) {
  std::string src = EndpointText(from.Addr);
  if (const auto rules = server_.ClientRules.load(); rules && !rules->Allowed(from.Addr.address())) {
    return Error::Text(errc::not_allowed, fmt::format("udp datagram from {} dropped: client not allowed", src));
  }
  AssociationPtr assoc;
  if (server_.LimitUDP) {
    assoc = relay_.Associations().Find(from.Addr);
    if (!assoc || assoc->Ended()) return NotAssociated(src);
  }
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

// At the cap, the association's least recently used exchange on this thread
// ends; with none here, the first other thread that holds one ends its own.
void UDPWorker::MakeRoom(const AssociationPtr& a) {
  const std::size_t cap = server_.MaxUDPExchanges;
  if (cap == 0 || a->Exchanges.load(std::memory_order_relaxed) < cap) return;
  auto& mine = a->perWorker_[index_];
  if (!mine.empty()) {
    End(LeastRecentlyUsed(mine));
    return;
  }
  a->EvictionsOwed.fetch_add(1, std::memory_order_relaxed);
  relay_.RequestEvictions(a, index_);
}

// The donor's least recently used exchange on this thread ends and its
// socket is the new one's; when the donor has none here, a thread that has
// is asked to end one, and the socket is borrowed beyond the budget until
// it does (the overdraft bounds how many are borrowed at once).
Error UDPWorker::TakeSocket(const AssociationPtr& asker, const ExchangeKey& key) {
  UDPSocketBudget& budget = relay_.Budget();
  if (AssociationPtr donor = asker ? relay_.Associations().PickDonor(asker, budget.Cap()) : nullptr) {
    auto& theirs = donor->perWorker_[index_];
    if (!theirs.empty()) {
      End(LeastRecentlyUsed(theirs));
      if (budget.TryAcquire() || budget.Borrow()) return {};
    } else if (budget.Borrow()) {
      donor->EvictionsOwed.fetch_add(1, std::memory_order_relaxed);
      relay_.RequestEvictions(donor, index_);
      return {};
    }
  }
  return Error::Text(std::make_error_code(std::errc::too_many_files_open_in_system),
                     fmt::format("udp socket budget of {} reached: datagram from {} to {} dropped", budget.Cap(),
                                 key.Client, key.Remote));
}

void UDPWorker::PayEvictions(Association& a) {
  auto& mine = a.perWorker_[index_];
  std::size_t owed = a.EvictionsOwed.load(std::memory_order_relaxed);
  while (owed > 0 && !mine.empty()) {
    if (!a.EvictionsOwed.compare_exchange_weak(owed, owed - 1, std::memory_order_relaxed)) continue;
    End(LeastRecentlyUsed(mine));
    owed = a.EvictionsOwed.load(std::memory_order_relaxed);
  }
}

void UDPWorker::EndAssociation(Association& a) {
  // End takes each exchange off the list.
  auto& mine = a.perWorker_[index_];
  while (!mine.empty()) End(*mine.back());
}

void UDPWorker::End(UDPExchange& ex) {
  if (ex.closed) return;
  if (outEx_ == &ex) Flush();
  ex.closed = true;
  std::error_code ignored;
  ex.sock.close(ignored);  // wakes the exchange's task, which then finishes
  ex.pending.clear();
  if (auto it = pairs_.find(ex.key); it != pairs_.end() && it->second == &ex) pairs_.erase(it);
  if (ex.assoc) {
    auto& mine = ex.assoc->perWorker_[index_];
    if (ex.assocSlot < mine.size() && mine[ex.assocSlot] == &ex) {
      mine[ex.assocSlot] = mine.back();
      mine[ex.assocSlot]->assocSlot = ex.assocSlot;
      mine.pop_back();
    }
    ex.assoc->Exchanges.fetch_sub(1, std::memory_order_relaxed);
  }
  if (ex.budgeted) {
    ex.budgeted = false;
    relay_.Budget().Release();
  }
  count_.fetch_sub(1, std::memory_order_relaxed);
  counts_.ExchangeClosed();
  if (ex.cone) {
    counts_.SendersRemembered(-static_cast<std::int64_t>(ex.cone->senders.size()));
    counts_.MappingClosed();
    // Last, as the routes below: the list may hold the last reference.
    if (auto it = mappings_.find(ex.cone->mapKey); it != mappings_.end() && it->second.get() == &ex)
      mappings_.erase(it);
    return;
  }
  // Last: the routes may hold the last reference but for the task's.
  for (const auto& r : ex.routes) {
    if (auto it = routes_.find(r); it != routes_.end() && it->second.get() == &ex) routes_.erase(it);
  }
}

RememberedSources& UDPWorker::RememberedFor(const UDPExchange& ex) {
  return ex.assoc ? ex.assoc->Remembered : relay_.OpenRemembered();
}

// ---------------------------------------------------------------------------
// Worker: one exchange's life

asio::awaitable<void> UDPWorker::Run(UDPExchangePtr ex, std::string dst) {
  const bool dialled = co_await Dial(ex, dst);
  if (dialled) co_await Answer(ex);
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

asio::awaitable<bool> UDPWorker::Dial(const UDPExchangePtr& ex, const std::string& dst) {
  auto [plan, perr] = co_await Plan(*ex, dst);
  if (perr || ex->closed) {
    if (perr && !ex->closed) LogDrop(perr.Is(errc::not_allowed) ? DropKind(DatagramDrop::Denied) : kDialFailedKind, perr);
    // The datagrams held for a destination the target rules refuse are
    // dropped as denied.
    if (perr.Is(errc::not_allowed)) {
      for (std::size_t i = 0; i < ex->pending.size(); ++i) counts_.DatagramDropped(DatagramDrop::Denied);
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
      if (err.code() == std::errc::address_in_use && ports.Active()) {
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

}  // namespace socks5
