/*
 * Checks what a Task handle controls: dropping or aborting it unwinds the coroutine, detaching
 * lets the coroutine go on alone, and join hands over the value or the error. Bodies park on a
 * Notify, often one that nobody signals, so a test can act while they are suspended. Flags and
 * counters set by destructors show that a frame was really destroyed. The last two tests cover
 * run_blocking, which runs a callable on another thread and brings its result back to the awaiting
 * coroutine.
 */
#include "support.h"

#include <velbrook/rt/notify.h>
#include <velbrook/rt/task.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velbrook::rt {
namespace {

using namespace testing;

// Parks forever (nobody notifies) while holding a probe.
Awaitable<void> park_with(Probe probe, Notify never) {
  // The probe is a by-value parameter, so it lives in the coroutine frame and sets its flag when
  // the frame is destroyed, even though this wait never completes.
  co_await never.wait();
  (void)probe;
}

TEST(Task, DroppingTheHandleAbortsAndUnwinds) {
  Runtime rt;
  bool unwound = false;
  {
    auto task = rt.spawn(park_with(Probe(&unwound), Notify()));
    settle(rt);
    EXPECT_FALSE(unwound);
    EXPECT_EQ(rt.live_tasks(), 1u);
  }
  // The brace above dropped the handle and so requested the abort; settle then runs the handlers
  // that carry out the unwinding.
  settle(rt);
  EXPECT_TRUE(unwound);
  EXPECT_EQ(rt.live_tasks(), 0u);
}

TEST(Task, AbortBeforeItEverRan) {
  Runtime rt;
  bool unwound = false;
  auto task = rt.spawn(park_with(Probe(&unwound), Notify()));
  // Nothing has been polled yet, so the body never started. Its arguments are already held for it
  // all the same, and the probe among them must still be destroyed.
  task.abort();
  settle(rt);
  EXPECT_TRUE(unwound);
  auto r = task.try_join();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, TaskError::Kind::Aborted);
}

TEST(Task, DetachedTaskRunsToItsEnd) {
  Runtime rt;
  Notify go;
  bool unwound = false;
  auto body = [](Probe p, Notify n) -> Awaitable<void> {
    co_await n.wait();
    (void)p;
  };
  // Without detach() the temporary handle would die at the end of this statement and abort the
  // task.
  rt.spawn(body(Probe(&unwound), go)).detach();
  settle(rt);
  EXPECT_FALSE(unwound);
  go.notify_one();
  settle(rt);
  EXPECT_TRUE(unwound);
}

// kind and text are compared only when ok is false, so the kind in the "value" row is a filler.
struct JoinCase {
  const char* name;
  int behaviour;  // 0: returns 7, 1: throws, 2: is aborted
  bool ok;
  TaskError::Kind kind;
  const char* text;
};

class TaskJoin : public ::testing::TestWithParam<JoinCase> {};

Awaitable<int> behave(int how, Notify never) {
  // An exception in a coroutine body goes to its promise, so it comes out through join and not at
  // the call to behave.
  if (how == 1) throw std::runtime_error("the body failed");
  if (how == 2) co_await never.wait();
  co_return 7;
}

TEST_P(TaskJoin, AnswersValueOrError) {
  const JoinCase& c = GetParam();
  Runtime rt;
  auto task = rt.spawn(behave(c.behaviour, Notify()));
  if (c.behaviour == 2) {
    // Lets the body reach its wait, so the abort meets a parked task rather than one that has not
    // started.
    settle(rt);
    task.abort();
  }
  auto waiter = [](Task<int>* t) -> Awaitable<Result<int, TaskError>> { co_return co_await t->join(); };
  auto r = run(rt, waiter(&task));
  EXPECT_EQ(r.has_value(), c.ok);
  if (r) {
    EXPECT_EQ(*r, 7);
  } else {
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
  }
  // The answer is given once.
  auto again = run(rt, waiter(&task));
  // Holds for every row: even the task that returned 7 has no value left for a second join.
  EXPECT_FALSE(again.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TaskJoin,
    ::testing::Values(JoinCase{"value", 0, true, TaskError::Kind::Aborted, ""},
                      JoinCase{"exception", 1, false, TaskError::Kind::Failed, "the body failed"},
                      JoinCase{"aborted", 2, false, TaskError::Kind::Aborted, "aborted"}),
    CaseName());

TEST(Task, FinishedWaitsWithoutTakingTheAnswer) {
  Runtime rt;
  Notify go;
  auto body = [](Notify n) -> Awaitable<int> {
    co_await n.wait();
    co_return 3;
  };
  auto task = rt.spawn(body(go));
  bool ended = false;
  auto watcher = [](Task<int>* t, bool* e) -> Awaitable<void> {
    // Only waits for the end and leaves the answer in place, which is why try_join below still
    // gets the 3.
    co_await t->finished();
    *e = true;
  };
  auto w = rt.spawn(watcher(&task, &ended));
  settle(rt);
  EXPECT_FALSE(ended);
  go.notify_one();
  settle(rt);
  EXPECT_TRUE(ended);
  auto r = task.try_join();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, 3);
}

// Handles dropped on the test's thread abort tasks parked on worker threads.
TEST(Task, AbortFromAnotherThread) {
  Runtime rt({.worker_threads = 4});
  constexpr int kTasks = 200;
  std::atomic<int> unwound{0};
  // The counter is atomic because several worker threads may be destroying frames at the same
  // moment.
  struct Count {
    std::atomic<int>* n;
    ~Count() { n->fetch_add(1); }
  };
  auto body = [](std::atomic<int>* n, Notify never) -> Awaitable<void> {
    Count c{n};
    co_await never.wait();
  };
  {
    std::vector<Task<void>> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(rt.spawn(body(&unwound, Notify())));
  }
  // Unwinding happens on the workers, so the test checks the counter about every millisecond, for
  // up to 2000 rounds, and stops as soon as all are counted.
  for (int i = 0; i < 2000 && unwound.load() < kTasks; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(unwound.load(), kTasks);
  EXPECT_EQ(rt.live_tasks(), 0u);
}

// A runtime that goes away aborts what still runs on it, so no frame leaks.
TEST(Task, RuntimeShutdownUnwindsParkedTasks) {
  // The flags are declared outside the runtime's block because the probes write to them while the
  // runtime is being destroyed.
  bool unwound = false;
  bool detached_unwound = false;
  Notify never;
  {
    Runtime rt;
    auto task = rt.spawn(park_with(Probe(&unwound), never));
    rt.spawn(park_with(Probe(&detached_unwound), never)).detach();
    settle(rt);
    // task is destroyed before rt, and would abort its coroutine by itself. Detaching leaves that
    // work to the runtime's destructor.
    task.detach();
  }
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(detached_unwound);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCaller) {
  // With the default options the coroutine runs on the thread that calls run, so comparing thread
  // ids shows whether it came back there.
  Runtime rt;
  auto body = [](Runtime* r) -> Awaitable<std::pair<bool, bool>> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await r->run_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair<bool, bool>{worker != caller, std::this_thread::get_id() == caller};
  };
  auto [elsewhere, back_home] = run(rt, body(&rt));
  EXPECT_TRUE(elsewhere);
  EXPECT_TRUE(back_home);
}

TEST(RunBlocking, ResultsAndExceptionsComeBack) {
  Runtime rt({.worker_threads = 2});
  auto body = [](Runtime* r) -> Awaitable<std::string> {
    // A unique_ptr can't be copied, so the result has to be moved across from the other thread.
    auto moved = co_await r->run_blocking([] { return std::make_unique<int>(5); });
    std::string out = std::to_string(*moved);
    co_await r->run_blocking([] {});
    try {
      // Thrown on the other thread, the exception is raised again at this co_await, where an
      // ordinary catch sees it.
      co_await r->run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      out += std::string(" ") + e.what();
    }
    co_return out;
  };
  EXPECT_EQ(run(rt, body(&rt)), "5 disk on fire");
}

}  // namespace
}  // namespace velbrook::rt
