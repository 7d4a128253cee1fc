/*
 * Checks the in-memory pipe that duplex() makes, whose two ends, a and b, each read what the other
 * wrote. Most tests await one operation at a time through write_some and read_some, which return
 * the error code and byte count as an Io, so an expected failure is a value to compare. run drives
 * an awaitable to its result, while settle runs whatever is ready, to show that a spawned
 * operation is still parked. The last test has four worker threads move data both ways through
 * many pipes at once.
 */
#include "support.h"

#include <velbrook/rt/duplex.h>
#include <velbrook/rt/time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velbrook::rt {
namespace {

using namespace testing;
using Bytes = std::vector<unsigned char>;
// as_tuple makes a co_await yield the error code with the count instead of throwing, so eof and
// broken_pipe can be compared like any other result.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Io {
  ErrorCode ec;
  std::size_t n = 0;
};

// data is taken by value because asio::buffer only refers to the bytes: they must stay in this
// coroutine's frame while the write is parked. The stream is a bare pointer and has to outlive the
// call.
Awaitable<Io> write_some(DuplexStream* s, Bytes data) {
  auto [ec, n] = co_await s->async_write_some(asio::buffer(data), tuple_awaitable);
  co_return Io{ec, n};
}
Awaitable<Io> read_some(DuplexStream* s, Bytes* into, std::size_t max) {
  Bytes buf(max);
  auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), tuple_awaitable);
  // Appends just the n bytes received, so successive reads collect in one vector and a read that
  // fails with n = 0 adds nothing.
  into->insert(into->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  co_return Io{ec, n};
}

// The same seed gives the same bytes, so a failure can be repeated.
Bytes pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// In each row accepted is min(write, capacity) and delivered is min(read, accepted). In
// over_capacity, 40 bytes offered to a 16-byte pipe give 16; in small_read, a 5-byte buffer takes
// 5 of the 16 held.
struct CapacityCase {
  const char* name;
  std::size_t capacity;
  std::size_t write;      // bytes offered by one write_some
  std::size_t accepted;   // bytes it takes
  std::size_t read;       // buffer of one read_some
  std::size_t delivered;  // bytes it gives
};

class DuplexCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(DuplexCapacity, PartialWritesAreBoundedByCapacity) {
  const CapacityCase& c = GetParam();
  Runtime rt;
  auto [a, b] = duplex(rt.executor(), c.capacity);
  Bytes data = pattern(c.write, 1);
  // No reader is active yet, so this finishes only because a write that finds some room takes what
  // fits and returns, rather than waiting to place the rest.
  auto w = run(rt, write_some(&a, data));
  EXPECT_FALSE(w.ec);
  EXPECT_EQ(w.n, c.accepted);
  Bytes got;
  auto r = run(rt, read_some(&b, &got, c.read));
  EXPECT_FALSE(r.ec);
  EXPECT_EQ(r.n, c.delivered);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
}

// CaseName turns the name field into the test's suffix, so names must be unique within the table
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DuplexCapacity,
    ::testing::Values(
        //          name              cap   write  accepted read delivered
        CapacityCase{"fits", 16, 10, 10, 64, 10},
        CapacityCase{"exactly_full", 16, 16, 16, 64, 16},
        CapacityCase{"over_capacity", 16, 40, 16, 64, 16},
        CapacityCase{"small_read", 16, 16, 16, 5, 5},
        CapacityCase{"one_byte_pipe", 1, 7, 1, 7, 1}),
    CaseName());

// With capacity 4 already used up, a 2-byte write has to park. Reading 3 bytes leaves the 4 and
// frees three places, so 5 and 6 both fit, and the last read finds 4, 5, 6.
TEST(Duplex, FullPipeWriteWaitsForTheReader) {
  Runtime rt;
  auto [a, b] = duplex(rt.executor(), 4);
  ASSERT_EQ(run(rt, write_some(&a, Bytes{1, 2, 3, 4})).n, 4u);
  std::optional<Io> second;
  // The pointers are passed as parameters, not captured: parameters are copied into the coroutine
  // frame, while captures stay in the lambda object.
  auto writer = [](DuplexStream* s, std::optional<Io>* out) -> Awaitable<void> {
    Bytes more(2);
    more[0] = 5;
    more[1] = 6;
    out->emplace(co_await write_some(s, std::move(more)));
  };
  // The handle must be kept, since dropping a Task aborts its coroutine.
  auto task = rt.spawn(writer(&a, &second));
  settle(rt);
  EXPECT_FALSE(second.has_value());
  Bytes got;
  EXPECT_EQ(run(rt, read_some(&b, &got, 3)).n, 3u);
  settle(rt);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->n, 2u);
  EXPECT_EQ(run(rt, read_some(&b, &got, 10)).n, 3u);
  EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(Duplex, EofAfterThePeerGoesAndBrokenPipeToward) {
  Runtime rt;
  auto [a, b] = duplex(rt.executor(), 64);
  ASSERT_EQ(run(rt, write_some(&a, Bytes{'a', 'b', 'c'})).n, 3u);
  a.close();
  Bytes got;
  // Three buffered bytes read two at a time give 2, then 1, and only then eof: closing does not
  // discard what was already written.
  auto r1 = run(rt, read_some(&b, &got, 2));
  auto r2 = run(rt, read_some(&b, &got, 2));
  auto r3 = run(rt, read_some(&b, &got, 2));
  EXPECT_EQ(got, (Bytes{'a', 'b', 'c'}));
  EXPECT_FALSE(r1.ec);
  EXPECT_FALSE(r2.ec);
  EXPECT_EQ(r3.ec, asio::error::eof);
  EXPECT_EQ(r3.n, 0u);
  auto w = run(rt, write_some(&b, Bytes{1}));
  EXPECT_EQ(w.ec, asio::error::broken_pipe);
}

// Here the read is parked before the peer goes, so the drop itself has to wake it. Moving a into a
// scoped local ends the stream's life at the closing brace, without a call to close().
TEST(Duplex, WaitingReaderSeesEofWhenThePeerIsDropped) {
  Runtime rt;
  auto [a, b] = duplex(rt.executor(), 64);
  std::optional<Io> got;
  Bytes data;
  auto reader = [](DuplexStream* s, Bytes* d, std::optional<Io>* out) -> Awaitable<void> {
    out->emplace(co_await read_some(s, d, 8));
  };
  auto task = rt.spawn(reader(&b, &data, &got));
  settle(rt);
  EXPECT_FALSE(got.has_value());
  { auto gone = std::move(a); }
  settle(rt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ec, asio::error::eof);
}

TEST(Duplex, ShutdownWriteKeepsTheOtherDirection) {
  Runtime rt;
  auto [a, b] = duplex(rt.executor(), 64);
  // Ends only the a-to-b direction: b reads eof and a can no longer write, yet bytes from b still
  // reach a.
  a.shutdown_write();
  Bytes got;
  EXPECT_EQ(run(rt, read_some(&b, &got, 4)).ec, asio::error::eof);
  EXPECT_EQ(run(rt, write_some(&a, Bytes{1})).ec, asio::error::broken_pipe);
  ASSERT_EQ(run(rt, write_some(&b, Bytes{9, 8})).n, 2u);
  EXPECT_EQ(run(rt, read_some(&a, &got, 4)).n, 2u);
  EXPECT_EQ(got, (Bytes{9, 8}));
}

// fail_nth_operation: reads and writes on one end are counted together.
struct FaultCase {
  const char* name;
  std::uint64_t nth;
  std::string ops;  // per operation on end a: 'w' write one byte, 'r' read one byte
  int failing;      // index of the op expected to fail, -1 for none
};

class DuplexFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DuplexFault, FailsExactlyTheNthOperation) {
  const FaultCase& c = GetParam();
  Runtime rt;
  auto [a, b] = duplex(rt.executor(), 64);
  const auto reset = asio::error::make_error_code(asio::error::connection_reset);
  a.fail_nth_operation(c.nth, reset);
  // The peer keeps a's reads fed.
  ASSERT_EQ(run(rt, write_some(&b, Bytes(16, 7))).n, 16u);
  std::size_t written = 0;
  for (std::size_t i = 0; i < c.ops.size(); ++i) {
    Bytes got;
    Io io = c.ops[i] == 'w' ? run(rt, write_some(&a, Bytes{static_cast<unsigned char>(i)}))
                            : run(rt, read_some(&a, &got, 1));
    // The fault strikes once: operations after the failing index must succeed again.
    if (static_cast<int>(i) == c.failing) {
      EXPECT_EQ(io.ec, reset) << "op " << i;
      EXPECT_EQ(io.n, 0u);
    } else {
      EXPECT_FALSE(io.ec) << "op " << i << ": " << io.ec.message();
      EXPECT_EQ(io.n, 1u);
      if (c.ops[i] == 'w') ++written;
    }
  }
  // A failed write moved nothing: the peer finds exactly the other writes.
  Bytes got;
  // a is still open, so a read with nothing written would wait until run gives up. The row "rrr"
  // is such a case.
  if (written > 0) {
    EXPECT_EQ(run(rt, read_some(&b, &got, 64)).n, written);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DuplexFault,
                         ::testing::Values(FaultCase{"first_write", 1, "www", 0},
                                           FaultCase{"third_mixed", 3, "wrwr", 2},
                                           FaultCase{"second_read", 2, "rrr", 1},
                                           FaultCase{"beyond_the_ops", 9, "wrw", -1},
                                           FaultCase{"disarmed", 0, "wr", -1}),
                         CaseName());

TEST(Duplex, CancelledReadTakesNothing) {
  Runtime rt;
  ManualClock clock;
  auto [a, b] = duplex(rt.executor(), 64);
  Bytes lost;
  // race answers with the index of the winner: 0 for the read, 1 for the sleep.
  auto attempt = [](DuplexStream* s, Bytes* d, ManualClock* ck) -> Awaitable<std::size_t> {
    auto r = co_await race(read_some(s, d, 8), ck->sleep(std::chrono::milliseconds(1)));
    co_return r.index();
  };
  auto task = rt.spawn(attempt(&b, &lost, &clock));
  settle(rt);
  clock.advance(std::chrono::milliseconds(1));
  settle(rt);
  auto r = task.try_join();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 1u);
  EXPECT_TRUE(lost.empty());
  // These bytes must go to the next read; a cancelled read still registered with the pipe could
  // take them.
  ASSERT_EQ(run(rt, write_some(&a, Bytes{4, 2})).n, 2u);
  Bytes got;
  EXPECT_EQ(run(rt, read_some(&b, &got, 8)).n, 2u);
  EXPECT_EQ(got, (Bytes{4, 2}));
}

// asio::async_read / async_write compose over the pipe as over a socket.
TEST(Duplex, ComposedReadAndWriteOfMoreThanTheCapacity) {
  Runtime rt;
  auto [a, b] = duplex(rt.executor(), 4096);
  // 1 << 20 is 1048576 bytes, 256 times the capacity, so neither side can finish unless the other
  // keeps moving.
  const Bytes data = pattern(1 << 20, 7);
  auto writer = [](DuplexStream* s, Bytes d) -> Awaitable<Io> {
    auto [ec, n] = co_await asio::async_write(*s, asio::buffer(d), tuple_awaitable);
    co_return Io{ec, n};
  };
  auto reader = [](DuplexStream* s, std::size_t n) -> Awaitable<Bytes> {
    Bytes d(n);
    auto [ec, got] = co_await asio::async_read(*s, asio::buffer(d), tuple_awaitable);
    // An empty result can't equal the data, so a failed or short read shows up in the comparison
    // below.
    if (ec || got != n) co_return Bytes{};
    co_return d;
  };
  auto w = rt.spawn(writer(&a, data));
  auto got = run(rt, reader(&b, data.size()));
  EXPECT_EQ(got, data);
  auto wr = run(rt, w.join());
  ASSERT_TRUE(wr.has_value());
  EXPECT_FALSE(wr->ec);
  EXPECT_EQ(wr->n, data.size());
}

// Many pipes on four worker threads, both directions busy at once, writes
// and reads of random sizes: every byte arrives, in order.
Awaitable<bool> pump_out(DuplexStream* s, Bytes data, unsigned seed) {
  std::mt19937 rng(seed);
  std::size_t at = 0;
  while (at < data.size()) {
    // Between 1 and 3000 bytes but never past the end, and never 0 because at is still below
    // data.size().
    std::size_t want = std::min<std::size_t>(data.size() - at, 1 + rng() % 3000);
    auto [ec, n] = co_await s->async_write_some(asio::buffer(data.data() + at, want),
                                                tuple_awaitable);
    if (ec) co_return false;
    // Advances by what was taken, not by what was asked, as the pipe may accept only part.
    at += n;
  }
  // pump_in stops at eof, so without this the reader at the other end would wait forever.
  s->shutdown_write();
  co_return true;
}
Awaitable<Bytes> pump_in(DuplexStream* s, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out, buf(4096);
  for (;;) {
    std::size_t want = 1 + rng() % buf.size();
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf.data(), want), tuple_awaitable);
    // Appends before looking at ec, so bytes that came along with an error code are not lost.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return Bytes{};
  }
}

TEST(Duplex, ManyConcurrentPipesMoveDataIntact) {
  Runtime rt({.worker_threads = 4});
  constexpr int kPipes = 24;
  struct Pipe {
    DuplexStream a, b;
    Bytes ab, ba;
  };
  // Sized once and never grown: the coroutines hold pointers to the streams inside, which a
  // reallocation would leave dangling.
  std::vector<Pipe> pipes(kPipes);
  std::vector<Task<bool>> writers;
  std::vector<Task<Bytes>> readers;
  for (int i = 0; i < kPipes; ++i) {
    auto& p = pipes[i];
    // Capacities run from 512 to 2743 bytes, below the largest write of 3000, so partial writes
    // can happen on every pipe.
    auto ends = duplex(rt.executor(), 512 + 97 * i);
    p.a = std::move(ends.first);
    p.b = std::move(ends.second);
    p.ab = pattern(150000 + 1000 * i, 100 + i);
    p.ba = pattern(90000 + 777 * i, 200 + i);
    writers.push_back(rt.spawn(pump_out(&p.a, p.ab, 300 + i)));
    writers.push_back(rt.spawn(pump_out(&p.b, p.ba, 400 + i)));
    readers.push_back(rt.spawn(pump_in(&p.b, 500 + i)));
    readers.push_back(rt.spawn(pump_in(&p.a, 600 + i)));
  }
  // Waiting for the writers first can't stall, since the readers are already spawned and drain the
  // pipes meanwhile.
  for (auto& w : writers) {
    auto r = run(rt, w.join());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
  }
  for (int i = 0; i < kPipes; ++i) {
    // Readers were pushed in pairs, the one on b first, so 2 * i holds the a-to-b bytes and 2 * i
    // + 1 the b-to-a bytes.
    auto ab = run(rt, readers[2 * i].join());
    auto ba = run(rt, readers[2 * i + 1].join());
    ASSERT_TRUE(ab.has_value() && ba.has_value());
    EXPECT_TRUE(*ab == pipes[i].ab) << "pipe " << i << " a->b";
    EXPECT_TRUE(*ba == pipes[i].ba) << "pipe " << i << " b->a";
  }
}

}  // namespace
}  // namespace velbrook::rt
