// UDP ASSOCIATE and the UDP relay. Everything that touches the server's UDP
// socket or an exchange runs on the UDP context's one thread, so exchanges
// need no locks; only the stores are shared with the TCP threads.
#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/log.hpp"
#include "socks5/platform.hpp"
#include "socks5/server.hpp"

namespace socks5 {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

Error NotAssociated(const std::string& src) {
  return Error::Text(fmt::format("This udp address {} is not associated with tcp", src));
}

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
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

// Answers are read into one buffer per thread, behind room for the header,
// and sent before the next read.
std::uint8_t* AnswerBuffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[MaxUDPPayload]);
  return buf.get();
}

// The raw sender address as the socket reports it, followed by the
// datagram's address type, address and port.
void BuildRouteKey(std::string& key, const asio::ip::udp::endpoint& from, const Datagram& d) {
  key.assign(static_cast<const char*>(static_cast<const void*>(from.data())), from.size());
  key.push_back(static_cast<char>(d.Atyp));
  key.append(reinterpret_cast<const char*>(d.DstAddr.data()), d.DstAddr.size());
  key.append(reinterpret_cast<const char*>(d.DstPort.data()), d.DstPort.size());
}

}  // namespace

void UDPExchange::Close() {
  if (Closed) return;
  Closed = true;
  std::error_code ec;
  RemoteConn.close(ec);
  if (Timer) Timer->cancel();
}

void Association::HandOver(std::shared_ptr<Association> heir) {
  // On the UDP thread, where the exchanges live: they move to the heir
  // before this signal fires, so none of them sees it fire.
  asio::post(server_.UDPContext(), [self = shared_from_this(), heir = std::move(heir)] {
    for (auto& weak : self->exchanges_) {
      if (auto ex = weak.lock(); ex && !ex->Closed) {
        ex->Signal = heir;
        heir->exchanges_.push_back(ex);
      }
    }
    self->exchanges_.clear();
    self->heir_ = heir;
    self->fired_.store(true, std::memory_order_release);
  });
}

void Association::Close() {
  fired_.store(true, std::memory_order_release);
  // The exchanges belong to the UDP thread; end them there.
  asio::post(server_.UDPContext(), [self = shared_from_this()] {
    for (auto& weak : self->exchanges_) {
      if (auto ex = weak.lock()) ex->Close();
    }
    self->exchanges_.clear();
  });
}

struct UDPRelay {
  // Writes one payload to the exchange's destination.
  // An exchange made under an association that has since handed over to
  // another under the same key follows it.
  static void FollowHeir(UDPExchange& ex) {
    while (ex.Signal && ex.Signal->Fired() && ex.Signal->heir_) ex.Signal = ex.Signal->heir_;
  }

  static Error Send(UDPExchange& ex, ByteView data, const std::string& src) {
    FollowHeir(ex);
    if (ex.Signal && ex.Signal->Fired()) return NotAssociated(src);
    std::error_code ec;
    ex.RemoteConn.send(asio::buffer(data.data(), data.size()), 0, ec);
    if (ec) return Error(ec);
    if (DebugOn()) {
      Logf("Sent UDP data to remote. client: {} server: {} remote: {} data: {}\n",
           GoString{EndpointText(ex.ClientAddr())}, GoString{LocalText(ex.RemoteConn)},
           GoString{RemoteText(ex.RemoteConn)}, GoBytes{data});
    }
    return {};
  }

  static void Register(UDPExchange& ex, const UDPExchangePtr& self) {
    FollowHeir(ex);
    if (!ex.Signal) return;
    // Forget the exchanges that have ended before the list grows, so an
    // association that lives long does not hold on to every exchange it
    // ever made.
    auto& list = ex.Signal->exchanges_;
    if (list.size() == list.capacity()) std::erase_if(list, [](const auto& w) { return w.expired(); });
    list.push_back(self);
  }

  static asio::awaitable<void> Watchdog(UDPExchangePtr ex) {
    while (!ex->Closed) {
      if (ex->Deadline <= std::chrono::steady_clock::now()) {
        ex->Close();
        break;
      }
      ex->Timer->expires_at(ex->Deadline);
      co_await ex->Timer->async_wait(kTuple);
    }
  }

  // Dials the exchange's socket, sends what waited for it, then carries the
  // destination's answers back to the client until the exchange ends.
  static asio::awaitable<void> Run(Server& s, UDPExchangePtr ex, std::string dst) {
    co_await Dial(s, ex, dst);
    if (!ex->Closed) co_await Read(s, ex, dst);
    ex->Close();
    s.UDPExchanges.removeIf(ex->Key, ex);
    if (auto it = s.UDPRoutes.find(ex->RouteKey); it != s.UDPRoutes.end() && it->second.lock() == ex)
      s.UDPRoutes.erase(it);
  }

  static asio::awaitable<void> Dial(Server& s, const UDPExchangePtr& ex, const std::string& dst) {
    auto [remembered, found] = s.UDPSrc.lookup(ex->Key);
    std::string laddr = found ? remembered.LocalAddr : std::string();
    DialUDPFunc dial = DialUDP;
    auto [sock, err] = co_await dial("udp", laddr, dst);
    if (err && platform::IsAddressInUseOrUnavailable(err.code())) {
      dial = DialUDP;
      std::tie(sock, err) = co_await dial("udp", "", dst);
      laddr.clear();
    }
    if (err) {
      Log(err);
      ex->Close();
      co_return;
    }
    if (ex->Closed) {  // the association ended while dialling
      std::error_code ec;
      sock.close(ec);
      co_return;
    }
    ex->RemoteConn = std::move(sock);
    // The reader drains the socket with non-blocking reads, whatever mode a
    // replaced DialUDP hook left it in.
    platform::PrepareUDPSocket(ex->RemoteConn);
    const std::string local = LocalText(ex->RemoteConn);
    s.RememberUDPSrc(ex->Key, laddr.empty() ? local : laddr);
    if (DebugOn()) {
      Logf("Created remote UDP conn for client. client: {} server: {} remote: {}\n",
           GoString{EndpointText(ex->ClientAddr())}, GoString{local}, GoString{dst});
    }
    // The first payload decides whether the exchange lives; the rest are
    // sent in arrival order like any later datagram.
    bool first = true;
    while (!ex->Pending.empty()) {
      ByteSeq payload = std::move(ex->Pending.front());
      ex->Pending.pop_front();
      if (Error e = Send(*ex, payload, ex->Key.Client)) {
        Log(e);
        if (first) {
          ex->Close();
          co_return;
        }
      }
      first = false;
    }
    ex->PendingBytes = 0;
    ex->Ready = true;
    Register(*ex, ex);
    s.UDPRoutes[ex->RouteKey] = ex;
  }

  static asio::awaitable<void> Read(Server& s, const UDPExchangePtr& ex, const std::string& dst) {
    auto [atyp, addr, port, perr] = ParseAddress(dst);
    if (perr) {
      Log(perr);
      co_return;
    }
    // The answers' header names the destination as the client named it.
    const ByteView bare = atyp == ATYPDomain ? ByteView(addr).subspan(1) : ByteView(addr);
    const ByteSeq header = NewDatagram(atyp, bare, port, {}).Bytes();
    if (s.UDPTimeout > 0) {
      ex->Timer.emplace(ex->RemoteConn.get_executor());
      ex->Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.UDPTimeout);
      asio::co_spawn(ex->RemoteConn.get_executor(), Watchdog(ex), asio::detached);
    }
    auto& server = *s.UDPConn;
    bool empty = true;
    for (;;) {
      if (ex->Signal && ex->Signal->Fired()) {
        if (DebugOn())
          Logf("The tcp that udp address {} associated closed\n", EndpointText(ex->ClientAddr()));
        co_return;
      }
      if (s.UDPTimeout > 0) ex->Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.UDPTimeout);
      // Readiness is reported on edges: wait only after a read found the
      // socket empty, and yield between batches.
      if (empty) {
        auto [wec] = co_await ex->RemoteConn.async_wait(asio::socket_base::wait_read, kTuple);
        if (ex->Signal && ex->Signal->Fired()) continue;  // report the association's end
        if (wec || ex->Closed) co_return;
      } else {
        co_await asio::post(ex->RemoteConn.get_executor(), asio::use_awaitable);
        if (ex->Closed) co_return;
      }
      empty = false;
      for (int batch = 0; batch < 64; ++batch) {
        std::uint8_t* buf = AnswerBuffer();
        std::error_code ec;
        const std::size_t n = ex->RemoteConn.receive(asio::buffer(buf, MaxUDPPayload), 0, ec);
        if (platform::WouldBlock(ec)) {
          empty = true;
          break;
        }
        if (ec) co_return;
        const ByteView data(buf, n);
        if (DebugOn()) {
          Logf("Got UDP data from remote. client: {} server: {} remote: {} data: {}\n",
               GoString{EndpointText(ex->ClientAddr())}, GoString{LocalText(ex->RemoteConn)},
               GoString{RemoteText(ex->RemoteConn)}, GoBytes{data});
        }
        const asio::const_buffer parts[2] = {asio::buffer(header), asio::buffer(buf, n)};
        std::error_code sec = platform::SendFrom(server, parts, 2, ex->ClientAddr(), ex->Client.Local,
                                                 ex->Client.IfIndex);
        if (platform::WouldBlock(sec)) {
          // The socket buffer is full; wait for room once. The answer is
          // still in `buf`: nothing else runs on this thread meanwhile but
          // tasks that read into their own exchange's turn after this one
          // resumes, so copy it first.
          ByteSeq copy(buf, buf + n);
          const asio::const_buffer again[2] = {asio::buffer(header), asio::buffer(copy)};
          co_await server.async_wait(asio::socket_base::wait_write, kTuple);
          sec = platform::SendFrom(server, again, 2, ex->ClientAddr(), ex->Client.Local, ex->Client.IfIndex);
        }
        if (sec) co_return;
        if (DebugOn()) {
          auto answer = NewDatagram(atyp, bare, port, data);
          Logf(
              "Sent Datagram. client: {} server: {} remote: {} data: {} {} {} {} {} {} datagram address: "
              "{}\n",
              GoString{EndpointText(ex->ClientAddr())}, GoString{LocalText(ex->RemoteConn)},
              GoString{RemoteText(ex->RemoteConn)}, GoBytes{answer.Rsv}, GoByte{answer.Frag},
              GoByte{answer.Atyp}, GoBytes{answer.DstAddr}, GoBytes{answer.DstPort}, GoBytes{answer.Data},
              GoString{answer.Address()});
        }
      }
    }
  }
};

Error DefaultHandle::UDPHandle(Server& s, const UDPSource& from, const Datagram& d) {
  // A known pair: one lookup and one send.
  thread_local std::string routeKey;
  BuildRouteKey(routeKey, from.Addr, d);
  if (auto it = s.UDPRoutes.find(routeKey); it != s.UDPRoutes.end()) {
    // Send refuses the datagram when the exchange's association has ended.
    auto ex = it->second.lock();
    if (ex && ex->Ready && !ex->Closed) return UDPRelay::Send(*ex, d.Data, ex->Key.Client);
    s.UDPRoutes.erase(it);
  }
  const std::string src = EndpointText(from.Addr);
  AssociationSignal sig;
  if (s.LimitUDP) {
    sig = s.FindAssociation(from.Addr);
    if (!sig || sig->Fired()) return NotAssociated(src);
  }
  std::string dst = d.Address();
  ExchangeKey key{src, dst};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [ex, inserted] = s.UDPExchanges.lookupOrInsert(key, [&] {
      auto e = std::make_shared<UDPExchange>(asio::ip::udp::socket(s.UDPContext()), from);
      e->Key = key;
      e->RouteKey = routeKey;
      e->Signal = sig;
      return e;
    });
    if (!inserted) {
      if (ex->Closed) {  // ending; make way for a new exchange
        s.UDPExchanges.removeIf(key, ex);
        continue;
      }
      if (ex->Ready) {
        s.UDPRoutes[routeKey] = ex;
        return UDPRelay::Send(*ex, d.Data, src);
      }
      UDPRelay::FollowHeir(*ex);
      if (ex->Signal && ex->Signal->Fired()) return NotAssociated(src);
      if (ex->Pending.size() >= s.MaxPendingDatagrams)
        return Error::Text(fmt::format("udp queue for {} to {} is full, datagram dropped", src, dst));
      ex->Pending.emplace_back(d.Data.begin(), d.Data.end());
      ex->PendingBytes += d.Data.size();
      return {};
    }
    if (DebugOn()) Logf("Call udp: {}\n", GoString{dst});
    ex->Pending.emplace_back(d.Data.begin(), d.Data.end());
    ex->PendingBytes = d.Data.size();
    asio::co_spawn(s.UDPContext(), UDPRelay::Run(s, ex, std::move(dst)), asio::detached);
    return {};
  }
  return Error::Text(fmt::format("udp exchange for {} to {} is ending, datagram dropped", src, dst));
}

asio::awaitable<Error> UDPAssociate(Server& s, asio::ip::tcp::socket& conn, const Request& r) {
  std::error_code ec;
  const auto peer = conn.remote_endpoint(ec);
  if (ec) {
    auto [n, werr] = co_await WriteTo(NewFailureReply(RepHostUnreachable, r.Atyp), conn);
    co_return werr ? werr : Error(ec);
  }
  // The association is for the control connection's peer, whatever address
  // the request names; the port it names (0 for any) is kept.
  const std::uint16_t port = r.DstPort.size() == 2 ? static_cast<std::uint16_t>(r.DstPort[0] << 8 | r.DstPort[1]) : 0;
  const std::string key = AddressText(Unmapped(peer.address()), port);
  if (DebugOn()) Log("Client wants to start UDP talk use", key);

  // Tell the client an address it can reach: the address it reached us at
  // when the server listens on all addresses, and the port actually bound.
  asio::ip::address replyIP = s.ServerAddr.address();
  if (replyIP.is_unspecified()) {
    const auto local = conn.local_endpoint(ec);
    if (!ec) replyIP = Unmapped(local.address());
  }
  const std::uint16_t replyPort = s.UDPPort() ? s.UDPPort() : s.ServerAddr.port();
  auto [atyp, addr, bport, perr] = ParseAddress(AddressText(replyIP, replyPort));
  if (perr) {
    auto [n, werr] = co_await WriteTo(NewFailureReply(RepHostUnreachable, r.Atyp), conn);
    co_return werr ? werr : perr;
  }
  // Recorded before the reply goes out, so a datagram sent right after the
  // reply arrives is never refused.
  auto sig = std::make_shared<Association>(s);
  s.AddAssociation(key, sig);
  auto end = [&] { s.EndAssociation(key, sig); };

  const ByteView bare = atyp == ATYPDomain ? ByteView(addr).subspan(1) : ByteView(addr);
  auto [n, werr] = co_await WriteTo(NewReply(RepSuccess, atyp, bare, bport), conn);
  if (werr) {
    end();
    co_return werr;
  }
  // The association lasts while the control connection is open; anything
  // the client sends on it is read and dropped.
  std::array<std::uint8_t, 512> sink;
  for (;;) {
    auto [rec, got] = co_await conn.async_read_some(asio::buffer(sink), kTuple);
    (void)got;
    if (rec) break;
  }
  if (DebugOn()) Logf("A tcp connection that udp {} associated closed\n", GoString{key});
  end();
  co_return Error{};
}

}  // namespace socks5
