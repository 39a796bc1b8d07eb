// A small HTTP endpoint for scrapes: GET /metrics answers the page a render
// function makes; anything else gets an error status. It runs on a thread
// and an io_context of its own, so a slow or hostile client never holds up
// the server's I/O threads, and its work per request is bounded: a request
// of at most MaxRequest bytes, read within Deadline, one request per
// connection, and at most MaxClients connections open: a new connection
// closes the oldest one still sending its request, so no number of idle or
// slow connections keeps a scrape from being answered.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include <asio/ip/tcp.hpp>

#include "socks5/errors.hpp"

namespace socks5 {

namespace detail {
struct MetricsEndpointState;
}

// Parses the address of the endpoint: "PORT" alone (127.0.0.1:PORT, the
// safe default for a page that tells about traffic), "HOST:PORT" with an IP
// or a name that resolves, "[IPv6]:PORT", or ":PORT" for every address.
// Every address comes back as the unspecified IPv6 address, which Start
// opens dual-stack.
std::tuple<asio::ip::tcp::endpoint, Error> ParseMetricsAddress(std::string_view text);

// What a request gets: the status line's code and the body.
struct MetricsResponse {
  int status = 0;  // 200, 400, 404, 405, 431
  std::string body;
  bool head = false;  // a HEAD request: the headers alone
};

// Answers one request (the bytes up to and including the blank line that
// ends its header): GET or HEAD /metrics, with or without a query string,
// in HTTP/1.0 or 1.1, gets 200 and the page; another method on /metrics
// gets 405; another path 404; a request line that does not parse 400.
MetricsResponse AnswerMetricsRequest(std::string_view request, const std::function<std::string()>& render);

class MetricsEndpoint {
 public:
  struct Limits {
    std::size_t maxRequest = 8192;             // bytes of request line and headers
    std::chrono::milliseconds deadline{5000};  // to read the request and write the answer
    std::size_t maxClients = 64;               // open at once; a newer one closes the oldest idle
  };

  // `render` makes the page; it is called on the endpoint's thread.
  explicit MetricsEndpoint(std::function<std::string()> render);
  MetricsEndpoint(std::function<std::string()> render, Limits limits);
  // Stops it if running.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens on `ep` and starts serving on the endpoint's thread. The
  // unspecified IPv6 address means every address, IPv4 included where the
  // host has IPv6, else every IPv4 address. Call once.
  Error Start(const asio::ip::tcp::endpoint& ep);
  // The port listened on (for port 0), or 0 before Start.
  std::uint16_t Port() const { return port_.load(); }
  // Closes the listener and every connection, and joins the thread.
  void Stop();

 private:
  std::shared_ptr<detail::MetricsEndpointState> state_;
  std::atomic<std::uint16_t> port_{0};
  std::thread thread_;
};

}  // namespace socks5
