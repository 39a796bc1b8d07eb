// The load generator's own targets, all on 127.0.0.1: TCP echo, bulk
// sink/source and UDP echo.
#include "loadgen.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace loadgen {

// ---------------------------------------------------------------- TCP echo

bool TcpEcho::start(std::string& err) {
    listen_fd_ = listen_tcp_v4(0, 4096, err);
    if (listen_fd_ < 0) return false;
    // run() accepts until EAGAIN; on a blocking socket the last accept would stall the thread that
    // also serves all connections.
    set_nonblocking(listen_fd_, true);
    port_ = bound_port(listen_fd_);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    // run() waits in epoll without a timeout, so stop() needs this descriptor to wake it.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0) {
        err = "epoll/eventfd: " + errno_text(errno);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    ev.data.fd = wake_fd_;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    thread_ = std::thread([this] { run(); });
    return true;
}

// The thread is joined before the descriptors are closed, because run() uses them to its end.
// Without a thread, as after a failed start(), it just closes what was opened.
void TcpEcho::stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    for (int* fd : {&listen_fd_, &epoll_fd_, &wake_fd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void TcpEcho::run() {
    // Per descriptor: is it one of ours, and the bytes that still wait to be
    // echoed when the peer does not read fast enough.
    std::vector<uint8_t> open;
    // A connection is in one of two states: nothing pending and watched for EPOLLIN, or bytes
    // pending and watched for EPOLLOUT. As it is not read in the second state, pending holds at
    // most one 64 KiB read.
    std::vector<std::string> pending;
    std::vector<char> buf(64 * 1024);
    epoll_event evs[256];

    auto track = [&](int fd) {
        if (static_cast<size_t>(fd) >= open.size()) {
            // Both vectors are indexed by descriptor and grow together: descriptor 100 makes room
            // for 264 entries. Growing may move the strings, so no reference into pending may be
            // held across track().
            open.resize(static_cast<size_t>(fd) * 2 + 64, 0);
            pending.resize(open.size());
        }
        open[static_cast<size_t>(fd)] = 1;
    };
    auto drop = [&](int fd) {
        open[static_cast<size_t>(fd)] = 0;
        // The system reuses descriptor numbers, so leftover bytes would otherwise be sent to the
        // next connection that gets this one.
        pending[static_cast<size_t>(fd)].clear();
        close_reset(fd);  // also leaves the epoll set
        open_.fetch_sub(1, std::memory_order_relaxed);
    };
    auto watch = [&](int fd, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
    };
    // Writes what it can; returns false when the connection failed.
    auto echo = [&](int fd, const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // If send takes 40000 of 65536 bytes and then reports EAGAIN, the other 25536
                    // are kept. Watching only for EPOLLOUT stops reading, which in time slows the
                    // peer down. This is not a failure, hence true.
                    pending[static_cast<size_t>(fd)].append(p, n);
                    watch(fd, EPOLLOUT);
                    return true;
                }
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };

    for (;;) {
        int n = epoll_wait(epoll_fd_, evs, 256, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            // Leaves both loops at once; the remaining events of this batch are not handled, since
            // every connection is dropped at done anyway.
            if (fd == wake_fd_) goto done;
            if (fd == listen_fd_) {
                for (;;) {
                    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) {
                        if (errno == EINTR || errno == ECONNABORTED) continue;
                        if (errno != EAGAIN && errno != EWOULDBLOCK) {
                            accept_errors_.fetch_add(1, std::memory_order_relaxed);
                            usleep(1000);  // out of descriptors: do not spin
                        }
                        // Connections still queued are not lost: epoll is level-triggered here and
                        // reports the listener again on the next wait.
                        break;
                    }
                    set_nodelay(c);
                    track(c);
                    open_.fetch_add(1, std::memory_order_relaxed);
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.fd = c;
                    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c, &ev);
                }
                continue;
            }
            std::string& out = pending[static_cast<size_t>(fd)];
            if (!out.empty()) {
                ssize_t w = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    drop(fd);
                    continue;
                }
                if (w > 0) out.erase(0, static_cast<size_t>(w));
                // Reading resumes only after the backlog is gone, which keeps the echoed bytes in
                // order.
                if (out.empty()) watch(fd, EPOLLIN);
                continue;
            }
            ssize_t r = recv(fd, buf.data(), buf.size(), 0);
            if (r > 0) {
                if (!echo(fd, buf.data(), static_cast<size_t>(r))) drop(fd);
            } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                drop(fd);
            }
        }
    }
done:
    // Connections still open are dropped the normal way, so that open_ is lowered for each of them
    // too.
    for (size_t fd = 0; fd < open.size(); ++fd)
        if (open[fd]) drop(static_cast<int>(fd));
}

// ---------------------------------------------------------------- bulk target

bool BulkTarget::start(bool verify, std::string& err) {
    verify_ = verify;
    listen_fd_ = listen_tcp_v4(0, 64, err);
    if (listen_fd_ < 0) return false;
    port_ = bound_port(listen_fd_);
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void BulkTarget::stop() {
    // The order matters: the acceptor adds to workers_ without a lock, so it must be joined before
    // the vector is walked. Workers notice the flag at their next I/O timeout.
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
}

void BulkTarget::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 200 ms limit bounds how long stop() waits for this thread; a plain blocking accept
        // would not see the flag.
        if (poll(&p, 1, 200) <= 0) continue;
        int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        set_nodelay(c);
        // The slow timeout only lets the worker look at the stop flag.
        set_io_timeout(c, 500);
        workers_.emplace_back([this, c] { serve(c); });
    }
}

// Serves any number of requests on one connection, each a 13-byte header followed by its data. For
// 'U' the peer sends len bytes and gets a 16-byte answer; for 'D' it receives len bytes. Bad
// headers, I/O failures and end of stream all close the connection.
void BulkTarget::serve(int fd) {
    // Reads/writes that retry on the 500 ms timeout until stop() is called.
    auto rd = [&](void* p, size_t n) -> ssize_t {
        for (;;) {
            ssize_t r = recv(fd, p, n, 0);
            if (r >= 0) return r;
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && !stop_) continue;
            return -1;
        }
    };
    auto rd_exact = [&](void* p, size_t n) {
        auto* c = static_cast<uint8_t*>(p);
        while (n > 0) {
            ssize_t r = rd(c, n);
            if (r <= 0) return false;
            c += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    };
    auto wr_all = [&](const uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && !stop_) continue;
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    };

    std::vector<uint8_t> buf;
    std::vector<uint8_t> pattern;
    for (;;) {
        uint8_t hdr[13];
        if (!rd_exact(hdr, sizeof hdr)) break;
        uint64_t len = 0;
        uint32_t chunk = 0;
        // Byte 0 is the operation, bytes 1 to 8 the length and 9 to 12 the chunk size, in host
        // byte order. memcpy is used because the fields are not aligned.
        std::memcpy(&len, hdr + 1, 8);
        std::memcpy(&chunk, hdr + 9, 4);
        // A chunk of zero would keep the 'D' loop from ever advancing, and the upper limit of 64
        // MiB bounds the buffers below.
        if (chunk == 0 || chunk > (64u << 20)) break;
        // A transfer may start a chunk at any offset below kPatternPeriod, so the pattern must be
        // that much longer than the chunk. It is kept for later requests.
        if (pattern.size() < chunk + kPatternPeriod) pattern = make_pattern(chunk);
        if (hdr[0] == 'U') {
            // Reads a little more than a write at a time so the receive side
            // is never the smaller buffer.
            size_t rsz = std::max<size_t>(chunk, 256 * 1024);
            if (buf.size() < rsz) buf.resize(rsz);
            // One read can return up to rsz bytes, which may exceed the chunk, so checking needs a
            // longer pattern.
            if (verify_ && pattern.size() < rsz + kPatternPeriod) pattern = make_pattern(rsz);
            uint64_t got = 0, bad = 0;
            while (got < len) {
                // Capped at what is left of this upload, so that the next request's header is not
                // swallowed as data.
                size_t want = static_cast<size_t>(std::min<uint64_t>(rsz, len - got));
                ssize_t r = rd(buf.data(), want);
                if (r <= 0) break;
                // The offset follows the stream position, so reads of any size compare correctly.
                // bad counts reads with a mismatch, not wrong bytes.
                if (verify_ &&
                    std::memcmp(buf.data(), pattern.data() + got % kPatternPeriod, static_cast<size_t>(r)) != 0)
                    ++bad;
                got += static_cast<uint64_t>(r);
            }
            uint64_t ack[2] = {got, bad};
            // A short upload gets no answer; the peer sees the connection close instead.
            if (got < len || !wr_all(reinterpret_cast<uint8_t*>(ack), sizeof ack)) break;
        } else if (hdr[0] == 'D') {
            uint64_t sent = 0;
            bool ok = true;
            while (sent < len && ok) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, len - sent));
                // The pattern continues across chunks by stream position, whatever the chunk size.
                ok = wr_all(pattern.data() + sent % kPatternPeriod, n);
                sent += n;
            }
            if (!ok) break;
        } else {
            break;
        }
    }
    close(fd);
}

// ---------------------------------------------------------------- UDP echo

bool UdpEcho::start(std::string& err) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        err = "udp socket: " + errno_text(errno);
        return false;
    }
    // Asks for 4 MiB each way to absorb bursts. The results are not checked, since a smaller
    // buffer only means more dropped datagrams.
    int sz = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    sockaddr_in a = loopback_v4(0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err = "udp bind: " + errno_text(errno);
        return false;
    }
    port_ = bound_port(fd_);
    thread_ = std::thread([this] { run(); });
    return true;
}

void UdpEcho::stop() {
    // The thread sees the flag after at most one 200 ms poll when idle; the socket is closed only
    // once it has ended.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void UdpEcho::run() {
    constexpr int kBatch = 64;
    // Larger than any UDP payload over IPv4, so no datagram is cut. All 64 slots together take 4
    // MiB, which is why they live on the heap.
    constexpr size_t kMax = 65536;
    std::vector<uint8_t> bufs(kBatch * kMax);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    sockaddr_in from[kBatch];
    while (!stop_) {
        // Set up anew for each batch, because recvmmsg overwrites the address lengths and the echo
        // shortens the buffer lengths.
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {bufs.data() + i * kMax, kMax};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        int n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, 200);
            continue;
        }
        // The same headers serve for the reply: msg_name already holds the sender, and the length
        // must shrink from 65536 to what arrived.
        for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
        int done = 0;
        while (done < n) {
            // May send only part of the batch, so the next call resumes after the messages already
            // sent.
            int s = sendmmsg(fd_, msgs + done, static_cast<unsigned>(n - done), 0);
            if (s <= 0) {
                if (s < 0 && errno == EINTR) continue;
                break;  // send buffer full: the rest are dropped, as UDP may
            }
            done += s;
        }
        echoed_.fetch_add(static_cast<uint64_t>(done), std::memory_order_relaxed);
    }
}

}  // namespace loadgen
