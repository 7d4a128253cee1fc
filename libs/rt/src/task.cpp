/*
 * Tracks the unfinished tasks of each execution context and turns a task's exception into a
 * TaskError. `spawn` adds a task before starting it and `TaskState::finish` removes it, so the
 * count reaches zero once each has ended; the runtime's destructor waits for that.
 */
#include <velbrook/rt/task.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <unordered_map>
#include <vector>

namespace velbrook::rt::detail {

// One per execution context: the tasks spawned on it that have not ended.
class TaskRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<TaskBase>& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Held weakly, so the registry does not keep a task alive. The completion handler owns the
    // task while `finish` removes it, so its address cannot be reused before then.
    tasks_[t.get()] = t;
  }
  void remove(TaskBase* t) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.erase(t);
  }
  std::size_t live() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }
  void abort_all() {
    std::vector<std::shared_ptr<TaskBase>> live;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [p, w] : tasks_)
        if (auto t = w.lock()) live.push_back(std::move(t));
    }
    // Runs after `mutex_` is released, so no task's own mutex is taken under it. The strong
    // references keep the tasks alive meanwhile.
    for (auto& t : live) t->abort();
  }

 private:
  void shutdown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.clear();
  }
  std::mutex mutex_;
  std::unordered_map<TaskBase*, std::weak_ptr<TaskBase>> tasks_;
};

asio::execution_context::id TaskRegistry::id;

namespace {
TaskRegistry& registry_of(const Executor& ex) {
  // A strand reports the context of the executor it wraps, so registering with `ex` and
  // unregistering with the strand reach the same registry.
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<TaskRegistry>(ctx);
}
}  // namespace

void register_task(const Executor& ex, const std::shared_ptr<TaskBase>& task) {
  registry_of(ex).add(task);
}
void unregister_task(const Executor& ex, TaskBase* task) { registry_of(ex).remove(task); }

std::size_t live_tasks(const Executor& ex) { return registry_of(ex).live(); }
void abort_all_tasks(const Executor& ex) { registry_of(ex).abort_all(); }

TaskError task_error_from(std::exception_ptr e, bool abort_requested) {
  try {
    // `e` must not be null. `system_error` is caught before its base `std::exception` so that its
    // code can be examined. Once an abort was requested, any exception counts as Aborted: a
    // connection reset is then Aborted, but Failed without the request.
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (abort_requested || se.code() == asio::error::operation_aborted)
      return TaskError{TaskError::Kind::Aborted, "aborted"};
    return TaskError{TaskError::Kind::Failed, se.what()};
  } catch (const std::exception& ex) {
    if (abort_requested) return TaskError{TaskError::Kind::Aborted, "aborted"};
    return TaskError{TaskError::Kind::Failed, ex.what()};
  } catch (...) {
    if (abort_requested) return TaskError{TaskError::Kind::Aborted, "aborted"};
    return TaskError{TaskError::Kind::Failed, "unknown exception"};
  }
}

}  // namespace velbrook::rt::detail
