#include "support.h"

#include <velbrook/rt/mutex.h>
#include <velbrook/rt/notify.h>
#include <velbrook/rt/time.h>

#include <atomic>
#include <random>
#include <vector>

namespace velbrook::rt {
namespace {

using namespace testing;

Awaitable<void> wait_and_count(Notify n, int* count) {
  co_await n.wait();
  ++*count;
}

TEST(Notify, OnePermitIsKeptWhenNobodyWaits) {
  Runtime rt;
  Notify n;
  int woken = 0;
  n.notify_one();
  n.notify_one();  // still one permit
  auto a = rt.spawn(wait_and_count(n, &woken));
  auto b = rt.spawn(wait_and_count(n, &woken));
  settle(rt);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(n.waiting(), 1u);
  n.notify_one();
  settle(rt);
  EXPECT_EQ(woken, 2);
}

TEST(Notify, NotifyAllWakesEveryWaiterAndLeavesNoPermit) {
  Runtime rt;
  Notify n;
  int woken = 0;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(rt.spawn(wait_and_count(n, &woken)));
  settle(rt);
  EXPECT_EQ(n.waiting(), 5u);
  n.notify_all();
  settle(rt);
  EXPECT_EQ(woken, 5);
  auto late = rt.spawn(wait_and_count(n, &woken));
  settle(rt);
  EXPECT_EQ(woken, 5);  // no permit was left behind
  late.abort();
  settle(rt);
}

TEST(Notify, CancelledWaiterDoesNotSwallowTheWake) {
  Runtime rt;
  Notify n;
  int woken = 0;
  auto gone = rt.spawn(wait_and_count(n, &woken));
  auto stays = rt.spawn(wait_and_count(n, &woken));
  settle(rt);
  gone.abort();
  settle(rt);
  EXPECT_EQ(n.waiting(), 1u);
  n.notify_one();
  settle(rt);
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(stays.is_finished());
}

TEST(Mutex, TryLockAndGuard) {
  Mutex m;
  {
    auto g = m.try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock().has_value());
  }
  EXPECT_FALSE(m.is_locked());
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  g->unlock();
  EXPECT_FALSE(m.is_locked());
}

TEST(Mutex, WaitersGetTheLockInTurn) {
  Runtime rt;
  Mutex m;
  std::vector<int> order;
  auto holder = m.try_lock();
  auto take = [](Mutex mx, std::vector<int>* out, int id) -> Awaitable<void> {
    auto g = co_await mx.lock();
    out->push_back(id);
    co_await yield();
  };
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(rt.spawn(take(m, &order, i)));
  settle(rt);
  EXPECT_TRUE(order.empty());
  holder.reset();
  settle(rt);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(m.is_locked());
}

// A waiter woken at the very moment it loses a race hands its turn on: the
// next waiter gets the lock instead of the lock being left free with
// nobody woken.
TEST(Mutex, WokenWaiterThatLosesARacePassesTheTurnOn) {
  Runtime rt;
  ManualClock clock;
  Mutex m;
  auto holder = m.try_lock();
  auto impatient = [](Mutex mx, ManualClock* c) -> Awaitable<std::size_t> {
    auto r = co_await race(mx.lock(), c->sleep(std::chrono::milliseconds(1)));
    co_return r.index();
  };
  bool second_got_it = false;
  auto patient = [](Mutex mx, bool* got) -> Awaitable<void> {
    auto g = co_await mx.lock();
    *got = true;
  };
  auto first = rt.spawn(impatient(m, &clock));
  settle(rt);
  auto second = rt.spawn(patient(m, &second_got_it));
  settle(rt);
  clock.advance(std::chrono::milliseconds(1));  // the first waiter's timer fires
  holder.reset();                                // and it is woken for the lock
  settle(rt);
  auto r = first.try_join();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 1u);  // the timer won
  EXPECT_TRUE(second_got_it);
  EXPECT_FALSE(m.is_locked());
}

TEST(Notify, WokenWaiterThatLosesARacePassesTheWakeOn) {
  Runtime rt;
  ManualClock clock;
  Notify n;
  int woken = 0;
  auto impatient = [](Notify nt, ManualClock* c) -> Awaitable<void> {
    (void)co_await race(nt.wait(), c->sleep(std::chrono::milliseconds(1)));
  };
  auto first = rt.spawn(impatient(n, &clock));
  settle(rt);
  auto second = rt.spawn(wait_and_count(n, &woken));
  settle(rt);
  clock.advance(std::chrono::milliseconds(1));
  n.notify_one();
  settle(rt);
  EXPECT_TRUE(first.is_finished());
  EXPECT_EQ(woken, 1);
}

// Counts holders inside the critical section; unwinding keeps it right.
struct Holding {
  explicit Holding(std::atomic<int>* h, std::atomic<int>* peak) : holders(h) {
    int now = holders->fetch_add(1) + 1;
    int p = peak->load();
    while (now > p && !peak->compare_exchange_weak(p, now)) {
    }
  }
  ~Holding() { holders->fetch_sub(1); }
  std::atomic<int>* holders;
};

struct Shared {
  Mutex m;
  std::atomic<int> holders{0};
  std::atomic<int> peak{0};
  std::atomic<int> acquired{0};
};

Awaitable<void> hold(Shared* s, int yields) {
  auto g = co_await s->m.lock();
  Holding h(&s->holders, &s->peak);
  s->acquired.fetch_add(1);
  for (int i = 0; i < yields; ++i) co_await yield();
}

Awaitable<void> give_up_after(int yields) {
  for (int i = 0; i < yields; ++i) co_await yield();
}

// Many waiters on four threads; some attempts race a short wait and are
// cancelled in line or while holding, some tasks are aborted from outside.
// The lock is never held twice and is free at the end.
Awaitable<void> contender(Shared* s, std::vector<int> plan) {
  for (std::size_t i = 0; i + 1 < plan.size(); i += 2) {
    if (plan[i] == 0) {
      co_await hold(s, plan[i + 1]);
    } else {
      (void)co_await race(hold(s, plan[i + 1]), give_up_after(plan[i]));
    }
  }
}

TEST(Mutex, CancellationNeverLeavesTwoHoldersOrALostLock) {
  Runtime rt({.worker_threads = 4});
  Shared s;
  std::mt19937 rng(20261231);
  std::uniform_int_distribution<int> pick(0, 3), hold_for(0, 3);
  std::vector<Task<void>> tasks;
  for (int t = 0; t < 48; ++t) {
    std::vector<int> plan;
    for (int j = 0; j < 40; ++j) {
      plan.push_back(pick(rng));  // 0: wait it out; n: give up after n yields
      plan.push_back(hold_for(rng));
    }
    tasks.push_back(rt.spawn(contender(&s, std::move(plan))));
  }
  // Abort a fixed selection of tasks while they run.
  for (int t = 0; t < 48; t += 5) tasks[t].abort();
  for (auto& t : tasks) (void)run(rt, t.join());
  EXPECT_EQ(s.peak.load(), 1);
  EXPECT_EQ(s.holders.load(), 0);
  EXPECT_GT(s.acquired.load(), 0);
  EXPECT_FALSE(s.m.is_locked());
  EXPECT_TRUE(s.m.try_lock().has_value());
}

}  // namespace
}  // namespace velbrook::rt
