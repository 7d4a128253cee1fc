/*
 * Drives an Asio context on worker threads or, with none configured, on the thread that calls in.
 * Teardown depends on order: tasks are aborted and driven until they unwind, and only then is the
 * context stopped and its threads joined.
 */
#include <velbrook/rt/runtime.h>

#include <chrono>
#include <thread>

namespace velbrook::rt {

namespace detail {
std::size_t live_tasks(const Executor& ex);
void abort_all_tasks(const Executor& ex);
}  // namespace detail

Runtime::Runtime(Options options)
    : options_(options),
      io_(options.worker_threads == 0 ? 1 : static_cast<int>(options.worker_threads)),
      pool_(options.blocking_threads) {
  if (options_.worker_threads > 0) {
    // Without this guard `run()` would return as soon as the context had no work, ending the
    // workers early.
    guard_.emplace(io_.get_executor());
    for (std::size_t i = 0; i < options_.worker_threads; ++i)
      workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  detail::abort_all_tasks(executor());
  // Aborts are posted to the tasks' strands, so the context must still run here. The wait ends at
  // `shutdown_wait` even if tasks remain.
  drive_until([this] { return detail::live_tasks(executor()) == 0; }, options_.shutdown_wait);
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  pool_.join();
}

std::size_t Runtime::live_tasks() { return detail::live_tasks(executor()); }

std::size_t Runtime::poll() {
  // A context that ran out of work counts as stopped and runs nothing until restarted.
  if (io_.stopped()) io_.restart();
  return io_.poll();
}

std::size_t Runtime::run_for(std::chrono::milliseconds d) {
  if (io_.stopped()) io_.restart();
  return io_.run_for(d);
}

bool Runtime::drive_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  auto left = [&] {
    if (limit == std::chrono::milliseconds::max()) return true;
    return clock::now() - start < limit;
  };
  while (!done()) {
    if (!left()) return done();
    if (workers_.empty()) {
      if (io_.stopped()) io_.restart();
      // The short bound gets `done` and the limit checked again even when no handler becomes
      // ready.
      io_.run_one_for(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

}  // namespace velbrook::rt
