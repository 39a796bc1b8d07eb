// Summing the per-thread shards, and the two ways of showing the sums.
#include "socks5/metrics.hpp"

#include <span>
#include <string_view>

#include <fmt/format.h>

#include "socks5/hooks.hpp"
#include "socks5/log.hpp"

namespace socks5 {

namespace {

// Label values, in the order of their enumerations.
constexpr std::string_view kOutcomeNames[kSessionOutcomes] = {
    "ok",     "drain_cut",     "idle_timeout",   "handshake_timeout", "auth_failed", "no_method", "denied",
    "dial_refused", "lookup_failed", "dial_failed", "protocol_error", "failed", "over_limit",
    "over_user_limit", "blocked", "busy",
};
// Indexed by the enumeration's value in MetricsSummary and by slot offset in RenderPrometheus, so
// a new reason needs its name at the same position. Too many names fail to compile, but too few
// leave empty ones at the end.
constexpr std::string_view kDialFailureNames[kDialFailures] = {"refused", "unreachable", "timed_out", "lookup_failed"};
// RenderUsers relies on this order too: index 0 labels bytes from the client, index 1 bytes to it.
constexpr std::string_view kDirectionNames[kDirections] = {"client_to_target", "target_to_client"};
constexpr std::string_view kDropNames[kDatagramDrops] = {
    "malformed", "fragmented", "too_large", "not_associated", "denied", "queue_full", "send_failed", "udp_sockets",
    "over_rate", "filtered",  "no_port",   "loop",
};
// Used for the Prometheus labels only; MetricsSummary spells these two names in its own format
// string, so a change has to be made in both places.
constexpr std::string_view kLoginRefusalNames[kLoginRefusals] = {"blocked", "busy"};

// One metric family: a single value, or one value per label value in
// consecutive slots from `first`.
struct Family {
  std::string_view name;
  std::string_view help;
  // Chooses the TYPE line and whether Shown clamps negative sums.
  bool gauge;
  // The value for values[i] is read from slot first + i, so the slots must follow the order of the
  // names.
  std::size_t first;
  std::string_view label;                    // empty for a single value
  std::span<const std::string_view> values;  // the label's values
};

// A row here is all RenderPrometheus needs to show another slot; MetricsSummary does not read this
// table and has to be extended by hand. The draining and lookup-queue gauges are absent because
// they are separate snapshot fields, not slots.
constexpr Family kFamilies[] = {
    {"socks5_connections_accepted_total", "Control connections accepted.", false,
     metric_slot::kConnectionsAccepted, {}, {}},
    {"socks5_connections_active", "Control connections open now.", true, metric_slot::kConnectionsActive, {}, {}},
    {"socks5_connections_closed_total", "Control connections ended, by how they ended.", false,
     metric_slot::kConnectionsClosed, "outcome", kOutcomeNames},
    {"socks5_dial_failures_total", "CONNECT targets that could not be reached, by reason.", false,
     metric_slot::kDialFailures, "reason", kDialFailureNames},
    {"socks5_relay_bytes_total", "Bytes relayed by CONNECT sessions, by direction.", false,
     metric_slot::kRelayBytes, "direction", kDirectionNames},
    {"socks5_udp_associations_active", "UDP associations live now.", true, metric_slot::kUDPAssociationsActive,
     {}, {}},
    {"socks5_udp_exchanges_active", "UDP exchanges (outbound sockets) open now.", true,
     metric_slot::kUDPExchangesActive, {}, {}},
    {"socks5_udp_mappings_active", "UDP mappings (one outbound socket per client address, cone modes) open now.",
     true, metric_slot::kUDPMappingsActive, {}, {}},
    {"socks5_udp_senders_remembered", "Senders the cone modes' mappings let through, remembered now.", true,
     metric_slot::kUDPSendersRemembered, {}, {}},
    {"socks5_udp_datagrams_total", "UDP datagrams relayed, by direction.", false, metric_slot::kUDPDatagrams,
     "direction", kDirectionNames},
    {"socks5_udp_bytes_total", "UDP payload bytes relayed, by direction.", false, metric_slot::kUDPBytes,
     "direction", kDirectionNames},
    {"socks5_udp_datagrams_dropped_total", "UDP datagrams dropped, by reason.", false, metric_slot::kUDPDropped,
     "reason", kDropNames},
    {"socks5_lookups_total", "Name lookups made.", false, metric_slot::kLookups, {}, {}},
    {"socks5_lookup_failures_total", "Name lookups that gave no address.", false, metric_slot::kLookupFailures,
     {}, {}},
    {"socks5_logins_refused_total",
     "Logins refused without a password check: the address failed too often, or too many checks waited.", false,
     metric_slot::kLoginsRefused, "reason", kLoginRefusalNames},
};

// A gauge is a sum of shards read one after another while they may be changing, so it can briefly
// come out below zero; -1 is shown as 0. Counters pass unchanged.
std::int64_t Shown(const Family& f, std::int64_t v) { return f.gauge && v < 0 ? 0 : v; }

}  // namespace

// `how` must be a real outcome: the index is not checked.
std::string_view SessionOutcomeName(SessionOutcome how) { return kOutcomeNames[static_cast<std::size_t>(how)]; }

// At least one shard is allocated, even for a thread count of 0.
Metrics::Metrics(std::size_t threads) : threads_(threads), shards_(new MetricsShard[threads ? threads : 1]) {}

// Adds up each slot over the shards without stopping their writers, so the figures are close in
// time but not from one instant. It fills in the slot values and the draining flag only; the user
// figures and the lookup queue's numbers stay at their defaults until the caller sets them.
MetricsSnapshot Metrics::Snapshot() const {
  MetricsSnapshot out;
  for (std::size_t t = 0; t < threads_; ++t) {
    for (std::size_t i = 0; i < metric_slot::kCount; ++i) out.values[i] += shards_[t].Value(i);
  }
  out.draining = draining_.load(std::memory_order_relaxed);
  return out;
}

namespace {

// A label value as the text format wants it: UTF-8, with backslash, quote
// and line feed escaped. The format has no escape for other bytes, so a
// control character or a byte that is not UTF-8 (a name from a library
// caller's table, say) is written as the text of its escape, as log lines
// show it (\r, \xff, with the backslash escaped): the value stays valid and
// the line one line.
std::string LabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  std::size_t run = 0;  // the start of the text not written yet
  // Writes v from `run` up to `end`. Backslash, quote and line feed are kept out of these runs
  // because the format has its own escapes for them; through EscapeLogText a line feed would end
  // up as an escaped backslash and an n. Cutting at these ASCII bytes cannot split a valid UTF-8
  // character.
  auto flush = [&](std::size_t end) {
    // The run holds no backslash: any in its escaped form is an escape's.
    for (char c : EscapeLogText(v.substr(run, end - run))) {
      // Doubles the backslash of a log escape: a carriage return becomes \r and is written as \\r,
      // which a scraper reads back as the two characters \r.
      if (c == '\\') out += '\\';
      out += c;
    }
  };
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c != '\\' && c != '"' && c != '\n') continue;
    flush(i);
    out += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
    // The special character has been written, so the next run starts after it. For a"b, the runs
    // are a and b, with \" between them.
    run = i + 1;
  }
  // Writes what follows the last special character, or the whole value when there was none.
  flush(v.size());
  return out;
}

// `it` is a copy, but each copy appends to the same string, so the iterators returned by format_to
// can be ignored. Without users the three families are left out whole, HELP and TYPE lines
// included.
void RenderUsers(const std::vector<UserFigures>& users, std::back_insert_iterator<std::string> it) {
  if (users.empty()) return;
  fmt::format_to(it, "# HELP socks5_user_sessions_active CONNECTs and UDP associations open now, by user.\n"
                     "# TYPE socks5_user_sessions_active gauge\n");
  // The text format wants the samples of one family together, hence a separate pass over the users
  // for each family. Doubled braces print as single ones: socks5_user_sessions_active{user="u1"}
  // 2.
  for (const auto& u : users) fmt::format_to(it, "socks5_user_sessions_active{{user=\"{}\"}} {}\n", LabelValue(u.name), u.sessionsOpen);
  fmt::format_to(it, "# HELP socks5_user_sessions_total Sessions ended after logging in, by user.\n"
                     "# TYPE socks5_user_sessions_total counter\n");
  for (const auto& u : users) fmt::format_to(it, "socks5_user_sessions_total{{user=\"{}\"}} {}\n", LabelValue(u.name), u.sessions);
  fmt::format_to(it, "# HELP socks5_user_bytes_total Payload bytes relayed by a user's ended sessions, by user and "
                     "direction.\n# TYPE socks5_user_bytes_total counter\n");
  for (const auto& u : users) {
    // Escaped once for the two direction lines.
    const std::string name = LabelValue(u.name);
    fmt::format_to(it, "socks5_user_bytes_total{{user=\"{}\",direction=\"{}\"}} {}\n", name, kDirectionNames[0],
                   u.bytesFromClient);
    fmt::format_to(it, "socks5_user_bytes_total{{user=\"{}\",direction=\"{}\"}} {}\n", name, kDirectionNames[1],
                   u.bytesToClient);
  }
}

}  // namespace

// Writes the slot families from the table first, then the gauges held in separate snapshot fields,
// then the per-user families. Each part appends to the same string.
std::string RenderPrometheus(const MetricsSnapshot& m) {
  // The names, help texts and label values are ours and need no escaping.
  std::string out;
  // A starting size to save early regrowth, not a limit.
  out.reserve(4096);
  auto it = std::back_inserter(out);
  for (const Family& f : kFamilies) {
    fmt::format_to(it, "# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name, f.gauge ? "gauge" : "counter");
    // A family without a label has one slot and no value list, so the loop below would print
    // nothing for it.
    if (f.label.empty()) {
      fmt::format_to(it, "{} {}\n", f.name, Shown(f, m.values[f.first]));
      continue;
    }
    // Zero values are printed as well, so each series exists before its first event. For the dial
    // failures, i = 2 reads slot kDialFailures + 2 and prints
    // socks5_dial_failures_total{reason="timed_out"}.
    for (std::size_t i = 0; i < f.values.size(); ++i) {
      fmt::format_to(it, "{}{{{}=\"{}\"}} {}\n", f.name, f.label, f.values[i], Shown(f, m.values[f.first + i]));
    }
  }
  fmt::format_to(it, "# HELP socks5_draining 1 while the server drains before it stops, else 0.\n"
                     "# TYPE socks5_draining gauge\nsocks5_draining {}\n",
                 m.draining ? 1 : 0);
  fmt::format_to(it, "# HELP socks5_lookups_in_flight Name lookups under way now.\n"
                     "# TYPE socks5_lookups_in_flight gauge\nsocks5_lookups_in_flight {}\n"
                     "# HELP socks5_lookups_waiting Name lookups waiting for a lookup thread.\n"
                     "# TYPE socks5_lookups_waiting gauge\nsocks5_lookups_waiting {}\n",
                 m.lookupsInFlight, m.lookupsWaiting);
  RenderUsers(m.users, it);
  return out;
}

// Puts the figures on one line without a trailing newline, in groups parted by semicolons.
// Per-user figures are not included, so its length does not grow with the number of users.
std::string MetricsSummary(const MetricsSnapshot& m) {
  std::string out;
  auto it = std::back_inserter(out);
  // The same clamp as Shown, for values that come from accessors rather than from a table row.
  auto gauge = [](std::int64_t v) { return v < 0 ? 0 : v; };
  fmt::format_to(it, "connections accepted={} active={}", m.ConnectionsAccepted(), gauge(m.ConnectionsActive()));
  // Goes through the outcomes by number, so each name in kOutcomeNames must stand at its
  // enumerator's value or the counts appear under the wrong names.
  for (std::size_t i = 0; i < kSessionOutcomes; ++i) {
    fmt::format_to(it, " {}={}", kOutcomeNames[i], m.ConnectionsClosed(static_cast<SessionOutcome>(i)));
  }
  out += "; dial failures";
  for (std::size_t i = 0; i < kDialFailures; ++i) {
    fmt::format_to(it, " {}={}", kDialFailureNames[i], m.DialFailures(static_cast<DialFailure>(i)));
  }
  fmt::format_to(it, "; relay bytes client_to_target={} target_to_client={}",
                 m.RelayBytes(Direction::ClientToTarget), m.RelayBytes(Direction::TargetToClient));
  fmt::format_to(it,
                 "; udp associations={} exchanges={} mappings={} senders_remembered={} datagrams "
                 "client_to_target={} target_to_client={}",
                 gauge(m.UDPAssociationsActive()), gauge(m.UDPExchangesActive()), gauge(m.UDPMappingsActive()),
                 gauge(m.UDPSendersRemembered()), m.UDPDatagrams(Direction::ClientToTarget),
                 m.UDPDatagrams(Direction::TargetToClient));
  fmt::format_to(it, " bytes client_to_target={} target_to_client={} dropped", m.UDPBytes(Direction::ClientToTarget),
                 m.UDPBytes(Direction::TargetToClient));
  for (std::size_t i = 0; i < kDatagramDrops; ++i) {
    fmt::format_to(it, " {}={}", kDropNames[i], m.UDPDropped(static_cast<DatagramDrop>(i)));
  }
  // The in-flight and waiting figures are taken from the snapshot as they stand, with no clamp, as
  // in RenderPrometheus.
  fmt::format_to(it, "; lookups={} failed={} in_flight={} waiting={}; logins refused blocked={} busy={}; draining={}",
                 m.Lookups(), m.LookupFailures(), m.lookupsInFlight, m.lookupsWaiting,
                 m.LoginsRefused(LoginRefusal::Blocked), m.LoginsRefused(LoginRefusal::Busy),
                 m.draining ? "yes" : "no");
  return out;
}

}  // namespace socks5
