// Races and deadlines.
//
// `race(a, b)` runs both awaitables on the caller's executor and answers the
// one that finishes first, success or exception alike. The loser is
// cancelled and `race` returns only after it has finished unwinding, so
// nothing it holds outlives the race. An exception of the winner is
// rethrown. Its answer is a variant: index 0 when `a` won, 1 when `b` won;
// a void side is std::monostate.
//
// `with_deadline(clock, aw, d)` races aw against a sleep on the clock and
// answers aw's value or TimedOut. An awaitable that ignores cancellation
// (blocking work, for one) is waited for even past its deadline.
#pragma once

#include <velbrook/result.h>
#include <velbrook/rt/asio.h>
#include <velbrook/rt/clock.h>
#include <velbrook/rt/task.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velbrook::rt {

struct TimedOut {
  std::string_view text() const { return "deadline has elapsed"; }
};

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class A, class B>
Awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(Awaitable<A> a, Awaitable<B> b) {
  using Out = std::variant<RaceValue<A>, RaceValue<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, detail::as_optional(std::move(a)), asio::deferred),
      asio::co_spawn(ex, detail::as_optional(std::move(b)), asio::deferred));
  if constexpr (std::is_void_v<A> && std::is_void_v<B>) {
    auto [order, e0, e1] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return Out(std::in_place_index<0>);
    }
    if (e1) std::rethrow_exception(e1);
    co_return Out(std::in_place_index<1>);
  } else if constexpr (std::is_void_v<A>) {
    auto [order, e0, e1, r1] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return Out(std::in_place_index<0>);
    }
    if (e1) std::rethrow_exception(e1);
    co_return Out(std::in_place_index<1>, std::move(*r1));
  } else if constexpr (std::is_void_v<B>) {
    auto [order, e0, r0, e1] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return Out(std::in_place_index<0>, std::move(*r0));
    }
    if (e1) std::rethrow_exception(e1);
    co_return Out(std::in_place_index<1>);
  } else {
    auto [order, e0, r0, e1, r1] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return Out(std::in_place_index<0>, std::move(*r0));
    }
    if (e1) std::rethrow_exception(e1);
    co_return Out(std::in_place_index<1>, std::move(*r1));
  }
}

template <class T>
Awaitable<Result<T, TimedOut>> with_deadline_at(Clock& clock, Awaitable<T> aw,
                                                Clock::time_point at) {
  auto r = co_await race(std::move(aw), clock.sleep_until(at));
  if (r.index() == 1) co_return fail(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, TimedOut>();
  } else {
    co_return Result<T, TimedOut>(std::move(std::get<0>(r)));
  }
}

template <class T>
Awaitable<Result<T, TimedOut>> with_deadline(Clock& clock, Awaitable<T> aw, Clock::duration d) {
  return with_deadline_at(clock, std::move(aw), clock.now() + d);
}

// On the real clock.
template <class T>
Awaitable<Result<T, TimedOut>> with_deadline(Awaitable<T> aw, Clock::duration d) {
  return with_deadline(steady_clock(), std::move(aw), d);
}

}  // namespace velbrook::rt
