// Parking: the one waiting mechanism under every primitive of this library.
//
// A primitive keeps its state behind a std::mutex together with one or more
// WaitQueues. An operation that cannot go on parks in a queue; whoever changes
// the state wakes the queue. A wake carries no value: the woken operation
// completes with success and its coroutine looks at the state again under
// the mutex. So a value is never handed to a waiter that might be cancelled
// in between; it stays in the state until a running coroutine takes it.
//
// A parked operation:
//  - completes exactly once, always through its own executor (never inline
//    from the waker, which may be another thread);
//  - keeps that executor's work count up while parked, so a runtime does not
//    run dry while a task waits for another thread;
//  - honours its cancellation slot: a cancelled wait is taken out of the
//    queue and completes with operation_aborted, unless a wake got to it
//    first, in which case it completes with success as woken.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace velbrook::rt::detail {

namespace asio = boost::asio;
using boost::system::error_code;

class WaitQueue {
 public:
  struct Op;
  using OpPtr = std::shared_ptr<Op>;
  struct Op {
    // any_completion_handler's move assignment recurses in Boost 1.81, so
    // the handler is only ever move-constructed.
    Op(asio::any_completion_handler<void(error_code)> h, asio::any_io_executor w)
        : handler(std::move(h)), work(std::move(w)) {}
    asio::any_completion_handler<void(error_code)> handler;
    asio::any_io_executor work;  // tracked: the waiter's executor stays busy
    std::list<OpPtr>::iterator pos;
    bool linked = false;
  };

  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const noexcept { return ops_.empty(); }
  std::size_t size() const noexcept { return ops_.size(); }

  // All of these are called with the owner's mutex held.
  OpPtr push(asio::any_completion_handler<void(error_code)> h, asio::any_io_executor work) {
    auto op = std::make_shared<Op>(std::move(h), std::move(work));
    op->linked = true;
    op->pos = ops_.insert(ops_.end(), op);
    return op;
  }
  void wake_one() {
    if (ops_.empty()) return;
    OpPtr op = ops_.front();
    unlink(*op);
    finish(std::move(op), error_code{});
  }
  void wake_all() {
    std::list<OpPtr> ops;
    ops.swap(ops_);
    for (auto& op : ops) {
      op->linked = false;
      finish(std::move(op), error_code{});
    }
  }
  bool cancel(const OpPtr& op) {
    if (!op->linked) return false;
    unlink(*op);
    finish(op, asio::error::operation_aborted);
    return true;
  }

 private:
  void unlink(Op& op) {
    ops_.erase(op.pos);
    op.linked = false;
  }
  // Posting never runs the handler inline, so it is safe under the lock.
  static void finish(OpPtr op, error_code ec) {
    asio::any_io_executor ex = op->work;
    asio::post(ex, [op = std::move(op), ec]() mutable {
      // The handler clears its own cancellation slot as it runs.
      auto handler = std::move(op->handler);
      op->work = asio::any_io_executor();
      std::move(handler)(ec);
    });
  }

  std::list<OpPtr> ops_;
};

struct ParkCancel {
  std::weak_ptr<void> owner;
  std::mutex* mutex;
  WaitQueue* queue;
  std::weak_ptr<WaitQueue::Op> op;

  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    auto keep = owner.lock();
    auto o = op.lock();
    if (!keep || !o) return;
    std::lock_guard<std::mutex> lock(*mutex);
    queue->cancel(o);
  }
};

// Waits in `queue` until woken, unless `ready()` (checked under `mutex`)
// already holds, in which case it completes at once (through the executor).
// `owner` is the shared state that holds the mutex and the queue.
template <class Ready, class Token>
auto park(std::shared_ptr<void> owner, std::mutex& mutex, WaitQueue& queue, Ready ready,
          Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [owner = std::move(owner), m = &mutex, q = &queue,
       ready = std::move(ready)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, asio::system_executor());
        std::unique_lock<std::mutex> lock(*m);
        if (ready()) {
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
          return;
        }
        asio::any_io_executor work =
            asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked);
        auto op = q->push(asio::any_completion_handler<void(error_code)>(std::move(handler)),
                          std::move(work));
        // Installed before the lock is released, so a wake from another
        // thread cannot complete the operation before its slot is set.
        if (slot.is_connected())
          slot.template emplace<ParkCancel>(ParkCancel{owner, m, q, op});
      },
      token);
}

}  // namespace velbrook::rt::detail
