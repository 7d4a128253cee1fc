// Notify: wakes tasks without carrying a value.
//
// `notify_one` wakes one waiter, or, when nobody waits, leaves one permit
// that the next `wait` takes at once (at most one permit is kept).
// `notify_all` wakes everyone waiting now and leaves no permit.
// Copies share the same notification.
#pragma once

#include <velbrook/rt/asio.h>
#include <velbrook/rt/detail/park.h>
#include <velbrook/rt/detail/resume.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace velbrook::rt {

class Notify {
 public:
  Notify() : st_(std::make_shared<State>()) {}

  void notify_one() {
    std::lock_guard<std::mutex> lock(st_->mutex);
    st_->permit = true;
    st_->waiters.wake_one();
  }
  void notify_all() {
    std::lock_guard<std::mutex> lock(st_->mutex);
    ++st_->generation;
    st_->waiters.wake_all();
  }
  Awaitable<void> wait() {
    auto st = st_;
    std::uint64_t gen;
    {
      std::lock_guard<std::mutex> lock(st->mutex);
      gen = st->generation;
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->permit) {
          st->permit = false;
          co_return;
        }
        if (st->generation != gen) co_return;
      }
      co_await detail::park(
          st, st->mutex, st->waiters,
          [s = st.get(), gen] { return s->permit || s->generation != gen; }, asio::use_awaitable);
      if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
        detail::pass_wake_on(st->mutex, st->waiters);
        detail::unwind_cancelled();
      }
    }
  }
  std::size_t waiting() const {
    std::lock_guard<std::mutex> lock(st_->mutex);
    return st_->waiters.size();
  }

 private:
  struct State {
    std::mutex mutex;
    bool permit = false;
    std::uint64_t generation = 0;
    detail::WaitQueue waiters;
  };
  std::shared_ptr<State> st_;
};

}  // namespace velbrook::rt
