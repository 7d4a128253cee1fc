// Watch<T>: one current value, one sender, any number of receivers.
//
// The sender replaces the value only when the new one differs (operator==),
// and only a real change wakes the receivers. Each receiver remembers the
// version it has seen; `changed()` returns as soon as there is a version it
// has not seen, and fails with WatchClosed once the sender is gone and
// nothing new is left to see. Sender and receivers may live on any threads.
//
//   auto [tx, rx] = rt::watch(Seen{});
//   tx.send(next);                      // true when the value changed
//   while (co_await rx.changed()) use(rx.get());
#pragma once

#include <velbrook/result.h>
#include <velbrook/rt/asio.h>
#include <velbrook/rt/detail/park.h>
#include <velbrook/rt/detail/resume.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace velbrook::rt {

struct WatchClosed {
  std::string_view text() const { return "the watch's sender is gone"; }
};

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitQueue changed;
};
}  // namespace detail

// A read view of the current value; holds the watch's lock, so keep it short.
template <class T>
class WatchRef {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  template <class>
  friend class WatchSender;
  template <class>
  friend class WatchReceiver;
  WatchRef(std::unique_lock<std::mutex> lock, const T* v) : lock_(std::move(lock)), value_(v) {}
  std::unique_lock<std::mutex> lock_;
  const T* value_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!st_) return;
    std::lock_guard<std::mutex> lock(st_->mutex);
    --st_->receivers;
  }

  // The current value, without marking it seen.
  WatchRef<T> borrow() const {
    std::unique_lock<std::mutex> lock(st_->mutex);
    return WatchRef<T>(std::move(lock), &st_->value);
  }
  // The current value, marked seen.
  WatchRef<T> borrow_and_update() {
    std::unique_lock<std::mutex> lock(st_->mutex);
    seen_ = st_->version;
    return WatchRef<T>(std::move(lock), &st_->value);
  }
  // A copy of the current value, marked seen.
  T get() {
    std::lock_guard<std::mutex> lock(st_->mutex);
    seen_ = st_->version;
    return st_->value;
  }
  // Whether there is a value this receiver has not seen.
  bool has_changed() const {
    std::lock_guard<std::mutex> lock(st_->mutex);
    return st_->version != seen_;
  }
  bool sender_alive() const {
    std::lock_guard<std::mutex> lock(st_->mutex);
    return st_->sender_alive;
  }

  // Waits for a value this receiver has not seen and marks it seen. Fails
  // with WatchClosed when the sender is gone and nothing new is left.
  Awaitable<Result<void, WatchClosed>> changed() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return Result<void, WatchClosed>();
        }
        if (!st->sender_alive) co_return fail(WatchClosed{});
      }
      co_await detail::park(
          st, st->mutex, st->changed,
          [st = st.get(), seen = seen_] { return st->version != seen || !st->sender_alive; },
          asio::use_awaitable);
      // Cancelled meanwhile: the change stays unseen for the next call.
      if (detail::cancelled(co_await asio::this_coro::cancellation_state))
        detail::unwind_cancelled();
    }
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {
    attach();
  }
  void attach() {
    if (!st_) return;
    std::lock_guard<std::mutex> lock(st_->mutex);
    ++st_->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Stores v when it differs from the current value; true when it did.
  bool send(T v) {
    std::unique_lock<std::mutex> lock(st_->mutex);
    if (st_->value == v) return false;
    std::swap(st_->value, v);  // the old value dies after the lock is released
    ++st_->version;
    st_->changed.wake_all();
    lock.unlock();
    return true;
  }
  // Lets f change the value in place; f answers whether it changed anything,
  // and only then are the receivers woken.
  template <class F>
  bool send_if_modified(F&& f) {
    std::lock_guard<std::mutex> lock(st_->mutex);
    if (!f(st_->value)) return false;
    ++st_->version;
    st_->changed.wake_all();
    return true;
  }
  // Lets f change the value in place and wakes the receivers every time.
  template <class F>
  void send_modify(F&& f) {
    send_if_modified([&](T& v) {
      f(v);
      return true;
    });
  }

  WatchRef<T> borrow() const {
    std::unique_lock<std::mutex> lock(st_->mutex);
    return WatchRef<T>(std::move(lock), &st_->value);
  }
  // A new receiver; it counts the current value as seen.
  WatchReceiver<T> subscribe() const {
    std::uint64_t v;
    {
      std::lock_guard<std::mutex> lock(st_->mutex);
      v = st_->version;
    }
    return WatchReceiver<T>(st_, v);
  }
  std::size_t receiver_count() const {
    std::lock_guard<std::mutex> lock(st_->mutex);
    return st_->receivers;
  }
  // No receiver is left.
  bool is_closed() const { return receiver_count() == 0; }
  explicit operator bool() const noexcept { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  void close() {
    if (!st_) return;
    std::lock_guard<std::mutex> lock(st_->mutex);
    st_->sender_alive = false;
    st_->changed.wake_all();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

// A watch holding `initial`; the receiver counts it as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  WatchSender<T> tx(std::make_shared<detail::WatchState<T>>(std::move(initial)));
  WatchReceiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

// Watch<T>::Sender / Watch<T>::Receiver, for code that prefers one name.
template <class T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;
  static std::pair<Sender, Receiver> make(T initial) { return watch(std::move(initial)); }
};

}  // namespace velbrook::rt
