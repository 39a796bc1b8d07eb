// The counters: shards written by their own threads and summed when read,
// and the Prometheus text made from the sums.
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "socks5/log.hpp"
#include "socks5/metrics.hpp"

namespace socks5 {
namespace {

// The sample lines of an exposition, "name{labels}" -> value; the # HELP
// and # TYPE lines by family name.
struct Exposition {
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> help, type;
  std::vector<std::string> bad;  // lines of no known shape
};

Exposition Parse(const std::string& text) {
  Exposition out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      const auto rest = line.substr(7);
      const auto sp = rest.find(' ');
      auto& table = line[2] == 'H' ? out.help : out.type;
      table[rest.substr(0, sp)] = sp == std::string::npos ? "" : rest.substr(sp + 1);
      continue;
    }
    const auto sp = line.rfind(' ');
    if (sp == std::string::npos || line.empty() || line[0] == '#') {
      out.bad.push_back(line);
      continue;
    }
    out.samples[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

TEST(Metrics, ShardsWrittenByTheirThreadsAddUp) {
  Metrics m(3);
  // Each thread writes its own shard; a connection may end on another
  // thread than the one that accepted it.
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 3; ++t) {
    threads.emplace_back([&m, t] {
      MetricsShard& s = m.Shard(t);
      for (int i = 0; i < 1000; ++i) {
        s.ConnectionAccepted();
        s.RelayBytes(Direction::ClientToTarget, 10);
        s.RelayBytes(Direction::TargetToClient, 1);
      }
      // Thread t ends 100 connections that thread (t + 1) % 3 accepted.
      for (int i = 0; i < 100; ++i) m.Shard(t).ConnectionClosed(SessionOutcome::Ok);
    });
  }
  for (auto& th : threads) th.join();
  const MetricsSnapshot snap = m.Snapshot();
  EXPECT_EQ(snap.ConnectionsAccepted(), 3000);
  EXPECT_EQ(snap.ConnectionsActive(), 2700);
  EXPECT_EQ(snap.ConnectionsClosed(SessionOutcome::Ok), 300);
  EXPECT_EQ(snap.RelayBytes(Direction::ClientToTarget), 30000);
  EXPECT_EQ(snap.RelayBytes(Direction::TargetToClient), 3000);
}

TEST(Metrics, EachEventMovesItsOwnValues) {
  Metrics m(2);
  MetricsShard& a = m.Shard(0);
  MetricsShard& b = m.Shard(1);
  a.ConnectionAccepted();
  a.ConnectionAccepted();
  b.ConnectionClosed(SessionOutcome::DialFailed);
  b.DialFailed(DialFailure::TimedOut);
  // A target policy's refusal is a denial, not a dial failure: it moves no
  // value (the slot after the reasons is the next family's).
  b.DialFailed(DialFailure::NotAllowed);
  a.ConnectionRefusedOverLimit();
  a.AssociationOpened();
  b.AssociationOpened();
  a.AssociationClosed();
  b.ExchangeOpened();
  b.Datagram(Direction::ClientToTarget, 100);
  a.Datagram(Direction::TargetToClient, 7);
  a.Datagram(Direction::TargetToClient, 8);
  b.DatagramDropped(DatagramDrop::NotAssociated);
  a.Lookup(false);
  a.Lookup(true);
  m.SetDraining(true);

  const MetricsSnapshot s = m.Snapshot();
  EXPECT_EQ(s.ConnectionsAccepted(), 3);
  EXPECT_EQ(s.ConnectionsActive(), 1);
  EXPECT_EQ(s.ConnectionsClosed(SessionOutcome::DialFailed), 1);
  EXPECT_EQ(s.ConnectionsClosed(SessionOutcome::OverLimit), 1);
  EXPECT_EQ(s.ConnectionsClosed(SessionOutcome::Ok), 0);
  EXPECT_EQ(s.DialFailures(DialFailure::TimedOut), 1);
  EXPECT_EQ(s.DialFailures(DialFailure::Refused), 0);
  EXPECT_EQ(s.RelayBytes(Direction::ClientToTarget), 0);
  EXPECT_EQ(s.UDPAssociationsActive(), 1);
  EXPECT_EQ(s.UDPExchangesActive(), 1);
  EXPECT_EQ(s.UDPDatagrams(Direction::ClientToTarget), 1);
  EXPECT_EQ(s.UDPBytes(Direction::ClientToTarget), 100);
  EXPECT_EQ(s.UDPDatagrams(Direction::TargetToClient), 2);
  EXPECT_EQ(s.UDPBytes(Direction::TargetToClient), 15);
  EXPECT_EQ(s.UDPDropped(DatagramDrop::NotAssociated), 1);
  EXPECT_EQ(s.UDPDropped(DatagramDrop::QueueFull), 0);
  EXPECT_EQ(s.Lookups(), 2);
  EXPECT_EQ(s.LookupFailures(), 1);
  EXPECT_TRUE(s.draining);
}

TEST(Metrics, ShardsDoNotShareACacheLine) {
  Metrics m(2);
  const auto first = reinterpret_cast<std::uintptr_t>(&m.Shard(0));
  const auto second = reinterpret_cast<std::uintptr_t>(&m.Shard(1));
  EXPECT_EQ(first % 64, 0u);
  EXPECT_GE(second - first, sizeof(MetricsShard));
  EXPECT_EQ(sizeof(MetricsShard) % 64, 0u);
}

TEST(RenderPrometheus, EveryFamilyHasHelpAndTypeAndItsValues) {
  Metrics m(2);
  m.Shard(0).ConnectionAccepted();
  m.Shard(0).ConnectionAccepted();
  m.Shard(1).ConnectionClosed(SessionOutcome::AuthFailed);
  m.Shard(1).DialFailed(DialFailure::LookupFailed);
  m.Shard(0).RelayBytes(Direction::TargetToClient, 123456789012);
  m.Shard(1).DatagramDropped(DatagramDrop::Fragmented);
  m.Shard(1).Lookup(true);
  // A decrease seen before its increase: a gauge never shows below 0.
  m.Shard(1).ExchangeClosed();
  const std::string text = RenderPrometheus(m.Snapshot());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const Exposition e = Parse(text);
  EXPECT_TRUE(e.bad.empty()) << e.bad.front();

  struct Want {
    const char* sample;
    const char* value;
  };
  const std::vector<Want> wants = {
      {"socks5_connections_accepted_total", "2"},
      {"socks5_connections_active", "1"},
      {R"(socks5_connections_closed_total{outcome="auth_failed"})", "1"},
      {R"(socks5_connections_closed_total{outcome="ok"})", "0"},
      {R"(socks5_connections_closed_total{outcome="handshake_timeout"})", "0"},
      {R"(socks5_connections_closed_total{outcome="denied"})", "0"},
      {R"(socks5_dial_failures_total{reason="lookup_failed"})", "1"},
      {R"(socks5_dial_failures_total{reason="refused"})", "0"},
      {R"(socks5_dial_failures_total{reason="unreachable"})", "0"},
      {R"(socks5_dial_failures_total{reason="timed_out"})", "0"},
      {R"(socks5_relay_bytes_total{direction="target_to_client"})", "123456789012"},
      {R"(socks5_relay_bytes_total{direction="client_to_target"})", "0"},
      {"socks5_udp_associations_active", "0"},
      {"socks5_udp_exchanges_active", "0"},
      {R"(socks5_udp_datagrams_total{direction="client_to_target"})", "0"},
      {R"(socks5_udp_bytes_total{direction="target_to_client"})", "0"},
      {R"(socks5_udp_datagrams_dropped_total{reason="fragmented"})", "1"},
      {R"(socks5_udp_datagrams_dropped_total{reason="not_associated"})", "0"},
      {"socks5_lookups_total", "1"},
      {"socks5_lookup_failures_total", "1"},
      {"socks5_draining", "0"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.sample);
    auto it = e.samples.find(w.sample);
    ASSERT_NE(it, e.samples.end()) << text;
    EXPECT_EQ(it->second, w.value);
  }
  // Every sample belongs to a family with both comment lines; counters end
  // in _total and gauges do not.
  for (const auto& [sample, value] : e.samples) {
    const std::string family = sample.substr(0, sample.find('{'));
    SCOPED_TRACE(family);
    EXPECT_EQ(family.rfind("socks5_", 0), 0u);
    ASSERT_TRUE(e.help.count(family));
    EXPECT_FALSE(e.help.at(family).empty());
    ASSERT_TRUE(e.type.count(family));
    const bool total = family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0;
    EXPECT_EQ(e.type.at(family), total ? "counter" : "gauge");
  }
  EXPECT_EQ(e.help.size(), e.type.size());
}

// A user's figures carry the name as a label value, escaped where the text
// format wants it, so a name with a quote cannot break the page.
TEST(RenderPrometheus, PerUserFiguresWithEscapedNames) {
  MetricsSnapshot m;
  m.users = {UserFigures{"alice", 2, 7, 100, 4000}, UserFigures{"b\"o\\b\nx", 0, 1, 0, 5},
             UserFigures{"c\rd\xff\xc2\x85\xc3\xa9", 0, 3, 0, 0}};
  const std::string text = RenderPrometheus(m);
  const Exposition e = Parse(text);
  EXPECT_TRUE(e.bad.empty()) << e.bad.front();
  const std::vector<std::pair<std::string, std::string>> wants = {
      {R"(socks5_user_sessions_active{user="alice"})", "2"},
      {R"(socks5_user_sessions_total{user="alice"})", "7"},
      {R"(socks5_user_bytes_total{user="alice",direction="client_to_target"})", "100"},
      {R"(socks5_user_bytes_total{user="alice",direction="target_to_client"})", "4000"},
      {R"(socks5_user_bytes_total{user="b\"o\\b\nx",direction="target_to_client"})", "5"},
      // A control byte and a byte that is not UTF-8 are written as the text
      // of their escapes; UTF-8 text (the é) stays as it is.
      {R"(socks5_user_sessions_total{user="c\\rd\\xff\\u0085é"})", "3"},
  };
  // Every line of the page is UTF-8 text without a control character.
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    EXPECT_EQ(EscapeLogText(line), line);
  }
  for (const auto& [sample, value] : wants) {
    SCOPED_TRACE(sample);
    auto it = e.samples.find(sample);
    ASSERT_NE(it, e.samples.end()) << text;
    EXPECT_EQ(it->second, value);
  }
  for (const char* family : {"socks5_user_sessions_active", "socks5_user_sessions_total", "socks5_user_bytes_total"}) {
    EXPECT_TRUE(e.help.count(family)) << family;
  }
  // Without users, no per-user family at all.
  EXPECT_EQ(RenderPrometheus(MetricsSnapshot{}).find("socks5_user_"), std::string::npos);
}

TEST(MetricsSummary, OneLineWithTheCounts) {
  Metrics m(1);
  m.Shard(0).ConnectionAccepted();
  m.Shard(0).RelayBytes(Direction::ClientToTarget, 42);
  m.Shard(0).MappingOpened();
  m.Shard(0).SendersRemembered(3);
  m.SetDraining(true);
  MetricsSnapshot snap = m.Snapshot();
  snap.lookupsInFlight = 5;
  snap.lookupsWaiting = 2;
  const std::string line = MetricsSummary(snap);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  for (const char* part : {"connections accepted=1 active=1", "relay bytes client_to_target=42", "mappings=1",
                           "senders_remembered=3", "in_flight=5 waiting=2", "draining=yes"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
}

}  // namespace
}  // namespace socks5
