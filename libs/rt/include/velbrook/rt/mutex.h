// An async mutex: `lock()` waits without blocking the thread and answers a
// guard that unlocks when it goes.
//
// Safe under cancellation: a cancelled waiter leaves the queue and never
// takes the lock; one that was woken just as it was cancelled passes the
// wake on to the next waiter instead of taking the lock; a holder that is
// cancelled releases the lock as its guard unwinds. So the lock is never
// held twice and never lost.
// Copies share the same lock.
#pragma once

#include <velbrook/rt/asio.h>
#include <velbrook/rt/detail/park.h>
#include <velbrook/rt/detail/resume.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velbrook::rt {

class Mutex;

class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& o) noexcept : st_(std::move(o.st_)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~MutexGuard() { unlock(); }
  explicit operator bool() const noexcept { return st_ != nullptr; }
  void unlock();

 private:
  friend class Mutex;
  struct State;
  explicit MutexGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

struct MutexGuard::State {
  std::mutex mutex;
  bool locked = false;
  detail::WaitQueue waiters;
};

inline void MutexGuard::unlock() {
  if (!st_) return;
  {
    std::lock_guard<std::mutex> lock(st_->mutex);
    st_->locked = false;
    st_->waiters.wake_one();
  }
  st_.reset();
}

class Mutex {
 public:
  Mutex() : st_(std::make_shared<MutexGuard::State>()) {}

  Awaitable<MutexGuard> lock() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (!st->locked) {
          st->locked = true;
          co_return MutexGuard(st);
        }
      }
      co_await detail::park(
          st, st->mutex, st->waiters, [s = st.get()] { return !s->locked; }, asio::use_awaitable);
      if (detail::cancelled(co_await asio::this_coro::cancellation_state)) {
        detail::pass_wake_on(st->mutex, st->waiters);
        detail::unwind_cancelled();
      }
    }
  }
  std::optional<MutexGuard> try_lock() {
    std::lock_guard<std::mutex> lock(st_->mutex);
    if (st_->locked) return std::nullopt;
    st_->locked = true;
    return MutexGuard(st_);
  }
  bool is_locked() const {
    std::lock_guard<std::mutex> lock(st_->mutex);
    return st_->locked;
  }

 private:
  std::shared_ptr<MutexGuard::State> st_;
};

}  // namespace velbrook::rt
