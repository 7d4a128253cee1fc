#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "velbrook/net/pace.h"

#include <gtest/gtest.h>

#include "net_support.h"

namespace velbrook::net {
namespace {

using namespace testing;
namespace asio = rt::asio;

Awaitable<void> paced() {
  auto ex = co_await asio::this_coro::executor;
  auto [x, y] = socket_pair(ex);
  auto ch = handshake();
  Session a = Session::start(ex, framed_carrier(std::move(x)), std::move(ch.initiator), 0);
  Session b = Session::start(ex, framed_carrier(std::move(y)), std::move(ch.responder), 1);
  auto s = co_await a.open(bytes("tunnel"));
  auto in = co_await b.accept();
  if (!s || !in) co_return ADD_FAILURE();
  Pace pace;
  StreamWriter w = s->writer();
  rt::Clock& clock = rt::steady_clock();
  // Nothing in flight: at once. Then a chunk too large to fit even after a
  // full grant, with little in flight: at once too.
  EXPECT_TRUE(co_await paced_write(pace, w, std::vector<std::uint8_t>(60000, 1), clock));
  EXPECT_TRUE(co_await paced_write(pace, w, std::vector<std::uint8_t>(60000, 2), clock));
  // Now more than a grant is in flight: the third waits for progress,
  // although the stream's window would still take it.
  auto third = rt::spawn(ex, [](Pace& p, StreamWriter& wr, rt::Clock& c) -> Awaitable<bool> {
    co_return static_cast<bool>(co_await paced_write(p, wr, std::vector<std::uint8_t>(60000, 3), c));
  }(pace, w, clock));
  co_await clock.sleep(100ms);
  EXPECT_FALSE(third.is_finished());
  EXPECT_TRUE(pace.force());
  // The reader uses what came: the grants let the third go.
  std::size_t got = 0;
  while (got < 3 * 60000) {
    auto ev = co_await in->stream.recv();
    auto* d = ev ? std::get_if<StreamData>(&*ev) : nullptr;
    if (!d) co_return ADD_FAILURE();
    got += d->bytes.size();
    in->stream.consumed(d->bytes.size());
  }
  auto r = co_await third.join();
  EXPECT_TRUE(r && *r);
  EXPECT_EQ(pace.sent(), 3u * 60000);
  EXPECT_TRUE(pace.min_rtt());
}

TEST(PacedWrite, WaitsForGrantsWhileMoreThanAGrantIsInFlight) {
  rt::Runtime rt;
  run(rt, paced());
}

Awaitable<void> wait_limit() {
  auto ex = co_await asio::this_coro::executor;
  auto [x, y] = socket_pair(ex);
  auto ch = handshake();
  Session a = Session::start(ex, framed_carrier(std::move(x)), std::move(ch.initiator), 0);
  Session b = Session::start(ex, framed_carrier(std::move(y)), std::move(ch.responder), 1);
  auto s = co_await a.open(bytes("tunnel"));
  auto in = co_await b.accept();
  if (!s || !in) co_return ADD_FAILURE();
  rt::ManualClock clock;
  Pace pace;
  StreamWriter w = s->writer();
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(co_await paced_write(pace, w, std::vector<std::uint8_t>(60000, 1), clock));
  // The peer never reports: the wait ends at the wait limit and the chunk
  // goes anyway.
  auto third = rt::spawn(ex, [](Pace& p, StreamWriter& wr, rt::Clock& c) -> Awaitable<bool> {
    co_return static_cast<bool>(co_await paced_write(p, wr, std::vector<std::uint8_t>(60000, 3), c));
  }(pace, w, clock));
  co_await rt::steady_clock().sleep(30ms);
  EXPECT_FALSE(third.is_finished());
  clock.advance(std::chrono::seconds(3600));
  auto r = co_await rt::with_deadline(third.join(), 5s);
  EXPECT_TRUE(r && *r && **r);
}

TEST(PacedWrite, AWaitEndsAtTheWaitLimit) {
  rt::Runtime rt;
  run(rt, wait_limit());
}

}  // namespace
}  // namespace velbrook::net
