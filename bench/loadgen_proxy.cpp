// The proxy under test as a child process, and what /proc tells about it.
#include "loadgen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace loadgen {

namespace {

// Binds a wildcard socket of the given type; dual-stack on :: when the host
// has IPv6, 0.0.0.0 otherwise. Returns the socket or -1.
int bind_any(int type, uint16_t port) {
    int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int zero = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        close(fd);
        // A port in use is a final answer. Going on to IPv4 could succeed while the IPv6 side is
        // taken, and the port would wrongly count as free.
        if (errno == EADDRINUSE) return -1;
    }
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// A port free on TCP and on UDP on all addresses.
uint16_t pick_free_port() {
    // The system picks a TCP port, and the same number is then tried for UDP while the TCP socket
    // still holds it. A clash on UDP costs one attempt; 0 means that all 50 failed. Both sockets
    // are closed again so that the child can bind the port itself.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int t = bind_any(SOCK_STREAM, 0);
        if (t < 0) continue;
        uint16_t p = bound_port(t);
        int u = bind_any(SOCK_DGRAM, p);
        close(t);
        if (u >= 0) {
            close(u);
            return p;
        }
    }
    return 0;
}

// Streams until end of file because /proc files report no useful size. A file that cannot be
// opened gives an empty string, which the /proc parsers below turn into -1.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Takes the raw status from waitpid, not an exit code: a child that calls _exit(127) has the raw
// value 32512 and reads "exit status 127".
std::string describe_status(int st) {
    if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st)) return "signal " + std::to_string(WTERMSIG(st));
    return "wait status " + std::to_string(st);
}

// The key must include its colon. strtol skips the blanks after it and stops at the unit, so
// "VmRSS:    5120 kB" gives 5120; a missing key gives -1.
long status_kib(const std::string& status, const char* key) {
    auto pos = status.find(key);
    if (pos == std::string::npos) return -1;
    return std::strtol(status.c_str() + pos + std::strlen(key), nullptr, 10);
}

}  // namespace

bool ProxyProcess::start(const std::string& path, const std::vector<std::string>& args, const std::string& log_path,
                         int ready_timeout_ms, std::string& err) {
    if (access(path.c_str(), X_OK) != 0) {
        err = path + ": " + errno_text(errno);
        return false;
    }
    port_ = pick_free_port();
    if (port_ == 0) {
        err = "no free port";
        return false;
    }
    log_path_ = log_path;
    int logfd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logfd < 0) {
        err = log_path + ": " + errno_text(errno);
        return false;
    }
    // The argument vector is complete before fork, since the child may not allocate memory. It
    // only borrows its pointers, so path, port_text and args must stay unchanged until exec.
    std::string port_text = std::to_string(port_);
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), port_text.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        err = "fork: " + errno_text(errno);
        close(logfd);
        return false;
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec. The proxy dies with
        // the load generator, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come; a changed parent
        // pid shows that. The signal is tied to the thread that forked, so the thread calling
        // start() must outlive the proxy.
        if (getppid() != parent) _exit(126);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        // The copies made by dup2 do not inherit close-on-exec, so the log stays open as stdout
        // and stderr while logfd itself closes at exec.
        dup2(logfd, 1);
        dup2(logfd, 2);
        execv(argv[0], argv.data());
        const char msg[] = "socks5-loadgen: exec failed\n";
        [[maybe_unused]] auto n = write(2, msg, sizeof msg - 1);
        _exit(127);
    }
    close(logfd);
    pid_ = pid;
    reaped_ = false;

    auto deadline = Clock::now() + std::chrono::milliseconds(ready_timeout_ms);
    while (Clock::now() < deadline) {
        // Checked before each connect so that a crash at start-up is reported at once, with its
        // status, instead of after the whole timeout. alive() has then already reaped the child,
        // so pid_ is simply cleared.
        if (!alive()) {
            err = "the server exited during start-up (" + describe_status(exit_status_) + "); log:\n" +
                  log_tail(2000);
            pid_ = -1;
            return false;
        }
        std::string e;
        int fd = connect_v4(port_, 200, e);
        if (fd >= 0) {
            close_reset(fd);
            return true;
        }
        usleep(20000);
    }
    err = "the server did not accept on port " + port_text + " within " + std::to_string(ready_timeout_ms) +
          " ms; log:\n" + log_tail(2000);
    stop();
    return false;
}

// Not a pure query: it reaps an exited child and stores its status. reaped_ keeps later calls from
// waiting on a pid that the system may have given to another process.
bool ProxyProcess::alive() {
    if (pid_ <= 0 || reaped_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        exit_status_ = st;
        return false;
    }
    return true;
}

// Asks with SIGTERM, polls for up to three seconds, then uses SIGKILL. Clearing pid_ at the end
// makes a second call return "not started" and the /proc readers return -1.
std::string ProxyProcess::stop() {
    if (pid_ <= 0) return "not started";
    std::string how;
    if (!alive()) {
        how = "had already exited";
    } else {
        kill(pid_, SIGTERM);
        auto deadline = Clock::now() + std::chrono::seconds(3);
        while (alive() && Clock::now() < deadline) usleep(10000);
        if (alive()) {
            kill(pid_, SIGKILL);
            int st = 0;
            // Blocking is fine here because SIGKILL cannot be caught or ignored. This wait
            // bypasses alive(), so the reaped state and the status are set by hand.
            waitpid(pid_, &st, 0);
            reaped_ = true;
            exit_status_ = st;
            how = "stopped with SIGKILL";
        } else {
            how = "stopped with SIGTERM";
        }
    }
    how += " (" + describe_status(exit_status_) + ")";
    pid_ = -1;
    return how;
}

double ProxyProcess::cpu_seconds() const {
    if (pid_ <= 0) return -1;
    std::string s = read_file("/proc/" + std::to_string(pid_) + "/stat");
    // The command name may itself contain spaces and parentheses, so the search is for the last
    // ')'; counting fields from the start of the line could go wrong.
    auto rp = s.rfind(')');
    if (rp == std::string::npos) return -1;
    // Fields after the command name start with field 3 (state); utime and
    // stime are fields 14 and 15.
    std::istringstream in(s.substr(rp + 2));
    std::string tok;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15 && (in >> tok); ++field) {
        if (field == 14) utime = std::strtoull(tok.c_str(), nullptr, 10);
        if (field == 15) stime = std::strtoull(tok.c_str(), nullptr, 10);
    }
    // The fields count clock ticks: with 100 ticks a second, utime 250 and stime 50 give 3.0
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ProxyProcess::rss_kib() const {
    if (pid_ <= 0) return -1;
    return status_kib(read_file("/proc/" + std::to_string(pid_) + "/status"), "VmRSS:");
}

std::string ProxyProcess::log_tail(size_t max_bytes) const {
    std::string s = read_file(log_path_);
    if (s.size() > max_bytes) s = "..." + s.substr(s.size() - max_bytes);
    return s;
}

double self_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long self_rss_kib() { return status_kib(read_file("/proc/self/status"), "VmRSS:"); }

long count_time_wait(const std::vector<uint16_t>& ports) {
    long n = 0;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream f(path);
        std::string line;
        std::getline(f, line);  // header
        while (std::getline(f, line)) {
            // "  sl  local_address rem_address   st ..." with addresses as HEX:PORT
            std::istringstream in(line);
            std::string sl, local, remote, st;
            if (!(in >> sl >> local >> remote >> st) || st != "06") continue;
            // Ports are in hexadecimal after the last colon: "0100007F:1F90" gives 8080.
            auto port_of = [](const std::string& a) {
                auto c = a.rfind(':');
                return c == std::string::npos ? 0u
                                              : static_cast<unsigned>(std::strtoul(a.c_str() + c + 1, nullptr, 16));
            };
            unsigned lp = port_of(local), rp = port_of(remote);
            // The break counts a row once even if both of its ends match or a port is listed
            // twice.
            for (uint16_t p : ports)
                if (p != 0 && (lp == p || rp == p)) {
                    ++n;
                    break;
                }
        }
    }
    return n;
}

void Meter::start() {
    t0_ = Clock::now();
    self0_ = self_cpu_seconds();
    proxy0_ = proxy_ && proxy_->running() ? proxy_->cpu_seconds() : -1;
}

// Needs a start() before it, and the proxy must still be running, because its CPU time is read
// from /proc. If either proxy sample is missing, both proxy results are -1. Percentages are
// relative to one core: 3 CPU seconds in 2 wall seconds give 150.
void Meter::stop() {
    wall_s = seconds(Clock::now() - t0_);
    double w = wall_s > 0 ? wall_s : 1e-9;
    self_cpu_s = self_cpu_seconds() - self0_;
    self_cpu_pct = self_cpu_s / w * 100.0;
    double p1 = proxy_ && proxy_->running() ? proxy_->cpu_seconds() : -1;
    proxy_cpu_s = (proxy0_ >= 0 && p1 >= 0) ? p1 - proxy0_ : -1;
    proxy_cpu_pct = proxy_cpu_s >= 0 ? proxy_cpu_s / w * 100.0 : -1;
}

}  // namespace loadgen
