/*
 * Lets coroutines sleep until a point in time, on an Asio timer or on a clock that callers move by
 * hand. A manual sleep files an entry under its due time and parks on that entry's queue; moving
 * the clock wakes and removes the entries now due. One mutex guards the time and the entries.
 */
#include <velbrook/rt/clock.h>
#include <velbrook/rt/detail/park.h>

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <mutex>

namespace velbrook::rt {

Awaitable<void> SteadyClock::sleep_until(time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

struct ManualClock::State {
  std::mutex mutex;
  time_point now;
  struct Sleeper {
    time_point due;
    detail::WaitQueue queue;
  };
  std::multimap<time_point, std::shared_ptr<Sleeper>> sleepers;

  // Call with the mutex held. With `now` at 10 and sleepers due at 5, 10 and 12, it wakes the
  // first two and leaves the third.
  void wake_due() {
    while (!sleepers.empty() && sleepers.begin()->first <= now) {
      sleepers.begin()->second->queue.wake_all();
      sleepers.erase(sleepers.begin());
    }
  }
};

// A manual clock starts well away from zero so that code subtracting
// durations from `now` stays in range.
ManualClock::ManualClock() : st_(std::make_shared<State>()) {
  st_->now = time_point(std::chrono::hours(24));
}

Clock::time_point ManualClock::now() const {
  std::lock_guard<std::mutex> lock(st_->mutex);
  return st_->now;
}

Awaitable<void> ManualClock::sleep_until(time_point t) {
  auto st = st_;
  std::shared_ptr<State::Sleeper> sleeper;
  std::multimap<time_point, std::shared_ptr<State::Sleeper>>::iterator pos;
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    if (t <= st->now) co_return;
    sleeper = std::make_shared<State::Sleeper>();
    sleeper->due = t;
    pos = st->sleepers.emplace(t, sleeper);
  }
  // Takes the sleeper out again when the sleep ends early (cancelled).
  struct Leave {
    State* st;
    std::shared_ptr<State::Sleeper> sleeper;
    // After a normal wake the entry is already erased and the loop finds nothing. It searches by
    // pointer because `wake_due` may have invalidated the saved iterator, and other sleepers can
    // share the due time.
    ~Leave() {
      std::lock_guard<std::mutex> lock(st->mutex);
      auto range = st->sleepers.equal_range(sleeper->due);
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == sleeper) {
          st->sleepers.erase(it);
          break;
        }
    }
  } leave{st.get(), sleeper};
  (void)pos;
  co_await detail::park(
      st, st->mutex, sleeper->queue, [s = st.get(), t] { return s->now >= t; },
      asio::use_awaitable);
}

void ManualClock::advance(duration d) {
  std::lock_guard<std::mutex> lock(st_->mutex);
  st_->now += d;
  st_->wake_due();
}

void ManualClock::set(time_point t) {
  std::lock_guard<std::mutex> lock(st_->mutex);
  // An earlier `t` is ignored, so this cannot turn time back.
  if (t > st_->now) st_->now = t;
  st_->wake_due();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard<std::mutex> lock(st_->mutex);
  return st_->sleepers.size();
}

Clock::time_point ManualClock::next_due() const {
  std::lock_guard<std::mutex> lock(st_->mutex);
  return st_->sleepers.empty() ? time_point::max() : st_->sleepers.begin()->first;
}

}  // namespace velbrook::rt
