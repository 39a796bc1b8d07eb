// The UDP relay. A datagram from a client, on the worker that received it:
//   ReceiveLoop (a batch from the server socket) -> NewDatagramFromBytes ->
//   Handler::UDPHandle -> UDPWorker::Handle: a known pair is one lookup in
//   routes_ and its payload joins the batch for that exchange's socket
//   (Forward, Flush); a new pair is checked against the association
//   registry, made (NewPair), dialled (Run, Dial) and gets its payloads in
//   order.
// An answer, on the same worker: Answer drains the exchange's socket in a
// batch, puts the exchange's header in front of each answer and sends the
// batch to the client through the worker's socket, from the address the
// client sent to.
#include "udp_relay.hpp"

#include <algorithm>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "socks5/completion.hpp"
#include "socks5/address.hpp"
#include "socks5/log.hpp"

namespace socks5 {

namespace {

// The largest UDP payload of a family: 65535 less the IPv4 header (20) and
// the UDP header (8), or, for IPv6 whose header is not counted, less the UDP
// header alone.
constexpr std::size_t kMaxPayloadV4 = 65507;
constexpr std::size_t kMaxPayloadV6 = 65527;

thread_local UDPWorker* tWorker = nullptr;

// The failures of a datagram that tell why it was dropped carry a kind.
Error NotAssociated(const std::string& src) {
  return Error::Text(std::make_error_code(std::errc::not_connected),
                     fmt::format("This udp address {} is not associated with tcp", src));
}

// The kinds drop lines are limited by, one per DatagramDrop.
constexpr std::string_view kDropKinds[kDatagramDrops] = {"malformed",      "fragmented", "too large",
                                                         "not associated", "denied",     "queue full",
                                                         "send failed"};
std::string_view DropKind(DatagramDrop why) { return kDropKinds[static_cast<std::size_t>(why)]; }
// Exchanges whose dial failed.
constexpr std::string_view kDialFailedKind = "dial failed";

DatagramDrop DropReason(const Error& err) {
  if (err.code() == ErrNotAllowed.code()) return DatagramDrop::Denied;
  if (err.code() == std::errc::not_connected) return DatagramDrop::NotAssociated;
  if (err.code() == std::errc::no_buffer_space) return DatagramDrop::QueueFull;
  return DatagramDrop::SendFailed;
}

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

bool IsV4(const asio::ip::udp::endpoint& ep) {
  return ep.address().is_v4() || ep.address().to_v6().is_v4_mapped();
}

// The raw sender address as the socket reports it, followed by the
// datagram's address type, address and port.
void BuildRouteKey(std::string& key, const asio::ip::udp::endpoint& from, const Datagram& d) {
  key.assign(static_cast<const char*>(static_cast<const void*>(from.data())), from.size());
  key.push_back(static_cast<char>(d.Atyp));
  key.append(reinterpret_cast<const char*>(d.DstAddr.data()), d.DstAddr.size());
  key.append(reinterpret_cast<const char*>(d.DstPort.data()), d.DstPort.size());
}

// The header of the answers: the request's own address and port, except
// that a destination named as an IP literal in text or in IPv4-mapped form
// comes back as the plain IP, as its address text reads.
ByteSeq AnswerHeader(const Datagram& d) {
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

// Back-off after a receive failure that passes by itself: 5 ms, doubling
// to 1 s.
class Backoff {
 public:
  std::chrono::milliseconds Next() {
    auto d = delay_;
    delay_ = std::min(delay_ * 2, std::chrono::milliseconds(1000));
    return d;
  }
  void Reset() { delay_ = std::chrono::milliseconds(5); }

 private:
  std::chrono::milliseconds delay_{5};
};

}  // namespace

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

UDPWorker* CurrentUDPWorker() { return tWorker; }

namespace {

std::uint64_t PayloadBytes(std::span<const platform::SendItem> answers) {
  std::uint64_t bytes = 0;
  for (const auto& item : answers) bytes += item.bufs[1].size();
  return bytes;
}

// Adds the payloads of answers to the client's association before they are
// sent, so that a client holding an answer finds it counted.
void CountAnswers(const UDPExchange& ex, std::span<const platform::SendItem> answers, MetricsShard& counts) {
  if (answers.empty()) return;
  const std::uint64_t bytes = PayloadBytes(answers);
  if (ex.assoc) ex.assoc->BytesToClient.fetch_add(bytes, std::memory_order_relaxed);
  counts.Datagrams(Direction::TargetToClient, static_cast<std::int64_t>(answers.size()),
                   static_cast<std::int64_t>(bytes));
}

// Takes answers that could not be sent off the count again.
void UncountAnswers(const UDPExchange& ex, std::span<const platform::SendItem> unsent, MetricsShard& counts) {
  if (unsent.empty()) return;
  const std::uint64_t bytes = PayloadBytes(unsent);
  if (ex.assoc) ex.assoc->BytesToClient.fetch_sub(bytes, std::memory_order_relaxed);
  counts.Datagrams(Direction::TargetToClient, -static_cast<std::int64_t>(unsent.size()),
                   -static_cast<std::int64_t>(bytes));
  for (std::size_t i = 0; i < unsent.size(); ++i) counts.DatagramDropped(DatagramDrop::SendFailed);
}

}  // namespace

// ---------------------------------------------------------------------------
// Remembered local addresses

std::optional<std::string> RememberedSources::Lookup(const ExchangeKey& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second->laddr;
}

void RememberedSources::Put(const ExchangeKey& key, std::string laddr, std::size_t bound,
                            std::chrono::seconds idle) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->laddr = std::move(laddr);
    it->second->used = now;
    lru_.splice(lru_.begin(), lru_, it->second);
  } else {
    lru_.push_front(Entry{key, std::move(laddr), now});
    index_.emplace(key, lru_.begin());
  }
  // The oldest go: beyond the bound, and those unused too long.
  while (!lru_.empty() && (lru_.size() > std::max<std::size_t>(bound, 1) || now - lru_.back().used > idle)) {
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

void RememberedSources::Clear() {
  std::lock_guard lock(mu_);
  index_.clear();
  lru_.clear();
}

std::size_t RememberedSources::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

// ---------------------------------------------------------------------------
// Association registry

std::size_t ClientKeyHash::operator()(const ClientKey& k) const noexcept {
  std::size_t h = k.port;
  if (k.ip.is_v4()) {
    h ^= std::hash<std::uint32_t>{}(k.ip.to_v4().to_uint()) * 31;
  } else {
    const auto b = k.ip.to_v6().to_bytes();
    h ^= std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())) * 31;
  }
  return h;
}

AssociationPtr UDPAssociations::Add(const ClientKey& key) {
  std::lock_guard lock(mu_);
  auto& slot = live_[key];
  if (!slot) slot = std::make_shared<Association>(key, workers_);
  ++slot->connections_;
  return slot;
}

bool UDPAssociations::Release(const AssociationPtr& a) {
  {
    std::lock_guard lock(mu_);
    if (--a->connections_ > 0) return false;
    live_.erase(a->Key);
    // Set under the lock: a datagram that finds the association in the
    // registry finds it live, and one that finds it ended is refused.
    a->ended_.store(true, std::memory_order_release);
  }
  a->Remembered.Clear();
  return true;
}

AssociationPtr UDPAssociations::Find(const asio::ip::udp::endpoint& client) const {
  const ClientKey exact{Unmapped(client.address()), client.port()};
  std::lock_guard lock(mu_);
  if (auto it = live_.find(exact); it != live_.end()) return it->second;
  if (auto it = live_.find(ClientKey{exact.ip, 0}); it != live_.end()) return it->second;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Worker: receiving and forwarding

UDPWorker::UDPWorker(UDPRelay& relay, asio::io_context& ctx, std::size_t index)
    : relay_(relay), server_(relay.Owner()), ctx_(ctx), counts_(server_.CountsOn(ctx)), index_(index), sock_(ctx),
      sweep_(ctx), drops_(server_.UDPDropLogInterval) {
  // Reserved once: the pointers of a batch's items stay valid while it fills.
  answerItems_.reserve(platform::kMaxUDPBatch);
  answerBufs_.reserve(2 * platform::kMaxUDPBatch);
}

void UDPWorker::Prepare(bool v6) {
  // Room for the largest datagram of the socket's family in every slot; a
  // datagram is never cut to fit.
  bufferSize_ = v6 ? kMaxPayloadV6 : kMaxPayloadV4;
  // Not zeroed: a page is only made resident once a datagram reaches it.
  buffers_.reset(new std::uint8_t[bufferSize_ * platform::kMaxUDPBatch]);
  slots_.resize(platform::kMaxUDPBatch);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    slots_[i].data = buffers_.get() + i * bufferSize_;
    slots_[i].capacity = bufferSize_;
  }
  platform::PrepareUDPSocket(sock_);
  platform::EnablePacketInfo(sock_);
}

asio::awaitable<Error> UDPWorker::ReceiveLoop() {
  Backoff backoff;
  asio::steady_timer pause(ctx_);
  // Receive failures come in bursts: logged once, then counted.
  RateLimitedLog failures;
  bool failuresOwed = false;
  // Readiness is reported on edges: the loop waits only once the socket has
  // been found empty (a batch that came back short), and between full
  // batches it yields to the exchanges on this thread.
  bool empty = true;
  for (;;) {
    if (empty) {
      auto [wec] = co_await sock_.async_wait(asio::socket_base::wait_read, kNoThrow);
      if (!sock_.is_open()) co_return Error(wec ? wec : asio::error::operation_aborted);
      if (wec) co_return Error(wec);
    } else {
      co_await asio::post(ctx_, asio::use_awaitable);
      if (!sock_.is_open()) co_return Error(asio::error::operation_aborted);
    }
    std::error_code ec;
    const std::size_t n = platform::ReceiveBatch(sock_, slots_, ec);
    empty = n < slots_.size();
    if (n == 0) {
      if (platform::WouldBlock(ec)) continue;
      if (!sock_.is_open()) co_return Error(ec);
      if (!platform::IsTransientReceiveError(ec)) co_return Error(ec);
      failures.Log(Error(ec));
      failuresOwed = true;
      pause.expires_after(backoff.Next());
      co_await pause.async_wait(kNoThrow);
      empty = false;  // receive again without waiting for readiness
      continue;
    }
    backoff.Reset();
    if (failuresOwed) {
      failures.Flush();
      failuresOwed = false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const platform::ReceivedFrom& from = slots_[i].from;
      if (from.truncated) {
        LogDrop(DropKind(DatagramDrop::TooLarge),
                fmt::format("udp datagram from {} is larger than {} bytes, dropped", EndpointText(from.sender),
                            bufferSize_));
        counts_.DatagramDropped(DatagramDrop::TooLarge);
        continue;
      }
      auto [d, perr] =
          NewDatagramFromBytes(ByteView(static_cast<const std::uint8_t*>(slots_[i].data), from.size));
      if (perr) {
        LogDrop(DropKind(DatagramDrop::Malformed), perr);
        counts_.DatagramDropped(DatagramDrop::Malformed);
        continue;
      }
      if (d.Frag != 0) {
        LogDrop(DropKind(DatagramDrop::Fragmented), fmt::format("Ignore frag {}", static_cast<unsigned>(d.Frag)));
        counts_.DatagramDropped(DatagramDrop::Fragmented);
        continue;
      }
      const UDPSource src{from.sender, from.local, from.ifindex};
      // A thread may run the loops of several sockets (one per listen
      // address): the handler serves through the one that received this.
      tWorker = this;
      Error herr = server_.Handle->UDPHandle(server_, src, d);
      tWorker = nullptr;
      if (herr) {
        counts_.DatagramDropped(DropReason(herr));
        LogDrop(DropKind(DropReason(herr)), herr);
      }
    }
    // The payloads view the receive buffers: out before the next batch.
    Flush();
    if (dropsOwed_) dropsOwed_ = drops_.Flush();
  }
}

Error UDPWorker::Handle(const UDPSource& from, const Datagram& d) {
  BuildRouteKey(routeKey_, from.Addr, d);
  if (auto it = routes_.find(routeKey_); it != routes_.end()) {
    UDPExchange& ex = *it->second;
    return ex.ready ? Forward(ex, d.Data) : Queue(ex, d.Data);
  }
  return NewPair(from, d);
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
    Logf("Sent UDP data to remote. client: {} server: {} remote: {} data: {}\n", QuotedText{ex.key.Client},
         QuotedText{LocalText(ex.sock)}, QuotedText{RemoteText(ex.sock)}, ByteList{payload});
  }
  return {};
}

Error UDPWorker::Forward(UDPExchange& ex, ByteView payload) {
  // With trace lines on, one at a time, so that each follows its datagram's.
  if (DebugOn()) return SendNow(ex, payload);
  if (ex.assoc && ex.assoc->Ended()) return NotAssociated(ex.key.Client);
  ex.lastUsed = ++useClock_;
  if (outEx_ != &ex) Flush();
  outEx_ = &ex;
  outBufs_.emplace_back(payload.data(), payload.size());
  if (outBufs_.size() == platform::kMaxUDPBatch) Flush();
  return {};
}

void UDPWorker::Flush() {
  if (!outEx_) return;
  UDPExchange& ex = *outEx_;
  outItems_.clear();
  for (const auto& b : outBufs_) outItems_.push_back(platform::SendItem{&b, 1});
  std::span<const platform::SendItem> items(outItems_);
  std::uint64_t bytes = 0;
  for (const auto& b : outBufs_) bytes += b.size();
  std::int64_t datagrams = static_cast<std::int64_t>(outBufs_.size());
  if (SendAsOne(ex.sock, outBufs_.data(), 1, outBufs_.size(), nullptr, nullptr)) items = {};
  while (!items.empty()) {
    std::error_code ec;
    const std::size_t sent = platform::SendBatch(ex.sock, items, ec);
    if (!ec) break;
    // The one that failed is dropped with its failure; the rest still go.
    LogDrop(DropKind(DatagramDrop::SendFailed), Error(ec));
    if (sent < items.size()) {
      bytes -= items[sent].bufs->size();
      --datagrams;
      counts_.DatagramDropped(DatagramDrop::SendFailed);
    }
    items = items.subspan(std::min(items.size(), sent + 1));
  }
  if (ex.assoc) ex.assoc->BytesFromClient.fetch_add(bytes, std::memory_order_relaxed);
  counts_.Datagrams(Direction::ClientToTarget, datagrams, static_cast<std::int64_t>(bytes));
  outEx_ = nullptr;
  outBufs_.clear();
}

// Several datagrams of one size to one peer go out as one segmented send
// (about a third less CPU per datagram for a batch of 1400-byte datagrams);
// false when they must go one by one.
bool UDPWorker::SendAsOne(asio::ip::udp::socket& sock, const asio::const_buffer* bufs, std::size_t per,
                          std::size_t count, const asio::ip::udp::endpoint* to,
                          const std::optional<asio::ip::address>* local) {
  if (!segmented_ || count < 2 || DebugOn()) return false;
  std::size_t size = 0;
  for (std::size_t b = 0; b < per; ++b) size += bufs[b].size();
  for (std::size_t i = 1; i < count; ++i) {
    std::size_t other = 0;
    for (std::size_t b = 0; b < per; ++b) other += bufs[i * per + b].size();
    if (other != size) return false;
  }
  // What the kernel takes in one send.
  if (size * count > 65000) return false;
  const std::error_code ec = platform::SendSegmented(sock, bufs, per, count, to, local);
  if (ec == asio::error::operation_not_supported) segmented_ = false;
  return !ec;
}

Error UDPWorker::Queue(UDPExchange& ex, ByteView payload) {
  if (ex.assoc && ex.assoc->Ended()) return NotAssociated(ex.key.Client);
  if (ex.pending.size() >= server_.MaxPendingDatagrams)
    return Error::Text(std::make_error_code(std::errc::no_buffer_space),
                       fmt::format("udp queue for {} to {} is full, datagram dropped", ex.key.Client, ex.key.Remote));
  ex.pending.emplace_back(payload.begin(), payload.end());
  return {};
}

Error UDPWorker::NewPair(const UDPSource& from, const Datagram& d) {
  std::string src = EndpointText(from.Addr);
  if (const auto rules = server_.ClientRules.load(); rules && !rules->Allowed(from.Addr.address())) {
    return Error::Text(ErrNotAllowed.code(), fmt::format("udp datagram from {} dropped: client not allowed", src));
  }
  AssociationPtr assoc;
  if (server_.LimitUDP) {
    assoc = relay_.Associations().Find(from.Addr);
    if (!assoc || assoc->Ended()) return NotAssociated(src);
  }
  // A name with control characters in it is never dialled: a NUL would cut
  // it short before the lookup.
  if (d.Atyp == ATYPDomain && !d.DstAddr.empty()) {
    const std::string_view name(reinterpret_cast<const char*>(d.DstAddr.data()) + 1, d.DstAddr.size() - 1);
    if (Error bad = CheckHostName(name)) return bad;
  }
  ExchangeKey key{std::move(src), d.Address()};
  if (auto it = pairs_.find(key); it != pairs_.end()) {
    // The same pair under another spelling of the destination.
    UDPExchange& ex = *it->second;
    routes_.emplace(routeKey_, routes_.at(ex.routes.front()));
    ex.routes.push_back(routeKey_);
    return ex.ready ? Forward(ex, d.Data) : Queue(ex, d.Data);
  }
  if (assoc) MakeRoom(assoc);

  auto ex = std::make_shared<UDPExchange>(ctx_, from);
  ex->key = std::move(key);
  ex->routes.push_back(routeKey_);
  ex->header = AnswerHeader(d);
  ex->maxAnswer = (IsV4(from.Addr) ? kMaxPayloadV4 : kMaxPayloadV6) - ex->header.size();
  ex->assoc = assoc;
  ex->lastUsed = ++useClock_;
  ex->pending.emplace_back(d.Data.begin(), d.Data.end());
  routes_.emplace(routeKey_, ex);
  pairs_.emplace(ex->key, ex.get());
  if (assoc) {
    auto& mine = assoc->perWorker_[index_];
    ex->assocSlot = mine.size();
    mine.push_back(ex.get());
    assoc->Exchanges.fetch_add(1, std::memory_order_relaxed);
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  counts_.ExchangeOpened();
  if (DebugOn()) Logf("Call udp: {}\n", QuotedText{ex->key.Remote});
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
    End(**std::min_element(mine.begin(), mine.end(),
                            [](const UDPExchange* x, const UDPExchange* y) { return x->lastUsed < y->lastUsed; }));
    return;
  }
  a->EvictionsOwed.fetch_add(1, std::memory_order_relaxed);
  relay_.RequestEvictions(a, index_);
}

void UDPWorker::PayEvictions(Association& a) {
  auto& mine = a.perWorker_[index_];
  std::size_t owed = a.EvictionsOwed.load(std::memory_order_relaxed);
  while (owed > 0 && !mine.empty()) {
    if (!a.EvictionsOwed.compare_exchange_weak(owed, owed - 1, std::memory_order_relaxed)) continue;
    End(**std::min_element(mine.begin(), mine.end(),
                            [](const UDPExchange* x, const UDPExchange* y) { return x->lastUsed < y->lastUsed; }));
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
  count_.fetch_sub(1, std::memory_order_relaxed);
  counts_.ExchangeClosed();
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
  const auto rules = server_.TargetRules.load();
  const bool filter = rules && !rules->Empty();
  if (!filter && !server_.OutboundIPv4 && !server_.OutboundIPv6) co_return R{DialPlan{dst, {}}, Error{}};
  auto [na, err] = co_await ResolveOffThread("udp", dst, server_.LookupTimeout, ex.client.Addr.address());
  if (err) co_return R{DialPlan{}, err};
  // No host means this host, as the dial hook takes it.
  const std::vector<asio::ip::address> ips =
      na.IPs.empty() ? std::vector<asio::ip::address>{asio::ip::address_v4::loopback()} : na.IPs;
  for (const auto& ip : ips) {
    const asio::ip::address plain = Unmapped(ip);
    if (filter && !rules->Allowed(plain, na.Port)) continue;
    std::string outbound;
    if (plain.is_v4() && server_.OutboundIPv4) outbound = AddressText(*server_.OutboundIPv4, 0);
    if (plain.is_v6() && server_.OutboundIPv6) outbound = AddressText(*server_.OutboundIPv6, 0);
    co_return R{DialPlan{AddressText(plain, na.Port), std::move(outbound)}, Error{}};
  }
  co_return R{DialPlan{}, Error::Text(ErrNotAllowed.code(),
                                      fmt::format("udp datagram from {} to {} ({}) dropped: target denied",
                                                  ex.key.Client, dst, AddressText(Unmapped(ips.front()), na.Port)))};
}

asio::awaitable<bool> UDPWorker::Dial(const UDPExchangePtr& ex, const std::string& dst) {
  auto [plan, perr] = co_await Plan(*ex, dst);
  if (perr || ex->closed) {
    if (perr && !ex->closed) LogDrop(perr.code() == ErrNotAllowed.code() ? DropKind(DatagramDrop::Denied) : kDialFailedKind, perr);
    co_return false;
  }
  // A pair's next exchange leaves from the address its last one had; a
  // first one from the outbound address, if any.
  std::string laddr = RememberedFor(*ex).Lookup(ex->key).value_or(std::string());
  bool remembered = !laddr.empty();
  if (!remembered) laddr = plan.outbound;
  DialUDPFunc dial = DialUDP;
  auto [sock, err] = co_await dial("udp", laddr, plan.raddr);
  if (err && platform::IsAddressInUseOrUnavailable(err.code())) {
    dial = DialUDP;
    laddr = plan.outbound;
    remembered = false;
    std::tie(sock, err) = co_await dial("udp", laddr, plan.raddr);
  }
  if (err) {
    if (!ex->closed) LogDrop(kDialFailedKind, err);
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
    Logf("Created remote UDP conn for client. client: {} server: {} remote: {}\n", QuotedText{ex->key.Client},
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

asio::awaitable<void> UDPWorker::Answer(const UDPExchangePtr& ex) {
  const auto timeout = std::chrono::seconds(server_.UDPTimeout);
  auto& out = sock_;
  // Shared by the exchanges of this worker: filled and sent without a wait
  // in between.
  auto& items = answerItems_;
  auto& bufs = answerBufs_;
  const asio::const_buffer header = asio::buffer(ex->header);
  bool empty = true;
  for (;;) {
    if (ex->assoc && ex->assoc->Ended()) {
      if (DebugOn()) Logf("The tcp that udp address {} associated closed\n", ex->key.Client);
      co_return;
    }
    if (server_.UDPTimeout > 0) ex->deadline = std::chrono::steady_clock::now() + timeout;
    // As in the receive loop: wait only once the socket was found empty.
    if (empty) {
      auto [wec] = co_await ex->sock.async_wait(asio::socket_base::wait_read, kNoThrow);
      if (ex->assoc && ex->assoc->Ended()) continue;  // report the association's end
      if (wec || ex->closed) co_return;
    } else {
      co_await asio::post(ctx_, asio::use_awaitable);
      if (ex->closed) co_return;
    }
    std::error_code ec;
    const std::size_t n = platform::ReceiveBatch(ex->sock, slots_, ec);
    empty = n < slots_.size();
    if (n == 0) {
      if (platform::WouldBlock(ec)) continue;
      co_return;  // the read failed
    }
    items.clear();
    bufs.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const platform::ReceivedFrom& got = slots_[i].from;
      const ByteView data(static_cast<const std::uint8_t*>(slots_[i].data), got.size);
      if (got.truncated || got.size > ex->maxAnswer) {
        // Cut short, or too big to go back in one datagram: never relayed
        // in part; the exchange lives on for the answers after it.
        LogDrop(DropKind(DatagramDrop::TooLarge),
                fmt::format("udp answer from {} for {} does not fit in one datagram ({}{} bytes), dropped",
                            ex->key.Remote, ex->key.Client, got.truncated ? "over " : "", got.size));
        counts_.DatagramDropped(DatagramDrop::TooLarge);
        continue;
      }
      if (DebugOn()) {
        Logf("Got UDP data from remote. client: {} server: {} remote: {} data: {}\n", QuotedText{ex->key.Client},
             QuotedText{LocalText(ex->sock)}, QuotedText{RemoteText(ex->sock)}, ByteList{data});
      }
      bufs.push_back(header);
      bufs.push_back(asio::buffer(data.data(), data.size()));
      items.push_back(platform::SendItem{&bufs[bufs.size() - 2], 2, &ex->client.Addr, &ex->client.Local,
                                         ex->client.IfIndex});
    }
    CountAnswers(*ex, items, counts_);
    if (SendAsOne(out, bufs.data(), 2, items.size(), &ex->client.Addr, &ex->client.Local)) continue;
    std::span<const platform::SendItem> rest(items);
    const std::size_t sent = platform::SendBatch(out, rest, ec);
    if (ec && !platform::WouldBlock(ec)) UncountAnswers(*ex, rest.subspan(std::min(sent, rest.size())), counts_);
    if (platform::WouldBlock(ec)) {
      // The socket buffer is full. The answers are still in the shared
      // buffers, which other tasks on this thread reuse while this one
      // waits: copy what is left first, then wait for room once.
      rest = rest.subspan(sent);
      std::vector<ByteSeq> copies;
      std::vector<asio::const_buffer> copyBufs;
      std::vector<platform::SendItem> copyItems;
      copies.reserve(rest.size());
      copyBufs.reserve(2 * rest.size());
      for (const auto& item : rest) {
        const auto& payload = item.bufs[1];
        const auto* p = static_cast<const std::uint8_t*>(payload.data());
        copies.emplace_back(p, p + payload.size());
        copyBufs.push_back(header);
        copyBufs.push_back(asio::buffer(copies.back()));
        copyItems.push_back(platform::SendItem{&copyBufs[copyBufs.size() - 2], 2, item.to, item.local,
                                               item.ifindex});
      }
      co_await out.async_wait(asio::socket_base::wait_write, kNoThrow);
      const std::size_t late = platform::SendBatch(out, copyItems, ec);
      rest = std::span<const platform::SendItem>(copyItems);
      if (ec) UncountAnswers(*ex, rest.subspan(std::min(late, rest.size())), counts_);
    }
    if (ec) co_return;  // a send to the client failed
    if (DebugOn()) {
      for (const auto& item : rest) {
        const auto& payload = item.bufs[1];
        const ByteView data(static_cast<const std::uint8_t*>(payload.data()), payload.size());
        const ByteView h(ex->header);
        Logf(
            "Sent Datagram. client: {} server: {} remote: {} data: {} {} {} {} {} {} datagram address: "
            "{}\n",
            QuotedText{ex->key.Client}, QuotedText{LocalText(ex->sock)}, QuotedText{RemoteText(ex->sock)},
            ByteList{h.subspan(0, 2)}, HexByte{h[2]}, HexByte{h[3]}, ByteList{h.subspan(4, h.size() - 6)},
            ByteList{h.subspan(h.size() - 2)}, ByteList{data},
            QuotedText{AddressFromTriple(h[3], h.subspan(4, h.size() - 6), h.subspan(h.size() - 2))});
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Worker: idle exchanges

asio::awaitable<void> UDPWorker::SweepLoop() {
  if (server_.UDPTimeout <= 0) co_return;
  // A quarter of the timeout, between 100 ms and 1 s: an idle exchange ends
  // at most that much after its deadline.
  const auto tick = std::clamp<std::chrono::milliseconds>(std::chrono::seconds(server_.UDPTimeout) / 4,
                                                          std::chrono::milliseconds(100), std::chrono::seconds(1));
  while (sock_.is_open()) {
    sweep_.expires_after(tick);
    auto [ec] = co_await sweep_.async_wait(kNoThrow);
    if (ec || !sock_.is_open()) co_return;
    Sweep();
    // The end of a burst of drops is told even when no datagram follows it.
    if (dropsOwed_) dropsOwed_ = drops_.Flush();
  }
}

void UDPWorker::LogDrop(std::string_view kind, std::string_view text) {
  drops_.LogKind(kind, text);
  dropsOwed_ = true;
}

void UDPWorker::LogDrop(std::string_view kind, const Error& err) {
  // Denials are info lines, as everywhere.
  if (err.code() == ErrNotAllowed.code() && server_.Verbosity < LogLevel::Info) return;
  LogDrop(kind, err.message());
}

void UDPWorker::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<UDPExchange*> idle;
  for (const auto& [key, ex] : pairs_) {
    if (ex->ready && ex->deadline <= now) idle.push_back(ex);
  }
  for (UDPExchange* ex : idle) End(*ex);
}

void UDPWorker::Close() {
  std::error_code ignored;
  sock_.close(ignored);
  sweep_.cancel();
}

// ---------------------------------------------------------------------------
// Relay

namespace {

std::size_t SocketsPerAddress(std::size_t threads) { return platform::UDPSocketPerThread() ? threads : 1; }

}  // namespace

UDPRelay::UDPRelay(Server& s, const std::vector<asio::io_context*>& contexts, std::size_t addresses)
    : server_(s), associations_(SocketsPerAddress(contexts.size()) * addresses) {
  // Address a's sockets are workers a * per .. a * per + per - 1; a lone
  // socket per address goes to the threads in turn.
  const std::size_t per = SocketsPerAddress(contexts.size());
  for (std::size_t i = 0; i < per * addresses; ++i) {
    asio::io_context& ctx = *contexts[per > 1 ? i % per : (i / per) % contexts.size()];
    workers_.push_back(std::make_unique<UDPWorker>(*this, ctx, i));
  }
}

UDPRelay::~UDPRelay() = default;

namespace {

// Opens and binds one UDP socket; no host means every local address: one
// dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
std::error_code OpenUDP(asio::ip::udp::socket& sock, const asio::ip::udp::endpoint& ep, bool dualStack,
                        bool share, bool checkFree) {
  std::error_code ec;
  if (checkFree && ep.port() != 0) {
    ec = platform::CheckPortFree(ep, dualStack);
    if (ec) return ec;
  }
  sock.open(ep.protocol(), ec);
  if (!ec && dualStack) sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec && share) ec = platform::ShareUDPPort(sock);
  if (!ec) sock.bind(ep, ec);
  if (ec) {
    std::error_code ignored;
    sock.close(ignored);
  }
  return ec;
}

}  // namespace

Error UDPRelay::Open(const std::vector<NetAddr>& addrs, const std::vector<std::string>& texts) {
  const std::size_t per = workers_.size() / std::max<std::size_t>(addrs.size(), 1);
  // The sockets share their port when there are several or when another
  // process may join on purpose (ReusePort); otherwise the first socket of
  // each address checks that no other process holds the port, since the
  // ones that follow share it.
  const bool share = per > 1 || server_.ReusePort;
  const bool checkFree = per > 1 && !server_.ReusePort;
  for (std::size_t a = 0; a < addrs.size(); ++a) {
    const NetAddr& addr = addrs[a];
    auto& first = workers_[a * per]->Socket();
    std::error_code ec;
    bool dualStack = false;
    asio::ip::udp::endpoint ep;
    if (addr.IPs.empty()) {
      dualStack = true;
      ep = asio::ip::udp::endpoint(asio::ip::udp::v6(), addr.Port);
      ec = OpenUDP(first, ep, true, share, checkFree);
      if (ec && ec != asio::error::address_in_use) {
        dualStack = false;
        ep = asio::ip::udp::endpoint(asio::ip::udp::v4(), addr.Port);
        ec = OpenUDP(first, ep, false, share, checkFree);
      }
    } else {
      ep = asio::ip::udp::endpoint(addr.IPs.front(), addr.Port);
      ec = OpenUDP(first, ep, false, share, checkFree);
    }
    // The other sockets join the port the first one got.
    if (!ec) ep.port(first.local_endpoint(ec).port());
    for (std::size_t i = 1; !ec && i < per; ++i) {
      ec = OpenUDP(workers_[a * per + i]->Socket(), ep, dualStack, true, false);
    }
    if (ec) {
      for (auto& w : workers_) w->Close();
      ports_.clear();
      return Error::Text(fmt::format("listen udp {}: {}", texts[a], ec.message()));
    }
    for (std::size_t i = 0; i < per; ++i) workers_[a * per + i]->Prepare(ep.protocol() == asio::ip::udp::v6());
    ports_.push_back(ep.port());
  }
  return {};
}

Error UDPRelay::Serve() {
  std::vector<std::future<Error>> loops;
  for (auto& w : workers_) {
    asio::co_spawn(w->Context(), w->SweepLoop(), asio::detached);
    loops.push_back(asio::co_spawn(
        w->Context(),
        [this, w = w.get()]() -> asio::awaitable<Error> {
          Error err = co_await w->ReceiveLoop();
          Close();  // one loop's end ends them all
          co_return err;
        },
        asio::use_future));
  }
  Error first;
  for (auto& loop : loops) {
    Error err = loop.get();
    if (!first) first = err;
  }
  return first;
}

void UDPRelay::Close() {
  for (auto& w : workers_) asio::post(w->Context(), [w = w.get()] { w->Close(); });
}

AssociationPtr UDPRelay::Associate(const ClientKey& key) { return associations_.Add(key); }

void UDPRelay::EndAssociation(const AssociationPtr& a) {
  if (!associations_.Release(a)) return;
  // Its exchanges live on the workers that received their datagrams.
  for (auto& w : workers_) asio::post(w->Context(), [w = w.get(), a] { w->EndAssociation(*a); });
}

void UDPRelay::RequestEvictions(const AssociationPtr& a, std::size_t from) {
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (i != from) asio::post(workers_[i]->Context(), [w = workers_[i].get(), a] { w->PayEvictions(*a); });
  }
}

std::size_t UDPRelay::ExchangeCount() const {
  std::size_t n = 0;
  for (const auto& w : workers_) n += w->ExchangeCount();
  return n;
}

std::vector<std::size_t> UDPRelay::ExchangesPerWorker() const {
  std::vector<std::size_t> out;
  for (const auto& w : workers_) out.push_back(w->ExchangeCount());
  return out;
}

// ---------------------------------------------------------------------------
// The handler and the server's view of the relay

Error DefaultHandle::UDPHandle(Server& s, const UDPSource& from, const Datagram& d) {
  UDPWorker* w = CurrentUDPWorker();
  if (!s.udp_ || !w) return Error::Text("udp datagrams are relayed only on the server's receive loops");
  return w->Handle(from, d);
}

std::size_t Server::UDPExchangeCount() const { return udp_ ? udp_->ExchangeCount() : 0; }

std::vector<std::size_t> Server::UDPExchangesPerSocket() const {
  return udp_ ? udp_->ExchangesPerWorker() : std::vector<std::size_t>{};
}

namespace {

// The store that holds a pair's remembered address: its client's
// association's, or the server-wide one.
RememberedSources* StoreFor(UDPRelay& relay, const Server& s, const ExchangeKey& key) {
  if (!s.LimitUDP) return &relay.OpenRemembered();
  std::string host, port;
  if (SplitHostPort(key.Client, host, port)) return nullptr;
  auto ip = ParseIP(host);
  auto p = ParsePort(port);
  if (!ip || !p) return nullptr;
  auto a = relay.Associations().Find(asio::ip::udp::endpoint(*ip, *p));
  return a ? &a->Remembered : nullptr;
}

}  // namespace

std::optional<std::string> Server::RememberedUDPSrc(const ExchangeKey& key) const {
  if (!udp_) return std::nullopt;
  RememberedSources* store = StoreFor(*udp_, *this, key);
  return store ? store->Lookup(key) : std::nullopt;
}

void Server::RememberUDPSrc(const ExchangeKey& key, std::string laddr) {
  if (!udp_) return;
  if (RememberedSources* store = StoreFor(*udp_, *this, key))
    store->Put(key, std::move(laddr), MaxRememberedUDPSources, UDPSrcIdle);
}

}  // namespace socks5
