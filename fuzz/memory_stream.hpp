// An in-memory asynchronous read stream over a span of bytes, so the message
// readers can be driven without sockets. Each read hands over at most
// `chunk` bytes, completes through asio::post (never inline), and reports
// asio::error::eof once every byte has been handed over. consumed() tells how
// many bytes the reader took.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace socks5::fuzz {

class MemoryReadStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryReadStream(executor_type ex, std::span<const std::uint8_t> data,
                   std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : ex_(std::move(ex)), data_(data), chunk_(chunk == 0 ? 1 : chunk) {}

  executor_type get_executor() const { return ex_; }

  std::size_t consumed() const { return pos_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          std::error_code ec;
          std::size_t n = 0;
          if (asio::buffer_size(bufs) == 0) {
            // A read of nothing succeeds with nothing, as on a socket.
          } else if (pos_ == data_.size()) {
            ec = asio::error::eof;
          } else {
            const std::size_t avail = std::min(chunk_, data_.size() - pos_);
            n = asio::buffer_copy(bufs, asio::buffer(data_.data() + pos_, avail));
            pos_ += n;
          }
          auto ex = asio::get_associated_executor(handler, ex_);
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::span<const std::uint8_t> data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace socks5::fuzz
