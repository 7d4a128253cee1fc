// The direct path the way the program gets it, in the network lab: this
// device (host a) dials the computer (host b) through the test relay on the
// public relay host, wss with the lab's CA, the relay holding every carried
// message 25 ms each way; then an attempt in normal mode, with STUN beside
// the relay and both hosts behind masquerading routers, turns the relayed
// session direct.
#include <gtest/gtest.h>

#include <algorithm>

#include "relay_lab.h"
#include "switch_integrity.h"

namespace velbrook::peers {
namespace {

using namespace std::chrono_literals;
using lab::RelayLab;
using rt::Awaitable;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One echoed round trip of `text` on a fresh stream of the session.
Awaitable<std::string> round_trip(net::Session& s, std::string text) {
  auto st = co_await s.open(bytes("{\"kind\":\"term\"}"));
  if (!st) co_return "open: " + st.error().text();
  std::string got;
  const std::size_t want = text.size() + 15;  // the greeting comes back first
  for (std::size_t at = 0; at < text.size(); at += 16384)
    if (!co_await st->write(bytes(std::string_view(text).substr(at, 16384)))) co_return "write failed";
  while (got.size() < want) {
    auto ev = co_await st->recv();
    if (!ev) co_return "stream gone";
    auto* d = std::get_if<net::StreamData>(&*ev);
    if (d == nullptr) co_return "stream ended";
    st->consumed(d->bytes.size());
    got.append(d->bytes.begin(), d->bytes.end());
  }
  co_return got == "{\"kind\":\"term\"}" + text ? "" : "the echo differs";
}

TEST(DirectRelayLab, OverTheDelayedRelayTheRouteTurnsDirectAndTrafficMovesToQuic) {
  if (auto why = lab::relay_lab_unavailable()) GTEST_SKIP() << *why;
  auto made = RelayLab::up({.forward_delay_ms = 25});
  ASSERT_TRUE(made) << made.error();
  RelayLab& l = **made;
  net::Session& device = l.device();
  ASSERT_FALSE(device.route().get().direct);

  // Normal mode: the candidates are the lab's addresses, the probe asks the
  // STUN responder on the relay host.
  const auto settings = l.settings();
  ASSERT_FALSE(settings.probe.loopback);
  ASSERT_EQ(settings.probe.targets, std::vector<std::string>{l.lab().addr("relay") + ":3478"});
  // Inside host a, the only usable interface address is the lab's own.
  auto own = l.device_runtime().block_on([&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& addr : p2p::local_candidates(settings)) out.push_back(addr.to_string());
    co_return out;
  }());
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, std::vector<std::string>{l.lab().addr("a")});

  p2p::AttemptTrace trace;
  p2p::AttemptOptions options;
  options.trace = &trace;
  auto path = l.device_runtime().block_on_for(
      p2p::try_direct_path(device.weak(), device.route(), settings, options), 30000ms);
  ASSERT_TRUE(path) << "the attempt did not finish";
  ASSERT_TRUE(*path) << (*path).error() << "; computer: " << l.host_outcome();
  // The trace saw every step, in order; the probe waited for its answers.
  const auto both = std::max(trace.relayed, trace.punched);
  const std::vector<rt::Clock::time_point> steps{trace.start, trace.gathered, trace.answered, both,
                                                 trace.ready, trace.connected, trace.sampled,
                                                 trace.carrier, trace.direct};
  EXPECT_NE(trace.start, rt::Clock::time_point{});
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  EXPECT_GE(trace.relayed, trace.answered);
  EXPECT_GE(trace.punched, trace.answered);
  EXPECT_GE(trace.gathered - trace.start, 150ms);
  EXPECT_EQ(trace.relayed_median, (*path)->relayed_median);
  auto conn = (*path)->connection;
  EXPECT_EQ(device.route().get().serialize(), R"({"direct":true,"relayLost":false})");
  // The relay's hold both ways is in the relayed round trip.
  EXPECT_GE((*path)->relayed_median, 50ms);
  // The path goes to the computer's router, whose public address only the
  // STUN responder could have told.
  std::string remote;
  (void)l.device_runtime().block_on([&]() -> Awaitable<void> {
    remote = conn->remote().address().to_string();
    co_return;
  }());
  EXPECT_EQ(remote, l.lab().addr("nat-b"));
  EXPECT_EQ(l.host_outcome(), kHandedOver);

  // The computer's side turns direct too once its AddDirect is taken.
  auto theirs = l.computer_route();
  ASSERT_TRUE(theirs);
  for (int i = 0; i < 200 && !theirs->get().direct; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(theirs->get().serialize(), R"({"direct":true,"relayLost":false})");

  // Traffic now goes over QUIC.
  const std::string big(300000, 'q');
  auto moved = l.device_runtime().block_on_for(
      [](net::Session& s, std::shared_ptr<p2p::QuicConnection> c, std::string text) -> Awaitable<std::string> {
        const auto before = c->stats().bytes_sent;
        auto r = co_await round_trip(s, text);
        if (!r.empty()) co_return r;
        const auto sent = c->stats().bytes_sent - before;
        if (sent < text.size()) co_return "only " + std::to_string(sent) + " bytes went over QUIC";
        co_return "";
      }(device, conn, big),
      30000ms);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "");
  EXPECT_TRUE(device.route().get().direct);
  l.close_on_device(std::move(conn));
}

// Over a relay that holds every message, the switch finds messages on their
// way over both carriers: each byte still comes back once and in order, to
// the direct path and back to the relay (VELBROOK_DIRECT_MB, default 50).
TEST(DirectRelayLab, EveryByteArrivesAcrossTheSwitchToDirectAndBack) {
  if (auto why = lab::relay_lab_unavailable()) GTEST_SKIP() << *why;
  auto made = RelayLab::up({.forward_delay_ms = 25});
  ASSERT_TRUE(made) << made.error();
  RelayLab& l = **made;
  auto report = l.device_runtime().block_on_for(
      [](RelayLab& lab, std::size_t volume) -> Awaitable<std::string> {
        net::Session& s = lab.device();
        std::shared_ptr<p2p::QuicConnection> conn;
        auto r = co_await net::testing::bytes_survive_switches(
            s, volume, std::string_view(R"({"kind":"term"})").size(),
            [&]() -> Awaitable<std::string> {
              auto path = co_await p2p::try_direct_path(s.weak(), s.route(), lab.settings());
              if (!path) co_return path.error() + "; computer: " + lab.host_outcome();
              conn = path->connection;
              co_return std::string();
            });
        if (conn) conn->close();
        co_return r;
      }(l, net::testing::switch_volume(50)),
      180000ms);
  ASSERT_TRUE(report) << "the check did not finish";
  EXPECT_EQ(*report, "");
}

}  // namespace
}  // namespace velbrook::peers
