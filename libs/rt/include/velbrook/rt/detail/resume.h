// After a wake: a coroutine that has been cancelled meanwhile takes nothing.
//
// A wake only says "look again". When the waiting coroutine was cancelled
// between the wake and its resumption (it lost a race, its task is being
// aborted), it must not take the item, the lock or the permit it was woken
// for, or that would be lost with the discarded result. It passes the wake
// on to the next waiter where a wake stands for one unit, and unwinds.
#pragma once

#include <velbrook/rt/asio.h>
#include <velbrook/rt/detail/park.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>

namespace velbrook::rt::detail {

inline bool cancelled(const asio::cancellation_state& cs) {
  return cs.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] inline void unwind_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Passes one wake of `queue` on to its next waiter.
inline void pass_wake_on(std::mutex& mutex, WaitQueue& queue) {
  std::lock_guard<std::mutex> lock(mutex);
  queue.wake_one();
}

}  // namespace velbrook::rt::detail
