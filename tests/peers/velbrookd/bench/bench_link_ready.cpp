// From opening the service pipe to the first status reply, against the sum
// of what that road cannot do without: a bare connect of the Unix socket,
// one key pair, reading keys/host.json, one handshake's crypto and one
// 100-byte round trip, all measured in the same run.
//
// The service runs in this process (the stand-in's server on a runtime of
// one thread of its own) so that no process start is timed.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "goal.h"
#include "velbrook/json/reader.h"
#include "velbrook/net/direct.h"
#include "velbrook/net/parts.h"
#include "velbrook/service/devices.h"
#include "velbrook/service/pipe.h"
#include "velbrook/standin/daemon.h"
#include "velbrook/standin/server.h"

namespace {

namespace asio = velbrook::rt::asio;
namespace rt = velbrook::rt;
namespace net = velbrook::net;
namespace noise = velbrook::noise;
namespace service = velbrook::service;
namespace standin = velbrook::standin;

struct Service {
  std::filesystem::path home;
  service::Paths paths;
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 1}};
  std::unique_ptr<standin::Server> server;
  rt::Task<void> serving;

  Service() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velbrook-bench-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    paths = service::Paths{home, "velbrook"};
    (void)paths.ensure_dirs();
    auto host = service::load_or_create_host_key(paths);
    server = std::make_unique<standin::Server>(paths, standin::Knobs{}, *host,
                                               [](std::string_view) {});
    auto fd = standin::listen_at(paths.attach_socket(), 64);
    serving = runtime.spawn(serve(server.get(), *fd));
  }
  ~Service() {
    serving.abort();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  static rt::Awaitable<void> serve(standin::Server* s, int fd) {
    auto ex = co_await asio::this_coro::executor;
    standin::UnixAcceptor acceptor(ex, asio::local::stream_protocol(), fd);
    co_await s->serve(acceptor);
  }
};

Service& the_service() {
  static Service s;
  return s;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The link's road: open, keys, handshake, control stream, "local", reply.
rt::Awaitable<bool> first_status(service::Paths paths) {
  auto socket = co_await service::connect_pipe_async(paths.attach_socket());
  if (!socket) co_return false;
  auto host = service::load_or_create_host_key(paths);
  auto mine = noise::Keypair::generate();
  auto session = co_await net::dial_direct(std::move(*socket), mine->private_key, host->public_key, {});
  if (!session) co_return false;
  auto stream = co_await session->open(bytes(R"({"kind":"control"})"));
  if (!stream) co_return false;
  (void)co_await stream->write(bytes(R"({"id":1,"op":"local"})"));
  auto ev = co_await stream->recv();
  auto* d = ev ? std::get_if<net::StreamData>(&*ev) : nullptr;
  if (!d) co_return false;
  stream->consumed(d->bytes.size());
  auto v = velbrook::json::parse(std::string(d->bytes.begin(), d->bytes.end()));
  co_return v && v->find("data") && service::Local::read(*v->find("data")).has_value();
}

void BM_LinkReady(benchmark::State& state) {
  Service& s = the_service();
  rt::Runtime client;
  for (auto _ : state) {
    auto ok = client.block_on(first_status(s.paths));
    if (!ok || !*ok) state.SkipWithError("no status");
  }
}
BENCHMARK(BM_LinkReady)->UseRealTime();

void BM_BareConnect(benchmark::State& state) {
  // A listener of its own that only accepts, so the service's handshake
  // wait is not part of it.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velbrook-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  auto fd = standin::listen_at(dir / "attach.sock", 64);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      const int c = ::accept(*fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  for (auto _ : state) {
    auto h = service::connect_pipe(dir / "attach.sock");
    if (!h) state.SkipWithError("no connect");
  }
  stop = true;
  ::shutdown(*fd, SHUT_RDWR);
  acceptor.join();
  ::close(*fd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_BareConnect)->UseRealTime();

void BM_KeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(noise::Keypair::generate());
}
BENCHMARK(BM_KeyPair);

void BM_ReadHostKey(benchmark::State& state) {
  Service& s = the_service();
  for (auto _ : state) benchmark::DoNotOptimize(service::load_or_create_host_key(s.paths));
}
BENCHMARK(BM_ReadHostKey);

void BM_HandshakeCrypto(benchmark::State& state) {
  auto host = *noise::Keypair::generate();
  auto me = *noise::Keypair::generate();
  for (auto _ : state) {
    auto started = noise::Initiator::start_with(me.private_key, host.public_key,
                                                noise::direct_prologue(), {});
    auto accepted = noise::Responder::accept(host.private_key, noise::direct_prologue(), started->hello);
    auto answered = std::move(accepted->responder).answer();
    auto channel = std::move(started->initiator).finish(answered->answer);
    benchmark::DoNotOptimize(channel);
  }
}
BENCHMARK(BM_HandshakeCrypto);

void BM_RoundTrip100(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::thread echo([fd = sv[1]] {
    char buf[100];
    for (;;) {
      std::size_t got = 0;
      while (got < sizeof buf) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      if (::write(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return;
    }
  });
  char msg[100] = {};
  for (auto _ : state) {
    if (::write(sv[0], msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) break;
    std::size_t got = 0;
    while (got < sizeof msg) {
      const ssize_t n = ::read(sv[0], msg + got, sizeof msg - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_RoundTrip100)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  auto r = velbrook::bench::run_all(argc, argv);
  const double ready = r["BM_LinkReady/real_time"].real_ns;
  const double parts = r["BM_BareConnect/real_time"].real_ns + r["BM_KeyPair"].real_ns +
                       r["BM_ReadHostKey"].real_ns + r["BM_HandshakeCrypto"].real_ns +
                       r["BM_RoundTrip100/real_time"].real_ns;
  velbrook::bench::goal("service.link_ready_vs_connect", parts > 0 ? ready / parts : 0, "<=", 3.0);
  return 0;
}
