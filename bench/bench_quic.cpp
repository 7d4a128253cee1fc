// Raw stream throughput of the direct path's QUIC connection on loopback,
// against a loopback TCP connection moving the same bytes in the same run.
// The server side runs on its own thread, as the other computer would.
#include "goal.h"

#include "velbrook/p2p/quic.h"
#include "velbrook/peers/quic_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace p2p = velbrook::p2p;
using asio::ip::tcp;
using asio::ip::udp;
// Both benchmarks push kBytes from the calling thread to a server on a second thread and stop the
// clock when a one-byte answer returns. The sending and draining coroutines are templates, so QUIC
// streams and TCP sockets go through the same code. The client's io_context runs only inside
// run_on, one coroutine at a time, while the server's runs from start until finish. main then
// compares the two rates.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBytes = 16 * 1024 * 1024;
constexpr std::size_t kPiece = 64 * 1024;

// What escapes a spawned server coroutine is printed, not dropped.
void report(std::exception_ptr e) {
  // A coroutine that ended normally arrives here with a null pointer, and rethrowing that is not
  // allowed.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "bench_quic: %s\n", x.what());
  }
}


// Reads until any error, the end of the stream included, and only then answers. The sender's wait
// therefore covers the delivery of the bytes, not just their passing into local buffers.
template <class Stream>
asio::awaitable<void> drain_then_ack(Stream& s) {
  std::vector<std::uint8_t> buf(kPiece);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
    if (ec) break;
  }
  std::uint8_t ok = 1;
  co_await asio::async_write(s, asio::buffer(&ok, 1), tuple_awaitable);
}

// Sends kBytes, ends its half, and waits for the one-byte acknowledgement.
template <class Stream, class Finish>
asio::awaitable<void> send_and_wait(Stream& s, Finish finish) {
  // Static, so the fill is paid once per stream type and not in each iteration.
  static const std::vector<std::uint8_t> data(kPiece, 0x5A);
  // 16 MiB in pieces of 64 KiB makes 256 writes. kBytes has to stay a multiple of kPiece, or the
  // last write would send more than the benchmarks report.
  for (std::size_t sent = 0; sent < kBytes; sent += kPiece)
    co_await asio::async_write(s, asio::buffer(data), tuple_awaitable);
  // Must come before the read: the other side answers only at the end of the stream, so without it
  // both ends would wait for each other.
  finish();
  std::uint8_t ok = 0;
  co_await asio::async_read(s, asio::buffer(&ok, 1), tuple_awaitable);
}

// Runs `a` on `io` until it completes; the connection's own reading and
// timers stay queued for the next run.
void run_on(asio::io_context& io, asio::awaitable<void> a) {
  asio::co_spawn(io, std::move(a), [&io](std::exception_ptr e) {
    report(e);
    // An open connection keeps work pending, so run() would not return by itself when the
    // coroutine is done.
    io.stop();
  });
  io.run();
  // Clears the stopped state; otherwise the next run() would return at once without doing
  // anything.
  io.restart();
}

struct Server {
  asio::io_context io;
  // Keeps run() from returning while the server has nothing pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
  void start() {
    thread = std::thread([this] { io.run(); });
  }
  // Runs `last` on the server's thread, then stops and joins it, so that
  // nothing of the server is touched from two threads.
  template <class F>
  void finish(F last) {
    // The callback may refer to the caller's locals, because the join below holds the caller until
    // it has run.
    asio::post(io, [this, last] {
      last();
      io.stop();
    });
    if (thread.joinable()) thread.join();
  }
  // Covers the early returns that never reach finish, since destroying a joinable std::thread ends
  // the program. After finish, or before start, there is no thread to join.
  ~Server() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

void BM_QuicStream(benchmark::State& state) {
  auto cert = velbrook::peers::make_self_signed();
  if (!cert) {
    state.SkipWithError(cert.error().c_str());
    return;
  }
  Server server;
  p2p::QuicServerConfig cfg{.certificate_pem = cert->certificate_pem, .key_pem = cert->key_pem};
  velbrook::peers::QuicServer quic(
      server.io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, cfg,
      [](std::shared_ptr<p2p::QuicConnection> c) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Each accepted stream gets its own coroutine, so the loop is free to accept the next one
        // at once.
        for (;;) {
          auto s = co_await c->accept_stream();
          if (!s) co_return;
          asio::co_spawn(ex, [s = *s]() -> asio::awaitable<void> {
            co_await drain_then_ack(*s);
            s->shutdown_send();
          }, report);
        }
      });
  if (!quic.start()) {
    state.SkipWithError("no server socket");
    return;
  }
  // Port 0 lets the system pick a port, so the real one is asked for here, before the server's
  // thread begins to run.
  const auto to = quic.local_endpoint();
  server.start();

  asio::io_context io;
  std::shared_ptr<p2p::QuicConnection> conn;
  // The coroutine reaches its captures through the temporary lambda, which lives until run_on
  // returns; run_on in turn waits for the coroutine, so the references hold.
  run_on(io, [&]() -> asio::awaitable<void> {
    udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto c = co_await p2p::quic_connect(std::move(s), to, cert->der);
    if (c) conn = *c;
  }());
  if (!conn) {
    state.SkipWithError("no QUIC connection");
    return;
  }
  // One connection serves all iterations and each opens a new stream on it, so connecting is not
  // part of the measured time.
  for (auto _ : state) {
    run_on(io, [&]() -> asio::awaitable<void> {
      auto s = co_await conn->open_stream();
      if (!s) co_return;
      auto stream = *s;
      co_await send_and_wait(*stream, [&] { stream->shutdown_send(); });
    }());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  auto st = conn->stats();
  // The division by 1000 turns a count of nanoseconds into microseconds: 50000 becomes 50.
  state.counters["rtt_us"] = static_cast<double>(st.rtt.count()) / 1e3;
  state.counters["udp_payload"] = static_cast<double>(st.max_udp_payload);
  conn->close();
  server.finish([&] { quic.stop(); });
}

void BM_TcpStream(benchmark::State& state) {
  Server server;
  // Declared after the server, so it is destroyed before the io_context it belongs to.
  tcp::acceptor acceptor(server.io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto to = acceptor.local_endpoint();
  asio::co_spawn(server.io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), [s = std::move(sock)]() mutable -> asio::awaitable<void> {
        co_await drain_then_ack(s);
      }, report);
    }
  }, report);
  server.start();
  asio::io_context io;
  for (auto _ : state) {
    run_on(io, [&]() -> asio::awaitable<void> {
      // Unlike the QUIC case, each iteration makes a new connection, and its connect falls inside
      // the measured time.
      tcp::socket s(io);
      co_await s.async_connect(to, tuple_awaitable);
      co_await send_and_wait(s, [&] {
        boost::system::error_code ec;
        s.shutdown(tcp::socket::shutdown_send, ec);
      });
    }());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  // Closed on the server's thread, because that is where the accept loop uses it.
  server.finish([&] { acceptor.close(); });
}

// Wall time is what counts here: the server's share of the work is on another thread, which this
// thread's CPU time would miss.
BENCHMARK(BM_QuicStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TcpStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto r = velbrook::bench::run_all(argc, argv);
  // Matches by prefix because UseRealTime adds a suffix to the benchmark's name. A name that is
  // not found gives 0.
  auto rate = [&](const std::string& prefix) {
    for (const auto& [name, m] : r)
      if (name.rfind(prefix, 0) == 0) return m.bytes_per_second;
    return 0.0;
  };
  const double quic = rate("BM_QuicStream");
  const double tcp = rate("BM_TcpStream");
  velbrook::bench::goal("direct.quic_stream_vs_tcp", tcp > 0 ? quic / tcp : 0, ">=", 0.30);
  return 0;
}
