// The client side of the measurements: a bulk stream, many short CONNECT
// sessions driven by one epoll loop, and UDP round trips with a window.
#include "loadgen.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace loadgen {

// ---------------------------------------------------------------- bulk

namespace {

// Returns a connected blocking socket that the caller must close, or -1 with err filled in.
// Through the proxy it comes back only after the SOCKS5 handshake, so callers can treat both
// routes alike from then on.
int open_stream(const Route& route, uint16_t target_port, int timeout_ms, std::string& err) {
    int fd = connect_v4(route.via_proxy ? route.proxy_port : target_port, timeout_ms, err);
    if (fd < 0) return -1;
    if (route.via_proxy) {
        // The handshake runs under its own five-second limit. The caller's timeout goes back on
        // the socket once the proxy has accepted the request.
        set_io_timeout(fd, 5000);
        err = socks_connect(fd, target_port);
        if (!err.empty()) {
            err = "SOCKS5 CONNECT: " + err;
            close(fd);
            return -1;
        }
        set_io_timeout(fd, timeout_ms);
    }
    return fd;
}

// Describes errno from the call that just failed. On these blocking sockets EAGAIN means that the
// SO_RCVTIMEO or SO_SNDTIMEO limit ran out, so it is reported as a stall.
std::string stalled(const char* what) {
    // Saved first, because building the strings below may change errno.
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return std::string(what) + ": stalled (no progress within the timeout)";
    return std::string(what) + ": " + errno_text(e);
}

}  // namespace

// Uploads and then downloads cfg.bytes over one connection, each direction opened by its own
// header. An upload error ends the run before the download starts, and the socket is closed with a
// reset on either path.
BulkResult run_bulk(const BulkConfig& cfg, Meter& up_meter, Meter& down_meter) {
    BulkResult res;
    int fd = open_stream(cfg.route, cfg.target_port, cfg.stall_timeout_ms, res.error);
    if (fd < 0) return res;
    const std::vector<uint8_t> pattern = make_pattern(cfg.chunk);
    // The header is one command byte, an eight-byte length and a four-byte chunk size, 13 bytes in
    // all. memcpy leaves the integers in host byte order, so the target has to read them the same
    // way.
    auto header = [&](char cmd) {
        uint8_t h[13];
        h[0] = static_cast<uint8_t>(cmd);
        uint64_t len = cfg.bytes;
        uint32_t chunk = static_cast<uint32_t>(cfg.chunk);
        std::memcpy(h + 1, &len, 8);
        std::memcpy(h + 9, &chunk, 4);
        return send_all(fd, h, sizeof h);
    };

    // Client to target: timed until the target confirms the count.
    up_meter.start();
    auto t0 = Clock::now();
    bool ok = header('U');
    uint64_t sent = 0;
    while (ok && sent < cfg.bytes) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(cfg.chunk, cfg.bytes - sent));
        // Indexing by stream position keeps the pattern continuous for any chunk size. With a
        // period of P and sent at 3P + 7, the send begins at index 7, and the extra period at the
        // end of the pattern leaves room for n bytes from there.
        ok = send_all(fd, pattern.data() + sent % kPatternPeriod, n);
        sent += n;
    }
    // Receives the target's byte count and its mismatch count. Both stay 0 when the upload fails
    // before the confirmation is read, so up_bytes is what the target reported and not what was
    // handed to send().
    uint64_t ack[2] = {0, 0};
    if (!ok) {
        res.error = stalled("upload");
    } else if (!recv_exact(fd, ack, sizeof ack)) {
        res.error = stalled("upload confirmation");
    }
    res.up_s = seconds(Clock::now() - t0);
    up_meter.stop();
    res.up_bytes = ack[0];
    // The target's tally seeds the counter that the download loop adds to. Mismatches alone do not
    // stop the run here; they become an error in the check after the download.
    res.mismatches = ack[1];
    if (res.error.empty() && ack[0] != cfg.bytes)
        res.error = "target confirmed " + std::to_string(ack[0]) + " of " + std::to_string(cfg.bytes) + " bytes";
    if (!res.error.empty()) {
        close_reset(fd);
        return res;
    }

    // Target to client: timed until the last byte is in.
    size_t rsz = std::max<size_t>(cfg.chunk, 256 * 1024);
    std::vector<uint8_t> buf(rsz);
    std::vector<uint8_t> want = cfg.verify ? make_pattern(rsz) : std::vector<uint8_t>{};
    down_meter.start();
    t0 = Clock::now();
    ok = header('D');
    uint64_t got = 0;
    while (ok && got < cfg.bytes) {
        // Capping the read at the remaining bytes keeps got from passing cfg.bytes.
        size_t n = static_cast<size_t>(std::min<uint64_t>(rsz, cfg.bytes - got));
        ssize_t r = recv(fd, buf.data(), n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // An orderly close does not set errno, so a value is stored for the error text, as
            // recv_exact() does.
            if (r == 0) errno = ECONNRESET;
            ok = false;
            break;
        }
        // A read can end at any byte, so the expected data is looked up by stream position. A
        // differing read adds one to the count however many of its bytes are wrong.
        if (cfg.verify && std::memcmp(buf.data(), want.data() + got % kPatternPeriod, static_cast<size_t>(r)) != 0)
            ++res.mismatches;
        got += static_cast<uint64_t>(r);
    }
    res.down_s = seconds(Clock::now() - t0);
    down_meter.stop();
    res.down_bytes = got;
    if (!ok) res.error = stalled("download") + " after " + std::to_string(got) + " bytes";
    if (res.error.empty() && res.mismatches != 0)
        res.error = std::to_string(res.mismatches) + " reads did not match the pattern";
    close_reset(fd);
    return res;
}

// ---------------------------------------------------------------- sessions

namespace {

// Runs many sessions on one thread. Between calls a slot index is either in free_ or owns an open
// socket counted in active_. run() launches sessions from free slots and passes epoll events to
// progress(), which ends a session through finish() or fail(); both return the slot. run() moves
// the result out, so an engine serves one run.
class SessionEngine {
public:
    explicit SessionEngine(const SessionConfig& cfg) : cfg_(cfg), slots_(static_cast<size_t>(cfg.concurrency)) {
        payload_.resize(cfg.payload);
        for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<uint8_t>('a' + i % 26);
        request_[0] = 5;
        request_[1] = 1;
        request_[2] = 0;
        request_[3] = 1;
        request_[4] = 127;
        request_[5] = 0;
        request_[6] = 0;
        request_[7] = 1;
        request_[8] = static_cast<uint8_t>(cfg.target_port >> 8);
        request_[9] = static_cast<uint8_t>(cfg.target_port & 0xff);
        dest_ = loopback_v4(cfg.route.via_proxy ? cfg.route.proxy_port : cfg.target_port);
    }

    SessionResult run() {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) {
            res_.failures["epoll_create1: " + errno_text(errno)]++;
            return std::move(res_);
        }
        // Reserving up front keeps reallocation out of the timed loop. A 10-second run reserves
        // 2,000,000 entries, and runs longer than 100 seconds stay at the 20,000,000 cap.
        if (cfg_.count == 0)
            res_.latency_us.reserve(static_cast<size_t>(std::min(2e7, cfg_.duration_s * 200000)));
        else
            res_.latency_us.reserve(cfg_.count);
        const auto t0 = Clock::now();
        // With a session count the duration is ignored, and one hour serves as the limit on
        // launching.
        const double run_s = cfg_.count == 0 ? cfg_.duration_s : 3600.0;
        const auto stop_launching = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run_s));
        // A session launched just before the launch window closes still gets its full timeout,
        // with two seconds to spare for the periodic scan to catch it.
        const auto hard_stop =
            stop_launching + std::chrono::milliseconds(cfg_.session_timeout_ms) + std::chrono::seconds(2);
        auto next_scan = t0;
        epoll_event evs[512];

        for (size_t i = 0; i < slots_.size(); ++i) free_.push_back(static_cast<uint32_t>(i));
        for (;;) {
            auto now = Clock::now();
            // launched_ counts attempts, including failed ones, so in count mode a failed session
            // is not replaced by another.
            bool launching = now < stop_launching && (cfg_.count == 0 || launched_ < cfg_.count);
            // At most one launch per slot per pass, so sockets that fail at
            // once (out of descriptors or ports) cannot keep this loop from
            // seeing the clock.
            for (size_t budget = free_.size(); launching && budget > 0 && !free_.empty(); --budget) {
                uint32_t idx = free_.back();
                free_.pop_back();
                launch(idx);
                launching = cfg_.count == 0 || launched_ < cfg_.count;
            }
            // Tested after the launches, so a pass whose last sessions all failed at once ends
            // here without another wait.
            if (!launching && active_ == 0) break;
            if (now >= hard_stop) {
                for (uint32_t i = 0; i < slots_.size(); ++i)
                    if (slots_[i].fd >= 0) fail(i, "session timeout");
                break;
            }
            // The 20 ms limit brings the loop back to its clock checks when no socket is active,
            // and it paces retries when launches fail at once. A result of -1 processes no events
            // and the loop carries on.
            int n = epoll_wait(ep_, evs, 512, 20);
            for (int k = 0; k < n; ++k) progress(evs[k].data.u32, evs[k].events);
            now = Clock::now();
            if (now >= next_scan) {
                // One sweep over the slots every 100 ms replaces a timer per session, so a session
                // can outlive its timeout by roughly that interval.
                next_scan = now + std::chrono::milliseconds(100);
                auto limit = now - std::chrono::milliseconds(cfg_.session_timeout_ms);
                for (uint32_t i = 0; i < slots_.size(); ++i)
                    if (slots_[i].fd >= 0 && slots_[i].t0 < limit) fail(i, "session timeout");
            }
        }
        res_.elapsed_s = seconds(Clock::now() - t0);
        close(ep_);
        return std::move(res_);
    }

private:
    // Through the proxy a session passes through all four phases in this order. On the direct
    // route it goes from kConnecting straight to kEcho.
    enum Phase : uint8_t { kConnecting, kMethod, kReply, kEcho };
    struct Slot {
        int fd = -1;
        Phase phase = kConnecting;
        uint32_t got = 0, need = 0;
        Clock::time_point t0;
        // The longest SOCKS reply carries a 255-byte domain name and takes 4 + 1 + 255 + 2 = 262
        // bytes, which fits.
        uint8_t buf[300];
    };

    // Starts a session in a slot that run() has already taken off free_. The clock starts before
    // socket(), so the latency covers socket creation, connect, handshake and echo.
    void launch(uint32_t idx) {
        Slot& s = slots_[idx];
        ++launched_;
        s.t0 = Clock::now();
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) {
            // There is no socket yet and active_ has not been raised, so this skips fail(), which
            // would lower active_.
            count_failure(idx, "socket: " + errno_text(errno));
            return;
        }
        ++active_;
        set_nodelay(s.fd);
        s.phase = kConnecting;
        int r = connect(s.fd, reinterpret_cast<const sockaddr*>(&dest_), sizeof dest_);
        if (r != 0 && errno != EINPROGRESS) {
            fail(idx, "connect: " + errno_text(errno));
            return;
        }
        epoll_event ev{};
        // One registration covers the whole session. Because it is edge-triggered, progress() has
        // to read until EAGAIN; bytes left waiting might not raise another event.
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.u32 = idx;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, s.fd, &ev) != 0) {
            fail(idx, "epoll_ctl: " + errno_text(errno));
            return;
        }
        // The connect finished at once, so the session moves on without waiting for epoll to
        // report it.
        if (r == 0) progress(idx, EPOLLOUT);
    }

    // Each message is sent in a single call, and a partial write counts as a failure, so no unsent
    // remainder is ever kept. On false the slot has already been released by fail(), and the
    // caller must return without touching the session.
    bool send_small(uint32_t idx, const uint8_t* p, size_t n, const char* what) {
        ssize_t w = send(slots_[idx].fd, p, n, MSG_NOSIGNAL);
        if (w == static_cast<ssize_t>(n)) return true;
        fail(idx, std::string("sending ") + what + ": " + (w < 0 ? errno_text(errno) : "short write"));
        return false;
    }

    // Starts a new message at the beginning of buf. progress() acts on the phase only once need
    // bytes have arrived.
    void expect(Slot& s, Phase phase, uint32_t need) {
        s.phase = phase;
        s.got = 0;
        s.need = need;
    }

    // Advances one session as far as its socket allows. Each turn of the loop completes the
    // connect or reads more of the expected message, and a complete message triggers the next
    // send. It returns when recv() would block or the session has ended.
    void progress(uint32_t idx, uint32_t events) {
        Slot& s = slots_[idx];
        // The slot may have closed since the event was queued. Slots are refilled only at the top
        // of the loop in run(), so an event from the current batch cannot reach a newer session in
        // the same slot.
        if (s.fd < 0) return;
        for (;;) {
            if (s.phase == kConnecting) {
                if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
                int err = 0;
                socklen_t len = sizeof err;
                // Writability alone does not mean that a nonblocking connect succeeded; SO_ERROR
                // holds its outcome.
                getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) return fail(idx, "connect: " + errno_text(err));
                if (cfg_.route.via_proxy) {
                    static const uint8_t greeting[3] = {5, 1, 0};
                    if (!send_small(idx, greeting, 3, "greeting")) return;
                    expect(s, kMethod, 2);
                } else {
                    if (!send_small(idx, payload_.data(), payload_.size(), "payload")) return;
                    expect(s, kEcho, static_cast<uint32_t>(payload_.size()));
                }
                continue;
            }
            // Asking only for the missing bytes keeps a read from running into the next message.
            ssize_t r = recv(s.fd, s.buf + s.got, s.need - s.got, 0);
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EINTR) continue;
                return fail(idx, std::string(phase_name(s.phase)) + ": " + errno_text(errno));
            }
            if (r == 0) return fail(idx, std::string(phase_name(s.phase)) + ": closed by peer");
            s.got += static_cast<uint32_t>(r);
            if (s.got < s.need) continue;
            switch (s.phase) {
            case kMethod:
                if (s.buf[0] != 5 || s.buf[1] != 0) return fail(idx, "method reply not 05 00");
                if (!send_small(idx, request_, sizeof request_, "request")) return;
                expect(s, kReply, 5);
                break;
            case kReply: {
                // The reply is read in two steps, because its length depends on the address type.
                // For IPv4, need grows from 5 to 10 while got stays at 5, so the next read appends
                // at buf + 5. On completion need is 10, so this block is skipped. The shortest
                // valid total is 8, so need cannot be 5 again.
                if (s.need == 5) {
                    if (s.buf[0] != 5) return fail(idx, "reply version not 5");
                    if (s.buf[1] != 0) return fail(idx, "reply code " + std::to_string(s.buf[1]));
                    size_t total = socks_reply_length(s.buf);
                    if (total == 0) return fail(idx, "reply address type " + std::to_string(s.buf[3]));
                    s.need = static_cast<uint32_t>(total);
                    if (s.got < s.need) break;
                }
                if (!send_small(idx, payload_.data(), payload_.size(), "payload")) return;
                expect(s, kEcho, static_cast<uint32_t>(payload_.size()));
                break;
            }
            case kEcho:
                if (std::memcmp(s.buf, payload_.data(), payload_.size()) != 0) return fail(idx, "echo mismatch");
                return finish(idx);
            case kConnecting:
                break;
            }
        }
    }

    static const char* phase_name(Phase p) {
        switch (p) {
        case kConnecting: return "connecting";
        case kMethod: return "reading method reply";
        case kReply: return "reading reply";
        case kEcho: return "reading echo";
        }
        return "?";
    }

    void finish(uint32_t idx) {
        Slot& s = slots_[idx];
        res_.latency_us.push_back(static_cast<float>(micros(Clock::now() - s.t0)));
        ++res_.ok;
        if (cfg_.keep_open) {
            // A held socket stays open and has to be taken out of epoll explicitly, while closing
            // the others removes them. The caller receives the held descriptors and must close
            // them.
            epoll_ctl(ep_, EPOLL_CTL_DEL, s.fd, nullptr);
            res_.held.push_back(s.fd);
        } else {
            close_reset(s.fd);
        }
        s.fd = -1;
        --active_;
        free_.push_back(idx);
    }

    // Failures are grouped by their text, so equal messages share one counter. The slot becomes
    // free for another launch at once.
    void count_failure(uint32_t idx, const std::string& why) {
        ++res_.failed;
        res_.failures[why]++;
        free_.push_back(idx);
    }

    // Ends a session that has an open socket. Calling it on a slot without one would lower active_
    // a second time and put the index on free_ twice.
    void fail(uint32_t idx, const std::string& why) {
        Slot& s = slots_[idx];
        close_reset(s.fd);
        s.fd = -1;
        --active_;
        count_failure(idx, why);
    }

    // Held by reference, so the configuration must outlive the engine.
    const SessionConfig& cfg_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    std::vector<uint8_t> payload_;
    uint8_t request_[10];
    sockaddr_in dest_{};
    int ep_ = -1;
    uint64_t launched_ = 0;
    size_t active_ = 0;
    SessionResult res_;
};

}  // namespace

SessionResult run_sessions(const SessionConfig& cfg) {
    SessionEngine e(cfg);
    return e.run();
}

// ---------------------------------------------------------------- UDP

UdpResult run_udp(const UdpConfig& cfg) {
    // Each of the window slots has at most one datagram outstanding. An answer or a loss timeout
    // reissues the slot with a new sequence number, so the sending rate follows the rate of
    // answers.
    UdpResult res;
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (u < 0) {
        res.error = "udp socket: " + errno_text(errno);
        return res;
    }
    // Asks for 4 MiB in each direction so that bursts can wait in the socket; the kernel may grant
    // less.
    int sz = 4 << 20;
    setsockopt(u, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    setsockopt(u, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    // Binding to port 0 lets the kernel choose a port. It has to be known before the association,
    // because the request tells the proxy which port the datagrams will come from.
    sockaddr_in me = loopback_v4(0);
    if (bind(u, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
        res.error = "udp bind: " + errno_text(errno);
        close(u);
        return res;
    }
    const uint16_t my_port = bound_port(u);

    // Through the proxy: the association's control connection stays open
    // for the whole run, and every datagram carries the SOCKS UDP header
    // naming the echo server.
    int ctl = -1;
    sockaddr_in dest = loopback_v4(cfg.echo_port);
    std::vector<uint8_t> header;
    if (cfg.route.via_proxy) {
        ctl = connect_v4(cfg.route.proxy_port, 5000, res.error);
        if (ctl < 0) {
            close(u);
            return res;
        }
        // On success dest changes from the echo server to the proxy's relay address, and later
        // sends go there.
        res.error = socks_udp_associate(ctl, my_port, dest);
        if (!res.error.empty()) {
            res.error = "UDP ASSOCIATE: " + res.error;
            close(ctl);
            close(u);
            return res;
        }
        header = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(cfg.echo_port >> 8),
                  static_cast<uint8_t>(cfg.echo_port & 0xff)};
    }

    // Payload: <u32 slot> <u32 magic> <u64 sequence> then filler.
    constexpr uint32_t kMagic = 0x5ca1ab1e;
    // Sixteen bytes hold the slot, magic and sequence fields (4 + 4 + 8), so smaller configured
    // payloads are raised to that.
    const size_t payload = std::max<size_t>(cfg.payload, 16);
    const size_t dgram = header.size() + payload;
    const size_t window = static_cast<size_t>(std::max(cfg.window, 1));
    struct SlotState {
        uint64_t seq = 0;  // 0: nothing outstanding
        Clock::time_point sent;
    };
    std::vector<SlotState> slots(window);
    // Incremented before use, so the first datagram carries 1 and 0 stays free to mark an idle
    // slot.
    uint64_t next_seq = 0;

    // One send batch and one receive batch of up to kBatch datagrams.
    constexpr size_t kBatch = 64;
    // The opening burst queues the whole window, and one receive batch can requeue up to 64 slots.
    // A window of 8 gives 64 buffers and a window of 256 gives 256.
    const size_t out_count = std::max(window, kBatch);
    std::vector<uint8_t> out_bufs(out_count * dgram);
    for (size_t i = 0; i < out_count; ++i) {
        uint8_t* b = out_bufs.data() + i * dgram;
        std::copy(header.begin(), header.end(), b);
        for (size_t k = header.size(); k < dgram; ++k) b[k] = static_cast<uint8_t>('A' + k % 23);
    }
    std::vector<mmsghdr> out_msgs(out_count);
    std::vector<iovec> out_iov(out_count);
    size_t queued = 0;

    // Writes the slot's next datagram into the first unused send buffer and marks the slot
    // outstanding. Nothing is sent until flush(). Only the 16 leading payload bytes change; header
    // and filler remain from the setup above.
    auto queue = [&](uint32_t slot, Clock::time_point now) {
        uint8_t* b = out_bufs.data() + queued * dgram;
        uint8_t* p = b + header.size();
        uint64_t seq = ++next_seq;
        std::memcpy(p, &slot, 4);
        std::memcpy(p + 4, &kMagic, 4);
        std::memcpy(p + 8, &seq, 8);
        slots[slot] = {seq, now};
        out_iov[queued] = {b, dgram};
        out_msgs[queued] = {};
        // The pointer stays valid because out_iov has its final size and is never resized.
        out_msgs[queued].msg_hdr.msg_iov = &out_iov[queued];
        out_msgs[queued].msg_hdr.msg_iovlen = 1;
        out_msgs[queued].msg_hdr.msg_name = &dest;
        out_msgs[queued].msg_hdr.msg_namelen = sizeof dest;
        ++queued;
    };
    // Sends what is queued, continuing after a partial batch, and then empties the queue even if
    // some datagrams were not accepted.
    auto flush = [&] {
        size_t done = 0;
        while (done < queued) {
            int s = sendmmsg(u, out_msgs.data() + done, static_cast<unsigned>(queued - done), 0);
            if (s < 0 && errno == EINTR) continue;
            if (s <= 0) break;  // not sent: those slots time out and count as lost
            done += static_cast<size_t>(s);
        }
        queued = 0;
    };

    // Larger than any UDP payload over IPv4 (65,507 bytes), so no answer is cut short and the
    // length check below sees its true size.
    const size_t in_size = 65536;
    std::vector<uint8_t> in_bufs(kBatch * in_size);
    mmsghdr in_msgs[kBatch];
    iovec in_iov[kBatch];

    res.rtt_us.reserve(static_cast<size_t>(std::min(2e7, cfg.duration_s * 200000)));
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg.duration_s));
    const auto loss_after = std::chrono::milliseconds(cfg.loss_timeout_ms);
    auto next_scan = t0 + std::chrono::milliseconds(10);

    for (uint32_t i = 0; i < window; ++i) queue(i, t0);
    flush();
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) break;
        // Rebuilt before each call, because the kernel writes lengths and flags into these
        // structures.
        for (size_t i = 0; i < kBatch; ++i) {
            in_iov[i] = {in_bufs.data() + i * in_size, in_size};
            in_msgs[i] = {};
            in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
            in_msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(u, in_msgs, kBatch, MSG_DONTWAIT, nullptr);
        // With nothing to read, wait at most 5 ms so that the loss scan and the deadline are still
        // checked. The answers are picked up on the next pass.
        if (n <= 0) {
            pollfd p{u, POLLIN, 0};
            poll(&p, 1, 5);
        }
        // One timestamp serves the whole batch, both for the round-trip times and for the slots
        // reissued below.
        now = Clock::now();
        for (int i = 0; i < n; ++i) {
            const uint8_t* b = in_bufs.data() + static_cast<size_t>(i) * in_size;
            size_t len = in_msgs[i].msg_len;
            if (cfg.route.via_proxy) {
                // RSV RSV FRAG ATYP ADDR PORT
                if (len < 4 || b[0] != 0 || b[1] != 0 || b[2] != 0) {
                    ++res.bad;
                    continue;
                }
                // The answer must name the echo target as its source.
                if (len < header.size() || std::memcmp(b + 3, header.data() + 3, header.size() - 3) != 0) {
                    ++res.bad;
                    continue;
                }
                // Past the SOCKS header the proxied datagram has the same layout as a direct one,
                // so the checks below serve both routes.
                const size_t h = header.size();
                b += h;
                len -= h;
            }
            uint32_t slot, magic;
            uint64_t seq;
            // An exact length match also guarantees the 16 bytes that the copies below read.
            if (len != payload) {
                ++res.bad;
                continue;
            }
            std::memcpy(&slot, b, 4);
            std::memcpy(&magic, b + 4, 4);
            std::memcpy(&seq, b + 8, 8);
            if (magic != kMagic || slot >= window) {
                ++res.bad;
                continue;
            }
            // If slot 3 timed out with sequence 10 and was reissued as 77, an answer carrying 10
            // no longer matches. A second copy of an answer already counted fails here too.
            if (slots[slot].seq != seq) {
                ++res.late;  // answer to a datagram already given up as lost
                continue;
            }
            ++res.completed;
            res.rtt_us.push_back(static_cast<float>(micros(now - slots[slot].sent)));
            // The deadline may have passed since the top of the loop. In that case the slot goes
            // idle, so it is not counted as in flight at the end.
            if (now < deadline)
                queue(slot, now);
            else
                slots[slot].seq = 0;
        }
        // Looks for overdue slots every 10 ms and reissues them, so lost datagrams do not shrink
        // the window for the rest of the run.
        if (now >= next_scan) {
            next_scan = now + std::chrono::milliseconds(10);
            for (uint32_t i = 0; i < window; ++i)
                if (slots[i].seq != 0 && now - slots[i].sent > loss_after) {
                    ++res.lost;
                    if (queued < out_count) queue(i, now);
                }
        }
        flush();
    }
    res.elapsed_s = seconds(Clock::now() - t0);
    for (const auto& s : slots)
        if (s.seq != 0) ++res.in_flight_at_end;
    if (ctl >= 0) {
        uint8_t b;
        // A nonblocking read tests the control connection: 0 means the proxy closed it, EAGAIN
        // means it is still open, and other errors count as closed.
        ssize_t r = recv(ctl, &b, 1, MSG_DONTWAIT);
        res.control_closed = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        close(ctl);
    }
    close(u);
    return res;
}

// ---------------------------------------------------------------- ping-pong

PingPongResult run_pingpong(const PingPongConfig& cfg) {
    // Keeps one message in flight on a single stream, so each sample is a full round trip. The end
    // time is checked only between round trips; one that has started runs until it completes,
    // fails or times out.
    PingPongResult res;
    int fd = open_stream(cfg.route, cfg.echo_port, cfg.timeout_ms, res.error);
    if (fd < 0) return res;
    set_nodelay(fd);
    std::vector<uint8_t> out(cfg.payload, 'p'), in(cfg.payload);
    res.rtt_us.reserve(1 << 16);
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg.duration_s));
    for (;;) {
        const auto sent = Clock::now();
        if (sent >= end) break;
        if (!send_all(fd, out.data(), out.size())) {
            res.error = stalled("send");
            break;
        }
        if (!recv_exact(fd, in.data(), in.size())) {
            res.error = stalled("receive");
            break;
        }
        res.rtt_us.push_back(static_cast<float>(micros(Clock::now() - sent)));
        ++res.round_trips;
    }
    res.elapsed_s = seconds(Clock::now() - t0);
    close_reset(fd);
    return res;
}

}  // namespace loadgen
