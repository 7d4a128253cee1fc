/*
 * Checks the one-value channel that oneshot() makes: what the sender gets back when the receiver
 * has gone, and what the receiver sees when the sender has. Waiting sides run as spawned tasks,
 * and settle is called before and after the event under test, to show first that the task is
 * parked and then that the event woke it. A ManualClock decides when a competing sleep ends.
 */
#include "support.h"

#include <velbrook/rt/oneshot.h>
#include <velbrook/rt/time.h>

#include <memory>

namespace velbrook::rt {
namespace {

using namespace testing;

TEST(Oneshot, SendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  auto value = std::make_unique<int>(42);
  // Kept because value is null after the move; comparing addresses then proves that the same
  // object came back.
  int* raw = value.get();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(std::move(value));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error(), nullptr);
  EXPECT_EQ(r.error().get(), raw);  // the very same value came back
  EXPECT_EQ(*r.error(), 42);
}

TEST(Oneshot, ClosedReceiverAlsoRefuses) {
  auto [tx, rx] = oneshot<int>();
  // The receiver still exists here, and close() alone is enough to make send refuse.
  rx.close();
  auto r = tx.send(5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 5);
}

TEST(Oneshot, ReceiverLearnsTheSenderIsGone) {
  Runtime rt;
  {
    // Dropped before the receiver waits.
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    auto r = run(rt, rx.recv());
    EXPECT_FALSE(r.has_value());
    // With the sender gone this answers Closed; Empty is the answer while a value may still come.
    auto t = rx.try_recv();
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), TryRecvOneshot::Closed);
  }
  {
    // Dropped while the receiver waits.
    auto [tx, rx] = oneshot<int>();
    // Two layers: the optional tells whether recv has finished, the Result inside whether it
    // brought a value.
    std::optional<Result<int, OneshotClosed>> got;
    auto wait = [](OneshotReceiver<int>* r, std::optional<Result<int, OneshotClosed>>* out)
        -> Awaitable<void> { out->emplace(co_await r->recv()); };
    auto task = rt.spawn(wait(&rx, &got));
    settle(rt);
    EXPECT_FALSE(got.has_value());
    { auto gone = std::move(tx); }
    settle(rt);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
}

TEST(Oneshot, ValueArrivesBeforeOrWhileWaiting) {
  Runtime rt;
  {
    auto [tx, rx] = oneshot<int>();
    // Nobody is receiving yet, so the channel has to hold the value until recv is called.
    EXPECT_TRUE(tx.send(1).has_value());
    auto r = run(rt, rx.recv());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 1);
  }
  {
    auto [tx, rx] = oneshot<int>();
    // Finding the channel empty does not use up the receiver: the recv below still gets the value.
    auto t = rx.try_recv();
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), TryRecvOneshot::Empty);
    std::optional<Result<int, OneshotClosed>> got;
    auto wait = [](OneshotReceiver<int>* r, std::optional<Result<int, OneshotClosed>>* out)
        -> Awaitable<void> { out->emplace(co_await r->recv()); };
    auto task = rt.spawn(wait(&rx, &got));
    settle(rt);
    EXPECT_TRUE(tx.send(2).has_value());
    settle(rt);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, 2);
  }
}

// A receive that loses a race leaves the value for the next receive.
TEST(Oneshot, ReceiveThatLosesARaceKeepsTheValue) {
  Runtime rt;
  ManualClock clock;
  auto [tx, rx] = oneshot<int>();
  // Answers true if the receive won, as it is the first argument and so has index 0.
  auto first = [](OneshotReceiver<int>* r, ManualClock* c) -> Awaitable<bool> {
    auto out = co_await race(r->recv(), c->sleep(std::chrono::seconds(1)));
    co_return out.index() == 0;
  };
  auto task = rt.spawn(first(&rx, &clock));
  settle(rt);
  // There is no settle between this and the send. One would let the cancelled receive finish
  // first, and the two events would no longer overlap.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(tx.send(9).has_value());  // sent as the receive is being cancelled
  settle(rt);
  auto won = task.try_join();
  ASSERT_TRUE(won && won->has_value());
  EXPECT_FALSE(**won);
  auto again = run(rt, rx.recv());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 9);
}

TEST(Oneshot, SenderCanWaitForTheReceiverToGo) {
  Runtime rt;
  auto [tx, rx] = oneshot<int>();
  bool done = false;
  auto wait = [](OneshotSender<int>* s, bool* d) -> Awaitable<void> {
    // Waits for the receiver's end without sending anything; dropping rx is what completes it.
    co_await s->closed();
    *d = true;
  };
  auto task = rt.spawn(wait(&tx, &done));
  settle(rt);
  EXPECT_FALSE(done);
  { auto gone = std::move(rx); }
  settle(rt);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace velbrook::rt
