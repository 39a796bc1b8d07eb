// The UDP worker's I/O. A datagram from a client, on the worker that
// received it: ReceiveLoop (a batch from the server socket) ->
// NewDatagramFromBytes -> Handler::UDPHandle -> UDPWorker::Handle: a known
// pair is one lookup in routes_ and its payload joins the batch for that
// exchange's socket (Forward, Flush); a new pair is made by NewPair
// (udp_exchange.cpp). An answer, on the same worker: Answer drains the
// exchange's socket in a batch, puts the exchange's header in front of each
// answer and sends the batch to the client through the worker's socket,
// from the address the client sent to.
#include "udp_relay.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "backoff.hpp"
#include "socks5/address.hpp"
#include "completion.hpp"
#include "socks5/log.hpp"
#include "udp_detail.hpp"

namespace socks5 {

using namespace udp;

namespace {

thread_local UDPWorker* tWorker = nullptr;

}  // namespace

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

}  // namespace udp

UDPWorker* CurrentUDPWorker() { return tWorker; }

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
  if (server_.UDPNat != UDPNatMode::Symmetric) return HandleCone(from, d);
  BuildRouteKey(routeKey_, from.Addr, d);
  if (auto it = routes_.find(routeKey_); it != routes_.end()) {
    UDPExchange& ex = *it->second;
    if (ex.assoc && !ex.assoc->WithinRate(Direction::ClientToTarget, d.Data.size())) return OverRate(ex.key.Client);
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
  // A mapping's payloads each name their destination; an exchange's socket
  // is connected to its one.
  const bool addressed = !outTo_.empty();
  for (std::size_t i = 0; i < outBufs_.size(); ++i)
    outItems_.push_back(platform::SendItem{&outBufs_[i], 1, addressed ? &outTo_[i] : nullptr});
  std::span<const platform::SendItem> items(outItems_);
  std::uint64_t bytes = 0;
  for (const auto& b : outBufs_) bytes += b.size();
  std::int64_t datagrams = static_cast<std::int64_t>(outBufs_.size());
  if (!addressed && SendAsOne(ex.sock, outBufs_.data(), 1, outBufs_.size(), nullptr, nullptr)) items = {};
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

void UDPWorker::Adopt(UDPExchange& ex) {
  if (ex.assoc) {
    auto& mine = ex.assoc->perWorker_[index_];
    ex.assocSlot = mine.size();
    mine.push_back(&ex);
    ex.assoc->Exchanges.fetch_add(1, std::memory_order_relaxed);
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  counts_.ExchangeOpened();
}

Error UDPWorker::Queue(UDPExchange& ex, ByteView payload) {
  if (ex.assoc && ex.assoc->Ended()) return NotAssociated(ex.key.Client);
  if (ex.pending.size() >= server_.MaxPendingDatagrams)
    return Error::Text(std::make_error_code(std::errc::no_buffer_space),
                       fmt::format("udp queue for {} to {} is full, datagram dropped", ex.key.Client, ex.key.Remote));
  ex.pending.emplace_back(payload.begin(), payload.end());
  return {};
}


asio::awaitable<void> UDPWorker::Answer(const UDPExchangePtr& ex) {
  const auto timeout = std::chrono::seconds(server_.UDPTimeout);
  // Shared by the exchanges of this worker: filled and sent without a wait
  // in between.
  auto& items = answerItems_;
  auto& bufs = answerBufs_;
  const asio::const_buffer header = asio::buffer(ex->header);
  bool empty = true;
  for (;;) {
    if (ex->assoc && ex->assoc->Ended()) {
      if (DebugOn()) Tracef("The tcp that udp address {} associated closed\n", ex->key.Client);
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
      if (ex->assoc && !ex->assoc->WithinRate(Direction::TargetToClient, got.size)) {
        LogDrop(DropKind(DatagramDrop::OverRate), OverRate(ex->key.Client));
        counts_.DatagramDropped(DatagramDrop::OverRate);
        continue;
      }
      if (DebugOn()) {
        Tracef("Got UDP data from remote. client: {} server: {} remote: {} data: {}\n", QuotedText{ex->key.Client},
             QuotedText{LocalText(ex->sock)}, QuotedText{RemoteText(ex->sock)}, ByteList{data});
      }
      bufs.push_back(header);
      bufs.push_back(asio::buffer(data.data(), data.size()));
      items.push_back(platform::SendItem{&bufs[bufs.size() - 2], 2, &ex->client.Addr, &ex->client.Local,
                                         ex->client.IfIndex});
    }
    if (co_await SendAnswers(*ex, items, bufs)) co_return;  // a send to the client failed
  }
}

asio::awaitable<std::error_code> UDPWorker::SendAnswers(UDPExchange& ex, std::span<const platform::SendItem> items,
                                                        std::span<const asio::const_buffer> bufs) {
  auto& out = sock_;
  std::error_code ec;
  CountAnswers(ex, items, counts_);
  if (SendAsOne(out, bufs.data(), 2, items.size(), &ex.client.Addr, &ex.client.Local)) co_return ec;
  std::span<const platform::SendItem> rest = items;
  const std::size_t sent = platform::SendBatch(out, rest, ec);
  if (ec && !platform::WouldBlock(ec)) UncountAnswers(ex, rest.subspan(std::min(sent, rest.size())), counts_);
  if (!platform::WouldBlock(ec)) {
    if (!ec && DebugOn()) TraceSent(ex, rest);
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
    UncountAnswers(ex, rest.subspan(std::min(late, rest.size())), counts_);
  } else if (DebugOn()) {
    TraceSent(ex, rest);
  }
  co_return ec;
}

void UDPWorker::TraceSent(const UDPExchange& ex, std::span<const platform::SendItem> sent) {
  if (ex.cone) return;  // a mapping's answers carry each sender's header, traced as they arrive
  const ByteView h(ex.header);
  for (const auto& item : sent) {
    const auto& payload = item.bufs[1];
    const ByteView data(static_cast<const std::uint8_t*>(payload.data()), payload.size());
    Tracef(
        "Sent Datagram. client: {} server: {} remote: {} data: {} {} {} {} {} {} datagram address: "
        "{}\n",
        QuotedText{ex.key.Client}, QuotedText{LocalText(ex.sock)}, QuotedText{RemoteText(ex.sock)},
        ByteList{h.subspan(0, 2)}, HexByte{h[2]}, HexByte{h[3]}, ByteList{h.subspan(4, h.size() - 6)},
        ByteList{h.subspan(h.size() - 2)}, ByteList{data},
        QuotedText{AddressFromTriple(h[3], h.subspan(4, h.size() - 6), h.subspan(h.size() - 2))});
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
  if (err.Is(errc::not_allowed) && server_.Verbosity < LogLevel::Info) return;
  LogDrop(kind, err.message());
}

void UDPWorker::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<UDPExchange*> idle;
  for (const auto& [key, ex] : pairs_) {
    if (ex->ready && ex->deadline <= now) idle.push_back(ex);
  }
  for (UDPExchange* ex : idle) End(*ex);
  if (server_.UDPNat != UDPNatMode::Symmetric) SweepCone(now);
}

void UDPWorker::Close() {
  std::error_code ignored;
  sock_.close(ignored);
  sweep_.cancel();
}


}  // namespace socks5
