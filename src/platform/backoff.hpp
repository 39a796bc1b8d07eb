// The pause after a failure that passes by itself (out of descriptors,
// buffers full): 5 ms, doubling to 1 s, back to 5 ms after a success.
#pragma once

#include <algorithm>
#include <chrono>

namespace socks5 {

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

}  // namespace socks5
