// The Asio configuration every library shares: one namespace alias, the
// awaitable type all tasks use and the error code type.
//
// Cancellation: a wait that is cancelled (a race's loser, an aborted task)
// ends the way every Asio operation under use_awaitable does, by unwinding
// the coroutine with operation_aborted. That unwinding is how a cancelled task
// closes; it is not a failure value and callers do not catch it. Failures of
// the operations themselves are values (Result) throughout this library.
//
// g++ 12 mishandles lambdas with non-trivial captures (a shared_ptr, a
// string) written inside a co_await expression: their captures can be
// destroyed twice. Inside coroutines, name such a lambda first or use a
// function object; captures of pointers and plain values are fine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace velbrook::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Awaitable = asio::awaitable<T, Executor>;
using ErrorCode = boost::system::error_code;

// Lets everything else that is ready run first, then goes on; also a point
// where a cancelled coroutine stops.
inline Awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Whether the calling coroutine has been asked to stop.
inline Awaitable<bool> cancel_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace velbrook::rt
