// Tasks: awaitables spawned to run by themselves, owned by a handle.
//
// `spawn(executor, awaitable)` starts the awaitable on a strand of its own
// over the executor and answers a Task<T>. Dropping the Task aborts the task:
// cancellation reaches it through its Asio cancellation slot, the wait it is
// parked in ends with operation_aborted and the coroutine unwinds (its
// destructors run on its own strand). `detach()` lets it run on without an
// owner; `join()` waits for its end and answers its value or TaskError.
//
//   rt::Task<void> pump = rt::spawn(ex, pump_bytes(std::move(stream)));
//   ...
//   pump.abort();                         // or just let `pump` go
//   auto r = co_await pump.join();        // TaskError::Kind::Aborted
#pragma once

#include <velbrook/result.h>
#include <velbrook/rt/asio.h>
#include <velbrook/rt/detail/park.h>
#include <velbrook/rt/detail/resume.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace velbrook::rt {

struct TaskError {
  enum class Kind {
    Aborted,  // the task was aborted before it finished
    Failed,   // the task ended with an exception; text says which
  };
  Kind kind = Kind::Aborted;
  std::string text;
};

namespace detail {

// Counts the live tasks of one execution context, so a runtime can abort
// them all and wait for them to unwind before it goes away.
class TaskRegistry;
struct TaskBase {
  virtual ~TaskBase() = default;
  virtual void abort() = 0;
};
void register_task(const Executor& ex, const std::shared_ptr<TaskBase>& task);
void unregister_task(const Executor& ex, TaskBase* task);

TaskError task_error_from(std::exception_ptr e, bool abort_requested);

// co_spawn hands a default-constructed value to a handler whose coroutine
// threw; the optional lets values without a default constructor (Result in
// the fallback builds) be spawned and raced too.
template <class T>
Awaitable<std::optional<T>> as_optional(Awaitable<T> a) {
  co_return std::optional<T>(co_await std::move(a));
}
inline Awaitable<void> as_optional(Awaitable<void> a) { return a; }

template <class T>
struct TaskState : TaskBase, std::enable_shared_from_this<TaskState<T>> {
  explicit TaskState(Executor s) : strand(std::move(s)) {}
  Executor strand;
  asio::cancellation_signal signal;  // used on the strand only
  std::mutex mutex;
  bool finished = false;
  bool abort_requested = false;
  bool joined = false;
  std::optional<Result<T, TaskError>> result;
  WaitQueue joiners;

  void abort() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (finished || abort_requested) return;
      abort_requested = true;
    }
    asio::post(strand, [self = this->shared_from_this()] {
      bool done;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        done = self->finished;
      }
      if (!done) self->signal.emit(asio::cancellation_type::all);
    });
  }
  void finish(Result<T, TaskError> r) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
      result.emplace(std::move(r));
      joiners.wake_all();
    }
    unregister_task(strand, this);
  }
};

}  // namespace detail

template <class T = void>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      abort();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Task() { abort(); }

  // Asks the task to stop; it unwinds on its own strand.
  void abort() {
    if (st_) st_->abort();
  }
  // Lets the task run on by itself; this handle no longer owns it.
  void detach() { st_.reset(); }
  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard<std::mutex> lock(st_->mutex);
    return st_->finished;
  }
  explicit operator bool() const noexcept { return st_ != nullptr; }

  // Waits until the task has ended, leaving its answer for `join`.
  Awaitable<void> finished() {
    auto st = st_;
    if (!st) co_return;
    co_await detail::park(
        st, st->mutex, st->joiners, [s = st.get()] { return s->finished; },
        asio::use_awaitable);
  }

  // The task's answer if it has finished and was not joined yet.
  std::optional<Result<T, TaskError>> try_join() {
    if (!st_) return std::nullopt;
    std::lock_guard<std::mutex> lock(st_->mutex);
    if (!st_->finished || st_->joined || !st_->result) return std::nullopt;
    st_->joined = true;
    return std::move(*st_->result);
  }

  // Waits for the task's end: its value, or TaskError. Answers the value
  // once; a second join (or a join on an empty handle) answers Aborted.
  Awaitable<Result<T, TaskError>> join() {
    auto st = st_;
    if (!st) co_return fail(TaskError{TaskError::Kind::Aborted, "no task"});
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->finished) {
          if (st->joined || !st->result)
            co_return fail(TaskError{TaskError::Kind::Aborted, "already joined"});
          st->joined = true;
          co_return std::move(*st->result);
        }
      }
      co_await detail::park(
          st, st->mutex, st->joiners, [s = st.get()] { return s->finished; },
          asio::use_awaitable);
      if (detail::cancelled(co_await asio::this_coro::cancellation_state))
        detail::unwind_cancelled();
    }
  }

 private:
  template <class U>
  friend Task<U> spawn(const Executor& ex, Awaitable<U> aw);
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `aw` on a new strand over `ex`.
template <class T>
Task<T> spawn(const Executor& ex, Awaitable<T> aw) {
  Executor strand = asio::make_strand(ex);
  auto st = std::make_shared<detail::TaskState<T>>(strand);
  detail::register_task(ex, st);
  auto done = [st](std::exception_ptr e, auto&&... v) {
    bool aborted;
    {
      std::lock_guard<std::mutex> lock(st->mutex);
      aborted = st->abort_requested;
    }
    if (e) {
      st->finish(fail(detail::task_error_from(e, aborted)));
    } else if constexpr (std::is_void_v<T>) {
      st->finish(Result<void, TaskError>());
    } else {
      st->finish(Result<T, TaskError>(std::move(*v)...));
    }
  };
  // The slot is bound before the task starts; the signal is emitted on the
  // strand only (TaskState::abort), as Asio requires.
  asio::co_spawn(strand, detail::as_optional(std::move(aw)),
                 asio::bind_cancellation_slot(st->signal.slot(), done));
  return Task<T>(std::move(st));
}

// Starts `aw` and lets it run on by itself.
template <class T>
void spawn_detached(const Executor& ex, Awaitable<T> aw) {
  spawn(ex, std::move(aw)).detach();
}

}  // namespace velbrook::rt
