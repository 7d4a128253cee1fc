// oneshot: one value from one sender to one receiver.
//
// `send` reports a receiver that is gone by handing the value back; the
// receiver's `recv` fails with OneshotClosed when the sender was dropped
// without sending. A sender can also ask whether the receiver still waits
// (`is_closed`, `closed()`), so work whose answer nobody wants can stop.
//
//   auto [reply, answer] = rt::oneshot<Result<Stream, Error>>();
//   commands.send(Open{std::move(reply)});
//   auto r = co_await answer.recv();    // OneshotClosed: the task went away
#pragma once

#include <velbrook/result.h>
#include <velbrook/rt/asio.h>
#include <velbrook/rt/detail/park.h>
#include <velbrook/rt/detail/resume.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace velbrook::rt {

struct OneshotClosed {
  std::string_view text() const { return "the sender is gone"; }
};
enum class TryRecvOneshot { Empty, Closed };

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitQueue recv;
  WaitQueue receiver_gone;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers v; when the receiver is gone the value comes back as the error.
  Result<void, T> send(T v) {
    auto st = std::move(st_);
    if (!st) return fail(std::move(v));
    std::lock_guard<std::mutex> lock(st->mutex);
    st->sender_alive = false;
    if (!st->receiver_alive) return fail(std::move(v));
    st->value.emplace(std::move(v));
    st->recv.wake_all();
    return {};
  }
  // The receiver is gone (or this sender was used up).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard<std::mutex> lock(st_->mutex);
    return !st_->receiver_alive;
  }
  // Waits until the receiver is gone.
  Awaitable<void> closed() {
    auto st = st_;
    if (!st) co_return;
    co_await detail::park(
        st, st->mutex, st->receiver_gone, [s = st.get()] { return !s->receiver_alive; },
        asio::use_awaitable);
  }
  explicit operator bool() const noexcept { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (!st_) return;
    {
      std::lock_guard<std::mutex> lock(st_->mutex);
      st_->sender_alive = false;
      st_->recv.wake_all();
    }
    st_.reset();  // may free the state: never under its lock
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or OneshotClosed once the sender is gone without sending.
  // Cancel-safe: a value that arrives while the wait is being cancelled
  // stays here for the next call.
  Awaitable<Result<T, OneshotClosed>> recv() {
    auto st = st_;
    if (!st) co_return fail(OneshotClosed{});
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->value) {
          T v = std::move(*st->value);
          st->value.reset();
          co_return v;
        }
        if (!st->sender_alive) co_return fail(OneshotClosed{});
      }
      co_await detail::park(
          st, st->mutex, st->recv, [s = st.get()] { return s->value || !s->sender_alive; },
          asio::use_awaitable);
      if (detail::cancelled(co_await asio::this_coro::cancellation_state))
        detail::unwind_cancelled();
    }
  }
  Result<T, TryRecvOneshot> try_recv() {
    if (!st_) return fail(TryRecvOneshot::Closed);
    std::lock_guard<std::mutex> lock(st_->mutex);
    if (st_->value) {
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    return fail(st_->sender_alive ? TryRecvOneshot::Empty : TryRecvOneshot::Closed);
  }
  // Stops waiting: the sender's `send` now hands its value back.
  void close() {
    if (!st_) return;
    std::lock_guard<std::mutex> lock(st_->mutex);
    st_->receiver_alive = false;
    st_->receiver_gone.wake_all();
  }
  explicit operator bool() const noexcept { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (!st_) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard<std::mutex> lock(st_->mutex);
      st_->receiver_alive = false;
      dropped.swap(st_->value);
      st_->receiver_gone.wake_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace velbrook::rt
