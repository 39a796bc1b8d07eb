// A server serving (ListenAndServe) on a thread of its own, and stopped with
// Shutdown; every wait is bounded.
#pragma once

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "../unit/test_util.hpp"
#include "socks5/server.hpp"

namespace socks5::test {

class ServerThread {
 public:
  ServerThread() = default;
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() {
    if (Running()) Stop();
  }

  // Serves `server` with `handler` (null: the default one); false when its
  // sockets are not open within the I/O limit.
  bool Start(Server& server, std::shared_ptr<Handler> handler = nullptr) {
    server_ = &server;
    std::promise<Error> done;
    result_ = done.get_future();
    thread_ = std::thread([&server, handler = std::move(handler), done = std::move(done)]() mutable {
      done.set_value(server.ListenAndServe(std::move(handler)));
    });
    return server.WaitListening(kIoLimit);
  }

  bool Running() const { return thread_.joinable(); }

  // Shuts the server down and gives what ListenAndServe returned. A server
  // that does not return in time ends the run rather than hang it.
  Error Stop() {
    server_->Shutdown();
    if (result_.wait_for(kIoLimit) != std::future_status::ready) {
      ADD_FAILURE() << "ListenAndServe did not return after Shutdown";
      std::abort();
    }
    thread_.join();
    return result_.get();
  }

 private:
  Server* server_ = nullptr;
  std::future<Error> result_;
  std::thread thread_;
};

}  // namespace socks5::test
