// A session over its direct QUIC carrier on loopback against the same
// session over a loopback TCP connection: one stream, bulk bytes one way.
//
// Each end runs on a runtime with one worker thread. The direct carrier is
// made the way the program makes it: a relayed session (here over a Unix
// socket pair) attempts the direct path against the computer's side, whose
// relayed echoes are delayed so that the direct path counts as quicker.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "../libs/net/tests/handshake.h"
#include "goal.h"
#include "velbrook/net/carrier.h"
#include "velbrook/net/session.h"
#include "velbrook/noise.h"
#include "velbrook/p2p/attempt.h"
#include "velbrook/peers/direct_host.h"
#include "velbrook/rt/rt.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace {

namespace net = velbrook::net;
namespace noise = velbrook::noise;
namespace p2p = velbrook::p2p;
namespace peers = velbrook::peers;
namespace rt = velbrook::rt;
namespace asio = rt::asio;
using namespace std::chrono_literals;

constexpr std::size_t kChunk = 60000;
constexpr std::size_t kVolume = 30 * 1000 * 1000;  // bytes per iteration

using velbrook::net::testing::handshake;

rt::Awaitable<void> drain(net::SessionStream s, std::size_t volume) {
  std::size_t got = 0;
  while (got < volume) {
    auto ev = co_await s.recv();
    if (!ev) co_return;
    auto* d = std::get_if<net::StreamData>(&*ev);
    if (!d) co_return;
    got += d->bytes.size();
    s.consumed(d->bytes.size());
  }
}
rt::Awaitable<bool> pour(net::StreamWriter w, std::size_t volume) {
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < volume; sent += kChunk)
    if (!co_await w.write(chunk)) co_return false;
  co_return true;
}

// The computer's side: answers the signalling stream, drains the others.
rt::Awaitable<void> computer(net::Session session) {
  auto ex = co_await asio::this_coro::executor;
  while (auto in = co_await session.accept()) {
    if (peers::is_direct_greeting(in->first)) {
      peers::DirectHostOptions o;
      o.behave.echo_delay = 40ms;
      rt::spawn(ex, [](net::SessionStream s, net::WeakCommandSender w,
                       peers::DirectHostOptions opts) -> rt::Awaitable<void> {
        (void)co_await peers::answer_direct(std::move(s), std::move(w), std::move(opts));
      }(std::move(in->stream), session.weak(), o)).detach();
    } else {
      rt::spawn(ex, drain(std::move(in->stream), kVolume)).detach();
    }
  }
}

struct Ends {
  rt::Runtime ra{{.worker_threads = 1}};
  rt::Runtime rb{{.worker_threads = 1}};
  net::Session a;
  rt::Task<void> serving;
  std::shared_ptr<p2p::QuicConnection> direct;  // lives on ra
  ~Ends() {
    a.end();
    a = {};
    serving.abort();
    if (direct) {
      auto c = std::move(direct);
      ra.block_on([](std::shared_ptr<p2p::QuicConnection> q) -> rt::Awaitable<void> {
        q->close();
        co_return;
      }(std::move(c)));
    }
  }
};

void run(benchmark::State& state, Ends& e) {
  for (auto _ : state) {
    auto s = e.ra.block_on(e.a.open({'{', '}'}));
    if (!s || !*s) {
      state.SkipWithError("open failed");
      return;
    }
    auto ok = e.ra.block_on(pour((*s)->writer(), kVolume));
    // The far end has taken everything once the last write was granted;
    // close and let the drain finish.
    if (!ok || !*ok) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVolume));
}

void BM_SessionOverTcp(benchmark::State& state) {
  Ends e;
  asio::ip::tcp::acceptor acc(e.rb.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket x(e.ra.executor()), y(e.rb.executor());
  x.connect(acc.local_endpoint());
  acc.accept(y);
  x.set_option(asio::ip::tcp::no_delay(true));
  y.set_option(asio::ip::tcp::no_delay(true));
  auto ch = handshake();
  e.a = net::Session::start(e.ra.executor(), net::framed_carrier(std::move(x)), std::move(ch.initiator), 0);
  auto b = net::Session::start(e.rb.executor(), net::framed_carrier(std::move(y)), std::move(ch.responder), 1);
  e.serving = e.rb.spawn(computer(std::move(b)));
  run(state, e);
}
BENCHMARK(BM_SessionOverTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SessionOverDirectQuic(benchmark::State& state) {
  Ends e;
  asio::local::stream_protocol::socket x(e.ra.executor()), y(e.rb.executor());
  asio::local::connect_pair(x, y);
  auto ch = handshake();
  e.a = net::Session::start(e.ra.executor(), net::framed_carrier(std::move(x)), std::move(ch.initiator), 0);
  auto b = net::Session::start(e.rb.executor(), net::framed_carrier(std::move(y)), std::move(ch.responder), 1);
  e.serving = e.rb.spawn(computer(std::move(b)));
  p2p::DirectSettings settings;
  settings.probe.loopback = true;
  auto path = e.ra.block_on(p2p::try_direct_path(e.a.weak(), e.a.route(), settings));
  if (!path || !*path) {
    state.SkipWithError(path ? ("attempt: " + path->error()).c_str() : "attempt aborted");
    return;
  }
  e.direct = (*path)->connection;
  run(state, e);
  if (!e.a.route().get().direct) state.SkipWithError("the route left the direct path");
}
BENCHMARK(BM_SessionOverDirectQuic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  auto r = velbrook::bench::run_all(argc, argv);
  auto bps = [&](const char* n) {
    for (auto& [k, m] : r)
      if (k == n || k.rfind(std::string(n) + "/", 0) == 0) return m.bytes_per_second;
    return 0.0;
  };
  const double tcp = bps("BM_SessionOverTcp");
  const double quic = bps("BM_SessionOverDirectQuic");
  velbrook::bench::goal("direct.quic_vs_tcp", tcp > 0 ? quic / tcp : 0, ">=", 0.3);
  return 0;
}
