// Multi-producer, single-consumer channels, bounded and unbounded.
//
// Strong senders keep a channel open; when the last one goes, the receiver
// takes what is still queued and then sees the end (`recv` answers nullopt).
// A weak sender does not keep the channel open: `upgrade` makes a strong
// sender again, and fails once every strong sender is gone. The receiver may
// `close` the channel: every later send fails and hands its value back,
// while what is already queued can still be received. Dropping the receiver
// closes the channel and drops what is queued.
//
//   auto [tx, rx] = rt::unbounded_channel<Command>();
//   auto weak = tx.downgrade();            // does not keep rx open
//   tx.send(Command{...});                 // never waits
//   while (auto c = co_await rx.recv()) handle(*c);
//
//   auto [btx, brx] = rt::channel<Bytes>(16);
//   co_await btx.send(bytes);              // waits while 16 are queued
//
// Every end may be used from any thread. `recv` is cancel-safe: an item is
// only taken by a running receive, never handed to one being cancelled.
#pragma once

#include <velbrook/result.h>
#include <velbrook/rt/asio.h>
#include <velbrook/rt/detail/park.h>
#include <velbrook/rt/detail/resume.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velbrook::rt {

// The receiver is gone or closed the channel; the value comes back.
template <class T>
struct SendError {
  T value;
};
template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
};
enum class TryRecvError { Empty, Closed };

namespace detail {
template <class T>
struct ChanState {
  explicit ChanState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t strong = 0;
  bool receiver_closed = false;
  WaitQueue recv;
  WaitQueue room;
  WaitQueue receiver_gone;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

// The shared body of both sender kinds; Strong says whether it counts.
template <class T>
class SenderCore {
 public:
  SenderCore() = default;
  explicit SenderCore(std::shared_ptr<ChanState<T>> st) : st_(std::move(st)) { acquire(); }
  SenderCore(const SenderCore& o) : st_(o.st_) { acquire(); }
  SenderCore(SenderCore&& o) noexcept : st_(std::move(o.st_)) {}
  SenderCore& operator=(SenderCore o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~SenderCore() { release(); }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard<std::mutex> lock(st_->mutex);
    return st_->receiver_closed;
  }
  Awaitable<void> closed() const {
    auto st = st_;
    if (!st) co_return;
    co_await park(
        st, st->mutex, st->receiver_gone, [s = st.get()] { return s->receiver_closed; },
        asio::use_awaitable);
  }
  Result<void, TrySendError<T>> try_send(T v) {
    if (!st_) return fail(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(v)});
    std::lock_guard<std::mutex> lock(st_->mutex);
    if (st_->receiver_closed)
      return fail(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(v)});
    if (st_->full()) return fail(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(v)});
    st_->queue.push_back(std::move(v));
    st_->recv.wake_all();
    return {};
  }
  Awaitable<Result<void, SendError<T>>> send_waiting(T v) {
    auto st = st_;
    if (!st) co_return fail(SendError<T>{std::move(v)});
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->receiver_closed) co_return fail(SendError<T>{std::move(v)});
        if (!st->full()) {
          st->queue.push_back(std::move(v));
          st->recv.wake_all();
          co_return Result<void, SendError<T>>();
        }
      }
      co_await park(
          st, st->mutex, st->room, [s = st.get()] { return s->receiver_closed || !s->full(); },
          asio::use_awaitable);
      if (cancelled(co_await asio::this_coro::cancellation_state)) {
        pass_wake_on(st->mutex, st->room);
        unwind_cancelled();
      }
    }
  }
  bool same_channel(const SenderCore& o) const { return st_ == o.st_; }
  const std::shared_ptr<ChanState<T>>& state() const { return st_; }

 private:
  void acquire() {
    if (!st_) return;
    std::lock_guard<std::mutex> lock(st_->mutex);
    ++st_->strong;
  }
  void release() {
    if (!st_) return;
    std::lock_guard<std::mutex> lock(st_->mutex);
    if (--st_->strong == 0) st_->recv.wake_all();
  }
  std::shared_ptr<ChanState<T>> st_;
};

// Makes a strong sender from a weak reference while a strong one lives.
template <class T>
std::optional<SenderCore<T>> upgrade(const std::shared_ptr<ChanState<T>>& st) {
  if (!st) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    if (st->strong == 0) return std::nullopt;
    ++st->strong;  // taken under the lock, so the count cannot reach 0 first
  }
  std::optional<SenderCore<T>> out(std::in_place, st);
  std::lock_guard<std::mutex> lock(st->mutex);
  --st->strong;  // the new sender holds its own count now
  return out;
}
}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;
template <class T>
class UnboundedSender;

// A sender that does not keep the channel open.
template <class S>
class Weak {
 public:
  using value_type = typename S::value_type;
  Weak() = default;
  std::optional<S> upgrade() const {
    auto core = detail::upgrade(st_.lock());
    if (!core) return std::nullopt;
    return S(std::move(*core));
  }
  // No strong sender is left (or the weak sender is empty).
  bool expired() const {
    auto st = st_.lock();
    if (!st) return true;
    std::lock_guard<std::mutex> lock(st->mutex);
    return st->strong == 0;
  }

 private:
  friend S;
  explicit Weak(std::weak_ptr<detail::ChanState<value_type>> st) : st_(std::move(st)) {}
  std::weak_ptr<detail::ChanState<value_type>> st_;
};

// Sender of a bounded channel: `send` waits for room.
template <class T>
class Sender {
 public:
  using value_type = T;
  Sender() = default;

  Awaitable<Result<void, SendError<T>>> send(T v) { return core_.send_waiting(std::move(v)); }
  Result<void, TrySendError<T>> try_send(T v) { return core_.try_send(std::move(v)); }
  bool is_closed() const { return core_.is_closed(); }
  Awaitable<void> closed() const { return core_.closed(); }
  Weak<Sender> downgrade() const { return Weak<Sender>(core_.state()); }
  bool same_channel(const Sender& o) const { return core_.same_channel(o.core_); }
  explicit operator bool() const noexcept { return core_.state() != nullptr; }

 private:
  friend class Weak<Sender>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(detail::SenderCore<T> c) : core_(std::move(c)) {}
  detail::SenderCore<T> core_;
};

// Sender of an unbounded channel: `send` never waits.
template <class T>
class UnboundedSender {
 public:
  using value_type = T;
  UnboundedSender() = default;

  Result<void, SendError<T>> send(T v) {
    auto r = core_.try_send(std::move(v));
    if (r) return {};
    return fail(SendError<T>{std::move(std::move(r).error().value)});
  }
  bool is_closed() const { return core_.is_closed(); }
  Awaitable<void> closed() const { return core_.closed(); }
  Weak<UnboundedSender> downgrade() const { return Weak<UnboundedSender>(core_.state()); }
  bool same_channel(const UnboundedSender& o) const { return core_.same_channel(o.core_); }
  explicit operator bool() const noexcept { return core_.state() != nullptr; }

 private:
  friend class Weak<UnboundedSender>;
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(detail::SenderCore<T> c) : core_(std::move(c)) {}
  detail::SenderCore<T> core_;
};

template <class T>
using WeakSender = Weak<Sender<T>>;
template <class T>
using WeakUnboundedSender = Weak<UnboundedSender<T>>;

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; nullopt once the channel is closed and empty.
  Awaitable<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (!st->queue.empty()) {
          std::optional<T> v(std::move(st->queue.front()));
          st->queue.pop_front();
          st->room.wake_one();
          co_return v;
        }
        if (st->strong == 0 || st->receiver_closed) co_return std::nullopt;
      }
      co_await detail::park(
          st, st->mutex, st->recv,
          [s = st.get()] { return !s->queue.empty() || s->strong == 0 || s->receiver_closed; },
          asio::use_awaitable);
      if (detail::cancelled(co_await asio::this_coro::cancellation_state))
        detail::unwind_cancelled();
    }
  }
  Result<T, TryRecvError> try_recv() {
    if (!st_) return fail(TryRecvError::Closed);
    std::lock_guard<std::mutex> lock(st_->mutex);
    if (!st_->queue.empty()) {
      T v = std::move(st_->queue.front());
      st_->queue.pop_front();
      st_->room.wake_one();
      return v;
    }
    return fail(st_->strong == 0 || st_->receiver_closed ? TryRecvError::Closed
                                                          : TryRecvError::Empty);
  }
  // Refuses further sends; what is queued can still be received.
  void close() {
    if (!st_) return;
    std::lock_guard<std::mutex> lock(st_->mutex);
    mark_closed();
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(st_->mutex);
    return st_->queue.size();
  }
  explicit operator bool() const noexcept { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> st) : st_(std::move(st)) {}
  void mark_closed() {
    st_->receiver_closed = true;
    st_->room.wake_all();
    st_->receiver_gone.wake_all();
    st_->recv.wake_all();
  }
  void release() {
    if (!st_) return;
    std::deque<T> dropped;  // items may hold senders of this very channel
    {
      std::lock_guard<std::mutex> lock(st_->mutex);
      mark_closed();
      dropped.swap(st_->queue);
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChanState<T>> st_;
};

// A channel that holds at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChanState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(detail::SenderCore<T>(st)), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChanState<T>>(0);
  return {UnboundedSender<T>(detail::SenderCore<T>(st)), Receiver<T>(st)};
}

}  // namespace velbrook::rt
