// The scrape endpoint: one thread, one io_context, a few clients at a time,
// each held to a size limit and a deadline.
#include "ops/metrics_endpoint.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "platform/completion.hpp"
#include "platform/platform.hpp"
#include "socks5/address.hpp"
#include "socks5/hooks.hpp"
#include "socks5/log.hpp"
#include "socks5/metrics.hpp"
#include "platform/open_address.hpp"

namespace socks5 {

// ---------------------------------------------------------------------------
// Address

std::tuple<asio::ip::tcp::endpoint, Error> ParseMetricsAddress(std::string_view text) {
  using R = std::tuple<asio::ip::tcp::endpoint, Error>;
  auto bad = [&](std::string_view why) {
    return R{asio::ip::tcp::endpoint{}, Error::Text(fmt::format("metrics address {}: {}", FormatQuotedText(text), why))};
  };
  if (auto port = ParsePort(text)) return R{{asio::ip::address_v4::loopback(), *port}, Error{}};
  std::string host, portText;
  if (SplitHostPort(text, host, portText)) return bad("expected PORT, HOST:PORT, [IPv6]:PORT or :PORT");
  auto port = ParsePort(portText);
  if (!port) return bad("bad port");
  if (host.empty()) return R{{asio::ip::address_v6::any(), *port}, Error{}};
  if (auto ip = ParseIP(host)) return R{{*ip, *port}, Error{}};
  if (Error err = CheckHostName(host)) return bad(err.message());
  auto [na, err] = DefaultResolve("tcp", text);
  if (err) return R{asio::ip::tcp::endpoint{}, err};
  if (na.IPs.empty()) return bad("the name has no address");
  return R{{na.IPs.front(), *port}, Error{}};
}

// ---------------------------------------------------------------------------
// Requests

namespace {

constexpr std::string_view kMetricsPath = "/metrics";

std::string_view FirstLine(std::string_view request) {
  const auto end = request.find('\n');
  std::string_view line = request.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

std::string ResponseBytes(const MetricsResponse& r) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", r.status,
                                Reason(r.status),
                                r.status == 200 ? kPrometheusContentType : "text/plain; charset=utf-8",
                                r.body.size());
  if (r.status == 405) out += "Allow: GET, HEAD\r\n";
  out += "Connection: close\r\n\r\n";
  if (!r.head) out += r.body;
  return out;
}

// Where the header ends (past its blank line), or npos.
std::size_t HeaderEnd(std::string_view data) {
  const auto crlf = data.find("\r\n\r\n");
  const auto lf = data.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
  return lf + 2;
}

}  // namespace

MetricsResponse AnswerMetricsRequest(std::string_view request, const std::function<std::string()>& render) {
  const std::string_view line = FirstLine(request);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return {400, "bad request line\n"};
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if ((version != "HTTP/1.0" && version != "HTTP/1.1") || target.empty() || target.front() != '/') {
    return {400, "bad request line\n"};
  }
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path != kMetricsPath) return {404, "not found: the metrics are at /metrics\n"};
  if (method != "GET" && method != "HEAD") return {405, "only GET and HEAD\n"};
  MetricsResponse r{200, render()};
  r.head = method == "HEAD";
  return r;
}

// ---------------------------------------------------------------------------
// Serving

namespace {

// One client: its socket and the deadline that closes it. Shared with the
// deadline's handler, which may run after the client's task has ended.
struct Client {
  explicit Client(asio::ip::tcp::socket s) : sock(std::move(s)), deadline(sock.get_executor()) {}
  asio::ip::tcp::socket sock;
  asio::steady_timer deadline;
  bool expired = false;
  bool reading = true;   // its request has not come in whole yet
  bool evicted = false;  // closed to make room for a newer connection
};

}  // namespace

namespace detail {

struct MetricsEndpointState {
  using Limits = MetricsEndpoint::Limits;
  MetricsEndpointState(std::function<std::string()> r, Limits l)
      : acceptor(io), render(std::move(r)), limits(l) {}

  asio::io_context io{1};
  asio::ip::tcp::acceptor acceptor;
  std::function<std::string()> render;
  Limits limits;
  std::vector<Client*> clients;  // in arrival order; on the endpoint's thread only
  bool stopping = false;
  RateLimitedLog log;
};

}  // namespace detail

namespace {

using State = detail::MetricsEndpointState;

// Reads the request header: the bytes up to its blank line, or all that came
// before the client ended its sending. Empty with a failure otherwise; a
// request that outgrows the limit gives `tooLarge`.
asio::awaitable<std::tuple<std::string, Error>> ReadRequest(State& st, Client& c, bool& tooLarge) {
  using R = std::tuple<std::string, Error>;
  std::string data(st.limits.maxRequest, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      tooLarge = true;
      co_return R{std::string{}, Error::Text(fmt::format("request larger than {} bytes", st.limits.maxRequest))};
    }
    auto [ec, n] = co_await c.sock.async_read_some(asio::buffer(data.data() + got, data.size() - got), kNoThrow);
    got += n;
    const auto end = HeaderEnd(std::string_view(data.data(), got));
    if (end != std::string_view::npos) {
      data.resize(end);
      co_return R{std::move(data), Error{}};
    }
    if (!ec) continue;
    if (c.evicted) co_return R{std::string{}, Error::Text("closed for a newer connection")};
    if (c.expired) {
      co_return R{std::string{}, Error::Text(fmt::format("no complete request within {} ms", st.limits.deadline.count()))};
    }
    if (ec == asio::error::eof && got > 0) {
      data.resize(got);
      co_return R{std::move(data), Error{}};
    }
    co_return R{std::string{}, Error(ec)};
  }
}

asio::awaitable<void> ServeClient(State& st, std::shared_ptr<Client> c) {
  st.clients.push_back(c.get());
  std::error_code ignored;
  const auto peer = c->sock.remote_endpoint(ignored);
  c->deadline.expires_after(st.limits.deadline);
  c->deadline.async_wait([c](std::error_code ec) {
    if (ec) return;
    c->expired = true;
    std::error_code ignored;
    c->sock.close(ignored);
  });

  bool tooLarge = false;
  auto [request, err] = co_await ReadRequest(st, *c, tooLarge);
  c->reading = false;
  std::optional<MetricsResponse> answer;
  if (!err) answer = AnswerMetricsRequest(request, st.render);
  if (tooLarge) answer = MetricsResponse{431, "request too large\n"};
  if (answer) {
    const std::string bytes = ResponseBytes(*answer);
    auto [wec, n] = co_await asio::async_write(c->sock, asio::buffer(bytes), kNoThrow);
    (void)n;
    if (wec && !err) err = c->expired ? Error::Text("answer not taken in time") : Error(wec);
    // When the client sent more than was read, a lingering close: a close
    // with unread bytes would reset the connection and could discard the
    // answer before the client read it. Bounded by the deadline and by an
    // amount read.
    c->sock.shutdown(asio::socket_base::shutdown_send, ignored);
    std::array<char, 1024> sink;
    const bool unread = tooLarge || c->sock.available(ignored) > 0;
    for (std::size_t drained = 0; unread && !wec && drained < 64 * 1024;) {
      auto [rec, got] = co_await c->sock.async_read_some(asio::buffer(sink), kNoThrow);
      drained += got;
      if (rec) break;
    }
  }
  c->deadline.cancel();
  c->sock.close(ignored);
  st.clients.erase(std::find(st.clients.begin(), st.clients.end(), c.get()));
  if (err && !st.stopping) {
    // Anyone who reaches the port can make these: one line a second at most.
    st.log.LogKind("client", fmt::format("metrics endpoint: {}: {}",
                                         peer.port() ? EndpointText(peer) : std::string("a client"), err.message()));
  }
}

// At the bound of open connections, closes one for the new one: the oldest
// that has not sent its whole request, else the oldest. Idle or slow
// connections thus never keep a scrape waiting.
void MakeRoom(State& st) {
  std::size_t open = 0;
  Client* oldestIdle = nullptr;
  Client* oldest = nullptr;
  for (Client* c : st.clients) {
    if (c->evicted) continue;
    ++open;
    if (!oldest) oldest = c;
    if (!oldestIdle && c->reading) oldestIdle = c;
  }
  if (open < std::max<std::size_t>(1, st.limits.maxClients)) return;
  Client* victim = oldestIdle ? oldestIdle : oldest;
  victim->evicted = true;
  std::error_code ignored;
  victim->sock.close(ignored);
}

asio::awaitable<void> AcceptLoop(State& st) {
  auto pause = std::chrono::milliseconds(5);
  asio::steady_timer backoff(st.io);
  for (;;) {
    auto [ec, sock] = co_await st.acceptor.async_accept(kNoThrow);
    if (st.stopping || !st.acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like pass; keep serving after a pause.
      st.log.Log(fmt::format("metrics endpoint: accept: {}", ec.message()));
      backoff.expires_after(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    pause = std::chrono::milliseconds(5);
    MakeRoom(st);
    asio::co_spawn(st.io, ServeClient(st, std::make_shared<Client>(std::move(sock))), asio::detached);
  }
}

std::error_code OpenListener(asio::ip::tcp::acceptor& a, const asio::ip::tcp::endpoint& ep, bool dualStack) {
  std::error_code ec;
  a.open(ep.protocol(), ec);
  if (!ec && dualStack) a.set_option(asio::ip::v6_only(false), ec);
  // Quick rebinding after a restart, as the server's listeners have.
  if (!ec) ec = platform::PrepareListener(a, /*sharePort=*/false);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    a.close(ignored);
  }
  return ec;
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(std::function<std::string()> render) : MetricsEndpoint(std::move(render), Limits{}) {}

MetricsEndpoint::MetricsEndpoint(std::function<std::string()> render, Limits limits)
    : state_(std::make_shared<detail::MetricsEndpointState>(std::move(render), limits)) {}

MetricsEndpoint::~MetricsEndpoint() { Stop(); }

Error MetricsEndpoint::Start(const asio::ip::tcp::endpoint& ep) {
  auto& a = state_->acceptor;
  const bool everyAddress = ep.address().is_v6() && ep.address().is_unspecified();
  std::error_code ec = OpenOnAddress<asio::ip::tcp>(
      everyAddress ? std::nullopt : std::optional<asio::ip::address>(ep.address()), ep.port(),
      [&](const asio::ip::tcp::endpoint& at, bool dualStack) { return OpenListener(a, at, dualStack); }).ec;
  if (ec) return Error::Text(fmt::format("listen metrics {}: {}", EndpointText(ep), ec.message()));
  port_ = a.local_endpoint(ec).port();
  asio::co_spawn(state_->io, AcceptLoop(*state_), asio::detached);
  thread_ = std::thread([st = state_] { st->io.run(); });
  return {};
}

void MetricsEndpoint::Stop() {
  if (!thread_.joinable()) return;
  // Everything pending is closed or cancelled, so every task ends and the
  // context runs out of work.
  asio::post(state_->io, [st = state_.get()] {
    st->stopping = true;
    std::error_code ignored;
    st->acceptor.close(ignored);
    for (Client* c : st->clients) {
      c->sock.close(ignored);
      c->deadline.cancel();
    }
  });
  thread_.join();
}

}  // namespace socks5
