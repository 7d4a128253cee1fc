// The relay client against raw WebSocket traffic through the same test
// relay on loopback, in the same run.
//
// relay.session_vs_ws: bytes per second of a session stream echoed by a
// computer behind the relay, over bytes per second of raw binary WebSocket
// messages of the same sizes echoed by a raw host behind the same relay.
//
// relay.dial_ready_vs_ws: a whole dial into a running session, over a bare
// WebSocket upgrade to the relay plus two raw round trips through it plus
// both sides' handshake crypto.

#define RELAYTEST_NO_GTEST 1
#include "../libs/net/tests/relay_host.h"
#include "../libs/net/tests/relay_support.h"

#include "goal.h"

#include <velbrook/relay/dial.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

using namespace velbrook;
using namespace std::chrono_literals;
namespace asio = rt::asio;

// All but the pure crypto benchmark share one Env, which holds a relay, two hosts behind it, an
// open session stream and a raw socket, all set up before any timing. The burst benchmarks send
// kBurst messages and wait for their echoes over the stream or the raw socket. The others time a
// full dial and the parts it is measured against: upgrade, round trip and handshake. main forms
// the two ratios from these, then takes the Env down in a set order.
constexpr std::size_t kBurst = 64;  // messages per measured iteration

// Each setup step needs the one before it, and the constructor returns at the first failure with
// ok still false; the benchmarks check ok before touching the rest. The runtime is declared first
// so that it is destroyed last, after everything that runs on it.
struct Env {
  rt::Runtime rt;
  relaytest::Relay relay{
      R"({"openHosts":true,"keepalive":{"kind":"none","everyMs":100000},)"
      R"("hosts":{"box":{"dialTokens":"any"},"raw":{"dialTokens":"any"},)"
      R"("idle":{"dialTokens":"any","answer":"none"}}})",
      "127.0.0.1:0"};
  noise::Keypair device = relaytest::fresh_keys();
  noise::Keypair host_key = relaytest::fresh_keys();
  std::unique_ptr<relaytest::TestHost> box, raw;
  std::optional<net::Session> session;
  std::optional<net::SessionStream> stream;
  std::shared_ptr<relay::RelaySocket> raw_socket;
  bool ok = false;

  // Matches the box host made in the constructor: that host is given this device's public key, and
  // the dial carries the public half of the host's key pair.
  relay::RelayDial dial() const {
    relay::RelayDial d;
    d.relay = relay.url();
    d.host_id = "box";
    d.payload = {'{', '}'};
    d.device_key = device.private_key;
    d.host_key = host_key.public_key;
    return d;
  }

  Env() {
    if (!relaytest::relay_available() || !relay.up()) return;
    box = std::make_unique<relaytest::TestHost>(rt.executor(), relay.url(), "box", host_key,
                                                std::vector<noise::Key>{device.public_key});
    // This host gets no device keys, since the traffic through it has no Noise handshake.
    raw = std::make_unique<relaytest::TestHost>(rt.executor(), relay.url(), "raw", host_key,
                                                std::vector<noise::Key>{}, relay::RelaySessionOptions{},
                                                true);
    auto b = rt.block_on(box->ready());
    auto r = rt.block_on(raw->ready());
    // Two checks for each: the outer one is whether block_on gave a result at all, the inner one
    // is the outcome itself.
    if (!b || !*b || !r || !*r) return;
    auto d = rt.block_on(relay::dial_relays(dial(), {}));
    if (!d || !*d) return;
    session.emplace(std::move((*d)->session));
    auto s = rt.block_on(session->open({'b'}));
    if (!s || !*s) return;
    stream.emplace(std::move(**s));
    // Read here so that the first session_burst counts only the echo of its own bytes.
    auto first = rt.block_on(stream->recv());  // the greeting's echo
    if (!first) return;
    auto a = rt.block_on(relay::relay_attempt(relay.url(), "raw", std::nullopt, {}));
    if (!a || !*a) return;
    raw_socket = std::make_shared<relay::RelaySocket>(std::move((*a)->socket));
    ok = true;
  }
};

// Made on first use, and ended in main while the crypto library is still up.
std::unique_ptr<Env> g_env;
Env& env() {
  // A failed setup is kept too, with ok false, so later benchmarks skip quickly and do not try it
  // again.
  if (!g_env) g_env = std::make_unique<Env>();
  return *g_env;
}

// Writes kBurst chunks on the stream while reading their echo.
rt::Awaitable<bool> session_burst(net::SessionStream& s, std::size_t size) {
  auto writer = s.writer();
  auto ex = co_await asio::this_coro::executor;
  // Captures nothing and takes its arguments by value, so the spawned coroutine owns all it uses,
  // whatever becomes of this lambda.
  auto send_all = [](net::StreamWriter w, std::size_t n) -> rt::Awaitable<void> {
    std::vector<std::uint8_t> chunk(n, 0x5a);
    for (std::size_t i = 0; i < kBurst; ++i) {
      auto r = co_await w.write(chunk);
      if (!r) co_return;
    }
  };
  // Writing runs beside the reading loop, because a burst can be large: 64 chunks of 60000 bytes
  // are 3840000 bytes. The loop must take echoes and report them as consumed while chunks are
  // still going out.
  auto task = rt::spawn(ex, send_all(std::move(writer), size));
  std::size_t want = kBurst * size, got = 0;
  // Bytes are counted and not events, so it does not matter how the echo is split up. The last
  // byte can return only after the last chunk was sent, so the count alone ends the burst.
  while (got < want) {
    auto ev = co_await s.recv();
    if (!ev) co_return false;
    auto* d = std::get_if<net::StreamData>(&*ev);
    if (!d) co_return false;
    got += d->bytes.size();
    s.consumed(d->bytes.size());
  }
  co_return true;
}

// The same over the raw socket, on its strand.
rt::Awaitable<bool> raw_burst_here(std::shared_ptr<relay::RelaySocket> sock, std::size_t size) {
  auto send_all = [](std::shared_ptr<relay::RelaySocket> s, std::size_t n) -> rt::Awaitable<void> {
    std::vector<std::uint8_t> chunk(n, 0x5a);
    for (std::size_t i = 0; i < kBurst; ++i) {
      auto r = co_await s->write_binary(chunk);
      if (!r) co_return;
    }
  };
  auto task = rt::spawn(sock->executor(), send_all(sock, size));
  // A WebSocket message arrives as one unit, so counting 64 messages is enough here.
  for (std::size_t i = 0; i < kBurst; ++i) {
    auto ev = co_await sock->read();
    if (ev.kind != relay::WsEvent::Kind::Binary) co_return false;
  }
  // No writer of this burst may still be using the socket when the next burst starts.
  co_await task.join();
  co_return true;
}

rt::Awaitable<bool> raw_burst(std::shared_ptr<relay::RelaySocket> sock, std::size_t size) {
  // Taken before the call below, which moves sock away: the order in which arguments are evaluated
  // is not fixed, so asking for the executor there could read an empty pointer.
  auto ex = sock->executor();
  co_return co_await relay::run_on(ex, raw_burst_here(std::move(sock), size));
}

void BM_Session(benchmark::State& state) {
  auto& e = env();
  if (!e.ok) {
    state.SkipWithError("no relay");
    return;
  }
  auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // All iterations use the one stream opened in Env, so no dial or open is timed.
    auto r = e.rt.block_on(session_burst(*e.stream, size));
    if (!r || !*r) {
      state.SkipWithError("the session failed");
      return;
    }
  }
  // Counts each byte once although it travels there and back. BM_Raw counts the same way, so the
  // ratio is not affected.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * size));
}

void BM_Raw(benchmark::State& state) {
  auto& e = env();
  if (!e.ok) {
    state.SkipWithError("no relay");
    return;
  }
  auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto r = e.rt.block_on(raw_burst(e.raw_socket, size));
    if (!r || !*r) {
      state.SkipWithError("the raw socket failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * size));
}

// The size and the real-time suffix become part of the name, as in session/16384/real_time, which
// main looks up. A change here has to be made there too.
BENCHMARK(BM_Session)->Name("session")->Arg(16384)->Arg(60000)->UseRealTime();
BENCHMARK(BM_Raw)->Name("raw_ws")->Arg(16384)->Arg(60000)->UseRealTime();

void BM_Dial(benchmark::State& state) {
  auto& e = env();
  if (!e.ok) {
    state.SkipWithError("no relay");
    return;
  }
  for (auto _ : state) {
    // The timed part is one whole dial to the box host, which already serves the session held by
    // Env.
    auto d = e.rt.block_on(relay::dial_relays(e.dial(), {}));
    if (!d || !*d) {
      state.SkipWithError("the dial failed");
      return;
    }
    // The session's end, at both ends, is no part of the next dial.
    state.PauseTiming();
    net::Session& s = (*d)->session;
    s.end();
    (void)e.rt.block_on_for(
        [](net::Session& t) -> rt::Awaitable<void> {
          // Streams that still arrive are dropped; accept yielding nothing marks the end of the
          // session. The limit of 2000 ms keeps a session that never gets there from blocking the
          // benchmark.
          while (co_await t.accept()) {
          }
        }(s),
        2000ms);
    (void)e.rt.block_on(rt::steady_clock().sleep(5ms));
    state.ResumeTiming();
  }
}

void BM_Upgrade(benchmark::State& state) {
  auto& e = env();
  if (!e.ok) {
    state.SkipWithError("no relay");
    return;
  }
  // Uses the host name that the relay's settings give the answer "none", as only the upgrade is
  // wanted here. The address is built once, outside the timed loop.
  const std::string target = relay::dial_address(e.relay.url(), "idle");
  for (auto _ : state) {
    // The socket is dropped at the end of each pass, so its destruction is timed as well.
    auto s = e.rt.block_on(relay::relay_connect(target, std::nullopt, {}));
    if (!s || !*s) {
      state.SkipWithError("the upgrade failed");
      return;
    }
  }
}

// Sends one small message and waits for one back. Any binary message counts as the echo, so
// nothing else may be under way on the socket.
rt::Awaitable<bool> round_trip_here(std::shared_ptr<relay::RelaySocket> sock) {
  std::uint8_t b[32] = {};
  auto w = co_await sock->write_binary(b);
  if (!w) co_return false;
  auto ev = co_await sock->read();
  co_return ev.kind == relay::WsEvent::Kind::Binary;
}

void BM_RoundTrip(benchmark::State& state) {
  auto& e = env();
  if (!e.ok) {
    state.SkipWithError("no relay");
    return;
  }
  for (auto _ : state) {
    // The coroutine has to run on the socket's own executor, so the time includes the switch to
    // it.
    auto r = e.rt.block_on(
        relay::run_on(e.raw_socket->executor(), round_trip_here(e.raw_socket)));
    if (!r || !*r) {
      state.SkipWithError("the round trip failed");
      return;
    }
  }
}

// Runs both sides of the handshake in memory, so it needs no Env. Keys and prologue are made
// before the loop; only the four handshake steps are timed.
void BM_HandshakeCrypto(benchmark::State& state) {
  auto device = relaytest::fresh_keys();
  auto host = relaytest::fresh_keys();
  auto prologue = *noise::prologue("box", "0123456789abcdef");
  std::vector<std::uint8_t> payload{'{', '}'};
  for (auto _ : state) {
    auto started = noise::Initiator::start_with(device.private_key, host.public_key, prologue, payload);
    auto accepted = noise::Responder::accept(host.private_key, prologue, started->hello);
    auto answered = std::move(accepted->responder).answer();
    auto channel = std::move(started->initiator).finish(answered->answer);
    benchmark::DoNotOptimize(channel);
  }
}

BENCHMARK(BM_Dial)->Name("dial")->UseRealTime();
BENCHMARK(BM_Upgrade)->Name("upgrade")->UseRealTime();
BENCHMARK(BM_RoundTrip)->Name("round_trip")->UseRealTime();
BENCHMARK(BM_HandshakeCrypto)->Name("handshake_crypto")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto r = velbrook::bench::run_all(argc, argv);
  auto get = [&](const char* name) {
    auto it = r.find(name);
    // A benchmark that did not run reads as an empty measurement, so the code below needs no
    // separate case for it.
    return it == r.end() ? velbrook::bench::Measured{} : it->second;
  };
  bool ok = true;
  // The lower of the two sizes' ratios.
  double ratio = 1e9;
  for (const char* size : {"16384", "60000"}) {
    double s = get((std::string("session/") + size + "/real_time").c_str()).bytes_per_second;
    double w = get((std::string("raw_ws/") + size + "/real_time").c_str()).bytes_per_second;
    // With 0.82 for one size and 0.75 for the other, 0.75 is judged. A missing raw rate counts as
    // 0 and so misses the goal.
    ratio = std::min(ratio, w > 0 ? s / w : 0.0);
  }
  ok &= velbrook::bench::goal("relay.session_vs_ws", ratio, ">=", 0.70);
  double dial = get("dial/real_time").real_ns;
  // An example in microseconds: an upgrade of 400, two round trips of 100 and a handshake of 300
  // make a base of 900, so a dial of 1200 gives 1.33 and stays under the limit of 1.50.
  double base = get("upgrade/real_time").real_ns + 2 * get("round_trip/real_time").real_ns +
                get("handshake_crypto/real_time").real_ns;
  // Lower is better here, so a base of zero is turned into a huge ratio that cannot pass.
  ok &= velbrook::bench::goal("relay.dial_ready_vs_ws", base > 0 ? dial / base : 1e9, "<=", 1.50);
  // Stop the hosts and the relay before the runtime goes.
  if (g_env) {
    // Users go before what they use: the stream before its session, both before the hosts, and the
    // hosts before the relay. The runtime goes with the Env itself, last of all.
    g_env->stream.reset();
    g_env->session.reset();
    g_env->raw_socket.reset();
    g_env->box.reset();
    g_env->raw.reset();
    g_env->relay.stop();
    g_env.reset();
  }
  // A missed goal shows in the exit code, so a script can act on it.
  return ok ? 0 : 1;
}
