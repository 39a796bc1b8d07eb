// An in-memory asynchronous read stream over a span of bytes, so the message
// readers can be driven without sockets (by the unit tests and the fuzz
// targets). Each read hands over at most `chunk` bytes, completes through
// asio::post (never inline), and reports asio::error::eof once every byte has
// been handed over. consumed() tells how many bytes the reader took.
//
// A stream can also hold back its bytes from `pauseAt` on: a read there stays
// pending, as on a socket whose peer has not sent the rest yet, until
// Resume() lets it go on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace socks5::test {

class MemoryReadStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryReadStream(executor_type ex, std::span<const std::uint8_t> data,
                   std::size_t chunk = std::numeric_limits<std::size_t>::max(),
                   std::size_t pauseAt = std::numeric_limits<std::size_t>::max())
      : ex_(std::move(ex)), data_(data), chunk_(chunk == 0 ? 1 : chunk), pauseAt_(pauseAt) {}

  executor_type get_executor() const { return ex_; }

  std::size_t consumed() const { return pos_; }

  // Lets a read held at pauseAt (and every later one) go on.
  void Resume() {
    pauseAt_ = std::numeric_limits<std::size_t>::max();
    if (held_) std::exchange(held_, nullptr)->Complete(*this);
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          if (pos_ == pauseAt_ && asio::buffer_size(bufs) != 0) {
            // Held until Resume(), with nothing on the executor meanwhile.
            held_ = std::make_unique<HeldReadOf<decltype(handler), MutableBufferSequence>>(std::move(handler), bufs);
            return;
          }
          Complete(std::move(handler), bufs);
        },
        token, buffers);
  }

 private:
  // A read waiting for Resume(): its handler and buffers.
  struct HeldRead {
    virtual ~HeldRead() = default;
    virtual void Complete(MemoryReadStream& s) = 0;
  };
  template <class Handler, class MutableBufferSequence>
  struct HeldReadOf final : HeldRead {
    HeldReadOf(Handler h, const MutableBufferSequence& b) : handler(std::move(h)), bufs(b) {}
    void Complete(MemoryReadStream& s) override { s.Complete(std::move(handler), bufs); }
    Handler handler;
    MutableBufferSequence bufs;
  };

  template <class Handler, class MutableBufferSequence>
  void Complete(Handler handler, const MutableBufferSequence& bufs) {
    std::error_code ec;
    std::size_t n = 0;
    if (asio::buffer_size(bufs) == 0) {
      // A read of nothing succeeds with nothing, as on a socket.
    } else if (pos_ == data_.size()) {
      ec = asio::error::eof;
    } else {
      std::size_t avail = std::min(chunk_, data_.size() - pos_);
      if (pos_ < pauseAt_) avail = std::min(avail, pauseAt_ - pos_);
      n = asio::buffer_copy(bufs, asio::buffer(data_.data() + pos_, avail));
      pos_ += n;
    }
    auto ex = asio::get_associated_executor(handler, ex_);
    asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  executor_type ex_;
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pauseAt_;
  std::size_t pos_ = 0;
  std::unique_ptr<HeldRead> held_;
};

// A MemoryReadStream that also takes writes: what is written is kept in
// written(), each write completing in full through asio::post.
class MemoryStream : public MemoryReadStream {
 public:
  using MemoryReadStream::MemoryReadStream;

  const std::vector<std::uint8_t>& written() const { return written_; }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          const std::size_t n = asio::buffer_size(bufs);
          const std::size_t at = written_.size();
          written_.resize(at + n);
          asio::buffer_copy(asio::buffer(written_.data() + at, n), bufs);
          auto ex = asio::get_associated_executor(handler, get_executor());
          asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(std::error_code{}, n); });
        },
        token, buffers);
  }

 private:
  std::vector<std::uint8_t> written_;
};

}  // namespace socks5::test
