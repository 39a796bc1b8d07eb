#include "socks5/server.hpp"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/ip/v6_only.hpp>

#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/log.hpp"
#include "socks5/platform.hpp"
#include "udp_relay.hpp"

namespace socks5 {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Back-off after a failure that passes by itself: 5 ms, doubling to 1 s.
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

// Equal-time comparison: the time taken does not depend on where the texts
// differ.
bool ConstantTimeEqual(const ByteSeq& given, const std::string& want) {
  unsigned diff = given.size() == want.size() ? 0u : 1u;
  const std::size_t n = std::max(given.size(), want.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = i < given.size() ? given[i] : 0u;
    const unsigned b = i < want.size() ? static_cast<unsigned char>(want[i]) : 0u;
    diff |= a ^ b;
  }
  return diff == 0;
}

}  // namespace

Server::Server() = default;

Server::~Server() {
  Shutdown();
  StopThreads();
  // Sockets must go before the contexts they belong to.
  listener_.reset();
  udp_.reset();
}

std::tuple<std::unique_ptr<Server>, Error> NewClassicServer(const std::string& addr, const std::string& ip,
                                                            const std::string& username,
                                                            const std::string& password, std::int64_t tcpTimeout,
                                                            std::int64_t udpTimeout) {
  using R = std::tuple<std::unique_ptr<Server>, Error>;
  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port)) return R{nullptr, err};
  const std::string joined = ip.find(':') != std::string::npos ? "[" + ip + "]:" + port : ip + ":" + port;
  auto [na, err] = Resolve("udp", joined);
  if (err) return R{nullptr, err};
  auto s = std::make_unique<Server>();
  s->UserName = username;
  s->Password = password;
  s->Method = (!username.empty() && !password.empty()) ? MethodUsernamePassword : MethodNone;
  s->SupportedCommands = {CmdConnect, CmdUDP};
  s->Addr = addr;
  s->ServerAddr = na.IPs.empty() ? asio::ip::udp::endpoint(asio::ip::udp::v4(), na.Port)
                                 : asio::ip::udp::endpoint(na.IPs.front(), na.Port);
  s->TCPTimeout = tcpTimeout;
  s->UDPTimeout = udpTimeout;
  s->LimitUDP = true;
  return R{std::move(s), Error{}};
}

asio::io_context& Server::NextContext() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Server::StartThreads() {
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] {
      auto guard = asio::make_work_guard(*c);
      c->run();
    });
  }
}

void Server::StopThreads() {
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

bool Server::WaitListening(std::chrono::milliseconds timeout) {
  std::unique_lock lock(listenMu_);
  listenCv_.wait_for(lock, timeout, [this] { return listenState_ != 0; });
  return listenState_ == 1;
}

namespace {

// Opens a socket on the listen address. No host means every local address:
// one dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
template <class Socket, class Protocol>
std::error_code OpenOn(Socket& sock, const NetAddr& na, bool listen) {
  std::error_code ec;
  auto attempt = [&](const asio::ip::basic_endpoint<Protocol>& ep, bool dualStack) {
    ec.clear();
    sock.open(ep.protocol(), ec);
    if (ec) return;
    if (dualStack) sock.set_option(asio::ip::v6_only(false), ec);
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
#ifndef _WIN32
      // Lets a restarted server bind while old connections sit in TIME_WAIT.
      sock.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    }
    sock.bind(ep, ec);
    if (!ec && listen) {
      if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) sock.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      std::error_code ignored;
      sock.close(ignored);
    }
  };
  if (na.IPs.empty()) {
    attempt(asio::ip::basic_endpoint<Protocol>(Protocol::v6(), na.Port), true);
    if (ec && ec != asio::error::address_in_use) {
      attempt(asio::ip::basic_endpoint<Protocol>(Protocol::v4(), na.Port), false);
    }
  } else {
    attempt(asio::ip::basic_endpoint<Protocol>(na.IPs.front(), na.Port), false);
  }
  return ec;
}

Error ListenError(const char* net, const std::string& addr, const std::error_code& ec) {
  return Error::Text(fmt::format("listen {} {}: {}", net, addr, ec.message()));
}

}  // namespace

Error Server::ListenAndServe(std::shared_ptr<Handler> handler) {
  auto fail = [this](Error err) {
    {
      std::lock_guard lock(listenMu_);
      listenState_ = 2;
    }
    listenCv_.notify_all();
    return err;
  };
  Handle = handler ? std::move(handler) : std::make_shared<DefaultHandle>();
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));

  auto [tcpAddr, terr] = DefaultResolve("tcp", Addr);
  if (terr) return fail(terr);
  listener_ = std::make_unique<asio::ip::tcp::acceptor>(*contexts_.front());
  if (auto ec = OpenOn<asio::ip::tcp::acceptor, asio::ip::tcp>(*listener_, tcpAddr, true))
    return fail(ListenError("tcp", Addr, ec));
  tcpPort_ = listener_->local_endpoint().port();
  platform::SetListenerTCPOptions(*listener_);

  auto tcpRunner = std::make_shared<Runner>();
  tcpRunner->Start = [this] {
    return asio::co_spawn(*contexts_.front(), AcceptLoop(), asio::use_future).get();
  };
  tcpRunner->Stop = [this] {
    asio::post(*contexts_.front(), [this] {
      std::error_code ec;
      listener_->close(ec);
    });
    return Error{};
  };
  RunnerGroup_.Add(tcpRunner);

  auto [udpAddr, uerr] = DefaultResolve("udp", Addr);
  if (uerr) {
    listener_->close();
    return fail(uerr);
  }
  std::vector<asio::io_context*> contexts;
  for (auto& ctx : contexts_) contexts.push_back(ctx.get());
  udp_ = std::make_unique<UDPRelay>(*this, contexts);
  if (Error oerr = udp_->Open(udpAddr, Addr)) {
    listener_->close();
    return fail(oerr);
  }
  udpPort_ = udp_->Port();

  auto udpRunner = std::make_shared<Runner>();
  udpRunner->Start = [this] { return udp_->Serve(); };
  udpRunner->Stop = [this] {
    udp_->Close();
    return Error{};
  };
  RunnerGroup_.Add(udpRunner);

  StartThreads();
  {
    std::lock_guard lock(listenMu_);
    listenState_ = 1;
  }
  listenCv_.notify_all();
  if (stopping_) RunnerGroup_.Done();
  Error result = RunnerGroup_.Wait();
  return stopping_ ? Error{} : result;
}

Error Server::Shutdown() {
  if (stopping_.exchange(true)) return {};
  return RunnerGroup_.Done();
}

asio::awaitable<Error> Server::AcceptLoop() {
  Backoff backoff;
  asio::steady_timer pause(*contexts_.front());
  for (;;) {
    auto [ec, sock] = co_await listener_->async_accept(NextContext(), kTuple);
    if (!ec) {
      backoff.Reset();
      asio::co_spawn(sock.get_executor(), ConnectionTask(std::move(sock)), asio::detached);
      continue;
    }
    if (stopping_ || !listener_->is_open()) co_return Error(ec);
    if (!platform::IsTransientAcceptError(ec)) co_return Error(ec);
    Log(Error(ec));
    pause.expires_after(backoff.Next());
    co_await pause.async_wait(kTuple);
  }
}

asio::awaitable<void> Server::ConnectionTask(asio::ip::tcp::socket conn) {
  platform::SetAcceptedTCPOptions(conn);
  std::error_code ignored;
  // Non-blocking from the start: the relay reads without waiting first, and
  // the mode is then set once rather than again by the first async call.
  conn.non_blocking(true, ignored);
  if (Error err = co_await Negotiate(conn)) {
    Log(err);
    conn.close(ignored);
    co_return;
  }
  auto [req, err] = co_await GetRequest(conn);
  if (err) {
    Log(err);
    conn.close(ignored);
    co_return;
  }
  if (Error herr = co_await Handle->TCPHandle(*this, conn, req)) Log(herr);
  conn.close(ignored);
}

asio::awaitable<Error> Server::Negotiate(asio::ip::tcp::socket& conn) {
  auto [greeting, err] = co_await NewNegotiationRequestFrom(conn);
  if (err) co_return err;
  bool offered = false;
  for (auto m : greeting.Methods) offered |= (m == Method);
  if (!offered) {
    auto [n, werr] = co_await WriteTo(NewNegotiationReply(MethodUnsupportAll), conn);
    if (werr) co_return werr;
    co_return ErrNoAcceptableMethod;
  }
  {
    auto [n, werr] = co_await WriteTo(NewNegotiationReply(Method), conn);
    if (werr) co_return werr;
  }
  if (Method != MethodUsernamePassword) co_return Error{};
  auto [up, uerr] = co_await NewUserPassNegotiationRequestFrom(conn);
  if (uerr) co_return uerr;
  // Both texts are always compared, so timing does not tell which differed.
  const bool userOk = ConstantTimeEqual(up.Uname, UserName);
  const bool passOk = ConstantTimeEqual(up.Passwd, Password);
  if (!(userOk && passOk)) {
    auto [n, werr] = co_await WriteTo(NewUserPassNegotiationReply(UserPassStatusFailure), conn);
    if (werr) co_return werr;
    co_return ErrUserPassAuth;
  }
  auto [n, werr] = co_await WriteTo(NewUserPassNegotiationReply(UserPassStatusSuccess), conn);
  if (werr) co_return werr;
  co_return Error{};
}

asio::awaitable<std::tuple<Request, Error>> Server::GetRequest(asio::ip::tcp::socket& conn) {
  using R = std::tuple<Request, Error>;
  auto [req, err] = co_await NewRequestFrom(conn);
  if (err) co_return detail::Fail<R>(err);
  for (auto c : SupportedCommands) {
    if (c == req.Cmd) co_return R{std::move(req), Error{}};
  }
  auto [n, werr] = co_await WriteTo(NewFailureReply(RepCommandNotSupported, req.Atyp), conn);
  if (werr) co_return detail::Fail<R>(werr);
  co_return detail::Fail<R>(ErrUnsupportCmd);
}

}  // namespace socks5
