#include "support.h"

#include <velbrook/rt/time.h>
#include <velbrook/rt/watch.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velbrook::rt {
namespace {

using namespace testing;

// Records every value a receiver wakes up for, until the sender is gone.
Awaitable<void> record(WatchReceiver<int> rx, std::vector<int>* seen, bool* closed) {
  for (;;) {
    auto r = co_await rx.changed();
    if (!r) {
      *closed = true;
      co_return;
    }
    seen->push_back(rx.get());
  }
}

struct Step {
  enum Kind { Send, IfModified, Modify } kind;
  int value;
};

struct WakeCase {
  const char* name;
  int initial;
  std::vector<Step> steps;
  std::vector<int> wakes;  // the values the receiver is woken for, in order
};

class WatchWakes : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WatchWakes, WakesOnlyOnRealChanges) {
  const WakeCase& c = GetParam();
  Runtime rt;
  auto [tx, rx] = watch(c.initial);
  std::vector<int> seen;
  bool closed = false;
  auto reader = rt.spawn(record(std::move(rx), &seen, &closed));
  settle(rt);
  int current = c.initial;
  for (const Step& s : c.steps) {
    switch (s.kind) {
      case Step::Send:
        EXPECT_EQ(tx.send(s.value), current != s.value);
        break;
      case Step::IfModified:
        tx.send_if_modified([&](int& v) {
          if (v == s.value) return false;
          v = s.value;
          return true;
        });
        break;
      case Step::Modify:
        tx.send_modify([&](int& v) { v = s.value; });
        break;
    }
    current = s.value;
    settle(rt);  // the reader sees each step before the next
  }
  EXPECT_EQ(seen, c.wakes);
  EXPECT_FALSE(closed);
  tx = WatchSender<int>();
  settle(rt);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(reader.is_finished());
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatchWakes,
    ::testing::Values(
        WakeCase{"same_value_never_wakes", 1, {{Step::Send, 1}, {Step::Send, 1}}, {}},
        WakeCase{"each_real_change_wakes_once",
                 1,
                 {{Step::Send, 2}, {Step::Send, 2}, {Step::Send, 3}, {Step::Send, 1}},
                 {2, 3, 1}},
        WakeCase{"back_and_forth",
                 0,
                 {{Step::Send, 5}, {Step::Send, 0}, {Step::Send, 0}, {Step::Send, 5}},
                 {5, 0, 5}},
        WakeCase{"if_modified_false_is_silent",
                 4,
                 {{Step::IfModified, 4}, {Step::IfModified, 6}, {Step::IfModified, 6}},
                 {6}},
        WakeCase{"modify_always_wakes",
                 4,
                 {{Step::Modify, 4}, {Step::Modify, 4}, {Step::Modify, 9}},
                 {4, 4, 9}}),
    CaseName());

TEST(Watch, SendAnswersWhetherItChanged) {
  auto [tx, rx] = watch(std::string("a"));
  EXPECT_FALSE(tx.send("a"));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send("b"));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow(), "b");
  EXPECT_TRUE(rx.has_changed());  // borrow does not mark seen
  EXPECT_EQ(rx.get(), "b");
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ManyChangesBetweenLooksWakeOnceWithTheLatest) {
  Runtime rt;
  auto [tx, rx] = watch(0);
  std::vector<int> seen;
  bool closed = false;
  auto reader = rt.spawn(record(std::move(rx), &seen, &closed));
  settle(rt);
  for (int i = 1; i <= 5; ++i) tx.send(i);
  settle(rt);
  EXPECT_EQ(seen, (std::vector<int>{5}));
}

TEST(Watch, SenderGoneEndsWaitersButUnseenValueComesFirst) {
  Runtime rt;
  {
    // A receiver already waiting is woken with WatchClosed.
    auto [tx, rx] = watch(1);
    bool closed = false;
    std::vector<int> seen;
    auto reader = rt.spawn(record(rx, &seen, &closed));
    settle(rt);
    EXPECT_FALSE(closed);
    { auto gone = std::move(tx); }
    settle(rt);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(rx.sender_alive());
  }
  {
    // A change the receiver has not seen is still delivered, then the end.
    auto [tx, rx] = watch(1);
    tx.send(2);
    { auto gone = std::move(tx); }
    std::vector<int> seen;
    bool closed = false;
    run(rt, record(std::move(rx), &seen, &closed));
    EXPECT_EQ(seen, (std::vector<int>{2}));
    EXPECT_TRUE(closed);
  }
}

// A wait for a change that loses a race leaves the change unseen.
TEST(Watch, ChangeArrivingAsTheWaitIsCancelledStaysUnseen) {
  Runtime rt;
  ManualClock clock;
  auto [tx, rx] = watch(0);
  auto attempt = [](WatchReceiver<int>* r, ManualClock* c) -> Awaitable<std::size_t> {
    auto out = co_await race(r->changed(), c->sleep(std::chrono::milliseconds(1)));
    co_return out.index();
  };
  auto task = rt.spawn(attempt(&rx, &clock));
  settle(rt);
  clock.advance(std::chrono::milliseconds(1));
  tx.send(3);
  settle(rt);
  auto r = task.try_join();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 1u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get(), 3);
}

TEST(Watch, ReceiverCountsAndSubscribe) {
  auto [tx, rx] = watch(7);
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    auto copy = rx;
    auto sub = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
    tx.send(8);
    EXPECT_TRUE(copy.has_changed());
    EXPECT_TRUE(sub.has_changed());
    auto late = tx.subscribe();  // counts the current value as seen
    EXPECT_FALSE(late.has_changed());
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // With no receiver left the value is still kept for later subscribers.
  tx.send(9);
  EXPECT_EQ(tx.subscribe().get(), 9);
}

// A writer thread and readers on a worker pool: every reader sees a strictly
// increasing sequence that ends at the last value, never a repeat.
TEST(Watch, ReadersOnOtherThreadsSeeOnlyChanges) {
  Runtime rt({.worker_threads = 4});
  auto ends = watch(0);
  WatchSender<int> tx = std::move(ends.first);
  WatchReceiver<int> rx = std::move(ends.second);
  constexpr int kLast = 2000;
  constexpr int kReaders = 6;
  std::vector<std::vector<int>> seen(kReaders);
  std::vector<Task<void>> readers;
  std::atomic<int> ready{0};
  auto reader = [](WatchReceiver<int> r, std::vector<int>* out, std::atomic<int>* up)
      -> Awaitable<void> {
    up->fetch_add(1);
    while (co_await r.changed()) {
      out->push_back(r.get());
    }
  };
  for (int i = 0; i < kReaders; ++i) readers.push_back(rt.spawn(reader(rx, &seen[i], &ready)));
  while (ready.load() < kReaders) std::this_thread::yield();
  std::thread writer([&tx] {
    for (int i = 1; i <= kLast; ++i) {
      tx.send(i);
      tx.send(i);  // a repeat never wakes anyone
    }
    tx = WatchSender<int>();
  });
  writer.join();
  for (auto& r : readers) {
    auto res = run(rt, r.join());
    EXPECT_TRUE(res.has_value());
  }
  for (const auto& s : seen) {
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back(), kLast);
    for (std::size_t i = 1; i < s.size(); ++i) ASSERT_LT(s[i - 1], s[i]);
  }
}

}  // namespace
}  // namespace velbrook::rt
