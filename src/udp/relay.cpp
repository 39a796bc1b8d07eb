// The UDP relay: its sockets, one worker each, opened on the listen
// addresses and served until closed; associations begin and end here and
// reach every worker.
#include "udp/relay.hpp"

#include "udp/worker.hpp"

#include <algorithm>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "platform/completion.hpp"
#include "platform/open_address.hpp"
#include "socks5/address.hpp"
#include "socks5/log.hpp"
#include "udp/detail.hpp"

namespace socks5 {

namespace {

// How many UDP sockets may be borrowed beyond the budget at once, each
// until another thread has ended the exchange asked of it; well within the
// descriptors the connection cap leaves in reserve.
constexpr std::size_t kBudgetOverdraft = 8;

std::size_t SocketsPerAddress(std::size_t threads) { return platform::UDPSocketPerThread() ? threads : 1; }

}  // namespace

UDPRelay::UDPRelay(Server& s, const std::vector<asio::io_context*>& contexts, std::size_t addresses)
    : server_(s),
      budget_(s.UDPSocketBudgetCap(), kBudgetOverdraft),
      associations_(SocketsPerAddress(contexts.size()) * addresses, s.ClientNetworks),
      portPicker_(s.OutboundUDPPorts) {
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

// Opens and binds one UDP socket.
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
    auto [ec, ep, dualStack] = OpenOnAddress<asio::ip::udp>(
        addr.IPs.empty() ? std::nullopt : std::optional<asio::ip::address>(addr.IPs.front()), addr.Port,
        [&](const asio::ip::udp::endpoint& at, bool dual) { return OpenUDP(first, at, dual, share, checkFree); });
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

AssociationPtr UDPRelay::Associate(const ClientKey& key, std::shared_ptr<const UserAccount> account) {
  return associations_.Add(key, std::move(account));
}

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
  // The worker whose receive loop got the datagram, as that loop says.
  UDPWorker* w = from.Receiver;
  if (!s.udp_ || !w || &w->Owner() != &s)
    return Error::Text("udp datagrams are relayed only on the server's receive loops");
  return w->Handle(from, d);
}

std::size_t Server::UDPExchangeCount() const { return udp_ ? udp_->ExchangeCount() : 0; }

std::size_t Server::UDPSocketsInUse() const { return udp_ ? udp_->Budget().InUse() : 0; }

std::vector<std::size_t> Server::UDPExchangesPerSocket() const {
  return udp_ ? udp_->ExchangesPerWorker() : std::vector<std::size_t>{};
}

}  // namespace socks5
