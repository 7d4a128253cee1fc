// The direct path attempt against the computer's side, on loopback: two
// sessions over a socket pair (the base carrier), one side attempting, the
// other answering with the direct host. The host delays its relayed echoes
// to stand in for a relay's detour, so that the direct path can be quicker.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <gtest/gtest.h>

#include "net_support.h"
#include "switch_integrity.h"
#include "velbrook/crypto.h"
#include "velbrook/hex.h"
#include "velbrook/net/session.h"
#include "velbrook/p2p/attempt.h"
#include "velbrook/peers/direct_host.h"

namespace velbrook::p2p {
namespace {

using namespace std::chrono_literals;
using net::testing::bytes;
using net::testing::socket_pair;
namespace asio = rt::asio;
using rt::Awaitable;

// Short limits: no test waits for a real one.
AttemptOptions quick_options() {
  AttemptOptions o;
  auto& t = o.timings;
  t.answer = t.echo = t.ready = t.quic_echo = t.carrier = t.route = 1500ms;
  t.punch.give_up = 700ms;
  t.quic.connect = 2000ms;
  return o;
}

DirectSettings loopback_settings() {
  DirectSettings s;
  s.probe.loopback = true;
  return s;
}

// Echoes every data message of a stream until it ends.
Awaitable<void> echo_stream(net::SessionStream s) {
  while (auto ev = co_await s.recv()) {
    auto* d = std::get_if<net::StreamData>(&*ev);
    if (d == nullptr) co_return;
    s.consumed(d->bytes.size());
    if (!co_await s.write(std::move(d->bytes))) co_return;
  }
}

// The computer: answers signalling streams with the direct host, echoes the
// others. The last answer_direct outcome lands in *outcome.
Awaitable<void> computer(net::Session session, peers::DirectHostOptions options,
                         std::shared_ptr<std::string> outcome) {
  auto ex = co_await asio::this_coro::executor;
  while (auto in = co_await session.accept()) {
    if (peers::is_direct_greeting(in->first)) {
      auto run = [](net::SessionStream s, net::WeakCommandSender w, peers::DirectHostOptions o,
                    std::shared_ptr<std::string> out) -> Awaitable<void> {
        *out = co_await peers::answer_direct(std::move(s), std::move(w), std::move(o));
      };
      rt::spawn(ex, run(std::move(in->stream), session.weak(), options, outcome)).detach();
    } else {
      rt::spawn(ex, echo_stream(std::move(in->stream))).detach();
    }
  }
}

// Two sessions over a socket pair and the computer on the second.
struct Pair {
  net::Session a;  // this device
  rt::WatchReceiver<net::Route> b_route;  // the computer's, whose session the server owns
  rt::Task<void> serving;
  std::shared_ptr<std::string> outcome = std::make_shared<std::string>();
};

Awaitable<Pair> make_pair(peers::DirectHostOptions host) {
  auto ex = co_await asio::this_coro::executor;
  auto [x, y] = socket_pair(ex);
  auto ch = net::testing::handshake();
  Pair p;
  p.a = net::Session::start(ex, net::framed_carrier(std::move(x)), std::move(ch.initiator), 0);
  auto b = net::Session::start(ex, net::framed_carrier(std::move(y)), std::move(ch.responder), 1);
  p.b_route = b.route();
  p.serving = rt::spawn(ex, computer(std::move(b), std::move(host), p.outcome));
  co_return p;
}

peers::DirectHostOptions delayed_host(std::chrono::milliseconds delay = 40ms) {
  peers::DirectHostOptions h;
  h.behave.echo_delay = delay;
  return h;
}

// One echoed round trip on a fresh stream of the session.
Awaitable<bool> round_trip(net::Session& s, std::string_view text) {
  auto st = co_await s.open(bytes("{\"kind\":\"term\"}"));
  if (!st) co_return false;
  for (std::size_t at = 0; at < text.size(); at += 16384)
    if (!co_await st->write(bytes(text.substr(at, 16384)))) co_return false;
  std::string got;
  while (got.size() < text.size()) {
    auto ev = co_await st->recv();
    if (!ev) co_return false;
    auto* d = std::get_if<net::StreamData>(&*ev);
    if (d == nullptr) co_return false;
    st->consumed(d->bytes.size());
    got.append(d->bytes.begin(), d->bytes.end());
  }
  co_return got == text;
}

TEST(DirectAttempt, QuickerPathTurnsTheRouteDirectAndCarriesTheTraffic) {
  rt::Runtime rt({.worker_threads = 2});
  auto report = net::testing::run(rt, []() -> Awaitable<std::string> {
    auto p = co_await make_pair(delayed_host());
    auto path = co_await try_direct_path(p.a.weak(), p.a.route(), loopback_settings(),
                                         quick_options());
    if (!path) co_return "attempt failed: " + path.error();
    std::string r;
    if (p.a.route().get().serialize() != R"({"direct":true,"relayLost":false})")
      r += "route " + p.a.route().get().serialize() + "\n";
    if (path->relayed_median < 40ms) r += "relayed median below the relay's delay\n";
    // Give the computer's side its AddDirect, then move traffic.
    for (int i = 0; i < 50 && !p.b_route.get().direct; ++i)
      co_await rt::steady_clock().sleep(10ms);
    if (!p.b_route.get().direct) r += "the computer's route stayed relayed\n";
    if (*p.outcome != peers::kHandedOver) r += "host: " + *p.outcome + "\n";
    // The connection lives on this coroutine's strand.
    auto before = path->connection->stats();
    const std::string big(200000, 'x');
    if (!co_await round_trip(p.a, big)) r += "round trip failed\n";
    auto after = path->connection->stats();
    if (after.bytes_sent < before.bytes_sent + big.size())
      r += "the bytes did not go over QUIC: " + std::to_string(after.bytes_sent - before.bytes_sent) + "\n";
    co_return r;
  }());
  EXPECT_EQ(report, "");
}

TEST(DirectAttempt, MedianQuickerAndCarrierTimeout) {
  using D = rt::Clock::duration;
  EXPECT_EQ(median({}), D::max());
  EXPECT_EQ(median({3ms, 1ms, 2ms}), D(2ms));
  EXPECT_EQ(median({4ms, 1ms, 3ms, 2ms}), D(3ms));  // the upper of the two middle ones
  struct Case {
    std::chrono::milliseconds direct, relayed;
    bool want;
  };
  for (const Case& c : {Case{35ms, 50ms, true}, Case{36ms, 50ms, false}, Case{82ms, 100ms, false},
                        Case{80ms, 100ms, true}, Case{0ms, 14ms, false}, Case{0ms, 15ms, true}})
    EXPECT_EQ(quicker(c.direct, c.relayed), c.want) << c.direct.count() << " vs " << c.relayed.count();
  EXPECT_EQ(carrier_timeout(20ms, 1000ms), 1000ms);
  EXPECT_EQ(carrier_timeout(500ms, 1000ms), 1500ms);
}

// Every way an attempt ends short of the direct route, with its text. The
// session goes on over the relay in every case.
TEST(DirectAttempt, FailuresEndTheAttemptWithTheirTexts) {
  const std::string missing_pin = R"({"at":[]})";
  std::string far_away = R"({"at":[)";
  for (int i = 0; i < 20; ++i)
    far_away += (i ? "," : "") + std::string("\"198.51.100.") + std::to_string(i + 1) + ":4000\"";
  far_away += R"(],"pin":[]})";
  enum class RouteMode { session, closed, never_direct };
  struct Case {
    std::string name;
    std::function<void(peers::DirectHostBehaviour&)> host;
    std::function<void(AttemptTimings&)> timings;
    std::string want;
    bool contains = false;
    RouteMode route = RouteMode::session;
  };
  const std::vector<Case> cases = {
      {"offer never answered", [](auto& b) { b.answer_offer = false; },
       [](auto& t) { t.answer = 300ms; }, "the other side did not answer"},
      {"stream closed instead of an answer", [](auto& b) { b.leave_on_offer = true; }, {},
       "the other side left"},
      {"answer without a pin", [&](auto& b) { b.answer_text = missing_pin; }, {},
       Answer::deserialize(missing_pin).error().text()},
      // Twenty candidates that fail the peer rule are skipped, not refused;
      // the computer's own probes still make it a learned peer, and then
      // the empty pin matches no certificate.
      {"unusable candidates", [&](auto& b) { b.answer_text = far_away; }, {},
       "another certificate than the one told", true},
      {"unusable candidates and no punch",
       [&](auto& b) {
         b.answer_text = far_away;
         b.punch = false;
       },
       {}, "no path"},
      {"punch datagrams never arrive", [](auto& b) { b.punch = false; }, {}, "no path"},
      {"relay as quick as the path", [](auto& b) { b.echo_delay = 0ms; }, {}, "not quicker"},
      {"ready without its quotes", [](auto& b) { b.ready_text = "ready"; }, {},
       "another answer than expected"},
      {"another certificate than the pin", [](auto& b) { b.wrong_pin = true; }, {},
       "another certificate than the one told", true},
      {"sample stream never answered", [](auto& b) { b.sample = peers::DirectHostBehaviour::Sample::silent; },
       [](auto& t) { t.quic_echo = 300ms; }, "deadline has elapsed"},
      {"sample stream finished at once", [](auto& b) { b.sample = peers::DirectHostBehaviour::Sample::finish; },
       {}, "the other side left"},
      {"carrier stream never opened", [](auto& b) { b.open_carrier = false; },
       [](auto& t) { t.carrier = 300ms; }, "deadline has elapsed"},
      {"session ends while the route is awaited", {}, {}, "connection lost", false,
       RouteMode::closed},
      {"route never turns direct", {}, [](auto& t) { t.route = 300ms; }, "deadline has elapsed",
       false, RouteMode::never_direct},
  };
  for (const Case& c : cases) {
    rt::Runtime rt;
    auto report = net::testing::run(rt, [](const Case& k) -> Awaitable<std::string> {
      auto host = delayed_host();
      if (k.host) k.host(host.behave);
      auto p = co_await make_pair(host);
      auto o = quick_options();
      if (k.timings) k.timings(o.timings);
      auto [tx, rx] = rt::watch(net::Route{});
      rt::WatchReceiver<net::Route> route = p.a.route();
      if (k.route != RouteMode::session) route = rx;
      if (k.route == RouteMode::closed) { auto gone = std::move(tx); }
      auto path = co_await try_direct_path(p.a.weak(), route, loopback_settings(), o);
      std::string r;
      if (path) {
        r += "succeeded";
      } else if (k.contains ? path.error().find(k.want) == std::string::npos
                            : path.error() != k.want) {
        r += "ended with \"" + path.error() + "\"";
      }
      if (k.route == RouteMode::session && p.a.route().get().direct) r += ", route direct";
      if (!co_await round_trip(p.a, "still relayed")) r += ", the session broke";
      co_return r;
    }(c));
    EXPECT_EQ(report, "") << c.name;
  }
}

// A stream keeps every byte in order while its session switches to the
// direct path and back. VELBROOK_DIRECT_MB sets the volume (default 8).
TEST(DirectAttempt, EveryByteArrivesAcrossTheSwitchToDirectAndBack) {
  rt::Runtime rt({.worker_threads = 2});
  auto report = net::testing::run(
      rt,
      [](std::size_t volume) -> Awaitable<std::string> {
        auto p = co_await make_pair(delayed_host());
        co_return co_await net::testing::bytes_survive_switches(
            p.a, volume, 0, [&p]() -> Awaitable<std::string> {
              auto path = co_await try_direct_path(p.a.weak(), p.a.route(), loopback_settings(),
                                                   quick_options());
              co_return path ? std::string() : path.error();
            });
      }(net::testing::switch_volume(8)),
      120000ms);
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace velbrook::p2p
