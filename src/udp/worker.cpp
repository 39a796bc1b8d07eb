// The UDP worker: its socket's receive loop, the batches that go out, what
// every flow shares (admission, the budget and the cap, the end, the idle
// sweep) and the one receive loop of the flows' sockets.
//
// A datagram from a client, on the worker that received it: ReceiveLoop (a
// batch from the server socket) -> NewDatagramFromBytes ->
// Handler::UDPHandle (with this worker in UDPSource::Receiver) ->
// UDPWorker::Handle, which routes it by mode to an exchange
// (udp/exchange.cpp) or a mapping (udp/mapping.cpp); its payload joins the
// batch for that flow's socket (Batch, Flush). An answer, on the same
// worker: AnswerLoop drains the flow's socket in a batch, the flow picks and
// wraps the answers (TakeAnswers) and SendAnswers sends them to the client
// through the worker's socket, from the address the client sent to.
#include "udp/worker.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/backoff.hpp"
#include "socks5/address.hpp"
#include "platform/completion.hpp"
#include "socks5/log.hpp"
#include "udp/detail.hpp"

namespace socks5 {

using namespace udp;

namespace udp {

// The raw sender address as the socket reports it, followed by the
// datagram's address type, address and port.
void BuildRouteKey(std::string& key, const asio::ip::udp::endpoint& from, const Datagram& d) {
  key.assign(static_cast<const char*>(static_cast<const void*>(from.data())), from.size());
  key.push_back(static_cast<char>(d.Atyp));
  key.append(reinterpret_cast<const char*>(d.DstAddr.data()), d.DstAddr.size());
  key.append(reinterpret_cast<const char*>(d.DstPort.data()), d.DstPort.size());
}

namespace {

std::uint64_t PayloadBytes(std::span<const platform::SendItem> answers) {
  std::uint64_t bytes = 0;
  for (const auto& item : answers) bytes += item.bufs[1].size();
  return bytes;
}

}  // namespace

// Adds the payloads of answers to the client's association before they are
// sent, so that a client holding an answer finds it counted.
void CountAnswers(const UDPFlow& f, std::span<const platform::SendItem> answers, MetricsShard& counts) {
  if (answers.empty()) return;
  const std::uint64_t bytes = PayloadBytes(answers);
  if (f.assoc) f.assoc->BytesToClient.fetch_add(bytes, std::memory_order_relaxed);
  counts.Datagrams(Direction::TargetToClient, static_cast<std::int64_t>(answers.size()),
                   static_cast<std::int64_t>(bytes));
}

// Takes answers that could not be sent off the count again.
void UncountAnswers(const UDPFlow& f, std::span<const platform::SendItem> unsent, MetricsShard& counts) {
  if (unsent.empty()) return;
  const std::uint64_t bytes = PayloadBytes(unsent);
  if (f.assoc) f.assoc->BytesToClient.fetch_sub(bytes, std::memory_order_relaxed);
  counts.Datagrams(Direction::TargetToClient, -static_cast<std::int64_t>(unsent.size()),
                   -static_cast<std::int64_t>(bytes));
  for (std::size_t i = 0; i < unsent.size(); ++i) counts.DatagramDropped(DatagramDrop::SendFailed);
}

}  // namespace udp

// ---------------------------------------------------------------------------
// Receiving and forwarding

UDPWorker::UDPWorker(UDPRelay& relay, asio::io_context& ctx, std::size_t index)
    : relay_(relay), server_(relay.Owner()), ctx_(ctx), counts_(server_.CountsOn(ctx)), index_(index), sock_(ctx),
      sweep_(ctx), drops_(server_.UDPDropLogInterval) {
  // Reserved once: the pointers of a batch's items stay valid while it fills.
  answerItems_.reserve(platform::kMaxUDPBatch);
  answerBufs_.reserve(2 * platform::kMaxUDPBatch);
  outTo_.reserve(platform::kMaxUDPBatch);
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
      // A thread may run the loops of several sockets (one per listen
      // address): the handler serves through the one that received this.
      const UDPSource src{from.sender, from.local, from.ifindex, this};
      Error herr = server_.Handle->UDPHandle(server_, src, d);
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
  if (server_.UDPNat != UDPNatMode::Symmetric) return HandleCone(from, d);
  BuildRouteKey(routeKey_, from.Addr, d);
  if (auto it = routes_.find(routeKey_); it != routes_.end()) {
    UDPExchange& ex = *it->second;
    if (ex.assoc && !ex.assoc->WithinRate(Direction::ClientToTarget, d.Data.size())) return OverRate(ex.key.Client);
    return ex.ready ? Forward(ex, d.Data) : Queue(ex, d.Data);
  }
  return NewPair(from, d);
}

void UDPWorker::Batch(UDPFlow& f, ByteView payload, const asio::ip::udp::endpoint* to) {
  if (outFlow_ != &f) Flush();
  outFlow_ = &f;
  outBufs_.emplace_back(payload.data(), payload.size());
  if (to) outTo_.push_back(*to);
  if (outBufs_.size() == platform::kMaxUDPBatch) Flush();
}

void UDPWorker::Flush() {
  if (!outFlow_) return;
  UDPFlow& f = *outFlow_;
  outItems_.clear();
  // A mapping's payloads each name their destination; an exchange's socket
  // is connected to its one.
  const bool addressed = !outTo_.empty();
  for (std::size_t i = 0; i < outBufs_.size(); ++i)
    outItems_.push_back(platform::SendItem{&outBufs_[i], 1, addressed ? &outTo_[i] : nullptr});
  std::span<const platform::SendItem> items(outItems_);
  std::uint64_t bytes = 0;
  for (const auto& b : outBufs_) bytes += b.size();
  std::int64_t datagrams = static_cast<std::int64_t>(outBufs_.size());
  if (!addressed && SendAsOne(f.sock, outBufs_.data(), 1, outBufs_.size(), nullptr, nullptr)) items = {};
  while (!items.empty()) {
    std::error_code ec;
    const std::size_t sent = platform::SendBatch(f.sock, items, ec);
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
  if (f.assoc) f.assoc->BytesFromClient.fetch_add(bytes, std::memory_order_relaxed);
  counts_.Datagrams(Direction::ClientToTarget, datagrams, static_cast<std::int64_t>(bytes));
  outFlow_ = nullptr;
  outBufs_.clear();
  outTo_.clear();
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

// ---------------------------------------------------------------------------
// What every flow shares

namespace {

// The flow of `mine` used least recently.
UDPFlow& LeastRecentlyUsed(const std::vector<UDPFlow*>& mine) {
  return **std::min_element(mine.begin(), mine.end(),
                            [](const UDPFlow* x, const UDPFlow* y) { return x->lastUsed < y->lastUsed; });
}

}  // namespace

std::tuple<AssociationPtr, Error> UDPWorker::Admit(const asio::ip::udp::endpoint& from, const std::string& src) const {
  using R = std::tuple<AssociationPtr, Error>;
  if (const auto rules = server_.ClientRules.load(); rules && !rules->Allowed(from.address())) {
    return R{nullptr, Error::Text(errc::not_allowed, fmt::format("udp datagram from {} dropped: client not allowed", src))};
  }
  if (!server_.LimitUDP) return R{nullptr, Error{}};
  AssociationPtr assoc = relay_.Associations().Find(from);
  if (!assoc || assoc->Ended()) return R{nullptr, NotAssociated(src)};
  return R{std::move(assoc), Error{}};
}

void UDPWorker::Adopt(UDPFlow& f) {
  if (f.assoc) {
    auto& mine = f.assoc->perWorker_[index_];
    f.assocSlot = mine.size();
    mine.push_back(&f);
    f.assoc->Exchanges.fetch_add(1, std::memory_order_relaxed);
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  counts_.ExchangeOpened();
}

// At the cap, the association's least recently used flow on this thread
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

// The donor's least recently used flow on this thread ends and its socket
// is the new one's; when the donor has none here, a thread that has is
// asked to end one, and the socket is borrowed beyond the budget until it
// does (the overdraft bounds how many are borrowed at once).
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
  // A budget the port range caps is the range's ports, and is told as such.
  if (relay_.Ports().Active() && budget.Cap() == relay_.Ports().Size()) return relay_.Ports().Exhausted();
  return Error::Text(errc::udp_no_socket, fmt::format("udp socket budget of {} reached: datagram from {} to {} dropped",
                                                      budget.Cap(), key.Client, key.Remote));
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
  // End takes each flow off the list.
  auto& mine = a.perWorker_[index_];
  while (!mine.empty()) End(*mine.back());
}

void UDPWorker::End(UDPFlow& f) {
  if (f.closed) return;
  if (outFlow_ == &f) Flush();
  f.closed = true;
  std::error_code ignored;
  f.sock.close(ignored);  // wakes the flow's task, which then finishes
  if (f.assoc) {
    auto& mine = f.assoc->perWorker_[index_];
    if (f.assocSlot < mine.size() && mine[f.assocSlot] == &f) {
      mine[f.assocSlot] = mine.back();
      mine[f.assocSlot]->assocSlot = f.assocSlot;
      mine.pop_back();
    }
    f.assoc->Exchanges.fetch_sub(1, std::memory_order_relaxed);
  }
  if (f.budgeted) {
    f.budgeted = false;
    relay_.Budget().Release();
  }
  count_.fetch_sub(1, std::memory_order_relaxed);
  counts_.ExchangeClosed();
  f.Unlist(*this);  // last: its lists may hold the last reference but for the task's
}

RememberedSources& UDPWorker::RememberedFor(const UDPFlow& f) {
  return f.assoc ? f.assoc->Remembered : relay_.OpenRemembered();
}

asio::awaitable<void> UDPWorker::AnswerLoop(UDPFlow& f) {
  bool empty = true;
  for (;;) {
    if (f.assoc && f.assoc->Ended()) {
      if (DebugOn()) Tracef("The tcp that udp address {} associated closed\n", f.key.Client);
      co_return;
    }
    // As in the receive loop: wait only once the socket was found empty.
    if (empty) {
      auto [wec] = co_await f.sock.async_wait(asio::socket_base::wait_read, kNoThrow);
      if (f.assoc && f.assoc->Ended()) continue;  // report the association's end
      if (wec || f.closed) co_return;
    } else {
      co_await asio::post(ctx_, asio::use_awaitable);
      if (f.closed) co_return;
    }
    std::error_code ec;
    const std::size_t n = platform::ReceiveBatch(f.sock, slots_, ec);
    empty = n < slots_.size();
    if (n == 0) {
      // An ICMP error for an earlier send (a closed port, an unreachable
      // host) is reported once on the socket and says nothing of what
      // comes next: the flow lives on, and only the idle deadline, which
      // such an error does not renew, ends a destination that never
      // answers.
      if (platform::WouldBlock(ec) || platform::IsTransientReceiveError(ec)) continue;
      co_return;  // the socket failed
    }
    // Shared by the flows of this worker: filled and sent without a wait in
    // between.
    answerItems_.clear();
    answerBufs_.clear();
    f.TakeAnswers(*this, std::span<const platform::ReceiveSlot>(slots_.data(), n));
    if (co_await SendAnswers(f, answerItems_, answerBufs_)) co_return;  // a send to the client failed
  }
}

asio::awaitable<std::error_code> UDPWorker::SendAnswers(UDPFlow& f, std::span<const platform::SendItem> items,
                                                        std::span<const asio::const_buffer> bufs) {
  auto& out = sock_;
  std::error_code ec;
  CountAnswers(f, items, counts_);
  if (SendAsOne(out, bufs.data(), 2, items.size(), &f.client.Addr, &f.client.Local)) co_return ec;
  std::span<const platform::SendItem> rest = items;
  const std::size_t sent = platform::SendBatch(out, rest, ec);
  if (ec && !platform::WouldBlock(ec)) UncountAnswers(f, rest.subspan(std::min(sent, rest.size())), counts_);
  if (!platform::WouldBlock(ec)) {
    if (!ec && DebugOn()) f.TraceSent(rest);
    co_return ec;
  }
  // The socket buffer is full. The answers are still in the worker's shared
  // buffers, which other tasks on this thread reuse while this one waits
  // (and a cone mapping's headers with them): copy what is left first, then
  // wait for room once.
  rest = rest.subspan(sent);
  std::vector<ByteSeq> copies;
  std::vector<asio::const_buffer> copyBufs;
  std::vector<platform::SendItem> copyItems;
  copies.reserve(2 * rest.size());
  copyBufs.reserve(2 * rest.size());
  for (const auto& item : rest) {
    for (std::size_t b = 0; b < 2; ++b) {
      const auto* p = static_cast<const std::uint8_t*>(item.bufs[b].data());
      copies.emplace_back(p, p + item.bufs[b].size());
      copyBufs.push_back(asio::buffer(copies.back()));
    }
    copyItems.push_back(platform::SendItem{&copyBufs[copyBufs.size() - 2], 2, item.to, item.local, item.ifindex});
  }
  co_await out.async_wait(asio::socket_base::wait_write, kNoThrow);
  rest = copyItems;
  const std::size_t late = platform::SendBatch(out, rest, ec);
  if (ec) {
    UncountAnswers(f, rest.subspan(std::min(late, rest.size())), counts_);
  } else if (DebugOn()) {
    f.TraceSent(rest);
  }
  co_return ec;
}

// ---------------------------------------------------------------------------
// Worker: idle flows and expired names, on one timer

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
  if (err.Is(errc::not_allowed) && server_.Verbosity < LogLevel::Info) return;
  LogDrop(kind, err.message());
}

void UDPWorker::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<UDPFlow*> idle;
  for (const auto& [key, ex] : pairs_) {
    if (ex->ready && ex->deadline <= now) idle.push_back(ex);
  }
  for (UDPFlow* f : idle) End(*f);
  if (server_.UDPNat != UDPNatMode::Symmetric) SweepCone(now);
}

void UDPWorker::Close() {
  std::error_code ignored;
  sock_.close(ignored);
  sweep_.cancel();
}


}  // namespace socks5
