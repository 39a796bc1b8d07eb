// Pipes for relays that move bytes inside the kernel: a direction takes one
// while bytes flow and gives it back once it has nothing left to move, so an
// idle relay holds none. Pipes are descriptors, so the process keeps them
// within a budget the server sets; a relay that finds it spent copies.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/platform.hpp"

namespace socks5::relay_pipes {

// Room asked for each pipe: how much one step of a bulk transfer moves.
inline constexpr std::size_t kCapacity = 256 * 1024;

// The most pipes open at once in the process, spares included; 0 (before
// any server set it) lets relays take none.
void SetBudget(std::size_t pipes);

// Pipes open now, spares included.
std::size_t Open();

// An empty pipe: one of this thread's spares, or a new one within the
// budget. None when the budget is spent or the system gives no more.
std::optional<platform::StreamPipe> Take();

// Takes back a pipe from Take(). An empty one is kept as a spare of this
// thread (a few at most); one that still holds bytes is closed.
void Give(platform::StreamPipe p, bool empty);

}  // namespace socks5::relay_pipes
