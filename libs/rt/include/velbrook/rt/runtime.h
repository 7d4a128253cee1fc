// The runtime: an io_context with its threads, and the blocking pool.
//
// Runtime({.worker_threads = N}) runs its io_context on N threads of its own
// (the program's runtime); with 0 worker threads it runs only when its
// owner drives it, with `block_on`, `run_for` or `poll` (the link thread's
// runtime, and tests). Tasks are spawned on strands (see task.h), so a task
// never runs on two threads at once whatever the number of workers.
//
// Blocking file, process and keychain work goes to the blocking pool:
// `co_await rt.run_blocking(fn)` runs fn on a pool thread and resumes the
// caller on its own executor with fn's result. The wait cannot be cancelled:
// an aborted caller still waits for fn to return.
//
// Destroying the runtime aborts every task still running on it, waits (up to
// a bound) for them to unwind, then stops the workers and the pool.
//
//   rt::Runtime rt({.worker_threads = 4});
//   auto task = rt.spawn(serve(...));
//   auto text = co_await rt.run_blocking([p] { return read_file(p); });
#pragma once

#include <velbrook/result.h>
#include <velbrook/rt/asio.h>
#include <velbrook/rt/task.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velbrook::rt {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}
  ~BlockingPool() { join(); }
  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  void join() { pool_.join(); }

 private:
  asio::thread_pool pool_;
};

namespace detail {
template <class R>
struct BlockingResult {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
};

// Runs fn on the pool, stores its outcome in *out, then completes the
// handler through the handler's own executor.
template <class F, class R>
struct BlockingInit {
  asio::thread_pool::executor_type pool;
  template <class Handler>
  void operator()(Handler handler, F fn, std::shared_ptr<BlockingResult<R>> out) const {
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::post(pool, Job<Handler, decltype(work)>{std::move(fn), std::move(out),
                                                  std::move(handler), std::move(work)});
  }
  template <class Handler, class Work>
  struct Job {
    F fn;
    std::shared_ptr<BlockingResult<R>> out;
    Handler handler;
    Work work;
    void operator()() {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          out->value.emplace();
        } else {
          out->value.emplace(fn());
        }
      } catch (...) {
        out->error = std::current_exception();
      }
      out.reset();
      asio::post(work, std::move(handler));
    }
  };
};

template <class F, class R, class Token>
auto async_blocking(asio::thread_pool::executor_type pool, F fn,
                    std::shared_ptr<BlockingResult<R>> out, Token&& token) {
  return asio::async_initiate<Token, void()>(BlockingInit<F, R>{pool}, token, std::move(fn),
                                             std::move(out));
}
}  // namespace detail

// Runs fn on the pool and resumes the caller on its executor with fn's
// result; an exception fn throws comes out of the co_await.
template <class F>
Awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto out = std::make_shared<detail::BlockingResult<R>>();
  co_await detail::async_blocking(pool.executor(), std::move(fn), out, asio::use_awaitable);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;    // 0: driven by the owner's thread
    std::size_t blocking_threads = 2;  // threads of the blocking pool
    std::chrono::milliseconds shutdown_wait{2000};  // for tasks to unwind
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }
  BlockingPool& blocking() { return pool_; }
  std::size_t worker_threads() const { return workers_.size(); }

  template <class T>
  Task<T> spawn(Awaitable<T> aw) {
    return rt::spawn(executor(), std::move(aw));
  }
  template <class F>
  auto run_blocking(F fn) {
    return rt::run_blocking(pool_, std::move(fn));
  }

  // Runs aw to its end and answers its value or TaskError. Without workers
  // this thread drives the runtime meanwhile; with workers it just waits.
  // Never call it from inside the runtime.
  template <class T>
  Result<T, TaskError> block_on(Awaitable<T> aw) {
    Task<T> task = spawn(std::move(aw));
    drive_until([&] { return task.is_finished(); });
    return take(task);
  }
  // As block_on, but gives up after `limit` (the task is aborted and
  // unwound; the answer is then Aborted).
  template <class T>
  Result<T, TaskError> block_on_for(Awaitable<T> aw, std::chrono::milliseconds limit) {
    Task<T> task = spawn(std::move(aw));
    if (!drive_until([&] { return task.is_finished(); }, limit)) {
      task.abort();
      drive_until([&] { return task.is_finished(); }, options_.shutdown_wait);
    }
    return take(task);
  }
  // Runs whatever is ready without waiting (owner-driven runtimes).
  std::size_t poll();
  // Runs handlers for up to d (owner-driven runtimes).
  std::size_t run_for(std::chrono::milliseconds d);
  // How many tasks spawned on this runtime have not finished.
  std::size_t live_tasks();

 private:
  // Drives (or, with workers, waits) until done() or the limit.
  bool drive_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  template <class T>
  static Result<T, TaskError> take(Task<T>& task) {
    auto r = task.try_join();
    if (!r) return fail(TaskError{TaskError::Kind::Aborted, "the runtime stopped"});
    return std::move(*r);
  }

  Options options_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  BlockingPool pool_;
};

}  // namespace velbrook::rt
