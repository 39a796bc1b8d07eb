// socks5-loadgen: measures the SOCKS5 server against direct loopback.
//
// It starts the server as a child process on a free port, starts its own
// targets in this process (TCP echo, bulk sink/source, UDP echo on
// 127.0.0.1), and runs every measurement twice in the same run: straight to
// the target and through the server. Figures are reported as the ratio
// proxied/direct, with the server's CPU use (utime+stime from /proc/PID/stat,
// % of one core) beside them, because the machine is shared and absolute
// numbers drift from run to run.
//
//   bulk  one TCP stream, N bytes client->target then N bytes target->client
//   rate  complete CONNECT sessions per second (greeting, request, 32-byte echo)
//   idle  proxy memory per idle CONNECT relay (VmRSS delta / relays)
//   pingpong  64-byte round trips on one TCP connection (latency)
//   udp   UDP ASSOCIATE round trips per second with 1 and with 32 in flight,
//         and with 8 and 64 associations at once
#include "loadgen.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

using namespace loadgen;

namespace {

// Stands for "not measured" in the figures: num() and pct() print it as "-", Json::num() writes
// null, and ratio() passes it on, so a case that did not run needs no special handling in the
// tables.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------- options

struct Options {
    // Empty means no proxy is started; proxy_ok() then returns false and each section measures the
    // direct path alone, or skips itself in the case of idle.
    std::string server;
    std::string server_log;
    std::vector<std::string> server_args;  // after PORT, e.g. --udp-nat full-cone
    std::string json;
    bool quick = false;
    bool bulk = false, rate = false, idle = false, udp = false, pingpong = false;
    // The optional fields stay empty while arguments are read, which tells "not given" from an
    // explicit value. parse_options() fills those that have defaults before it returns, and the
    // rest of the program dereferences them without a check.
    std::optional<double> pingpong_duration;

    std::optional<uint64_t> bulk_bytes;
    std::optional<uint64_t> bulk_chunk;
    bool verify = false;

    std::optional<double> rate_duration;
    std::optional<uint64_t> rate_count;
    std::vector<int> rate_clients = {1, 64};

    std::optional<uint64_t> idle_relays;
    std::optional<double> idle_hold;
    int idle_setup_clients = 64;

    std::optional<double> udp_duration;
    std::vector<int> udp_windows = {1, 32};
    std::vector<int> udp_sizes = {64, 1400};
    std::vector<int> udp_assocs = {1, 8, 64};
    int udp_loss_ms = 1000;

    double max_seconds = 1800;

    // The login the clients use (USER:PASSWORD; empty: none).
    std::string auth;
};

void usage(FILE* to) {
    std::fputs(
        "usage: socks5-loadgen [--server PATH] [options]\n"
        "\n"
        "Starts PATH PORT as the proxy under test (PORT: a free port), its own targets\n"
        "on 127.0.0.1, and measures each case directly and through the proxy.\n"
        "Without --server only the direct figures are measured.\n"
        "\n"
        "measurements (all when none is named):\n"
        "  --bulk                  one TCP stream each way\n"
        "  --rate                  complete CONNECT sessions per second\n"
        "  --idle                  proxy memory per idle relay\n"
        "  --pingpong              64-byte round trips on one TCP connection\n"
        "  --udp                   UDP ASSOCIATE round trips per second\n"
        "\n"
        "options:\n"
        "  --server-log FILE       the proxy's stdout+stderr (default /tmp/socks5-loadgen-PID.log)\n"
        "  --server-arg ARG        one more argument for the proxy after its PORT; repeatable\n"
        "  --quick                 small sizes and short runs (smoke run)\n"
        "  --json FILE             also write the results as JSON\n"
        "  --bulk-bytes SIZE       bytes each way (default 2G; quick 64M)\n"
        "  --bulk-chunk SIZE       bytes per write (default 64K)\n"
        "  --verify                check the bulk byte pattern on both ends\n"
        "  --rate-duration SEC     seconds per case (default 5; quick 1)\n"
        "  --rate-count N          a fixed number of sessions per case instead\n"
        "  --rate-clients LIST     concurrent clients (default 1,64)\n"
        "  --idle-relays N         idle relays to hold (default 10000; quick 500)\n"
        "  --idle-hold SEC         how long they stay idle before RSS is read (default 2; quick 0.5)\n"
        "  --idle-setup-clients N  relays being set up at once (default 64)\n"
        "  --pingpong-duration SEC seconds per path (default 3; quick 1)\n"
        "  --udp-duration SEC      seconds per case (default 5; quick 1)\n"
        "  --udp-windows LIST      datagrams in flight (default 1,32)\n"
        "  --udp-sizes LIST        payload bytes (default 64,1400)\n"
        "  --udp-assocs LIST       associations at once, each with 1 datagram of the first size\n"
        "                          in flight (default 1,8,64; 1 is the first size's window-1 case)\n"
        "  --udp-loss-ms MS        an unanswered datagram is lost after MS (default 1000)\n"
        "  --max-seconds SEC       abort the whole run after SEC (default 1800)\n"
        "  --auth USER:PASSWORD    clients log in with these (--bulk, --pingpong, --udp only)\n"
        "SIZE takes a K, M or G suffix (powers of 1024).\n",
        to);
}

// Being noreturn lets the parsers call this in the middle of a check and go on as if the value
// were good. Exit code 2 is kept for usage errors; failed measurements end with 1 and the watchdog
// with 3.
[[noreturn]] void bad_usage(const std::string& msg) {
    std::fprintf(stderr, "socks5-loadgen: %s\n", msg.c_str());
    usage(stderr);
    std::exit(2);
}

// strtod() takes the number and whatever it leaves is the suffix, so fractions work: "1.5K" gives
// 1.5 * 1024 = 1536. The counts --rate-count and --idle-relays come through here too, so "2K"
// sessions are 2048.
uint64_t parse_size(const std::string& flag, const std::string& s) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || v < 0) bad_usage(flag + ": not a size: " + s);
    std::string suffix = end;
    double mul = 1;
    if (suffix == "K" || suffix == "k" || suffix == "KiB") mul = 1024.0;
    else if (suffix == "M" || suffix == "m" || suffix == "MiB") mul = 1024.0 * 1024;
    else if (suffix == "G" || suffix == "g" || suffix == "GiB") mul = 1024.0 * 1024 * 1024;
    else if (!suffix.empty()) bad_usage(flag + ": unknown suffix: " + s);
    return static_cast<uint64_t>(v * mul);
}

double parse_double(const std::string& flag, const std::string& s) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // The whole text must be a number, so "5s" is refused. Writing the test as !(v >= 0) refuses
    // NaN along with negatives, because a comparison with NaN is false.
    if (end == s.c_str() || *end != 0 || !(v >= 0)) bad_usage(flag + ": not a number: " + s);
    return v;
}

// Splits at commas and checks each item before the cast to int, so the cast cannot overflow.
// Fractions are cut off ("2.9" gives 2), a trailing comma adds nothing, and an empty item as in
// "1,,64" ends in parse_double()'s usage error. The result is never empty, which is why
// --idle-setup-clients can take front() of it.
std::vector<int> parse_list(const std::string& flag, const std::string& s) {
    std::vector<int> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        double v = parse_double(flag, item);
        if (v < 1 || v > 1e6) bad_usage(flag + ": out of range: " + item);
        out.push_back(static_cast<int>(v));
    }
    if (out.empty()) bad_usage(flag + ": empty list");
    return out;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // It does not look at the text, so `--server-arg --udp-nat` hands "--udp-nat" to the
        // proxy.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) bad_usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        } else if (a == "--server") o.server = value();
        else if (a == "--server-log") o.server_log = value();
        else if (a == "--server-arg") o.server_args.push_back(value());
        else if (a == "--json") o.json = value();
        else if (a == "--quick") o.quick = true;
        else if (a == "--bulk") o.bulk = true;
        else if (a == "--rate") o.rate = true;
        else if (a == "--idle") o.idle = true;
        else if (a == "--pingpong") o.pingpong = true;
        else if (a == "--pingpong-duration") o.pingpong_duration = parse_double(a, value());
        else if (a == "--udp") o.udp = true;
        else if (a == "--bulk-bytes") o.bulk_bytes = parse_size(a, value());
        else if (a == "--bulk-chunk") o.bulk_chunk = parse_size(a, value());
        else if (a == "--verify") o.verify = true;
        else if (a == "--rate-duration") o.rate_duration = parse_double(a, value());
        else if (a == "--rate-count") o.rate_count = parse_size(a, value());
        else if (a == "--rate-clients") o.rate_clients = parse_list(a, value());
        else if (a == "--idle-relays") o.idle_relays = parse_size(a, value());
        else if (a == "--idle-hold") o.idle_hold = parse_double(a, value());
        else if (a == "--idle-setup-clients") o.idle_setup_clients = parse_list(a, value()).front();
        else if (a == "--udp-duration") o.udp_duration = parse_double(a, value());
        else if (a == "--udp-windows") o.udp_windows = parse_list(a, value());
        else if (a == "--udp-sizes") o.udp_sizes = parse_list(a, value());
        else if (a == "--udp-assocs") o.udp_assocs = parse_list(a, value());
        else if (a == "--udp-loss-ms") o.udp_loss_ms = static_cast<int>(parse_double(a, value()));
        else if (a == "--max-seconds") o.max_seconds = parse_double(a, value());
        else if (a == "--auth") o.auth = value();
        else bad_usage("unknown argument: " + a);
    }
    // This comes before the --auth check on purpose of order: with no measurement named, rate and
    // idle are switched on here, and --auth is then refused. A login therefore needs its
    // measurements named.
    if (!o.bulk && !o.rate && !o.idle && !o.udp && !o.pingpong) o.bulk = o.rate = o.idle = o.udp = o.pingpong = true;
    if (!o.auth.empty()) {
        // The session-rate and idle engines speak the handshake themselves,
        // without a login.
        if (o.rate || o.idle) bad_usage("--auth: only with --bulk, --pingpong or --udp");
        // The first colon splits, so a password may hold colons: "al:x:y" has colon = 2, user "al"
        // and a password of 6 - 2 - 1 = 3 bytes, "x:y". The limit of 255 is what the one-byte
        // length fields of the SOCKS5 login can carry.
        const auto colon = o.auth.find(':');
        if (colon == std::string::npos || colon == 0 || colon > 255 || o.auth.size() - colon - 1 > 255 ||
            colon + 1 == o.auth.size())
            bad_usage("--auth: USER:PASSWORD, each 1 to 255 bytes");
        set_socks_credentials(o.auth.substr(0, colon), o.auth.substr(colon + 1));
    }
    // Defaults are filled in after the loop, so --quick works wherever it stands on the command
    // line and never overrides a size or duration given explicitly.
    if (!o.pingpong_duration) o.pingpong_duration = o.quick ? 1.0 : 3.0;
    if (!o.bulk_bytes) o.bulk_bytes = o.quick ? (64ull << 20) : (2ull << 30);
    if (!o.bulk_chunk) o.bulk_chunk = 64 * 1024;
    if (!o.rate_duration) o.rate_duration = o.quick ? 1.0 : 5.0;
    // Zero selects running by time: run_rate_section() announces a fixed number of sessions only
    // when the count is above zero.
    if (!o.rate_count) o.rate_count = 0;
    if (!o.idle_relays) o.idle_relays = o.quick ? 500 : 10000;
    if (!o.idle_hold) o.idle_hold = o.quick ? 0.5 : 2.0;
    if (!o.udp_duration) o.udp_duration = o.quick ? 1.0 : 5.0;
    if (*o.bulk_chunk < 1 || *o.bulk_chunk > (64u << 20)) bad_usage("--bulk-chunk: 1 byte to 64M");
    // The upper bound leaves room for the header that SOCKS5 puts before each datagram: 65000
    // bytes plus 10 for an IPv4 header stay below UDP's limit of 65507 over IPv4.
    for (int s : o.udp_sizes)
        if (s < 16 || s > 65000) bad_usage("--udp-sizes: 16 to 65000 bytes");
    if (o.udp_loss_ms < 1) bad_usage("--udp-loss-ms: at least 1");
    // The process id in the name keeps two runs on one machine from writing to the same default
    // log.
    if (o.server_log.empty()) o.server_log = fmt::format("/tmp/socks5-loadgen-{}.log", getpid());
    return o;
}

// ---------------------------------------------------------------- output helpers

std::string num(double v, int prec = 1) {
    if (!std::isfinite(v)) return "-";
    return fmt::format("{:.{}f}", v, prec);
}

// Memory readings start at -1 for "not read", so a negative value prints as a dash and not as a
// size.
std::string kib(long v) { return v < 0 ? "-" : std::to_string(v); }

std::string pct(double v) {
    if (!std::isfinite(v) || v < 0) return "-";
    return fmt::format("{:.0f}%", v);
}

// Gives NaN when either side is missing or the direct figure is zero or less, which also rules out
// a division by zero. For example, 900 sessions/s proxied against 1200 direct is 0.75.
double ratio(double proxied, double direct) {
    if (!std::isfinite(proxied) || !std::isfinite(direct) || direct <= 0) return kNaN;
    return proxied / direct;
}

// The first three fields are the load averages over 1, 5 and 15 minutes. They are kept as text,
// since they are only printed and copied into the JSON.
std::string read_loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Builds JSON text front to back through chained calls. closers_ and first_ are parallel stacks
// with one entry per open container: the bracket that will close it, and whether it is still
// empty. The caller keeps the structure valid: pass a key inside an object, none inside an array
// or at the top, and match each obj() or arr() with one end().
class Json {
public:
    Json& obj(const char* key = nullptr) { return open(key, '{'); }
    Json& arr(const char* key = nullptr) { return open(key, '['); }
    Json& end() {
        // A container must be open here, because back() on an empty vector is undefined.
        out_ += closers_.back();
        closers_.pop_back();
        first_.pop_back();
        return *this;
    }
    Json& num(const char* key, double v) {
        sep(key);
        // JSON has no NaN or infinity, so an unmeasured figure becomes null and its key stays in
        // place for readers.
        out_ += std::isfinite(v) ? fmt::format("{}", v) : "null";
        return *this;
    }
    Json& integer(const char* key, long long v) {
        sep(key);
        out_ += std::to_string(v);
        return *this;
    }
    Json& str(const char* key, const std::string& v) {
        sep(key);
        quote(v);
        return *this;
    }
    Json& boolean(const char* key, bool v) {
        sep(key);
        out_ += v ? "true" : "false";
        return *this;
    }
    const std::string& text() const { return out_; }

private:
    Json& open(const char* key, char c) {
        // The separator belongs to the parent, so sep() must run before this container's own entry
        // is pushed. The other way round, the new container's flag would be used up and the comma
        // between siblings lost.
        sep(key);
        out_ += c;
        closers_.push_back(c == '{' ? '}' : ']');
        first_.push_back(true);
        return *this;
    }
    void sep(const char* key) {
        // Puts a comma before each element but the first of its container. For {"a":1,"b":2}, "a"
        // finds the flag true and clears it, and "b" finds it false and writes the comma. At the
        // top level the stack is empty and nothing is written.
        if (!first_.empty()) {
            if (!first_.back()) out_ += ',';
            first_.back() = false;
        }
        if (key) {
            quote(key);
            out_ += ':';
        }
    }
    void quote(const std::string& s) {
        out_ += '"';
        for (char c : s) {
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                out_ += fmt::format("\\u{:04x}", c);
            } else {
                out_ += c;
            }
        }
        out_ += '"';
    }
    std::string out_;
    std::vector<char> closers_;
    std::vector<bool> first_;
};

// ---------------------------------------------------------------- results

struct PathStats {
    // Stays false on the proxied side of a row when there is no proxy or it has died. The row is
    // stored all the same, with NaN figures.
    bool ran = false;
    std::string error;
    double value = kNaN;  // the headline figure: MiB/s, sessions/s, round trips/s
    double p50_us = kNaN, p99_us = kNaN;
    uint64_t ok = 0, failed = 0, lost = 0, late = 0, bad = 0, in_flight_at_end = 0;
    double proxy_cpu = kNaN, self_cpu = kNaN;  // % of one core
    // CPU seconds spent by the proxy and by this process (clients and
    // targets), and the operations done meanwhile (MiB, sessions, round trips).
    double proxy_cpu_s = kNaN, self_cpu_s = kNaN, ops = kNaN;
    long proxy_rss = -1;

    // Copies a meter's figures, so the meter must have been stopped first. Negative proxy CPU
    // seconds mean there was no reading; turned into NaN they make the per-operation cost NaN as
    // well, and print_summary() leaves that line out. The caller sets ops itself, as the meter
    // does not know what was counted.
    void take(const Meter& m) {
        proxy_cpu = m.proxy_cpu_pct;
        self_cpu = m.self_cpu_pct;
        proxy_cpu_s = m.proxy_cpu_s >= 0 ? m.proxy_cpu_s : kNaN;
        self_cpu_s = m.self_cpu_s;
    }
    // CPU microseconds per operation.
    double proxy_us_per_op() const { return ops > 0 ? proxy_cpu_s * 1e6 / ops : kNaN; }
    // For example, 0.5 CPU seconds over 20000 sessions are 25 us each. The test ops > 0 is false
    // for NaN as well as for zero, so a case without a count gives NaN and not infinity.
    double self_us_per_op() const { return ops > 0 ? self_cpu_s * 1e6 / ops : kNaN; }  // VmRSS right after the measurement, KiB
    std::map<std::string, uint64_t> failures;
};

// The two rows of a run come from the same connections: one transfer each way on the direct path,
// then the same through the proxy.
struct BulkRow {
    std::string direction;
    PathStats direct, proxied;
};
struct RateRow {
    int clients = 0;
    PathStats direct, proxied;
};
// Two kinds of case share this row. With assocs at 1 the window varies; with more associations the
// window is 1, so assocs is also the total number of datagrams in flight.
struct UdpRow {
    int size = 0, window = 0, assocs = 1;
    PathStats direct, proxied;
};
struct PingPongRow {
    PathStats direct, proxied;
};
// Idle memory has no direct counterpart, so this holds one set of figures and not a pair. relays
// counts those that were set up, alive those that still echoed after the idle time; the two must
// match for the section to pass.
struct IdleResult {
    bool ran = false;
    std::string error;
    uint64_t requested = 0, relays = 0, failed = 0, alive = 0;
    long rss_before = -1, rss_after = -1, rss_closed = -1;
    long echo_conns = 0;
    double kib_per_relay = kNaN, setup_s = kNaN, setup_proxy_cpu = kNaN, idle_proxy_cpu = kNaN;
    std::map<std::string, uint64_t> failures;
};

struct Report {
    std::vector<BulkRow> bulk;
    std::vector<RateRow> rate;
    IdleResult idle;
    std::vector<UdpRow> udp;
    // Unset when the measurement was not asked for, and to_json() then omits the whole object. The
    // lists above are written as empty arrays in that case, and idle as an object with "ran"
    // false.
    std::optional<PingPongRow> pingpong;
    // Set by whichever section meets a failure and not cleared again; main() turns it into exit
    // code 1.
    bool any_error = false;
};

void print_failures(const std::map<std::string, uint64_t>& f, const char* indent) {
    std::vector<std::pair<uint64_t, std::string>> v;
    for (auto& [k, n] : f) v.emplace_back(n, k);
    // Sorting the reversed range in ascending order leaves the vector in descending order, so the
    // most frequent reasons come first and at most four are printed. Equal counts are ordered by
    // name, because the count is the first half of each pair.
    std::sort(v.rbegin(), v.rend());
    for (size_t i = 0; i < v.size() && i < 4; ++i) fmt::print("{}{} x {}\n", indent, v[i].first, v[i].second);
}

// Writes one side of a row under `key`; value_name carries the unit, such as "mib_per_s". A reader
// of the file must allow for missing keys: the latencies appear as a pair or not at all, and the
// four datagram counters only when one of them is not zero.
void json_path(Json& j, const char* key, const PathStats& s, const char* value_name) {
    j.obj(key);
    j.boolean("ran", s.ran);
    if (!s.error.empty()) j.str("error", s.error);
    j.num(value_name, s.value);
    if (std::isfinite(s.p50_us)) j.num("p50_us", s.p50_us).num("p99_us", s.p99_us);
    j.integer("ok", static_cast<long long>(s.ok)).integer("failed", static_cast<long long>(s.failed));
    if (s.lost || s.late || s.bad || s.in_flight_at_end)
        j.integer("lost", static_cast<long long>(s.lost))
            .integer("late", static_cast<long long>(s.late))
            .integer("bad", static_cast<long long>(s.bad))
            .integer("in_flight_at_end", static_cast<long long>(s.in_flight_at_end));
    j.num("proxy_cpu_pct", s.proxy_cpu).num("loadgen_cpu_pct", s.self_cpu);
    j.num("proxy_cpu_us_per_op", s.proxy_us_per_op()).num("loadgen_cpu_us_per_op", s.self_us_per_op());
    if (s.proxy_rss >= 0) j.integer("proxy_rss_kib", s.proxy_rss);
    j.end();
}

// ---------------------------------------------------------------- the run

class Bench {
public:
    // Only references are kept, so the options, the proxy and the targets must outlive this
    // object.
    Bench(const Options& o, ProxyProcess& proxy, TcpEcho& echo, BulkTarget& bulk, UdpEcho& udp)
        : o_(o), proxy_(proxy), echo_(echo), bulk_(bulk), udp_(udp) {}

    // The sections run one after another, so they do not compete for the CPU, and each adds to
    // report_. The report is moved out at the end, which makes this a method to call once.
    Report run() {
        if (o_.bulk) run_bulk_section();
        if (o_.rate) run_rate_section();
        if (o_.pingpong) run_pingpong_section();
        if (o_.idle) run_idle_section();
        if (o_.udp) run_udp_section();
        return std::move(report_);
    }

private:
    bool proxy_ok(const char* what) {
        // No proxy at all is a normal direct-only run and passes silently. A proxy that was
        // started and has since died is a failure: it is reported, the remaining proxied cases are
        // skipped, and the direct ones still run.
        if (!proxy_.running()) return false;
        if (proxy_.alive()) return true;
        fmt::print("  !! the proxy is no longer running; skipping proxied {}\n", what);
        report_.any_error = true;
        return false;
    }

    Route via_proxy() const { return Route{true, proxy_.port()}; }

    // ---- bulk
    void run_bulk_section() {
        const uint64_t bytes = *o_.bulk_bytes;
        fmt::print("\n== bulk: one TCP connection, {} MiB client->target, then {} MiB target->client, "
                   "{} KiB writes{} ==\n",
                   num(bytes / 1048576.0, 0), num(bytes / 1048576.0, 0), num(*o_.bulk_chunk / 1024.0, 0),
                   o_.verify ? ", pattern verified" : "");
        std::fflush(stdout);
        BulkRow up{"upload (client->target)", {}, {}}, down{"download (target->client)", {}, {}};
        // Runs one path and fills both directions, since a single connection carries the upload
        // and then the download. Each direction has its own meter, so their CPU use is kept apart;
        // both are handed to run_bulk() without being started here.
        auto one = [&](bool proxied, PathStats& u, PathStats& d) {
            BulkConfig cfg;
            if (proxied) cfg.route = via_proxy();
            cfg.target_port = bulk_.port();
            cfg.bytes = bytes;
            cfg.chunk = *o_.bulk_chunk;
            cfg.verify = o_.verify;
            Meter mu(proxied ? &proxy_ : nullptr), md(proxied ? &proxy_ : nullptr);
            BulkResult r = run_bulk(cfg, mu, md);
            u.ran = d.ran = true;
            u.ok = r.up_bytes;
            d.ok = r.down_bytes;
            // A rate is given only when every byte arrived; a transfer that broke off keeps NaN
            // and shows as a dash. For example, 2 GiB are 2048 MiB, which in 1.6 s make 1280
            // MiB/s.
            if (r.up_s > 0 && r.up_bytes == bytes) u.value = bytes / 1048576.0 / r.up_s;
            if (r.down_s > 0 && r.down_bytes == bytes) d.value = bytes / 1048576.0 / r.down_s;
            u.take(mu);
            d.take(md);
            // Follows the rate: without a complete transfer there is no number of MiB to divide
            // the CPU time by.
            if (std::isfinite(u.value)) u.ops = bytes / 1048576.0;
            if (std::isfinite(d.value)) d.ops = bytes / 1048576.0;
            // Read once, after both directions are over, so the two rows show the same figure.
            if (proxied) d.proxy_rss = u.proxy_rss = proxy_.rss_kib();
            // The error goes to the direction that broke: if the upload has a rate it was
            // complete, so the fault lies with the download; otherwise it is the upload's.
            if (!r.error.empty()) {
                (std::isfinite(u.value) ? d : u).error = r.error;
                report_.any_error = true;
            }
        };
        one(false, up.direct, down.direct);
        if (proxy_ok("bulk")) one(true, up.proxied, down.proxied);

        fmt::print("  {:<26} {:>13} {:>14} {:>7} {:>10} {:>14} {:>17}\n", "direction", "direct MiB/s",
                   "proxied MiB/s", "ratio", "proxy CPU", "proxy RSS KiB", "loadgen CPU d/p");
        for (BulkRow* row : {&up, &down}) {
            fmt::print("  {:<26} {:>13} {:>14} {:>7} {:>10} {:>14} {:>17}\n", row->direction,
                       num(row->direct.value), num(row->proxied.value),
                       num(ratio(row->proxied.value, row->direct.value), 3), pct(row->proxied.proxy_cpu),
                       kib(row->proxied.proxy_rss), pct(row->direct.self_cpu) + " / " + pct(row->proxied.self_cpu));
            for (auto* s : {&row->direct, &row->proxied})
                if (!s->error.empty())
                    fmt::print("    !! {}: {}\n", s == &row->direct ? "direct" : "proxied", s->error);
            report_.bulk.push_back(*row);
        }
        std::fflush(stdout);
    }

    // ---- rate
    PathStats sessions(bool proxied, int clients) {
        // Both paths go through the same engine with the same settings; a default route means
        // straight to the target. Only the route and the metered proxy differ, which is what makes
        // the ratio of the two meaningful.
        SessionConfig cfg;
        if (proxied) cfg.route = via_proxy();
        cfg.target_port = echo_.port();
        cfg.concurrency = clients;
        cfg.duration_s = *o_.rate_duration;
        cfg.count = *o_.rate_count;
        Meter m(proxied ? &proxy_ : nullptr);
        m.start();
        SessionResult r = run_sessions(cfg);
        m.stop();
        PathStats s;
        s.ran = true;
        s.ok = r.ok;
        s.failed = r.failed;
        s.failures = r.failures;
        // Only successful sessions count: 5000 of them in 2.5 s are 2000 per second, however many
        // failed besides.
        s.value = r.elapsed_s > 0 ? static_cast<double>(r.ok) / r.elapsed_s : kNaN;
        if (!r.latency_us.empty()) {
            s.p50_us = percentile(r.latency_us, 0.50);
            s.p99_us = percentile(r.latency_us, 0.99);
        }
        s.take(m);
        // The meter covers the failed sessions too, so with failures their CPU time is spread over
        // the successful ones and the cost per session reads higher.
        s.ops = static_cast<double>(r.ok);
        if (proxied) s.proxy_rss = proxy_.rss_kib();
        if (r.failed > 0) report_.any_error = true;
        return s;
    }

    void run_rate_section() {
        std::string span = *o_.rate_count > 0 ? fmt::format("{} sessions per case", *o_.rate_count)
                                              : fmt::format("{} s per case", num(*o_.rate_duration, 1));
        fmt::print("\n== rate: complete CONNECT sessions (greeting, request, 32-byte echo, close), {} ==\n", span);
        fmt::print("   direct: connect to the echo target, 32 bytes there and back, close.\n"
                   "   Clients close with SO_LINGER 0 (reset) and the echo target resets on end of stream,\n"
                   "   so no side keeps TIME_WAIT entries and ephemeral ports do not run out.\n");
        fmt::print("  {:>7}  {:<8} {:>11} {:>9} {:>9} {:>8} {:>10} {:>14} {:>12}\n", "clients", "path",
                   "sessions/s", "p50 us", "p99 us", "failed", "proxy CPU", "proxy RSS KiB", "loadgen CPU");
        std::fflush(stdout);
        // Direct and proxied runs of one case follow each other immediately, so that a drift in
        // the machine's load touches both alike. The row is stored even when the proxied half was
        // skipped.
        for (int c : o_.rate_clients) {
            RateRow row;
            row.clients = c;
            row.direct = sessions(false, c);
            print_rate_line(c, "direct", row.direct);
            if (proxy_ok("rate")) {
                row.proxied = sessions(true, c);
                print_rate_line(c, "proxied", row.proxied);
                fmt::print("  {:>7}  {:<8} {:>11} {:>9} {:>9}\n", "", "ratio",
                           num(ratio(row.proxied.value, row.direct.value), 3),
                           num(ratio(row.proxied.p50_us, row.direct.p50_us), 2),
                           num(ratio(row.proxied.p99_us, row.direct.p99_us), 2));
            }
            std::fflush(stdout);
            report_.rate.push_back(row);
        }
        // Puts a figure to the claim printed above the table, that closing with a reset leaves no
        // TIME_WAIT entries behind.
        fmt::print("  TIME_WAIT sockets on the proxy's and echo target's ports afterwards: {}\n",
                   count_time_wait({proxy_.port(), echo_.port()}));
    }

    void print_rate_line(int clients, const char* path, const PathStats& s) {
        fmt::print("  {:>7}  {:<8} {:>11} {:>9} {:>9} {:>8} {:>10} {:>14} {:>12}\n", clients, path, num(s.value),
                   num(s.p50_us, 0), num(s.p99_us, 0), s.failed, pct(s.proxy_cpu), kib(s.proxy_rss),
                   pct(s.self_cpu));
        if (s.failed) print_failures(s.failures, "           failed: ");
    }

    // ---- ping-pong
    PathStats pingpong(bool proxied) {
        PingPongConfig cfg;
        if (proxied) cfg.route = via_proxy();
        cfg.echo_port = echo_.port();
        cfg.duration_s = *o_.pingpong_duration;
        Meter m(proxied ? &proxy_ : nullptr);
        m.start();
        PingPongResult r = run_pingpong(cfg);
        m.stop();
        PathStats s;
        s.ran = true;
        s.ok = r.round_trips;
        s.error = r.error;
        // With one message in flight the rate is about the inverse of the mean round trip: 50 us
        // each give some 20000 per second. The percentiles show what that mean hides.
        s.value = r.elapsed_s > 0 ? static_cast<double>(r.round_trips) / r.elapsed_s : kNaN;
        if (!r.rtt_us.empty()) {
            s.p50_us = percentile(r.rtt_us, 0.50);
            s.p99_us = percentile(r.rtt_us, 0.99);
        }
        s.take(m);
        s.ops = static_cast<double>(r.round_trips);
        if (proxied) s.proxy_rss = proxy_.rss_kib();
        if (!r.error.empty()) report_.any_error = true;
        return s;
    }

    void run_pingpong_section() {
        fmt::print("\n== pingpong: 64-byte messages there and back on one TCP connection, one in flight, {} s per path ==\n",
                   num(*o_.pingpong_duration, 1));
        fmt::print("  {:<8} {:>12} {:>9} {:>9} {:>10} {:>12}\n", "path", "round trips/s", "p50 us", "p99 us", "proxy CPU",
                   "loadgen CPU");
        PingPongRow row;
        auto line = [](const char* path, const PathStats& s) {
            fmt::print("  {:<8} {:>12} {:>9} {:>9} {:>10} {:>12}\n", path, num(s.value), num(s.p50_us, 1),
                       num(s.p99_us, 1), pct(s.proxy_cpu), pct(s.self_cpu));
            if (!s.error.empty()) fmt::print("    !! {}\n", s.error);
        };
        row.direct = pingpong(false);
        line("direct", row.direct);
        if (proxy_ok("pingpong")) {
            row.proxied = pingpong(true);
            line("proxied", row.proxied);
            // Besides the ratios this prints the difference of the medians, the delay the proxy
            // adds to a round trip: 70 us against 40 us direct are 30 us added.
            fmt::print("  {:<8} {:>12} {:>9} {:>9}   p50 added by the proxy: {} us\n", "ratio",
                       num(ratio(row.proxied.value, row.direct.value), 3),
                       num(ratio(row.proxied.p50_us, row.direct.p50_us), 2),
                       num(ratio(row.proxied.p99_us, row.direct.p99_us), 2),
                       num(row.proxied.p50_us - row.direct.p50_us, 1));
        }
        // Stored even if the proxied half did not run; print_summary() looks at proxied.ran before
        // it prints the line.
        report_.pingpong = row;
        std::fflush(stdout);
    }

    // ---- idle
    void run_idle_section() {
        // A reference into the report, so each early return below leaves what was learned so far,
        // such as the requested count, for the JSON.
        IdleResult& r = report_.idle;
        r.requested = *o_.idle_relays;
        fmt::print("\n== idle: proxy memory per idle CONNECT relay ==\n");
        // Tested ahead of proxy_ok(), which would return false without a word when no proxy was
        // started.
        if (!proxy_.running()) {
            fmt::print("  skipped: needs --server (there is no direct counterpart)\n");
            return;
        }
        if (!proxy_ok("idle")) return;
        // Each relay holds two descriptors here (client socket, echo
        // target's socket) and two in the proxy, which inherits our limit.
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        // An unlimited setting is replaced by 1048576, so that the arithmetic below works on an
        // ordinary number.
        uint64_t limit = rl.rlim_cur == RLIM_INFINITY ? 1u << 20 : rl.rlim_cur;
        // Keeps 256 descriptors back for everything else and divides the rest by two per relay: a
        // limit of 4096 allows (4096 - 256) / 2 = 1920. The test against 512 also prevents the
        // unsigned subtraction from wrapping around at very small limits.
        uint64_t max_relays = limit > 512 ? (limit - 256) / 2 : 0;
        uint64_t n = r.requested;
        if (n > max_relays) {
            fmt::print("  note: the open-file limit {} (already raised to the hard limit) allows {} relays, "
                       "not {}: using {}\n",
                       limit, max_relays, n, max_relays);
            n = max_relays;
        }
        if (n == 0) {
            r.error = "no relays possible";
            report_.any_error = true;
            return;
        }
        // Set only once relays can really be held; after any return above, the summary leaves the
        // idle line out.
        r.ran = true;

        // Warm-up: the proxy's threads, allocator arenas and first buffers.
        SessionConfig warm;
        warm.route = via_proxy();
        warm.target_port = echo_.port();
        warm.concurrency = 16;
        // Never more sessions than the relays to be held, so a small run is not dominated by its
        // warm-up.
        warm.count = std::min<uint64_t>(1000, n);
        run_sessions(warm);
        // Gives the proxy time to let go of the warm-up sessions; memory they still held would
        // raise the baseline and make each relay look cheaper.
        usleep(300000);
        r.rss_before = proxy_.rss_kib();

        SessionConfig cfg;
        cfg.route = via_proxy();
        cfg.target_port = echo_.port();
        cfg.concurrency = o_.idle_setup_clients;
        cfg.count = n;
        // Leaves the sockets of the finished sessions open and hands them back in s.held. From
        // then on this method owns them and must close each one.
        cfg.keep_open = true;
        cfg.session_timeout_ms = 10000;
        Meter setup(&proxy_);
        setup.start();
        SessionResult s = run_sessions(cfg);
        setup.stop();
        r.relays = s.ok;
        r.failed = s.failed;
        r.failures = s.failures;
        r.setup_s = s.elapsed_s;
        r.setup_proxy_cpu = setup.proxy_cpu_pct;
        if (s.failed) report_.any_error = true;

        // A second meter that spans nothing but the hold, so the CPU use of setting up does not
        // leak into the idle figure.
        Meter idle(&proxy_);
        idle.start();
        usleep(static_cast<useconds_t>(*o_.idle_hold * 1e6));
        idle.stop();
        r.idle_proxy_cpu = idle.proxy_cpu_pct;
        // Must be read before the echo check below: sending through the relays again could make
        // the proxy take buffers, and the figure would no longer be that of idle relays.
        r.rss_after = proxy_.rss_kib();
        r.echo_conns = static_cast<long>(echo_.open_connections());
        // Needs both readings and at least one relay. For example, growing from 30000 to 70000 KiB
        // with 10000 relays gives 4 KiB each.
        if (r.relays > 0 && r.rss_before >= 0 && r.rss_after >= 0)
            r.kib_per_relay = static_cast<double>(r.rss_after - r.rss_before) / static_cast<double>(r.relays);

        // Every relay must still carry bytes after idling.
        uint8_t msg[32], back[32];
        for (size_t i = 0; i < sizeof msg; ++i) msg[i] = static_cast<uint8_t>('0' + i % 10);
        for (int fd : s.held) {
            // Back to blocking mode with a timeout, so plain send and receive calls do for the
            // check and a relay that went silent cannot hold up the run for good.
            set_nonblocking(fd, false);
            set_io_timeout(fd, 2000);
            if (send_all(fd, msg, sizeof msg) && recv_exact(fd, back, sizeof back) &&
                std::memcmp(msg, back, sizeof msg) == 0)
                ++r.alive;
        }
        // A separate loop, so that all relays stay open until the last one has been checked.
        // Closing with a reset leaves no TIME_WAIT entries on this side.
        for (int fd : s.held) close_reset(fd);
        if (r.alive != r.relays) report_.any_error = true;
        // Lets the proxy notice the closed relays before its memory is read a last time. That
        // reading need not return to the baseline, since allocators commonly keep freed memory.
        usleep(500000);
        r.rss_closed = proxy_.rss_kib();

        fmt::print("  relays set up            {} of {} ({} failed) in {} s, {} relays/s, proxy CPU {}\n", r.relays,
                   n, r.failed, num(r.setup_s, 2), num(r.setup_s > 0 ? r.relays / r.setup_s : kNaN, 0),
                   pct(r.setup_proxy_cpu));
        if (r.failed) print_failures(r.failures, "    failed: ");
        fmt::print("  echo target connections  {}\n", r.echo_conns);
        fmt::print("  proxy VmRSS before       {} KiB (after start-up and {} warm-up sessions)\n", r.rss_before,
                   warm.count);
        fmt::print("  proxy VmRSS idle         {} KiB (after {} s idle, proxy CPU while idle {})\n", r.rss_after,
                   num(*o_.idle_hold, 1), pct(r.idle_proxy_cpu));
        fmt::print("  per idle relay           {} KiB\n", num(r.kib_per_relay, 2));
        fmt::print("  still relaying after idle {} of {}\n", r.alive, r.relays);
        fmt::print("  proxy VmRSS after close  {} KiB\n", r.rss_closed);
        std::fflush(stdout);
    }

    // ---- udp
    PathStats udp_case(bool proxied, int size, int window, int assocs = 1) {
        UdpConfig cfg;
        if (proxied) cfg.route = via_proxy();
        cfg.echo_port = udp_.port();
        cfg.payload = static_cast<size_t>(size);
        cfg.window = window;
        cfg.duration_s = *o_.udp_duration;
        cfg.loss_timeout_ms = o_.udp_loss_ms;
        Meter m(proxied ? &proxy_ : nullptr);
        m.start();
        UdpResult r;
        if (assocs <= 1) {
            r = run_udp(cfg);
        } else {
            // One client per association, each on a thread of its own.
            std::vector<UdpResult> parts(static_cast<size_t>(assocs));
            std::vector<std::thread> clients;
            // Each thread writes to its own element of a vector sized beforehand, so no lock is
            // needed; the vector must not grow while they run. The results are read only after
            // every thread has been joined.
            for (auto& part : parts) clients.emplace_back([&cfg, &part] { part = run_udp(cfg); });
            for (auto& c : clients) c.join();
            for (auto& part : parts) {
                // Keeps the first error met, in the order of the clients.
                if (r.error.empty()) r.error = part.error;
                r.completed += part.completed;
                r.lost += part.lost;
                r.late += part.late;
                r.bad += part.bad;
                r.in_flight_at_end += part.in_flight_at_end;
                // The clients run side by side, so the time is that of the slowest, not the sum: 8
                // clients with 5000 round trips each in 5 s are 40000 / 5 = 8000 per second.
                r.elapsed_s = std::max(r.elapsed_s, part.elapsed_s);
                r.control_closed = r.control_closed || part.control_closed;
                // The samples are pooled before the percentiles are taken, because percentiles of
                // separate clients cannot be averaged into one for the whole.
                r.rtt_us.insert(r.rtt_us.end(), part.rtt_us.begin(), part.rtt_us.end());
            }
        }
        m.stop();
        PathStats s;
        s.ran = true;
        s.error = r.error;
        // Takes the place of other errors, as it explains them: in SOCKS5 a UDP association ends
        // with the TCP connection that asked for it.
        if (r.control_closed) s.error = "the proxy closed the control connection during the run";
        s.ok = r.completed;
        s.lost = r.lost;
        s.late = r.late;
        s.bad = r.bad;
        s.in_flight_at_end = r.in_flight_at_end;
        if (r.error.empty() && r.elapsed_s > 0) s.value = static_cast<double>(r.completed) / r.elapsed_s;
        if (!r.rtt_us.empty()) {
            s.p50_us = percentile(r.rtt_us, 0.50);
            s.p99_us = percentile(r.rtt_us, 0.99);
        }
        s.take(m);
        s.ops = static_cast<double>(r.completed);
        if (proxied) s.proxy_rss = proxy_.rss_kib();
        // Lost and late datagrams are reported but are no failure, since UDP does not promise
        // delivery. A malformed answer is one.
        if (!s.error.empty() || s.bad) report_.any_error = true;
        return s;
    }

    void run_udp_section() {
        fmt::print("\n== udp: round trips per second through one UDP ASSOCIATE (NxW: N associations at once, "
                   "W in flight each), {} s per case, lost = unanswered after {} ms ==\n",
                   num(*o_.udp_duration, 1), o_.udp_loss_ms);
        fmt::print("  {:>7} {:>6}  {:<8} {:>10} {:>8} {:>8} {:>7} {:>6} {:>10} {:>14} {:>12}\n", "payload", "window",
                   "path", "rt/s", "p50 us", "p99 us", "lost", "late", "proxy CPU", "proxy RSS KiB", "loadgen CPU");
        std::fflush(stdout);
        // The first part crosses each size with each window on a single association; the second
        // part below varies the number of associations.
        for (int size : o_.udp_sizes)
            for (int w : o_.udp_windows) {
                UdpRow row;
                row.size = size;
                row.window = w;
                row.direct = udp_case(false, size, w);
                print_udp_line(size, w, "direct", row.direct);
                if (proxy_ok("udp")) {
                    row.proxied = udp_case(true, size, w);
                    print_udp_line(size, w, "proxied", row.proxied);
                    fmt::print("  {:>7} {:>6}  {:<8} {:>10} {:>8} {:>8}\n", "", "", "ratio",
                               num(ratio(row.proxied.value, row.direct.value), 3),
                               num(ratio(row.proxied.p50_us, row.direct.p50_us), 2),
                               num(ratio(row.proxied.p99_us, row.direct.p99_us), 2));
                }
                std::fflush(stdout);
                report_.udp.push_back(row);
            }
        if (o_.udp_sizes.empty()) return;
        const int size = o_.udp_sizes.front();
        for (int a : o_.udp_assocs) {
            // One association with a window of 1 is the same case as a window of 1 in the loop
            // above, so it is not measured again.
            if (a <= 1) continue;
            UdpRow row;
            row.size = size;
            row.window = 1;
            row.assocs = a;
            row.direct = udp_case(false, size, 1, a);
            print_udp_line(size, 1, "direct", row.direct, a);
            if (proxy_ok("udp")) {
                row.proxied = udp_case(true, size, 1, a);
                print_udp_line(size, 1, "proxied", row.proxied, a);
                fmt::print("  {:>7} {:>6}  {:<8} {:>10} {:>8} {:>8}\n", "", "", "ratio",
                           num(ratio(row.proxied.value, row.direct.value), 3),
                           num(ratio(row.proxied.p50_us, row.direct.p50_us), 2),
                           num(ratio(row.proxied.p99_us, row.direct.p99_us), 2));
            }
            std::fflush(stdout);
            report_.udp.push_back(row);
        }
    }

    void print_udp_line(int size, int window, const char* path, const PathStats& s, int assocs = 1) {
        // The label says how the load is split: "8x1" is eight associations with one datagram
        // each, a plain "32" one association with 32.
        const std::string w = assocs > 1 ? fmt::format("{}x{}", assocs, window) : std::to_string(window);
        fmt::print("  {:>7} {:>6}  {:<8} {:>10} {:>8} {:>8} {:>7} {:>6} {:>10} {:>14} {:>12}\n", size, w, path,
                   num(s.value), num(s.p50_us, 0), num(s.p99_us, 0), s.lost, s.late, pct(s.proxy_cpu),
                   kib(s.proxy_rss), pct(s.self_cpu));
        if (!s.error.empty()) fmt::print("           !! {}\n", s.error);
        if (s.bad) fmt::print("           !! {} malformed or misaddressed answers\n", s.bad);
    }

    const Options& o_;
    ProxyProcess& proxy_;
    TcpEcho& echo_;
    BulkTarget& bulk_;
    UdpEcho& udp_;
    Report report_;
};

void print_summary(const Report& r, const ProxyProcess& proxy, long rss_start, long rss_end,
                   const std::string& stopped) {
    fmt::print("\n== summary: proxied / direct (throughput: higher is better) ==\n");
    for (const auto& b : r.bulk)
        fmt::print("  bulk {:<34} {:>7}   proxy CPU {}\n", b.direction, num(ratio(b.proxied.value, b.direct.value), 3),
                   pct(b.proxied.proxy_cpu));
    for (const auto& x : r.rate)
        fmt::print("  rate {:<34} {:>7}   proxy CPU {}   p99 {} us vs {} us{}\n",
                   fmt::format("{} client{}", x.clients, x.clients == 1 ? "" : "s"),
                   num(ratio(x.proxied.value, x.direct.value), 3), pct(x.proxied.proxy_cpu), num(x.proxied.p99_us, 0),
                   num(x.direct.p99_us, 0),
                   x.direct.failed + x.proxied.failed
                       ? fmt::format("   failed {}/{}", x.direct.failed, x.proxied.failed)
                       : "");
    if (r.pingpong && r.pingpong->proxied.ran)
        fmt::print("  pingpong {:<30} {:>7}   p50 {} us vs {} us direct\n", "64 B, round trips/s",
                   num(ratio(r.pingpong->proxied.value, r.pingpong->direct.value), 3),
                   num(r.pingpong->proxied.p50_us, 1), num(r.pingpong->direct.p50_us, 1));
    if (r.idle.ran)
        fmt::print("  idle {:<34} {:>7}   KiB per relay ({} relays, {} still relaying)\n", "memory",
                   num(r.idle.kib_per_relay, 2), r.idle.relays, r.idle.alive);
    for (const auto& x : r.udp)
        fmt::print("  udp  {:<34} {:>7}   proxy CPU {}   lost {}/{}\n",
                   x.assocs > 1 ? fmt::format("{} B, {} assocs x {} in flight", x.size, x.assocs, x.window)
                                : fmt::format("{} B, {} in flight", x.size, x.window),
                   num(ratio(x.proxied.value, x.direct.value), 3),
                   pct(x.proxied.proxy_cpu), x.direct.lost, x.proxied.lost);

    // CPU time per operation depends much less on what else the machine is
    // running than throughput does. The reference is what this process (the
    // client and the target together) spends on the same operation directly.
    bool any_cpu = false;
    // Compares unlike things on purpose: the proxy's CPU time per operation against what client
    // and target together spend on it directly. With 30 us and 20 us the ratio is 1.50. The
    // heading is printed with the first line that has a figure, so a direct-only run shows neither
    // heading nor table.
    auto cpu_line = [&](const std::string& what, const PathStats& d, const PathStats& p) {
        if (!std::isfinite(p.proxy_us_per_op())) return;
        if (!any_cpu)
            fmt::print("\n  CPU per operation (us): proxy, beside loadgen client+target going direct\n"
                       "  {:<40} {:>10} {:>10} {:>7}\n",
                       "", "proxy", "direct", "ratio");
        any_cpu = true;
        fmt::print("  {:<40} {:>10} {:>10} {:>7}\n", what, num(p.proxy_us_per_op(), 2), num(d.self_us_per_op(), 2),
                   num(ratio(p.proxy_us_per_op(), d.self_us_per_op()), 2));
    };
    for (const auto& b : r.bulk) cpu_line("bulk " + b.direction + ", per MiB", b.direct, b.proxied);
    for (const auto& x : r.rate)
        cpu_line(fmt::format("rate {} client{}, per session", x.clients, x.clients == 1 ? "" : "s"), x.direct,
                 x.proxied);
    for (const auto& x : r.udp)
        cpu_line(x.assocs > 1 ? fmt::format("udp {} B, {} assocs x {}, per round trip", x.size, x.assocs, x.window)
                              : fmt::format("udp {} B, {} in flight, per round trip", x.size, x.window),
                 x.direct, x.proxied);
    if (r.pingpong) cpu_line("pingpong 64 B, per round trip", r.pingpong->direct, r.pingpong->proxied);
    if (any_cpu) fmt::print("\n");
    if (proxy.pid() > 0 || rss_start >= 0)
        fmt::print("  proxy VmRSS {} KiB at start, {} KiB at the end; {}\n", rss_start, rss_end, stopped);
    fmt::print("  {}\n", r.any_error ? "SOME MEASUREMENTS HAD FAILURES (see above)" : "no failures");
}

std::string to_json(const Options& o, const Report& r, const ProxyProcess& proxy, long rss_start, long rss_end,
                    const std::string& load_start, const std::string& load_end) {
    Json j;
    j.obj();
    j.obj("machine").integer("cpus", sysconf(_SC_NPROCESSORS_ONLN)).str("loadavg_start", load_start)
        .str("loadavg_end", load_end).end();
    // Taken after the defaults were filled in, so the file records the values that applied, not
    // just those given. idle_relays is the number asked for; the open-file limit may have lowered
    // the number used.
    j.obj("settings")
        .integer("bulk_bytes", static_cast<long long>(*o.bulk_bytes))
        .integer("bulk_chunk", static_cast<long long>(*o.bulk_chunk))
        .num("rate_duration_s", *o.rate_duration)
        .integer("rate_count", static_cast<long long>(*o.rate_count))
        .integer("idle_relays", static_cast<long long>(*o.idle_relays))
        .num("idle_hold_s", *o.idle_hold)
        .num("udp_duration_s", *o.udp_duration)
        .integer("udp_loss_ms", o.udp_loss_ms)
        .boolean("quick", o.quick)
        .end();
    j.obj("proxy").str("path", o.server).integer("port", proxy.port()).integer("rss_start_kib", rss_start)
        .integer("rss_end_kib", rss_end).end();
    j.arr("bulk");
    for (const auto& b : r.bulk) {
        // Elements of an array take no key, hence obj() without an argument; the end() after the
        // ratio closes this element, and the one after the loop closes the array.
        j.obj().str("direction", b.direction);
        json_path(j, "direct", b.direct, "mib_per_s");
        json_path(j, "proxied", b.proxied, "mib_per_s");
        j.num("ratio", ratio(b.proxied.value, b.direct.value)).end();
    }
    j.end();
    j.arr("rate");
    for (const auto& x : r.rate) {
        j.obj().integer("clients", x.clients);
        json_path(j, "direct", x.direct, "sessions_per_s");
        json_path(j, "proxied", x.proxied, "sessions_per_s");
        j.num("ratio", ratio(x.proxied.value, x.direct.value)).end();
    }
    j.end();
    const auto& i = r.idle;
    // Written whether or not the section ran. Memory readings that were not taken appear as -1, as
    // they are integers, while missing floating-point figures become null.
    j.obj("idle").boolean("ran", i.ran);
    if (!i.error.empty()) j.str("error", i.error);
    j.integer("requested", static_cast<long long>(i.requested))
        .integer("relays", static_cast<long long>(i.relays))
        .integer("failed", static_cast<long long>(i.failed))
        .integer("still_relaying", static_cast<long long>(i.alive))
        .integer("rss_before_kib", i.rss_before)
        .integer("rss_idle_kib", i.rss_after)
        .integer("rss_after_close_kib", i.rss_closed)
        .num("kib_per_relay", i.kib_per_relay)
        .num("setup_s", i.setup_s)
        .num("setup_proxy_cpu_pct", i.setup_proxy_cpu)
        .num("idle_proxy_cpu_pct", i.idle_proxy_cpu)
        .end();
    j.arr("udp");
    for (const auto& x : r.udp) {
        j.obj().integer("payload", x.size).integer("window", x.window).integer("associations", x.assocs);
        json_path(j, "direct", x.direct, "round_trips_per_s");
        json_path(j, "proxied", x.proxied, "round_trips_per_s");
        j.num("ratio", ratio(x.proxied.value, x.direct.value)).end();
    }
    j.end();
    if (r.pingpong) {
        j.obj("pingpong").integer("payload", 64);
        json_path(j, "direct", r.pingpong->direct, "round_trips_per_s");
        json_path(j, "proxied", r.pingpong->proxied, "round_trips_per_s");
        j.num("ratio", ratio(r.pingpong->proxied.value, r.pingpong->direct.value)).end();
    }
    j.boolean("failures", r.any_error);
    j.end();
    return j.text() + "\n";
}

// Ends the whole run if it overruns, whatever it is waiting on.
class Watchdog {
public:
    Watchdog(double seconds, const ProxyProcess& proxy) : proxy_(proxy) {
        thread_ = std::thread([this, seconds] {
            std::unique_lock lk(mu_);
            // True means the destructor set done_ and the run ended in time; false means the time
            // is up. Waiting with a predicate also copes with spurious wake-ups and with done_
            // being set before the wait begins.
            if (cv_.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return done_; })) return;
            std::fprintf(stderr, "socks5-loadgen: run exceeded --max-seconds %.0f; aborting\n", seconds);
            // The child has to be killed first: _exit() runs no destructors, and the proxy would
            // live on. _exit() is used because the main thread may be stuck in a call and cannot
            // be asked to unwind.
            if (proxy_.pid() > 0) kill(proxy_.pid(), SIGKILL);
            _exit(3);
        });
    }
    ~Watchdog() {
        {
            // done_ changes under the mutex, so the thread cannot check it, miss the change and
            // then sleep. Without the notify, join() would wait for the rest of --max-seconds.
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    const ProxyProcess& proxy_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    Options o = parse_options(argc, argv);
    // Writing to a connection the peer has closed then fails with an error the engines can count,
    // where the signal would end the process.
    signal(SIGPIPE, SIG_IGN);

    // Idle relays need many descriptors; the proxy inherits this limit.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Raising the soft limit up to the hard one needs no privileges. It has to happen before
    // proxy.start(), and it is read back so that the figure printed below is the one in force.
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);

    std::string err;
    TcpEcho echo;
    BulkTarget bulk;
    UdpEcho udp;
    // The targets start in turn and the first failure stops the chain, so err holds the message of
    // the one that failed.
    if (!echo.start(err) || !bulk.start(o.verify, err) || !udp.start(err)) {
        std::fprintf(stderr, "socks5-loadgen: cannot start the targets: %s\n", err.c_str());
        return 1;
    }

    const std::string load_start = read_loadavg();
    fmt::print("socks5-loadgen: {} CPUs, load average {}, open-file limit {}\n", sysconf(_SC_NPROCESSORS_ONLN),
               load_start, static_cast<unsigned long long>(rl.rlim_cur));
    fmt::print("targets on 127.0.0.1: tcp echo :{}, bulk sink/source :{}, udp echo :{}\n", echo.port(), bulk.port(),
               udp.port());

    ProxyProcess proxy;
    // Declared after the proxy so that it is destroyed first: its thread reads the proxy's process
    // id and must be joined while that object exists. Creating it before proxy.start() makes the
    // start-up count towards --max-seconds too.
    Watchdog watchdog(o.max_seconds, proxy);
    long rss_start = -1;
    if (!o.server.empty()) {
        if (!proxy.start(o.server, o.server_args, o.server_log, 10000, err)) {
            std::fprintf(stderr, "socks5-loadgen: cannot start the proxy: %s\n", err.c_str());
            return 1;
        }
        rss_start = proxy.rss_kib();
        fmt::print("proxy: {} {} (pid {}), log {}, VmRSS {} KiB at start\n", o.server, proxy.port(), proxy.pid(),
                   proxy.log_path(), rss_start);
    } else {
        fmt::print("no --server: direct figures only\n");
    }
    std::fflush(stdout);

    Bench bench(o, proxy, echo, bulk, udp);
    Report report = bench.run();

    // Must come before proxy.stop(), as the memory figure can be read only while the process
    // exists.
    long rss_end = proxy.running() && proxy.alive() ? proxy.rss_kib() : -1;
    std::string stopped = proxy.running() ? "proxy " + proxy.stop() : "";
    // A proxy that was gone before it was asked to stop counts as a failure even if each
    // measurement passed. The test relies on the wording that stop() returns, so the two must
    // change together.
    if (stopped.find("already exited") != std::string::npos) report.any_error = true;
    const std::string load_end = read_loadavg();
    print_summary(report, proxy, rss_start, rss_end, stopped);
    fmt::print("  load average at the end {}\n", load_end);
    if (!o.server.empty()) fmt::print("  proxy log: {}\n", o.server_log);
    if (!o.json.empty()) {
        std::ofstream f(o.json);
        f << to_json(o, report, proxy, rss_start, rss_end, load_start, load_end);
        if (!f) {
            std::fprintf(stderr, "socks5-loadgen: cannot write %s\n", o.json.c_str());
            return 1;
        }
        fmt::print("  JSON written to {}\n", o.json);
    }
    echo.stop();
    bulk.stop();
    udp.stop();
    // 0 means all measurements passed and 1 that something failed, so a script can use a --quick
    // run as a check.
    return report.any_error ? 1 : 0;
}
