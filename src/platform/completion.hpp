// Completion tokens shared by the server's coroutines.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace socks5 {

// Awaits an asynchronous operation and hands back its error code (and
// result) as a tuple instead of throwing.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace socks5
