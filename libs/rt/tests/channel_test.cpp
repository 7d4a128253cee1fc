/*
 * Checks how bounded and unbounded channels deliver, refuse, wait and end as senders and receivers
 * come and go. Most cases use one runtime without workers: a coroutine is spawned, `settle` lets
 * it get as far as it can, and the test then inspects what it wrote through pointers. A parameter
 * table covers closing for both kinds of channel, and the last test uses real threads.
 */
#include "support.h"

#include <velbrook/rt/channel.h>
#include <velbrook/rt/time.h>

#include <memory>
#include <thread>
#include <vector>

namespace velbrook::rt {
namespace {

using namespace testing;

// What happens to a channel holding two items when its senders go or its
// receiver closes it, for both kinds of channel.
struct CloseCase {
  const char* name;
  bool bounded;
  bool drop_strong;     // drop every strong sender
  bool receiver_close;  // the receiver closes the channel
  bool upgrade_ok;      // the weak sender can still be upgraded
  bool send_ok;         // a send through a live strong sender succeeds
  bool ends;            // after the two items the receiver sees the end
};

class ChannelClosing : public ::testing::TestWithParam<CloseCase> {};

// Queues 1 and 2, applies the row's closing steps, then checks the weak sender, the two queued
// items and finally how the drained channel reports itself.
template <class S>
void exercise(Runtime& rt, std::pair<S, Receiver<int>> ends, const CloseCase& c) {
  auto& [tx, rx] = ends;
  auto weak = tx.downgrade();
  S clone = tx;  // a second strong sender
  auto sent1 = [&](S& s, int v) {
    // A bounded `send` is awaited, so `try_send` stands in for it here; the unbounded `send`
    // answers directly.
    if constexpr (std::is_same_v<S, Sender<int>>) return s.try_send(v).has_value();
    else return s.send(v).has_value();
  };
  ASSERT_TRUE(sent1(tx, 1));
  ASSERT_TRUE(sent1(clone, 2));
  if (c.drop_strong) {
    // Both strong senders must go, as either one alone would keep the channel open.
    tx = S();
    clone = S();
  }
  if (c.receiver_close) rx.close();
  auto up = weak.upgrade();
  EXPECT_EQ(up.has_value(), c.upgrade_ok);
  EXPECT_EQ(weak.expired(), !c.upgrade_ok);
  if (up) {
    // `tx` is empty once the strong senders were dropped, so the comparison counts only when they
    // were kept.
    EXPECT_TRUE(up->same_channel(tx) || c.drop_strong);
    EXPECT_EQ(sent1(*up, 3), c.send_ok);
    EXPECT_EQ(up->is_closed(), c.receiver_close);
    up.reset();
  }
  std::vector<int> got;
  for (int i = 0; i < 2; ++i) {
    // Both items must still arrive in order, whichever side closed the channel.
    auto v = run(rt, rx.recv());
    ASSERT_TRUE(v.has_value());
    got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  if (c.send_ok) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 3);
  }
  auto last = rx.try_recv();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error(), c.ends ? TryRecvError::Closed : TryRecvError::Empty);
  if (c.ends) {
    // Tried only on an ended channel; with a live sender and an empty queue `recv` would keep
    // waiting.
    EXPECT_FALSE(run(rt, rx.recv()).has_value());
  }
}

TEST_P(ChannelClosing, StrongAndWeakSenders) {
  const CloseCase& c = GetParam();
  Runtime rt;
  if (c.bounded) exercise(rt, channel<int>(4), c);
  else exercise(rt, unbounded_channel<int>(), c);
}

// Losing the strong senders defeats the upgrade, whereas a receiver's close still permits it but
// makes the send fail.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelClosing,
    ::testing::Values(
        // name                      bounded drop  close upgrade send  ends
        CloseCase{"open_unbounded", false, false, false, true, true, false},
        CloseCase{"open_bounded", true, false, false, true, true, false},
        CloseCase{"senders_gone_unbounded", false, true, false, false, false, true},
        CloseCase{"senders_gone_bounded", true, true, false, false, false, true},
        CloseCase{"receiver_closed_unbounded", false, false, true, true, false, true},
        CloseCase{"receiver_closed_bounded", true, false, true, true, false, true},
        CloseCase{"both_unbounded", false, true, true, false, false, true}),
    CaseName());

TEST(Channel, WeakSenderAloneNeverKeepsTheReceiverWaiting) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  auto weak = tx.downgrade();
  // The outer optional tells whether `recv` returned, the inner one what it answered; an empty
  // inner value is the end of the channel.
  std::optional<std::optional<int>> got;
  auto wait = [](Receiver<int>* r, std::optional<std::optional<int>>* out) -> Awaitable<void> {
    out->emplace(co_await r->recv());
  };
  // The handle is kept to the end of the test, since dropping a Task aborts it.
  auto task = rt.spawn(wait(&rx, &got));
  settle(rt);
  EXPECT_FALSE(got.has_value());
  tx = UnboundedSender<int>();  // only the weak one is left
  settle(rt);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(weak.upgrade().has_value());
}

// The items are move-only, so a refused value can be seen again only if the error carries it back.
TEST(Channel, RefusedSendsHandTheValueBack) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).has_value());
  auto full = tx.try_send(std::make_unique<int>(2));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, TrySendError<std::unique_ptr<int>>::Kind::Full);
  EXPECT_EQ(*full.error().value, 2);
  rx.close();
  auto closed = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(closed.has_value());
  // The first item was not taken out, so the single slot is still occupied: Closed takes
  // precedence over Full.
  EXPECT_EQ(closed.error().kind, TrySendError<std::unique_ptr<int>>::Kind::Closed);
  EXPECT_EQ(*closed.error().value, 3);

  auto [utx, urx] = unbounded_channel<std::unique_ptr<int>>();
  { auto gone = std::move(urx); }
  // Destroying the receiver refuses sends just as `close()` does.
  auto r = utx.send(std::make_unique<int>(4));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error().value, 4);
}

TEST(Channel, BoundedSendWaitsForRoom) {
  Runtime rt;
  auto [tx, rx] = channel<int>(2);
  int sent = 0;
  auto fill = [](Sender<int> s, int* count) -> Awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto r = co_await s.send(i);
      if (!r) co_return;
      ++*count;
    }
  };
  auto task = rt.spawn(fill(tx, &sent));
  settle(rt);
  // Values 0 and 1 fill both slots and the third send waits.
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(rx.size(), 2u);
  for (int want = 0; want < 5; ++want) {
    auto v = run(rt, rx.recv());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, want);
    // Lets the waiting sender use the slot just freed. After the first receive `sent` becomes 3,
    // and after the third it is 5.
    settle(rt);
  }
  EXPECT_EQ(sent, 5);
}

TEST(Channel, DroppingTheReceiverWakesBlockedSendersAndDropsItems) {
  Runtime rt;
  auto [tx, rx] = channel<std::shared_ptr<int>>(1);
  auto item = std::make_shared<int>(1);
  ASSERT_TRUE(tx.try_send(item).has_value());
  std::optional<bool> second_ok;
  auto push = [](Sender<std::shared_ptr<int>> s, std::optional<bool>* ok) -> Awaitable<void> {
    auto r = co_await s.send(std::make_shared<int>(2));
    ok->emplace(r.has_value());
  };
  auto task = rt.spawn(push(tx, &second_ok));
  settle(rt);
  EXPECT_FALSE(second_ok.has_value());
  // One reference is held here and one by the queue; the blocked sender carries a different
  // object.
  EXPECT_EQ(item.use_count(), 2);
  { auto gone = std::move(rx); }
  // Checked before `settle`, so the receiver's destruction itself must release the item, with no
  // help from the runtime.
  EXPECT_EQ(item.use_count(), 1);  // the queued copy went with the receiver
  settle(rt);
  ASSERT_TRUE(second_ok.has_value());
  EXPECT_FALSE(*second_ok);
  EXPECT_TRUE(tx.is_closed());
}

// Queued items that hold a sender of their own channel: dropping the
// receiver releases them without deadlocking on the channel's lock.
TEST(Channel, ItemsHoldingSendersOfTheirOwnChannel) {
  struct Item {
    std::shared_ptr<UnboundedSender<Item>> back;
  };
  auto [tx, rx] = unbounded_channel<Item>();
  auto weak = tx.downgrade();
  ASSERT_TRUE(tx.send(Item{std::make_shared<UnboundedSender<Item>>(tx)}).has_value());
  // The only strong sender left now sits inside the channel's own queue.
  tx = UnboundedSender<Item>();
  EXPECT_TRUE(weak.upgrade().has_value());  // the queued item keeps it open
  { auto gone = std::move(rx); }
  EXPECT_FALSE(weak.upgrade().has_value());
}

TEST(Channel, ReceiveThatLosesARaceTakesNothing) {
  Runtime rt;
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  auto attempt = [](Receiver<int>* r, ManualClock* c) -> Awaitable<bool> {
    auto out = co_await race(r->recv(), c->sleep(std::chrono::milliseconds(5)));
    co_return out.index() == 0;
  };
  auto task = rt.spawn(attempt(&rx, &clock));
  settle(rt);
  clock.advance(std::chrono::milliseconds(5));
  // The runtime is not driven between the advance and this send, so both sides of the race are
  // ready when it next runs and either may win.
  ASSERT_TRUE(tx.send(11).has_value());
  settle(rt);
  auto won = task.try_join();
  // The outer optional says the task finished, the Result that it did not throw; `**won` is then
  // the bool from `attempt`.
  ASSERT_TRUE(won && won->has_value());
  // If the sleep won, the cancelled `recv` must have left 11 in the queue. If `recv` won, it took
  // the value and nothing remains to check.
  if (!**won) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 11);
  }
}

TEST(Channel, SenderClosedWaitsForTheReceiver) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  bool done = false;
  auto wait = [](UnboundedSender<int> s, bool* d) -> Awaitable<void> {
    co_await s.closed();
    *d = true;
  };
  auto task = rt.spawn(wait(tx, &done));
  settle(rt);
  EXPECT_FALSE(done);
  // The receiver object still exists; closing it is enough to complete `closed()`.
  rx.close();
  settle(rt);
  EXPECT_TRUE(done);
}

// Producers on their own threads, a consumer on the runtime's workers:
// everything arrives, and each producer's items in its order.
TEST(Channel, ProducersOnManyThreads) {
  Runtime rt({.worker_threads = 3});
  // That makes 18000 items through 64 slots, so producers meet a full channel unless the consumer
  // keeps up.
  constexpr int kProducers = 6, kEach = 3000;
  auto [tx, rx] = channel<std::pair<int, int>>(64);
  auto consume = [](Receiver<std::pair<int, int>> r) -> Awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto v = co_await r.recv()) {
      // `next[p]` is the number expected from producer p, so a lost, repeated or reordered item
      // shows up as a mismatch. The answer {-1} cannot equal the expected vector.
      if (v->second != next[v->first]) co_return std::vector<int>{-1};
      ++next[v->first];
      ++total;
    }
    co_return next;
  };
  auto consumer = rt.spawn(consume(std::move(rx)));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a copy of the sender, which is gone by the time the thread's work is over.
    producers.emplace_back([&rt, p, s = tx]() mutable {
      auto push = [](Sender<std::pair<int, int>> snd, int id) -> Awaitable<void> {
        for (int i = 0; i < kEach; ++i) (void)co_await snd.send({id, i});
      };
      // Half the producers wait for room on the runtime, half spin on try_send.
      if (p % 2 == 0) {
        (void)rt.block_on(push(std::move(s), p));
      } else {
        for (int i = 0; i < kEach; ++i) {
          std::pair<int, int> v{p, i};
          for (;;) {
            auto r = s.try_send(v);
            if (r) break;
            v = r.error().value;
            std::this_thread::yield();
          }
        }
      }
    });
  }
  // The original sender must go too, or the consumer's loop would not see the end and the join
  // below would wait forever.
  tx = Sender<std::pair<int, int>>();
  for (auto& t : producers) t.join();
  auto got = run(rt, consumer.join());
  ASSERT_TRUE(got.has_value());
  // Six counters of 3000 each also catch items missing from a producer's tail, which the order
  // check alone would miss.
  EXPECT_EQ(*got, std::vector<int>(kProducers, kEach));
}

}  // namespace
}  // namespace velbrook::rt
