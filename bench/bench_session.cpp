// The session's data path against the bare Noise channel over the same kind
// of Unix socketpair, concurrent streams against one, the echo round trip,
// and the heap an idle session holds.
//
// Each end runs on a thread of its own: raw ends are plain threads, session
// ends are runtimes with one worker thread each.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "../libs/net/tests/handshake.h"
#include "goal.h"
#include "velbrook/net/carrier.h"
#include "velbrook/net/session.h"
#include "velbrook/noise.h"
#include "velbrook/rt/rt.h"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

// ---- heap accounting: live bytes through operator new ----
namespace {
// Signed, so that a reading taken after more frees than allocations gives a negative difference
// and does not wrap. It covers the whole process, both session ends included, but not memory that
// C code takes straight from malloc.
std::atomic<std::int64_t> g_live{0};
}
void* operator new(std::size_t n) {
  // malloc(0) may return null without having failed. Asking for one byte instead means a null here
  // is always a real failure.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  // Counts what the allocator really set aside, not n: operator delete can read the same figure
  // from the pointer alone, so adding and subtracting balance without a stored size. Relaxed order
  // is enough for a plain counter that guards no other data.
  g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  std::size_t al = static_cast<std::size_t>(a);
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100 bytes
  // at alignment 64 become (100 + 63) / 64 * 64 = 128.
  void* p = std::aligned_alloc(al, (n + al - 1) / al * al);
  if (!p) throw std::bad_alloc();
  g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before the free; afterwards the pointer may no longer be asked about.
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
// Memory from aligned_alloc goes back through free just as malloc's does, so the aligned forms can
// share the plain delete and its accounting.
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

namespace net = velbrook::net;
namespace noise = velbrook::noise;
namespace rt = velbrook::rt;
namespace asio = rt::asio;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 60000;
// A whole number of chunks: 60,000,000 / 60,000 = 1000 messages, so the raw writer and reader stop
// at exactly the same byte.
constexpr std::size_t kVolume = 60 * 1000 * 1000;  // bytes per iteration

using velbrook::net::testing::handshake;

// ---- raw: framing and encryption over a socketpair, no mux, ways or task ----
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  // A stream socket may take fewer bytes than offered, so the rest is offered again until none is
  // left. A result of 0 or less gives up, possibly with part of the data already sent.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    // Zero means the peer closed its end, which counts as failure even between frames. The buffer
    // may then be partly filled.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
bool send_sealed(int fd, noise::Channel& ch, std::span<const std::uint8_t> plain) {
  auto sealed = ch.encrypt(plain);
  if (!sealed) return false;
  // Length and ciphertext share one buffer so that a frame normally costs one write call. The
  // prefix counts the sealed bytes, tag included, and not itself.
  std::vector<std::uint8_t> buf(4 + sealed->size());
  net::detail::put_be32(buf.data(), static_cast<std::uint32_t>(sealed->size()));
  std::copy(sealed->begin(), sealed->end(), buf.begin() + 4);
  return write_all(fd, buf.data(), buf.size());
}
// End of stream, a cut-off frame and a failed decryption all give nullopt; callers stop on any of
// them. Frames must be opened in the order they were sealed, because a Noise channel takes its
// nonces from a message count.
std::optional<std::vector<std::uint8_t>> recv_opened(int fd, noise::Channel& ch) {
  std::uint8_t len[4];
  if (!read_all(fd, len, 4)) return std::nullopt;
  std::vector<std::uint8_t> m(net::detail::be32(len));
  if (!read_all(fd, m.data(), m.size())) return std::nullopt;
  auto plain = ch.decrypt(m);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

void BM_RawChannel(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  auto ch = handshake();
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (auto _ : state) {
    // Reading needs its own thread: the socket buffer holds far less than 60 MB, so a lone thread
    // would block in write. Each channel end is touched by one thread only. Starting and joining
    // the reader is part of the measured time.
    std::thread reader([&] {
      std::size_t got = 0;
      while (got < kVolume) {
        auto m = recv_opened(fds[1], ch.responder);
        if (!m) return;
        got += m->size();
      }
    });
    for (std::size_t sent = 0; sent < kVolume; sent += kChunk) send_sealed(fds[0], ch.initiator, chunk);
    reader.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVolume));
  ::close(fds[0]);
  ::close(fds[1]);
}
// Real time, because the work is spread over two threads and the CPU time of the main thread would
// leave out the reader's share.
BENCHMARK(BM_RawChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- sessions: one runtime (one worker thread) per end ----
struct SessionPair {
  // The runtimes are declared before the sessions, so they are destroyed after them: a session
  // never outlives the runtime whose executor it was started on.
  rt::Runtime ra{{.worker_threads = 1}};
  rt::Runtime rb{{.worker_threads = 1}};
  net::Session a, b;
  SessionPair() {
    Socket x(ra.executor()), y(rb.executor());
    asio::local::connect_pair(x, y);
    auto ch = handshake();
    a = net::Session::start(ra.executor(), net::framed_carrier(std::move(x)), std::move(ch.initiator), 0);
    b = net::Session::start(rb.executor(), net::framed_carrier(std::move(y)), std::move(ch.responder), 1);
  }
  ~SessionPair() {
    a.end();
    b.end();
    a = {};
    b = {};
  }
};

// Takes the stream by value so that it lives in the coroutine frame, beyond the scope that spawned
// the task. Progress is counted in bytes, so it does not matter how the writes are split into
// events. Anything but data ends it early.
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
rt::Awaitable<void> pour(net::StreamWriter w, std::size_t volume) {
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  // Rounds up to whole chunks: with 16 streams the share is 3,750,000 bytes, which takes 63 writes
  // or 3,780,000 bytes, while drain returns once it has 3,750,000.
  for (std::size_t sent = 0; sent < volume; sent += kChunk)
    if (!co_await w.write(chunk)) co_return;
}

void run_streams(benchmark::State& state, int streams) {
  SessionPair p;
  for (auto _ : state) {
    // Opening the streams and starting the readers stay outside the measurement; only the transfer
    // is timed.
    state.PauseTiming();
    std::vector<net::SessionStream> mine;
    std::vector<rt::Task<void>> readers;
    for (int i = 0; i < streams; ++i) {
      // Each open is followed by its accept before the next one starts, so the two ends of a
      // stream are handled in the same turn. The results have two layers, one from block_on and
      // one from the call itself, hence the double checks.
      auto s = p.ra.block_on(p.a.open({'{', '}'}));
      auto in = p.rb.block_on(p.b.accept());
      if (!s || !*s || !in || !*in) {
        state.SkipWithError("open failed");
        return;
      }
      readers.push_back(p.rb.spawn(drain(std::move((*in)->stream), kVolume / streams)));
      mine.push_back(std::move(**s));
    }
    state.ResumeTiming();
    std::vector<rt::Task<void>> writers;
    for (auto& s : mine) writers.push_back(p.ra.spawn(pour(s.writer(), kVolume / streams)));
    // Polling adds a delay of about one sleep, 50 microseconds or a little more, small against
    // moving 60 MB.
    for (auto& w : writers)
      while (!w.is_finished()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // A finished writer has only handed its bytes over; waiting for the readers makes the time
    // cover their arrival.
    for (auto& r : readers)
      while (!r.is_finished()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  // Multiplies the rounded share back up, so a stream count that does not divide the volume is not
  // credited with the remainder.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kVolume / streams) * streams));
}
void BM_SessionOneStream(benchmark::State& state) { run_streams(state, 1); }
void BM_Session16Streams(benchmark::State& state) { run_streams(state, 16); }
BENCHMARK(BM_SessionOneStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Session16Streams)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- echo round trips of 100 bytes ----
constexpr int kEchoes = 2000;

// Takes a copy, so sorting leaves the caller's samples in order. For an even count it picks the
// upper middle value: of 2000 samples, index 1000. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_RawEcho(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  auto ch = handshake();
  std::vector<std::uint8_t> msg(100, 0x33);
  std::vector<double> rtts;
  std::thread echo([&] {
    // The far end: decrypt, encrypt back.
    for (;;) {
      auto m = recv_opened(fds[1], ch.responder);
      if (!m || !send_sealed(fds[1], ch.responder, *m)) return;
    }
  });
  for (auto _ : state) {
    // Cleared per iteration, so the reported median comes from the last iteration's 2000 round
    // trips.
    rtts.clear();
    for (int i = 0; i < kEchoes; ++i) {
      auto t0 = Clock::now();
      send_sealed(fds[0], ch.initiator, msg);
      auto back = recv_opened(fds[0], ch.initiator);
      benchmark::DoNotOptimize(back);
      rtts.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
  }
  state.counters["median_ns"] = median(rtts);
  ::shutdown(fds[0], SHUT_RDWR);
  // The shutdown above makes the echo thread's blocked read return 0, so recv_opened fails and the
  // thread leaves its loop. Without it this join would wait forever.
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_RawEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

rt::Awaitable<void> echo_back(net::SessionStream s) {
  for (;;) {
    auto ev = co_await s.recv();
    if (!ev) co_return;
    auto* d = std::get_if<net::StreamData>(&*ev);
    if (!d) co_return;
    // The size is taken before the bytes are moved into write, since the moved-from vector no
    // longer tells it.
    std::size_t n = d->bytes.size();
    if (!co_await s.write(std::move(d->bytes))) co_return;
    s.consumed(n);
  }
}
// Holds the stream by reference, so the caller must keep it alive until the coroutine ends;
// block_on sees to that. A failure returns the samples so far, and the caller recognises it by the
// short count.
rt::Awaitable<std::vector<double>> ping(net::SessionStream& s, int n) {
  std::vector<double> rtts;
  std::vector<std::uint8_t> msg(100, 0x33);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!co_await s.write(msg)) break;
    auto ev = co_await s.recv();
    if (!ev || !std::holds_alternative<net::StreamData>(*ev)) break;
    s.consumed(std::get<net::StreamData>(*ev).bytes.size());
    rtts.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  co_return rtts;
}

void BM_SessionEcho(benchmark::State& state) {
  SessionPair p;
  auto s = p.ra.block_on(p.a.open({'{', '}'}));
  auto in = p.rb.block_on(p.b.accept());
  if (!s || !*s || !in || !*in) {
    state.SkipWithError("open failed");
    return;
  }
  auto echo = p.rb.spawn(echo_back(std::move((*in)->stream)));
  net::SessionStream mine = std::move(**s);
  std::vector<double> rtts;
  for (auto _ : state) {
    auto r = p.ra.block_on(ping(mine, kEchoes));
    if (!r || r->size() != static_cast<std::size_t>(kEchoes)) {
      state.SkipWithError("echo failed");
      return;
    }
    rtts = std::move(*r);
  }
  state.counters["median_ns"] = median(rtts);
}
BENCHMARK(BM_SessionEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- heap held by an idle session ----
rt::Awaitable<void> settle() { co_await rt::steady_clock().sleep(std::chrono::milliseconds(100)); }

void BM_IdleHeap(benchmark::State& state) {
  double idle = 0, after_burst = 0;
  for (auto _ : state) {
    rt::Runtime ra({.worker_threads = 1}), rb({.worker_threads = 1});
    // Lets both runtimes finish their start-up allocations first, so that the baseline below does
    // not charge them to the sessions.
    ra.block_on(settle());
    rb.block_on(settle());
    const std::int64_t before = g_live.load();
    {
      Socket x(ra.executor()), y(rb.executor());
      asio::local::connect_pair(x, y);
      auto ch = handshake();
      auto a = net::Session::start(ra.executor(), net::framed_carrier(std::move(x)),
                                   std::move(ch.initiator), 0);
      auto b = net::Session::start(rb.executor(), net::framed_carrier(std::move(y)),
                                   std::move(ch.responder), 1);
      std::vector<net::SessionStream> mine, theirs;
      // The idle figure therefore includes ten open streams per session, each opened with a 7-byte
      // header.
      for (int i = 0; i < 10; ++i) {
        auto s = ra.block_on(a.open(std::vector<std::uint8_t>{'{', '"', 'k', '"', ':', '1', '}'}));
        auto in = rb.block_on(b.accept());
        if (!s || !*s || !in || !*in) {
          state.SkipWithError("open failed");
          return;
        }
        mine.push_back(std::move(**s));
        theirs.push_back(std::move((*in)->stream));
      }
      ra.block_on(settle());
      // Both ends live in this process: half the growth is one session.
      idle = static_cast<double>(g_live.load() - before) / 2;
      // Only the first stream carries the burst; the other nine stay idle. The reader is spawned
      // before the writer runs, so the data is taken off as it arrives.
      auto r = rb.spawn(drain(std::move(theirs[0]), 10 * 1000 * 1000));
      (void)ra.block_on(pour(mine[0].writer(), 10 * 1000 * 1000));
      while (!r.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ra.block_on(settle());
      // Measured against the same baseline as the idle figure, so the difference between the two
      // is what the burst left behind.
      after_burst = static_cast<double>(g_live.load() - before) / 2;
      a.end();
      b.end();
      // Gives the ended sessions time to wind down while both runtimes still run.
      ra.block_on(settle());
    }
  }
  state.counters["idle_bytes"] = idle;
  state.counters["after_burst_bytes"] = after_burst;
}
BENCHMARK(BM_IdleHeap)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  auto r = velbrook::bench::run_all(argc, argv);
  // Results are keyed by the full benchmark name ("BM_X/real_time", ...).
  auto find = [&](const char* n) -> const velbrook::bench::Measured* {
    // Registered options extend the name, as in "BM_RawEcho/iterations:3/real_time", so a prefix
    // match is needed. The added slash keeps one name from matching another that merely begins
    // with it.
    for (auto& [k, m] : r)
      if (k == n || k.rfind(std::string(n) + "/", 0) == 0) return &m;
    // Null when a benchmark did not run, for instance because a command-line filter left it out;
    // the lookups below then give 0.
    return nullptr;
  };
  auto bps = [&](const char* n) { auto* m = find(n); return m ? m->bytes_per_second : 0.0; };
  auto counter = [&](const char* n, const char* c) {
    auto* m = find(n);
    return m && m->counters.count(c) ? m->counters.at(c) : 0.0;
  };
  const double raw = bps("BM_RawChannel");
  const double one = bps("BM_SessionOneStream");
  const double sixteen = bps("BM_Session16Streams");
  // For example, 1.2 GB/s through a session against 2.0 GB/s raw gives 0.6, which meets the goal.
  velbrook::bench::goal("session.stream_vs_raw", raw > 0 ? one / raw : 0, ">=", 0.5);
  velbrook::bench::goal("session.streams16_vs_one", one > 0 ? sixteen / one : 0, ">=", 0.8);
  const double raw_rtt = counter("BM_RawEcho", "median_ns");
  const double rtt = counter("BM_SessionEcho", "median_ns");
  velbrook::bench::goal("session.echo_rtt_vs_raw", raw_rtt > 0 ? rtt / raw_rtt : 0, "<=", 3.0);
  // Only the idle figure has a goal; the one after the burst is just printed.
  velbrook::bench::goal("session.idle_bytes", counter("BM_IdleHeap", "idle_bytes"), "<=", 65536);
  std::printf("session.idle_bytes after a 10 MB burst: %.0f\n",
              counter("BM_IdleHeap", "after_burst_bytes"));
  // The exit status does not reflect missed goals; they show only in the printed goal lines.
  return 0;
}
