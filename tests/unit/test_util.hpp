// Helpers shared by the unit tests: byte-string literals, bounded runs of an
// io_context, loopback TCP pairs, and capture of log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "socks5/log.hpp"
#include "socks5/socks5.hpp"
#include "platform/completion.hpp"

namespace socks5 {

// Failures print as their text in test output.
inline void PrintTo(const Error& e, std::ostream* os) {
  if (e) {
    *os << '"' << e.message() << '"';
  } else {
    *os << "(no failure)";
  }
}

}  // namespace socks5

namespace socks5::test {

using namespace std::chrono_literals;

// Every socket operation in a test runs inside one of these bounds.
inline constexpr std::chrono::milliseconds kIoLimit = 5s;

// Polls `done` until it holds or `limit` passes; gives its last value.
template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = kIoLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A byte string from octets written as ints, so tables read like wire dumps.
inline ByteSeq B(std::initializer_list<int> octets) {
  ByteSeq out;
  out.reserve(octets.size());
  for (int o : octets) out.push_back(static_cast<std::uint8_t>(o));
  return out;
}

// The bytes of a text, without a terminator.
inline ByteSeq S(std::string_view text) { return ByteSeq(text.begin(), text.end()); }

// Concatenation of byte strings.
inline ByteSeq Cat(std::initializer_list<ByteSeq> parts) {
  ByteSeq out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n copies of one byte.
inline ByteSeq Fill(std::size_t n, std::uint8_t b) { return ByteSeq(n, b); }

// "05 01 00" form, for failure messages.
inline std::string Hex(ByteView bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

inline ByteSeq Seq(ByteView v) { return ByteSeq(v.begin(), v.end()); }

// Runs `aw` on `io` for at most `limit`. Gives the coroutine's result, or
// nothing when the limit passed first (the caller then fails the test).
template <class T>
std::optional<T> RunBounded(asio::io_context& io, asio::awaitable<T> aw,
                            std::chrono::milliseconds limit = kIoLimit) {
  struct State {
    std::optional<T> result;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  asio::co_spawn(io, std::move(aw), [state](std::exception_ptr e, T value) {
    if (e)
      state->error = e;
    else
      state->result.emplace(std::move(value));
  });
  io.restart();
  io.run_for(limit);
  if (state->error) std::rethrow_exception(state->error);
  return std::move(state->result);
}


// Both ends of one loopback TCP connection.
struct Loopback {
  asio::ip::tcp::socket peer;   // plays the other side (client or server)
  asio::ip::tcp::socket local;  // the end the code under test uses
};

inline asio::awaitable<Loopback> ConnectLoopback() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(ex);
  co_await peer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  asio::ip::tcp::socket local = co_await acceptor.async_accept(asio::use_awaitable);
  co_return Loopback{std::move(peer), std::move(local)};
}

// Reads until end of stream or failure and gives everything read. The reads
// are non-blocking ones polled between yields: with Asio's epoll reactor an
// asynchronous read issued after another read already saw the end of stream
// waits for a readiness edge that never comes, and the readers under test
// may have seen it.
inline asio::awaitable<ByteSeq> ReadToEnd(asio::ip::tcp::socket& s) {
  auto ex = co_await asio::this_coro::executor;
  ByteSeq out;
  std::uint8_t buf[512];
  s.non_blocking(true);
  // Bounded by time, not by a number of polls: how many polls fit before a
  // peer's deadline closes the connection depends on the machine's speed.
  const auto until = std::chrono::steady_clock::now() + kIoLimit;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.insert(out.end(), buf, buf + n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if (ec) break;
  }
  co_return out;
}

// What a reader gave and what it left in the connection.
template <class Result>
struct ReadOutcome {
  Result result;
  ByteSeq unread;
};

// The peer sends `input` and ends its sending; `read` then runs on the local
// end, and whatever it left unread is collected behind it.
template <class Read>
auto ReadOverLoopback(ByteSeq input, Read read)
    -> std::optional<ReadOutcome<typename decltype(read(std::declval<asio::ip::tcp::socket&>()))::value_type>> {
  using Result = typename decltype(read(std::declval<asio::ip::tcp::socket&>()))::value_type;
  asio::io_context io;
  return RunBounded(io, [](ByteSeq input, Read read) -> asio::awaitable<ReadOutcome<Result>> {
    auto [peer, local] = co_await ConnectLoopback();
    co_await asio::async_write(peer, asio::buffer(input), asio::use_awaitable);
    peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    Result r = co_await read(local);
    ByteSeq unread = co_await ReadToEnd(local);
    co_return ReadOutcome<Result>{std::move(r), std::move(unread)};
  }(std::move(input), std::move(read)));
}

// What a writer reported and what the peer received.
struct WriteOutcome {
  std::size_t n = 0;
  Error err;
  ByteSeq received;
};

// Runs `write` on the local end, ends the local sending, and collects all
// that the peer received.
template <class Write>
std::optional<WriteOutcome> WriteOverLoopback(Write write) {
  asio::io_context io;
  return RunBounded(io, [](Write write) -> asio::awaitable<WriteOutcome> {
    auto [peer, local] = co_await ConnectLoopback();
    auto [n, err] = co_await write(local);
    local.shutdown(asio::ip::tcp::socket::shutdown_send);
    ByteSeq received = co_await ReadToEnd(peer);
    co_return WriteOutcome{n, err, std::move(received)};
  }(std::move(write)));
}

// Whether a line begins with the "YYYY/MM/DD HH:MM:SS " prefix of log lines.
inline bool HasTimePrefix(std::string_view line) {
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// Collects log lines for the lifetime of the object, then restores stderr.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The lines without their "YYYY/MM/DD HH:MM:SS " prefix, whose shape is
  // checked on the way.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const auto& line : Lines()) {
      EXPECT_TRUE(HasTimePrefix(line)) << "line without time prefix: " << line;
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Debug on and log lines captured for the test; both restored afterwards.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.emplace();
    Debug = true;
  }
  void TearDown() override {
    Debug = false;
    capture_.reset();
  }
  std::vector<std::string> Bodies() const { return capture_->Bodies(); }
  void ClearLog() { capture_->Clear(); }

 private:
  std::optional<LogCapture> capture_;
};

}  // namespace socks5::test
