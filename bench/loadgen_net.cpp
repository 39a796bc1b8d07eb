// Socket helpers and the blocking SOCKS5 client steps of the load generator.
#include "loadgen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace loadgen {

std::string errno_text(int e) { return std::strerror(e); }

sockaddr_in loopback_v4(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Handles both address families, and returns 0 if the name cannot be read or the family is another
// one.
uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

// Reads the flags first so that the other status flags on the descriptor are kept.
bool set_nonblocking(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return false;
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) == 0;
}

void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Splits the milliseconds into seconds and microseconds: 1500 becomes 1 s and 500,000 us. A
// blocking call that runs out of time fails with EAGAIN, which the error helpers report as a stall
// or timeout. A value of 0 removes the limit.
void set_io_timeout(int fd, int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Lingering for zero seconds makes close() send a reset and drop unsent data. The local port does
// not pass through TIME_WAIT, so long runs of short connections do not use up the port range.
void close_reset(int fd) {
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

// Returns a listening loopback socket that the caller owns, or -1 with err set. With port 0 the
// kernel picks a port, which bound_port() can then read.
int listen_tcp_v4(uint16_t port, int backlog, std::string& err) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = "socket: " + errno_text(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback_v4(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
        err = "bind/listen: " + errno_text(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The timeout is not only for the connect: it stays on the returned socket and bounds later sends
// and receives until it is replaced.
int connect_v4(uint16_t port, int timeout_ms, std::string& err) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = "socket: " + errno_text(errno);
        return -1;
    }
    set_io_timeout(fd, timeout_ms);  // on Linux SO_SNDTIMEO also bounds connect()
    set_nodelay(fd);
    sockaddr_in a = loopback_v4(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err = "connect 127.0.0.1:" + std::to_string(port) + ": " + errno_text(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Loops over partial writes. On false, errno holds the reason and part of the data may already
// have been sent. MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE.
bool send_all(int fd, const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    while (n > 0) {
        ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Returns true only when all n bytes have arrived. An early close is given ECONNRESET, so callers
// can build their message from errno in every failure case.
bool recv_exact(int fd, void* p, size_t n) {
    auto* c = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t r = recv(fd, c, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = ECONNRESET;
            return false;
        }
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Needs the first five bytes of a reply, because for a domain name the fifth is its length. IPv4
// gives 10, IPv6 gives 22 and a nine-character name gives 4 + 1 + 9 + 2 = 16. An empty name or an
// unknown type gives 0, which callers reject.
size_t socks_reply_length(const uint8_t* b) {
    switch (b[3]) {
    case 1: return 4 + 4 + 2;
    case 4: return 4 + 16 + 2;
    case 3: return b[4] == 0 ? 0 : 4 + 1 + size_t{b[4]} + 2;
    default: return 0;
    }
}

namespace {

std::string io_failure(const char* what) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return std::string("timeout ") + what;
    return std::string(what) + ": " + errno_text(e);
}

// The username/password sub-negotiation's request, empty without one.
std::vector<uint8_t>& credentials() {
    // One value shared by the whole process and not guarded by a lock, so set it before threads
    // begin handshakes.
    static std::vector<uint8_t> request;
    return request;
}

// Greeting 05 01 00 and its answer 05 00; with credentials 05 01 02, 05 02
// and the sub-negotiation.
std::string socks_greet(int fd) {
    const std::vector<uint8_t>& login = credentials();
    // Offers a single method, 0 for no login or 2 for username and password, so the only
    // acceptable answer is that same number.
    const uint8_t greeting[3] = {5, 1, static_cast<uint8_t>(login.empty() ? 0 : 2)};
    if (!send_all(fd, greeting, sizeof greeting)) return io_failure("sending greeting");
    uint8_t m[2];
    if (!recv_exact(fd, m, 2)) return io_failure("reading method reply");
    if (m[0] != 5 || m[1] != greeting[2]) {
        char t[64];
        std::snprintf(t, sizeof t, "method reply %02x %02x", m[0], m[1]);
        return t;
    }
    if (login.empty()) return {};
    if (!send_all(fd, login.data(), login.size())) return io_failure("sending credentials");
    if (!recv_exact(fd, m, 2)) return io_failure("reading login reply");
    if (m[1] != 0) return "login refused";
    return {};
}

// Request with an IPv4 127.0.0.1 destination; reads the whole reply into r.
std::string socks_request(int fd, uint8_t cmd, uint16_t port, std::vector<uint8_t>& r) {
    uint8_t req[10] = {5, cmd, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
                       static_cast<uint8_t>(port & 0xff)};
    if (!send_all(fd, req, sizeof req)) return io_failure("sending request");
    // Five bytes are enough to learn the full length. Reading exactly the rest, five more for
    // IPv4, leaves the stream at the first byte after the reply.
    r.assign(5, 0);
    if (!recv_exact(fd, r.data(), 5)) return io_failure("reading reply");
    if (r[0] != 5) return "reply version " + std::to_string(r[0]);
    if (r[1] != 0) return "reply code " + std::to_string(r[1]);
    size_t total = socks_reply_length(r.data());
    if (total == 0) return "reply address type " + std::to_string(r[3]);
    r.resize(total);
    if (!recv_exact(fd, r.data() + 5, total - 5)) return io_failure("reading reply");
    return {};
}

}  // namespace

// Builds the login message once for all later handshakes: version 1, then each string after its
// length byte. The user "ab" with password "xyz" gives 1 2 a b 3 x y z. After this call
// socks_greet() offers method 2.
void set_socks_credentials(const std::string& user, const std::string& password) {
    std::vector<uint8_t>& r = credentials();
    r = {1, static_cast<uint8_t>(user.size())};
    r.insert(r.end(), user.begin(), user.end());
    r.push_back(static_cast<uint8_t>(password.size()));
    r.insert(r.end(), password.begin(), password.end());
}

std::string socks_connect(int fd, uint16_t target_port) {
    if (auto e = socks_greet(fd); !e.empty()) return e;
    std::vector<uint8_t> r;
    return socks_request(fd, 1, target_port, r);
}

// Fills relay with the address to send datagrams to; it is meaningful only when the returned
// string is empty. The caller must keep fd open, since the association lasts as long as that
// connection.
std::string socks_udp_associate(int fd, uint16_t client_port, sockaddr_in& relay) {
    if (auto e = socks_greet(fd); !e.empty()) return e;
    std::vector<uint8_t> r;
    if (auto e = socks_request(fd, 3, client_port, r); !e.empty()) return e;
    relay = sockaddr_in{};
    relay.sin_family = AF_INET;
    if (r[3] == 1) {
        std::memcpy(&relay.sin_addr, &r[4], 4);
        // The port arrives high byte first: 1F 90 becomes 8080, which htons() puts back into
        // network order.
        relay.sin_port = htons(static_cast<uint16_t>(r[8] << 8 | r[9]));
    } else if (r[3] == 4) {
        // An IPv6 relay address is usable from an IPv4 socket only if it is all zero or
        // IPv4-mapped. In the mapped form the IPv4 part is the last four of the 16 bytes, at
        // r[16].
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        static const uint8_t zero[16] = {};
        if (std::memcmp(&r[4], zero, 16) == 0) {
            relay.sin_addr.s_addr = 0;
        } else if (std::memcmp(&r[4], mapped, 12) == 0) {
            std::memcpy(&relay.sin_addr, &r[16], 4);
        } else {
            return "relay address is IPv6; this client sends from IPv4";
        }
        relay.sin_port = htons(static_cast<uint16_t>(r[20] << 8 | r[21]));
    } else {
        return "relay address is a domain name";
    }
    // An unspecified relay address means "the address you reached me on".
    if (relay.sin_addr.s_addr == 0) relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (relay.sin_port == 0) return "relay port 0";
    return {};
}

// The extra period lets a caller take chunk bytes in one piece from any offset below
// kPatternPeriod.
std::vector<uint8_t> make_pattern(size_t chunk) {
    std::vector<uint8_t> p(chunk + kPatternPeriod);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i % kPatternPeriod);
    return p;
}

// Reorders v, so the samples lose their time order. Ten values with p = 0.5 give k = 5, the sixth
// smallest. With p = 1 the index is pulled back to the largest value, and an empty vector gives 0.
double percentile(std::vector<float>& v, double p) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size()));
    if (k >= v.size()) k = v.size() - 1;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

}  // namespace loadgen
