/*
 * Resolves host names with c-ares on a thread of its own; a build without it answers lookups with
 * a failure. Once that thread runs, callers only post work to it, and the channel, the socket
 * watches and the timer are touched there alone. OnSocketState learns which sockets to watch, Arm
 * waits on them and ArmTimer covers query timeouts; both feed ares_process_fd, which ends a lookup
 * through OnAnswer. Lookup callbacks normally run on that thread, so they must not call
 * SetServers, which waits for it.
 */
#include "target/dns_resolver.hpp"

#if SOCKS5_HAVE_CARES

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

namespace socks5::dns {

// The channel and everything that touches it live on one thread: the
// channel is not safe to share between threads.
class Channel::Impl {
 public:
  Impl() : timer_(io_), work_(io_.get_executor()) {
    // Counted by the library: the last channel's cleanup frees it.
    ares_library_init(ARES_LIB_INIT_ALL);
    // Made before the thread starts, and initStatus_ is not written again, so Status can read it
    // from other threads without a lock.
    initStatus_ = NewChannel(channel_);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    std::promise<void> done;
    // The channel must be destroyed on its own thread. The lambda borrows `done` from this frame,
    // which stays valid because the destructor waits for it.
    asio::post(io_, [&] {
      // Answers the lookups under way (as cancelled) and closes the
      // channel's sockets, which stop being watched as it does.
      if (channel_) ares_destroy(channel_);
      channel_ = nullptr;
      for (auto& [fd, w] : watches_) {
        w->live = false;
        w->desc.release();
      }
      watches_.clear();
      timer_.cancel();
      done.set_value();
    });
    done.get_future().wait();
    work_.reset();
    io_.stop();
    thread_.join();
    ares_library_cleanup();
  }

  Error Status() const {
    if (initStatus_ != ARES_SUCCESS) return Error::Text(fmt::format("DNS resolver: {}", ares_strerror(initStatus_)));
    return {};
  }

  std::size_t InFlight() const { return inFlight_.load(); }

  Error SetServers(const std::string& servers) {
    std::promise<Error> result;
    asio::post(io_, [&] {
      if (initStatus_ != ARES_SUCCESS) {
        result.set_value(Error::Text(fmt::format("DNS resolver: {}", ares_strerror(initStatus_))));
        return;
      }
      if (servers.empty()) {
        // A fresh channel reads resolv.conf again; lookups under way on the
        // old one fail as cancelled.
        ares_channel fresh = nullptr;
        const int status = NewChannel(fresh);
        // A failure leaves the present channel in use, since the swap has not happened yet.
        if (status != ARES_SUCCESS) {
          result.set_value(Error::Text(fmt::format("DNS resolver: {}", ares_strerror(status))));
          return;
        }
        ares_channel old = channel_;
        channel_ = fresh;
        ares_destroy(old);
        result.set_value(Error{});
        return;
      }
      const int status = ares_set_servers_ports_csv(channel_, servers.c_str());
      result.set_value(status == ARES_SUCCESS
                           ? Error{}
                           : Error::Text(fmt::format("DNS servers {}: {}", servers, ares_strerror(status))));
    });
    return result.get_future().get();
  }

  void Lookup(std::string host, std::function<void(Answer)> done) {
    // Counted before posting, so InFlight includes lookups still queued. Either the failure branch
    // below or OnAnswer takes the count back, before calling done.
    inFlight_.fetch_add(1);
    asio::post(io_, [this, host = std::move(host), done = std::move(done)]() mutable {
      if (initStatus_ != ARES_SUCCESS) {
        inFlight_.fetch_sub(1);
        done(Answer{{}, false, ares_strerror(initStatus_)});
        return;
      }
      ares_addrinfo_hints hints{};
      hints.ai_family = AF_UNSPEC;
      // No sorting: it would open a socket per address to rank them.
      hints.ai_flags = ARES_AI_NOSORT;
      // Owned by the library until OnAnswer takes it back. That may happen before ares_getaddrinfo
      // returns, for instance for a numeric address, so the request is not touched after the call.
      auto* request = new Request{this, std::move(done)};
      ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Impl::OnAnswer, request);
      ArmTimer();
    });
  }

 private:
  int NewChannel(ares_channel& channel) {
    ares_options opts{};
    opts.sock_state_cb = &Impl::OnSocketState;
    opts.sock_state_cb_data = this;
    // Room for a burst of answers: thousands of lookups can be under way on
    // one socket, and an answer dropped for want of room is only asked
    // again after the query's timeout.
    opts.socket_receive_buffer_size = 1 << 20;
    return ares_init_options(&channel, &opts, ARES_OPT_SOCK_STATE_CB | ARES_OPT_SOCK_RCVBUF);
  }

  struct Request {
    Impl* self;
    std::function<void(Answer)> done;
  };

  // A socket of the channel, watched for the directions it asks for. The
  // channel opens and closes the socket; the descriptor is only lent here.
  struct Watch {
    Watch(asio::io_context& io, int fd) : fd(fd), desc(io, fd) {}
    int fd;
    asio::posix::stream_descriptor desc;
    // `live` falls when the channel gives the socket up; `reading` and `writing` mark a wait under
    // way, so that each direction has one at most.
    bool live = true, wantRead = false, wantWrite = false, reading = false, writing = false;
  };

  static void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    std::unique_ptr<Request> request(static_cast<Request*>(arg));
    Answer answer;
    if (status == ARES_SUCCESS && result) {
      for (const ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
        if (n->ai_family == AF_INET) {
          const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
          answer.ips.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (n->ai_family == AF_INET6) {
          const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
          asio::ip::address_v6::bytes_type bytes;
          std::copy_n(sin6->sin6_addr.s6_addr, 16, bytes.begin());
          answer.ips.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
        }
      }
      // IPv4 goes first, with the order within each family kept: v6a, v4a, v6b, v4b becomes v4a,
      // v4b, v6a, v6b.
      std::stable_partition(answer.ips.begin(), answer.ips.end(), [](const auto& a) { return a.is_v4(); });
    }
    if (result) ares_freeaddrinfo(result);
    if (answer.ips.empty()) {
      // Tells an absent name from a lookup that failed: a timeout or a cancelled lookup leaves
      // notFound false, as it says nothing about the name.
      answer.notFound = status == ARES_SUCCESS || status == ARES_ENOTFOUND || status == ARES_ENODATA;
      answer.why = status == ARES_SUCCESS ? "no such host" : ares_strerror(status);
    }
    request->self->inFlight_.fetch_sub(1);
    request->done(std::move(answer));
  }

  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Impl*>(data);
    auto it = self->watches_.find(fd);
    if (!readable && !writable) {
      // The channel closes the socket next: stop watching it first.
      if (it != self->watches_.end()) {
        it->second->live = false;
        // release() cancels the waits and gives the descriptor up without closing it; the Watch
        // would otherwise close a number that belongs to the channel.
        it->second->desc.release();
        self->watches_.erase(it);
      }
      return;
    }
    if (it == self->watches_.end()) it = self->watches_.emplace(fd, std::make_shared<Watch>(self->io_, fd)).first;
    it->second->wantRead = readable;
    it->second->wantWrite = writable;
    self->Arm(it->second);
  }

  // A wait serves one event, so the handlers call Arm again while the socket is live. They hold
  // the Watch by shared_ptr, which keeps it valid after its map entry is erased.
  void Arm(const std::shared_ptr<Watch>& w) {
    if (w->wantRead && !w->reading) {
      w->reading = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_read, [this, w](std::error_code ec) {
        w->reading = false;
        // Releasing a socket ends its pending wait with an error; `live` catches a wait that had
        // already completed when the release came.
        if (ec || !w->live) return;
        ares_process_fd(channel_, w->fd, ARES_SOCKET_BAD);
        // ares_process_fd may have closed this socket, or re-armed it through OnSocketState; the
        // flags cover both cases.
        if (w->live) Arm(w);
        ArmTimer();
      });
    }
    // Waited for only while wanted: an idle socket is nearly always writable, and the handler
    // would run without pause.
    if (w->wantWrite && !w->writing) {
      w->writing = true;
      w->desc.async_wait(asio::posix::descriptor_base::wait_write, [this, w](std::error_code ec) {
        w->writing = false;
        if (ec || !w->live) return;
        ares_process_fd(channel_, ARES_SOCKET_BAD, w->fd);
        if (w->live) Arm(w);
        ArmTimer();
      });
    }
  }

  // Wakes the channel when its next query times out, to retry or give up.
  void ArmTimer() {
    timeval tv{};
    if (!ares_timeout(channel_, nullptr, &tv)) {
      timer_.cancel();
      return;
    }
    // Setting a new expiry cancels the wait before it, whose handler then returns on the error, so
    // repeated calls leave one timer running. With tv_sec 1 and tv_usec 500000 it fires after 1.5
    // s.
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([this](std::error_code ec) {
      if (ec) return;
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      ArmTimer();
    });
  }

  // Declared first, so destroyed last: the timer, the work guard and the watches all refer to it.
  asio::io_context io_;
  asio::steady_timer timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ares_channel channel_ = nullptr;
  int initStatus_ = ARES_SUCCESS;
  std::map<int, std::shared_ptr<Watch>> watches_;
  std::atomic<std::size_t> inFlight_{0};
  std::thread thread_;
};

bool Available() { return true; }

Error CheckServers(const std::string& servers) {
  if (servers.empty()) return {};
  ares_library_init(ARES_LIB_INIT_ALL);
  ares_channel channel = nullptr;
  int status = ares_init(&channel);
  if (status == ARES_SUCCESS) {
    status = ares_set_servers_ports_csv(channel, servers.c_str());
    ares_destroy(channel);
    if (status != ARES_SUCCESS) {
      ares_library_cleanup();
      return Error::Text(fmt::format("DNS servers {}: {}", servers, ares_strerror(status)));
    }
  }
  // A refused list has returned above, so a failure from here on is one of making the channel.
  ares_library_cleanup();
  if (status != ARES_SUCCESS) return Error::Text(fmt::format("DNS resolver: {}", ares_strerror(status)));
  return {};
}

Channel::Channel(const std::string& servers) : impl_(std::make_unique<Impl>()) {
  // A list the library refuses is kept as a status, which Lookup then gives as its answer.
  if (!servers.empty() && !impl_->Status()) serversStatus_ = impl_->SetServers(servers);
}
Channel::~Channel() = default;
Error Channel::Status() const {
  if (Error err = impl_->Status()) return err;
  return serversStatus_;
}
Error Channel::SetServers(const std::string& servers) { return impl_->SetServers(servers); }
void Channel::Lookup(std::string host, std::function<void(Answer)> done) {
  // Here done runs on the caller's thread, before Lookup returns.
  if (serversStatus_) {
    done(Answer{{}, false, serversStatus_.message()});
    return;
  }
  impl_->Lookup(std::move(host), std::move(done));
}
std::size_t Channel::InFlight() const { return impl_->InFlight(); }

}  // namespace socks5::dns

#else  // no asynchronous resolver in this build

namespace socks5::dns {

class Channel::Impl {};

bool Available() { return false; }
Error CheckServers(const std::string&) { return Error::Text("DNS resolver: not in this build"); }
Channel::Channel(const std::string&) {}
Channel::~Channel() = default;
Error Channel::Status() const { return Error::Text("DNS resolver: not in this build"); }
Error Channel::SetServers(const std::string&) { return Status(); }
// Answered before returning, with notFound false: the name was not looked up, so nothing is said
// of it.
void Channel::Lookup(std::string, std::function<void(Answer)> done) {
  done(Answer{{}, false, "DNS resolver: not in this build"});
}
std::size_t Channel::InFlight() const { return 0; }

}  // namespace socks5::dns

#endif
