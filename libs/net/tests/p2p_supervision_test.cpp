// The direct path's supervision: when it attempts (driven by a manual
// clock), how it drops a path whose checks go bad, and that it lets go of
// the path's connection whenever it gives the path up.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include "net_support.h"
#include "velbrook/net/session.h"
#include "velbrook/net/watches.h"
#include "velbrook/p2p/supervision.h"
#include "velbrook/peers/quic_server.h"

namespace velbrook::p2p {
namespace {

using namespace std::chrono_literals;
using net::testing::socket_pair;
namespace asio = rt::asio;
using rt::Awaitable;

// Lets everything that is ready run.
Awaitable<void> settle() {
  for (int i = 0; i < 30; ++i) co_await rt::yield();
}

TEST(DirectSupervision, AttemptsFollowWorkAndNetworkChanges) {
  rt::Runtime rt;
  rt::ManualClock clock;
  const auto t0 = clock.now();
  auto report = net::testing::run(rt, [](rt::ManualClock& clk, rt::Clock::time_point start)
                                          -> Awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto [route_tx, route_rx] = rt::watch(net::Route{});
    auto [busy_tx, busy_rx] = rt::watch(net::Busy{});
    auto addresses = std::make_shared<std::vector<asio::ip::address>>(
        std::vector{asio::ip::make_address("10.0.0.5")});
    auto attempts = std::make_shared<std::vector<long>>();

    SupervisionOptions o;
    o.clock = &clk;
    o.candidates = [addresses] { return *addresses; };
    o.attempt_fn = [attempts, &clk, start]() -> Awaitable<Result<DirectPath, std::string>> {
      attempts->push_back(static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(clk.now() - start).count()));
      co_return fail(std::string("not quicker"));
    };
    auto task = rt::spawn(ex, direct_path_task({}, route_rx, busy_rx, {}, o));

    long now_ms = 0;
    auto until = [&](long ms) -> Awaitable<void> {
      while (now_ms < ms) {
        clk.advance(100ms);
        now_ms += 100;
        co_await settle();
      }
    };
    co_await settle();
    co_await until(5000);                // nobody works: no attempt
    net::busy_add(busy_tx);              // work starts: one attempt 1 s later
    co_await settle();
    co_await until(46000);               // ... and one more an interval after it failed
    addresses->push_back(asio::ip::make_address("192.168.1.2"));  // a new interface
    co_await until(60000);
    net::busy_sub(busy_tx);              // work pauses: nothing
    co_await settle();
    co_await until(70000);
    net::busy_add(busy_tx);              // and starts again
    co_await settle();
    co_await until(75000);

    std::string r;
    const std::vector<long> want{6000, 36000, 48000, 71000};
    if (*attempts != want) {
      r += "attempts at";
      for (long a : *attempts) r += " " + std::to_string(a);
      r += "\n";
    }
    // The session ends: the task ends with it.
    { auto gone = std::move(route_tx); }
    co_await settle();
    if (!task.is_finished()) r += "the task outlived the session\n";
    co_return r;
  }(clock, t0));
  EXPECT_EQ(report, "");
}

// Two sessions carried over a socket pair, with a direct carrier (another
// socket pair) already up, and a real QUIC connection standing in for the
// path's connection.
struct PathKit {
  net::Session a, b;
  std::unique_ptr<peers::QuicServer> server;
  std::shared_ptr<QuicConnection> conn;
};

Awaitable<std::optional<PathKit>> path_kit() {
  auto ex = co_await asio::this_coro::executor;
  PathKit k;
  auto [x, y] = socket_pair(ex);
  auto ch = net::testing::handshake();
  k.a = net::Session::start(ex, net::framed_carrier(std::move(x)), std::move(ch.initiator), 0);
  k.b = net::Session::start(ex, net::framed_carrier(std::move(y)), std::move(ch.responder), 1);
  auto [p, q] = socket_pair(ex);
  auto live = [] { return std::uint64_t{0}; };
  net::Session::command(k.a.weak(), net::SessionCommand{net::cmd::AddDirect{
                                        net::DirectParts{net::framed_carrier(std::move(p)), live,
                                                         nullptr, 60000ms}}});
  net::Session::command(k.b.weak(), net::SessionCommand{net::cmd::AddDirect{
                                        net::DirectParts{net::framed_carrier(std::move(q)), live,
                                                         nullptr, 60000ms}}});
  auto cert = peers::make_self_signed();
  if (!cert) co_return std::nullopt;
  QuicServerConfig cfg;
  cfg.certificate_pem = cert->certificate_pem;
  cfg.key_pem = cert->key_pem;
  k.server = std::make_unique<peers::QuicServer>(
      ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), cfg);
  if (!k.server->start()) co_return std::nullopt;
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto c = co_await quic_connect(std::move(s), k.server->local_endpoint(), cert->der);
  if (!c) co_return std::nullopt;
  k.conn = *c;
  for (int i = 0; i < 100 && !k.a.route().get().direct; ++i) co_await rt::steady_clock().sleep(5ms);
  co_return k;
}

SupervisionOptions quick_supervision() {
  SupervisionOptions o;
  o.timings.check = 50ms;
  o.timings.interval = 400ms;
  o.timings.settle = 10ms;
  o.timings.poll = 50ms;
  return o;
}

TEST(DirectSupervision, ThreeBadChecksDropThePathCloseItAndTryAgainAnIntervalLater) {
  rt::Runtime rt;
  auto report = net::testing::run(rt, []() -> Awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto kit = co_await path_kit();
    if (!kit) co_return "no kit";
    auto [busy_tx, busy_rx] = rt::watch(net::Busy{});
    net::busy_add(busy_tx);
    auto calls = std::make_shared<std::vector<rt::Clock::time_point>>();
    auto conn = kit->conn;
    SupervisionOptions o = quick_supervision();
    o.candidates = [] { return std::vector<asio::ip::address>{}; };
    o.attempt_fn = [calls, conn]() -> Awaitable<Result<DirectPath, std::string>> {
      calls->push_back(rt::steady_clock().now());
      // The first gives the path, with a relayed round trip no estimate
      // can beat, so every quiet check is bad.
      if (calls->size() == 1) co_return DirectPath{conn, rt::Clock::duration::zero()};
      co_return fail(std::string("no path"));
    };
    auto task = rt::spawn(ex, direct_path_task(kit->a.weak(), kit->a.route(), busy_rx, {}, o));
    auto& route = kit->a.route();
    for (int i = 0; i < 400 && calls->size() < 2; ++i) co_await rt::steady_clock().sleep(5ms);

    std::string r;
    if (calls->size() < 2) co_return "no second attempt\n";
    if (route.get().direct) r += "the path was not dropped\n";
    if (!conn->is_closed()) r += "the connection was kept\n";
    const auto between = (*calls)[1] - (*calls)[0];
    // Three checks of 50 ms, then the interval of 400 ms (the path lasted less).
    if (between < 150ms + 400ms) r += "second attempt too early\n";
    co_return r;
  }());
  EXPECT_EQ(report, "");
}

TEST(DirectSupervision, TheSessionEndingClosesTheSupervisedConnectionAndEndsTheTask) {
  rt::Runtime rt;
  auto report = net::testing::run(rt, []() -> Awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto kit = co_await path_kit();
    if (!kit) co_return "no kit";
    auto [busy_tx, busy_rx] = rt::watch(net::Busy{});
    net::busy_add(busy_tx);
    auto conn = kit->conn;
    auto given = std::make_shared<bool>(false);
    SupervisionOptions o = quick_supervision();
    o.candidates = [] { return std::vector<asio::ip::address>{}; };
    o.attempt_fn = [conn, given]() -> Awaitable<Result<DirectPath, std::string>> {
      *given = true;
      co_return DirectPath{conn, std::chrono::seconds(10)};  // every check good
    };
    auto task = rt::spawn(ex, direct_path_task(kit->a.weak(), kit->a.route(), busy_rx, {}, o));
    for (int i = 0; i < 200 && !*given; ++i) co_await rt::steady_clock().sleep(5ms);
    co_await rt::steady_clock().sleep(200ms);  // a few good checks
    std::string r;
    if (conn->is_closed()) r += "a good path was closed\n";
    kit->a.end();
    kit->a = net::Session();
    for (int i = 0; i < 200 && !task.is_finished(); ++i) co_await rt::steady_clock().sleep(5ms);
    if (!task.is_finished()) r += "the task outlived the session\n";
    if (!conn->is_closed()) r += "the connection outlived the session\n";
    co_return r;
  }());
  EXPECT_EQ(report, "");
}

TEST(DirectSupervision, ARouteBackOnTheRelayClosesTheConnectionAndALongPathIsRetriedAtOnce) {
  rt::Runtime rt;
  auto report = net::testing::run(rt, []() -> Awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto kit = co_await path_kit();
    if (!kit) co_return "no kit";
    auto [busy_tx, busy_rx] = rt::watch(net::Busy{});
    net::busy_add(busy_tx);
    auto calls = std::make_shared<std::vector<rt::Clock::time_point>>();
    auto conn = kit->conn;
    SupervisionOptions o = quick_supervision();
    o.candidates = [] { return std::vector<asio::ip::address>{}; };
    o.attempt_fn = [calls, conn]() -> Awaitable<Result<DirectPath, std::string>> {
      calls->push_back(rt::steady_clock().now());
      if (calls->size() == 1) co_return DirectPath{conn, std::chrono::seconds(10)};
      co_return fail(std::string("no path"));
    };
    auto task = rt::spawn(ex, direct_path_task(kit->a.weak(), kit->a.route(), busy_rx, {}, o));
    for (int i = 0; i < 200 && calls->empty(); ++i) co_await rt::steady_clock().sleep(5ms);
    // Longer than the interval (400 ms), then the other side drops the path.
    co_await rt::steady_clock().sleep(600ms);
    std::string r;
    if (conn->is_closed()) r += "a good path was closed\n";
    const auto dropped = rt::steady_clock().now();
    net::Session::command(kit->b.weak(), net::SessionCommand{net::cmd::DropDirect{}});
    for (int i = 0; i < 200 && calls->size() < 2; ++i) co_await rt::steady_clock().sleep(5ms);
    if (calls->size() < 2) co_return r + "no second attempt\n";
    if (!conn->is_closed()) r += "the connection outlived the path\n";
    if ((*calls)[1] - dropped > 300ms) r += "the next attempt did not come at once\n";
    co_return r;
  }());
  EXPECT_EQ(report, "");
}

TEST(DirectSupervision, SettingsFromTheRelayHosts) {
  auto s = direct_settings({"relay.example", "relay.example", "2001:db8::1", "b.example",
                            "c.example", "d.example"});
  EXPECT_EQ(s.probe.targets, (std::vector<std::string>{"relay.example:3478", "[2001:db8::1]:3478",
                                                       "b.example:3478", "c.example:3478"}));
  EXPECT_FALSE(s.probe.loopback);
  struct Case {
    std::vector<std::string> hosts;
    bool loopback;
  };
  for (const Case& c : {Case{{"localhost", "127.0.0.2", "::1", "[::1]"}, true},
                        Case{{"localhost", "relay.example"}, false},
                        Case{{"128.0.0.1"}, false}, Case{{}, false}})
    EXPECT_EQ(direct_settings(c.hosts).probe.loopback, c.loopback)
        << (c.hosts.empty() ? "" : c.hosts.back());
}

}  // namespace
}  // namespace velbrook::p2p
