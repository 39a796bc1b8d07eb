// socks5-loadgen: load generator for the SOCKS5 server.
//
// Shared declarations of the load generator's pieces: socket helpers, the
// in-process targets (TCP echo, bulk sink/source, UDP echo), the proxy child
// process with its /proc readings, and the three client engines (bulk
// stream, CONNECT sessions, UDP round trips). Linux only (epoll, /proc).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace loadgen {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---------------------------------------------------------------- sockets

sockaddr_in loopback_v4(uint16_t port);
uint16_t bound_port(int fd);
bool set_nonblocking(int fd, bool on);
void set_nodelay(int fd);
void set_io_timeout(int fd, int ms);
// Closes with SO_LINGER 0: the peer gets a reset and this side keeps no
// TIME_WAIT entry, so tens of thousands of short sessions do not use up the
// ephemeral ports.
void close_reset(int fd);
int listen_tcp_v4(uint16_t port, int backlog, std::string& err);
// Blocking connect to 127.0.0.1:port; the socket keeps SO_RCVTIMEO/SO_SNDTIMEO
// of timeout_ms. Returns -1 and sets err on failure.
int connect_v4(uint16_t port, int timeout_ms, std::string& err);
bool send_all(int fd, const void* p, size_t n);
bool recv_exact(int fd, void* p, size_t n);
std::string errno_text(int e);

// Blocking SOCKS5 client steps: no authentication, or username/password
// once set_socks_credentials was called (before any client runs). Each
// returns "" on success, else a short description of what went wrong.
void set_socks_credentials(const std::string& user, const std::string& password);
std::string socks_connect(int fd, uint16_t target_port);
std::string socks_udp_associate(int fd, uint16_t client_port, sockaddr_in& relay);
// Parses the length of a reply whose first 5 bytes are known (0 if invalid).
size_t socks_reply_length(const uint8_t* first5);

// The byte pattern of bulk transfers: byte at stream offset o is o % 251.
constexpr size_t kPatternPeriod = 251;
std::vector<uint8_t> make_pattern(size_t chunk);

// ---------------------------------------------------------------- targets

// TCP echo server on 127.0.0.1: one epoll thread. On end of stream it closes
// with a reset, so relays that close their target first keep no TIME_WAIT.
class TcpEcho {
public:
    bool start(std::string& err);
    void stop();
    uint16_t port() const { return port_; }
    size_t open_connections() const { return open_.load(std::memory_order_relaxed); }
    uint64_t accept_errors() const { return accept_errors_.load(std::memory_order_relaxed); }
    ~TcpEcho() { stop(); }

private:
    void run();
    int listen_fd_ = -1, epoll_fd_ = -1, wake_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<size_t> open_{0};
    std::atomic<uint64_t> accept_errors_{0};
};

// Bulk target on 127.0.0.1. A client sends 13-byte commands:
//   'U' <u64 length> <u32 chunk>: the target reads length bytes and answers
//       <u64 bytes received> <u64 pattern mismatches> (mismatches are only
//       counted when verification is on);
//   'D' <u64 length> <u32 chunk>: the target writes length bytes of the
//       pattern in writes of chunk bytes.
// One thread per connection, blocking sockets.
class BulkTarget {
public:
    bool start(bool verify, std::string& err);
    void stop();
    uint16_t port() const { return port_; }
    ~BulkTarget() { stop(); }

private:
    void accept_loop();
    void serve(int fd);
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    bool verify_ = false;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// UDP echo server on 127.0.0.1: sends every datagram back to its sender.
class UdpEcho {
public:
    bool start(std::string& err);
    void stop();
    uint16_t port() const { return port_; }
    uint64_t echoed() const { return echoed_.load(std::memory_order_relaxed); }
    ~UdpEcho() { stop(); }

private:
    void run();
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> echoed_{0};
    std::thread thread_;
};

// ---------------------------------------------------------------- proxy process

class ProxyProcess {
public:
    // Picks a free port, starts `path PORT ARGS...` with stdout and stderr
    // going to log_path, and waits (up to ready_timeout_ms) until the TCP
    // port accepts.
    bool start(const std::string& path, const std::vector<std::string>& args, const std::string& log_path,
               int ready_timeout_ms, std::string& err);
    // SIGTERM, then SIGKILL after 3 s. Returns a description of how it ended.
    std::string stop();
    bool alive();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    const std::string& log_path() const { return log_path_; }
    // utime+stime of the process from /proc/PID/stat, in seconds (-1 if unreadable).
    double cpu_seconds() const;
    // VmRSS from /proc/PID/status in KiB (-1 if unreadable).
    long rss_kib() const;
    std::string log_tail(size_t max_bytes) const;

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string log_path_;
    bool reaped_ = false;
    int exit_status_ = 0;
};

double self_cpu_seconds();
long self_rss_kib();
// Sockets in TIME_WAIT whose local or remote port is one of `ports`.
long count_time_wait(const std::vector<uint16_t>& ports);

// CPU use of the proxy and of this process over a window of wall time.
class Meter {
public:
    explicit Meter(const ProxyProcess* proxy) : proxy_(proxy) {}
    void start();
    void stop();
    double wall_s = 0;
    double proxy_cpu_pct = -1;  // % of one core; -1 when there is no proxy
    double self_cpu_pct = 0;
    double proxy_cpu_s = -1;  // CPU seconds used in the window; -1 when there is no proxy
    double self_cpu_s = 0;

private:
    const ProxyProcess* proxy_;
    Clock::time_point t0_;
    double proxy0_ = -1, self0_ = 0;
};

// ---------------------------------------------------------------- clients

struct Route {
    bool via_proxy = false;
    uint16_t proxy_port = 0;
};

struct BulkConfig {
    Route route;
    uint16_t target_port = 0;
    uint64_t bytes = 0;
    size_t chunk = 65536;
    bool verify = false;
    int stall_timeout_ms = 30000;
};

struct BulkResult {
    std::string error;  // empty when both directions completed and verified
    double up_s = 0, down_s = 0;
    uint64_t up_bytes = 0, down_bytes = 0;  // as confirmed / received
    uint64_t mismatches = 0;
};

BulkResult run_bulk(const BulkConfig& cfg, Meter& up_meter, Meter& down_meter);

struct SessionConfig {
    Route route;
    uint16_t target_port = 0;
    int concurrency = 1;
    double duration_s = 5;  // used when count == 0
    uint64_t count = 0;     // > 0: run exactly this many sessions
    bool keep_open = false; // hold established sessions instead of closing them
    int session_timeout_ms = 5000;
    size_t payload = 32;
};

struct SessionResult {
    uint64_t ok = 0, failed = 0;
    double elapsed_s = 0;
    std::vector<float> latency_us;
    std::map<std::string, uint64_t> failures;
    std::vector<int> held;  // keep_open: the established sessions' sockets
};

SessionResult run_sessions(const SessionConfig& cfg);

struct UdpConfig {
    Route route;
    uint16_t echo_port = 0;
    size_t payload = 64;
    int window = 1;
    double duration_s = 5;
    int loss_timeout_ms = 1000;
};

struct UdpResult {
    std::string error;
    uint64_t completed = 0, lost = 0, late = 0, bad = 0, in_flight_at_end = 0;
    double elapsed_s = 0;
    bool control_closed = false;  // the proxy closed the control connection during the run
    std::vector<float> rtt_us;
};

UdpResult run_udp(const UdpConfig& cfg);

struct PingPongConfig {
    Route route;
    uint16_t echo_port = 0;
    size_t payload = 64;
    double duration_s = 3;
    int timeout_ms = 5000;
};

struct PingPongResult {
    std::string error;
    uint64_t round_trips = 0;
    double elapsed_s = 0;
    std::vector<float> rtt_us;
};

// One TCP connection to the echo target; `payload` bytes there and back,
// one message in flight, for duration_s.
PingPongResult run_pingpong(const PingPongConfig& cfg);

// p in [0,1]; reorders v.
double percentile(std::vector<float>& v, double p);

}  // namespace loadgen
