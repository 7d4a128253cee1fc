// The direct path between two hosts behind NAT, in the network lab: the
// device in host a attempts, the computer's side answers in host b, both
// learn their mapped addresses from a STUN responder on the lab's relay
// host. The session's base carrier is a Unix socket pair, which no network
// namespace confines; every datagram stays inside the lab.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "handshake.h"
#include "lab.h"
#include "velbrook/net/carrier.h"
#include "velbrook/net/session.h"
#include "velbrook/noise.h"
#include "velbrook/p2p/attempt.h"
#include "velbrook/peers/direct_host.h"
#include "velbrook/rt/rt.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace velbrook::peers {
namespace {

using namespace std::chrono_literals;
namespace asio = rt::asio;
using lab::Host;
using lab::Lab;
using lab::NetnsScope;

using velbrook::net::testing::handshake;

bool log_has(const std::string& path, const std::string& what) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str().find(what) != std::string::npos;
}

rt::Awaitable<void> computer(net::Session session, DirectHostOptions options,
                             std::shared_ptr<std::string> outcome) {
  auto ex = co_await asio::this_coro::executor;
  while (auto in = co_await session.accept()) {
    if (!is_direct_greeting(in->first)) continue;
    auto run = [](net::SessionStream s, net::WeakCommandSender w, DirectHostOptions o,
                  std::shared_ptr<std::string> out) -> rt::Awaitable<void> {
      *out = co_await answer_direct(std::move(s), std::move(w), std::move(o));
    };
    rt::spawn(ex, run(std::move(in->stream), session.weak(), options, outcome)).detach();
  }
}

// One attempt from host a to host b through routers of the given kinds:
// the attempt's outcome ("" on success with the route direct).
std::string attempt_through(const std::string& nat_a, const std::string& nat_b) {
  auto made = Lab::up({.nat_a = nat_a, .nat_b = nat_b});
  if (!made) return "lab: " + made.error();
  Lab& l = *made;
  const std::string log = "/tmp/" + l.name() + "-stun.log";
  auto stun = l.spawn(Host::relay, {"node", VELBROOK_STUN_JS, "--listen", "0.0.0.0:3478"}, log);
  if (!stun) return "stun: " + stun.error();
  for (int i = 0; i < 100 && !log_has(log, "listening"); ++i) std::this_thread::sleep_for(50ms);
  const std::string target = l.addr("relay") + ":3478";

  // Each end's runtime starts its thread inside its host's namespace.
  std::optional<rt::Runtime> ra, rb;
  {
    auto in_a = NetnsScope::enter(l.ns(Host::a));
    if (!in_a) return in_a.error();
    ra.emplace(rt::Runtime::Options{.worker_threads = 1});
  }
  {
    auto in_b = NetnsScope::enter(l.ns(Host::b));
    if (!in_b) return in_b.error();
    rb.emplace(rt::Runtime::Options{.worker_threads = 1});
  }
  asio::local::stream_protocol::socket x(ra->executor()), y(rb->executor());
  asio::local::connect_pair(x, y);
  auto ch = handshake();
  auto a = net::Session::start(ra->executor(), net::framed_carrier(std::move(x)),
                               std::move(ch.initiator), 0);
  auto b = net::Session::start(rb->executor(), net::framed_carrier(std::move(y)),
                               std::move(ch.responder), 1);
  DirectHostOptions host;
  host.loopback = false;
  host.bind = asio::ip::make_address("0.0.0.0");
  host.stun = {target};
  host.behave.echo_delay = 40ms;  // the relay's detour
  auto outcome = std::make_shared<std::string>();
  auto serving = rb->spawn(computer(std::move(b), host, outcome));

  p2p::DirectSettings settings;
  settings.probe.targets = {target};
  auto path = ra->block_on_for(p2p::try_direct_path(a.weak(), a.route(), settings), 30000ms);
  std::string r;
  if (!path) r = "attempt did not finish";
  else if (!*path) r = path->error();
  else if (!a.route().get().direct) r = "route not direct";
  else if ((*path)->connection->remote().address().to_string() != l.addr("nat-b"))
    r = "path to " + (*path)->connection->remote().address().to_string() + ", not nat-b's";
  if (path && *path) {
    auto conn = std::move((*path)->connection);
    (void)ra->block_on([](std::shared_ptr<p2p::QuicConnection> c) -> rt::Awaitable<void> {
      c->close();
      co_return;
    }(std::move(conn)));
  }
  a.end();
  a = {};
  serving.abort();
  serving = {};  // its state holds an executor of rb: it must go before rb
  ra.reset();
  rb.reset();
  l.stop(*stun);
  std::remove(log.c_str());
  return r;
}

TEST(DirectLab, BehindEndpointIndependentNatsThePunchedPathCarriesTheSession) {
  if (auto why = lab::unavailable()) GTEST_SKIP() << *why;
  EXPECT_EQ(attempt_through("eim", "eim"), "");
}

TEST(DirectLab, BehindARandomMappingNatNoPathIsFound) {
  if (auto why = lab::unavailable()) GTEST_SKIP() << *why;
  EXPECT_EQ(attempt_through("random", "eim"), "no path");
}

}  // namespace
}  // namespace velbrook::peers
