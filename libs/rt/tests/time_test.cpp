#include "support.h"

#include <velbrook/rt/clock.h>
#include <velbrook/rt/notify.h>
#include <velbrook/rt/time.h>

#include <stdexcept>
#include <vector>

namespace velbrook::rt {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Sleeps on the clock, then answers v; the probe shows when its frame ends.
Awaitable<int> after(ManualClock* clock, milliseconds d, int v, bool* unwound) {
  Probe p(unwound);
  co_await clock->sleep(d);
  co_return v;
}

Awaitable<void> after_void(ManualClock* clock, milliseconds d, bool* unwound) {
  Probe p(unwound);
  co_await clock->sleep(d);
}

struct RaceCase {
  const char* name;
  int a_ms, b_ms;
  std::size_t winner;
};

class Race : public ::testing::TestWithParam<RaceCase> {};

// The loser is cancelled and has unwound by the time the race answers.
TEST_P(Race, LoserIsClosedBeforeTheAnswer) {
  const RaceCase& c = GetParam();
  Runtime rt;
  ManualClock clock;
  bool a_gone = false, b_gone = false;
  struct Seen {
    std::size_t index = 9;
    int value = 0;
    bool loser_gone_at_answer = false;
  } seen;
  auto body = [](ManualClock* ck, RaceCase rc, bool* ag, bool* bg, Seen* out) -> Awaitable<void> {
    auto r = co_await race(after(ck, milliseconds(rc.a_ms), 1, ag),
                           after(ck, milliseconds(rc.b_ms), 2, bg));
    out->index = r.index();
    out->value = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
    out->loser_gone_at_answer = r.index() == 0 ? *bg : *ag;
  };
  auto task = rt.spawn(body(&clock, c, &a_gone, &b_gone, &seen));
  settle(rt);
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(milliseconds(std::min(c.a_ms, c.b_ms)));
  settle(rt);
  ASSERT_TRUE(task.is_finished());
  EXPECT_EQ(seen.index, c.winner);
  EXPECT_EQ(seen.value, static_cast<int>(c.winner) + 1);
  EXPECT_TRUE(seen.loser_gone_at_answer);
  EXPECT_EQ(clock.sleepers(), 0u);  // the loser's timer went with it
}

INSTANTIATE_TEST_SUITE_P(Table, Race,
                         ::testing::Values(RaceCase{"first_wins", 10, 50, 0},
                                           RaceCase{"second_wins", 50, 10, 1},
                                           RaceCase{"far_apart", 1, 100000, 0}),
                         CaseName());

TEST(RaceVoid, VoidSidesAndMixedSides) {
  Runtime rt;
  ManualClock clock;
  bool a = false, b = false;
  auto body = [](ManualClock* ck, bool* ag, bool* bg) -> Awaitable<std::pair<std::size_t, std::size_t>> {
    auto r1 = co_await race(after_void(ck, milliseconds(5), ag), after_void(ck, milliseconds(9), bg));
    auto r2 = co_await race(after_void(ck, milliseconds(9), ag), after(ck, milliseconds(5), 3, bg));
    co_return std::pair<std::size_t, std::size_t>{r1.index(), r2.index()};
  };
  auto task = rt.spawn(body(&clock, &a, &b));
  for (int i = 0; i < 20 && !task.is_finished(); ++i) {
    settle(rt);
    clock.advance(milliseconds(1));
  }
  settle(rt);
  auto r = task.try_join();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->first, 0u);
  EXPECT_EQ((*r)->second, 1u);
}

// A side that fails at once ends the race at once; the other is closed.
TEST(RaceFailure, WinnersExceptionIsRethrownWithoutWaiting) {
  Runtime rt;
  ManualClock clock;
  bool sleeper_gone = false;
  auto fails = []() -> Awaitable<int> {
    co_await yield();
    throw std::runtime_error("broke");
  };
  auto body = [](ManualClock* ck, Awaitable<int> f, bool* gone) -> Awaitable<std::string> {
    try {
      (void)co_await race(std::move(f), after(ck, milliseconds(60000), 2, gone));
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) + (*gone ? " closed" : " open");
    }
    co_return "no exception";
  };
  EXPECT_EQ(run(rt, body(&clock, fails(), &sleeper_gone)), "broke closed");
}

struct DeadlineCase {
  const char* name;
  int work_ms;
  int deadline_ms;
  bool timed_out;
};

class Deadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(Deadline, OnTheManualClock) {
  const DeadlineCase& c = GetParam();
  Runtime rt;
  ManualClock clock;
  bool work_gone = false;
  auto body = [](ManualClock* ck, DeadlineCase dc, bool* gone) -> Awaitable<Result<int, TimedOut>> {
    co_return co_await with_deadline(*ck, after(ck, milliseconds(dc.work_ms), 5, gone),
                                     milliseconds(dc.deadline_ms));
  };
  auto task = rt.spawn(body(&clock, c, &work_gone));
  settle(rt);
  const auto start = clock.now();
  // Step through time in 1 ms steps; the answer must come at the earlier
  // of the two times, not before.
  const int expect_at = std::min(c.work_ms, c.deadline_ms);
  for (int t = 0; t < expect_at; ++t) {
    EXPECT_FALSE(task.is_finished()) << "finished early at " << t << " ms";
    clock.advance(milliseconds(1));
    settle(rt);
  }
  ASSERT_TRUE(task.is_finished());
  EXPECT_EQ(clock.now() - start, milliseconds(expect_at));
  auto r = task.try_join();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(!(*r)->has_value(), c.timed_out);
  if (c.timed_out) {
    EXPECT_EQ((*r)->error().text(), "deadline has elapsed");
  } else {
    EXPECT_EQ(***r, 5);
  }
  EXPECT_TRUE(work_gone);
  EXPECT_EQ(clock.sleepers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, Deadline,
                         ::testing::Values(DeadlineCase{"work_first", 10, 15, false},
                                           DeadlineCase{"deadline_first", 20, 15, true},
                                           DeadlineCase{"zero_work", 0, 15, false},
                                           DeadlineCase{"one_ms_late", 16, 15, true}),
                         CaseName());

TEST(Deadline, RealClockEndsAWaitThatNeverFinishes) {
  Runtime rt;
  bool gone = false;
  auto forever = [](Probe p, Notify n) -> Awaitable<void> {
    co_await n.wait();
    (void)p;
  };
  auto body = [](Awaitable<void> w) -> Awaitable<bool> {
    auto r = co_await with_deadline(std::move(w), milliseconds(20));
    co_return !r.has_value();
  };
  EXPECT_TRUE(run(rt, body(forever(Probe(&gone), Notify()))));
  EXPECT_TRUE(gone);
}

TEST(ManualClockTest, SleepersAndTime) {
  Runtime rt;
  ManualClock clock;
  const auto t0 = clock.now();
  std::vector<int> woke;
  auto sleeper = [](ManualClock* ck, Clock::time_point at, int id, std::vector<int>* out) -> Awaitable<void> {
    co_await ck->sleep_until(at);
    out->push_back(id);
  };
  auto late = rt.spawn(sleeper(&clock, t0 + seconds(3), 3, &woke));
  auto early = rt.spawn(sleeper(&clock, t0 + seconds(1), 1, &woke));
  auto past = rt.spawn(sleeper(&clock, t0 - seconds(1), 0, &woke));
  settle(rt);
  EXPECT_EQ(woke, (std::vector<int>{0}));  // a time already passed returns at once
  EXPECT_EQ(clock.sleepers(), 2u);
  EXPECT_EQ(clock.next_due(), t0 + seconds(1));
  clock.set(t0 - seconds(5));  // never backwards
  EXPECT_EQ(clock.now(), t0);
  clock.advance(seconds(5));  // both due: woken in the order of their times
  settle(rt);
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(clock.next_due(), Clock::time_point::max());
}

}  // namespace
}  // namespace velbrook::rt
