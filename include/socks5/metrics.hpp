// What the server counts, kept cheap enough for the relay's inner loop, and
// the Prometheus text page made from it.
//
// Every I/O thread writes a shard of its own: a cache-line-aligned block of
// counters that only that thread changes, with a plain load and store (no
// locked instruction, no line shared with another writer). A scrape reads
// every shard and sums them. A gauge (connections open, associations live)
// is a counter that goes down as well as up; a connection that opens on one
// thread and ends on another leaves +1 in one shard and -1 in the other,
// and the sum is right.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace socks5 {

// How a control connection ended. The access log's result and the metrics'
// outcome label are both SessionOutcomeName of it.
enum class SessionOutcome : std::uint8_t {
  Ok,                // both sides ended on their own (a CONNECT relayed, an association held)
  DrainCut,          // closed by a drain that ran out of time or was cut short
  IdleTimeout,       // a CONNECT relay waited longer than the idle timeout for data
  HandshakeTimeout,  // negotiation and request not complete in time
  AuthFailed,        // wrong user name or password
  NoMethod,          // the client offered no authentication method the server takes
  Denied,            // refused by the access policy: the client, or the target it asked for
  DialRefused,       // its CONNECT's target refused the connection
  LookupFailed,      // its CONNECT's target name did not resolve (or was not a name)
  DialFailed,        // its CONNECT's target could not be reached otherwise (unreachable, timed out)
  ProtocolError,     // a malformed or unsupported greeting or request, or none at all
  Failed,            // any other failure after the request
  OverLimit,         // closed at once: the connection cap was reached
  OverUserLimit,     // refused: its user had as many sessions open as the user may
  Blocked,           // a login refused unchecked: its address is blocked for failed logins
  Busy,              // a login refused unchecked: too many password checks were waiting
};
inline constexpr std::size_t kSessionOutcomes = 16;

// The outcome's name: "ok", "drain_cut", "idle_timeout", ...
std::string_view SessionOutcomeName(SessionOutcome how);

// Why a CONNECT's target could not be reached. NotAllowed is the target
// policy's refusal: the session's outcome is Denied, and it is not counted
// among the dial failures.
enum class DialFailure : std::uint8_t {
  Refused,       // the target refused the connection
  Unreachable,   // no route to the host or network
  TimedOut,      // no connection within the connect deadline
  LookupFailed,  // the name did not resolve, or is no name
  NotAllowed,    // the target policy forbids it
};
// The reasons counted (all but NotAllowed).
inline constexpr std::size_t kDialFailures = 4;

// Why a login was refused without its password being checked.
enum class LoginRefusal : std::uint8_t {
  Blocked,  // its client address failed too often (the guessing brake)
  Busy,     // too many hashed passwords were waiting for a check
};
inline constexpr std::size_t kLoginRefusals = 2;

// Which way bytes or datagrams went.
enum class Direction : std::uint8_t { ClientToTarget, TargetToClient };
inline constexpr std::size_t kDirections = 2;

// Why the UDP relay dropped a datagram.
enum class DatagramDrop : std::uint8_t {
  Malformed,      // no valid SOCKS UDP header
  Fragmented,     // a fragment (fragment number not 0)
  TooLarge,       // larger than the relay or the client's datagram can carry
  NotAssociated,  // the sender has no live association
  Denied,         // the target policy forbids the destination
  QueueFull,      // too many waiting while the exchange's socket was dialled
  SendFailed,     // the socket refused it
  NoSocket,       // the UDP socket budget is spent and the sender holds its share
  OverRate,       // over its user's rate
  Filtered,       // from a sender the client's mapping does not let through (cone modes)
  NoPort,         // no free port left in the outbound UDP port range
  Loop,           // aimed at the relay's own UDP address
};
inline constexpr std::size_t kDatagramDrops = 12;

// A count that one thread writes and any thread reads.
class ThreadCounter {
 public:
  // Only the owning thread calls this; a second writer would lose counts.
  void Add(std::int64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// The position of each counted quantity in a shard. A family of labelled
// values (outcome, reason, direction) takes consecutive slots in the order
// of its enumeration.
namespace metric_slot {
inline constexpr std::size_t kConnectionsAccepted = 0;
inline constexpr std::size_t kConnectionsActive = 1;
inline constexpr std::size_t kConnectionsClosed = 2;
inline constexpr std::size_t kDialFailures = kConnectionsClosed + kSessionOutcomes;
inline constexpr std::size_t kRelayBytes = kDialFailures + socks5::kDialFailures;
inline constexpr std::size_t kUDPAssociationsActive = kRelayBytes + kDirections;
inline constexpr std::size_t kUDPExchangesActive = kUDPAssociationsActive + 1;
inline constexpr std::size_t kUDPMappingsActive = kUDPExchangesActive + 1;
inline constexpr std::size_t kUDPSendersRemembered = kUDPMappingsActive + 1;
inline constexpr std::size_t kUDPDatagrams = kUDPSendersRemembered + 1;
inline constexpr std::size_t kUDPBytes = kUDPDatagrams + kDirections;
inline constexpr std::size_t kUDPDropped = kUDPBytes + kDirections;
inline constexpr std::size_t kLookups = kUDPDropped + kDatagramDrops;
inline constexpr std::size_t kLookupFailures = kLookups + 1;
inline constexpr std::size_t kLoginsRefused = kLookupFailures + 1;
inline constexpr std::size_t kCount = kLoginsRefused + kLoginRefusals;
}  // namespace metric_slot

// One I/O thread's counters. Written by that thread only; read by scrapes.
class alignas(64) MetricsShard {
 public:
  // A control connection was accepted and is now open.
  void ConnectionAccepted() noexcept {
    Add(metric_slot::kConnectionsAccepted);
    Add(metric_slot::kConnectionsActive);
  }
  // An open control connection ended.
  void ConnectionClosed(SessionOutcome how) noexcept {
    Add(metric_slot::kConnectionsActive, -1);
    Add(metric_slot::kConnectionsClosed + static_cast<std::size_t>(how));
  }
  // A connection accepted and closed at once, never open: over the cap.
  void ConnectionRefusedOverLimit() noexcept {
    Add(metric_slot::kConnectionsAccepted);
    Add(metric_slot::kConnectionsClosed + static_cast<std::size_t>(SessionOutcome::OverLimit));
  }
  void DialFailed(DialFailure why) noexcept {
    if (static_cast<std::size_t>(why) < kDialFailures) Add(metric_slot::kDialFailures + static_cast<std::size_t>(why));
  }
  // Bytes a CONNECT relay passed on.
  void RelayBytes(Direction d, std::uint64_t n) noexcept {
    Add(metric_slot::kRelayBytes + static_cast<std::size_t>(d), static_cast<std::int64_t>(n));
  }
  void AssociationOpened() noexcept { Add(metric_slot::kUDPAssociationsActive); }
  void AssociationClosed() noexcept { Add(metric_slot::kUDPAssociationsActive, -1); }
  void ExchangeOpened() noexcept { Add(metric_slot::kUDPExchangesActive); }
  void ExchangeClosed() noexcept { Add(metric_slot::kUDPExchangesActive, -1); }
  // A cone mode's mapping (one outbound socket for every destination of a
  // client address) opened or closed, and the senders its filter remembers.
  void MappingOpened() noexcept { Add(metric_slot::kUDPMappingsActive); }
  void MappingClosed() noexcept { Add(metric_slot::kUDPMappingsActive, -1); }
  void SendersRemembered(std::int64_t n) noexcept { Add(metric_slot::kUDPSendersRemembered, n); }
  // A datagram the UDP relay passed on, and its payload's size.
  void Datagram(Direction d, std::uint64_t payloadBytes) noexcept {
    Datagrams(d, 1, static_cast<std::int64_t>(payloadBytes));
  }
  // A batch of them (negative to take back a batch counted before its send
  // failed).
  void Datagrams(Direction d, std::int64_t count, std::int64_t payloadBytes) noexcept {
    Add(metric_slot::kUDPDatagrams + static_cast<std::size_t>(d), count);
    Add(metric_slot::kUDPBytes + static_cast<std::size_t>(d), payloadBytes);
  }
  void DatagramDropped(DatagramDrop why) noexcept { Add(metric_slot::kUDPDropped + static_cast<std::size_t>(why)); }
  // A name lookup finished; `failed` when it gave no address.
  void Lookup(bool failed) noexcept {
    Add(metric_slot::kLookups);
    if (failed) Add(metric_slot::kLookupFailures);
  }

  void LoginRefused(LoginRefusal why) noexcept { Add(metric_slot::kLoginsRefused + static_cast<std::size_t>(why)); }

  std::int64_t Value(std::size_t slot) const noexcept { return slots_[slot].Value(); }

 private:
  void Add(std::size_t slot, std::int64_t n = 1) noexcept { slots_[slot].Add(n); }

  std::array<ThreadCounter, metric_slot::kCount> slots_;
};

// One user's figures: sessions open now, and the sessions that ended with
// the payload bytes they relayed (added as each ends).
struct UserFigures {
  std::string name;
  std::uint64_t sessionsOpen = 0;
  std::uint64_t sessions = 0;
  std::uint64_t bytesFromClient = 0;
  std::uint64_t bytesToClient = 0;
};

// The sums of every shard at one moment (each shard read once; counts that
// change meanwhile may be seen in one shard and not yet in another).
struct MetricsSnapshot {
  std::array<std::int64_t, metric_slot::kCount> values{};
  bool draining = false;
  // The server's name lookups under way now, and of those the ones waiting
  // for a lookup thread (Server::Counters fills them in).
  std::size_t lookupsInFlight = 0;
  std::size_t lookupsWaiting = 0;
  // The users of the users file, by name; empty without one.
  std::vector<UserFigures> users;

  std::int64_t ConnectionsAccepted() const { return values[metric_slot::kConnectionsAccepted]; }
  std::int64_t ConnectionsActive() const { return values[metric_slot::kConnectionsActive]; }
  std::int64_t ConnectionsClosed(SessionOutcome how) const {
    return values[metric_slot::kConnectionsClosed + static_cast<std::size_t>(how)];
  }
  std::int64_t DialFailures(DialFailure why) const {
    return values[metric_slot::kDialFailures + static_cast<std::size_t>(why)];
  }
  std::int64_t RelayBytes(Direction d) const { return values[metric_slot::kRelayBytes + static_cast<std::size_t>(d)]; }
  std::int64_t UDPAssociationsActive() const { return values[metric_slot::kUDPAssociationsActive]; }
  std::int64_t UDPExchangesActive() const { return values[metric_slot::kUDPExchangesActive]; }
  std::int64_t UDPMappingsActive() const { return values[metric_slot::kUDPMappingsActive]; }
  std::int64_t UDPSendersRemembered() const { return values[metric_slot::kUDPSendersRemembered]; }
  std::int64_t UDPDatagrams(Direction d) const {
    return values[metric_slot::kUDPDatagrams + static_cast<std::size_t>(d)];
  }
  std::int64_t UDPBytes(Direction d) const { return values[metric_slot::kUDPBytes + static_cast<std::size_t>(d)]; }
  std::int64_t UDPDropped(DatagramDrop why) const {
    return values[metric_slot::kUDPDropped + static_cast<std::size_t>(why)];
  }
  std::int64_t Lookups() const { return values[metric_slot::kLookups]; }
  std::int64_t LookupFailures() const { return values[metric_slot::kLookupFailures]; }
  std::int64_t LoginsRefused(LoginRefusal why) const {
    return values[metric_slot::kLoginsRefused + static_cast<std::size_t>(why)];
  }
};

// The server's counters: one shard per I/O thread, and the draining state.
class Metrics {
 public:
  explicit Metrics(std::size_t threads);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  std::size_t Threads() const { return threads_; }
  // The shard of I/O thread `thread`; only that thread may write to it.
  MetricsShard& Shard(std::size_t thread) { return shards_[thread]; }

  void SetDraining(bool on) { draining_.store(on, std::memory_order_relaxed); }

  // Safe from any thread, at any time.
  MetricsSnapshot Snapshot() const;

 private:
  std::size_t threads_;
  std::unique_ptr<MetricsShard[]> shards_;
  std::atomic<bool> draining_{false};
};

// The Prometheus text exposition (version 0.0.4) of a snapshot: every
// family with its # HELP and # TYPE lines, names starting with socks5_,
// labelled values for outcomes, reasons and directions. A gauge read below
// zero (its decrease seen before its increase) is shown as 0.
std::string RenderPrometheus(const MetricsSnapshot& m);

// The same counters on one line, for a log line on request:
// "connections accepted=12 active=2 served=9 ... draining=no".
std::string MetricsSummary(const MetricsSnapshot& m);

// The content type that goes with RenderPrometheus.
inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace socks5
